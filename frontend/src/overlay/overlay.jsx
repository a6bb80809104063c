import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { startDragging, useTaskStatus } from "../shared/index.js";

function OverlayApp() {
  const status = useTaskStatus();
  return (
    <div
      className="m-2 w-full rounded-panel bg-[#101018]/60 px-4 py-2 text-[22px] text-white"
      onMouseDown={(e) => {
        if (e.button === 0) startDragging().catch(() => {});
      }}
    >
      {status === "capturing" ? "…" : "Quillmere"}
    </div>
  );
}

createRoot(document.getElementById("overlay-root")).render(
  <StrictMode>
    <OverlayApp />
  </StrictMode>,
);
