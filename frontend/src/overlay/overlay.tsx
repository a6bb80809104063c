import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../shared";
import { OverlayApp } from "./OverlayApp";

const root = document.getElementById("overlay-root");
if (!root) throw new Error("#overlay-root 未找到");
createRoot(root).render(
  <StrictMode>
    <OverlayApp />
  </StrictMode>,
);
