// Shared pieces of the browser tests: a static server for the built pages on
// 127.0.0.1 (with the application's content security policy), Debian's
// chromium through playwright-core, a fake native bridge, and a tiny runner.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { extname, join, normalize } from "node:path";

const frontendDir = process.env.QM_FRONTEND_DIR ?? process.cwd();
export const requireFrontend = createRequire(join(frontendDir, "package.json"));
const { chromium } = requireFrontend("playwright-core");

export const artefacts = process.env.QM_ARTEFACTS ?? join(process.cwd(), "browser-artefacts");
mkdirSync(artefacts, { recursive: true });

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
};

function inlineScriptDigests(html) {
  const out = [];
  for (const m of html.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)) {
    out.push(`'sha256-${createHash("sha256").update(m[1]).digest("base64")}'`);
  }
  return out;
}

/** Serves `dir` read-only; every page gets the same policy as in the application. */
export async function serve(dir) {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    // The browser asks for an icon the pages never reference.
    if (path === "/favicon.ico") {
      res.writeHead(204).end();
      return;
    }
    const file = join(dir, path === "/" ? "index.html" : path);
    if (!file.startsWith(dir) || !statSync(file, { throwIfNoEntry: false })?.isFile()) {
      res.writeHead(404).end();
      return;
    }
    const body = readFileSync(file);
    const headers = { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" };
    if (extname(file) === ".html") {
      const self = `http://${req.headers.host}`;
      const digests = inlineScriptDigests(body.toString("utf8")).join(" ");
      headers["Content-Security-Policy"] =
        `default-src 'none'; script-src ${self} ${digests}; style-src ${self}; img-src ${self} data:; ` +
        `font-src ${self}; connect-src 'none'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'`;
    }
    res.writeHead(200, headers).end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}`, close: () => new Promise((r) => server.close(r)) };
}

// playwright-core gives every launch a fresh, empty profile of its own (it
// refuses --user-data-dir here), so no state leaks between runs.
export async function launch() {
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  return {
    browser,
    close: () => browser.close(),
  };
}

/** What the tests of one file share: the pages of `dir` served and one browser. */
export async function serveAndLaunch(dir) {
  const server = await serve(dir);
  const chrome = await launch();
  return {
    browser: chrome.browser,
    url: server.url,
    close: async () => {
      await chrome.close();
      await server.close();
    },
  };
}

/**
 * The page side of the fake bridge, installed before any page script. It
 * answers `dispatch` from `answers` (name → value; {"$fail": x} rejects with
 * x; {"$hold": true} never answers), records every call, and lets the test
 * emit events through window.__fake.emit(name, payload).
 */
function fakeBridgeScript(answers) {
  const calls = [];
  const listeners = new Map();
  let next = 1;
  const answer = (name) => {
    if (!(name in answers)) return Promise.reject(`未知命令：${name}`);
    const a = answers[name];
    if (a && typeof a === "object" && "$fail" in a) return Promise.reject(a.$fail);
    if (a && typeof a === "object" && a.$hold) return new Promise(() => {});
    return Promise.resolve(structuredClone(a));
  };
  const bridge = {
    invoke(cmd, args) {
      calls.push({ cmd, args: structuredClone(args ?? {}) });
      if (cmd === "dispatch") return answer(args.name);
      return Promise.resolve(null);
    },
    async listen(event, handler) {
      const id = next++;
      listeners.set(id, { event, handler });
      return () => listeners.delete(id);
    },
  };
  Object.defineProperty(window, "__QM_IPC__", { value: Object.freeze(bridge) });
  window.__fake = {
    calls,
    emit(event, payload) {
      for (const l of [...listeners.values()]) if (l.event === event) l.handler({ event, payload });
    },
    commands: () => calls.filter((c) => c.cmd === "dispatch").map((c) => c.args.name),
    setAnswer: (name, value) => {
      answers[name] = value;
    },
  };
}

/** Opens `url` with the fake bridge; collects console errors and page errors. */
export async function openPage(browser, url, answers, viewport = { width: 1100, height: 720 }) {
  const context = await browser.newContext({ viewport, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") problems.push(`${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  await page.addInitScript(fakeBridgeScript, answers);
  await page.goto(url);
  return { page, problems, close: () => context.close() };
}

const tests = [];
export function test(name, fn) {
  tests.push({ name, fn });
}

export function check(cond, message) {
  if (!cond) throw new Error(message);
}

export function equal(actual, expected, message) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${message}: expected ${e}, got ${a}`);
}

/** Runs the registered tests one after the other; the exit code tells CTest. */
export async function run(setup) {
  const ctx = await setup();
  let failed = 0;
  for (const t of tests) {
    try {
      await t.fn(ctx);
      console.log(`ok   ${t.name}`);
    } catch (e) {
      failed++;
      console.log(`FAIL ${t.name}\n     ${e?.stack ?? e}`);
    }
  }
  await ctx.close();
  console.log(`${tests.length - failed}/${tests.length} passed; artefacts in ${artefacts}`);
  process.exit(failed ? 1 : 0);
}

export function distDir() {
  const dist = process.env.QM_FRONTEND_DIST;
  if (!dist || !statSync(join(dist, "index.html"), { throwIfNoEntry: false })) {
    throw new Error(`built pages not found in ${dist}: build qm_app_context first`);
  }
  return dist;
}
