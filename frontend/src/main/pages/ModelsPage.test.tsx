import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, test, vi } from "vitest";
import type { ModelProgress, ModelsList } from "../../shared";
import type { FakeBridge } from "../../test/fakeBridge";
import { flush, renderPage } from "../../test/renderPage";
import { model } from "../../test/modelFixtures";
import { ModelsPage } from "./ModelsPage";

const base = model({ id: "asr-base", title: "小模型", bundled: true, downloadable: false, installed: true, complete: true, selected: true });
const big = model({ id: "asr-big", title: "大模型" });
const mt = model({ id: "mt-base", kind: "mt", title: "翻译", bundled: true, downloadable: false, installed: true, complete: true, selected: true });

function list(extra: Partial<ModelsList> = {}): ModelsList {
  return { asr: [base, big], mt: [mt], job: null, userRoot: "/home/u/.local/share/quillmere/models", ...extra };
}

const progress = (phase: ModelProgress["phase"], percent: number | null, extra: Partial<ModelProgress> = {}): ModelProgress => ({
  jobId: "job-1",
  modelId: "asr-big",
  phase,
  downloadedBytes: 0,
  totalBytes: null,
  percent,
  error: null,
  ...extra,
});

const open = (setup: (f: FakeBridge) => void = () => {}) =>
  renderPage(<ModelsPage />, (f) => {
    f.on("models_list", list());
    setup(f);
  });

const rowOf = (title: string) => screen.getByText(title).closest("div.flex.items-start") as HTMLElement;

