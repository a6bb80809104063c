import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { installFakeBridge } from "../../test/fakeBridge";
import { setHidden } from "../../test/pageVisibility";
import { LevelMeter } from "./LevelMeter";
import { SessionButton } from "./SessionButton";

afterEach(() => {
  setHidden(false);
  vi.useRealTimers();
});

describe("a hidden main window", () => {
  test("runs no elapsed-time timer and shows the current time when shown again", () => {
    vi.useFakeTimers();
    render(<SessionButton capturing pending={false} activeDevice={null} onToggle={() => {}} />);
    act(() => void vi.advanceTimersByTime(2000));
    expect(screen.getByText("00:02")).toBeTruthy();
    act(() => setHidden(true));
    expect(vi.getTimerCount()).toBe(0);
    act(() => void vi.advanceTimersByTime(60_000));
    expect(screen.getByText("00:02")).toBeTruthy();
    act(() => setHidden(false));
    expect(screen.getByText("01:02")).toBeTruthy();
    expect(vi.getTimerCount()).toBe(1);
    act(() => void vi.advanceTimersByTime(1000));
    expect(screen.getByText("01:03")).toBeTruthy();
  });

  test("listens to no input level, keeps what it showed, and listens again when shown", async () => {
    const fake = installFakeBridge();
    render(<LevelMeter active />);
    await act(async () => {});
    const meter = () => screen.getByRole("img").getAttribute("aria-label");
    act(() => fake.emit("transcript://level", 1));
    expect(meter()).toBe("输入电平 -6 dBFS");
    act(() => setHidden(true));
    expect(fake.listenerCount("transcript://level")).toBe(0);
    expect(meter()).toBe("输入电平 -6 dBFS");
    act(() => setHidden(false));
    await act(async () => {});
    expect(fake.listenerCount("transcript://level")).toBe(1);
    act(() => fake.emit("transcript://level", 0));
    expect(meter()).toBe("输入电平 -19 dBFS");
  });

  test("a meter started while hidden waits until the window is shown", async () => {
    const fake = installFakeBridge();
    setHidden(true);
    render(<LevelMeter active />);
    await act(async () => {});
    expect(fake.listenerCount("transcript://level")).toBe(0);
    act(() => setHidden(false));
    await act(async () => {});
    expect(fake.listenerCount("transcript://level")).toBe(1);
  });
});
