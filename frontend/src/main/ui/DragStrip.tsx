import { IS_MAC } from "./platform";

/** The movable title area of a frameless macOS window; nothing elsewhere. */
export function DragStrip() {
  if (!IS_MAC) return null;
  return <div data-drag-region="" className="h-11 shrink-0" />;
}
