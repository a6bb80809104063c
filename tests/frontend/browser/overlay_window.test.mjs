// The overlay's built page in a real engine: transparent page, configuration
// from "overlay://state", segment lines, following the newest line, and the
// edit-mode handles.
import { join } from "node:path";
import { overlayConfig, segment } from "./answers.mjs";
import { artefacts, check, distDir, equal, openPage, run, serveAndLaunch, test } from "./harness.mjs";

// The height the native side gives the window for maxLines lines of fontSize.
const windowHeight = (maxLines, fontSize) => Math.round(maxLines * fontSize * 1.35 + 16);

async function openOverlay(ctx, answers = {}, viewport = { width: 520, height: 160 }) {
  return openPage(
    ctx.browser,
    `${ctx.url}/overlay.html`,
    { overlay_config_get: overlayConfig, session_snapshot: [], ...answers },
    viewport,
  );
}

const area = (page) => page.locator("[data-subtitle-area]");
// Waits (bounded) for the view to reach the bottom; the check that follows says whether it did.
const settledAtBottom = (page) =>
  page
    .waitForFunction(
      () => {
        const el = document.querySelector("[data-subtitle-area]");
        return el.scrollTop === el.scrollHeight - el.clientHeight;
      },
      null,
      { timeout: 15000 },
    )
    .catch(() => {});
const scrollState = (page) =>
  area(page).evaluate((el) => ({ top: el.scrollTop, max: el.scrollHeight - el.clientHeight }));

test("empty transcript: waiting text, ring, edit chrome, nothing drawn outside the panel", async (ctx) => {
  const { page, problems, close } = await openOverlay(ctx);
  await page.getByText("等待识别…").waitFor();
  check((await page.locator("[data-glow-ring]").count()) === 1, "ring drawn by default");
  await page.getByRole("button", { name: "移动悬浮窗" }).waitFor();
  await page.getByRole("button", { name: "调整悬浮窗大小" }).waitFor();
  const bodyBg = await page.evaluate(() => [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.documentElement).backgroundColor]);
  equal(bodyBg, ["rgba(0, 0, 0, 0)", "rgba(0, 0, 0, 0)"], "page background transparent");
  const styles = await area(page).evaluate((el) => {
    const s = getComputedStyle(el);
    return { bg: s.backgroundColor, size: s.fontSize, color: s.color, line: s.lineHeight, radius: s.borderTopLeftRadius };
  });
  equal(styles, { bg: "rgba(16, 16, 24, 0.6)", size: "22px", color: "rgb(255, 255, 255)", line: "29.7px", radius: "8px" }, "default look");
  await page.screenshot({ path: join(artefacts, "overlay-empty.png"), omitBackground: true });
  equal(problems, [], "console errors");
  await close();
});

test("overlay://state applies font, colours, opacity, glow and mode, and beats the first read", async (ctx) => {
  const { page, problems, close } = await openOverlay(ctx, { overlay_config_get: { $hold: true } });
  await page.getByText("等待识别…").waitFor();
  const cfg = { ...overlayConfig, mode: "locked", fontSize: 30, fontColor: "#ffcc00", bgColor: " 00FF00 ", opacity: 25, glow: false, maxLines: 3 };
  await page.evaluate((c) => window.__fake.emit("overlay://state", c), cfg);
  await page.waitForFunction(() => !document.querySelector("[data-glow-ring]"));
  const styles = await area(page).evaluate((el) => {
    const s = getComputedStyle(el);
    return { bg: s.backgroundColor, size: s.fontSize, color: s.color, line: s.lineHeight };
  });
  equal(styles, { bg: "rgba(0, 255, 0, 0.25)", size: "30px", color: "rgb(255, 204, 0)", line: "40.5px" }, "configured look");
  check((await page.getByRole("button", { name: "移动悬浮窗" }).count()) === 0, "locked: no handle");
  check((await page.locator("[data-edit-frame]").count()) === 0, "locked: no frame");
  // A three-digit colour is not accepted: the default colour keeps the opacity.
  await page.evaluate((c) => window.__fake.emit("overlay://state", { ...c, bgColor: "#fff", opacity: 100 }), cfg);
  await page.waitForFunction(() => getComputedStyle(document.querySelector("[data-subtitle-area]")).backgroundColor === "rgb(16, 16, 24)");
  await page.evaluate((c) => window.__fake.emit("overlay://state", { ...c, opacity: 0 }), cfg);
  await page.waitForFunction(() => getComputedStyle(document.querySelector("[data-subtitle-area]")).backgroundColor === "rgba(0, 255, 0, 0)");
  await page.evaluate((c) => window.__fake.emit("overlay://state", { ...c, mode: "edit" }), cfg);
  await page.getByRole("button", { name: "移动悬浮窗" }).waitFor();
  equal(problems, [], "console errors");
  await close();
});

