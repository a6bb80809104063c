// The real shell's page bridge under a private Xvfb: round trips from page
// script to native and back, events to both windows, and the calls and
// navigations that must be refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "run_with_watchdog.h"
#include "platform/shell/shell.h"
#include "map_assets.h"
#include "x11_session.h"

namespace {

using testing_x11::MapAssets;

// Runs the GTK shell on a test display with small pages served from memory, and judges it by what
// those pages report back. Page scripts call dispatch with a name and arguments; the handler of
// each test records the report, replies, and calls exit once the awaited one has come. A run that
// stalls is ended by a watchdog, so its exit code tells a timeout from success. The tests cover
// the bridge and its refusals, a global hotkey, click-through, and the order in which pages load.
// Scripts attach their listeners before they report that they are ready, because native code acts
// on that report.
const char* kMainHtml = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/common.js"></script><script src="/main.js"></script></head><body>main</body></html>)";
const char* kOverlayHtml = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/common.js"></script><script src="/overlay.js"></script></head><body>overlay</body></html>)";
const char* kFrameHtml = R"(<!doctype html><html><head><script src="/frame.js"></script></head><body>frame</body></html>)";

// Both pages load this before their own script, which relies on Q and report. The violation
// listener is therefore in place before the main page tries its blocked fetch.
const char* kCommonJs = R"JS(
const Q = window.__QM_IPC__;
const report = (what, value) => Q.invoke("dispatch", { name: "report", args: { what, value } });
window.addEventListener("securitypolicyviolation", (e) => report("csp", e.violatedDirective));
)JS";

// Most steps are awaited, so their reports arrive in script order and a late one implies the
// earlier ones. Both listen calls finish before listening is reported, since an event emitted
// sooner would be missed. The navigation comes last: if it were allowed, the page and its timer
// would be gone and stayed would not be reported.
const char* kMainJs = R"JS(
(async () => {
  const r = await Q.invoke("dispatch", { name: "echo", args: { text: "你好", n: 42 } });
  await report("echo", r);
  // The text of what arrived: keys in the order the program wrote them.
  await report("echo-text", JSON.stringify(r));
  // Raw text nested 200000 arrays deep: refused while it is read; the
  // program goes on answering.
  const deep = "[".repeat(200000) + "]".repeat(200000);
  document.dispatchEvent(new CustomEvent("__qm_ipc_out",
    { detail: '{"id":999999,"cmd":"dispatch","args":{"name":"deep","args":' + deep + '}}' }));
  await report("after-deep", true);
  await Q.listen("transcript://audio", (e) => report("audio-text", JSON.stringify(e.payload)));
  try { await Q.invoke("dispatch", { name: "fail" }); } catch (e) { await report("rejected", e); }
  await Q.listen("transcript://state", (e) => report("event", e.payload));
  try { await Q.listen("secret://token", () => {}); } catch (e) { await report("listen-refused", e); }
  try { await Q.invoke("plugin:window|hide", {}); await report("hide", "allowed"); }
  catch (e) { await report("hide", e); }
  window.addEventListener("message", (m) => { if (m.data && m.data.frame) report("frame", m.data.frame); });
  const f = document.createElement("iframe");
  f.setAttribute("sandbox", "allow-scripts");
  f.src = "/frame.html";
  document.body.appendChild(f);
  try { await fetch("http://127.0.0.1:9/"); await report("fetch", "allowed"); }
  catch (e) { await report("fetch", "blocked"); }
  const opened = window.open("http://127.0.0.1:9/popup");
  await report("open", opened === null ? "refused" : "opened");
  await report("listening", true);
  // Leaving our pages is refused: the page stays and keeps running.
  location.href = "http://127.0.0.1:9/away";
  setTimeout(() => report("stayed", location.href), 300);
}
)();
)JS";

const char* kOverlayJs = R"JS(
(async () => {
  await Q.listen("transcript://state", (e) => report("event", e.payload));
  await report("listening", true);
})();
)JS";

