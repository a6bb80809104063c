// The overlay window as the main window controls it: its configuration, its
// visibility, its interaction mode, and the global hotkeys.
import {
  EventNames,
  hotkeyFailures,
  overlayConfigSet,
  overlaySetMode,
  overlayToggle,
  shortcutsGet,
  shortcutsSet,
  useBridgeEvent,
  type HotkeyFailure,
  type HotkeyInfo,
  type OverlayConfig,
  type OverlayMode,
} from "../../../shared";
import type { SliceTools } from "./tools";

export interface OverlayState {
  overlayCfg: OverlayConfig | null;
  overlayVisible: boolean;
  hotkeys: HotkeyInfo[];
  hotkeyProblems: HotkeyFailure[];
}

export const initialOverlay: OverlayState = {
  overlayCfg: null,
  overlayVisible: false,
  hotkeys: [],
  hotkeyProblems: [],
};

export interface OverlayActions {
  /** Sends the whole current overlay configuration with `patch` laid over it. */
  updateOverlay: (patch: Partial<OverlayConfig>) => Promise<void>;
  toggleOverlay: () => Promise<void>;
  /** `overlay_set_mode`; the new mode arrives with "overlay://state". */
  setOverlayMode: (mode: OverlayMode) => Promise<void>;
  refreshHotkeys: () => Promise<void>;
  /** Saves a new combination for one hotkey, then reads the hotkeys again; a refusal shows its text. */
  rebindHotkey: (id: string, accelerator: string) => Promise<void>;
}

export function overlayActions({ get, set, fail }: SliceTools): OverlayActions {
  const refreshHotkeys = async () => {
    try {
      set({ hotkeys: await shortcutsGet() });
      set({ hotkeyProblems: await hotkeyFailures() });
    } catch (e) {
      fail(e);
    }
  };

  return {
    async updateOverlay(patch) {
      const current = get().overlayCfg;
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

    async setOverlayMode(mode) {
      try {
        await overlaySetMode(mode);
      } catch (e) {
        fail(e);
      }
    },

    refreshHotkeys,

    async rebindHotkey(id, accelerator) {
      try {
        await shortcutsSet(id, accelerator);
      } catch (e) {
        fail(e);
        return;
      }
      await refreshHotkeys();
    },
  };
}

export function useOverlayEvents(set: SliceTools["set"]): void {
  useBridgeEvent(EventNames.overlayState, (overlayCfg) => set({ overlayCfg }));
  useBridgeEvent(EventNames.overlayVisibility, (overlayVisible) => set({ overlayVisible }));
}
