// The capture session as the main window sees it: its status, the permission
// answers that a start may need, and the transcript's clear and export.
import {
  EventNames,
  asPermissionError,
  errorMessage,
  permissionStatus,
  revealPath,
  saveDialog,
  sessionClear,
  sessionStart,
  sessionStatus,
  sessionStop,
  transcriptExport,
  useBridgeEvent,
  withTimeout,
  SESSION_START_TIMEOUT_MS,
  SESSION_STOP_TIMEOUT_MS,
  type AudioHealth,
  type PermissionError,
  type PermissionStatus,
  type TaskStatus,
} from "../../../shared";
import { MARKDOWN_FILTER, exportFileName, exportStamp, withExtension } from "../../lib/exportName";
import type { SliceTools } from "./tools";

const START_TIMEOUT_TEXT = "开始转写超时，请重试";
const STOP_TIMEOUT_TEXT = "停止请求超时：请重试，或使用托盘「停止转写」";

export interface SessionState {
  status: TaskStatus;
  /** Display name of the capturing device, once `session_status` told it. */
  activeDevice: string | null;
  /** Last "transcript://audio"; null whenever the status leaves "capturing". */
  audio: AudioHealth | null;
  /** Why the capture ended, while the status is "error" (from `session_status`). */
  captureError: string | null;
  /** True exactly while toggleSession runs. */
  pending: boolean;
  /** Last `permission_status` answer; null when the last call failed. */
  permissions: PermissionStatus | null;
  permissionError: PermissionError | null;
}

export const initialSession: SessionState = {
  status: "ready",
  activeDevice: null,
  audio: null,
  captureError: null,
  pending: false,
  permissions: null,
  permissionError: null,
};

/** A written export; `revealError` tells why the file manager could not show it. */
export interface ExportedTranscript {
  path: string;
  revealError: string | null;
}

export interface SessionActions {
  /** Starts a session unless capturing, else stops it; a second call while one runs is dropped. */
  toggleSession: () => Promise<void>;
  /** `session_clear`; resolves true on success, and shows a failure in the error banner. */
  clearAll: () => Promise<boolean>;
  /**
   * Asks for a file through the save dialog, writes the transcript there as
   * Markdown and shows it in the file manager. Resolves null when the dialog
   * was cancelled or the export failed (the failure is in the error banner).
   */
  exportTranscript: () => Promise<ExportedTranscript | null>;
  refreshPermission: () => Promise<void>;
  setPermissionError: (error: PermissionError | null) => void;
}

export function sessionActions({ get, set, fail }: SliceTools): SessionActions {
  let toggling = false;

  const refreshPermission = async () => {
    try {
      set({ permissions: await permissionStatus() });
    } catch {
      set({ permissions: null });
    }
  };

  return {
    async toggleSession() {
      if (toggling) return;
      toggling = true;
      set({ pending: true, error: null, permissionError: null });
      try {
        const s = get();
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
        toggling = false;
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

    async exportTranscript() {
      try {
        const stamp = exportStamp(new Date());
        const chosen = await saveDialog({ defaultPath: exportFileName(stamp), filters: [MARKDOWN_FILTER] });
        if (!chosen) return null;
        const { path } = await transcriptExport(stamp, withExtension(chosen, "md"));
        // The file is written whether or not a file manager can show it.
        const revealError = await revealPath(path).then(
          () => null,
          (e: unknown) => errorMessage(e),
        );
        return { path, revealError };
      } catch (e) {
        fail(e);
        return null;
      }
    },

    refreshPermission,

    setPermissionError(permissionError) {
      set({ permissionError });
    },
  };
}

/** The session's events; a status other than "capturing" ends the audio health. */
export function useSessionEvents({ get, set }: Pick<SliceTools, "get" | "set">): void {
  useBridgeEvent(EventNames.taskState, (status) => {
    set(status === "capturing" ? { status, captureError: null } : { status, audio: null, captureError: null });
    // The event carries the bare status; the reason is asked for.
    if (status === "error") {
      sessionStatus().then(
        (now) => {
          if (get().status === "error") set({ captureError: now.error ?? "采集已中断" });
        },
        () => {
          if (get().status === "error") set({ captureError: "采集已中断" });
        },
      );
    }
  });
  useBridgeEvent(EventNames.audio, (audio) => set({ audio }));
}