// A page of another (opaque) origin inside ours: it must not reach the bridge.
const char* kFrameJs = R"JS(
let result = "no bridge";
if (window.__QM_IPC__) result = "page bridge visible";
if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qm) {
  window.webkit.messageHandlers.qm.postMessage(JSON.stringify({ id: 1, cmd: "dispatch", args: { name: "from_frame" } }));
  result = "handler reachable";
}
try {
  parent.document.dispatchEvent(new CustomEvent("__qm_ipc_out",
    { detail: JSON.stringify({ id: 9, cmd: "dispatch", args: { name: "from_frame" } }) }));
  result += " and parent document reachable";
} catch (e) {}
parent.postMessage({ frame: result }, "*");
)JS";

// What the handler has gathered from both pages. A second report under the same name replaces the
// first, while names keeps every call, so a dispatch that should have been refused leaves a trace
// even if its report is malformed.
struct Observed {
  std::map<std::string, std::map<std::string, nlohmann::json>> reports;  // window → what → value
  std::multiset<std::string> names;                                       // every dispatch name seen
};

TEST(GtkBridge, RoundTripEventsAndRefusals) {
  ASSERT_TRUE(testing_x11::use_process_display());
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  auto assets = std::make_shared<MapAssets>();
  assets->files = {{"/index.html", kMainHtml}, {"/overlay.html", kOverlayHtml}, {"/frame.html", kFrameHtml},
                   {"/common.js", kCommonJs},  {"/main.js", kMainJs},         {"/overlay.js", kOverlayJs},
                   {"/frame.js", kFrameJs}};
  shell::ShellConfig config;
  config.identifier = "test.gtk.bridge";
  config.product_name = "Bridge Test";
  config.single_instance = false;
  config.assets = assets;
  // The policy lets scripts and frames come from the shell's own origin and forbids every
  // connection. The page's fetch must therefore fail and raise a violation that names connect-src.
  config.content_security_policy =
      "default-src 'none'; script-src quillmere://localhost; frame-src quillmere://localhost; connect-src 'none'";
  shell::WindowConfig main{"main", "index.html", "main", 400, 300};
  shell::WindowConfig overlay{"overlay", "overlay.html", "", 300, 100};
  overlay.visible = false;
  overlay.decorations = false;
  overlay.transparent = true;
  config.windows = {main, overlay};
  auto& p = config.permissions;
  p.allowed["plugin:event|listen"] = {{{"main", "overlay"}, std::nullopt}, {{"main", "overlay"}, 1}};
  p.allowed["plugin:event|unlisten"] = {{{"main", "overlay"}, std::nullopt}};
  p.scopes[1] = {{{{"event", "transcript://*"}}}, {}};

  auto s = shell::make_gtk_shell(0, nullptr);
  Observed seen;
  bool emitted = false;
  // Lists the reports that can come late or in varying order. Others, such as echo, rejected and
  // hide, need no entry, because the main script awaits them before it reports fetch.
  auto finished = [&] {
    auto& m = seen.reports["main"];
    auto& o = seen.reports["overlay"];
    return m.count("event") && o.count("event") && m.count("frame") && m.count("fetch") && m.count("open") &&
           m.count("stayed") && m.count("audio-text");
  };
  s->set_ipc_handler([&](const shell::IpcRequest& r, shell::Reply reply) {
    if (r.command != "dispatch") return false;
    auto name = r.args.value("name", "");
    seen.names.insert(name);
    if (name == "echo") {
      // The ordered type keeps window ahead of args; a sorted object would put args first. The
      // inner arguments arrive already sorted, so the page's text, n comes back as n, text, which
      // the echo-text check below expects.
      reply(nlohmann::ordered_json{{"window", r.window}, {"args", r.args["args"]}});
    } else if (name == "fail") {
      reply(tl::unexpected(nlohmann::json("失败：测试")));
    } else {
      seen.reports[r.window][r.args["args"].value("what", "")] = r.args["args"].value("value", nlohmann::json());
      reply(nlohmann::json(nullptr));
      bool both = seen.reports["main"].count("listening") && seen.reports["overlay"].count("listening");
      // Waits for both windows, since an event sent after the first listening report could miss
      // the other page. The flag keeps later reports from emitting again.
      if (both && !emitted) {
        emitted = true;
        // From another thread, as the session's event thread does.
        std::thread([&s] {
          s->emit("transcript://state", "capturing");
          s->emit("transcript://audio", nlohmann::ordered_json{{"silent", false}, {"rms", 0.25}, {"segments", 3}});
        }).join();
      }
      if (finished()) s->exit(0);
    }
    return true;
  });
  // An end condition of its own in case a page never reports.
  std::thread watchdog;
  std::mutex watchdog_m;
  std::condition_variable watchdog_cv;
  bool done = false;
  // The watchdog starts inside the run, so a run that fails before the hook leaves no thread
  // behind; hence the joinable check later. Exit code 7 marks a timeout.
  s->set_setup_hook([&] {
    watchdog = std::thread([&] {
      std::unique_lock lk(watchdog_m);
      if (!watchdog_cv.wait_for(lk, kShellWatchdog, [&] { return done; })) s->exit(7);
    });
  });
  auto code = s->run(config, nullptr);
  {
    // The flag changes under the mutex so that the watchdog cannot check it, find it false and
    // then sleep through the notification.
    std::lock_guard lk(watchdog_m);
    done = true;
  }
  watchdog_cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0) << "timed out; main saw " << nlohmann::json(seen.reports["main"]).dump();

  auto& m = seen.reports["main"];
  EXPECT_EQ(m["echo"], (nlohmann::json{{"window", "main"}, {"args", {{"text", "你好"}, {"n", 42}}}}));
  EXPECT_EQ(m["echo-text"], R"({"window":"main","args":{"n":42,"text":"你好"}})");
  EXPECT_EQ(m["audio-text"], R"({"silent":false,"rms":0.25,"segments":3})");
  EXPECT_EQ(m["rejected"], "失败：测试");
  EXPECT_EQ(m["event"], "capturing");
  EXPECT_EQ(seen.reports["overlay"]["event"], "capturing");
  EXPECT_EQ(m["listen-refused"], "event secret://token not allowed on window \"main\"");
  EXPECT_EQ(m["hide"], "plugin:window|hide not allowed on window \"main\"");
  EXPECT_EQ(m["frame"], "no bridge");
  EXPECT_EQ(m["fetch"], "blocked");
  EXPECT_EQ(m["open"], "refused");
  EXPECT_EQ(m["stayed"], "quillmere://localhost/index.html");
  EXPECT_EQ(m["csp"], "connect-src");
  // The frame script tries both the native handler and the parent's document with the name
  // from_frame. Its own message says what it could see; this count shows that neither call
  // arrived.
  EXPECT_EQ(seen.names.count("from_frame"), 0u) << "a frame of another origin reached dispatch";
  EXPECT_EQ(m["after-deep"], true);
  EXPECT_EQ(seen.names.count("deep"), 0u);
}

}  // namespace

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

