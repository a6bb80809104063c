// Every command of the program's own `dispatch`, typed once: the argument
// object each one reads and the JSON value it answers.
import { invokeRaw } from "./bridge";
import type {
  AudioSourceKind,
  OverlayMode,
  SourceLang,
  TaskStatus,
  TranslateEngine,
  ZhScript,
} from "./enums";
import { withTimeout } from "./errors";
import type {
  AppInfo,
  AudioDevice,
  ConfigDefaults,
  HotkeyFailure,
  HotkeyInfo,
  MicRequestResult,
  ModelsList,
  OverlayConfig,
  PermissionStatus,
  Preferences,
  PrefsPatch,
  Segment,
  SessionStatusInfo,
  SystemAudioProbe,
  UpdateCheck,
} from "./types";

export type PrivacyPane = "microphone" | "systemAudio";

export interface SessionStartConfig {
  translate: { engine: TranslateEngine; sourceLang: SourceLang; zhScript: ZhScript };
}

type NoArgs = Record<string, never>;

export interface CommandMap {
  app_info: { args: NoArgs; result: AppInfo };
  prefs_get: { args: NoArgs; result: Preferences };
  prefs_set: { args: { patch: PrefsPatch }; result: Preferences };
  prefs_reset: { args: NoArgs; result: Preferences };
  config_defaults: { args: NoArgs; result: ConfigDefaults };
  open_url: { args: { url: string }; result: null };
  open_repo: { args: NoArgs; result: null };
  open_sponsor: { args: NoArgs; result: null };
  reveal_path: { args: { path?: string }; result: null };
  logs_export: { args: NoArgs; result: { path: string } };
  models_list: { args: NoArgs; result: ModelsList };
  model_download: { args: { modelId: string }; result: { jobId: string } };
  model_cancel: { args: { jobId: string }; result: { cancelled: boolean } };
  model_remove: { args: { modelId: string }; result: ModelsList };
  model_select: { args: { modelId: string }; result: ModelsList };
  model_open_dir: { args: NoArgs; result: null };
  session_start: {
    args: { device: string | null; source: AudioSourceKind; config: SessionStartConfig };
    result: TaskStatus;
  };
  session_stop: { args: NoArgs; result: TaskStatus };
  session_status: { args: NoArgs; result: SessionStatusInfo };
  session_snapshot: { args: NoArgs; result: Segment[] };
  session_clear: { args: NoArgs; result: null };
  transcript_export: { args: { stamp: string; path: string }; result: { path: string } };
  audio_devices: { args: { source: AudioSourceKind }; result: AudioDevice[] };
  permission_status: { args: NoArgs; result: PermissionStatus };
  permission_request_mic: { args: NoArgs; result: MicRequestResult };
  permission_probe_system_audio: { args: NoArgs; result: SystemAudioProbe };
  open_privacy_settings: { args: { pane: PrivacyPane }; result: null };
  overlay_toggle: { args: NoArgs; result: boolean };
  overlay_visible: { args: NoArgs; result: boolean };
  overlay_set_mode: { args: { mode: OverlayMode }; result: OverlayMode };
  overlay_config_get: { args: NoArgs; result: OverlayConfig };
  overlay_config_set: { args: { config: OverlayConfig }; result: OverlayConfig };
  shortcuts_get: { args: NoArgs; result: HotkeyInfo[] };
  shortcuts_set: { args: { id: string; accelerator: string }; result: HotkeyInfo[] };
  hotkey_failures: { args: NoArgs; result: HotkeyFailure[] };
  autostart_get: { args: NoArgs; result: { enabled: boolean } };
  autostart_set: { args: { enabled: boolean }; result: { enabled: boolean } };
  update_check: { args: NoArgs; result: UpdateCheck };
  update_install: { args: NoArgs; result: { version: string } };
  update_restart: { args: NoArgs; result: null };
}

export type CommandName = keyof CommandMap;
export type CommandArgs<N extends CommandName> = CommandMap[N]["args"];
export type CommandResult<N extends CommandName> = CommandMap[N]["result"];

/**
 * Sends one command as `dispatch` {name, args}; `args` is always sent. Rejects
 * with the command's error value unchanged (a text, or a PermissionError).
 */
