import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import { installFakeBridge } from "../test/fakeBridge";
import {
  audioDevices,
  invokeCommand,
  modelsList,
  openPrivacySettings,
  revealPath,
  sessionStart,
} from "./commands";
import { asPermissionError, errorMessage, withTimeout } from "./errors";

describe("command wrappers", () => {
  test("defaults of the arguments", async () => {
    const fake = installFakeBridge()
      .on("session_start", "capturing")
      .on("reveal_path", null)
      .on("audio_devices", [])
      .on("open_privacy_settings", null);
    await sessionStart(undefined);
    await sessionStart("");
    await sessionStart("dev-1", "off", "zh", "traditional", "mic");
    await revealPath("");
    await revealPath("/tmp/x.md");
    await audioDevices();
    await openPrivacySettings();
    expect(fake.calls.map((c) => [c.name, c.args])).toEqual([
      ["session_start", { device: null, source: "loopback", config: { translate: { engine: "local-nmt", sourceLang: "en", zhScript: "simplified" } } }],
      ["session_start", { device: null, source: "loopback", config: { translate: { engine: "local-nmt", sourceLang: "en", zhScript: "simplified" } } }],
      ["session_start", { device: "dev-1", source: "mic", config: { translate: { engine: "off", sourceLang: "zh", zhScript: "traditional" } } }],
      ["reveal_path", {}],
      ["reveal_path", { path: "/tmp/x.md" }],
      ["audio_devices", { source: "loopback" }],
      ["open_privacy_settings", { pane: "systemAudio" }],
    ]);
    expect(fake.calls.every((c) => c.cmd === "dispatch")).toBe(true);
  });

  test("args is always sent, and errors pass unchanged", async () => {
    const perm = { kind: "permission", permission: "microphone", message: "麦克风被拒绝" };
    const fake = installFakeBridge().fail("session_stop", perm);
    await expect(invokeCommand("session_stop")).rejects.toBe(perm);
    expect(fake.calls[0].args).toEqual({});
  });

  test("no bridge: the call fails instead of throwing", async () => {
    await expect(invokeCommand("app_info")).rejects.toThrow("native bridge unavailable");
  });
});

describe("withTimeout", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  test("models_list fails with its text after 10000 ms, and the late answer is dropped", async () => {
    const fake = installFakeBridge().hold("models_list");
    const pending = modelsList();
    await vi.advanceTimersByTimeAsync(9999);
    fake.settle("models_list", { asr: [], mt: [], job: null, userRoot: null });
    // Settled in time: the value passes.
    await expect(pending).resolves.toMatchObject({ job: null });

    fake.hold("models_list");
    const late = modelsList().catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(10000);
    const err = await late;
    expect(err).toBe("读取模型列表超时，请重试");
    expect(errorMessage(err)).toBe("读取模型列表超时，请重试");
    fake.settle("models_list", { asr: [], mt: [], job: null, userRoot: null });
  });

  test("an error that comes first passes through and stops the timer", async () => {
    const p = withTimeout(Promise.reject("坏了"), 50, "超时");
    await expect(p).rejects.toBe("坏了");
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe("error texts", () => {
  const table: Array<[unknown, string, boolean]> = [
    ["文件操作失败：x", "文件操作失败：x", false],
    [{ kind: "permission", permission: "microphone", message: "需要麦克风" }, "需要麦克风", true],
    [{ kind: "permission", permission: "microphone" }, '{"kind":"permission","permission":"microphone"}', false],
    [{ kind: "other", message: "m" }, '{"kind":"other","message":"m"}', false],
    [null, "null", false],
    [new Error("native bridge unavailable"), "native bridge unavailable", false],
  ];
  test.each(table)("%j", (error, text, isPermission) => {
    expect(errorMessage(error)).toBe(text);
    expect(Boolean(asPermissionError(error))).toBe(isPermission);
  });
});
