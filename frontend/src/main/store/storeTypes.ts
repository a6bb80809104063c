import type { AppInfo } from "../../shared";
import { initialOverlay, type OverlayActions, type OverlayState } from "./slices/overlay";
import { initialPreferences, type PreferencesActions, type PreferencesState } from "./slices/preferences";
import { initialSession, type SessionActions, type SessionState } from "./slices/session";
import { initialUpdate, type UpdateActions, type UpdateState } from "./slices/update";

export type { UpdatePhase } from "./slices/update";
export type { ExportedTranscript } from "./slices/session";

/** What belongs to the whole window rather than to one slice. */
export interface WindowState {
  /** The `app_info` answer; null until it arrives (or when it failed). */
  info: AppInfo | null;
  /** Text of the error banner ("操作失败"). */
  error: string | null;
}

/** The main window's shared state; every view reads it through useStore(). */
export type StoreState = WindowState & SessionState & PreferencesState & OverlayState & UpdateState;

export interface WindowActions {
  setError: (error: string | null) => void;
}

/**
 * The store's actions. Failures land in the store (mostly `error`, shown by the
 * error banner); no action rejects unless its comment says so.
 */
export type StoreActions = WindowActions & SessionActions & PreferencesActions & OverlayActions & UpdateActions;

export type StoreValue = StoreState & StoreActions;

export const initialStoreState: StoreState = {
  info: null,
  error: null,
  ...initialSession,
  ...initialPreferences,
  ...initialOverlay,
  ...initialUpdate,
};
