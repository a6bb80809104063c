// What the permission rows show for each state.
import type { MicPermission, SystemAudioProbe } from "../../../shared";
import type { BadgeTone } from "../../ui";

export interface StateLook {
  badge: string;
  tone: BadgeTone;
  description: string;
}

// The copy that runs here is not a packaged application bundle, so the system
// neither prompts nor accepts a request from it.
const NOT_PACKAGED =
  "当前运行的不是打包后的应用，系统既不会弹窗，也不接受授权请求。请构建打包版应用，并从应用包启动。";

export function micLook(state: MicPermission, promptable: boolean): StateLook {
  switch (state) {
    case "granted":
      return { badge: "已授权", tone: "ok", description: "麦克风音源所需。" };
    case "denied":
      return { badge: "已拒绝", tone: "danger", description: "系统不会再弹窗，需要到系统设置里手动打开。" };
    case "restricted":
      return { badge: "已受限", tone: "danger", description: "系统不会再弹窗，需要到系统设置里手动打开。" };
    case "notDetermined":
      return promptable
        ? { badge: "未授权", tone: "warn", description: "未授权时，macOS 不会给出设备列表。" }
        : { badge: "未授权", tone: "warn", description: NOT_PACKAGED };
    case "notApplicable":
      return { badge: "不适用", tone: "muted", description: "无法读取麦克风授权状态。" };
    default:
      return { badge: "未知", tone: "muted", description: "无法读取麦克风授权状态。" };
  }
}

/** The microphone row's buttons for a state. */
export function micActions(state: MicPermission, promptable: boolean) {
  return {
    request: state === "notDetermined" && promptable,
    settings: state === "denied" || state === "restricted" || (state === "notDetermined" && !promptable),
  };
}

export function probeLook(probe: SystemAudioProbe | null): StateLook & { settings: boolean } {
  switch (probe?.verdict) {
    case undefined:
      return { badge: "未检测", tone: "muted", description: "先播放一段音频，再点「检测」。", settings: false };
    case "audible":
      return { badge: "可用", tone: "ok", description: "采集到非零音频，权限正常。", settings: false };
    case "silentWhilePlaying":
      // The sound server refuses a recording outright rather than silencing
      // it: silence beside a playing process comes from the player's stream
      // (muted) or its output (another device than the default one).
      return {
        badge: "收不到声音",
        tone: "danger",
        description: "系统正在播放声音，但默认输出设备的监听源里全是数字静音——播放器可能被静音，或在向其他输出设备播放。",
        settings: true,
      };
    case "tapRejected":
      return {
        badge: "已拒绝",
        tone: "danger",
        description: "声音服务器（PulseAudio / PipeWire）拒绝了系统声音录制，请检查本程序是否被沙箱（Flatpak、Snap）禁止录音。",
        settings: true,
      };
    case "noAudioPlaying":
      return {
        badge: "未检测",
        tone: "muted",
        description: "没有检测到系统在播放声音，请先播放音频再检测。",
        settings: false,
      };
    case "unsupportedOs":
      return { badge: "系统版本过低", tone: "warn", description: "需要 macOS 14.4 或更高版本。", settings: false };
    default:
      return {
        badge: "未知",
        tone: "muted",
        description: probe?.detail ? probe.detail : "无法判定，请重试。",
        settings: false,
      };
  }
}
