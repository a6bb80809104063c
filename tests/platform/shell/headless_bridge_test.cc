// The bridge's routing and permission checks, through the headless shell.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "base/log_sink.h"
#include "platform/shell/shell.h"

namespace {

// Both windows may listen, unlisten and drag, while saving, analytics and the first-paint report
// are granted to "main" alone. The tests read refusals from that difference, so widening a grant
// here turns an expected error into a success. Commands with no entry, such as plugin:window|hide,
// are refused on both windows.
shell::ShellConfig two_windows() {
  shell::ShellConfig c;
  c.identifier = "test.bridge";
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  shell::WindowConfig overlay;
  overlay.label = "overlay";
  overlay.url = "overlay.html";
  overlay.visible = false;
  overlay.focusable = false;
  c.windows = {main, overlay};
  auto& p = c.permissions;
  // Two grants for one command: the first carries no scope, the second points at scope 1, which
  // names the events that may be listened to.
  p.allowed["plugin:event|listen"] = {{{"main", "overlay"}, std::nullopt}, {{"main", "overlay"}, 1}};
  p.allowed["plugin:event|unlisten"] = {{{"main", "overlay"}, std::nullopt}};
  p.allowed["plugin:window|start_dragging"] = {{{"main", "overlay"}, std::nullopt}};
  p.allowed["plugin:window|start_resize_dragging"] = {{{"main", "overlay"}, std::nullopt}};
  p.allowed["plugin:dialog|save"] = {{{"main"}, std::nullopt}};
  p.allowed["plugin:aptabase|track_event"] = {{{"main"}, std::nullopt}};
  p.allowed["plugin:window|first_paint"] = {{{"main"}, std::nullopt}};
  // The first inner list holds the allowed patterns, the second the denied ones, empty here. The
  // key 1 must match the number in the listen grant above.
  p.scopes[1] = {{{{"event", "transcript://*"}}, {{"event", "overlay://*"}}}, {}};
  return c;
}

// Each test gets a fresh started shell with two windows and a handler that knows one command,
// "dispatch". The handler notes who called in calls_ and echoes the arguments, so a test can check
// both that a call arrived and what it carried.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = shell::make_headless_shell();
    shell_->set_ipc_handler([this](const shell::IpcRequest& r, shell::Reply reply) {
      // Returning false leaves the command unclaimed, and the caller then gets "command ... not
      // found". It returns before calls_ is touched, so unclaimed commands leave no trace there.
      if (r.command != "dispatch") return false;
      // Recorded when the call arrives, before the reply is posted, so calls_ shows the order of
      // arrival. An absent name is recorded as an empty one instead of throwing.
      calls_.push_back(r.window + ":" + r.args.value("name", ""));
      // Answer later from the main-thread queue, as a worker would.
      shell_->post([reply, r] { reply(nlohmann::json{{"echo", r.args}}); });
      return true;
    });
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a shell
    // that did not start.
    ASSERT_TRUE(shell_->start(two_windows(), nullptr));
  }
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::vector<std::string> calls_;
};

