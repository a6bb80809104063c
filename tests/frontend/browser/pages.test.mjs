// The main window's settings and transcript pages in a real engine: layout,
// the transcript's follow-scrolling, live progress and level displays, light
// and dark palettes, and nothing loaded from outside the bundle.
import { join } from "node:path";
import { mainAnswers, prefs, segment } from "./answers.mjs";
import { artefacts, check, distDir, equal, openPage, run, serveAndLaunch, test } from "./harness.mjs";

const PAGES = ["转写", "音频", "权限", "翻译", "悬浮窗", "通用", "模型", "关于"];

async function openMain(ctx, extra = {}, viewport) {
  const opened = await openPage(ctx.browser, `${ctx.url}/index.html`, mainAnswers(extra), viewport);
  await opened.page.getByRole("heading", { level: 2, name: "转写" }).waitFor();
  return opened;
}

async function goTo(page, label) {
  await page.locator("nav").getByRole("button", { name: label, exact: true }).click();
  await page.getByRole("heading", { level: 2, name: label, exact: true }).waitFor();
}

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
const sent = (page, name) =>
  page.evaluate((n) => window.__fake.calls.filter((c) => c.args?.name === n).map((c) => c.args.args), name);

/** Scrolls to `fromBottom` px above the bottom and waits for the page to hear of it. */
const scrollPanel = (panel, fromBottom) =>
  panel.evaluate(
    (el, d) =>
      new Promise((resolve) => {
        el.addEventListener("scroll", () => requestAnimationFrame(() => resolve()), { once: true });
        el.scrollTo(0, el.scrollHeight - el.clientHeight - d);
      }),
    fromBottom,
  );

const lines = (from, to) => Array.from({ length: to - from }, (_, i) => segment(`s${from + i}`, 1, { text: `第 ${from + i} 句：${"字".repeat(30)}` }));

test("transcript: follows new segments at the bottom, stays put when scrolled up, follows again near the bottom", async (ctx) => {
  const { page, problems, close } = await openMain(ctx, { session_snapshot: lines(0, 30) }, { width: 1100, height: 600 });
  const panel = page.locator("[data-transcript-panel]");
  await page.getByText("30 段").waitFor();
  const state = () => panel.evaluate((el) => ({ top: el.scrollTop, max: el.scrollHeight - el.clientHeight }));
  let s = await state();
  check(s.max > 100, "the panel overflows");
  equal(s.top, s.max, "opened at the bottom");

  await emit(page, "transcript://segments", lines(30, 31));
  await page.getByText("31 段").waitFor();
  s = await state();
  equal(s.top, s.max, "a new segment scrolls to the bottom");

  await scrollPanel(panel, 100);
  const before = (await state()).top;
  await emit(page, "transcript://segments", lines(31, 32));
  await page.getByText("32 段").waitFor();
  equal((await state()).top, before, "scrolled up: the view stays");

  // Growth of a segment without a new one does not move the view either.
  await emit(page, "transcript://segments", [segment("s31", 2, { text: "改写".repeat(60) })]);
  await page.getByText("改写".repeat(60)).waitFor();
  equal((await state()).top, before, "growth alone does not scroll");

  await scrollPanel(panel, 10);
  await emit(page, "transcript://segments", lines(32, 33));
  await page.getByText("33 段").waitFor();
  s = await state();
  equal(s.top, s.max, "back within 24 px: follows again");
  const height = await panel.evaluate((el) => el.getBoundingClientRect().height);
  check(height <= 600 * 0.62 + 1, `panel at most 62 % of the viewport (${height})`);
  await page.screenshot({ path: join(artefacts, "transcript-scrolled.png") });
  equal(problems, [], "console errors");
  await close();
});

test("audio: silence help and a live meter while capturing", async (ctx) => {
  const { page, problems, close } = await openMain(ctx, { prefs_get: prefs({ audioSource: "mix" }) });
  await goTo(page, "音频");
  await emit(page, "transcript://state", "capturing");
  await emit(page, "transcript://audio", { silent: true, rms: 0, segments: 0 });
  await page.getByText("检查麦克风权限；虚拟回环设备需换为真实麦克风。").waitFor();
  equal(await page.getByRole("button", { name: "直接打开系统设置" }).count(), 0, "no privacy pane to open on Linux");
  await emit(page, "transcript://level", 0.01);
  const dots = page.locator("main [role=img][aria-label='输入电平']");
  await page.waitForFunction(() => document.querySelector("main [role=img][aria-label='输入电平']")?.dataset.lit === "2");
  check((await dots.count()) === 1, "one device meter");
  await page.getByText("采集期间修改设备仅下次会话生效。").waitFor();
  await page.screenshot({ path: join(artefacts, "audio-capturing.png"), fullPage: true });
  // Choosing the selected card again changes nothing.
  await emit(page, "transcript://state", "ready");
  await page.getByRole("radio", { name: /麦克风 \+ 系统声/ }).click();
  equal(await sent(page, "prefs_set"), [], "no save for the selected card");
  equal(problems, [], "console errors");
  await close();
});

test("permissions: a probe answer with its levels", async (ctx) => {
  const { page, problems, close } = await openMain(ctx, {
    permission_probe_system_audio: { verdict: "audible", rms: 0.05, peak: 0.5, samples: 88000, activeProcesses: 1, detail: null },
  });
  await goTo(page, "权限");
  await page.getByRole("button", { name: "检测" }).click();
  await page.getByText("峰值 -6 dBFS · 均值 -26 dBFS").waitFor();
  await page.getByText("可用").waitFor();
  await page.screenshot({ path: join(artefacts, "permissions-probed.png") });
  equal(problems, [], "console errors");
  await close();
});

