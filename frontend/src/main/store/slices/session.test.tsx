import { act } from "@testing-library/react";
import { afterEach, describe, expect, test, vi } from "vitest";
import { installFakeBridge } from "../../../test/fakeBridge";
import { answerMountCommands } from "../../../test/fixtures";
import { mountStore } from "../../../test/renderPage";
import { setAnalyticsFlag } from "../analytics";

afterEach(() => {
  vi.useRealTimers();
  setAnalyticsFlag(false);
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

describe("clearAll", () => {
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
});
