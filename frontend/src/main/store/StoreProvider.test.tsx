import { act, render } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../test/fakeBridge";
import { answerMountCommands, device, prefs } from "../../test/fixtures";
import type { Preferences } from "../../shared";
import { setAnalyticsFlag } from "./analytics";
import { StoreProvider } from "./StoreProvider";
import type { StoreValue } from "./storeTypes";
import { useStore } from "./useStore";

const flush = () => act(async () => {});

async function mountStore(_fake: FakeBridge) {
  const ref: { current: StoreValue } = { current: null as unknown as StoreValue };
  function Probe() {
    ref.current = useStore();
    return null;
  }
  const view = render(
    <StoreProvider>
      <Probe />
    </StoreProvider>,
  );
  await flush();
  return { store: ref, ...view };
}

/** Analytics events sent through the shell's track call, as [name, props]. */
function tracked(fake: FakeBridge) {
  return fake.calls
    .filter((c) => c.cmd === "plugin:aptabase|track_event")
    .map((c) => {
      const a = c.args as { name: string; props?: unknown };
      return a.props === undefined ? [a.name] : [a.name, a.props];
    });
}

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

  test("a silent automatic check that fails leaves no error", async () => {
    const fake = answerMountCommands(installFakeBridge()).fail("update_check", "网络不通");
    const { store } = await mountStore(fake);
    expect(store.current.updatePhase).toBe("idle");
    expect(store.current.updateError).toBeNull();
    expect(store.current.error).toBeNull();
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

describe("toggleSession", () => {
  test("pressing start twice quickly sends one session_start, with the chosen device", async () => {
    const fake = answerMountCommands(installFakeBridge()).hold("session_start");
    fake.on("session_status", { status: "capturing", device: "扬声器", deviceSampleRate: 48000, error: null });
    const { store } = await mountStore(fake);
    let first!: Promise<void>;
    act(() => {
      first = store.current.toggleSession();
      void store.current.toggleSession();
    });
    expect(store.current.pending).toBe(true);
    expect(fake.argsOf("session_start")).toEqual([
      {
        device: "sink.monitor",
        source: "loopback",
        config: { translate: { engine: "local-nmt", sourceLang: "en", zhScript: "simplified" } },
      },
    ]);
    await act(async () => {
      fake.settle("session_start", "capturing");
      await first;
    });
    expect(store.current.status).toBe("capturing");
    expect(store.current.activeDevice).toBe("扬声器");
    expect(store.current.pending).toBe(false);
  });

  test("an empty device list starts with device null", async () => {
    const fake = answerMountCommands(installFakeBridge()).on("audio_devices", []);
    fake.on("session_start", "capturing");
    const { store } = await mountStore(fake);
    await act(() => store.current.toggleSession());
    expect((fake.argsOf("session_start")[0] as { device: unknown }).device).toBeNull();
  });

  test("a start that times out shows its text and re-reads the status; a late event still lands", async () => {
    vi.useFakeTimers();
    const fake = answerMountCommands(installFakeBridge()).hold("session_start");
    const { store } = await mountStore(fake);
    let run!: Promise<void>;
    act(() => {
      run = store.current.toggleSession();
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(60000);
      await run;
    });
    expect(store.current.error).toBe("开始转写超时，请重试");
    expect(fake.commands().filter((c) => c === "session_status")).toHaveLength(1);
    expect(store.current.pending).toBe(false);
    act(() => fake.emit("transcript://state", "capturing"));
    expect(store.current.status).toBe("capturing");
    expect(store.current.activeDevice).toBeNull();
  });

  test("a stop that times out shows the tray hint", async () => {
    vi.useFakeTimers();
    const fake = answerMountCommands(installFakeBridge()).hold("session_stop");
    const { store } = await mountStore(fake);
    act(() => fake.emit("transcript://state", "capturing"));
    let run!: Promise<void>;
    act(() => {
      run = store.current.toggleSession();
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(8000);
      await run;
    });
    expect(store.current.error).toBe("停止请求超时：请重试，或使用托盘「停止转写」");
  });

  test("a permission refusal fills permissionError (not error) and refreshes permissions", async () => {
    const perm = { kind: "permission" as const, permission: "microphone", message: "麦克风未授权" };
    const fake = answerMountCommands(installFakeBridge()).fail("session_start", perm);
    const { store } = await mountStore(fake);
    const before = fake.argsOf("permission_status").length;
    await act(() => store.current.toggleSession());
    expect(store.current.permissionError).toEqual(perm);
    expect(store.current.error).toBeNull();
    expect(fake.argsOf("permission_status").length).toBe(before + 1);
  });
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
});

describe("other actions", () => {
  test("a failed session_clear shows in the error banner and reports failure", async () => {
    const fake = answerMountCommands(installFakeBridge()).fail("session_clear", "清空失败");
    const { store } = await mountStore(fake);
    let ok = true;
    await act(async () => {
      ok = await store.current.clearAll();
    });
    expect(ok).toBe(false);
    expect(store.current.error).toBe("清空失败");
  });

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

  test("updateOverlay lays the patch over the whole configuration", async () => {
    const fake = answerMountCommands(installFakeBridge());
    fake.on("overlay_config_set", (a) => ({ ...a.config, fontSize: Math.min(48, a.config.fontSize) }));
    const { store } = await mountStore(fake);
    await act(() => store.current.updateOverlay({ fontSize: 99 }));
    const sent = fake.argsOf("overlay_config_set")[0] as { config: Record<string, unknown> };
    expect(Object.keys(sent.config)).toHaveLength(9);
    expect(store.current.overlayCfg?.fontSize).toBe(48);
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

describe("update state machine", () => {
  test("check → idle with info; install → downloading → ready; a second request while one runs is dropped", async () => {
    const fake = answerMountCommands(installFakeBridge());
    const { store } = await mountStore(fake);
    fake.on("update_check", { currentVersion: "0.2.10", available: true, version: "0.3.0", notes: "x" });
    await act(() => store.current.checkUpdate());
    expect(store.current.updatePhase).toBe("idle");
    expect(store.current.updateInfo?.version).toBe("0.3.0");

    fake.hold("update_install");
    let install!: Promise<void>;
    act(() => {
      install = store.current.installUpdate();
      void store.current.checkUpdate();
    });
    expect(store.current.updatePhase).toBe("downloading");
    expect(store.current.updateProgress).toEqual({ downloaded: 0, total: null });
    act(() => fake.emit("update://progress", { downloaded: 512, total: 1024 }));
    expect(store.current.updateProgress).toEqual({ downloaded: 512, total: 1024 });
    await act(async () => {
      fake.settle("update_install", { version: "0.3.0" });
      await install;
    });
    expect(store.current.updatePhase).toBe("ready");
    expect(store.current.installedVersion).toBe("0.3.0");
    expect(fake.argsOf("update_check")).toHaveLength(2);
  });

  test("a manual check that fails goes to error with the text", async () => {
    const fake = answerMountCommands(installFakeBridge());
    const { store } = await mountStore(fake);
    fake.fail("update_check", "无需更新");
    await act(() => store.current.checkUpdate());
    expect(store.current.updatePhase).toBe("error");
    expect(store.current.updateError).toBe("无需更新");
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
