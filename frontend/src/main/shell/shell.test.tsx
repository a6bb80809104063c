import { act, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, describe, expect, test, vi } from "vitest";
import { installFakeBridge } from "../../test/fakeBridge";
import { answerMountCommands, prefs } from "../../test/fixtures";
import { setAnalyticsFlag } from "../store/analytics";
import { AppRoot } from "./AppRoot";
import { LevelMeter } from "./LevelMeter";
import { SessionButton } from "./SessionButton";

const flush = () => act(async () => {});

afterEach(() => {
  vi.useRealTimers();
  setAnalyticsFlag(false);
});

describe("SessionButton", () => {
  const noop = () => {};
  test.each([
    [{ capturing: false, pending: false, activeDevice: null }, "开始转写", "就绪"],
    [{ capturing: false, pending: true, activeDevice: null }, "开始转写", "启动中…"],
    [{ capturing: true, pending: false, activeDevice: null }, "停止转写", "采集中"],
    [{ capturing: true, pending: false, activeDevice: "USB 麦克风" }, "停止转写", "USB 麦克风"],
    [{ capturing: true, pending: true, activeDevice: "USB 麦克风" }, "停止转写", "停止中…"],
  ])("%j", (props, action, label) => {
    render(<SessionButton {...props} onToggle={noop} />);
    const button = screen.getByRole("button", { name: action }) as HTMLButtonElement;
    expect(button.disabled).toBe(props.pending);
    expect(screen.getByText(label)).toBeTruthy();
  });

  test("elapsed time ticks while capturing and reads 59:59 then 1:00:00", () => {
    vi.useFakeTimers();
    const { rerender } = render(<SessionButton capturing pending={false} activeDevice={null} onToggle={() => {}} />);
    expect(screen.getByText("00:00")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(3599_000));
    expect(screen.getByText("59:59")).toBeTruthy();
    act(() => void vi.advanceTimersByTime(1000));
    expect(screen.getByText("1:00:00")).toBeTruthy();
    rerender(<SessionButton capturing={false} pending={false} activeDevice={null} onToggle={() => {}} />);
    expect(screen.queryByText("1:00:00")).toBeNull();
  });
});

describe("LevelMeter", () => {
  test("decays per value, resets and releases when it becomes inactive", async () => {
    const fake = installFakeBridge();
    const { rerender } = render(<LevelMeter active />);
    await flush();
    const meter = () => screen.getByRole("img").getAttribute("aria-label");
    act(() => fake.emit("transcript://level", 1));
    expect(meter()).toBe("输入电平 -6 dBFS");
    act(() => fake.emit("transcript://level", 0));
    // 0.75 of the range: -60 + 40.5, rounded half up.
    expect(meter()).toBe("输入电平 -19 dBFS");
    rerender(<LevelMeter active={false} />);
    expect(meter()).toBe("输入电平 < -60 dBFS");
    expect(fake.listenerCount("transcript://level")).toBe(0);
  });

  test("digital silence after a loud value reads the floor with no lit dot", async () => {
    const fake = installFakeBridge();
    const { container } = render(<LevelMeter active />);
    await flush();
    act(() => fake.emit("transcript://level", 1));
    for (let i = 0; i < 40; i++) act(() => fake.emit("transcript://level", 0));
    expect(screen.getByRole("img").getAttribute("aria-label")).toBe("输入电平 < -60 dBFS");
    expect(container.querySelectorAll(".bg-success.rounded-full")).toHaveLength(0);
  });

  test("steady silence changes nothing on the page", async () => {
    const fake = installFakeBridge();
    const { container } = render(<LevelMeter active />);
    await flush();
    for (let i = 0; i < 20; i++) act(() => fake.emit("transcript://level", 0));
    const before = container.innerHTML;
    const firstBar = container.querySelector(".w-0\\.5");
    const changes: MutationRecord[] = [];
    const watch = new MutationObserver((m) => changes.push(...m));
    watch.observe(container, { subtree: true, childList: true, attributes: true, characterData: true });
    for (let i = 0; i < 10; i++) act(() => fake.emit("transcript://level", 0));
    await flush();
    watch.disconnect();
    expect(changes).toHaveLength(0);
    expect(container.innerHTML).toBe(before);
    expect(container.querySelector(".w-0\\.5")).toBe(firstBar);
    act(() => fake.emit("transcript://level", 0.1));
    expect(container.innerHTML).not.toBe(before);
  });

  test("a subscription that resolves after the meter went inactive is released", async () => {
    const fake = installFakeBridge();
    let resolveListen!: (un: () => void) => void;
    const released = vi.fn();
    fake.listen = () => new Promise((r) => (resolveListen = r));
    const { rerender } = render(<LevelMeter active />);
    rerender(<LevelMeter active={false} />);
    await act(async () => resolveListen(released));
    expect(released).toHaveBeenCalledTimes(1);
  });
});

