// The page side of the native bridge: the only code that touches it. The shell
// injects `window.__QM_IPC__` at document start (top frame of our own pages
// only); page code goes through the typed commands and events of this module.
import type { SaveDialogOptions, TrackProps } from "./types";

/** One event as the bridge delivers it. */
export interface BridgeEvent<P = unknown> {
  event: string;
  payload: P;
}

/** What the shell's document-start script provides. */
export interface NativeBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): Promise<() => void>;
}

declare global {
  interface Window {
    __QM_IPC__?: NativeBridge;
  }
}

function bridge(): NativeBridge {
  const b = window.__QM_IPC__;
  if (!b) throw new Error("native bridge unavailable");
  return b;
}

/** A shell or plugin command ("plugin:family|name"), or `dispatch`. */
export function invokeRaw(cmd: string, args: unknown = {}): Promise<unknown> {
  try {
    return bridge().invoke(cmd, args);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Resolves to a function that releases the subscription. */
export function listenRaw(event: string, handler: (e: BridgeEvent) => void): Promise<() => void> {
  try {
    return bridge().listen(event, handler);
  } catch (e) {
    return Promise.reject(e);
  }
}

/** Moves the page's own (frameless) window with the mouse. */
export function startDragging(): Promise<unknown> {
  return invokeRaw("plugin:window|start_dragging");
}

export type ResizeDirection =
  | "East"
  | "North"
  | "NorthEast"
  | "NorthWest"
  | "South"
  | "SouthEast"
  | "SouthWest"
  | "West";

export function startResizeDragging(direction: ResizeDirection): Promise<unknown> {
  return invokeRaw("plugin:window|start_resize_dragging", { value: direction });
}

/** The native save dialog; resolves to the chosen path, or null when cancelled. */
export async function saveDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  const answer = await invokeRaw("plugin:dialog|save", { options });
  return typeof answer === "string" ? answer : null;
}

/**
 * Tells the shell that the page has painted its real content for the first
 * time; the start-up is measured up to here. Called right after that content
 * was committed: the animation frame that draws it comes first, and the task
 * after it runs once the frame has been painted. Answers a function that
 * cancels a report not yet sent (an effect's clean-up).
 */
export function reportFirstPaint(): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const frame = requestAnimationFrame(() => {
    timer = setTimeout(() => {
      // Nothing on the page depends on the answer.
      invokeRaw("plugin:window|first_paint").catch(() => {});
    }, 0);
  });
  return () => {
    cancelAnimationFrame(frame);
    if (timer !== undefined) clearTimeout(timer);
  };
}

/** The analytics client's own event call (main window only). */
export function trackEvent(name: string, props?: TrackProps): Promise<unknown> {
  return invokeRaw("plugin:aptabase|track_event", props === undefined ? { name } : { name, props });
}
