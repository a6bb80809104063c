// What a model row shows for a model's state.
import type { ModelPhase, ModelStatus } from "../../../shared";
import { sizeText } from "../../lib/format";
import type { BadgeTone } from "../../ui";

export function statusBadge(m: ModelStatus): { text: string; tone: BadgeTone } {
  if (m.complete) return m.bundled ? { text: "内置", tone: "ok" } : { text: "已下载", tone: "ok" };
  if (m.bundled) return { text: "内置文件缺失", tone: "danger" };
  if (m.installed) return { text: "文件不完整", tone: "danger" };
  if (m.downloadable) return { text: "未安装", tone: "warn" };
  return { text: "资源尚未发布", tone: "muted" };
}

export const PHASE_LABELS: Record<ModelPhase, string> = {
  downloading: "下载中",
  verifying: "校验中",
  extracting: "解压中",
  validating: "校验文件",
  done: "完成",
  cancelled: "已取消",
  failed: "失败",
};

/** "下载中 43%"; the phase alone while the percent is unknown. */
export function progressText(phase: ModelPhase, percent: number | null): string {
  return percent === null ? PHASE_LABELS[phase] : `${PHASE_LABELS[phase]} ${Math.round(percent)}%`;
}

export const MODEL_DIR_ENV = "QUILLMERE_MODEL_DIR";
export const README_MODELS = "README 的「Models」一节";

/** Where a built-in model that is missing was looked for, and what to do (this build ships no model files). */
export interface BundledAdvice {
  /** The folder was found but lacks files: that folder and what it lacks. */
  incomplete: { path: string; missing: string[] } | null;
  /** Otherwise the folders searched, in order. */
  searched: string[];
}

const lastPart = (p: string) => p.replace(/\/+$/, "").split("/").pop() ?? "";

export function bundledAdvice(m: ModelStatus, userRoot: string | null): BundledAdvice {
  if (m.installed && m.path !== null) return { incomplete: { path: m.path, missing: m.missing }, searched: [] };
  // The list gives the folder where the model belongs; the program looks in
  // the variable's folder first and in the user's models folder last.
  const name = m.path !== null ? lastPart(m.path) : "";
  const searched = [`${name ? `$${MODEL_DIR_ENV}/${name}` : `$${MODEL_DIR_ENV} 指向的目录`}（设置了该环境变量时）`];
  if (m.path !== null) searched.push(m.path);
  if (userRoot !== null && name !== "") {
    const own = `${userRoot.replace(/\/+$/, "")}/${name}`;
    if (own !== m.path) searched.push(own);
  }
  return { incomplete: null, searched };
}

export function modelDescription(m: ModelStatus): string {
  let out = `约 ${sizeText(m.installedBytes)}`;
  if (m.licenses.length > 0) {
    const names = [...new Set(m.licenses.map((l) => l.license))];
    out += ` · ${names.join(" / ")}`;
    if (m.licenses.some((l) => l.requiresAttribution)) out += "（需署名）";
  }
  if (!m.bundled && m.installed && !m.complete) out += " · 文件不完整，请重新下载";
  if (m.bundled && !m.complete) out += ` · 内置文件缺失，放置方法见 ${README_MODELS}`;
  if (!m.bundled && !m.downloadable) out += " · 模型包尚未发布";
  return out;
}

/** Only a downloaded, unused model may go, and never while it could be in use or written. */
export function removable(m: ModelStatus, capturing: boolean, jobRunning: boolean): boolean {
  return m.installed && !m.bundled && m.downloadable && !m.selected && !capturing && !jobRunning;
}

export const isTerminal = (phase: ModelPhase) =>
  phase === "done" || phase === "failed" || phase === "cancelled";
