// The application's own update: check, download and install, restart.
import { useEffect, useRef } from "react";
import {
  EventNames,
  errorMessage,
  updateCheck,
  updateInstall,
  updateRestart,
  useBridgeEvent,
  type AppInfo,
  type UpdateCheck,
  type UpdateProgress,
} from "../../../shared";
import type { SliceTools } from "./tools";

export type UpdatePhase = "idle" | "checking" | "downloading" | "ready" | "error";

export interface UpdateState {
  updateInfo: UpdateCheck | null;
  updatePhase: UpdatePhase;
  updateProgress: UpdateProgress | null;
  updateError: string | null;
  installedVersion: string | null;
}

export const initialUpdate: UpdateState = {
  updateInfo: null,
  updatePhase: "idle",
  updateProgress: null,
  updateError: null,
  installedVersion: null,
};

export interface UpdateActions {
  /** A silent check leaves no error behind; a check or install while one runs is dropped. */
  checkUpdate: (silent?: boolean) => Promise<void>;
  installUpdate: () => Promise<void>;
  restartApp: () => Promise<void>;
}

export function updateActions({ set, fail }: SliceTools): UpdateActions {
  let running = false;

  return {
    async checkUpdate(silent = false) {
      if (running) return;
      running = true;
      set(silent ? { updatePhase: "checking" } : { updatePhase: "checking", updateError: null });
      try {
        set({ updateInfo: await updateCheck(), updatePhase: "idle" });
      } catch (e) {
        set(silent ? { updatePhase: "idle" } : { updatePhase: "error", updateError: errorMessage(e) });
      } finally {
        running = false;
      }
    },

    async installUpdate() {
      if (running) return;
      running = true;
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
        running = false;
      }
    },

    async restartApp() {
      try {
        await updateRestart();
      } catch (e) {
        fail(e);
      }
    },
  };
}

export function useUpdateEvents(set: SliceTools["set"]): void {
  useBridgeEvent(EventNames.updateProgress, (updateProgress) => set({ updateProgress }));
}

/** One silent check once `app_info` has answered. */
export function useAutoUpdateCheck(info: AppInfo | null, checkUpdate: UpdateActions["checkUpdate"]): void {
  const checked = useRef(false);
  useEffect(() => {
    if (info && !checked.current) {
      checked.current = true;
      void checkUpdate(true);
    }
  }, [info, checkUpdate]);
}
