import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import "../shared";
import { AppRoot } from "./shell/AppRoot";

const root = document.getElementById("root");
if (!root) throw new Error("#root 未找到");
// Rendered at once rather than on the scheduler's next task: the loading
// shell is then in the document before the first frame, so no empty frame is
// painted ahead of it and the store's start-up calls leave right away.
const app = createRoot(root);
flushSync(() =>
  app.render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  ),
);
