// Records as the native side answers them, for tests.
import type {
  AppInfo,
  AudioDevice,
  OverlayConfig,
  Preferences,
  Segment,
} from "../shared";
import { DEFAULT_OVERLAY_CONFIG } from "../overlay/defaultConfig";

export function segment(id: string, revision: number, extra: Partial<Segment> = {}): Segment {
  return {
    id,
    startMs: 0,
    endMs: 0,
    text: `${id}@${revision}`,
    translation: null,
    translationState: "idle",
    state: "partial",
    revision,
    ...extra,
  };
}

// The native side answers its default, which the overlay also shows first.
export const overlayConfig: OverlayConfig = DEFAULT_OVERLAY_CONFIG;

export function prefs(extra: Partial<Preferences> = {}): Preferences {
  return {
    audioSource: "loopback",
    deviceId: null,
    translateEngine: "local-nmt",
    sourceLang: "en",
    zhScript: "simplified",
    overlay: overlayConfig,
    theme: "system",
    sidebarVisible: true,
    shortcuts: {},
    endpoint: { trailingSilenceMs: 800, maxUtteranceMs: 8000 },
    overlayGeometry: null,
    onboardingDone: true,
    asrModelTier: "base",
    mtModelTier: "base",
    analyticsEnabled: true,
    ...extra,
  };
}

export const appInfo: AppInfo = {
  name: "Quillmere",
  version: "0.2.10",
  platform: "linux",
  arch: "x86_64",
  builtAtMs: null,
};

export function device(id: string, isDefault = false): AudioDevice {
  return {
    id,
    name: `设备 ${id}`,
    sourceKind: "loopback",
    sampleRate: 48000,
    channels: 2,
    isDefault,
    isLoopback: true,
  };
}

/** Answers every command the main window's store sends at mount. */
export function answerMountCommands(fake: import("./fakeBridge").FakeBridge, p: Preferences = prefs()) {
  fake
    .on("app_info", appInfo)
    .on("hotkey_failures", [])
    .on("shortcuts_get", [])
    .on("prefs_get", p)
    .on("overlay_config_get", overlayConfig)
    .on("overlay_visible", false)
    .on("permission_status", { microphone: "notApplicable", microphonePromptable: false })
    .on("audio_devices", [device("sink.monitor", true), device("other")])
    .on("update_check", { currentVersion: "0.2.10", available: false, version: null, notes: null })
    .on("session_snapshot", [])
    .on("prefs_set", (args) => ({ ...p, ...args.patch }) as Preferences)
    .on("session_status", { status: "ready", device: null, deviceSampleRate: null, error: null });
  return fake;
}