test("max lines: in the window the native side sizes for it, that many lines show and older ones are masked above", async (ctx) => {
  const maxLines = 3;
  const { page, problems, close } = await openOverlay(
    ctx,
    { overlay_config_get: { ...overlayConfig, maxLines, mode: "locked" } },
    { width: 520, height: windowHeight(maxLines, 22) },
  );
  await page.getByText("等待识别…").waitFor();
  // Single source lines of 0.8 em with 0.2 em around them.
  const batch = Array.from({ length: 8 }, (_, i) => segment(`s${i}`, 1, { text: `第 ${i} 句` }));
  await page.evaluate((b) => window.__fake.emit("transcript://segments", b), batch);
  await page.getByText("第 7 句").waitFor();
  const s = await scrollState(page);
  check(s.max > 0 && s.top === s.max, `at the bottom (${JSON.stringify(s)})`);
  const visible = await page.evaluate(() => {
    const box = document.querySelector("[data-subtitle-area]").getBoundingClientRect();
    return [...document.querySelectorAll("[data-segment-id]")]
      .filter((el) => {
        const r = el.getBoundingClientRect();
        return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
      })
      .map((el) => el.getAttribute("data-segment-id"));
  });
  check(visible.at(-1) === "s7", `the newest line shows: ${visible}`);
  check(!visible.includes("s0"), `the oldest lines are above the top edge: ${visible}`);
  check(visible.length >= maxLines - 1 && visible.length <= maxLines + 1, `about ${maxLines} lines fit: ${visible}`);
  equal(await page.locator("[data-segment-id]").count(), 8, "the list is not cut");
  await page.screenshot({ path: join(artefacts, "overlay-max-lines.png"), omitBackground: true });
  equal(problems, [], "console errors");
  await close();
});

test("scrolls only when the last segment changes", async (ctx) => {
  const { page, problems, close } = await openOverlay(ctx);
  const batch = Array.from({ length: 10 }, (_, i) => segment(`s${i}`, 1));
  await page.evaluate((b) => window.__fake.emit("transcript://segments", b), batch);
  await page.getByText("s9 source line revision 1").waitFor();
  let s = await scrollState(page);
  check(s.top === s.max && s.max > 0, "follows the newest line");
  await area(page).evaluate((el) => (el.scrollTop = 0));
  // A translation for an older segment: no jump.
  await page.evaluate((u) => window.__fake.emit("transcript://segments", [u]), segment("s2", 2, { translation: "第二句译文", translationState: "done" }));
  await page.getByText("第二句译文").waitFor();
  s = await scrollState(page);
  equal(s.top, 0, "no scroll for an older segment");
  // A new revision of the last one: back to the bottom.
  await page.evaluate((u) => window.__fake.emit("transcript://segments", [u]), segment("s9", 2, { state: "partial" }));
  await page.getByText("s9 source line revision 2").waitFor();
  s = await scrollState(page);
  check(s.top === s.max, "a new revision of the last segment scrolls");
  equal(problems, [], "console errors");
  await close();
});

test("a font-size or line-count change keeps the newest line in view", async (ctx) => {
  const { page, problems, close } = await openOverlay(ctx, {}, { width: 520, height: windowHeight(3, 22) });
  const batch = Array.from({ length: 12 }, (_, i) => segment(`s${i}`, 1, { text: `第 ${i} 句` }));
  await page.evaluate((b) => window.__fake.emit("transcript://segments", b), batch);
  await page.getByText("第 11 句").waitFor();
  let s = await scrollState(page);
  check(s.max > 0 && s.top === s.max, `at the bottom first (${JSON.stringify(s)})`);
  // Larger letters: the same lines take more room.
  await page.evaluate((c) => window.__fake.emit("overlay://state", c), { ...overlayConfig, fontSize: 34 });
  await page.waitForFunction(() => getComputedStyle(document.querySelector("[data-subtitle-area]")).fontSize === "34px");
  await settledAtBottom(page);
  s = await scrollState(page);
  check(s.top === s.max, `bigger font: still at the bottom (${JSON.stringify(s)})`);
  // Fewer lines: the native side makes the window lower.
  await page.evaluate((c) => window.__fake.emit("overlay://state", c), { ...overlayConfig, fontSize: 34, maxLines: 1 });
  await page.setViewportSize({ width: 520, height: windowHeight(1, 34) });
  await settledAtBottom(page);
  s = await scrollState(page);
  check(s.top === s.max, `lower window: still at the bottom (${JSON.stringify(s)})`);
  const newest = await page.evaluate(() => {
    const box = document.querySelector("[data-subtitle-area]").getBoundingClientRect();
    const r = document.querySelector('[data-segment-id="s11"]').getBoundingClientRect();
    return r.bottom <= box.bottom + 0.5 && r.top >= box.top - 0.5;
  });
  check(newest, "the newest line shows");
  equal(problems, [], "console errors");
  await close();
});

