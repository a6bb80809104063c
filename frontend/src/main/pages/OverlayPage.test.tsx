import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import type { HotkeyInfo, OverlayConfig } from "../../shared";
import type { FakeBridge } from "../../test/fakeBridge";
import { overlayConfig } from "../../test/fixtures";
import { flush, renderPage } from "../../test/renderPage";
import { OverlayPage } from "./OverlayPage";

const hotkey = (id: string, extra: Partial<HotkeyInfo> = {}): HotkeyInfo => ({
  id,
  label: `标签 ${id}`,
  accelerator: "CmdOrControl+Shift+L",
  acceleratorPretty: "Ctrl+Shift+L",
  defaultAccelerator: "CmdOrControl+Shift+L",
  customized: false,
  registered: true,
  ...extra,
});

async function open(setup: (f: FakeBridge) => void = () => {}) {
  return renderPage(<OverlayPage />, (f) => {
    f.on("shortcuts_get", [hotkey("overlay.toggleMode")]);
    f.on("overlay_config_set", (a) => a.config);
    setup(f);
  });
}

const configsSent = (fake: FakeBridge) =>
  fake.argsOf("overlay_config_set").map((a) => (a as { config: OverlayConfig }).config);

describe("overlay page", () => {
  test("before the configuration is read only the loading text shows", async () => {
    await renderPage(<OverlayPage />, (f) => f.hold("overlay_config_get"));
    expect(screen.getByText("读取配置中…")).toBeTruthy();
    expect(screen.queryByText("显示")).toBeNull();
  });

  test("the font-size slider follows the pointer and sends one whole configuration on release", async () => {
    const { fake } = await open();
    const slider = screen.getByLabelText("字号");
    for (const v of [24, 27, 30]) fireEvent.change(slider, { target: { value: String(v) } });
    expect(screen.getByText("30 px")).toBeTruthy();
    expect(configsSent(fake)).toEqual([]);
    fireEvent.pointerUp(slider);
    await flush();
    expect(configsSent(fake)).toEqual([{ ...overlayConfig, fontSize: 30 }]);
  });

  test("value texts of the three sliders", async () => {
    await open();
    expect(screen.getByText("22 px")).toBeTruthy();
    expect(screen.getByText("60%")).toBeTruthy();
    expect(screen.getByText("6 行")).toBeTruthy();
  });

  test("a broadcast configuration moves the sliders and the mode text", async () => {
    const { fake } = await open();
    expect(screen.getByText("可拖动、缩放、选中文字，会遮挡下层操作。")).toBeTruthy();
    act(() => fake.emit("overlay://state", { ...overlayConfig, mode: "locked", maxLines: 3 }));
    expect(screen.getByText("鼠标完全穿透，仅能通过快捷键或托盘菜单操作。")).toBeTruthy();
    expect(screen.getByText("3 行")).toBeTruthy();
  });

  test("the mode select sends overlay_set_mode; a failure reaches the error banner and the mode stays", async () => {
    const { fake, store } = await open((f) => f.fail("overlay_set_mode", "无法切换模式"));
    fireEvent.change(screen.getByLabelText("交互模式"), { target: { value: "locked" } });
    await flush();
    expect(fake.argsOf("overlay_set_mode")).toEqual([{ mode: "locked" }]);
    expect(store.current.error).toBe("无法切换模式");
    expect((screen.getByLabelText("交互模式") as HTMLSelectElement).value).toBe("edit");
  });

  test("visibility row follows the store and toggles", async () => {
    const { fake } = await open((f) => f.on("overlay_toggle", true));
    expect(screen.getByText("显示悬浮窗")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "显示" }));
    await flush();
    expect(screen.getByText("隐藏悬浮窗")).toBeTruthy();
    act(() => fake.emit("overlay://visibility", false));
    expect(screen.getByRole("button", { name: "显示" })).toBeTruthy();
  });

  test("the switch commits at once; three quick colour picks commit once", async () => {
    vi.useFakeTimers();
    const { fake } = await open();
    fireEvent.click(screen.getByRole("switch", { name: "彩虹边框" }));
    await act(async () => {});
    expect(configsSent(fake)).toEqual([{ ...overlayConfig, glow: false }]);
    const [text] = screen.getAllByLabelText("颜色");
    for (const c of ["#ff0000", "#00ff00", "#0000ff"]) {
      fireEvent.input(text, { target: { value: c } });
      await act(async () => vi.advanceTimersByTime(50));
    }
    expect(configsSent(fake)).toHaveLength(1);
    await act(async () => vi.advanceTimersByTime(150));
    expect(configsSent(fake).at(-1)).toEqual({ ...overlayConfig, glow: false, fontColor: "#0000ff" });
    expect(configsSent(fake)).toHaveLength(2);
    vi.useRealTimers();
  });

  test("leaving the page with a colour pick pending sends it at once", async () => {
    vi.useFakeTimers();
    const { fake, unmount } = await open();
    const background = screen.getAllByLabelText("颜色")[1];
    fireEvent.input(background, { target: { value: "#123456" } });
    await act(async () => vi.advanceTimersByTime(50));
    unmount();
    expect(configsSent(fake)).toEqual([{ ...overlayConfig, bgColor: "#123456" }]);
    vi.useRealTimers();
  });

  test("hotkey rows: empty list reads 读取中…; the footer and the top row speak of this system only", async () => {
    await renderPage(<OverlayPage />);
    expect(screen.getByText("读取中…")).toBeTruthy();
    expect(screen.getByText("仅支持「修饰键 + 单键」组合；已被桌面环境或其他程序占用的组合无法注册。")).toBeTruthy();
    expect(screen.queryByText(/macOS/)).toBeNull();
  });

  test("hotkey descriptions: failed registration warns even when customised", async () => {
    await open((f) =>
      f.on("shortcuts_get", [
        hotkey("a", { registered: false, customized: true }),
        hotkey("b", { customized: true }),
        hotkey("c"),
      ]),
    );
    expect(screen.getAllByText("注册失败，可能已被其他应用占用")).toHaveLength(1);
    expect(screen.getAllByText("已改过键位")).toHaveLength(1);
  });

  test("a recorded combination is saved and the list read again", async () => {
    const { fake } = await open((f) => f.on("shortcuts_set", []).on("hotkey_failures", []));
    fireEvent.click(screen.getByRole("button", { name: "修改" }));
    expect(screen.getByText("按下组合键…")).toBeTruthy();
    fake.on("shortcuts_get", [hotkey("overlay.toggleMode", { acceleratorPretty: "Ctrl+Alt+Shift+1", customized: true })]);
    fake.calls.length = 0;
    fireEvent.keyDown(window, { key: "!", code: "Digit1", ctrlKey: true, altKey: true, shiftKey: true });
    await flush();
    expect(fake.commands()).toEqual(["shortcuts_set", "shortcuts_get", "hotkey_failures"]);
    expect(fake.argsOf("shortcuts_set")).toEqual([
      { id: "overlay.toggleMode", accelerator: "CmdOrControl+Alt+Shift+Digit1" },
    ]);
    expect(screen.getByText("Ctrl+Alt+Shift+1")).toBeTruthy();
    expect(screen.getByText("已改过键位")).toBeTruthy();
  });

  test("a refused combination shows the native text and keeps the row", async () => {
    const { fake, store } = await open((f) => f.fail("shortcuts_set", "无法注册快捷键"));
    fireEvent.click(screen.getByRole("button", { name: "修改" }));
    fake.calls.length = 0;
    fireEvent.keyDown(window, { key: "F5", code: "F5" });
    await flush();
    expect(fake.commands()).toEqual(["shortcuts_set"]);
    expect(store.current.error).toBe("无法注册快捷键");
    expect(screen.getByText("Ctrl+Shift+L")).toBeTruthy();
  });
});
