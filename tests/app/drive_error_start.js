// Drives the main page through a capture that ends for good: starts on the
// chosen output device, waits while the test removes that device, reads the
// error the page shows, picks another device and presses Start once.
// Reports each step on the console as "qm-e2e <step> <json>".
(() => {
  "use strict";
  if (location.pathname.endsWith("/overlay.html")) return;
  const say = (step, value) => console.log(`qm-e2e ${step} ${JSON.stringify(value ?? null)}`);
  const text = (el) => (el?.textContent ?? "").trim();
  const until = (what, cond, ms = 180000) =>
    new Promise((resolve, reject) => {
      const end = Date.now() + ms;
      const poll = () => {
        let value;
        try {
          value = cond();
        } catch (e) {
          value = undefined;
        }
        if (value) return resolve(value);
        if (Date.now() > end) return reject(new Error(`timed out waiting for ${what}`));
        setTimeout(poll, 50);
      };
      poll();
    });
  const button = (label) =>
    [...document.querySelectorAll("button")].find((b) => text(b) === label && !b.disabled);
  const navButton = (label) => [...document.querySelectorAll("nav button")].find((b) => text(b) === label);
  const open = async (label) => {
    (await until(`page ${label}`, () => navButton(label))).click();
    await until(`page ${label} current`, () => navButton(label)?.getAttribute("aria-current") === "page");
  };
  const ipc = window.__QM_IPC__;
  const status = () => ipc.invoke("dispatch", { name: "session_status", args: {} });
  let starts = 0;
  const start = async () => {
    (await until("the start button", () => button("开始转写"))).click();
    starts += 1;
  };

  async function main() {
    await start();
    await until("capturing", () => button("停止转写"));
    say("capturing", await status());

    // The test removes the device now; the page must say what happened.
    const banner = await until("the error banner", () =>
      [...document.querySelectorAll('[role="alert"]')].find((a) => text(a).startsWith("转写已中断")),
    );
    say("capture-error", { banner: text(banner), button: text(button("开始转写")) });

    // Another device, then one click on Start.
    await open("音频");
    const select = await until("the device select", () => document.querySelector('select[aria-label="输入设备"]'));
    select.value = "ci_sink";
    select.dispatchEvent(new Event("change", { bubbles: true }));
    await open("转写");
    await start();
    await until("capturing again", () => button("停止转写"));
    say("restarted", { starts, status: await status(), alerts: [...document.querySelectorAll('[role="alert"]')].map(text) });
  }

  main().catch((e) => say("failed", String(e?.message ?? e)));
})();
