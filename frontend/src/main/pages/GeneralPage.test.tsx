import { fireEvent, screen } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import type { FakeBridge } from "../../test/fakeBridge";
import { prefs } from "../../test/fixtures";
import { flush, renderPage, tracked } from "../../test/renderPage";
import { GeneralPage } from "./GeneralPage";

const open = (setup: (f: FakeBridge) => void = () => {}) =>
  renderPage(<GeneralPage />, (f) => {
    f.on("autostart_get", { enabled: false });
    setup(f);
  });

describe("general page", () => {
  test("an unreadable launch-at-login state leaves the switch off and disabled", async () => {
    await open((f) => f.fail("autostart_get", "不支持"));
    const sw = screen.getByRole("switch", { name: "登录时启动" });
    expect(sw.getAttribute("aria-checked")).toBe("false");
    expect(sw).toHaveProperty("disabled", true);
  });

  test("launch at login follows the answer and is reported by it", async () => {
    const { fake } = await open((f) => f.on("autostart_set", { enabled: true }));
    fireEvent.click(screen.getByRole("switch", { name: "登录时启动" }));
    await flush();
    expect(fake.argsOf("autostart_set")).toEqual([{ enabled: true }]);
    expect(screen.getByRole("switch", { name: "登录时启动" }).getAttribute("aria-checked")).toBe("true");
    expect(tracked(fake)).toContainEqual(["setting_changed", { key: "autostart", value: "on" }]);
  });

  test("a failed launch-at-login change keeps the state and reaches the error banner", async () => {
    const { store } = await open((f) => f.fail("autostart_set", "写入自启动项失败"));
    fireEvent.click(screen.getByRole("switch", { name: "登录时启动" }));
    await flush();
    expect(screen.getByRole("switch", { name: "登录时启动" }).getAttribute("aria-checked")).toBe("false");
    expect(store.current.error).toBe("写入自启动项失败");
  });

  test("switching analytics off reports before the gate closes, on after it opens", async () => {
    const { fake } = await open();
    const sw = screen.getByRole("switch", { name: "匿名使用统计" });
    fireEvent.click(sw);
    await flush();
    fireEvent.click(sw);
    await flush();
    expect(tracked(fake)).toEqual([
      ["setting_changed", { key: "analytics", value: "off" }],
      ["setting_changed", { key: "analytics", value: "on" }],
    ]);
  });

  test("the analytics switch is disabled until the preferences are read", async () => {
    await renderPage(<GeneralPage />, (f) => f.hold("prefs_get").on("autostart_get", { enabled: false }));
    expect(screen.getByRole("switch", { name: "匿名使用统计" })).toHaveProperty("disabled", true);
  });

  test("the theme select changes the theme", async () => {
    const { fake } = await open();
    fireEvent.change(screen.getByLabelText("主题"), { target: { value: "light" } });
    await flush();
    expect(fake.argsOf("prefs_set")).toEqual([{ patch: { theme: "light" } }]);
    expect(document.documentElement.classList.contains("theme-light")).toBe(true);
  });

  test("log export reveals the new folder and says where it went", async () => {
    const { fake } = await open((f) =>
      f.on("logs_export", { path: "/home/u/Desktop/quillmere-logs-2026-03-09" }).on("reveal_path", null),
    );
    fireEvent.click(screen.getByRole("button", { name: "导出" }));
    await flush();
    expect(fake.argsOf("reveal_path")).toEqual([{ path: "/home/u/Desktop/quillmere-logs-2026-03-09" }]);
    expect(screen.getByText("日志已导出到 /home/u/Desktop/quillmere-logs-2026-03-09")).toBeTruthy();
  });

  test("a failed reveal after export names the exported folder, not a failed operation", async () => {
    const { store } = await open((f) =>
      f.on("logs_export", { path: "/tmp/x" }).fail("reveal_path", "无法打开文件管理器：没有注册的文件管理器"),
    );
    fireEvent.click(screen.getByRole("button", { name: "导出" }));
    await flush();
    expect(store.current.error).toBeNull();
    expect(screen.getByText("日志已导出到 /tmp/x")).toBeTruthy();
    expect(screen.getByText("无法打开文件管理器：没有注册的文件管理器")).toBeTruthy();
    expect(screen.getByRole("button", { name: "导出" })).toHaveProperty("disabled", false);
  });

  test("a failed log export itself still reaches the error banner", async () => {
    const { store, fake } = await open((f) => f.fail("logs_export", "/l 中没有日志文件，无可导出"));
    fireEvent.click(screen.getByRole("button", { name: "导出" }));
    await flush();
    expect(store.current.error).toBe("/l 中没有日志文件，无可导出");
    expect(fake.commands()).not.toContain("reveal_path");
    expect(screen.queryByText(/日志已导出到/)).toBeNull();
  });

  test("the log folder row opens the folder without a path", async () => {
    const { fake } = await open((f) => f.on("reveal_path", null));
    fireEvent.click(screen.getByRole("button", { name: /打开日志文件夹/ }));
    await flush();
    expect(fake.argsOf("reveal_path")).toEqual([{}]);
  });

  test("reset then cancel sends nothing", async () => {
    const { fake } = await open();
    fireEvent.click(screen.getByRole("button", { name: "重置" }));
    fireEvent.click(screen.getByRole("button", { name: "取消" }));
    await flush();
    expect(fake.commands()).not.toContain("prefs_reset");
    expect(screen.getByRole("button", { name: "重置" })).toBeTruthy();
  });

  test("confirmed reset sends one prefs_reset, re-reads the preferences and closes the confirmation", async () => {
    const { fake, store } = await open((f) =>
      f.on("prefs_reset", prefs({ onboardingDone: false, analyticsEnabled: true, theme: "system" })),
    );
    fireEvent.click(screen.getByRole("switch", { name: "匿名使用统计" }));
    await flush();
    expect(store.current.analyticsEnabled).toBe(false);
    fake.on("prefs_get", prefs({ onboardingDone: false, analyticsEnabled: true }));
    fireEvent.click(screen.getByRole("button", { name: "重置" }));
    fireEvent.click(screen.getByRole("button", { name: "确认重置" }));
    await flush();
    expect(fake.argsOf("prefs_reset")).toHaveLength(1);
    expect(screen.getByText("已恢复默认设置。部分改动需重启应用生效。")).toBeTruthy();
    expect(screen.getByRole("switch", { name: "匿名使用统计" }).getAttribute("aria-checked")).toBe("true");
    expect(screen.queryByRole("button", { name: "确认重置" })).toBeNull();
  });

  test("a failed reset reaches the error banner and closes the confirmation", async () => {
    const { store } = await open((f) => f.fail("prefs_reset", "无法写入设置"));
    fireEvent.click(screen.getByRole("button", { name: "重置" }));
    fireEvent.click(screen.getByRole("button", { name: "确认重置" }));
    await flush();
    expect(store.current.error).toBe("无法写入设置");
    expect(screen.queryByText(/已恢复默认设置/)).toBeNull();
    expect(screen.getByRole("button", { name: "重置" })).toBeTruthy();
  });
});
