import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import type { FakeBridge } from "../../test/fakeBridge";
import { flush, renderPage } from "../../test/renderPage";
import { PermissionPanel } from "./PermissionPanel";

const audible = { verdict: "audible", rms: 0.5, peak: 0.001, samples: 88000, activeProcesses: 1, detail: null } as const;

const open = (setup: (f: FakeBridge) => void = () => {}) => renderPage(<PermissionPanel />, setup);

describe("permission panel", () => {
  test("an unreadable status shows 未知 with no button", async () => {
    await open((f) => f.fail("permission_status", "读取失败"));
    expect(screen.getByText("未知")).toBeTruthy();
    expect(screen.getAllByText("无法读取麦克风授权状态。")).toHaveLength(1);
    expect(screen.queryByRole("button", { name: "请求权限" })).toBeNull();
    expect(screen.queryByRole("button", { name: "打开设置" })).toBeNull();
  });

  test("a granted request re-reads the state and then the devices", async () => {
    const { fake } = await open((f) =>
      f
        .on("permission_status", { microphone: "notDetermined", microphonePromptable: true })
        .on("permission_request_mic", { state: "granted", timedOut: false }),
    );
    expect(screen.queryByRole("button", { name: "打开设置" })).toBeNull();
    fake.on("permission_status", { microphone: "granted", microphonePromptable: true });
    fake.calls.length = 0;
    fireEvent.click(screen.getByRole("button", { name: "请求权限" }));
    await flush();
    expect(fake.commands()).toEqual(["permission_request_mic", "permission_status", "audio_devices"]);
    expect(screen.getByText("已授权")).toBeTruthy();
  });

  test("a timed-out prompt shows the info banner and lists no devices", async () => {
    const { fake } = await open((f) =>
      f
        .on("permission_status", { microphone: "notDetermined", microphonePromptable: true })
        .on("permission_request_mic", { state: "notDetermined", timedOut: true }),
    );
    fake.calls.length = 0;
    fireEvent.click(screen.getByRole("button", { name: "请求权限" }));
    await flush();
    expect(screen.getByText("等待系统弹窗超时。弹窗可能仍停留在屏幕上，确认后请重新检测。")).toBeTruthy();
    expect(fake.commands()).toEqual(["permission_request_mic", "permission_status"]);
  });

  test("as answered on Linux: the microphone is 不适用 with no button, the footer names the sound server", async () => {
    await open();
    expect(screen.getByText("不适用")).toBeTruthy();
    expect(screen.getByText("无法读取麦克风授权状态。")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "请求权限" })).toBeNull();
    expect(screen.queryByRole("button", { name: "打开设置" })).toBeNull();
    expect(screen.getByText("音频只在本机处理，不会上传；是否允许录音由声音服务器（PulseAudio / PipeWire）决定。")).toBeTruthy();
  });

  test("a microphone state that asks for a privacy pane offers none: Linux has no such pane", async () => {
    await open((f) => f.on("permission_status", { microphone: "denied", microphonePromptable: false }));
    expect(screen.getByText("已拒绝")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "打开设置" })).toBeNull();
  });

  test("a probe shows its verdict, peak and mean; a later failure keeps them beside the error", async () => {
    const { fake } = await open((f) => f.hold("permission_probe_system_audio"));
    expect(screen.getByText("未检测")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    await flush();
    expect(screen.getByText("正在检测系统声音，请保持播放。")).toBeTruthy();
    expect(screen.getByText("实时电平")).toBeTruthy();
    expect(screen.getByRole("button", { name: /检测/ })).toHaveProperty("disabled", true);
    await act(async () => fake.settle("permission_probe_system_audio", audible));
    await flush();
    expect(screen.getByText("可用")).toBeTruthy();
    expect(screen.getByText("峰值 < -60 dBFS · 均值 -6 dBFS")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    await act(async () => fake.settle("permission_probe_system_audio", "会话进行中，无法检测", false));
    await flush();
    expect(screen.getByText("可用")).toBeTruthy();
    expect(screen.getByText("峰值 < -60 dBFS · 均值 -6 dBFS")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toContain("会话进行中，无法检测");
  });

  test.each([
    ["tapRejected", "已拒绝", "声音服务器（PulseAudio / PipeWire）拒绝了系统声音录制，请检查本程序是否被沙箱（Flatpak、Snap）禁止录音。"],
    [
      "silentWhilePlaying",
      "收不到声音",
      "系统正在播放声音，但默认输出设备的监听源里全是数字静音——播放器可能被静音，或在向其他输出设备播放。",
    ],
  ] as const)("a silent %s probe reads 静音 and gives the sound server's advice, no settings", async (verdict, badge, text) => {
    await open((f) => f.on("permission_probe_system_audio", { ...audible, verdict, peak: 0, rms: 0 }));
    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    await flush();
    expect(screen.getByText("峰值 静音 · 均值 静音")).toBeTruthy();
    expect(screen.getByText(badge)).toBeTruthy();
    expect(screen.getByText(text)).toBeTruthy();
    expect(screen.queryByRole("button", { name: "打开设置" })).toBeNull();
  });

  test("the check is disabled while a session captures", async () => {
    const { fake } = await open();
    act(() => fake.emit("transcript://state", "capturing"));
    expect(screen.getByRole("button", { name: "检测" })).toHaveProperty("disabled", true);
  });
});
