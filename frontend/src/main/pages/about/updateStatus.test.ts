import { describe, expect, test } from "vitest";
import type { UpdateCheck } from "../../../shared";
import { showNotes, updateControl, updateStatusText, type UpdateView } from "./updateStatus";

const found: UpdateCheck = { currentVersion: "0.2.10", available: true, version: "0.3.0", notes: "修复若干问题" };
const none: UpdateCheck = { currentVersion: "0.2.10", available: false, version: null, notes: null };

const view = (extra: Partial<UpdateView>): UpdateView => ({
  phase: "idle",
  info: null,
  progress: null,
  error: null,
  installedVersion: null,
  capturing: false,
  ...extra,
});

describe("update status, first line that applies", () => {
  test.each([
    [{ phase: "downloading", info: found, progress: { downloaded: 512, total: 1024 } }, "正在下载并安装 v0.3.0（50%）…"],
    [{ phase: "downloading", info: found, progress: { downloaded: 5000, total: 1024 } }, "正在下载并安装 v0.3.0（100%）…"],
    [{ phase: "downloading", info: found, progress: { downloaded: 512, total: null } }, "正在下载并安装 v0.3.0…"],
    [{ phase: "downloading", capturing: true }, "正在下载并安装 v…"],
    [{ phase: "ready", info: found, installedVersion: "0.3.1", capturing: true }, "已安装 v0.3.1，请先停止转写再重启"],
    [{ phase: "ready", info: found }, "已安装 v0.3.0，重启应用后生效"],
    [{ phase: "ready" }, "已安装 v，重启应用后生效"],
    [{ phase: "error", info: found, error: "签名校验失败" }, "更新失败：签名校验失败"],
    [{ phase: "error" }, "更新失败：未知错误"],
    [{ phase: "checking", info: found }, "正在检查最新版本…"],
    [{ info: found, capturing: true }, "发现新版本，请先停止转写再更新"],
    [{ info: found }, "发现新版本 v0.3.0"],
    [{ info: none, capturing: true }, "已是最新版本（v0.2.10）"],
    [{}, "启动时自动检查，也可手动检查"],
  ] as const)("%j → %s", (extra, text) => {
    expect(updateStatusText(view(extra as Partial<UpdateView>))).toBe(text);
  });
});

describe("update control", () => {
  test.each([
    [{ phase: "downloading", info: found }, "progress"],
    [{ phase: "ready", info: found }, "restart"],
    [{ phase: "error", info: found }, "install"],
    [{ phase: "checking", info: found }, "install"],
    [{ phase: "error", info: none }, "check"],
    [{ phase: "idle", info: null }, "check"],
  ] as const)("%j → %s", (extra, control) => {
    expect(updateControl(view(extra))).toBe(control);
  });

  test("notes show only while idle with an update and a text", () => {
    expect(showNotes(view({ info: found }))).toBe(true);
    for (const phase of ["checking", "downloading", "error", "ready"] as const) {
      expect(showNotes(view({ phase, info: found }))).toBe(false);
    }
    expect(showNotes(view({ info: { ...found, notes: "" } }))).toBe(false);
    expect(showNotes(view({ info: none }))).toBe(false);
  });
});
