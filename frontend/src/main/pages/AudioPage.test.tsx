import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import type { AudioSourceKind } from "../../shared";
import { installFakeBridge } from "../../test/fakeBridge";
import { prefs } from "../../test/fixtures";
import { flush, renderPage } from "../../test/renderPage";
import { AudioPage } from "./AudioPage";
import { DeviceLevelMeter } from "./audio/DeviceLevelMeter";
import { StaticLevelDots } from "./audio/LevelDots";

const lit = () => Number(screen.getByRole("img", { name: "输入电平" }).dataset.lit);

async function open(source: AudioSourceKind = "loopback", setup = (_: ReturnType<typeof installFakeBridge>) => {}) {
  let opened = 0;
  const h = await renderPage(<AudioPage onOpenPermissions={() => opened++} />, setup, prefs({ audioSource: source }));
  return { ...h, opened: () => opened };
}

describe("audio page", () => {
  test("the default device is chosen and described", async () => {
    await open();
    const select = screen.getByLabelText("输入设备") as HTMLSelectElement;
    expect(select.value).toBe("sink.monitor");
    expect(screen.getByText("2 声道 · 48000 Hz · 系统默认")).toBeTruthy();
  });

  test("an empty list offers one empty option and no description", async () => {
    await open("loopback", (f) => f.on("audio_devices", []));
    const select = screen.getByLabelText("输入设备") as HTMLSelectElement;
    const options = within(select).getAllByRole("option") as HTMLOptionElement[];
    expect(options.map((o) => [o.value, o.textContent])).toEqual([["", "（未找到设备）"]]);
    expect(screen.queryByText(/声道/)).toBeNull();
  });

  test("a chosen device that is not listed shows no description", async () => {
    await renderPage(<AudioPage onOpenPermissions={() => {}} />, () => {}, prefs({ deviceId: "gone" }));
    expect(screen.queryByText(/声道/)).toBeNull();
  });

  test("choosing the selected source again keeps the saved device", async () => {
    const { fake, store } = await open();
    const listings = fake.argsOf("audio_devices").length;
    fireEvent.click(screen.getByRole("radio", { name: /系统声音/ }));
    await flush();
    expect(fake.argsOf("prefs_set")).toEqual([]);
    expect(store.current.device).toBe("sink.monitor");
    expect(fake.argsOf("audio_devices")).toHaveLength(listings);
  });

  test("another source saves it with an empty device and lists that source's devices", async () => {
    const { fake } = await open();
    fireEvent.click(screen.getByRole("radio", { name: /只转写麦克风输入/ }));
    await flush();
    expect(fake.argsOf("prefs_set")).toEqual([{ patch: { audioSource: "mic", deviceId: "" } }]);
    expect(fake.argsOf("audio_devices").at(-1)).toEqual({ source: "mic" });
  });

  test("choosing a device saves it", async () => {
    const { fake } = await open();
    fireEvent.change(screen.getByLabelText("输入设备"), { target: { value: "other" } });
    await flush();
    expect(fake.argsOf("prefs_set")).toEqual([{ patch: { deviceId: "other" } }]);
    expect(screen.getByText("2 声道 · 48000 Hz")).toBeTruthy();
  });

  test("while capturing: cards and select disabled, refresh works, the next-session note shows", async () => {
    const { fake } = await open();
    act(() => fake.emit("transcript://state", "capturing"));
    for (const card of screen.getAllByRole("radio")) expect(card.getAttribute("aria-disabled")).toBe("true");
    expect(screen.getByLabelText("输入设备")).toHaveProperty("disabled", true);
    expect(screen.getByText("采集期间修改设备仅下次会话生效。")).toBeTruthy();
    const before = fake.argsOf("audio_devices").length;
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await flush();
    expect(fake.argsOf("audio_devices")).toHaveLength(before + 1);
  });

  test("a failed listing keeps the old list and shows the warning with a way to permissions", async () => {
    const { fake, opened } = await open();
    fake.fail("audio_devices", "枚举失败：pulse gone");
    fireEvent.click(screen.getByRole("button", { name: "刷新" }));
    await flush();
    expect(screen.getByText("无法枚举音频设备")).toBeTruthy();
    expect(screen.getByText("枚举失败：pulse gone")).toBeTruthy();
    expect(
      screen.getByText(
        "设备列表来自声音服务器（PulseAudio / PipeWire）——确认它正在运行、本程序没有被沙箱（Flatpak、Snap）禁止录音，再去「权限」页检测一下。",
      ),
    ).toBeTruthy();
    expect((screen.getByLabelText("输入设备") as HTMLSelectElement).value).toBe("sink.monitor");
    fireEvent.click(screen.getByRole("button", { name: "查看权限" }));
    expect(opened()).toBe(1);
  });

  test.each([
    ["loopback", 3, false],
    ["mic", 0, true],
    ["mix", 3, true],
  ] as const)("silence help for %s: %i playback items, mic item %s", async (source, playback, micItem) => {
    const { fake, opened } = await open(source);
    act(() => fake.emit("transcript://state", "capturing"));
    act(() => fake.emit("transcript://audio", { silent: true, rms: 0, segments: 1, stalled: false }));
    expect(screen.queryByText("收不到声音（电平 ≈ 0）")).toBeNull();
    act(() => fake.emit("transcript://audio", { silent: true, rms: 0, segments: 0, stalled: false }));
    const items = screen.getAllByRole("listitem").map((li) => li.textContent ?? "");
    expect(items.filter((t) => !t.startsWith("检查麦克风"))).toHaveLength(playback);
    expect(items.includes("检查麦克风权限；虚拟回环设备需换为真实麦克风。")).toBe(micItem);
    // Linux has no privacy pane: the permissions page is the only way on.
    expect(screen.queryByRole("button", { name: "直接打开系统设置" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "去「权限」页检测" }));
    expect(opened()).toBe(1);
    act(() => fake.emit("transcript://state", "ready"));
    expect(screen.queryByText("收不到声音（电平 ≈ 0）")).toBeNull();
  });
});

