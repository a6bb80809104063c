import { screen } from "@testing-library/react";
import { expect, test, vi } from "vitest";
import { renderPage } from "../../test/renderPage";
import { PermissionPanel } from "./PermissionPanel";

vi.mock("../ui/platform", () => ({ IS_MAC: false, IS_WINDOWS: true, HAS_PRIVACY_PANES: true }));

test("on Windows the system-audio row offers no check", async () => {
  await renderPage(<PermissionPanel />);
  expect(screen.getByText("Windows 暂不提供系统声音检测；转写时的系统声音采集仍然可用。")).toBeTruthy();
  expect(screen.getByText("不可用")).toBeTruthy();
  expect(screen.queryByRole("button", { name: "检测" })).toBeNull();
  expect(screen.getByText("不适用")).toBeTruthy();
});