// Presses the keys in the given order and releases them in reverse, so modifiers must come first
// in the list to be held when the letter goes down. It opens its own connection, which lets it run
// on a thread beside the shell. If the display cannot be opened, nothing is pressed and the
// caller's watchdog ends the run.
void press_chord(const std::string& display, std::initializer_list<KeySym> keys) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  for (KeySym k : keys) XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, k), True, CurrentTime);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, *it), False, CurrentTime);
  }
  XFlush(dpy);
  XCloseDisplay(dpy);
}

TEST(GtkHotkey, ShiftLetterChordFiresAndATakenChordIsRefused) {
  const testing_x11::Xvfb* xvfb = testing_x11::use_process_display();
  ASSERT_TRUE(xvfb);
  shell::ShellConfig config;
  config.identifier = "test.gtk.hotkey";
  config.single_instance = false;
  auto s = shell::make_gtk_shell(0, nullptr);
  int fired = 0;
  std::optional<std::string> duplicate_error;
  std::thread presser;
  s->set_setup_hook([&] {
    auto id = s->register_hotkey("CmdOrControl+Shift+L", [&] {
      ++fired;
      s->exit(0);
    });
    // A failed assertion leaves just this hook, not the test. The key presser is then not started,
    // and the watchdog has to end the run.
    ASSERT_TRUE(id) << id.error().text;
    // Spelled differently but the same chord: CmdOrControl and Control both parse to Ctrl. The
    // second registration must fail while the first stays in force and still fires.
    auto again = s->register_hotkey("Control+Shift+L", [] {});
    if (!again) duplicate_error = again.error().text;
    presser = std::thread([&] { press_chord(xvfb->display(), {XK_Control_L, XK_Shift_L, XK_l}); });
  });
  auto code = run_with_watchdog(*s, config);
  if (presser.joinable()) presser.join();
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0) << "the hotkey never fired";
  EXPECT_EQ(fired, 1);
  ASSERT_TRUE(duplicate_error);
  EXPECT_NE(duplicate_error->find("already registered"), std::string::npos);
}

}  // namespace