describe("level dots", () => {
  test.each([
    [0, 0],
    [0.001, 0],
    [0.0011, 1],
    [0.01, 2],
    [0.1, 4],
    [0.15, 5],
    [0.5, 5],
    [1, 5],
  ])("a steady level %f lights %i dots", (level, dots) => {
    render(<StaticLevelDots level={level} />);
    expect(lit()).toBe(dots);
  });

  test("the live meter holds a peak that falls by a quarter per value, and drops when switched off", async () => {
    const fake = installFakeBridge();
    const view = render(<DeviceLevelMeter active />);
    await flush();
    const seen = [];
    for (const v of [1, 0, 0]) {
      act(() => fake.emit("transcript://level", v));
      seen.push(lit());
    }
    expect(seen).toEqual([5, 4, 3]);
    view.rerender(<DeviceLevelMeter active={false} />);
    expect(lit()).toBe(0);
    expect(fake.listenerCount("transcript://level")).toBe(0);
  });

  test("a meter removed before its subscription resolves releases it", async () => {
    const fake = installFakeBridge();
    const view = render(<DeviceLevelMeter active />);
    view.unmount();
    await flush();
    expect(fake.listenerCount("transcript://level")).toBe(0);
  });

  test("every dot is drawn in the success colour when lit and surface-2 otherwise", () => {
    render(<StaticLevelDots level={0.01} />);
    const dots = [...screen.getByRole("img", { name: "输入电平" }).children];
    expect(dots.map((d) => (d.className.includes("bg-success") ? "lit" : "off"))).toEqual([
      "lit",
      "lit",
      "off",
      "off",
      "off",
    ]);
    expect(dots.every((d) => d.className.includes("bg-success") || d.className.includes("bg-surface-2"))).toBe(true);
  });
});

