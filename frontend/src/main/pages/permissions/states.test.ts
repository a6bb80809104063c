import { describe, expect, test } from "vitest";
import type { MicPermission, SystemAudioProbe, SystemAudioVerdict } from "../../../shared";
import { micActions, micLook, probeLook } from "./states";

const probe = (verdict: SystemAudioVerdict, detail: string | null = null): SystemAudioProbe => ({
  verdict,
  rms: 0,
  peak: 0,
  samples: 0,
  activeProcesses: null,
  detail,
});

describe("permission states", () => {
  test.each([
    ["granted", true, "已授权", "ok", false, false],
    ["denied", false, "已拒绝", "danger", false, true],
    ["restricted", false, "已受限", "danger", false, true],
    ["notDetermined", true, "未授权", "warn", true, false],
    ["notDetermined", false, "未授权", "warn", false, true],
    ["notApplicable", false, "不适用", "muted", false, false],
    ["unknown", false, "未知", "muted", false, false],
  ] as const)("microphone %s (promptable %s): %s in %s", (state, promptable, badge, tone, request, settings) => {
    const look = micLook(state as MicPermission, promptable);
    expect([look.badge, look.tone]).toEqual([badge, tone]);
    expect(micActions(state as MicPermission, promptable)).toEqual({ request, settings });
  });

  test("the unprompted note is two sentences and differs from the promptable one", () => {
    const note = micLook("notDetermined", false).description;
    expect(note.match(/。/g)).toHaveLength(2);
    expect(micLook("notDetermined", true).description).toBe("未授权时，macOS 不会给出设备列表。");
  });

  test.each([
    [null, "未检测", "muted", false, "先播放一段音频，再点「检测」。"],
    [probe("audible"), "可用", "ok", false, "采集到非零音频，权限正常。"],
    [
      probe("silentWhilePlaying"),
      "收不到声音",
      "danger",
      true,
      "系统正在播放声音，但默认输出设备的监听源里全是数字静音——播放器可能被静音，或在向其他输出设备播放。",
    ],
    [
      probe("tapRejected"),
      "已拒绝",
      "danger",
      true,
      "声音服务器（PulseAudio / PipeWire）拒绝了系统声音录制，请检查本程序是否被沙箱（Flatpak、Snap）禁止录音。",
    ],
    [probe("noAudioPlaying"), "未检测", "muted", false, "没有检测到系统在播放声音，请先播放音频再检测。"],
    [probe("unsupportedOs"), "系统版本过低", "warn", false, "需要 macOS 14.4 或更高版本。"],
    [probe("inconclusive", "no monitor source"), "未知", "muted", false, "no monitor source"],
    [probe("inconclusive"), "未知", "muted", false, "无法判定，请重试。"],
  ])("probe %j: %s", (p, badge, tone, settings, description) => {
    expect(probeLook(p)).toEqual({ badge, tone, settings, description });
  });
});