TEST_F(Bridge, DispatchRoundTripFromBothWindows) {
  for (const char* w : {"main", "overlay"}) {
    auto r = shell_->call(w, "dispatch", {{"name", "app_info"}, {"args", nlohmann::json::object()}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["echo"]["name"], "app_info");
  }
  // One entry per call, with the label of the window that made it.
  EXPECT_EQ(calls_, (std::vector<std::string>{"main:app_info", "overlay:app_info"}));
}

// Balanced brackets with nothing inside: depth 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Message texts as a page posts them: read without trusting their shape.
TEST_F(Bridge, MessageTextsAreReadBoundedAndAnsweredByTheirId) {
  // 200000 arrays deep: a value of that depth overflows the stack when it is
  // copied or destroyed, so it is refused while being read, with the call's
  // id wherever the id stands.
  const std::string deep = nested_arrays(200000);
  // The id stands before the deep value, after it, and before a deep value under a key the bridge
  // has no use for. The last text shows that the depth limit covers the whole message and not only
  // `args`.
  for (const std::string& text : {R"({"id":7,"cmd":"dispatch","args":{"name":"x","args":)" + deep + "}}",
                                  R"({"args":{"name":"x","args":)" + deep + R"(},"cmd":"dispatch","id":7})",
                                  R"({"id":7,"cmd":"dispatch","args":{"name":"x","args":{}},"extra":)" + deep + "}"}) {
    auto r = shell_->post_message("main", text);
    // The result has two layers: the outer optional tells whether the page gets an answer at all,
    // the inner expected whether that answer is a value or an error.
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), "message refused: nested deeper than 64 levels");
  }
  EXPECT_TRUE(calls_.empty());

  // The limit itself passes whole: message, payload and `args` are the first
  // three levels.
  auto at_limit = shell_->post_message("main", R"({"id":1,"cmd":"dispatch","args":{"name":"n","args":)" +
                                                   nested_arrays(62) + "}}");
  ASSERT_TRUE(at_limit.has_value());
  ASSERT_TRUE(*at_limit) << at_limit->error();
  // The message object and its payload are two levels and the 62 arrays make 64, exactly the
  // limit. Comparing the dump shows that nothing was trimmed on the way through the handler and
  // back.
  EXPECT_EQ((**at_limit)["echo"]["args"].dump(), nested_arrays(62));
  auto over = shell_->post_message("main", R"({"id":1,"cmd":"dispatch","args":{"name":"n","args":)" +
                                               nested_arrays(63) + "}}");
  ASSERT_TRUE(over.has_value());
  // One more array makes 65 levels, and the call is answered with an error.
  EXPECT_FALSE(*over);

  // A repeated key keeps its last value, as before; no `args` reads as {}.
  auto dup = shell_->post_message("main", R"({"id":2,"cmd":"dispatch","args":{"name":"a","name":"b","args":{}}})");
  ASSERT_TRUE(dup.has_value() && *dup);
  EXPECT_EQ((**dup)["echo"]["name"], "b");
  auto no_args = shell_->post_message("main", R"({"id":3,"cmd":"plugin:window|first_paint"})");
  ASSERT_TRUE(no_args.has_value());
  // first_paint is granted to "main" and answered by the shell itself, so this call adds nothing
  // to calls_.
  EXPECT_TRUE(*no_args);

  // Texts that carry no call are dropped unanswered.
  for (const std::string& text : {std::string("not json"), std::string(R"({"id":-1,"cmd":"dispatch"})"),
                                  std::string(R"({"id":1,"cmd":5})"), std::string(R"([1,"dispatch"])"),
                                  R"({"id":1,"cmd":"dispatch","args":)" + deep.substr(0, deep.size() - 1) + "}"}) {
    // The last text is both too deep and malformed, since one closing bracket is missing. It is
    // dropped, not refused, so a text must be read to its end before the depth error may be sent.
    // The others fail on syntax, a negative id, a command that is no string, and a message that is
    // no object.
    EXPECT_FALSE(shell_->post_message("main", text).has_value()) << text.substr(0, 60);
  }
  // Only the text at the limit and the one with the repeated key got as far as the handler.
  EXPECT_EQ(calls_, (std::vector<std::string>{"main:n", "main:b"}));
}

