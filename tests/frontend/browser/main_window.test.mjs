// The main window's built page in a real engine: welcome screen, every page of
// the sidebar, the session button and the footer meter, both palettes.
import { join } from "node:path";
import { mainAnswers, prefs } from "./answers.mjs";
import { artefacts, check, distDir, equal, openPage, run, serveAndLaunch, test } from "./harness.mjs";

const PAGES = ["转写", "音频", "权限", "翻译", "悬浮窗", "通用", "模型", "关于"];

test("the welcome screen greets, and either button leads to the main layout", async ({ browser, url }) => {
  const { page, problems, close } = await openPage(browser, `${url}/index.html`, mainAnswers({ prefs_get: prefs({ onboardingDone: false }) }));
  await page.getByRole("heading", { level: 1, name: "欢迎使用 Quillmere" }).waitFor();
  await page.getByText("请先确认系统权限").waitFor();
  await page.screenshot({ path: join(artefacts, "welcome.png") });
  await page.getByRole("button", { name: "开始使用" }).click();
  await page.getByRole("heading", { level: 2, name: "转写" }).waitFor();
  const sets = await page.evaluate(() => window.__fake.calls.filter((c) => c.args?.name === "prefs_set").map((c) => c.args.args));
  equal(sets, [{ patch: { onboardingDone: true } }], "onboarding saved once");
  equal(problems, [], "console errors");
  await close();
});

test("every page renders from the sidebar without console errors", async ({ browser, url }) => {
  const { page, problems, close } = await openPage(browser, `${url}/index.html`, mainAnswers());
  await page.getByRole("heading", { level: 2, name: "转写" }).waitFor();
  check((await page.locator("[data-drag-region]").count()) === 0, "no drag strip on Linux");
  equal(await page.locator("nav button[aria-current=page]").innerText(), "转写", "opens on the transcript page");
  for (const [i, label] of PAGES.entries()) {
    await page.locator("nav").getByRole("button", { name: label, exact: true }).click();
    await page.getByRole("heading", { level: 2, name: label, exact: true }).waitFor();
    equal(await page.locator("nav button[aria-current=page]").innerText(), label, "current entry");
    await page.screenshot({ path: join(artefacts, `page-${i + 1}-${label}.png`) });
  }
  equal(problems, [], "console errors");
  await close();
});

test("session button: start, capturing with elapsed time and live meter, stop", async ({ browser, url }) => {
  const answers = mainAnswers({
    session_status: { status: "capturing", device: "内置音频 模拟立体声 的监视器", deviceSampleRate: 48000 },
  });
  const { page, problems, close } = await openPage(browser, `${url}/index.html`, answers);
  await page.getByText("就绪").waitFor();
  await page.getByRole("button", { name: "开始转写" }).click();
  await page.getByRole("button", { name: "停止转写" }).waitFor();
  await page.getByText("内置音频 模拟立体声 的监视器").waitFor();
  const start = await page.evaluate(() => window.__fake.calls.find((c) => c.args?.name === "session_start").args.args);
  equal(start.device, "alsa_output.monitor", "the default device was picked and sent");
  await page.evaluate(() => window.__fake.emit("transcript://state", "capturing"));
  for (const rms of [0.5, 0.05, 0.01]) {
    await page.evaluate((v) => window.__fake.emit("transcript://level", v), rms);
  }
  // Peaks 1.0, then 0.75 of it, then 0.5625 of it: -60 + 0.5623 × 54 ≈ -30.
  await page.getByRole("img", { name: "输入电平 -30 dBFS" }).waitFor();
  await page.waitForFunction(() => /\d\d:\d\d/.test(document.querySelector("nav")?.textContent ?? ""));
  await page.evaluate(() => window.__fake.emit("transcript://audio", { silent: true, rms: 0, segments: 0 }));
  await page.getByText("收不到声音（电平 ≈ 0）").waitFor();
  await page.screenshot({ path: join(artefacts, "capturing.png") });
  await page.evaluate(() => window.__fake.setAnswer("session_status", { status: "ready", device: null, deviceSampleRate: null }));
  await page.getByRole("button", { name: "停止转写" }).click();
  await page.getByRole("button", { name: "开始转写" }).waitFor();
  await page.getByRole("img", { name: "输入电平 < -60 dBFS" }).waitFor();
  equal(problems, [], "console errors");
  await close();
});

test("banners: a failed start shows its text, closing clears it; hotkey failures are listed", async ({ browser, url }) => {
  const answers = mainAnswers({
    session_start: { $fail: "打开采集失败：device lost" },
    hotkey_failures: [
      { id: "overlay.toggleMode", accelerator: "Ctrl+Shift+L", label: "切换悬浮窗锁定" },
      { id: "overlay.toggleVisible", accelerator: "Ctrl+Shift+H", label: "显示/隐藏悬浮窗" },
    ],
  });
  const { page, problems, close } = await openPage(browser, `${url}/index.html`, answers);
  await page.getByText("2 个全局热键注册失败").waitFor();
  await page.getByText("Ctrl+Shift+L 切换悬浮窗锁定、Ctrl+Shift+H 显示/隐藏悬浮窗。悬浮窗将无法用热键操作，请在「悬浮窗」页重新绑定。").waitFor();
  await page.getByRole("button", { name: "开始转写" }).click();
  const alert = page.getByRole("alert");
  await alert.getByText("打开采集失败：device lost").waitFor();
  await page.screenshot({ path: join(artefacts, "banners.png") });
  await alert.getByRole("button", { name: "关闭" }).click();
  check((await page.getByRole("alert").count()) === 0, "the error banner closes");
  equal(problems, [], "console errors");
  await close();
});

test("light palette from the saved theme, no console errors", async ({ browser, url }) => {
  const { page, problems, close } = await openPage(browser, `${url}/index.html`, mainAnswers({ prefs_get: prefs({ theme: "light" }) }));
  await page.getByRole("heading", { level: 2, name: "转写" }).waitFor();
  await page.waitForFunction(() => document.documentElement.classList.contains("theme-light"));
  const bg = await page.evaluate(() => getComputedStyle(document.getElementById("root")).backgroundColor);
  equal(bg, "rgb(255, 255, 255)", "light surface");
  equal(await page.evaluate(() => localStorage.getItem("quillmere.theme")), "light", "remembered for the first paint");
  await page.screenshot({ path: join(artefacts, "light.png") });
  equal(problems, [], "console errors");
  await close();
});

run(() => serveAndLaunch(distDir()));