describe("AppRoot", () => {
  test("loading shell first, then the main layout on the transcript page", async () => {
    const fake = answerMountCommands(installFakeBridge()).hold("prefs_get");
    render(<AppRoot />);
    await flush();
    expect(screen.queryByRole("navigation")).toBeNull();
    await act(async () => fake.settle("prefs_get", prefs()));
    expect(screen.getByRole("heading", { level: 2, name: "转写" })).toBeTruthy();
    expect(screen.getByText("就绪")).toBeTruthy();
    expect(screen.getByRole("button", { name: "转写" }).getAttribute("aria-current")).toBe("page");
  });

  test("the first paint is reported once, after the page drew the preferences", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    const fake = answerMountCommands(installFakeBridge()).hold("prefs_get");
    const painted = () => fake.calls.filter((c) => c.cmd === "plugin:window|first_paint").length;
    render(<AppRoot />);
    await flush();
    act(() => void vi.advanceTimersByTime(100));
    expect(painted()).toBe(0);
    await act(async () => fake.settle("prefs_get", prefs({ onboardingDone: false })));
    expect(screen.getByRole("heading", { level: 1 })).toBeTruthy();
    expect(painted()).toBe(0);
    act(() => void vi.advanceTimersByTime(100));
    expect(painted()).toBe(1);
    act(() => fake.emit("transcript://state", "capturing"));
    act(() => void vi.advanceTimersByTime(100));
    expect(painted()).toBe(1);
  });

  test("welcome screen: the name falls back to Quillmere; either button saves and switches", async () => {
    const fake = answerMountCommands(installFakeBridge(), prefs({ onboardingDone: false, analyticsEnabled: false }));
    fake.hold("app_info");
    render(<AppRoot />);
    await flush();
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("欢迎使用 Quillmere");
    await userEvent.click(screen.getByRole("button", { name: "稍后再说" }));
    await flush();
    expect(screen.getByRole("heading", { level: 2, name: "转写" })).toBeTruthy();
    expect(fake.argsOf("prefs_set")).toEqual([{ patch: { onboardingDone: true } }]);
    expect(fake.calls.filter((c) => c.cmd.startsWith("plugin:aptabase"))).toEqual([]);
  });

  test("banners: update available hides on the about page; the no-sound banner needs all three conditions", async () => {
    const fake = answerMountCommands(installFakeBridge());
    fake.on("update_check", { currentVersion: "0.2.10", available: true, version: "0.3.0", notes: null });
    render(<AppRoot />);
    await flush();
    expect(screen.getByText("发现新版本 v0.3.0")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "去「关于」页更新" }));
    // The about page tells of the update itself; the banner steps aside.
    expect(screen.queryByRole("button", { name: "去「关于」页更新" })).toBeNull();
    act(() => fake.emit("transcript://audio", { silent: true, rms: 0, segments: 0, stalled: false }));
    expect(screen.queryByText("收不到声音（电平 ≈ 0）")).toBeNull();
    act(() => fake.emit("transcript://state", "capturing"));
    act(() => fake.emit("transcript://audio", { silent: true, rms: 0, segments: 1, stalled: false }));
    expect(screen.queryByText("收不到声音（电平 ≈ 0）")).toBeNull();
    act(() => fake.emit("transcript://audio", { silent: true, rms: 0, segments: 0, stalled: false }));
    expect(screen.getByText("收不到声音（电平 ≈ 0）")).toBeTruthy();
    act(() => fake.emit("transcript://state", "ready"));
    expect(screen.queryByText("收不到声音（电平 ≈ 0）")).toBeNull();
  });

  test("a stalled capture shows the sound-server banner until audio flows again", async () => {
    const fake = answerMountCommands(installFakeBridge());
    render(<AppRoot />);
    await flush();
    act(() => fake.emit("transcript://state", "capturing"));
    act(() => fake.emit("transcript://audio", { silent: true, rms: 0, segments: 3, stalled: true }));
    expect(screen.getByText("收不到声音：声音服务器没有送来音频")).toBeTruthy();
    // Nothing transcribed yet: still one banner, the one that says why.
    act(() => fake.emit("transcript://audio", { silent: true, rms: 0, segments: 0, stalled: true }));
    expect(screen.getByText("收不到声音：声音服务器没有送来音频")).toBeTruthy();
    expect(screen.queryByText("收不到声音（电平 ≈ 0）")).toBeNull();
    act(() => fake.emit("transcript://audio", { silent: false, rms: 0.2, segments: 3, stalled: false }));
    expect(screen.queryByText("收不到声音：声音服务器没有送来音频")).toBeNull();
  });

  test("a capture that ended for good shows why; Start begins a new session", async () => {
    const fake = answerMountCommands(installFakeBridge());
    render(<AppRoot />);
    await flush();
    act(() => fake.emit("transcript://state", "capturing"));
    const reason = "采集已中断：所选输出设备已不存在（被移除）：device lost。请在「音频」页选择其他设备，再点「开始转写」。";
    fake.on("session_status", { status: "error", device: "CI", deviceSampleRate: 48000, error: reason });
    act(() => fake.emit("transcript://state", "error"));
    await flush();
    expect(screen.getByText("转写已中断")).toBeTruthy();
    expect(screen.getByText(reason)).toBeTruthy();
    fake.on("session_start", "capturing");
    fake.on("session_status", { status: "capturing", device: "CI 2", deviceSampleRate: 48000, error: null });
    fireEvent.click(screen.getByRole("button", { name: "开始转写" }));
    await flush();
    expect(fake.argsOf("session_start")).toHaveLength(1);
    expect(screen.queryByText("转写已中断")).toBeNull();
    expect(screen.getByRole("button", { name: "停止转写" })).toBeTruthy();
  });

  test("a permission refusal shows its banner, which opens the permissions page", async () => {
    const fake = answerMountCommands(installFakeBridge());
    fake.fail("session_start", { kind: "permission", permission: "microphone", message: "麦克风权限被拒绝" });
    render(<AppRoot />);
    await flush();
    fireEvent.click(screen.getByRole("button", { name: "开始转写" }));
    await flush();
    expect(screen.getByText("缺少系统权限")).toBeTruthy();
    expect(screen.getByText("麦克风权限被拒绝")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "去「权限」页处理" }));
    expect(screen.getByRole("heading", { level: 2, name: "权限" })).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(screen.queryByText("缺少系统权限")).toBeNull();
  });
});
