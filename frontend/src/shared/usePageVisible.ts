import { useSyncExternalStore } from "react";

// WebKit reports a window that is not shown (closed to the tray, or the
// subtitle window switched off) as a hidden document. Work that only moves
// what is on screen waits for the window to come back.
function subscribe(changed: () => void): () => void {
  document.addEventListener("visibilitychange", changed);
  return () => document.removeEventListener("visibilitychange", changed);
}

const visibleNow = () => document.visibilityState !== "hidden";

/** True while the page's window is shown. */
export function usePageVisible(): boolean {
  return useSyncExternalStore(subscribe, visibleNow, () => true);
}