test("segment lines: partial caret and dimming, translation, failure marker, edited bar", async (ctx) => {
  const { page, problems, close } = await openOverlay(ctx, {}, { width: 520, height: 320 });
  const batch = [
    segment("a", 1, { text: "Settled source.", translation: "已定的原文。", translationState: "done" }),
    segment("b", 1, { text: "Failed one.", translationState: "failed" }),
    segment("c", 1, { text: "Edited line.", state: "edited", translation: "", translationState: "done" }),
    segment("d", 1, { text: "Still speaking", state: "partial", translationState: "pending" }),
  ];
  await page.evaluate((b) => window.__fake.emit("transcript://segments", b), batch);
  await page.getByText("Still speaking").waitFor();
  const look = await page.evaluate(() => {
    const line = (id) => document.querySelector(`[data-segment-id="${id}"]`);
    const src = (id) => getComputedStyle(line(id).firstElementChild);
    return {
      finalOpacity: src("a").opacity,
      partialOpacity: src("d").opacity,
      caret: line("d").querySelectorAll("span[aria-hidden]").length,
      finalCaret: line("a").querySelectorAll("span[aria-hidden]").length,
      editedBar: getComputedStyle(line("c")).borderLeftWidth,
      editedLines: line("c").children.length,
      failed: line("b").textContent,
    };
  });
  equal(look, { finalOpacity: "0.7", partialOpacity: "0.55", caret: 1, finalCaret: 0, editedBar: "2px", editedLines: 1, failed: "Failed one.翻译失败" }, "lines");
  // The caret pulses in the text colour, down to half at the middle of its
  // 2 s cycle and back to full before its end, by its colour alone: an
  // animated opacity would give it and its line compositing layers of their own.
  const pulse = await page.evaluate(() => {
    const caret = document.querySelector('[data-segment-id="d"] span[aria-hidden]');
    const [animation] = caret.getAnimations();
    // The colour's alpha (the engine may give the colour in another space).
    const at = (ms) => {
      animation.currentTime = ms;
      const s = getComputedStyle(caret);
      const alpha = /\/\s*([\d.]+)\)$/.exec(s.backgroundColor);
      return { alpha: alpha ? Number(alpha[1]) : 1, opacity: s.opacity };
    };
    return { count: caret.getAnimations().length, duration: animation.effect.getTiming().duration,
             start: at(0), middle: at(1000), end: at(1999) };
  });
  const level = (alpha) => ({ alpha, opacity: "1" });
  equal(pulse, { count: 1, duration: 2000, start: level(1), middle: level(0.5), end: level(1) }, "caret pulse");
  await page.getByText("已定的原文。").waitFor();
  await page.screenshot({ path: join(artefacts, "overlay-segments.png"), omitBackground: true });
  equal(problems, [], "console errors");
  await close();
});

test("edit mode: the primary button moves and resizes the window, other buttons do nothing", async (ctx) => {
  const { page, problems, close } = await openOverlay(ctx);
  const handle = page.getByRole("button", { name: "移动悬浮窗" });
  const grip = page.getByRole("button", { name: "调整悬浮窗大小" });
  await handle.click({ button: "right" });
  await grip.click({ button: "right" });
  await handle.click();
  await grip.click();
  const calls = await page.evaluate(() => window.__fake.calls.filter((c) => c.cmd !== "dispatch"));
  equal(calls, [
    { cmd: "plugin:window|start_dragging", args: {} },
    { cmd: "plugin:window|start_resize_dragging", args: { value: "SouthEast" } },
  ], "window operations");
  const commands = await page.evaluate(() => window.__fake.commands());
  equal([...commands].sort(), ["overlay_config_get", "session_snapshot"], "the overlay sends only these commands");
  equal(problems, [], "console errors");
  await close();
});

run(() => serveAndLaunch(distDir()));
