import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete (window as { __QM_IPC__?: unknown }).__QM_IPC__;
  localStorage.clear();
  document.documentElement.className = "";
});
