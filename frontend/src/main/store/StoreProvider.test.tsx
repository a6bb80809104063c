import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { installFakeBridge } from "../../test/fakeBridge";
import { answerMountCommands, prefs } from "../../test/fixtures";
import { mountStore } from "../../test/renderPage";
import { setAnalyticsFlag } from "./analytics";
import { useStore } from "./useStore";

afterEach(() => {
  vi.useRealTimers();
  setAnalyticsFlag(false);
});

describe("store loading", () => {
  test("mount reads preferences, lists devices once ready, and picks the default device", async () => {
    const fake = answerMountCommands(installFakeBridge());
    const { store } = await mountStore(fake);
    expect(store.current.prefsReady).toBe(true);
    expect(store.current.info?.name).toBe("Quillmere");
    expect(store.current.device).toBe("sink.monitor");
    expect(fake.argsOf("audio_devices")).toEqual([{ source: "loopback" }]);
    expect(fake.argsOf("update_check")).toHaveLength(1);
    // The mount loads leave in the specified order, before any device listing.
    expect(fake.commands().slice(0, 7)).toEqual([
      "app_info",
      "hotkey_failures",
      "shortcuts_get",
      "prefs_get",
      "overlay_config_get",
      "overlay_visible",
      "permission_status",
    ]);
    // The events are subscribed before the first read: no event falls between.
    expect(fake.sent.slice(0, 6)).toEqual([
      "listen transcript://state",
      "listen transcript://audio",
      "listen overlay://state",
      "listen overlay://visibility",
      "listen update://progress",
      "app_info",
    ]);
  });

  test("a saved device is kept even when the listing does not hold it", async () => {
    const fake = answerMountCommands(installFakeBridge(), prefs({ deviceId: "gone" }));
    const { store } = await mountStore(fake);
    expect(store.current.device).toBe("gone");
  });

  test("prefs_get failing: ready anyway, onboarding not done, analytics off", async () => {
    const fake = answerMountCommands(installFakeBridge()).fail("prefs_get", "读不到");
    const { store } = await mountStore(fake);
    expect(store.current.prefsReady).toBe(true);
    expect(store.current.onboardingDone).toBe(false);
    expect(store.current.analyticsEnabled).toBe(false);
    expect(store.current.error).toBeNull();
  });

  test("app_info failing shows its text and no automatic update check runs", async () => {
    const fake = answerMountCommands(installFakeBridge()).fail("app_info", "坏了");
    const { store } = await mountStore(fake);
    expect(store.current.error).toBe("坏了");
    expect(fake.argsOf("update_check")).toHaveLength(0);
  });

  test("events: a status other than capturing clears the audio health; unmount releases all", async () => {
    const fake = answerMountCommands(installFakeBridge());
    const { store, unmount } = await mountStore(fake);
    act(() => fake.emit("transcript://state", "capturing"));
    act(() => fake.emit("transcript://audio", { silent: true, rms: 0, segments: 0, stalled: false }));
    expect(store.current.audio).toEqual({ silent: true, rms: 0, segments: 0, stalled: false });
    act(() => fake.emit("transcript://state", "ready"));
    expect(store.current.audio).toBeNull();
    act(() => fake.emit("overlay://visibility", true));
    expect(store.current.overlayVisible).toBe(true);
    unmount();
    expect(fake.listenerCount()).toBe(0);
  });
});

test("useStore outside the provider throws its message", () => {
  function Lost() {
    useStore();
    return null;
  }
  vi.spyOn(console, "error").mockImplementation(() => {});
  expect(() => render(<Lost />)).toThrow("useStore 必须在 <StoreProvider> 内使用");
});