// Permission is checked before a plugin command is looked up, so an ungranted command gets "not
// allowed" whether or not it exists. A granted one with nothing behind it gets "not found", as
// does a plain command the handler turns down.
TEST_F(Bridge, OtherCommandsAreNotFoundOrRefused) {
  struct Case {
    const char* window;
    const char* command;
    const char* error;
  };
  const Case kCases[] = {
      {"main", "app_info", "command app_info not found"},
      {"overlay", "plugin:dialog|save", "plugin:dialog|save not allowed on window \"overlay\""},
      {"overlay", "plugin:aptabase|track_event", "plugin:aptabase|track_event not allowed on window \"overlay\""},
      {"main", "plugin:window|hide", "plugin:window|hide not allowed on window \"main\""},
      {"main", "plugin:updater|check", "plugin:updater|check not allowed on window \"main\""},
      {"main", "plugin:global-shortcut|register", "plugin:global-shortcut|register not allowed on window \"main\""},
      // Granted, but nothing registered the analytics client yet.
      {"main", "plugin:aptabase|track_event", "command plugin:aptabase|track_event not found"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command);
    auto r = shell_->call(c.window, c.command, nlohmann::json::object());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(Bridge, SaveDialogOnlyForMain) {
  shell_->set_save_dialog_answer("/tmp/out.md");
  auto r = shell_->call("main", "plugin:dialog|save", {{"options", {{"defaultPath", "a.md"}}}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "/tmp/out.md");
  // No answer stands for a dialog closed without a choice. The call still succeeds and yields JSON
  // null, so a page can tell a cancelled dialog from a refused command.
  shell_->set_save_dialog_answer(std::nullopt);
  r = shell_->call("main", "plugin:dialog|save", nlohmann::json::object());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_null());
}

TEST_F(Bridge, EventsReachListenersOfBothWindowsUntilUnlisten) {
  auto main_id = shell_->call("main", "plugin:event|listen", {{"event", "transcript://state"}});
  auto overlay_id = shell_->call("overlay", "plugin:event|listen", {{"event", "transcript://state"}});
  ASSERT_TRUE(main_id && overlay_id);
  auto refused = shell_->call("main", "plugin:event|listen", {{"event", "secret://x"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "event secret://x not allowed on window \"main\"");

  shell_->emit("transcript://state", "capturing");
  shell_->emit("models://progress", 1);  // nobody listens
  // delivered() accumulates over the whole test and holds one entry per window reached. The first
  // emit gives two, the second none, and the later one brings the total to three.
  auto d = shell_->delivered();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].window, "main");
  EXPECT_EQ(d[1].window, "overlay");
  EXPECT_EQ(d[1].payload, "capturing");

  // Unlisten takes the id that listen returned, together with the event name. Only the overlay's
  // listener goes; the one in "main" still gets "ready".
  ASSERT_TRUE(shell_->call("overlay", "plugin:event|unlisten",
                           {{"event", "transcript://state"}, {"eventId", *overlay_id}}));
  shell_->emit("transcript://state", "ready");
  d = shell_->delivered();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[2].window, "main");
  // emitted() counts each emit, heard or not, so the event without listeners is included.
  EXPECT_EQ(shell_->emitted().size(), 3u);
}

TEST_F(Bridge, DragCommandsCheckTheDirection) {
  ASSERT_TRUE(shell_->call("overlay", "plugin:window|start_dragging", nlohmann::json::object()));
  ASSERT_TRUE(shell_->call("overlay", "plugin:window|start_resize_dragging", {{"value", "SouthEast"}}));
  // "Up" is no resize direction. The call fails although the command is granted, and drags() gets
  // no entry for it.
  auto bad = shell_->call("overlay", "plugin:window|start_resize_dragging", {{"value", "Up"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(shell_->drags(), (std::vector<std::string>{"overlay:move", "overlay:resize:SouthEast"}));
}

TEST_F(Bridge, FirstPaintIsLoggedOnceWithTheMonotonicTime) {
  std::vector<std::string> lines;
  // The sink is global and holds a reference to the local `lines`.
  base::set_log_sink([&lines](base::LogLevel, std::string_view target, std::string_view message) {
    lines.push_back(std::string(target) + " " + std::string(message));
  });
  auto now_ms = [] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  // The two readings bracket the first call, so the time it logs must fall between them.
  const double before = now_ms();
  auto first = shell_->call("main", "plugin:window|first_paint", nlohmann::json::object());
  const double after = now_ms();
  // A reloaded page reports again; the start-up was over long before.
  auto again = shell_->call("main", "plugin:window|first_paint", nlohmann::json::object());
  auto refused = shell_->call("overlay", "plugin:window|first_paint", nlohmann::json::object());
  // The sink is removed before the first ASSERT, because a failing ASSERT returns at once and
  // would leave the global sink pointing at a destroyed vector.
  base::set_log_sink(nullptr);

  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->is_null());
  EXPECT_TRUE(again);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "plugin:window|first_paint not allowed on window \"overlay\"");
  // Two calls succeeded but one line was logged: the repeat is accepted silently and the refused
  // overlay call logs nothing.
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "app_lib::startup 首次有效绘制 window=main since_start_ms=";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_GE(std::atoll(lines[0].c_str() + prefix.size()), 0) << lines[0];
  auto mono = lines[0].find(" monotonic_ms=");
  ASSERT_NE(mono, std::string::npos) << lines[0];
  // 14 is the length of " monotonic_ms=", so parsing starts at the first digit. The comparisons
  // below allow a microsecond either way for rounding in the printed number.
  const double reported = std::atof(lines[0].c_str() + mono + 14);
  EXPECT_GE(reported, before - 0.001);
  EXPECT_LE(reported, after + 0.001);
  EXPECT_TRUE(calls_.empty()) << "the report never reaches the program's handler";
}

TEST(HeadlessShell, PostFailsAfterExitAndHotkeysAreUnique) {
  auto s = shell::make_headless_shell();
  ASSERT_TRUE(s->start(two_windows(), nullptr));
  int pressed = 0;
  auto id = s->register_hotkey("CmdOrControl+Shift+L", [&] { ++pressed; });
  ASSERT_TRUE(id);
  // Accelerators are compared by meaning, not by spelling: "Control" equals "CmdOrControl" here
  // and the key's case is ignored, so this is a duplicate and is refused.
  EXPECT_FALSE(s->register_hotkey("Control+Shift+l", [] {}));
  EXPECT_TRUE(s->press_hotkey("CmdOrControl+Shift+L"));
  EXPECT_EQ(pressed, 1);
  s->unregister_hotkey(*id);
  EXPECT_FALSE(s->press_hotkey("CmdOrControl+Shift+L"));
  s->exit(3);
  s->pump();
  EXPECT_EQ(s->exit_code(), 3);
  // After the exit has been pumped, post reports failure instead of queueing work that would not
  // run.
  EXPECT_FALSE(s->post([] {}));
}

TEST(HeadlessShell, TrayCheckItemsAndMenuClicks) {
  auto s = shell::make_headless_shell();
  ASSERT_TRUE(s->start(two_windows(), nullptr));
  std::vector<std::string> clicked;
  shell::TrayConfig cfg{"quillmere-tray", "Quillmere", {},
                        {{"show_main", "显示主窗口"}, {"overlay_locked", "锁定悬浮窗", true, false}}};
  auto tray = s->create_tray(cfg, {[&](const std::string& id) { clicked.push_back(id); }, nullptr});
  ASSERT_TRUE(tray);
  EXPECT_EQ(s->tray_checked("overlay_locked"), false);
  ASSERT_TRUE((*tray)->set_checked("overlay_locked", true));
  EXPECT_EQ(s->tray_checked("overlay_locked"), true);
  EXPECT_TRUE(s->click_tray_item("show_main"));
  // set_checked changed an item earlier, yet only the real click is listed: setting a check mark
  // from code does not call the click handler.
  EXPECT_EQ(clicked, std::vector<std::string>{"show_main"});
  EXPECT_FALSE((*tray)->set_checked("nope", true));
}

}  // namespace
