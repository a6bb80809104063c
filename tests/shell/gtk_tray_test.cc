// The tray on a private session bus: a stand-in StatusNotifierWatcher takes
// the indicator's registration, then the test reads the menu over dbusmenu
// and clicks items the way a panel does.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "run_with_watchdog.h"
#include "session_bus.h"
#include "shell.h"
#include "x11_session.h"

namespace {

// A bound, not a pause: every wait below ends as soon as its answer comes.
// An ASan build beside a full build on two cores answers slowly.
constexpr std::chrono::milliseconds kBusWait{60'000};

const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Watcher {
  std::string item_service;  // the registering connection
  std::string item_path;
  std::function<void()> on_registered;
};

void watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                  GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    w->item_service = sender;
    w->item_path = arg && arg[0] == '/' ? arg : "/StatusNotifierItem";
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (w->on_registered) w->on_registered();
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* watcher_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                           gpointer data) {
  auto* w = static_cast<Watcher*>(data);
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  const gchar* items[] = {w->item_service.c_str(), nullptr};
  return g_variant_new_strv(w->item_service.empty() ? nullptr : items, w->item_service.empty() ? 0 : 1);
}

GVariant* call_sync(GDBusConnection* bus, const std::string& service, const std::string& path, const char* iface,
                    const char* method, GVariant* params, const char* reply_type) {
  GError* error = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, service.c_str(), path.c_str(), iface, method, params,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kBusWait.count()), nullptr,
                                            &error);
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return r;
}

TEST(GtkTray, MenuItemsCheckMarksAndClicksOverDbusmenu) {
  ASSERT_TRUE(testing_x11::use_process_display());
  testing_x11::SessionBus bus_daemon(kBusWait);
  ASSERT_FALSE(bus_daemon.address().empty()) << "dbus-daemon did not start";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_daemon.address().c_str(), 1);

  // The watcher lives on its own connection, as a panel would.
  GError* error = nullptr;
  GDBusConnection* panel = g_dbus_connection_new_for_address_sync(
      bus_daemon.address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(panel) << (error ? error->message : "");
  Watcher watcher;
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {watcher_call, watcher_property, nullptr, {}};
  g_dbus_connection_register_object(panel, "/StatusNotifierWatcher", node->interfaces[0], &vtable, &watcher,
                                    nullptr, nullptr);
  GVariant* owned = call_sync(panel, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                              "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), "(u)");
  ASSERT_TRUE(owned);
  g_variant_unref(owned);

  shell::ShellConfig config;
  config.identifier = "test.gtk.tray";
  config.single_instance = false;
  auto s = shell::make_gtk_shell(0, nullptr);
  std::unique_ptr<shell::Tray> tray;
  std::vector<std::string> clicked;
  std::string layout_text;
  std::optional<int> lock_id, show_id;

  std::thread panel_thread;
  watcher.on_registered = [&] {
    // The panel reads the item's menu, then clicks two items; off the main
    // thread, which serves the item's objects.
    if (panel_thread.joinable()) return;
    panel_thread = std::thread([&] {
      GVariant* menu_path = call_sync(panel, watcher.item_service, watcher.item_path, "org.freedesktop.DBus.Properties",
                                      "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
      if (!menu_path) return s->exit(2);
      GVariant* inner = nullptr;
      g_variant_get(menu_path, "(v)", &inner);
      std::string path = g_variant_get_string(inner, nullptr);
      g_variant_unref(inner);
      g_variant_unref(menu_path);
      // The menu may be exported a moment after the item registers (much
      // later on a loaded machine): ask until both items are listed.
      const auto give_up = std::chrono::steady_clock::now() + kBusWait;
      for (;;) {
        GVariant* layout = call_sync(panel, watcher.item_service, path, "com.canonical.dbusmenu", "GetLayout",
                                     g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
        if (!layout) return s->exit(3);
        gchar* text = g_variant_print(layout, TRUE);
        layout_text = text;
        g_free(text);
        GVariant* root = g_variant_get_child_value(layout, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
          GVariant* boxed = g_variant_get_child_value(children, i);
          GVariant* child = g_variant_get_variant(boxed);
          gint32 id = 0;
          GVariant* props = nullptr;
          g_variant_get_child(child, 0, "i", &id);
          props = g_variant_get_child_value(child, 1);
          const gchar* label = nullptr;
          if (g_variant_lookup(props, "label", "&s", &label)) {
            if (g_strcmp0(label, "锁定悬浮窗") == 0) lock_id = id;
            if (g_strcmp0(label, "显示主窗口") == 0) show_id = id;
          }
          g_variant_unref(props);
          g_variant_unref(child);
          g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        g_variant_unref(layout);
        if ((lock_id && show_id) || std::chrono::steady_clock::now() > give_up) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (!lock_id || !show_id) return s->exit(4);
      for (int id : {*show_id, *lock_id}) {
        GVariant* r = call_sync(panel, watcher.item_service, path, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
        if (r) g_variant_unref(r);
      }
    });
  };

  s->set_setup_hook([&] {
    shell::TrayConfig cfg{"quillmere-tray",
                          "Quillmere",
                          {},
                          {{"show_main", "显示主窗口"}, {"overlay_locked", "锁定悬浮窗", true, true, true}, {"quit", "退出"}}};
    auto t = s->create_tray(cfg, {[&](const std::string& id) {
                                    clicked.push_back(id);
                                    if (clicked.size() == 2) s->exit(0);
                                  },
                                  nullptr});
    ASSERT_TRUE(t) << t.error().text;
    tray = std::move(*t);
    // A programmatic change of the check mark is not a click.
    ASSERT_TRUE(tray->set_checked("overlay_locked", false));
    ASSERT_TRUE(tray->set_checked("overlay_locked", true));
  });
  auto code = run_with_watchdog(*s, config);
  if (panel_thread.joinable()) panel_thread.join();
  tray.reset();
  ASSERT_TRUE(code) << code.error().text;
  EXPECT_EQ(*code, 0) << "layout: " << layout_text;
  EXPECT_EQ(clicked, (std::vector<std::string>{"show_main", "overlay_locked"}));
  EXPECT_NE(layout_text.find("'toggle-type': <'checkmark'>"), std::string::npos) << layout_text;
  EXPECT_NE(layout_text.find("'toggle-state': <1>"), std::string::npos) << layout_text;
  g_dbus_node_info_unref(node);
  g_object_unref(panel);
}

}  // namespace
