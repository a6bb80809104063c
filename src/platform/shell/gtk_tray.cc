// The tray icon: our own StatusNotifierItem on the session bus (its Activate
// is the left click, ContextMenu and the exported menu the right click), the
// menu exported with libdbusmenu, registered with org.kde.StatusNotifierWatcher.
// While no watcher runs (or no session bus is there) an XEmbed status icon
// stands in: its left click reaches the same handler, its right click pops up
// the same menu. A watcher that comes later takes the item over.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <atomic>
#include <map>

#include "base/log_sink.h"
#include "platform/shell/internal/gtk_parts.h"

namespace shell::internal {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A registration answers within milliseconds; the bound is for a machine
// whose bus daemon is starved, not a pause.
constexpr int kRegisterTimeoutMs = 120'000;

// on_property answers these properties by name, and the type given here must match the variant it
// returns. on_bus_ready registers the first interface of the node, so this one has to stay first.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

void warn(const std::string& text) { base::log(base::LogLevel::Warn, "app_lib::tray", text); }

// The picture as the item's pixmap: ARGB32 in network byte order.
GVariant* pixmap_of(const std::filesystem::path& file) {
  GVariantBuilder list;
  // The builder is typed up front, so an empty path or a picture that fails to load still ends as
  // a valid empty array.
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
  if (!file.empty()) {
    if (GdkPixbuf* loaded = gdk_pixbuf_new_from_file(file.c_str(), nullptr)) {
      // Both branches yield a reference of our own, which the two unrefs below give back even when
      // rgba and loaded are the same object. From here on a pixel is four bytes, R, G, B, A.
      GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(loaded) ? g_object_ref(loaded) : gdk_pixbuf_add_alpha(loaded, FALSE, 0, 0, 0);
      const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
      // Rows may be padded, so a row starts at y * stride and not at y * w * 4.
      const int stride = gdk_pixbuf_get_rowstride(rgba);
      const guchar* px = gdk_pixbuf_read_pixels(rgba);
      std::string argb;
      // The cast makes the product a size_t before it can overflow an int; a 64 by 64 picture
      // takes 16384 bytes.
      argb.reserve(static_cast<std::size_t>(w) * h * 4);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const guchar* p = px + y * stride + x * 4;
          // Alpha moves to the front: a pixel stored as 10 20 30 FF is sent as FF 10 20 30.
          // Writing single bytes gives the same order on every machine.
          argb.push_back(static_cast<char>(p[3]));
          argb.push_back(static_cast<char>(p[0]));
          argb.push_back(static_cast<char>(p[1]));
          argb.push_back(static_cast<char>(p[2]));
        }
      }
      // The array copies the bytes, so argb may go out of scope before the variant is used.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&list, "(ii@ay)", w, h, bytes);
      g_object_unref(rgba);
      g_object_unref(loaded);
    }
  }
  return g_variant_builder_end(&list);
}

class StatusNotifierTray final : public Tray {
 public:
  // Returns before the bus has answered. The menus exist by then, so set_checked and set_enabled
  // work at once, whatever becomes of the bus.
  StatusNotifierTray(TrayConfig config, TrayHandlers handlers)
      : config_(std::move(config)), handlers_(std::move(handlers)) {
    // A picture file is named by its absolute path (hosts load it
    // themselves) and also sent as pixels; otherwise the themed icon.
    icon_name_ = config_.icon.empty() ? std::string("quillmere") : config_.icon.string();
    // Needs config_ in place, and creates the root_ that the menu server is given below.
    build_menus();
    // The menu's server looks for the bus first, so the menu is exported by
    // the time a panel learns of the item.
    server_ = dbusmenu_server_new(kMenuPath);
    dbusmenu_server_set_root(server_, root_);
    node_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    // Shared by the bus request here and the registration call later, so one cancel in the
    // destructor ends both.
    cancel_ = g_cancellable_new();
    g_bus_get(G_BUS_TYPE_SESSION, cancel_, &StatusNotifierTray::on_bus, this);
  }