describe("models page", () => {
  test("rows, badges and the folder footnote", async () => {
    await open();
    expect(screen.getByText("语音识别")).toBeTruthy();
    expect(within(rowOf("小模型")).getByRole("img", { name: "使用中" })).toBeTruthy();
    expect(within(rowOf("大模型")).getByText("未安装")).toBeTruthy();
    expect(within(rowOf("大模型")).getByRole("button", { name: "下载" })).toBeTruthy();
    expect(screen.getByText("可选模型下载需联网。")).toBeTruthy();
    expect(screen.getByRole("button", { name: "打开模型目录" })).toBeTruthy();
  });

  test("an unresolved models folder reads so, without the folder button", async () => {
    await open((f) => f.on("models_list", list({ userRoot: null })));
    expect(screen.getByText("无法解析模型存储目录，可选模型暂不可用。")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "打开模型目录" })).toBeNull();
  });

  test("a first read that times out shows its text and a retry", async () => {
    vi.useFakeTimers();
    const { fake } = await renderPage(<ModelsPage />, (f) => f.hold("models_list"));
    expect(screen.getByText("读取中…")).toBeTruthy();
    await act(async () => vi.advanceTimersByTime(10000));
    expect(screen.getByText("读取模型列表失败")).toBeTruthy();
    expect(screen.getByText("读取模型列表超时，请重试")).toBeTruthy();
    vi.useRealTimers();
    fake.on("models_list", list());
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    await flush();
    expect(screen.getByText("大模型")).toBeTruthy();
  });

  test("a selected model with missing files raises the banner, also during a download", async () => {
    const broken = { ...big, installed: true, selected: true };
    await open((f) => f.on("models_list", list({ asr: [{ ...base, selected: false }, broken], job: progress("downloading", 10, { modelId: "other" }) })));
    expect(screen.getByText("当前使用的「大模型」文件缺失")).toBeTruthy();
    expect(screen.getByText("请重新下载该模型，或切换到其他已安装的模型。")).toBeTruthy();
  });

  test.each([
    [
      "in the installed resources",
      { path: "/usr/share/quillmere/models/sherpa-zh-en" },
      ["$QUILLMERE_MODEL_DIR/sherpa-zh-en（设置了该环境变量时）", "/usr/share/quillmere/models/sherpa-zh-en", "/home/u/.local/share/quillmere/models/sherpa-zh-en"],
    ],
    [
      "in the user's folder only",
      { path: "/home/u/.local/share/quillmere/models/sherpa-zh-en" },
      ["$QUILLMERE_MODEL_DIR/sherpa-zh-en（设置了该环境变量时）", "/home/u/.local/share/quillmere/models/sherpa-zh-en"],
    ],
  ])("a missing built-in model: Linux advice with the folders searched (%s), one a line", async (_, where, folders) => {
    const missing = { ...base, installed: false, complete: false, ...where };
    await open((f) => f.on("models_list", list({ asr: [missing, big] })));
    const banner = screen.getByText("当前使用的「小模型」文件缺失").closest("[role=alert]") as HTMLElement;
    expect(banner.textContent).not.toContain("重新安装");
    expect(within(banner).getAllByRole("listitem").map((li) => li.textContent)).toEqual(folders);
    expect(banner.textContent).toContain("QUILLMERE_MODEL_DIR");
    expect(banner.textContent).toContain("README 的「Models」一节");
  });

  test("a built-in model found incomplete names its folder and what it lacks", async () => {
    const partial = { ...base, complete: false, path: "/srv/models/sherpa-zh-en", via: "env-override", missing: ["encoder*.onnx（int8）", "tokens.txt"] };
    await open((f) => f.on("models_list", list({ asr: [partial, big] })));
    const banner = screen.getByText("当前使用的「小模型」文件缺失").closest("[role=alert]") as HTMLElement;
    expect(within(banner).getByText("/srv/models/sherpa-zh-en")).toBeTruthy();
    expect(within(banner).getByText("缺少：encoder*.onnx（int8）、tokens.txt")).toBeTruthy();
    expect(banner.textContent).toContain("README 的「Models」一节");
  });

  test("an incomplete download offers a new download and says why", async () => {
    await open((f) => f.on("models_list", list({ asr: [base, { ...big, installed: true }] })));
    const row = rowOf("大模型");
    expect(within(row).getByText("文件不完整")).toBeTruthy();
    expect(within(row).getByText(/ · 文件不完整，请重新下载$/)).toBeTruthy();
    expect(within(row).getByRole("button", { name: "重新下载" })).toBeTruthy();
  });

  test("download: progress on the row, every download disabled, then the list is read again when done", async () => {
    const other = model({ id: "asr-other", title: "另一个" });
    const { fake } = await open((f) =>
      f.on("models_list", list({ asr: [base, big, other] })).on("model_download", { jobId: "job-1" }),
    );
    fireEvent.click(within(rowOf("大模型")).getByRole("button", { name: "下载" }));
    await flush();
    expect(fake.argsOf("model_download")).toEqual([{ modelId: "asr-big" }]);
    act(() => fake.emit("models://progress", progress("downloading", null)));
    expect(screen.getByText("下载中")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "大模型 下载进度" }).getAttribute("aria-valuenow")).toBeNull();
    expect(within(rowOf("另一个")).getByRole("button", { name: "下载" })).toHaveProperty("disabled", true);
    act(() => fake.emit("models://progress", progress("downloading", 42.5)));
    expect(screen.getByText("下载中 43%")).toBeTruthy();
    const reads = fake.argsOf("models_list").length;
    fake.on("models_list", list({ asr: [base, { ...big, installed: true, complete: true }, other] }));
    act(() => fake.emit("models://progress", progress("done", 100)));
    await flush();
    expect(fake.argsOf("models_list")).toHaveLength(reads + 1);
    expect(within(rowOf("大模型")).getByText("已下载")).toBeTruthy();
  });

  test("cancel sends model_cancel with the job id", async () => {
    const { fake } = await open((f) =>
      f.on("models_list", list({ job: progress("extracting", 80) })).on("model_cancel", { cancelled: true }),
    );
    expect(screen.getByText("解压中 80%")).toBeTruthy();
    fireEvent.click(within(rowOf("大模型")).getByRole("button", { name: "取消" }));
    await flush();
    expect(fake.argsOf("model_cancel")).toEqual([{ jobId: "job-1" }]);
  });

  test("a failed download without a text is titled by the model and reads 下载失败 until dismissed", async () => {
    const { fake } = await open();
    act(() => fake.emit("models://progress", progress("failed", null)));
    await flush();
    expect(screen.getByText("大模型 下载失败")).toBeTruthy();
    expect(screen.getByText("下载失败")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "知道了" }));
    expect(screen.queryByText("大模型 下载失败")).toBeNull();
  });

  test("removal asks twice on one row at a time; 使用 clears the confirmation", async () => {
    const a = model({ id: "a", title: "甲", installed: true, complete: true });
    const b = model({ id: "b", title: "乙", installed: true, complete: true });
    const { fake } = await open((f) =>
      f
        .on("models_list", list({ asr: [base, a, b] }))
        .on("model_select", list({ asr: [base, a, b] }))
        .on("model_remove", list({ asr: [base, b] })),
    );
    fireEvent.click(within(rowOf("甲")).getByRole("button", { name: "删除" }));
    expect(within(rowOf("甲")).getByRole("button", { name: "确认删除" })).toBeTruthy();
    fireEvent.click(within(rowOf("乙")).getByRole("button", { name: "删除" }));
    expect(within(rowOf("甲")).queryByRole("button", { name: "确认删除" })).toBeNull();
    expect(within(rowOf("乙")).getByRole("button", { name: "确认删除" })).toBeTruthy();
    fireEvent.click(within(rowOf("甲")).getByRole("button", { name: "使用" }));
    await flush();
    expect(screen.queryByRole("button", { name: "确认删除" })).toBeNull();
    fireEvent.click(within(rowOf("甲")).getByRole("button", { name: "删除" }));
    fireEvent.click(within(rowOf("甲")).getByRole("button", { name: "确认删除" }));
    await flush();
    expect(fake.argsOf("model_remove")).toEqual([{ modelId: "a" }]);
    expect(screen.queryByText("甲")).toBeNull();
  });

  test("while capturing no removal is offered, 使用 still works and the info banner shows", async () => {
    const a = model({ id: "a", title: "甲", installed: true, complete: true });
    const { fake } = await open((f) => f.on("models_list", list({ asr: [base, a] })).fail("model_select", "模型文件不完整"));
    act(() => fake.emit("transcript://state", "capturing"));
    expect(screen.getByText("模型切换将在下次开始转写时生效；停止转写后才能删除模型。")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "删除" })).toBeNull();
    expect(within(rowOf("甲")).getByRole("button", { name: "使用" })).toHaveProperty("disabled", false);
  });

  test("a refused selection goes to the error banner", async () => {
    const a = model({ id: "a", title: "甲", installed: true, complete: true });
    const { store } = await open((f) => f.on("models_list", list({ asr: [base, a] })).fail("model_select", "模型文件不完整"));
    fireEvent.click(within(rowOf("甲")).getByRole("button", { name: "使用" }));
    await flush();
    expect(store.current.error).toBe("模型文件不完整");
  });

  test("the progress listener is released with the page", async () => {
    const { fake, unmount } = await open();
    expect(fake.listenerCount("models://progress")).toBe(1);
    unmount();
    expect(fake.listenerCount("models://progress")).toBe(0);
  });
});
