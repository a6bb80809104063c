import type { MouseEvent } from "react";
import { startDragging, startResizeDragging } from "../shared";

/** The edit-mode frame, move handle and resize grip; absent in locked mode. */
export function EditChrome() {
  const onMove = (e: MouseEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    startDragging().catch((err: unknown) => console.error("拖动悬浮窗失败", err));
  };
  const onResize = (e: MouseEvent) => {
    if (e.button !== 0) return;
    e.preventDefault();
    startResizeDragging("SouthEast").catch((err: unknown) => console.error("缩放悬浮窗失败", err));
  };
  return (
    <>
      <div
        aria-hidden="true"
        data-edit-frame=""
        className="pointer-events-none absolute inset-0 rounded-panel border border-dashed border-accent opacity-70"
      />
      <button
        type="button"
        aria-label="移动悬浮窗"
        onMouseDown={onMove}
        className="absolute top-0 right-0 left-0 z-10 flex h-4 cursor-move items-center justify-center border-0 bg-transparent"
      >
        <span className="h-1 w-10 rounded-full bg-accent opacity-60" />
      </button>
      <button
        type="button"
        aria-label="调整悬浮窗大小"
        onMouseDown={onResize}
        className="absolute right-0 bottom-0 z-10 size-5 cursor-nwse-resize border-0 bg-transparent"
      >
        <span className="absolute right-1 bottom-1 size-2.5 border-r-2 border-b-2 border-accent opacity-70" />
      </button>
    </>
  );
}
