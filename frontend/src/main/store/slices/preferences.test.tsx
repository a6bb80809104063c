import { act } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { installFakeBridge } from "../../../test/fakeBridge";
import { answerMountCommands, device, prefs } from "../../../test/fixtures";
import { flush, mountStore, tracked } from "../../../test/renderPage";
import type { Preferences } from "../../../shared";
import { setAnalyticsFlag } from "../analytics";

afterEach(() => {
  vi.useRealTimers();
  setAnalyticsFlag(false);
});

describe("preference setters", () => {
  test("changing the source empties the device, saves an empty id and lists the new source", async () => {
    const fake = answerMountCommands(installFakeBridge());
    const { store } = await mountStore(fake);
    await act(() => store.current.setAudioSource("mic"));
    await flush();
    expect(fake.argsOf("prefs_set")).toContainEqual({ patch: { audioSource: "mic", deviceId: "" } });
    expect(fake.argsOf("audio_devices")).toEqual([{ source: "loopback" }, { source: "mic" }]);
    expect(store.current.device).toBe("sink.monitor");
  });

  test("a listing of the old source answering after the source changed picks none of its devices", async () => {
    const fake = answerMountCommands(installFakeBridge()).hold("audio_devices");
    const { store } = await mountStore(fake);
    await act(() => store.current.setAudioSource("mic"));
    await flush();
    expect(fake.argsOf("audio_devices")).toEqual([{ source: "loopback" }, { source: "mic" }]);
    act(() => fake.settle("audio_devices", [device("sink.monitor", true)]));
    await flush();
    expect(store.current.device).toBe("");
    const mics = [device("mic.default", true), device("mic.other")];
    act(() => fake.settle("audio_devices", mics));
    await flush();
    expect(store.current.device).toBe("mic.default");
    expect(store.current.devices).toEqual(mics);
  });

  test("setEndpoint shows the clamped values prefs_set answers", async () => {
    const fake = answerMountCommands(installFakeBridge());
    fake.on("prefs_set", (a) => prefs({ endpoint: { trailingSilenceMs: Math.max(200, a.patch.endpoint!.trailingSilenceMs), maxUtteranceMs: Math.min(20000, a.patch.endpoint!.maxUtteranceMs) } }));
    const { store } = await mountStore(fake);
    await act(() => store.current.setEndpoint({ trailingSilenceMs: 50, maxUtteranceMs: 99999 }));
    expect(store.current.endpoint).toEqual({ trailingSilenceMs: 200, maxUtteranceMs: 20000 });
  });

  test("a failed save shows its text and keeps the chosen value", async () => {
    const fake = answerMountCommands(installFakeBridge());
    const { store } = await mountStore(fake);
    fake.fail("prefs_set", "保存失败");
    await act(() => store.current.setTranslateEngine("off"));
    expect(store.current.translateEngine).toBe("off");
    expect(store.current.error).toBe("保存失败");
  });

  test("analytics events: order around the switch, nothing while off", async () => {
    const fake = answerMountCommands(installFakeBridge());
    const { store } = await mountStore(fake);
    await act(() => store.current.setDirection("zh", "simplified"));
    await act(() => store.current.setAnalyticsEnabled(false));
    await act(() => store.current.changeTheme("dark"));
    await act(() => store.current.setAnalyticsEnabled(true));
    await act(() => store.current.completeOnboarding());
    expect(tracked(fake)).toEqual([
      ["setting_changed", { key: "translate_direction", value: "zh:simplified" }],
      ["setting_changed", { key: "analytics", value: "off" }],
      ["setting_changed", { key: "analytics", value: "on" }],
      ["onboarding_completed"],
    ]);
  });

  test("completeOnboarding failing: the error shows and no event leaves", async () => {
    const fake = answerMountCommands(installFakeBridge(), prefs({ onboardingDone: false }));
    const { store } = await mountStore(fake);
    fake.fail("prefs_set", "磁盘已满");
    await act(() => store.current.completeOnboarding());
    expect(store.current.onboardingDone).toBe(true);
    expect(store.current.error).toBe("磁盘已满");
    expect(tracked(fake)).toEqual([]);
  });

  test("theme: applied to the page, remembered, and the answered theme taken back", async () => {
    const fake = answerMountCommands(installFakeBridge());
    const { store } = await mountStore(fake);
    await act(() => store.current.changeTheme("light"));
    expect(document.documentElement.classList.contains("theme-light")).toBe(true);
    expect(localStorage.getItem("quillmere.theme")).toBe("light");
    await act(() => store.current.changeTheme("dark"));
    expect(document.documentElement.classList.contains("theme-light")).toBe(false);
  });

  test("theme: the page's first palette stays until the preferences are read", async () => {
    // The test page has no dark desktop: "system" reads as light.
    localStorage.setItem("quillmere.theme", "dark");
    document.documentElement.classList.remove("theme-light");
    const fake = answerMountCommands(installFakeBridge()).hold("prefs_get");
    await mountStore(fake);
    expect(document.documentElement.classList.contains("theme-light")).toBe(false);
    expect(localStorage.getItem("quillmere.theme")).toBe("dark");
    act(() => fake.settle("prefs_get", prefs({ theme: "system" })));
    await flush();
    expect(document.documentElement.classList.contains("theme-light")).toBe(true);
    expect(localStorage.getItem("quillmere.theme")).toBe("system");
  });
});

describe("resetPrefs and the device listing", () => {
  test("resetPrefs re-reads the preferences (analytics switch follows) but keeps the window out of onboarding", async () => {
    const fake = answerMountCommands(installFakeBridge(), prefs({ analyticsEnabled: false, theme: "dark", deviceId: "other" }));
    const { store } = await mountStore(fake);
    expect(store.current.analyticsEnabled).toBe(false);
    const defaults: Preferences = prefs({ onboardingDone: false, analyticsEnabled: true });
    fake.on("prefs_reset", defaults).on("prefs_get", defaults);
    await act(() => store.current.resetPrefs());
    expect(fake.commands().slice(-3)).toEqual(["prefs_reset", "prefs_get", "audio_devices"]);
    expect(store.current.analyticsEnabled).toBe(true);
    expect(store.current.theme).toBe("system");
    expect(store.current.device).toBe("sink.monitor");
    expect(store.current.onboardingDone).toBe(true);
  });

  test("resetPrefs failing rejects with the command's error and re-reads nothing", async () => {
    const fake = answerMountCommands(installFakeBridge()).fail("prefs_reset", "重置失败");
    const { store } = await mountStore(fake);
    const reads = fake.argsOf("prefs_get").length;
    await expect(store.current.resetPrefs()).rejects.toBe("重置失败");
    expect(fake.argsOf("prefs_get").length).toBe(reads);
  });

  test("refreshDevices failure keeps the list and sets deviceError", async () => {
    const fake = answerMountCommands(installFakeBridge());
    const { store } = await mountStore(fake);
    fake.fail("audio_devices", "枚举失败");
    await act(() => store.current.refreshDevices());
    expect(store.current.deviceError).toBe("枚举失败");
    expect(store.current.devices).toEqual([device("sink.monitor", true), device("other")]);
  });
});
