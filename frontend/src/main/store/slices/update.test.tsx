import { act } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import { installFakeBridge } from "../../../test/fakeBridge";
import { answerMountCommands } from "../../../test/fixtures";
import { mountStore } from "../../../test/renderPage";

describe("update state machine", () => {
  test("a silent automatic check that fails leaves no error", async () => {
    const fake = answerMountCommands(installFakeBridge()).fail("update_check", "网络不通");
    const { store } = await mountStore(fake);
    expect(store.current.updatePhase).toBe("idle");
    expect(store.current.updateError).toBeNull();
    expect(store.current.error).toBeNull();
  });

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
