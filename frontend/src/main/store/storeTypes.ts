import type {
  AppInfo,
  AudioDevice,
  AudioHealth,
  AudioSourceKind,
  EndpointConfig,
  HotkeyFailure,
  HotkeyInfo,
  OverlayConfig,
  PermissionError,
  PermissionStatus,
  SourceLang,
  TaskStatus,
  Theme,
  TranslateEngine,
  UpdateCheck,
  UpdateProgress,
  ZhScript,
} from "../../shared";

export type UpdatePhase = "idle" | "checking" | "downloading" | "ready" | "error";

/** The main window's shared state; every view reads it through useStore(). */
export interface StoreState {
  /** The `app_info` answer; null until it arrives (or when it failed). */
  info: AppInfo | null;
  /** True once `prefs_get` has settled, whether it succeeded or not. */
  prefsReady: boolean;
  audioSource: AudioSourceKind;
  /** Chosen capture device id; empty text means none chosen (system default). */
  device: string;
  translateEngine: TranslateEngine;
  sourceLang: SourceLang;
  zhScript: ZhScript;
  theme: Theme;
  endpoint: EndpointConfig;
  status: TaskStatus;
  /** Display name of the capturing device, once `session_status` told it. */
  activeDevice: string | null;
  /** Last "transcript://audio"; null whenever the status leaves "capturing". */
  audio: AudioHealth | null;
  /** Why the capture ended, while the status is "error" (from `session_status`). */
  captureError: string | null;
  devices: AudioDevice[];
  deviceError: string | null;
  overlayCfg: OverlayConfig | null;
  overlayVisible: boolean;
  hotkeys: HotkeyInfo[];
  hotkeyProblems: HotkeyFailure[];
  onboardingDone: boolean;
  analyticsEnabled: boolean;
  /** Last `permission_status` answer; null when the last call failed. */
  permissions: PermissionStatus | null;
  permissionError: PermissionError | null;
  /** Text of the error banner ("操作失败"). */
  error: string | null;
  /** True exactly while toggleSession runs. */
  pending: boolean;
  updateInfo: UpdateCheck | null;
  updatePhase: UpdatePhase;
  updateProgress: UpdateProgress | null;
  updateError: string | null;
  installedVersion: string | null;
}

/**
 * The store's actions. Failures land in the store (mostly `error`, shown by the
 * error banner); no action rejects unless its comment says so.
 */
export interface StoreActions {
  /** Starts a session unless capturing, else stops it; a second call while one runs is dropped. */
  toggleSession: () => Promise<void>;
  /** `session_clear`; resolves true on success, and shows a failure in the error banner. */
  clearAll: () => Promise<boolean>;
  setAudioSource: (source: AudioSourceKind) => Promise<void>;
  setDevice: (id: string) => Promise<void>;
  setTranslateEngine: (engine: TranslateEngine) => Promise<void>;
  setDirection: (sourceLang: SourceLang, zhScript: ZhScript) => Promise<void>;
  changeTheme: (theme: Theme) => Promise<void>;
  /** The answer of `prefs_set` (the normalised endpoint) replaces the local value. */
  setEndpoint: (endpoint: EndpointConfig) => Promise<void>;
  setAnalyticsEnabled: (on: boolean) => Promise<void>;
  completeOnboarding: () => Promise<void>;
  /**
   * `prefs_reset`, then re-reads `prefs_get` so what the window shows matches
   * the saved defaults (the welcome screen stays away until the next start).
   * Rejects with the command's error when the reset itself failed.
   */
  resetPrefs: () => Promise<void>;
  refreshDevices: () => Promise<void>;
  refreshPermission: () => Promise<void>;
  refreshHotkeys: () => Promise<void>;
  /** Sends the whole current overlay configuration with `patch` laid over it. */
  updateOverlay: (patch: Partial<OverlayConfig>) => Promise<void>;
  toggleOverlay: () => Promise<void>;
  checkUpdate: (silent?: boolean) => Promise<void>;
  installUpdate: () => Promise<void>;
  restartApp: () => Promise<void>;
  setError: (error: string | null) => void;
  setPermissionError: (error: PermissionError | null) => void;
}

export type StoreValue = StoreState & StoreActions;

export const initialStoreState: StoreState = {
  info: null,
  prefsReady: false,
  audioSource: "loopback",
  device: "",
  translateEngine: "local-nmt",
  sourceLang: "en",
  zhScript: "simplified",
  theme: "system",
  endpoint: { trailingSilenceMs: 800, maxUtteranceMs: 8000 },
  status: "ready",
  activeDevice: null,
  audio: null,
  captureError: null,
  devices: [],
  deviceError: null,
  overlayCfg: null,
  overlayVisible: false,
  hotkeys: [],
  hotkeyProblems: [],
  onboardingDone: false,
  analyticsEnabled: false,
  permissions: null,
  permissionError: null,
  error: null,
  pending: false,
  updateInfo: null,
  updatePhase: "idle",
  updateProgress: null,
  updateError: null,
  installedVersion: null,
};
