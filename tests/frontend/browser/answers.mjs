// What the fake bridge answers, shaped as the native side answers.
import { DEFAULT_OVERLAY_CONFIG } from "../../../frontend/src/overlay/defaultConfig.js";

// The native side answers its default, which the overlay also shows first.
export const overlayConfig = DEFAULT_OVERLAY_CONFIG;

export function prefs(extra = {}) {
  return {
    audioSource: "loopback",
    deviceId: null,
    translateEngine: "local-nmt",
    sourceLang: "en",
    zhScript: "simplified",
    overlay: overlayConfig,
    theme: "dark",
    sidebarVisible: true,
    shortcuts: {},
    endpoint: { trailingSilenceMs: 800, maxUtteranceMs: 8000 },
    overlayGeometry: null,
    onboardingDone: true,
    asrModelTier: "base",
    mtModelTier: "base",
    analyticsEnabled: false,
    ...extra,
  };
}

const license = (component, lic, url, attribution = null) => ({
  component,
  license: lic,
  licenseUrl: url,
  requiresAttribution: attribution !== null,
  attribution,
});

const model = (id, kind, title, extra = {}) => ({
  id,
  kind,
  tier: id.split("-")[1],
  title,
  description: "",
  bundled: true,
  downloadable: false,
  installed: true,
  complete: true,
  selected: true,
  path: `/usr/share/quillmere/models/${id}`,
  via: "bundled-resource",
  installedBytes: 60817408,
  downloadBytes: 0,
  licenses: [license(title, "Apache-2.0", "https://www.apache.org/licenses/LICENSE-2.0")],
  sourceUrl: null,
  missing: [],
  ...extra,
});

export function segment(id, revision, extra = {}) {
  return {
    id,
    startMs: 0,
    endMs: 1000,
    text: `${id} source line revision ${revision}`,
    translation: null,
    translationState: "idle",
    state: "final",
    revision,
    ...extra,
  };
}

/** Every command the pages send, answered. */
export function mainAnswers(extra = {}) {
  return {
    app_info: { name: "Quillmere", version: "0.2.10", platform: "linux", arch: "x86_64", builtAtMs: null },
    prefs_get: prefs(),
    prefs_set: prefs(),
    prefs_reset: prefs({ onboardingDone: false }),
    config_defaults: {
      overlay: overlayConfig,
      endpoint: { trailingSilenceMs: 800, maxUtteranceMs: 8000 },
      endpointProfiles: {
        interpretation: { trailingSilenceMs: 800, maxUtteranceMs: 8000 },
        dictation: { trailingSilenceMs: 1200, maxUtteranceMs: 20000 },
      },
    },
    hotkey_failures: [],
    shortcuts_get: [
      { id: "overlay.toggleMode", label: "切换悬浮窗锁定", accelerator: "CmdOrControl+Shift+L", acceleratorPretty: "Ctrl+Shift+L", defaultAccelerator: "CmdOrControl+Shift+L", customized: false, registered: true },
      { id: "overlay.toggleVisible", label: "显示/隐藏悬浮窗", accelerator: "CmdOrControl+Shift+H", acceleratorPretty: "Ctrl+Shift+H", defaultAccelerator: "CmdOrControl+Shift+H", customized: false, registered: true },
    ],
    overlay_config_get: overlayConfig,
    overlay_config_set: overlayConfig,
    overlay_visible: false,
    overlay_toggle: true,
    overlay_set_mode: "locked",
    permission_status: { microphone: "notApplicable", microphonePromptable: false },
    audio_devices: [
      { id: "alsa_output.monitor", name: "内置音频 模拟立体声 的监视器", sourceKind: "loopback", sampleRate: 48000, channels: 2, isDefault: true, isLoopback: true },
    ],
    session_snapshot: [],
    session_status: { status: "ready", device: null, deviceSampleRate: null },
    session_start: "capturing",
    session_stop: "ready",
    session_clear: null,
    update_check: { currentVersion: "0.2.10", available: false, version: null, notes: null },
    autostart_get: { enabled: false },
    models_list: {
      asr: [model("asr-base", "asr", "中英双语流式识别（小）"), model("asr-big", "asr", "高精度识别", { bundled: false, downloadable: true, installed: false, complete: false, selected: false, installedBytes: 2147483648, downloadBytes: 500000000 })],
      mt: [model("mt-base", "mt", "OPUS-MT 英中互译")],
      job: null,
      userRoot: "/home/user/.local/share/quillmere/models",
    },
    ...extra,
  };
}