  // May run at any point of the start-up chain: an id of 0 or a null pointer marks a step that was
  // not reached. Cancelling comes first, because the callbacks of pending calls still run later
  // and recognise by the cancelled error that they must not touch the tray.
  ~StatusNotifierTray() override {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (own_id_) g_bus_unown_name(own_id_);
    if (bus_ && object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
    if (bus_) g_object_unref(bus_);
    if (server_) g_object_unref(server_);
    if (root_) g_object_unref(root_);
    if (status_icon_) {
      // The handlers hold this tray as their data, so they go before our reference to the icon
      // does.
      g_signal_handlers_disconnect_by_data(status_icon_, this);
      g_object_unref(status_icon_);
    }
    // The widgets belong to menu_, so this has to come before the menu is destroyed; afterwards
    // these pointers would dangle.
    for (auto& [id, entry] : items_) g_signal_handlers_disconnect_by_data(entry.widget, this);
    // Destroying takes the menu's rows down with it; the unref then returns the reference taken in
    // build_menus.
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    g_dbus_node_info_unref(node_);
  }

  // Sets the mark from the program's side: both menus follow, but on_menu is not called. An
  // unknown id and an item without a mark give the same error.
  tl::expected<void, ShellError> set_checked(std::string_view item, bool checked) override {
    auto* e = find(item);
    if (!e || !e->checkable) return tl::unexpected(ShellError{"no check item " + std::string(item)});
    e->checked = checked;
    show_check(*e);
    return {};
  }

  tl::expected<bool, ShellError> checked(std::string_view item) const override {
    // Looks the item up directly because find() is not const. The answer comes from the entry, not
    // from either menu.
    auto it = items_.find(std::string(item));
    if (it == items_.end() || !it->second.checkable) return tl::unexpected(ShellError{"no check item " + std::string(item)});
    return it->second.checked;
  }

  // Applies to plain and check items alike, and changes both copies so that the panel's menu and
  // the GTK menu agree.
  tl::expected<void, ShellError> set_enabled(std::string_view item, bool enabled) override {
    auto* e = find(item);
    if (!e) return tl::unexpected(ShellError{"no tray item " + std::string(item)});
    gtk_widget_set_sensitive(e->widget, enabled);
    dbusmenu_menuitem_property_set_bool(e->exported, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
    return {};
  }

 private:
  // One menu entry, shown twice: exported over dbusmenu and as a GTK menu
  // item (the stand-in icon's menu and ContextMenu). The mark lives here.
  struct Entry {
    std::string id;
    bool checkable = false;
    // Stays false for an item that is not checkable.
    bool checked = false;
    GtkWidget* widget = nullptr;              // owned by menu_
    DbusmenuMenuitem* exported = nullptr;     // owned by root_
  };

  // Returns null for an unknown id. The pointer stays good for the tray's life, since a std::map
  // does not move its nodes and nothing is erased from items_.
  Entry* find(std::string_view item) {
    auto it = items_.find(std::string(item));
    return it == items_.end() ? nullptr : &it->second;
  }

  // Runs once, from the constructor. One pass over the config fills both menus, so their rows come
  // in the same order.
  void build_menus() {
    menu_ = gtk_menu_new();
    // Our own reference keeps the menu object valid until the destructor has destroyed it.
    g_object_ref_sink(menu_);
    root_ = dbusmenu_menuitem_new();
    for (const auto& item : config_.items) {
      // Separators get no entry and no handler, so no id leads to them. A separator goes in ahead
      // of its item in both menus.
      if (item.separator_before) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
        DbusmenuMenuitem* sep = dbusmenu_menuitem_new();
        dbusmenu_menuitem_property_set(sep, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        dbusmenu_menuitem_child_append(root_, sep);
        g_object_unref(sep);
      }
      // Ids have to be distinct. A second item with the same id would take over this entry, and
      // the first row would no longer follow set_checked or set_enabled.
      Entry& e = items_[item.id];
      e.id = item.id;
      e.checkable = item.checkable;
      e.checked = item.checkable && item.checked;
      e.widget = item.checkable ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                : gtk_menu_item_new_with_label(item.text.c_str());
      // The widget carries its own copy of the id, freed along with it; on_gtk_activate finds the
      // entry through it.
      g_object_set_data_full(G_OBJECT(e.widget), "qm-item", g_strdup(item.id.c_str()), g_free);
      // Connected before show_check runs below. For an item that starts checked, that call emits
      // "activate" at once, and only updating_ keeps it from counting as a click.
      g_signal_connect(e.widget, "activate", G_CALLBACK(&StatusNotifierTray::on_gtk_activate), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), e.widget);

      e.exported = dbusmenu_menuitem_new();
      dbusmenu_menuitem_property_set(e.exported, DBUSMENU_MENUITEM_PROP_LABEL, item.text.c_str());
      dbusmenu_menuitem_property_set_bool(e.exported, DBUSMENU_MENUITEM_PROP_ENABLED, TRUE);
      dbusmenu_menuitem_property_set_bool(e.exported, DBUSMENU_MENUITEM_PROP_VISIBLE, TRUE);
      // Plain items get no toggle type, and show_check sets no toggle state on them.
      if (item.checkable) {
        dbusmenu_menuitem_property_set(e.exported, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
      }
      g_object_set_data_full(G_OBJECT(e.exported), "qm-item", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(e.exported, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                       G_CALLBACK(&StatusNotifierTray::on_exported_activate), this);
      dbusmenu_menuitem_child_append(root_, e.exported);
      g_object_unref(e.exported);  // the root holds it
      show_check(e);
    }
    // GTK 3 widgets start hidden. For a menu this shows the rows only; the menu itself appears
    // when it is popped up.
    gtk_widget_show_all(menu_);
  }

  // Puts the entry's mark on both menus; setting the GTK item's state
  // activates it, which is no click.
  void show_check(Entry& e) {
    // A plain item's widget is no GtkCheckMenuItem, so the cast below would be wrong for it.
    if (!e.checkable) return;
    // GTK emits the signal inside the set_active call, so raising the flag around that one call is
    // enough. No signal comes when the state is already right.
    updating_ = true;
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(e.widget), e.checked);
    updating_ = false;
    dbusmenu_menuitem_property_set_int(e.exported, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                       e.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                 : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
  }

  // A click from either menu: the mark flips before the handler runs.
  void clicked(const std::string& id) {
    // The id must outlive the handler call below; both callers pass a temporary string that lasts
    // until this returns.
    auto* e = find(id);
    if (!e) return;
    if (e->checkable) {
      e->checked = !e->checked;
      // After a click in the GTK menu the widget already shows this state and only the exported
      // copy changes; after a click in the panel both do.
      show_check(*e);
    }
    // Runs last, so a handler that asks checked() gets the new mark.
    if (handlers_.on_menu) handlers_.on_menu(id);
  }

  static void on_gtk_activate(GtkMenuItem* mi, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    // show_check is setting the widget, so the signal is an echo of our own change.
    if (tray->updating_) return;
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "qm-item"));
    if (!id) return;
    // GTK has flipped its own item already: start from the mark before it.
    if (auto* e = tray->find(id); e && e->checkable) {
      // With the mark off, a click makes the widget active, so this stores false and clicked()
      // flips it to true. Without this step the result would rest on the entry and the widget
      // having agreed before.
      e->checked = !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(mi));
    }
    tray->clicked(id);
  }