test("overlay settings: a recorded hotkey is saved, the slider commits once on release", async (ctx) => {
  const { page, problems, close } = await openMain(ctx, { shortcuts_set: [] });
  await goTo(page, "悬浮窗");
  await page.getByRole("button", { name: "修改" }).first().click();
  await page.getByText("按下组合键…").waitFor();
  await page.keyboard.press("Shift");
  await page.keyboard.press("Control+Alt+Shift+Digit1");
  await page.getByText("按下组合键…").waitFor({ state: "detached" });
  equal(await sent(page, "shortcuts_set"), [{ id: "overlay.toggleMode", accelerator: "CmdOrControl+Alt+Shift+Digit1" }], "recorded");
  const slider = page.getByRole("slider", { name: "字号" });
  const box = await slider.boundingBox();
  await page.mouse.move(box.x + 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2, { steps: 6 });
  await page.mouse.move(box.x + box.width * 0.75, box.y + box.height / 2, { steps: 6 });
  await page.mouse.up();
  const sets = await sent(page, "overlay_config_set");
  equal(sets.length, 1, "one write per release");
  check(sets[0].config.fontSize > 30 && Object.keys(sets[0].config).length === 9, `whole configuration (${JSON.stringify(sets[0])})`);
  await page.screenshot({ path: join(artefacts, "overlay-settings.png"), fullPage: true });
  equal(problems, [], "console errors");
  await close();
});

test("models: a running download on its row", async (ctx) => {
  const { page, problems, close } = await openMain(ctx);
  await goTo(page, "模型");
  await page.getByText("高精度识别").waitFor();
  await emit(page, "models://progress", { jobId: "j", modelId: "asr-big", phase: "downloading", downloadedBytes: 1, totalBytes: 2, percent: 42.5, error: null });
  await page.getByText("下载中 43%").waitFor();
  await page.screenshot({ path: join(artefacts, "models-downloading.png"), fullPage: true });
  equal(problems, [], "console errors");
  await close();
});

test("about: an update offered, then downloading; the sponsor badge comes from the bundle", async (ctx) => {
  const { page, problems, close } = await openMain(ctx, {
    update_check: { currentVersion: "0.2.10", available: true, version: "0.3.0", notes: "修复若干问题\n改进字幕" },
    update_install: { $hold: true },
  });
  await goTo(page, "关于");
  await page.getByText("发现新版本 v0.3.0").waitFor();
  await page.screenshot({ path: join(artefacts, "about-update.png"), fullPage: true });
  await page.getByRole("button", { name: "下载并安装" }).click();
  await emit(page, "update://progress", { downloaded: 512, total: 1024 });
  await page.getByText("正在下载并安装 v0.3.0（50%）…").waitFor();
  const badge = page.getByRole("img", { name: "GitHub Sponsors" });
  await badge.waitFor();
  const img = await badge.evaluate((el) => ({ src: el.src, w: el.naturalWidth, h: el.getBoundingClientRect().height }));
  check(img.src.startsWith(ctx.url), `badge served by the app (${img.src})`);
  check(img.w > 0 && img.h === 28, `badge loaded at 28 px (${JSON.stringify(img)})`);
  await page.getByRole("button", { name: /模型许可/ }).click();
  await page.getByText(/本项目把 OPUS-MT 权重/).waitFor();
  await page.screenshot({ path: join(artefacts, "about-downloading.png"), fullPage: true });
  equal(problems, [], "console errors");
  await close();
});

test("a start error that lists folders shows one folder a line", async (ctx) => {
  const folders = ["/opt/models/sherpa-zh-en （不存在）", "/home/u/.local/share/quillmere/models/sherpa-zh-en （不存在）"];
  const error = `启动失败：找不到语音识别模型「内置」。已尝试：\n  - ${folders.join("\n  - ")}\n\n→ 放置方法见 README 的「Models」一节。`;
  const { page, problems, close } = await openMain(ctx, { session_start: { $fail: error } });
  await page.getByRole("button", { name: /开始转写/ }).click();
  const body = page.getByRole("alert").filter({ hasText: "操作失败" }).locator(".font-mono");
  await body.waitFor();
  // innerText is the text as laid out: each folder on a line of its own.
  const shown = (await body.evaluate((el) => el.innerText)).split("\n").map((l) => l.trim());
  for (const f of folders) check(shown.includes(`- ${f}`), `"${f}" on its own line: ${JSON.stringify(shown)}`);
  await page.screenshot({ path: join(artefacts, "start-error-folders.png") });
  equal(problems, [], "console errors");
  await close();
});

test("every page in the light palette, no console errors, nothing fetched from outside", async (ctx) => {
  const { page, problems, close } = await openMain(ctx, { prefs_get: prefs({ theme: "light" }) });
  const outside = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(ctx.url) && !r.url().startsWith("data:")) outside.push(r.url());
  });
  for (const [i, label] of PAGES.entries()) {
    await goTo(page, label);
    await page.screenshot({ path: join(artefacts, `light-${i + 1}-${label}.png`), fullPage: true });
  }
  equal(outside, [], "requests outside the app");
  equal(problems, [], "console errors");
  await close();
});

run(() => serveAndLaunch(distDir()));
