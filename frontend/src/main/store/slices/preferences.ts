// The saved preferences the main window mirrors, and the device listing of the
// chosen audio source. Every change is shown at once and saved with `prefs_set`.
import { useEffect } from "react";
import {
  audioDevices,
  errorMessage,
  prefsGet,
  prefsReset,
  prefsSet,
  type AudioDevice,
  type AudioSourceKind,
  type EndpointConfig,
  type Preferences,
  type PrefsPatch,
  type SourceLang,
  type Theme,
  type TranslateEngine,
  type ZhScript,
} from "../../../shared";
import { setAnalyticsFlag, trackIfEnabled } from "../analytics";
import { applyTheme, followSystemTheme } from "../theme";
import type { SliceTools } from "./tools";

export interface PreferencesState {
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
  onboardingDone: boolean;
  analyticsEnabled: boolean;
  devices: AudioDevice[];
  deviceError: string | null;
}

export const initialPreferences: PreferencesState = {
  prefsReady: false,
  audioSource: "loopback",
  device: "",
  translateEngine: "local-nmt",
  sourceLang: "en",
  zhScript: "simplified",
  theme: "system",
  endpoint: { trailingSilenceMs: 800, maxUtteranceMs: 8000 },
  onboardingDone: false,
  analyticsEnabled: false,
  devices: [],
  deviceError: null,
};

export interface PreferencesActions {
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
}

/** The fields of the saved preferences that the main window mirrors. */
function fromPrefs(p: Preferences): Partial<PreferencesState> {
  const out: Partial<PreferencesState> = {
    audioSource: p.audioSource,
    translateEngine: p.translateEngine,
    sourceLang: p.sourceLang,
    zhScript: p.zhScript,
    theme: p.theme,
    endpoint: p.endpoint,
    onboardingDone: p.onboardingDone,
    analyticsEnabled: p.analyticsEnabled,
  };
  if (typeof p.deviceId === "string" && p.deviceId !== "") out.device = p.deviceId;
  return out;
}

/** The first read of the preferences: the window is ready either way. */
export function loadPreferences(set: SliceTools["set"]): void {
  prefsGet().then(
    (prefs) => {
      const patch = fromPrefs(prefs);
      setAnalyticsFlag(prefs.analyticsEnabled);
      set({ ...patch, prefsReady: true });
    },
    () => set({ prefsReady: true }),
  );
}

export function preferencesActions({ get, set, fail }: SliceTools): PreferencesActions {
  const patchPrefs = async (patch: PrefsPatch) => {
    try {
      const saved = await prefsSet(patch);
      const back: Partial<PreferencesState> = {};
      if (patch.theme !== undefined) back.theme = saved.theme;
      if (patch.endpoint !== undefined) back.endpoint = saved.endpoint;
      set(back);
    } catch (e) {
      fail(e);
    }
  };

  const refreshDevices = async () => {
    try {
      const source = get().audioSource;
      const devices = await audioDevices(source);
      // The source changed while this listing ran: its default device is
      // not one of the new source's, and the new source's listing follows.
      if (get().audioSource !== source) return;
      const patch: Partial<PreferencesState> = { devices, deviceError: null };
      if (get().device === "") {
        patch.device = devices.find((d) => d.isDefault)?.id ?? "";
      }
      set(patch);
    } catch (e) {
      set({ deviceError: errorMessage(e) });
    }
  };

  return {
    async setAudioSource(source) {
      set({ audioSource: source, device: "" });
      const saving = patchPrefs({ audioSource: source, deviceId: "" });
      trackIfEnabled("setting_changed", { key: "audio_source", value: source });
      await saving;
    },

    async setDevice(id) {
      set({ device: id });
      await patchPrefs({ deviceId: id });
    },

    async setTranslateEngine(engine) {
      set({ translateEngine: engine });
      const saving = patchPrefs({ translateEngine: engine });
      trackIfEnabled("setting_changed", { key: "translate_engine", value: engine });
      await saving;
    },

    async setDirection(sourceLang, zhScript) {
      set({ sourceLang, zhScript });
      const saving = patchPrefs({ sourceLang, zhScript });
      trackIfEnabled("setting_changed", {
        key: "translate_direction",
        value: `${sourceLang}:${zhScript}`,
      });
      await saving;
    },

    async changeTheme(theme) {
      set({ theme });
      await patchPrefs({ theme });
      trackIfEnabled("setting_changed", { key: "theme", value: theme });
    },

    async setEndpoint(endpoint) {
      set({ endpoint });
      await patchPrefs({ endpoint });
    },

    async setAnalyticsEnabled(on) {
      // Switching off is reported while sending is still allowed; switching
      // on once it is allowed again: both changes reach the service.
      if (!on) trackIfEnabled("setting_changed", { key: "analytics", value: "off" });
      setAnalyticsFlag(on);
      set({ analyticsEnabled: on });
      const saving = patchPrefs({ analyticsEnabled: on });
      if (on) trackIfEnabled("setting_changed", { key: "analytics", value: "on" });
      await saving;
    },

    async completeOnboarding() {
      set({ onboardingDone: true });
      try {
        await prefsSet({ onboardingDone: true });
        trackIfEnabled("onboarding_completed");
      } catch (e) {
        fail(e);
      }
    },

    async resetPrefs() {
      await prefsReset();
      try {
        const prefs = fromPrefs(await prefsGet());
        // The welcome screen belongs to the next start, not to this window.
        delete prefs.onboardingDone;
        const sourceChanged = prefs.audioSource !== get().audioSource;
        if (prefs.device === undefined) prefs.device = "";
        setAnalyticsFlag(prefs.analyticsEnabled ?? false);
        set(prefs);
        // A new source lists its devices through the source effect; the same
        // source needs the default device picked again here.
        if (!sourceChanged) await refreshDevices();
      } catch (e) {
        fail(e);
      }
    },

    refreshDevices,
  };
}

/** The theme follows the preference; the device list follows the source once the preferences are read. */
export function usePreferenceEffects(state: PreferencesState, refreshDevices: () => Promise<void>): void {
  // Until the preferences are read, the palette the page's first script chose
  // stays: the store's default ("system") would paint a light desktop's
  // palette over a saved dark theme, and remember it in its place.
  useEffect(() => {
    if (!state.prefsReady) return undefined;
    applyTheme(state.theme);
    return state.theme === "system" ? followSystemTheme() : undefined;
  }, [state.theme, state.prefsReady]);

  useEffect(() => {
    if (state.prefsReady) void refreshDevices();
  }, [state.prefsReady, state.audioSource, refreshDevices]);
}