  // Needs no correction like the GTK handler's: the entry still holds the mark from before the
  // click, and clicked() does the flip.
  static void on_exported_activate(DbusmenuMenuitem* mi, guint, gpointer self) {
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), "qm-item"));
    if (id) static_cast<StatusNotifierTray*>(self)->clicked(id);
  }

  void left_click() {
    if (handlers_.on_activate) handlers_.on_activate();
  }

  // Opens at the pointer; the coordinates a panel sends with ContextMenu are not used.
  void popup_menu() { gtk_menu_popup_at_pointer(GTK_MENU(menu_), nullptr); }

  // --- the item on the session bus -------------------------------------------

  static void on_bus(GObject*, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    // On success this hands over a reference, which on_bus_ready stores in bus_ and the destructor
    // releases.
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
      // Cancelled: the tray is gone and `self` with it.
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // Only touched once the error is known not to be a cancellation.
        auto* tray = static_cast<StatusNotifierTray*>(self);
        warn(std::string("托盘：没有会话总线（") + error->message + "），改用 XEmbed 状态图标");
        tray->use_fallback(true);
      }
      g_error_free(error);
      return;
    }
    static_cast<StatusNotifierTray*>(self)->on_bus_ready(bus);
  }

  void on_bus_ready(GDBusConnection* bus) {
    bus_ = bus;
    static const GDBusInterfaceVTable vtable = {&StatusNotifierTray::on_call, &StatusNotifierTray::on_property,
                                                nullptr, {}};
    GError* error = nullptr;
    // The object is exported before the name is requested, so a client that sees the name can
    // already call the item. The setter in the table is null because the interface has no writable
    // property.
    object_id_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable, this, nullptr, &error);
    if (!object_id_) {
      warn(std::string("托盘：无法在会话总线上发布图标（") + error->message + "），改用 XEmbed 状态图标");
      g_error_free(error);
      use_fallback(true);
      return;
    }
    // Shared by all trays of the process, so each gets a bus name of its own: with process id
    // 4242, the first is org.kde.StatusNotifierItem-4242-1 and the next ends in -2.
    static std::atomic<int> counter{0};
    service_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    own_id_ = g_bus_own_name_on_connection(bus_, service_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                           &StatusNotifierTray::on_name_acquired, &StatusNotifierTray::on_name_lost,
                                           this, nullptr);
  }

  static void on_name_acquired(GDBusConnection*, const gchar*, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    // A name can be lost and acquired again; the watch from the first time is still running then,
    // and a second would register the item twice.
    if (tray->watch_id_) return;
    // Started only once the name is ours, since registration sends that name. The watch reports
    // the present state soon after it starts, so a session without a watcher reaches
    // on_watcher_gone without waiting for a change.
    tray->watch_id_ = g_bus_watch_name_on_connection(tray->bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                     &StatusNotifierTray::on_watcher_up,
                                                     &StatusNotifierTray::on_watcher_gone, self, nullptr);
  }

  static void on_name_lost(GDBusConnection*, const gchar* name, gpointer self) {
    warn(std::string("托盘：总线名 ") + name + " 不可用，改用 XEmbed 状态图标");
    static_cast<StatusNotifierTray*>(self)->use_fallback(true);
  }

  // Runs for each watcher that appears, so one that restarts gets the item registered again.
  static void on_watcher_up(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    // The watcher's bus name is also its interface name, hence kWatcherName twice. The call does
    // not block, and the answer arrives in on_registered.
    g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", tray->service_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           kRegisterTimeoutMs, tray->cancel_, &StatusNotifierTray::on_registered, self);
  }

  static void on_registered(GObject* bus, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (!answer) {
      // A cancelled call means the destructor has run, so self is not used on that path.
      if (!g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        warn(std::string("托盘：StatusNotifierWatcher 拒绝登记（") + error->message + "），改用 XEmbed 状态图标");
        static_cast<StatusNotifierTray*>(self)->use_fallback(true);
      }
      g_error_free(error);
      return;
    }
    g_variant_unref(answer);
    static_cast<StatusNotifierTray*>(self)->use_fallback(false);
  }

  // Reached both when no watcher is there at the start and when a running one leaves. The watch
  // goes on, so a later watcher leads back to on_watcher_up.
  static void on_watcher_gone(GDBusConnection*, const gchar*, gpointer self) {
    base::log(base::LogLevel::Info, "app_lib::tray", "托盘：会话中没有 StatusNotifierWatcher，改用 XEmbed 状态图标");
    static_cast<StatusNotifierTray*>(self)->use_fallback(true);
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    // Answer first: the handlers may take a moment (showing a window).
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(method, "Activate") == 0) {
      tray->left_click();
    } else if (g_strcmp0(method, "ContextMenu") == 0) {
      tray->popup_menu();
    }
    // SecondaryActivate and Scroll have no action.
  }

  // Returns a new floating variant for each request, which GDBus takes over.
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                               gpointer self) {
    auto* tray = static_cast<StatusNotifierTray*>(self);
    const auto& c = tray->config_;
    const std::string_view n(name);
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(c.id.c_str());
    if (n == "Title") return g_variant_new_string(c.tooltip.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "WindowId") return g_variant_new_int32(0);
    if (n == "IconName") return g_variant_new_string(tray->icon_name_.c_str());
    // The picture is read from disk and converted on each request; nothing is cached.
    if (n == "IconPixmap") return pixmap_of(c.icon);
    // An empty path gives an empty pixmap list. These need their own branch, because the empty
    // string at the end would have the wrong type.
    if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap") return pixmap_of({});
    if (n == "ToolTip") {
      // The fields are icon name, pixmaps, title and body. The tooltip text goes out as the title
      // and the body stays empty.
      return g_variant_new("(s@a(iiay)ss)", tray->icon_name_.c_str(), pixmap_of({}), c.tooltip.c_str(), "");
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    // The interface declares type "o", so this must be an object path and not a plain string.
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    // Suits string properties only; a property of another type needs a branch above.
    return g_variant_new_string("");  // IconThemePath, the overlay and attention names
  }

  // --- the stand-in XEmbed icon ------------------------------------------------

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  void use_fallback(bool on) {
    // Hiding keeps the icon and its handlers for the next time. Repeated calls with the same value
    // do no harm, and hiding before an icon was ever made does nothing.
    if (!on) {
      if (status_icon_) gtk_status_icon_set_visible(status_icon_, FALSE);
      return;
    }
    // Made on first need, so a session that accepts the registration straight away never creates
    // one.
    if (!status_icon_) {
      status_icon_ = config_.icon.empty() ? gtk_status_icon_new_from_icon_name(icon_name_.c_str())
                                          : gtk_status_icon_new_from_file(config_.icon.c_str());
      if (!config_.tooltip.empty()) gtk_status_icon_set_tooltip_text(status_icon_, config_.tooltip.c_str());
      gtk_status_icon_set_title(status_icon_, config_.tooltip.c_str());
      g_signal_connect(status_icon_, "activate", G_CALLBACK(+[](GtkStatusIcon*, gpointer self) {
                         static_cast<StatusNotifierTray*>(self)->left_click();
                       }),
                       this);
      g_signal_connect(status_icon_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer self) {
                         auto* tray = static_cast<StatusNotifierTray*>(self);
                         // The icon is not a widget the menu could be attached to, so GTK's own
                         // positioning function places the menu by it, with the button and time of
                         // the click.
                         gtk_menu_popup(GTK_MENU(tray->menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon,
                                        button, time);
                       }),
                       this);
    }
    gtk_status_icon_set_visible(status_icon_, TRUE);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS

  TrayConfig config_;
  TrayHandlers handlers_;
  std::string icon_name_;
  // Keyed and sorted by id; the order of the rows lives in the menus themselves. Filled only by
  // build_menus.
  std::map<std::string, Entry> items_;
  GtkWidget* menu_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  DbusmenuServer* server_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  GCancellable* cancel_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  // Set just before the name is requested, and sent to the watcher on registration.
  std::string service_;
  guint object_id_ = 0;
  guint own_id_ = 0;
  guint watch_id_ = 0;
  GtkStatusIcon* status_icon_ = nullptr;
  // True only while show_check sets a widget; on_gtk_activate ignores signals during that time.
  bool updating_ = false;
};

}  // namespace

tl::expected<std::unique_ptr<Tray>, ShellError> make_status_notifier_tray(TrayConfig config, TrayHandlers handlers) {
  if (config.id.empty()) return tl::unexpected(ShellError{"tray id is empty"});
  return std::make_unique<StatusNotifierTray>(std::move(config), std::move(handlers));
}

}  // namespace shell::internal
