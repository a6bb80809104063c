// Hotkeys: registration failures and rebinding on the headless shell.
#include <gtest/gtest.h>

#include "../desktop_fixture.h"

namespace {

class Hotkeys : public ::testing::Test {
 protected:
  qm_test::DesktopFixture fx;
  // Asks for the list again on each call, so the answer reflects the latest rebind. An unknown id
  // gives a JSON null; indexing that gives null again, so the comparison in the test fails instead
  // of throwing.
  nlohmann::json entry(const std::string& id) {
    auto list = fx.run("shortcuts_get").value();
    for (const auto& e : list) {
      if (e["id"] == id) return e;
    }
    return nullptr;
  }
};

TEST_F(Hotkeys, RegisteredAtStartAndPressesToggle) {
  fx.desktop->hotkeys().register_all();
  EXPECT_EQ(entry("overlay.toggleVisible")["registered"], true);
  EXPECT_EQ(entry("overlay.toggleVisible")["acceleratorPretty"], "CtrlShiftH");
  ASSERT_TRUE(fx.shell->press_hotkey("Ctrl+Shift+H"));
  // A held key repeats as presses: only the first acts.
  ASSERT_TRUE(fx.shell->press_hotkey("Ctrl+Shift+H"));
  // The press returns before the window has changed: the toggle runs on the actions thread and
  // needs this thread to pump.
  ASSERT_TRUE(fx.pump_until([&] { return fx.shell->record("overlay")->visible; }));
  fx.desktop->post_action([] {});
  // The condition never holds, so this pumps for the full 200 ms and gives a wrong second toggle
  // time to show up. Two toggles would have tracked two events.
  fx.pump_until([&] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(fx.telemetry.events.size(), 1u);
}

TEST_F(Hotkeys, RebindComparesHotkeysNotTexts) {
  fx.desktop->hotkeys().register_all();
  // The same hotkey in other words: nothing re-grabbed, the entry stays default.
  auto same = fx.run("shortcuts_set", {{"id", "overlay.toggleMode"}, {"accelerator", " control+shift+KeyL "}});
  ASSERT_TRUE(same) << desktop::fmt_command_error(same.error());
  // A binding equal to the default is not stored as an override, so the map stays empty.
  EXPECT_TRUE(settings::load_prefs(fx.folders).shortcuts.empty());
  EXPECT_EQ(entry("overlay.toggleMode")["registered"], true);

  auto moved = fx.run("shortcuts_set", {{"id", "overlay.toggleMode"}, {"accelerator", "Alt+F5"}});
  ASSERT_TRUE(moved);
  // An override is saved under the action's id, and entry() then reports it as customized.
  EXPECT_EQ(settings::load_prefs(fx.folders).shortcuts.at("overlay.toggleMode"), "Alt+F5");
  EXPECT_EQ(entry("overlay.toggleMode")["customized"], true);
  EXPECT_EQ(entry("overlay.toggleMode")["registered"], true);
  EXPECT_FALSE(fx.shell->press_hotkey("Ctrl+Shift+L"));  // the old one is released
  EXPECT_TRUE(fx.shell->press_hotkey("Alt+F5"));

  // Ctrl+Shift+H already belongs to overlay.toggleVisible since register_all(), so the grab has to
  // fail.
  auto taken = fx.run("shortcuts_set", {{"id", "overlay.toggleMode"}, {"accelerator", "Ctrl+Shift+H"}});
  ASSERT_FALSE(taken);
  // rfind with position 0 returns 0 just when the text starts with the prefix; what follows the
  // colon is left open.
  EXPECT_EQ(desktop::fmt_command_error(taken.error()).rfind("键位 Ctrl+Shift+H 注册失败（可能已被其他应用占用）：", 0), 0u);
  // Two modifiers without a key fail in parsing, which has its own message, apart from the one for
  // a hotkey that is taken.
  auto bad = fx.run("shortcuts_set", {{"id", "overlay.toggleMode"}, {"accelerator", "Ctrl+Shift"}});
  EXPECT_EQ(desktop::fmt_command_error(bad.error()).rfind("加速键 Ctrl+Shift 无法解析：Unexpected hotkey string format", 0), 0u);
}

TEST_F(Hotkeys, FailureRecordLeavesAfterASuccessfulRebind) {
  // Another program holds Ctrl+Shift+L before we start.
  ASSERT_TRUE(fx.shell->register_hotkey("Ctrl+Shift+L", [] {}));
  // This has to come after the foreign registration above; the other way round the desktop would
  // get the hotkey first and there would be no failure to list.
  fx.desktop->hotkeys().register_all();
  auto failures = fx.run("hotkey_failures").value();
  ASSERT_EQ(failures.size(), 1u);
  // Comparing the dumped text checks the order of the keys too, which a comparison of JSON objects
  // might not.
  EXPECT_EQ(failures[0].dump(), R"({"id":"overlay.toggleMode","accelerator":"CtrlShiftL","label":"切换悬浮窗锁定 / 编辑"})");
  ASSERT_TRUE(fx.run("shortcuts_set", {{"id", "overlay.toggleMode"}, {"accelerator", "Alt+L"}}));
  // The successful rebind alone clears the record; register_all() is not called again.
  EXPECT_EQ(fx.run("hotkey_failures").value(), nlohmann::json::array());
}

}  // namespace