namespace {

// The pointer has to move first, because a faked button event carries no position and lands
// wherever the pointer is. Screen -1 means the screen the pointer is already on.
void click_at(const std::string& display, int x, int y) {
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XFlush(dpy);
  XCloseDisplay(dpy);
}

const char* kClickJs = R"JS(
const Q = window.__QM_IPC__;
const report = (what) => Q.invoke("dispatch", { name: "report", args: { what } });
document.addEventListener("mousedown", () => report("down"));
report("ready");
)JS";

// Both windows show the same page, and the window name in each request tells which one was hit.
// The first click must land on the upper window; its handler turns click-through on and clicks the
// same point again, and that second click must reach the window below, which ends the run.
TEST(GtkClickThrough, ClicksPassToTheWindowBelowOnlyWhileIgnored) {
  const testing_x11::Xvfb* xvfb = testing_x11::use_process_display();
  ASSERT_TRUE(xvfb);
  auto assets = std::make_shared<MapAssets>();
  assets->files = {{"/page.html", R"(<!doctype html><html><head><script src="/click.js"></script></head>
<body style="margin:0;height:100vh">page</body></html>)"},
                   {"/click.js", kClickJs}};
  shell::ShellConfig config;
  config.identifier = "test.gtk.click";
  config.single_instance = false;
  config.assets = assets;
  shell::WindowConfig below{"below", "page.html", "below", 400, 300};
  shell::WindowConfig above{"above", "page.html", "", 200, 100};
  above.decorations = false;
  above.always_on_top = true;
  // Like the subtitle window: click-through is for a transparent window.
  above.transparent = true;
  config.windows = {below, above};

  auto s = shell::make_gtk_shell(0, nullptr);
  std::set<std::string> ready;
  std::vector<std::string> downs;
  std::vector<std::thread> clickers;
  // Each click runs on its own thread with its own connection, so the handler can return to the
  // event loop that has to deliver the click. The threads are joined after the run.
  auto click = [&] { clickers.emplace_back([&] { click_at(xvfb->display(), 50, 50); }); };
  s->set_ipc_handler([&](const shell::IpcRequest& r, shell::Reply reply) {
    auto what = r.args["args"].value("what", "");
    reply(nlohmann::json(nullptr));
    if (what == "ready") {
      ready.insert(r.window);
      // The set counts windows, not reports, so the first click waits until both pages have
      // attached their mousedown listeners.
      if (ready.size() == 2 && downs.empty()) click();
    } else if (what == "down") {
      downs.push_back(r.window);
      if (r.window == "above") {
        // This must come before the second click is started, or that click could hit the upper
        // window again and add a second above to the list.
        EXPECT_TRUE(s->window("above")->set_ignore_cursor_events(true));
        click();
      } else {
        s->exit(0);
      }
    }
    return true;
  });
  auto code = run_with_watchdog(*s, config);
  for (auto& t : clickers) t.join();
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(downs, (std::vector<std::string>{"above", "below"}));
}

}  // namespace

