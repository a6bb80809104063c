import { act, render, renderHook, screen } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
import { overlayConfig, segment } from "../test/fixtures";
import { DEFAULT_OVERLAY_CONFIG } from "./defaultConfig";
import { OverlayApp } from "./OverlayApp";
import { panelBackground } from "./panelColor";
import { useOverlayConfig } from "./useOverlayConfig";

const flush = () => act(async () => {});

describe("panel background", () => {
  test.each([
    ["#101018", 60, "rgba(16, 16, 24, 0.6)"],
    ["00FF00", 25, "rgba(0, 255, 0, 0.25)"],
    ["  #AbCdEf ", 100, "rgba(171, 205, 239, 1)"],
    ["#fff", 50, "rgba(16, 16, 24, 0.5)"],
    ["#12345g", 0, "rgba(16, 16, 24, 0)"],
    ["", 60, "rgba(16, 16, 24, 0.6)"],
  ])("%j at %d%% → %s", (color, opacity, css) => {
    expect(panelBackground(color, opacity)).toBe(css);
  });
});

describe("overlay configuration", () => {
  test("the built-in default until the first read answers", async () => {
    const fake = installFakeBridge().hold("overlay_config_get");
    const { result } = renderHook(() => useOverlayConfig());
    expect(result.current).toEqual(DEFAULT_OVERLAY_CONFIG);
    await act(async () => fake.settle("overlay_config_get", { ...overlayConfig, fontSize: 30 }));
    expect(result.current.fontSize).toBe(30);
  });

  test("a state event before the read's answer wins; the answer is dropped", async () => {
    const fake = installFakeBridge().hold("overlay_config_get");
    const { result } = renderHook(() => useOverlayConfig());
    await flush();
    act(() => fake.emit("overlay://state", { ...overlayConfig, mode: "locked" }));
    await act(async () => fake.settle("overlay_config_get", { ...overlayConfig, mode: "edit" }));
    expect(result.current.mode).toBe("locked");
  });

  test("a failed read keeps the default; removal releases the subscription", async () => {
    const fake = installFakeBridge().fail("overlay_config_get", "x");
    const { result, unmount } = renderHook(() => useOverlayConfig());
    await flush();
    expect(result.current).toEqual(DEFAULT_OVERLAY_CONFIG);
    unmount();
    expect(fake.listenerCount("overlay://state")).toBe(0);
  });
});

describe("OverlayApp", () => {
  test("waiting text, edit chrome by default, and locked mode removes it at once", async () => {
    const fake = installFakeBridge().on("overlay_config_get", overlayConfig).on("session_snapshot", []);
    render(<OverlayApp />);
    await flush();
    expect(screen.getByText("等待识别…")).toBeTruthy();
    expect(screen.getByRole("button", { name: "移动悬浮窗" })).toBeTruthy();
    act(() => fake.emit("overlay://state", { ...overlayConfig, mode: "locked" }));
    expect(screen.queryByRole("button", { name: "移动悬浮窗" })).toBeNull();
    expect(screen.queryByRole("button", { name: "调整悬浮窗大小" })).toBeNull();
  });

  test("translation, failure and idle lines", async () => {
    installFakeBridge().on("overlay_config_get", overlayConfig).on("session_snapshot", [
      segment("a", 1, { state: "final", text: "Hello", translation: "你好", translationState: "done" }),
      segment("b", 1, { state: "final", text: "Empty", translation: "", translationState: "done" }),
      segment("c", 1, { state: "final", text: "Bad", translationState: "failed" }),
      segment("d", 1, { state: "final", text: "Waiting", translation: "不该显示", translationState: "pending" }),
    ]);
    const { container } = render(<OverlayApp />);
    await flush();
    const rows = [...container.querySelectorAll("[data-segment-id]")].map((r) => r.textContent);
    expect(rows).toEqual(["Hello你好", "Empty", "Bad翻译失败", "Waiting"]);
  });

  test("the drag refusal goes to the console only", async () => {
    const fake = installFakeBridge().on("overlay_config_get", overlayConfig).on("session_snapshot", []);
    fake.invoke = ((orig) => (cmd: string, args?: unknown) =>
      cmd === "plugin:window|start_dragging" ? Promise.reject("denied") : orig(cmd, args))(fake.invoke.bind(fake));
    const errors: unknown[][] = [];
    const spy = (...a: unknown[]) => errors.push(a);
    const original = console.error;
    console.error = spy;
    try {
      render(<OverlayApp />);
      await flush();
      const handle = screen.getByRole("button", { name: "移动悬浮窗" });
      await act(async () => {
        handle.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 2 }));
        handle.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, button: 0 }));
      });
    } finally {
      console.error = original;
    }
    expect(errors).toEqual([["拖动悬浮窗失败", "denied"]]);
  });
});
