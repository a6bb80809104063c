import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  EventNames,
  appInfo,
  asPermissionError,
  audioDevices,
  errorMessage,
  hotkeyFailures,
  listenPayload,
  overlayConfigGet,
  overlayConfigSet,
  overlayToggle,
  overlayVisible,
  permissionStatus,
  prefsGet,
  prefsReset,
  prefsSet,
  sessionClear,
  sessionStart,
  sessionStatus,
  sessionStop,
  shortcutsGet,
  updateCheck,
  updateInstall,
  updateRestart,
  withTimeout,
  SESSION_START_TIMEOUT_MS,
  SESSION_STOP_TIMEOUT_MS,
  type Preferences,
  type PrefsPatch,
} from "../../shared";
import { setAnalyticsFlag, trackIfEnabled } from "./analytics";
import { applyTheme, followSystemTheme } from "./theme";
import { initialStoreState, type StoreActions, type StoreState } from "./storeTypes";
import { StoreContext } from "./useStore";

const START_TIMEOUT_TEXT = "开始转写超时，请重试";
const STOP_TIMEOUT_TEXT = "停止请求超时：请重试，或使用托盘「停止转写」";

/** The fields of the saved preferences that the main window mirrors. */
function fromPrefs(p: Preferences): Partial<StoreState> {
  const out: Partial<StoreState> = {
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

/**
 * Holds the main window's state. Actions read the latest state through a ref
 * (not a render's closure), so an action started from an old render still
 * sees what the answers before it wrote.
 */
export function StoreProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<StoreState>(initialStoreState);
  const ref = useRef(state);
  const guards = useRef({ session: false, update: false, autoCheck: false });

  const actions = useMemo<StoreActions>(() => {
    const set = (patch: Partial<StoreState>) => {
      ref.current = { ...ref.current, ...patch };
      setState(ref.current);
    };
    const fail = (e: unknown) => set({ error: errorMessage(e) });

    const patchPrefs = async (patch: PrefsPatch) => {
      try {
        const saved = await prefsSet(patch);
        const back: Partial<StoreState> = {};
        if (patch.theme !== undefined) back.theme = saved.theme;
        if (patch.endpoint !== undefined) back.endpoint = saved.endpoint;
        set(back);
      } catch (e) {
        fail(e);
      }
    };

    const refreshPermission = async () => {
      try {
        set({ permissions: await permissionStatus() });
      } catch {
        set({ permissions: null });
      }
    };

    const refreshDevices = async () => {
      try {
        const source = ref.current.audioSource;
        const devices = await audioDevices(source);
        // The source changed while this listing ran: its default device is
        // not one of the new source's, and the new source's listing follows.
        if (ref.current.audioSource !== source) return;
        const patch: Partial<StoreState> = { devices, deviceError: null };
        if (ref.current.device === "") {
          patch.device = devices.find((d) => d.isDefault)?.id ?? "";
        }
        set(patch);
      } catch (e) {
        set({ deviceError: errorMessage(e) });
      }
    };

    return {
      async toggleSession() {
        if (guards.current.session) return;
        guards.current.session = true;
        set({ pending: true, error: null, permissionError: null });
        try {
          const s = ref.current;
          if (s.status === "capturing") {
            const status = await withTimeout(sessionStop(), SESSION_STOP_TIMEOUT_MS, STOP_TIMEOUT_TEXT);
            set({ status, activeDevice: null });
          } else {
            const status = await withTimeout(
              sessionStart(s.device || null, s.translateEngine, s.sourceLang, s.zhScript, s.audioSource),
              SESSION_START_TIMEOUT_MS,
              START_TIMEOUT_TEXT,
            );
            set({ status });
            const now = await sessionStatus();
            set({ activeDevice: now.device ?? null });
            await refreshPermission();
          }
        } catch (e) {
          const perm = asPermissionError(e);
          if (perm) {
            set({ permissionError: perm });
            void refreshPermission();
          } else {
            fail(e);
          }
          try {
            const now = await sessionStatus();
            set({ status: now.status, captureError: now.status === "error" ? now.error : null });
          } catch {
            // The status event will correct it.
          }
        } finally {
          guards.current.session = false;
          set({ pending: false });
        }
      },

      async clearAll() {
        try {
          await sessionClear();
          return true;
        } catch (e) {
          fail(e);
          return false;
        }
      },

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
          const sourceChanged = prefs.audioSource !== ref.current.audioSource;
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
      refreshPermission,

      async refreshHotkeys() {
        try {
          set({ hotkeys: await shortcutsGet() });
          set({ hotkeyProblems: await hotkeyFailures() });
        } catch (e) {
          fail(e);
        }
      },

      async updateOverlay(patch) {
        const current = ref.current.overlayCfg;
        if (!current) return;
        try {
          set({ overlayCfg: await overlayConfigSet({ ...current, ...patch }) });
        } catch (e) {
          fail(e);
        }
      },

      async toggleOverlay() {
        try {
          set({ overlayVisible: await overlayToggle() });
        } catch (e) {
          fail(e);
        }
      },

      async checkUpdate(silent = false) {
        if (guards.current.update) return;
        guards.current.update = true;
        set(silent ? { updatePhase: "checking" } : { updatePhase: "checking", updateError: null });
        try {
          set({ updateInfo: await updateCheck(), updatePhase: "idle" });
        } catch (e) {
          set(silent ? { updatePhase: "idle" } : { updatePhase: "error", updateError: errorMessage(e) });
        } finally {
          guards.current.update = false;
        }
      },

      async installUpdate() {
        if (guards.current.update) return;
        guards.current.update = true;
        set({
          updatePhase: "downloading",
          updateError: null,
          updateProgress: { downloaded: 0, total: null },
        });
        try {
          const { version } = await updateInstall();
          set({ installedVersion: version, updatePhase: "ready" });
        } catch (e) {
          set({ updatePhase: "error", updateError: errorMessage(e) });
        } finally {
          guards.current.update = false;
        }
      },

      async restartApp() {
        try {
          await updateRestart();
        } catch (e) {
          fail(e);
        }
      },

      setError(error) {
        set({ error });
      },

      setPermissionError(permissionError) {
        set({ permissionError });
      },
    };
  }, []);

  // Loading at mount: every call issued at once, none waits for another.
  // Issued before the browser paints the loading shell, so the answers travel
  // while it paints (the window's first real content waits on `prefs_get`).
  useLayoutEffect(() => {
    let gone = false;
    const set = (patch: Partial<StoreState>) => {
      if (gone) return;
      ref.current = { ...ref.current, ...patch };
      setState(ref.current);
    };

    appInfo().then(
      (info) => set({ info }),
      (e) => set({ error: errorMessage(e) }),
    );
    hotkeyFailures().then((hotkeyProblems) => set({ hotkeyProblems }), () => {});
    shortcutsGet().then((hotkeys) => set({ hotkeys }), () => {});

    const releases: Array<() => void> = [];
    const subscribe = (pending: Promise<() => void>) =>
      pending.then(
        (un) => (gone ? un() : releases.push(un)),
        () => {},
      );
    subscribe(
      listenPayload(EventNames.taskState, (status) => {
        set(status === "capturing" ? { status, captureError: null } : { status, audio: null, captureError: null });
        // The event carries the bare status; the reason is asked for.
        if (status === "error") {
          sessionStatus().then(
            (now) => {
              if (ref.current.status === "error") set({ captureError: now.error ?? "采集已中断" });
            },
            () => {
              if (ref.current.status === "error") set({ captureError: "采集已中断" });
            },
          );
        }
      }),
    );
    subscribe(listenPayload(EventNames.audio, (audio) => set({ audio })));
    subscribe(listenPayload(EventNames.overlayState, (overlayCfg) => set({ overlayCfg })));
    subscribe(
      listenPayload(EventNames.overlayVisibility, (overlayVisible) => set({ overlayVisible })),
    );
    subscribe(
      listenPayload(EventNames.updateProgress, (updateProgress) => set({ updateProgress })),
    );

    prefsGet().then(
      (prefs) => {
        const patch = fromPrefs(prefs);
        setAnalyticsFlag(prefs.analyticsEnabled);
        set({ ...patch, prefsReady: true });
      },
      () => set({ prefsReady: true }),
    );
    overlayConfigGet().then((overlayCfg) => set({ overlayCfg }), () => {});
    overlayVisible().then((visible) => set({ overlayVisible: visible }), () => {});

    void actions.refreshPermission();
    const onFocus = () => void actions.refreshPermission();
    window.addEventListener("focus", onFocus);

    return () => {
      gone = true;
      window.removeEventListener("focus", onFocus);
      for (const un of releases.splice(0)) un();
    };
  }, [actions]);

  useEffect(() => {
    applyTheme(state.theme);
    return state.theme === "system" ? followSystemTheme() : undefined;
  }, [state.theme]);

  useEffect(() => {
    if (state.prefsReady) void actions.refreshDevices();
  }, [state.prefsReady, state.audioSource, actions]);

  useEffect(() => {
    if (state.info && !guards.current.autoCheck) {
      guards.current.autoCheck = true;
      void actions.checkUpdate(true);
    }
  }, [state.info, actions]);

  const value = useMemo(() => ({ ...state, ...actions }), [state, actions]);
  return <StoreContext.Provider value={value}>{children}</StoreContext.Provider>;
}
