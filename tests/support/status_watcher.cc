/*
 * Plays the panel's side of the tray protocol. The constructor connects to the bus, exports the
 * watcher object, starts a thread that serves it, and then asks for the watcher's name. A
 * registration arrives on that thread and is stored in item_ under m_, where wait_item picks it up
 * on the test's thread. With that item the test reads properties, searches the menu and clicks
 * entries, all through call(), which blocks the calling thread for at most wait_ per request.
 */
#include "status_watcher.h"

namespace testing_x11 {
namespace {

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

// Takes ownership of the error and frees it, so a GError must not be used after it was passed
// here. Null gives a fixed text.
std::string take(GError* error) {
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

}  // namespace

StatusWatcher::StatusWatcher(const std::string& bus_address, std::chrono::milliseconds wait) : wait_(wait) {
  GError* error = nullptr;
  bus_ = g_dbus_connection_new_for_address_sync(
      bus_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (!bus_) {
    error_ = "connect: " + take(error);
    return;
  }
  // Calls to the watcher are served on this object's own thread.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  node_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&StatusWatcher::on_call, &StatusWatcher::on_property, nullptr, {}};
  // GDBus delivers an object's calls in the context that is the thread default at registration.
  // Pushing context_ here is what makes on_call and on_property run on thread_ instead of the
  // test's own context.
  g_main_context_push_thread_default(context_);
  object_id_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable, this,
                                                 nullptr, &error);
  g_main_context_pop_thread_default(context_);
  if (!object_id_) {
    error_ = "register: " + take(error);
    return;
  }
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  // The name is requested only after the object is exported and its loop thread started, so an
  // item that reacts to the name appearing finds something that answers.
  GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                                                static_cast<int>(wait_.count()), nullptr, &error);
  if (!owned) {
    error_ = "RequestName: " + take(error);
    return;
  }
  guint32 reply = 0;
  g_variant_get(owned, "(u)", &reply);
  g_variant_unref(owned);
  // Any other reply leaves ok() false, for instance when another watcher already holds the name on
  // this bus.
  owned_ = reply == 1;  // primary owner
  if (!owned_) error_ = "the watcher name is taken";
}

// The constructor can return early at several points, so each member is checked before its
// release. The thread is joined before the loop, the node info and the context it uses are
// released.
StatusWatcher::~StatusWatcher() {
  if (bus_ && object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  if (loop_) {
    g_main_loop_quit(loop_);
    if (thread_.joinable()) thread_.join();
    g_main_loop_unref(loop_);
  }
  if (bus_) {
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }
  if (node_) g_dbus_node_info_unref(node_);
  if (context_) g_main_context_unref(context_);
}

// Runs on thread_. A caller ":1.7" that passes "/org/x/Item" is stored as service ":1.7" with that
// path; one that passes "org.x.Item" is stored under that name with the path
// "/StatusNotifierItem".
void StatusWatcher::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                            GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
  auto* w = static_cast<StatusWatcher*>(self);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    // "&s" lends a pointer into params instead of copying; the strings of RegisteredItem make the
    // copy that outlives this call.
    g_variant_get(params, "(&s)", &arg);
    // A path names an item of the caller; a bus name, the item at the usual path.
    RegisteredItem item{arg && arg[0] == '/' ? sender : arg, arg && arg[0] == '/' ? arg : "/StatusNotifierItem"};
    {
      std::lock_guard lock(w->m_);
      // The first registration wins. Later ones still get a reply but do not replace the item that
      // wait_item hands out.
      if (!w->item_) w->item_ = item;
    }
    w->cv_.notify_all();
  }
  // Each invocation needs one reply or the caller waits for its timeout. A host registration gets
  // here too, without anything being recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Also on thread_, hence the lock around item_. Service and path are joined without a separator:
// ":1.7" and "/StatusNotifierItem" become ":1.7/StatusNotifierItem". Before a registration the
// list is empty.
GVariant* StatusWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                     GError**, gpointer self) {
  auto* w = static_cast<StatusWatcher*>(self);
  // A host is reported from the start, because some items show themselves only when a panel is
  // there to display them.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  std::lock_guard lock(w->m_);
  if (!w->item_) return g_variant_new_strv(nullptr, 0);
  std::string entry = w->item_->service + w->item_->path;
  const gchar* items[] = {entry.c_str(), nullptr};
  return g_variant_new_strv(items, 1);
}

