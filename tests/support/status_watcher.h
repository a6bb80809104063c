#pragma once
// Test support: a stand-in org.kde.StatusNotifierWatcher, as a panel runs one,
// on its own connection to a (private) session bus and its own thread. It
// takes the item's registration and calls the item the way a panel does.

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace testing_x11 {

struct RegisteredItem {
  std::string service;  // the bus name that answers for the item
  std::string path;     // its object path
};

class StatusWatcher {
 public:
  // Connects to `bus_address` and owns the watcher's name; ok() tells.
  explicit StatusWatcher(const std::string& bus_address, std::chrono::milliseconds wait);
  ~StatusWatcher();
  StatusWatcher(const StatusWatcher&) = delete;
  StatusWatcher& operator=(const StatusWatcher&) = delete;

  bool ok() const { return !error_.empty() ? false : owned_; }
  const std::string& error() const { return error_; }
  // The first item that registered, once one has (waits up to `wait`).
  std::optional<RegisteredItem> wait_item(std::chrono::milliseconds wait);

  // A call on the panel's connection; nullptr with `error` set on failure.
  GVariant* call(const RegisteredItem& item, const std::string& path, const char* interface, const char* method,
                 GVariant* params, const char* reply_type, std::string* error);
  // The item's property `name` of org.kde.StatusNotifierItem (nullptr on failure).
  GVariant* property(const RegisteredItem& item, const char* name, std::string* error);
  // The dbusmenu item ids by label, from the item's exported menu; the layout
  // text goes to `layout` for messages.
  std::optional<int> menu_item(const RegisteredItem& item, const std::string& label, std::string* layout);
  // Clicks the dbusmenu item `id` as a panel does.
  bool click(const RegisteredItem& item, int id, std::string* error);

 private:
  std::optional<int> menu_item_once(const RegisteredItem& item, const std::string& label, std::string* layout);
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer self);

  std::chrono::milliseconds wait_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  bool owned_ = false;
  std::string error_;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::optional<RegisteredItem> item_;
};

}  // namespace testing_x11
