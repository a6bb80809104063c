import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
import { reportFirstPaint } from "./bridge";

const FIRST_PAINT = "plugin:window|first_paint";

describe("reportFirstPaint", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  });
  afterEach(() => vi.useRealTimers());

  test("is sent once, only after the next animation frame", () => {
    const fake = installFakeBridge();
    reportFirstPaint();
    vi.advanceTimersByTime(1);
    expect(fake.calls).toEqual([]);
    vi.advanceTimersToNextFrame();
    expect(fake.calls).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(fake.calls).toEqual([{ cmd: FIRST_PAINT, args: {} }]);
    vi.advanceTimersByTime(1000);
    expect(fake.calls).toHaveLength(1);
  });

  test.each([
    ["before the frame", () => {}],
    ["between the frame and the task after it", () => vi.advanceTimersToNextFrame()],
  ])("cancelled %s, it is never sent", (_when, before) => {
    const fake = installFakeBridge();
    const cancel = reportFirstPaint();
    before();
    cancel();
    vi.advanceTimersByTime(1000);
    expect(fake.calls).toEqual([]);
  });

  test("a page without the native bridge or a refused report shows no error", async () => {
    reportFirstPaint();
    vi.advanceTimersByTime(1000);
    const fake = installFakeBridge();
    fake.invoke = () => Promise.reject("plugin:window|first_paint not allowed on window \"overlay\"");
    reportFirstPaint();
    vi.advanceTimersByTime(1000);
    // An unhandled rejection would fail the run.
    await Promise.resolve();
  });
});
