import { act, fireEvent, screen } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import { segment } from "../../test/fixtures";
import { flush, renderPage } from "../../test/renderPage";
import { TranscribePage } from "./TranscribePage";

const SAVE = "plugin:dialog|save";

const finalSeg = (id: string, extra = {}) => segment(id, 1, { state: "final", ...extra });

describe("transcript page", () => {
  test("empty list: hint, disabled buttons, zero count", async () => {
    await renderPage(<TranscribePage />);
    expect(screen.getByText("点击左上角「开始转写」。")).toBeTruthy();
    expect(screen.getByText("0 段")).toBeTruthy();
    expect(screen.getByRole("button", { name: "清空" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "导出" })).toHaveProperty("disabled", true);
  });

  test("only partial segments cannot be exported; a final one enables export", async () => {
    const { fake } = await renderPage(<TranscribePage />, (f) =>
      f.on("session_snapshot", [segment("a", 1)]),
    );
    expect(screen.getByRole("button", { name: "导出" })).toHaveProperty("disabled", true);
    act(() => fake.emit("transcript://segments", [finalSeg("b")]));
    expect(screen.getByRole("button", { name: "导出" })).toHaveProperty("disabled", false);
    expect(screen.getByText("2 段")).toBeTruthy();
  });

  test("translation lines: done shows the text, failed shows the notice, pending nothing", async () => {
    await renderPage(<TranscribePage />, (f) =>
      f.on("session_snapshot", [
        finalSeg("a", { text: "hello", translation: "你好", translationState: "done" }),
        finalSeg("b", { text: "world", translation: null, translationState: "failed" }),
        finalSeg("c", { text: "again", translation: null, translationState: "pending" }),
      ]),
    );
    expect(screen.getByText("你好")).toBeTruthy();
    expect(screen.getAllByText("翻译失败")).toHaveLength(1);
    expect(screen.getByText("again").parentElement?.children).toHaveLength(1);
    expect(screen.getByText("停止转写后内容保留，直至清空或退出应用。")).toBeTruthy();
  });

  test("capturing: clear is disabled even with segments, the empty text reads 识别中…", async () => {
    const { fake } = await renderPage(<TranscribePage />, (f) =>
      f.on("session_snapshot", [finalSeg("a")]),
    );
    act(() => fake.emit("transcript://state", "capturing"));
    expect(screen.getByRole("button", { name: "清空" })).toHaveProperty("disabled", true);
    expect(screen.queryByText("停止转写后内容保留，直至清空或退出应用。")).toBeNull();
    act(() => fake.emit("transcript://segments", []));
    expect(screen.getByText("识别中…")).toBeTruthy();
  });

  test("clear empties the list after session_clear succeeded", async () => {
    const { fake } = await renderPage(<TranscribePage />, (f) =>
      f.on("session_snapshot", [finalSeg("a")]).on("session_clear", null),
    );
    fireEvent.click(screen.getByRole("button", { name: "清空" }));
    await flush();
    expect(fake.commands()).toContain("session_clear");
    expect(screen.getByText("0 段")).toBeTruthy();
  });

  test("a failed clear keeps the list and reaches the error banner", async () => {
    const { store } = await renderPage(<TranscribePage />, (f) =>
      f.on("session_snapshot", [finalSeg("a")]).fail("session_clear", "清空失败：busy"),
    );
    fireEvent.click(screen.getByRole("button", { name: "清空" }));
    await flush();
    expect(screen.getByText("1 段")).toBeTruthy();
    expect(store.current.error).toBe("清空失败：busy");
  });

  test("export: proposed name, stamp, the extension added to a bare name, then reveal", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    vi.setSystemTime(new Date(2026, 2, 9, 9, 5));
    const { fake } = await renderPage(<TranscribePage />, (f) =>
      f
        .on("session_snapshot", [finalSeg("a")])
        .hold(SAVE)
        .on("transcript_export", (a) => ({ path: a.path }))
        .on("reveal_path", null),
    );
    fireEvent.click(screen.getByRole("button", { name: "导出" }));
    await flush();
    expect(fake.calls.find((c) => c.cmd === SAVE)?.args).toEqual({
      options: {
        defaultPath: "Quillmere-转写-2026-03-09 09-05.md",
        filters: [{ name: "Markdown", extensions: ["md"] }],
      },
    });
    await act(async () => fake.settle(SAVE, "/home/u/notes"));
    await flush();
    expect(fake.argsOf("transcript_export")).toEqual([
      { stamp: "2026-03-09 09:05", path: "/home/u/notes.md" },
    ]);
    expect(fake.argsOf("reveal_path")).toEqual([{ path: "/home/u/notes.md" }]);
    vi.useRealTimers();
  });

  test("a cancelled dialog stops silently; an export failure reaches the error banner", async () => {
    const { fake, store } = await renderPage(<TranscribePage />, (f) =>
      f.on("session_snapshot", [finalSeg("a")]).hold(SAVE).fail("transcript_export", "写入失败：只读"),
    );
    fireEvent.click(screen.getByRole("button", { name: "导出" }));
    await act(async () => fake.settle(SAVE, null));
    await flush();
    expect(fake.commands()).not.toContain("transcript_export");
    expect(store.current.error).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "导出" }));
    await act(async () => fake.settle(SAVE, "/home/u/a.md"));
    await flush();
    expect(store.current.error).toBe("写入失败：只读");
    expect(fake.commands()).not.toContain("reveal_path");
  });

  test("a written export whose reveal fails shows the exported path, not a failed operation", async () => {
    const { fake, store } = await renderPage(<TranscribePage />, (f) =>
      f
        .on("session_snapshot", [finalSeg("a")])
        .hold(SAVE)
        .on("transcript_export", (a) => ({ path: a.path }))
        .fail("reveal_path", "无法打开文件管理器：没有注册的文件管理器"),
    );
    fireEvent.click(screen.getByRole("button", { name: "导出" }));
    await act(async () => fake.settle(SAVE, "/home/u/notes.md"));
    await flush();
    expect(store.current.error).toBeNull();
    expect(screen.getByText("已导出")).toBeTruthy();
    expect(screen.getByText("/home/u/notes.md")).toBeTruthy();
    expect(screen.getByText("无法打开文件管理器：没有注册的文件管理器")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "知道了" }));
    expect(screen.queryByText("/home/u/notes.md")).toBeNull();
  });

  test("opening during capture keeps the history when a live batch beats the snapshot", async () => {
    const { fake } = await renderPage(<TranscribePage />, (f) => f.hold("session_snapshot"));
    act(() => fake.emit("transcript://segments", [finalSeg("c", { text: "newest" })]));
    await act(async () =>
      fake.settle("session_snapshot", [finalSeg("a", { text: "oldest" }), finalSeg("b", { text: "middle" })]),
    );
    await flush();
    const items = screen.getAllByRole("listitem").map((li) => li.textContent);
    expect(items).toEqual(["oldest", "middle", "newest"]);
  });
});