namespace {

// The main page reports its first paint a while after it has loaded (or
// never); the deferred page must wait for that report, or for the shell's
// own fallback when none comes.
const char* kPaintingMainJs = R"JS(
const Q = window.__QM_IPC__;
const report = (what) => Q.invoke("dispatch", { name: "report", args: { what } });
report("ready").then(() => {
  if (!location.search.includes("never")) {
    setTimeout(async () => {
      await Q.invoke("plugin:window|first_paint", {});
      await report("painted");
    }, 1500);
  }
});
)JS";

const char* kDeferredJs = R"JS(
window.__QM_IPC__.invoke("dispatch", { name: "report", args: { what: "loaded" } });
)JS";

// Runs the same pair of pages twice, with and without a paint report from the main page. The run
// ends when the deferred page reports loaded, so the recorded order shows what it waited for.
TEST(GtkDeferredPage, LoadsOnlyOnceTheMainPageHasPaintedOrAfterTheFallback) {
  ASSERT_TRUE(testing_x11::use_process_display());
  for (bool paints : {true, false}) {
    SCOPED_TRACE(paints ? "the main page reports its paint" : "the main page never reports");
    auto assets = std::make_shared<MapAssets>();
    assets->files = {
        {"/index.html", R"(<!doctype html><html><head><script src="/main.js"></script></head><body>main</body></html>)"},
        {"/later.html", R"(<!doctype html><html><head><script src="/later.js"></script></head><body>later</body></html>)"},
        {"/main.js", kPaintingMainJs},
        {"/later.js", kDeferredJs}};
    shell::ShellConfig config;
    config.identifier = "test.gtk.deferred";
    config.single_instance = false;
    config.assets = assets;
    // The query lets one script serve both runs: it finds never in location.search and skips its
    // paint report.
    shell::WindowConfig main{"main", paints ? "index.html" : "index.html?never", "main", 300, 200};
    shell::WindowConfig later{"later", "later.html", "later", 200, 100};
    later.load_after_first_paint = true;
    config.windows = {main, later};
    // Without this grant the first_paint call would be rejected, and the script would stop before
    // it reports painted.
    config.permissions.allowed["plugin:window|first_paint"] = {{{"main"}, std::nullopt}};
    // A loaded machine may take seconds to paint: the fallback must not
    // overtake a report that is coming, and need not hold up one that is not.
    config.deferred_page_wait = paints ? std::chrono::milliseconds(120'000) : std::chrono::milliseconds(500);

    auto s = shell::make_gtk_shell(0, nullptr);
    std::vector<std::string> order;  // "window:what", as the reports arrive
    s->set_ipc_handler([&](const shell::IpcRequest& r, shell::Reply reply) {
      if (r.command != "dispatch") return false;
      order.push_back(r.window + ":" + r.args["args"].value("what", ""));
      reply(nlohmann::json(nullptr));
      if (order.back() == "later:loaded") s->exit(0);
      return true;
    });
    auto code = run_with_watchdog(*s, config);
    ASSERT_TRUE(code) << code.error().text;
    EXPECT_EQ(*code, 0) << "the deferred page never loaded";
    if (paints) {
      // The main page waits 1500 ms after ready before it reports its paint. A deferred page that
      // did not wait would most likely put its loaded ahead of painted and break this exact order.
      EXPECT_EQ(order, (std::vector<std::string>{"main:ready", "main:painted", "later:loaded"}));
    } else {
      // After the fallback the deferred page may well load before a slow
      // main page has even reported that it is ready.
      ASSERT_FALSE(order.empty());
      // The handler exits on this report, so it is expected to be the last one whether or not
      // main:ready came before it.
      EXPECT_EQ(order.back(), "later:loaded");
      EXPECT_EQ(std::count(order.begin(), order.end(), "main:painted"), 0);
    }
  }
}

}  // namespace
