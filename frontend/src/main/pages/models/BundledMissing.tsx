import type { ModelStatus } from "../../../shared";
import { bundledAdvice, MODEL_DIR_ENV, README_MODELS } from "./modelText";

/** What a Linux user does about a built-in model this build does not carry: the folders, one a line. */
export function BundledMissing({ model, userRoot }: { model: ModelStatus; userRoot: string | null }) {
  const { incomplete, searched } = bundledAdvice(model, userRoot);
  if (incomplete) {
    return (
      <div className="space-y-1">
        <p>模型文件夹找到了，但文件不全：</p>
        <p className="font-mono break-all">{incomplete.path}</p>
        {incomplete.missing.length > 0 && <p>缺少：{incomplete.missing.join("、")}</p>}
        <p>补齐后重新开始转写。每个文件夹要有哪些文件、从哪里获取，见 {README_MODELS}。</p>
      </div>
    );
  }
  return (
    <div className="space-y-1">
      <p>Linux 版不附带内置模型文件，需要自己放置。依次查找过这些文件夹，都不存在：</p>
      <ul className="font-mono break-all">
        {searched.map((f) => (
          <li key={f}>{f}</li>
        ))}
      </ul>
      <p>
        把模型放进其中一个（或用环境变量 {MODEL_DIR_ENV} 指向放模型的目录），然后重新开始转写。模型从哪里获取、文件夹里要有哪些文件，见{" "}
        {README_MODELS}。
      </p>
    </div>
  );
}
