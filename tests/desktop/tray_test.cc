// The tray menu on the headless shell: the lock check item, stop and quit.
#include <gtest/gtest.h>

#include "desktop_fixture.h"

namespace {

TEST(Tray, LockItemFollowsTheModeAndQuitStopsTheSessionFirst) {
  qm_test::DesktopFixture fx;
  std::atomic<int> quits{0};
  // Services are fixed at construction: rebuild the desktop with a quit hook.
  auto services = fx.desktop->services();
  services.quit_app = [&] { ++quits; };
  fx.desktop->stop_background();
  fx.desktop = std::make_unique<desktop::Desktop>(services);
  ASSERT_TRUE(fx.desktop->tray().build());
  EXPECT_EQ(fx.shell->tray_checked("overlay_locked"), false);

  ASSERT_TRUE(fx.shell->click_tray_item("overlay_locked"));
  ASSERT_TRUE(fx.pump_until([&] { return fx.desktop->overlay().config().mode == settings::OverlayMode::Locked; }));
  EXPECT_TRUE(fx.shell->record("overlay")->click_through);

  // The main window switches back; the mark follows.
  ASSERT_TRUE(fx.run("overlay_set_mode", {{"mode", "edit"}}));
  EXPECT_EQ(fx.shell->tray_checked("overlay_locked"), false);

  fx.session.running = true;
  ASSERT_TRUE(fx.shell->click_tray_item("quit"));
  ASSERT_TRUE(fx.pump_until([&] { return quits.load() == 1; }));
  std::lock_guard lock(fx.session.m);
  EXPECT_EQ(fx.session.calls, (std::vector<std::string>{"stop", "wait_for_teardown"}));
}

}  // namespace
