#pragma once
// The native end of the page bridge, shared by both shells: it checks each
// page call against the window's permissions and routes it to the program's
// handler, a plugin command or one of the shell's own commands.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "shell.h"

namespace shell::internal {

// What a shell does for the bridge's built-in commands (main thread).
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  virtual tl::expected<void, ShellError> start_dragging(const std::string& window) = 0;
  // direction: "East", "North", "NorthEast", "NorthWest", "South",
  // "SouthEast", "SouthWest", "West".
  virtual tl::expected<void, ShellError> start_resize_dragging(const std::string& window,
                                                               const std::string& direction) = 0;
  // Answers the chosen path, or null when cancelled.
  virtual void save_dialog(const std::string& window, const nlohmann::json& options,
                           Reply reply) = 0;
  // A window's page reported its first paint (once per window).
  virtual void first_painted(const std::string& window) {}
};

bool is_resize_direction(std::string_view direction);

class Bridge {
 public:
  explicit Bridge(BridgeHost& host) : host_(host) {}

  void set_permissions(Permissions permissions) { permissions_ = std::move(permissions); }
  void set_app_handler(IpcHandler handler) { app_handler_ = std::move(handler); }
  void add_plugin_command(std::string key, IpcHandler handler) {
    plugins_[std::move(key)] = std::move(handler);
  }

  // Main thread. Every call is answered through `reply`, exactly once.
  void handle(const IpcRequest& request, Reply reply);
  // Main thread: a message text that `window`'s page posted (bridge_message.h).
  // A call it carries is answered through `answer` with its id, exactly once;
  // a text that carries no call is dropped (answers false).
  using MessageAnswer =
      std::function<void(std::uint64_t id, tl::expected<nlohmann::ordered_json, nlohmann::ordered_json>)>;
  bool handle_message(const std::string& window, std::string_view text, MessageAnswer answer);

  // Any thread: whether `window` has a live listener for `event`.
  bool listens(const std::string& window, std::string_view event) const;
  // A page was (re)loaded or closed: its listeners are gone.
  void forget_listeners(const std::string& window);

 private:
  void listen(const IpcRequest& request, const Reply& reply);
  void unlisten(const IpcRequest& request, const Reply& reply);
  void first_paint(const IpcRequest& request, const Reply& reply);

  BridgeHost& host_;
  Permissions permissions_;
  IpcHandler app_handler_;
  std::map<std::string, IpcHandler> plugins_;
  std::set<std::string> painted_;  // windows whose first paint was logged

  mutable std::mutex listeners_mutex_;
  std::map<std::string, std::map<std::uint64_t, std::string>> listeners_;  // window → id → event
  std::uint64_t next_listener_ = 1;
};

}  // namespace shell::internal
