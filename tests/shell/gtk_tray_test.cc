// The tray on a private session bus: a stand-in StatusNotifierWatcher (a
// panel of its own connection and thread) takes the item's registration, then
// reads and clicks the menu over dbusmenu and left-clicks the item (Activate)
// the way a panel does. Every wait ends as soon as its answer comes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "status_watcher.h"

#include "run_with_watchdog.h"
#include "session_bus.h"
#include "shell.h"
#include "x11_session.h"

namespace {

// A bound, not a pause: an ASan build beside a full build answers slowly.
constexpr std::chrono::milliseconds kBusWait{60'000};

const shell::TrayConfig kConfig{"quillmere-tray",
                                "Quillmere",
                                {},
                                {{"show_main", "显示主窗口"},
                                 {"overlay_locked", "锁定悬浮窗", true, true, true},
                                 {"quit", "退出"}}};

TEST(GtkTray, ItemRegistersMenuWorksOverDbusmenuAndActivateIsTheLeftClick) {
  ASSERT_TRUE(testing_x11::use_process_display());
  testing_x11::SessionBus bus_daemon(kBusWait);
  ASSERT_TRUE(bus_daemon.ok()) << "dbus-daemon did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_daemon.address().c_str(), 1);
  testing_x11::StatusWatcher watcher(bus_daemon.address(), kBusWait);
  ASSERT_TRUE(watcher.ok()) << watcher.error();

  shell::ShellConfig config;
  config.identifier = "test.gtk.tray";
  config.single_instance = false;
  auto s = shell::make_gtk_shell(0, nullptr);
  std::unique_ptr<shell::Tray> tray;
  std::vector<std::string> clicked;  // main thread
  std::atomic<int> activated{0};
  std::string layout, failure;
  std::thread panel;

  // Main thread: the run ends once both clicks and the left click arrived.
  auto maybe_done = [&] {
    if (clicked.size() == 2 && activated.load() == 1) s->exit(0);
  };
  s->set_setup_hook([&] {
    auto t = s->create_tray(kConfig, {[&](const std::string& id) {
                                        clicked.push_back(id);
                                        maybe_done();
                                      },
                                      [&] {
                                        ++activated;
                                        maybe_done();
                                      }});
    ASSERT_TRUE(t) << t.error().text;
    tray = std::move(*t);
    // A programmatic change of the check mark is not a click.
    ASSERT_TRUE(tray->set_checked("overlay_locked", false));
    ASSERT_TRUE(tray->set_checked("overlay_locked", true));
    // The panel works off the main thread, which serves the item.
    panel = std::thread([&] {
      auto fail = [&](std::string why) {
        failure = std::move(why);
        s->exit(3);
      };
      auto item = watcher.wait_item(kBusWait);
      if (!item) return fail("the item never registered");
      std::string error;
      GVariant* tooltip = watcher.property(*item, "ToolTip", &error);
      if (!tooltip) return fail(error);
      const gchar* title = nullptr;
      g_variant_get_child(tooltip, 2, "&s", &title);
      if (g_strcmp0(title, "Quillmere") != 0) return fail(std::string("tooltip ") + (title ? title : "(none)"));
      g_variant_unref(tooltip);
      auto show = watcher.menu_item(*item, "显示主窗口", &layout);
      auto lock = watcher.menu_item(*item, "锁定悬浮窗", &layout);
      if (!show || !lock) return fail("menu items missing");
      if (!watcher.click(*item, *show, &error) || !watcher.click(*item, *lock, &error)) return fail(error);
      GVariant* r = watcher.call(*item, item->path, "org.kde.StatusNotifierItem", "Activate",
                                 g_variant_new("(ii)", 10, 10), nullptr, &error);
      if (!r) return fail(error);
      g_variant_unref(r);
    });
  });
  auto code = run_with_watchdog(*s, config);
  if (panel.joinable()) panel.join();
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0) << failure << "\nlayout: " << layout;
  EXPECT_EQ(activated.load(), 1);
  EXPECT_EQ(clicked, (std::vector<std::string>{"show_main", "overlay_locked"}));
  // The click flipped the mark before the handler ran; the menu shows it.
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->checked("overlay_locked").value_or(true), false);
  EXPECT_NE(layout.find("'toggle-type': <'checkmark'>"), std::string::npos) << layout;
  EXPECT_NE(layout.find("'type': <'separator'>"), std::string::npos) << layout;
  tray.reset();
}

// With no watcher at start the tray still comes up (as an XEmbed icon); a
// watcher that starts later gets the item's registration.
TEST(GtkTray, AWatcherThatComesLaterGetsTheItem) {
  ASSERT_TRUE(testing_x11::use_process_display());
  testing_x11::SessionBus bus_daemon(kBusWait);
  ASSERT_TRUE(bus_daemon.ok()) << "dbus-daemon did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_daemon.address().c_str(), 1);

  shell::ShellConfig config;
  config.identifier = "test.gtk.tray.late";
  config.single_instance = false;
  auto s = shell::make_gtk_shell(0, nullptr);
  std::unique_ptr<shell::Tray> tray;
  std::unique_ptr<testing_x11::StatusWatcher> watcher;
  std::optional<testing_x11::RegisteredItem> item;
  std::thread panel;
  s->set_setup_hook([&] {
    auto t = s->create_tray(kConfig, {});
    ASSERT_TRUE(t) << t.error().text;
    tray = std::move(*t);
    panel = std::thread([&] {
      watcher = std::make_unique<testing_x11::StatusWatcher>(bus_daemon.address(), kBusWait);
      if (watcher->ok()) item = watcher->wait_item(kBusWait);
      s->exit(item ? 0 : 4);
    });
  });
  auto code = run_with_watchdog(*s, config);
  if (panel.joinable()) panel.join();
  ASSERT_TRUE(code) << code.error().text;
  ASSERT_TRUE(watcher && watcher->ok()) << (watcher ? watcher->error() : "");
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->path, "/StatusNotifierItem");
  EXPECT_EQ(item->service.rfind("org.kde.StatusNotifierItem-", 0), 0u) << item->service;
  tray.reset();
}

}  // namespace
