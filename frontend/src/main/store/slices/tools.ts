import type { StoreState } from "../storeTypes";

/**
 * What a slice's actions work with. `get` answers the latest state (not a
 * render's copy), so an action started from an old render still sees what
 * the answers before it wrote.
 */
export interface SliceTools {
  get: () => StoreState;
  set: (patch: Partial<StoreState>) => void;
  /** Shows a failure's text in the error banner. */
  fail: (e: unknown) => void;
}
