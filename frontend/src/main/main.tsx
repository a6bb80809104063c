import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "../shared";
import { AppRoot } from "./shell/AppRoot";

const root = document.getElementById("root");
if (!root) throw new Error("#root 未找到");
createRoot(root).render(
  <StrictMode>
    <AppRoot />
  </StrictMode>,
);
