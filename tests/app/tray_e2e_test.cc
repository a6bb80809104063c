// The real program's tray on a private session bus with a stand-in panel: a
// left click on the item (Activate) brings back the hidden main window, and
// the menu's items work over dbusmenu.
#include "status_watcher.h"

#include "real_app.h"
#include "session_bus.h"

namespace {

using namespace app_test;

TEST_F(RealApp, TrayLeftClickShowsTheMainWindowAndTheMenuWorks) {
  testing_x11::SessionBus bus(kStep);
  ASSERT_TRUE(bus.ok()) << "dbus-daemon did not start";
  testing_x11::StatusWatcher panel(bus.address(), kStep);
  ASSERT_TRUE(panel.ok()) << panel.error();
  env_["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  pid_ = launch("app.log");
  ASSERT_GT(pid_, 0);

  std::optional<::Window> main, overlay;
  ASSERT_TRUE(testing_x11::wait_until(
      [&] {
        main = x_->find_by_role("main");
        overlay = x_->find_by_role("overlay");
        return main && overlay && x_->is_viewable(*main) && x_->is_viewable(*overlay);
      },
      kStartup))
      << output();
  auto item = panel.wait_item(kStartup);
  ASSERT_TRUE(item) << "the tray never registered with the watcher\n" << output();

  // Closed to the tray, then a left click on the icon.
  x_->send_close(*main);
  ASSERT_TRUE(testing_x11::wait_until([&] { return !x_->is_viewable(*main); }, kStep)) << "close must hide";
  std::string error;
  GVariant* r = panel.call(*item, item->path, "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 20, 20),
                           nullptr, &error);
  ASSERT_TRUE(r) << error;
  g_variant_unref(r);
  EXPECT_TRUE(testing_x11::wait_until([&] { return x_->is_viewable(*main); }, kStep))
      << "a left click on the tray must show the main window\n" << output();

  // The menu: the overlay item hides the subtitle window.
  std::string layout;
  auto toggle = panel.menu_item(*item, "显示 / 隐藏悬浮窗", &layout);
  ASSERT_TRUE(toggle) << layout;
  ASSERT_TRUE(panel.click(*item, *toggle, &error)) << error;
  EXPECT_TRUE(testing_x11::wait_until([&] { return !x_->is_viewable(*overlay); }, kStep)) << output();
  EXPECT_NE(layout.find("'label': <'点击穿透（锁定）'>"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'label': <'退出 Quillmere'>"), std::string::npos) << layout;

  // The quit item ends the process the user's way.
  auto quit = panel.menu_item(*item, "退出 Quillmere", &layout);
  ASSERT_TRUE(quit) << layout;
  ASSERT_TRUE(panel.click(*item, *quit, &error)) << error;
  EXPECT_EQ(wait_exit(pid_, kStep), 0) << output();
  pid_ = -1;
}

}  // namespace
