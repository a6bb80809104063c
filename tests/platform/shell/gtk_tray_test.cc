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
#include "platform/shell/shell.h"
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

// An XEmbed system tray (the freedesktop tray protocol) of the test's own:
// it owns the tray selection, takes the icon's dock request and embeds it at
// a known place on the screen.
class FakeSystemTray {
 public:
  FakeSystemTray() : dpy_(XOpenDisplay(nullptr)) {
    if (!dpy_) return;
    const int screen = DefaultScreen(dpy_);
    const ::Window root = RootWindow(dpy_, screen);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = BlackPixel(dpy_, screen);
    area_ = XCreateWindow(dpy_, root, kX, kY, kSize, kSize, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy_, area_);
    selection_ = XInternAtom(dpy_, ("_NET_SYSTEM_TRAY_S" + std::to_string(screen)).c_str(), False);
    opcode_ = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_OPCODE", False);
    XSetSelectionOwner(dpy_, selection_, area_, CurrentTime);
    XClientMessageEvent m{};
    m.type = ClientMessage;
    m.window = root;
    m.message_type = XInternAtom(dpy_, "MANAGER", False);
    m.format = 32;
    m.data.l[0] = CurrentTime;
    m.data.l[1] = static_cast<long>(selection_);
    m.data.l[2] = static_cast<long>(area_);
    XSendEvent(dpy_, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&m));
    XSync(dpy_, False);
  }
  ~FakeSystemTray() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  bool ok() const { return dpy_ && XGetSelectionOwner(dpy_, selection_) == area_; }

  // Waits for a dock request and embeds the icon; its window, or none.
  std::optional<::Window> embed(std::chrono::milliseconds wait) {
    const auto give_up = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < give_up) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type != ClientMessage || e.xclient.message_type != opcode_ || e.xclient.data.l[1] != 0) continue;
        const auto icon = static_cast<::Window>(e.xclient.data.l[2]);
        XReparentWindow(dpy_, icon, area_, 0, 0);
        XResizeWindow(dpy_, icon, kSize, kSize);
        XMapWindow(dpy_, icon);
        XClientMessageEvent notify{};
        notify.type = ClientMessage;
        notify.window = icon;
        notify.message_type = XInternAtom(dpy_, "_XEMBED", False);
        notify.format = 32;
        notify.data.l[0] = CurrentTime;
        notify.data.l[1] = 0;  // XEMBED_EMBEDDED_NOTIFY
        notify.data.l[3] = static_cast<long>(area_);
        notify.data.l[4] = 0;
        XSendEvent(dpy_, icon, False, NoEventMask, reinterpret_cast<XEvent*>(&notify));
        XSync(dpy_, False);
        return icon;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  bool viewable(::Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  static constexpr int kX = 300, kY = 200, kSize = 32;

 private:
  Display* dpy_ = nullptr;
  ::Window area_ = 0;
  Atom selection_ = 0, opcode_ = 0;
};

// With a session bus but no watcher, the XEmbed status icon stands in, and
// its left click reaches the same handler as the item's Activate.
TEST(GtkTray, WithoutAWatcherTheXEmbedIconsLeftClickIsTheSame) {
  const auto* xvfb = testing_x11::use_process_display();
  ASSERT_TRUE(xvfb);
  testing_x11::SessionBus bus_daemon(kBusWait);
  ASSERT_TRUE(bus_daemon.ok()) << "dbus-daemon did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_daemon.address().c_str(), 1);
  FakeSystemTray system_tray;
  ASSERT_TRUE(system_tray.ok());

  shell::ShellConfig config;
  config.identifier = "test.gtk.tray.xembed";
  config.single_instance = false;
  auto s = shell::make_gtk_shell(0, nullptr);
  std::unique_ptr<shell::Tray> tray;
  std::atomic<int> activated{0};
  std::string failure;
  std::thread user;
  s->set_setup_hook([&] {
    auto t = s->create_tray(kConfig, {nullptr, [&] {
                                        ++activated;
                                        s->exit(0);
                                      }});
    ASSERT_TRUE(t) << t.error().text;
    tray = std::move(*t);
    user = std::thread([&] {
      auto icon = system_tray.embed(kBusWait);
      if (!icon) {
        failure = "the status icon never asked to dock";
        return s->exit(5);
      }
      if (!testing_x11::wait_until([&] { return system_tray.viewable(*icon); }, kBusWait)) {
        failure = "the docked icon was never shown";
        return s->exit(6);
      }
      testing_x11::Connection x(xvfb->display());
      x.click(FakeSystemTray::kX + FakeSystemTray::kSize / 2, FakeSystemTray::kY + FakeSystemTray::kSize / 2);
    });
  });
  auto code = run_with_watchdog(*s, config);
  if (user.joinable()) user.join();
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0) << failure;
  EXPECT_EQ(activated.load(), 1);
  tray.reset();
}

}  // namespace
