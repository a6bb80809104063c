import { useCallback, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import {
  appInfo,
  errorMessage,
  hotkeyFailures,
  overlayConfigGet,
  overlayVisible,
  shortcutsGet,
} from "../../shared";
import { overlayActions, useOverlayEvents } from "./slices/overlay";
import { loadPreferences, preferencesActions, usePreferenceEffects } from "./slices/preferences";
import { sessionActions, useSessionEvents } from "./slices/session";
import type { SliceTools } from "./slices/tools";
import { updateActions, useAutoUpdateCheck, useUpdateEvents } from "./slices/update";
import { initialStoreState, type StoreActions, type StoreState } from "./storeTypes";
import { StoreContext } from "./useStore";

/**
 * Holds the main window's state: the session, preferences, overlay and update
 * slices share one state object, so an action of one slice reads what another
 * wrote (a session starts with the chosen preferences).
 */
export function StoreProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<StoreState>(initialStoreState);
  const ref = useRef(state);

  const set = useCallback((patch: Partial<StoreState>) => {
    ref.current = { ...ref.current, ...patch };
    setState(ref.current);
  }, []);

  const actions = useMemo<StoreActions>(() => {
    const tools: SliceTools = {
      get: () => ref.current,
      set,
      fail: (e) => set({ error: errorMessage(e) }),
    };
    return {
      ...sessionActions(tools),
      ...preferencesActions(tools),
      ...overlayActions(tools),
      ...updateActions(tools),
      setError(error) {
        set({ error });
      },
    };
  }, [set]);

  // Subscribed before the loading below: the answers then hold the state up
  // to the first event.
  useSessionEvents({ get: () => ref.current, set });
  useOverlayEvents(set);
  useUpdateEvents(set);

  // Loading at mount: every call issued at once, none waits for another.
  // Issued before the browser paints the loading shell, so the answers travel
  // while it paints (the window's first real content waits on `prefs_get`).
  useLayoutEffect(() => {
    let gone = false;
    const land = (patch: Partial<StoreState>) => {
      if (!gone) set(patch);
    };

    appInfo().then(
      (info) => land({ info }),
      (e) => land({ error: errorMessage(e) }),
    );
    hotkeyFailures().then((hotkeyProblems) => land({ hotkeyProblems }), () => {});
    shortcutsGet().then((hotkeys) => land({ hotkeys }), () => {});
    loadPreferences(land);
    overlayConfigGet().then((overlayCfg) => land({ overlayCfg }), () => {});
    overlayVisible().then((visible) => land({ overlayVisible: visible }), () => {});

    void actions.refreshPermission();
    const onFocus = () => void actions.refreshPermission();
    window.addEventListener("focus", onFocus);

    return () => {
      gone = true;
      window.removeEventListener("focus", onFocus);
    };
  }, [set, actions]);

  usePreferenceEffects(state, actions.refreshDevices);
  useAutoUpdateCheck(state.info, actions.checkUpdate);

  const value = useMemo(() => ({ ...state, ...actions }), [state, actions]);
  return <StoreContext.Provider value={value}>{children}</StoreContext.Provider>;
}
