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

  test("not promptable offers the settings of the microphone pane; its failure shows in the panel", async () => {
    const { fake, store } = await open((f) =>
      f
        .on("permission_status", { microphone: "notDetermined", microphonePromptable: false })
        .fail("open_privacy_settings", "无法打开系统设置"),
    );
    expect(screen.queryByRole("button", { name: "请求权限" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "打开设置" }));
    await flush();
    expect(fake.argsOf("open_privacy_settings")).toEqual([{ pane: "microphone" }]);
    expect(screen.getByRole("alert").textContent).toContain("无法打开系统设置");
    expect(store.current.error).toBeNull();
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

  test("a silent peak reads 静音, and a refused tap offers the system-audio settings", async () => {
    const { fake } = await open((f) =>
      f
        .on("permission_probe_system_audio", { ...audible, verdict: "tapRejected", peak: 0, rms: 0 })
        .on("open_privacy_settings", null),
    );
    fireEvent.click(screen.getByRole("button", { name: "检测" }));
    await flush();
    expect(screen.getByText("峰值 静音 · 均值 静音")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "打开设置" }));
    await flush();
    expect(fake.argsOf("open_privacy_settings")).toEqual([{ pane: "systemAudio" }]);
  });

  test("the check is disabled while a session captures", async () => {
    const { fake } = await open();
    act(() => fake.emit("transcript://state", "capturing"));
    expect(screen.getByRole("button", { name: "检测" })).toHaveProperty("disabled", true);
  });
});
