import { fireEvent, render, screen } from "@testing-library/react";
import { expect, test, vi } from "vitest";
import { installFakeBridge } from "../../../test/fakeBridge";
import { flush } from "../../../test/renderPage";
import { SilenceHelp } from "./SilenceHelp";

vi.mock("../../ui/platform", () => ({ IS_MAC: true, IS_WINDOWS: false, HAS_PRIVACY_PANES: true }));

test("on macOS the silence help opens the system-audio pane directly", async () => {
  const fake = installFakeBridge().on("open_privacy_settings", null);
  render(<SilenceHelp source="loopback" onOpenPermissions={() => {}} />);
  fireEvent.click(screen.getByRole("button", { name: "直接打开系统设置" }));
  await flush();
  expect(fake.argsOf("open_privacy_settings")).toEqual([{ pane: "systemAudio" }]);
});