std::optional<RegisteredItem> StatusWatcher::wait_item(std::chrono::milliseconds wait) {
  std::unique_lock lock(m_);
  // The predicate covers a registration that came before this wait as well as spurious wakeups. On
  // timeout item_ is still empty, and so is the result.
  cv_.wait_for(lock, wait, [&] { return item_.has_value(); });
  return item_;
}

// The caller owns the returned value and must unref it. A freshly built params is floating and is
// consumed by the call, so callers do not release it. Without a reply_type, a reply of whatever
// type is accepted.
GVariant* StatusWatcher::call(const RegisteredItem& item, const std::string& path, const char* interface,
                              const char* method, GVariant* params, const char* reply_type, std::string* error) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus_, item.service.c_str(), path.c_str(), interface, method, params,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            static_cast<int>(wait_.count()), nullptr, &e);
  if (!r && error) *error = std::string(method) + ": " + take(e);
  else if (!r) take(e);
  return r;
}

// Get wraps the value in a variant, so the reply is unpacked once. The inner value holds its own
// reference, stays valid after the reply is released, and belongs to the caller.
GVariant* StatusWatcher::property(const RegisteredItem& item, const char* name, std::string* error) {
  GVariant* r = call(item, item.path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)", error);
  if (!r) return nullptr;
  GVariant* inner = nullptr;
  g_variant_get(r, "(v)", &inner);
  g_variant_unref(r);
  return inner;
}

std::optional<int> StatusWatcher::menu_item(const RegisteredItem& item, const std::string& label,
                                            std::string* layout_text) {
  // The menu may be exported a moment after the item registers (much later
  // on a loaded machine): ask until the item is listed.
  const auto give_up = std::chrono::steady_clock::now() + wait_;
  for (;;) {
    // The search comes before the deadline check, so it runs at least once. layout_text is
    // rewritten on each try and ends up describing the last one, either the printed layout or the
    // error.
    if (auto id = menu_item_once(item, label, layout_text)) return id;
    if (std::chrono::steady_clock::now() > give_up) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// One attempt: reads the menu's path from the item, fetches the layout and compares labels. Only
// direct children of the root are searched, so an entry in a submenu is not found, and the label
// must match exactly.
std::optional<int> StatusWatcher::menu_item_once(const RegisteredItem& item, const std::string& label,
                                                 std::string* layout_text) {
  std::string error;
  GVariant* menu = property(item, "Menu", &error);
  if (!menu) {
    if (layout_text) *layout_text = error;
    return std::nullopt;
  }
  std::string path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  GVariant* layout = call(item, path, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))", &error);
  if (!layout) {
    if (layout_text) *layout_text = error;
    return std::nullopt;
  }
  if (layout_text) {
    gchar* text = g_variant_print(layout, TRUE);
    *layout_text = text;
    g_free(text);
  }
  std::optional<int> found;
  // Child 1 of the reply is the root node, after the revision number. A node is (id, properties,
  // children), so child 2 of the root is the array of entries, each boxed in a variant.
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children) && !found; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(child, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(child, 1);
    const gchar* text = nullptr;
    // An entry without a label, such as a separator, fails the lookup and is passed over. The text
    // points into props, so it is compared before props is released.
    if (g_variant_lookup(props, "label", "&s", &text) && label == text) found = id;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return found;
}

// Asks for the menu path again, so it needs only the item and an id from menu_item. True means the
// item replied to the event, not that the action behind it has finished.
bool StatusWatcher::click(const RegisteredItem& item, int id, std::string* error) {
  std::string path;
  if (GVariant* menu = property(item, "Menu", error)) {
    path = g_variant_get_string(menu, nullptr);
    g_variant_unref(menu);
  } else {
    return false;
  }
  GVariant* r = call(item, path, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, error);
  if (r) g_variant_unref(r);
  return r != nullptr;
}

}  // namespace testing_x11
