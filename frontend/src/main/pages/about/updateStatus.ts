// The update row of the about page: its status line and which control it offers.
import type { UpdateCheck, UpdateProgress } from "../../../shared";
import { downloadPercent } from "../../lib/format";
import type { UpdatePhase } from "../../store";

export interface UpdateView {
  phase: UpdatePhase;
  info: UpdateCheck | null;
  progress: UpdateProgress | null;
  error: string | null;
  installedVersion: string | null;
  capturing: boolean;
}

export const updateAvailable = (info: UpdateCheck | null) => Boolean(info?.available);

export function updateStatusText(v: UpdateView): string {
  const percent = downloadPercent(v.progress);
  const version = v.installedVersion ?? v.info?.version ?? "";
  switch (v.phase) {
    case "downloading":
      return `正在下载并安装 v${v.info?.version ?? ""}${percent !== null ? `（${percent}%）` : ""}…`;
    case "ready":
      return v.capturing ? `已安装 v${version}，请先停止转写再重启` : `已安装 v${version}，重启应用后生效`;
    case "error":
      return `更新失败：${v.error ?? "未知错误"}`;
    case "checking":
      return "正在检查最新版本…";
    default:
      break;
  }
  if (updateAvailable(v.info)) {
    return v.capturing ? "发现新版本，请先停止转写再更新" : `发现新版本 v${v.info?.version ?? ""}`;
  }
  if (v.info) return `已是最新版本（v${v.info.currentVersion}）`;
  return "启动时自动检查，也可手动检查";
}

export type UpdateControl = "progress" | "restart" | "install" | "check";

export function updateControl(v: Pick<UpdateView, "phase" | "info">): UpdateControl {
  if (v.phase === "downloading") return "progress";
  if (v.phase === "ready") return "restart";
  if (updateAvailable(v.info)) return "install";
  return "check";
}

/** Release notes show only while idle with an update on offer. */
export function showNotes(v: Pick<UpdateView, "phase" | "info">): boolean {
  return v.phase === "idle" && updateAvailable(v.info) && Boolean(v.info?.notes);
}
