import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// findBy*/waitFor give up after this long; a loaded machine renders slowly.
configure({ asyncUtilTimeout: 10_000 });

afterEach(() => {
  cleanup();
  delete (window as { __QM_IPC__?: unknown }).__QM_IPC__;
  localStorage.clear();
  document.documentElement.className = "";
});
