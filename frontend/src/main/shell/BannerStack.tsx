import { useStore } from "../store";
import { Banner, Button } from "../ui";
import type { PageId } from "./pages";

export interface BannerStackProps {
  page: PageId;
  onOpenPermissions: () => void;
  onOpenAbout: () => void;
}

export function BannerStack({ page, onOpenPermissions, onOpenAbout }: BannerStackProps) {
  const s = useStore();
  const updateShown =
    s.updateInfo?.available === true &&
    page !== "about" &&
    s.updatePhase !== "downloading" &&
    s.updatePhase !== "ready";
  const stalled = s.audio?.stalled === true && s.status === "capturing";
  const silent = !stalled && s.audio?.silent === true && s.audio.segments === 0 && s.status === "capturing";
  return (
    <>
      {updateShown && (
        <Banner tone="info" title={`发现新版本 v${s.updateInfo?.version ?? ""}`}>
          <Button size="sm" onClick={onOpenAbout}>
            去「关于」页更新
          </Button>
        </Banner>
      )}
      {s.status === "error" && s.captureError != null && (
        <Banner tone="error" title="转写已中断">
          <div className="whitespace-pre-wrap break-words">{s.captureError}</div>
        </Banner>
      )}
      {s.error != null && (
        <Banner tone="error" title="操作失败">
          {/* Multi-line errors (the folders a model was looked for in) keep their lines. */}
          <div className="font-mono whitespace-pre-wrap break-words">{s.error}</div>
          <button type="button" className="mt-1 underline" onClick={() => s.setError(null)}>
            关闭
          </button>
        </Banner>
      )}
      {s.permissionError != null && (
        <Banner tone="warn" title="缺少系统权限">
          <div>{s.permissionError.message}</div>
          <div className="mt-1.5 flex gap-1.5">
            <Button size="sm" onClick={onOpenPermissions}>
              去「权限」页处理
            </Button>
            <Button size="sm" variant="ghost" onClick={() => s.setPermissionError(null)}>
              关闭
            </Button>
          </div>
        </Banner>
      )}
      {s.hotkeyProblems.length > 0 && (
        <Banner tone="warn" title={`${s.hotkeyProblems.length} 个全局热键注册失败`}>
          {s.hotkeyProblems.map((p) => `${p.accelerator} ${p.label}`).join("、")}
          。悬浮窗将无法用热键操作，请在「悬浮窗」页重新绑定。
        </Banner>
      )}
      {stalled && (
        <Banner tone="warn" title="收不到声音：声音服务器没有送来音频">
          超过 2 秒没有收到任何音频，正在重新连接声音服务器（PulseAudio / PipeWire）；恢复后会自动继续转写。
        </Banner>
      )}
      {silent && (
        <Banner tone="warn" title="收不到声音（电平 ≈ 0）">
          到「音频」页查看排查步骤。
        </Banner>
      )}
    </>
  );
}
