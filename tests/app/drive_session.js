// Drives the real pages the way a user would: finds buttons by their text and
// clicks them, reads what the pages show, and reports each step on the
// console as one line "qm-e2e <step> <json>" for the test to wait on.
// Loaded into both windows; the overlay only reports what it shows.
(() => {
  "use strict";
  const say = (step, value) => console.log(`qm-e2e ${step} ${JSON.stringify(value ?? null)}`);
  const text = (el) => (el?.textContent ?? "").trim();

  // Polls a condition; timers keep running in a window that is not shown.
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
  const navButton = (label) =>
    [...document.querySelectorAll("nav button")].find((b) => text(b) === label);
  const press = async (label) => (await until(`button ${label}`, () => button(label))).click();
  const open = async (label) => {
    (await until(`page ${label}`, () => navButton(label))).click();
    await until(`page ${label} current`, () => navButton(label)?.getAttribute("aria-current") === "page");
  };

  // The keys of a raw payload as the page receives it, reported once: the
  // record's own order.
  const ipc = window.__QM_IPC__;
  const keysOnce = (step) => {
    let sent = false;
    return (value) => {
      if (sent || !value || typeof value !== "object") return;
      sent = true;
      say(step, Object.keys(value));
    };
  };

  // Each segment as shown: its text and, once there, its translation line.
  const rows = (items, pick) => items.map((el) => pick(el)).filter((r) => r.text);

  async function overlay() {
    ipc.listen("overlay://state", ((keys) => (e) => keys(e.payload))(keysOnce("overlay-state-keys")));
    let last = "";
    const report = () => {
      const shown = rows([...document.querySelectorAll("[data-segment-id]")], (el) => {
        const [line, translation] = el.children;
        return { text: text(line), translation: translation ? text(translation) : null };
      });
      const now = JSON.stringify(shown);
      if (now !== last && shown.length) say("overlay-segments", shown);
      last = now;
    };
    new MutationObserver(report).observe(document.body, { subtree: true, childList: true, characterData: true });
    report();
  }

  async function main() {
    // Error banners are reported as they come, so a failure names its cause.
    const seen = new Set();
    new MutationObserver(() => {
      for (const alert of document.querySelectorAll('[role="alert"]')) {
        if (!seen.has(alert)) say("banner", text(alert));
        seen.add(alert);
      }
    }).observe(document.body, { subtree: true, childList: true });

    const segmentKeys = keysOnce("segment-keys");
    ipc.listen("transcript://segments", (e) => segmentKeys(e.payload[0]));

    await until("the shell", () => button("开始转写"));
    say("shell", null);

    // The source: the system's sound.
    await open("音频");
    const card = () => [...document.querySelectorAll('[role="radio"]')].find((c) => text(c).startsWith("系统声音"));
    (await until("the system sound card", card)).click();
    await until("the system sound card selected", () => card()?.getAttribute("aria-checked") === "true");
    say("source", text(card()));

    // Start from the transcript page and wait until levels arrive.
    await open("转写");
    await press("开始转写");
    await until("capturing", () => button("停止转写"));
    say("capturing", null);
    keysOnce("status-keys")(await ipc.invoke("dispatch", { name: "session_status", args: {} }));
    keysOnce("device-keys")((await ipc.invoke("dispatch", { name: "audio_devices", args: { source: "loopback" } }))[0]);
    // Levels arrive as the program reports them: silence leaves the meter as
    // it is, so the page's own events are counted. The meter shows a level
    // above its floor once the test plays sound.
    let levels = 0;
    ipc.listen("transcript://level", () => ++levels);
    const meter = () => document.querySelector('[role="img"][aria-label^="输入电平"]');
    await until("the level meter", meter);
    await until("level reports", () => levels >= 3);
    say("levels", null);
    until("the meter showing sound", () => {
      const label = meter()?.getAttribute("aria-label") ?? "";
      return /-?\d+ dBFS$/.test(label) && !label.includes("<") ? label : null;
    })
      .then((label) => say("meter-sound", label))
      .catch((e) => say("failed", String(e?.message ?? e)));

    // A settled caption with its translation line.
    const panel = () => document.querySelector("[data-transcript-panel]");
    const caption = await until("a caption with its translation", () => {
      const shown = rows([...(panel()?.querySelectorAll("li") ?? [])], (li) => {
        const [line, translation] = li.querySelectorAll("p");
        return { text: text(line), translation: translation ? text(translation) : null };
      });
      return shown.some((r) => r.translation !== null) ? shown : null;
    });
    say("main-segments", caption);

    await press("停止转写");
    await until("stopped", () => button("开始转写"));
    say("stopped", null);

    await press("导出");
    say("export-clicked", null);

    // The test answers the save dialog, then clicks the page once it has
    // checked the written file.
    await new Promise((resolve) =>
      document.addEventListener("pointerdown", (e) => e.isTrusted && resolve()),
    );
    say("resumed", null);

    await open("悬浮窗");
    const mode = await until("the mode select", () => document.querySelector('select[aria-label="交互模式"]'));
    mode.value = "locked";
    mode.dispatchEvent(new Event("change", { bubbles: true }));
    await until("locked", () => document.body.textContent.includes("鼠标完全穿透"));
    say("locked", null);
  }

  const run = location.pathname.endsWith("/overlay.html") ? overlay : main;
  run().catch((e) => say("failed", String(e?.message ?? e)));
})();
