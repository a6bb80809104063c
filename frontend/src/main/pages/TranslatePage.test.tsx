import { act, fireEvent, screen, within } from "@testing-library/react";
import { describe, expect, test } from "vitest";
import type { ConfigDefaults, Preferences } from "../../shared";
import { overlayConfig, prefs } from "../../test/fixtures";
import { flush, renderPage, tracked } from "../../test/renderPage";
import { setAnalyticsFlag } from "../store/analytics";
import { TranslatePage } from "./TranslatePage";

const defaults: ConfigDefaults = {
  overlay: overlayConfig,
  endpoint: { trailingSilenceMs: 800, maxUtteranceMs: 8000 },
  endpointProfiles: {
    interpretation: { trailingSilenceMs: 800, maxUtteranceMs: 8000 },
    dictation: { trailingSilenceMs: 1200, maxUtteranceMs: 20000 },
  },
};

async function open(p: Preferences = prefs(), withDefaults = true) {
  const h = await renderPage(
    <TranslatePage />,
    (f) => {
      if (withDefaults) f.on("config_defaults", defaults);
      else f.fail("config_defaults", "无默认值");
      // The native side answers the saved preferences, endpoint clamped.
      f.on("prefs_set", (a) => {
        const ep = a.patch.endpoint;
        const endpoint = ep && {
          trailingSilenceMs: Math.min(2000, Math.max(200, ep.trailingSilenceMs)),
          maxUtteranceMs: Math.min(20000, Math.max(2000, ep.maxUtteranceMs)),
        };
        return { ...p, ...a.patch, ...(endpoint ? { endpoint } : {}) } as Preferences;
      });
    },
    p,
  );
  setAnalyticsFlag(true);
  return h;
}

const patches = (fake: Awaited<ReturnType<typeof open>>["fake"]) =>
  fake.argsOf("prefs_set").map((a) => (a as { patch: unknown }).patch);

describe("translation page", () => {
  test("capturing locks every control and shows the info banner", async () => {
    const { fake } = await open();
    act(() => fake.emit("transcript://state", "capturing"));
    expect(screen.getByText("断句参数仅下次开始转写时生效。")).toBeTruthy();
    for (const name of ["翻译引擎", "翻译方向", "尾部静音", "最长句"]) {
      expect(screen.getByLabelText(name)).toHaveProperty("disabled", true);
    }
    expect(screen.getByRole("button", { name: "同传" })).toHaveProperty("disabled", true);
    expect(screen.getByRole("button", { name: "听写" })).toHaveProperty("disabled", true);
  });

  test("engine off disables the direction but keeps showing the saved one", async () => {
    await open(prefs({ translateEngine: "off", sourceLang: "zh", zhScript: "traditional" }));
    const dir = screen.getByLabelText("翻译方向") as HTMLSelectElement;
    expect(dir.disabled).toBe(true);
    expect(dir.value).toBe("zh:traditional");
  });

  test("the remote engine reads with its reason and cannot be chosen; mock is listed only while saved", async () => {
    const { fake } = await open(prefs({ translateEngine: "mock" }));
    const engine = screen.getByLabelText("翻译引擎") as HTMLSelectElement;
    const labels = within(engine).getAllByRole("option").map((o) => o.textContent);
    expect(labels).toEqual(["本地离线（opus-mt）", "关闭（只看原文）", "在线 API（未接入）", "开发用假引擎"]);
    expect((within(engine).getByText("在线 API（未接入）") as HTMLOptionElement).disabled).toBe(true);
    fireEvent.change(engine, { target: { value: "local-nmt" } });
    await flush();
    expect(patches(fake)).toEqual([{ translateEngine: "local-nmt" }]);
    expect(within(engine).getAllByRole("option")).toHaveLength(3);
  });

  test("a direction choice saves language and script and reports zh:simplified", async () => {
    const { fake } = await open();
    fireEvent.change(screen.getByLabelText("翻译方向"), { target: { value: "zh:simplified" } });
    await flush();
    expect(patches(fake)).toEqual([{ sourceLang: "zh", zhScript: "simplified" }]);
    expect(tracked(fake)).toContainEqual([
      "setting_changed",
      { key: "translate_direction", value: "zh:simplified" },
    ]);
  });

  test("dragging the trailing silence commits once, on release, with the current longest sentence", async () => {
    const { fake } = await open(prefs({ endpoint: { trailingSilenceMs: 800, maxUtteranceMs: 9000 } }));
    const slider = screen.getByLabelText("尾部静音");
    for (const v of [850, 1000, 1200]) fireEvent.change(slider, { target: { value: String(v) } });
    expect(screen.getByText("1200 ms")).toBeTruthy();
    expect(patches(fake)).toEqual([]);
    fireEvent.pointerUp(slider);
    await flush();
    expect(patches(fake)).toEqual([{ endpoint: { trailingSilenceMs: 1200, maxUtteranceMs: 9000 } }]);
    expect(screen.getByText("9.0 s")).toBeTruthy();
  });

  test("presets save both values at once: 同传 800 ms / 8.0 s, 听写 1200 ms / 20.0 s", async () => {
    const { fake } = await open(prefs({ endpoint: { trailingSilenceMs: 500, maxUtteranceMs: 4000 } }));
    fireEvent.click(screen.getByRole("button", { name: "听写" }));
    await flush();
    expect(screen.getByText("1200 ms")).toBeTruthy();
    expect(screen.getByText("20.0 s")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "同传" }));
    await flush();
    expect(screen.getByText("800 ms")).toBeTruthy();
    expect(screen.getByText("8.0 s")).toBeTruthy();
    expect(patches(fake)).toEqual([
      { endpoint: { trailingSilenceMs: 1200, maxUtteranceMs: 20000 } },
      { endpoint: { trailingSilenceMs: 800, maxUtteranceMs: 8000 } },
    ]);
  });

  test("a reset button shows only while the value differs from the default, and saves the default", async () => {
    const { fake } = await open(prefs({ endpoint: { trailingSilenceMs: 800, maxUtteranceMs: 12000 } }));
    expect(screen.getByLabelText("尾部静音 恢复默认").className).toContain("invisible");
    const reset = screen.getByLabelText("最长句 恢复默认");
    expect(reset.className).not.toContain("invisible");
    fireEvent.click(reset);
    await flush();
    expect(patches(fake)).toEqual([{ endpoint: { trailingSilenceMs: 800, maxUtteranceMs: 8000 } }]);
    expect(screen.getByText("8.0 s")).toBeTruthy();
  });

  test("without defaults there is no reset button and the presets stay disabled", async () => {
    await open(prefs({ endpoint: { trailingSilenceMs: 300, maxUtteranceMs: 3000 } }), false);
    expect(screen.queryByLabelText("尾部静音 恢复默认")).toBeNull();
    expect(screen.getByRole("button", { name: "同传" })).toHaveProperty("disabled", true);
  });
});