export function invokeCommand<N extends CommandName>(
  name: N,
  ...args: CommandArgs<N> extends NoArgs ? [] | [NoArgs] : [CommandArgs<N>]
): Promise<CommandResult<N>> {
  return invokeRaw("dispatch", { name, args: args[0] ?? {} }) as Promise<CommandResult<N>>;
}

export const MODELS_LIST_TIMEOUT_MS = 10000;
export const SESSION_START_TIMEOUT_MS = 60000;
export const SESSION_STOP_TIMEOUT_MS = 8000;

export const appInfo = () => invokeCommand("app_info");
export const prefsGet = () => invokeCommand("prefs_get");
export const prefsSet = (patch: PrefsPatch) => invokeCommand("prefs_set", { patch });
export const prefsReset = () => invokeCommand("prefs_reset");
export const configDefaults = () => invokeCommand("config_defaults");
export const openUrl = (url: string) => invokeCommand("open_url", { url });
export const openRepo = () => invokeCommand("open_repo");
export const openSponsor = () => invokeCommand("open_sponsor");
/** Without a path the native side opens the log folder. */
export const revealPath = (path?: string) =>
  invokeCommand("reveal_path", path ? { path } : {});
export const logsExport = () => invokeCommand("logs_export");
/** Fails with "读取模型列表超时，请重试" after 10000 ms; the call itself runs on. */
export const modelsList = () =>
  withTimeout(invokeCommand("models_list"), MODELS_LIST_TIMEOUT_MS, "读取模型列表超时，请重试");
export const modelDownload = (modelId: string) => invokeCommand("model_download", { modelId });
export const modelCancel = (jobId: string) => invokeCommand("model_cancel", { jobId });
export const modelRemove = (modelId: string) => invokeCommand("model_remove", { modelId });
export const modelSelect = (modelId: string) => invokeCommand("model_select", { modelId });
export const modelOpenDir = () => invokeCommand("model_open_dir");
/** An empty or absent device is sent as null (the system default). */
export const sessionStart = (
  device: string | null | undefined,
  engine: TranslateEngine = "local-nmt",
  sourceLang: SourceLang = "en",
  zhScript: ZhScript = "simplified",
  source: AudioSourceKind = "loopback",
) =>
  invokeCommand("session_start", {
    device: device ? device : null,
    source,
    config: { translate: { engine, sourceLang, zhScript } },
  });
export const sessionStop = () => invokeCommand("session_stop");
export const sessionStatus = () => invokeCommand("session_status");
export const sessionSnapshot = () => invokeCommand("session_snapshot");
export const sessionClear = () => invokeCommand("session_clear");
export const transcriptExport = (stamp: string, path: string) =>
  invokeCommand("transcript_export", { stamp, path });
export const audioDevices = (source: AudioSourceKind = "loopback") =>
  invokeCommand("audio_devices", { source });
export const permissionStatus = () => invokeCommand("permission_status");
export const permissionRequestMic = () => invokeCommand("permission_request_mic");
export const permissionProbeSystemAudio = () => invokeCommand("permission_probe_system_audio");
export const openPrivacySettings = (pane: PrivacyPane = "systemAudio") =>
  invokeCommand("open_privacy_settings", { pane });
export const overlayToggle = () => invokeCommand("overlay_toggle");
export const overlayVisible = () => invokeCommand("overlay_visible");
export const overlaySetMode = (mode: OverlayMode) => invokeCommand("overlay_set_mode", { mode });
export const overlayConfigGet = () => invokeCommand("overlay_config_get");
export const overlayConfigSet = (config: OverlayConfig) =>
  invokeCommand("overlay_config_set", { config });
export const shortcutsGet = () => invokeCommand("shortcuts_get");
export const shortcutsSet = (id: string, accelerator: string) =>
  invokeCommand("shortcuts_set", { id, accelerator });
export const hotkeyFailures = () => invokeCommand("hotkey_failures");
export const autostartGet = () => invokeCommand("autostart_get");
export const autostartSet = (enabled: boolean) => invokeCommand("autostart_set", { enabled });
export const updateCheck = () => invokeCommand("update_check");
export const updateInstall = () => invokeCommand("update_install");
export const updateRestart = () => invokeCommand("update_restart");
