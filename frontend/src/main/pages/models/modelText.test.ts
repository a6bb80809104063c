import { describe, expect, test } from "vitest";
import { model } from "../../../test/modelFixtures";
import { modelDescription, progressText, removable, statusBadge } from "./modelText";


describe("model texts", () => {
  test.each([
    [{ complete: true, bundled: true }, "内置", "ok"],
    [{ complete: true, installed: true }, "已下载", "ok"],
    [{ bundled: true }, "内置文件缺失", "danger"],
    [{ installed: true }, "文件不完整", "danger"],
    [{}, "未安装", "warn"],
    [{ downloadable: false }, "资源尚未发布", "muted"],
  ])("status badge of %j: %s (%s)", (extra, text, tone) => {
    expect(statusBadge(model(extra))).toEqual({ text, tone });
  });

  test("description: size, distinct licences in first-seen order, attribution and state notes", () => {
    const lic = (license: string, requiresAttribution = false) => ({
      component: license,
      license,
      licenseUrl: null,
      requiresAttribution,
      attribution: null,
    });
    expect(
      modelDescription(
        model({
          installed: true,
          installedBytes: 60817408,
          licenses: [lic("Apache-2.0"), lic("CC-BY-4.0", true), lic("Apache-2.0")],
        }),
      ),
    ).toBe("约 58 MB · Apache-2.0 / CC-BY-4.0（需署名） · 文件不完整，请重新下载");
    expect(modelDescription(model({ bundled: true, downloadable: false }))).toBe(
      "约 — · 内置文件缺失，放置方法见 README 的「Models」一节",
    );
    expect(modelDescription(model({ downloadable: false }))).toBe("约 — · 模型包尚未发布");
    expect(modelDescription(model({ installed: true, complete: true, installedBytes: 5000000 }))).toBe("约 4.8 MB");
  });

  test.each([
    ["downloading", 42.5, "下载中 43%"],
    ["verifying", null, "校验中"],
    ["extracting", 100, "解压中 100%"],
    ["validating", null, "校验文件"],
  ] as const)("progress %s %s reads %s", (phase, percent, text) => {
    expect(progressText(phase, percent)).toBe(text);
  });

  test("only an installed, downloaded, unused model may be removed while nothing runs", () => {
    const m = model({ installed: true, complete: true });
    expect(removable(m, false, false)).toBe(true);
    expect(removable(m, true, false)).toBe(false);
    expect(removable(m, false, true)).toBe(false);
    expect(removable({ ...m, selected: true }, false, false)).toBe(false);
    expect(removable({ ...m, bundled: true }, false, false)).toBe(false);
    expect(removable({ ...m, installed: false }, false, false)).toBe(false);
  });
});
