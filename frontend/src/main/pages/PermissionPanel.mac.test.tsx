import { fireEvent, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { flush, renderPage } from "../../test/renderPage";
import { PermissionPanel } from "./PermissionPanel";

vi.mock("../ui/platform", () => ({ IS_MAC: true, IS_WINDOWS: false, HAS_PRIVACY_PANES: true }));

describe("permission panel on macOS", () => {
  test("not promptable offers the settings of the microphone pane; its failure shows in the panel", async () => {
    const { fake, store } = await renderPage(<PermissionPanel />, (f) =>
      f
        .on("permission_status", { microphone: "notDetermined", microphonePromptable: false })
        .fail("open_privacy_settings", "无法打开系统设置"),
    );
    expect(screen.queryByRole("button", { name: "请求权限" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "打开设置" }));
    await flush();
    expect(fake.argsOf("open_privacy_settings")).toEqual([{ pane: "microphone" }]);
    expect(screen.getByRole("alert").textContent).toContain("无法打开系统设置");
    expect(store.current.error).toBeNull();
  });

  test("a refused tap offers the system-audio settings", async () => {
    const { fake } = await renderPage(<PermissionPanel />, (f) =>
      f
        .on("permission_probe_system_audio", {
          verdict: "tapRejected",
          rms: 0,
          peak: 0,
          samples: 88000,
          activeProcesses: 1,
          detail: null,
        })
        .on("open_privacy_settings", null),
    );
    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "打开设置" }));
    await flush();
    expect(fake.argsOf("open_privacy_settings")).toEqual([{ pane: "systemAudio" }]);
  });
});
