// The settings widgets in a real engine, driven from the keyboard: tab order
// (disabled cards skipped), Enter/Space on cards and switches, arrow keys on a
// slider committing once per key, the hotkey recorder.
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { artefacts, check, equal, openPage, run, serveAndLaunch, test } from "./harness.mjs";

const frontendDir = process.env.QM_FRONTEND_DIR ?? process.cwd();
const galleryOut = join(artefacts, "gallery");

const events = (page) => page.evaluate(() => window.__events.splice(0));
const focused = (page) =>
  page.evaluate(() => {
    const el = document.activeElement;
    return el?.getAttribute("aria-label") ?? el?.textContent?.trim() ?? el?.tagName;
  });

test("tab order: enabled cards, then the controls; the disabled card is skipped", async ({ browser, url }) => {
  const { page, problems, close } = await openPage(browser, `${url}/src/test/gallery/gallery.html`, {});
  await page.getByRole("heading", { name: "控件" }).waitFor();
  const order = [];
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press("Tab");
    order.push(await focused(page));
  }
  equal(order, ["系统声音说明文字", "麦克风 + 系统声说明文字", "翻译引擎", "彩虹边框", "字号", "颜色", "修改", "官网›"], "focus order");
  await page.screenshot({ path: join(artefacts, "widgets.png"), fullPage: true });
  equal(problems, [], "console errors");
  await close();
});

test("cards answer Enter and Space; a disabled card ignores click and keys", async ({ browser, url }) => {
  const { page, close } = await openPage(browser, `${url}/src/test/gallery/gallery.html`, {});
  const mix = page.getByRole("radio", { name: /麦克风 \+ 系统声/ });
  await mix.focus();
  await page.keyboard.press("Enter");
  await page.keyboard.press(" ");
  equal(await mix.getAttribute("aria-checked"), "true", "selected");
  const mic = page.getByRole("radio", { name: /^麦克风\s*说明文字$/ });
  await mic.click({ force: true });
  await mic.dispatchEvent("keydown", { key: "Enter" });
  equal(await events(page), [["radio", "mix"], ["radio", "mix"]], "events");
  // Space did not scroll the page.
  equal(await page.evaluate(() => window.scrollY), 0, "no scroll");
  await close();
});

test("switch toggles with Space, slider commits once per arrow key, select with the keyboard", async ({ browser, url }) => {
  const { page, close } = await openPage(browser, `${url}/src/test/gallery/gallery.html`, {});
  await page.getByRole("switch", { name: "彩虹边框" }).focus();
  await page.keyboard.press(" ");
  equal(await page.getByRole("switch", { name: "彩虹边框" }).getAttribute("aria-checked"), "false", "switched off");
  const slider = page.getByRole("slider", { name: "字号" });
  await slider.focus();
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  await page.keyboard.down("ArrowLeft");
  await page.keyboard.up("ArrowLeft");
  await page.getByText("23 px").waitFor();
  const reset = page.getByRole("button", { name: "字号 恢复默认" });
  check(await reset.isVisible(), "reset shows once the value differs");
  await page.getByRole("combobox", { name: "翻译引擎" }).selectOption("off");
  equal(await events(page), [["switch", false], ["commit", 23], ["commit", 24], ["commit", 23], ["select", "off"]], "events");
  await reset.click();
  await page.getByText("22 px").waitFor();
  equal(await events(page), [["commit", 22]], "reset commits the default");
  check(!(await reset.isVisible()), "reset hides at the default");
  await close();
});

test("hotkey recorder: keyboard start, Escape cancels, a combination records", async ({ browser, url }) => {
  const { page, close } = await openPage(browser, `${url}/src/test/gallery/gallery.html`, {});
  await page.getByRole("button", { name: "修改" }).focus();
  await page.keyboard.press("Enter");
  await page.getByText("按下组合键…").waitFor();
  await page.keyboard.press("Escape");
  await page.getByText("Ctrl+Shift+L").waitFor();
  await page.getByRole("button", { name: "修改" }).click();
  await page.keyboard.press("Shift");
  await page.keyboard.press("KeyK");
  await page.keyboard.press("Control+Alt+Digit1");
  equal(await events(page), [["hotkey", "CmdOrControl+Alt+Digit1"]], "recorded once, plain keys ignored");
  await page.getByRole("button", { name: "修改" }).click();
  await page.keyboard.press("Meta+KeyL");
  equal(await events(page), [["hotkey", "Super+KeyL"]], "the Super key is recorded as Super");
  await close();
});

run(async () => {
  const built = spawnSync(
    process.execPath,
    ["node_modules/vite/bin/vite.js", "build", "--config", "src/test/gallery/gallery.vite.config.ts", "--logLevel", "warn"],
    { cwd: frontendDir, env: { ...process.env, QM_GALLERY_OUT: galleryOut }, stdio: "inherit" },
  );
  if (built.status !== 0) throw new Error("building the widget gallery failed");
  return serveAndLaunch(galleryOut);
});
