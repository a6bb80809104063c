/*
 * Routes calls from the pages to whatever answers them and remembers which window listens to which
 * event. A message enters as text in handle_message, is parsed there and goes on to handle, which
 * sends program commands to the app handler and granted plugin commands to the listener methods,
 * the host or a registered plugin. Results and errors go back as JSON through the reply callback,
 * at once or later. The listener table is read and changed under listeners_mutex_.
 */
#include "internal/bridge.h"

#include "internal/bridge_message.h"

#include <array>
#include <chrono>
#include <cstdio>

#include "base/clock.h"
#include "base/log_sink.h"
#include "os.h"

namespace shell::internal {
namespace {

nlohmann::json error_text(std::string text) { return nlohmann::json(std::move(text)); }

}  // namespace

bool is_resize_direction(std::string_view direction) {
  static constexpr std::array<std::string_view, 8> kDirections{
      "East", "North", "NorthEast", "NorthWest", "South", "SouthEast", "SouthWest", "West"};
  for (auto d : kDirections) {
    if (d == direction) return true;
  }
  return false;
}

void Bridge::handle(const IpcRequest& request, Reply reply) {
  // The program's own command is open to both windows; the page's origin was
  // checked before the call got here.
  if (request.command == "dispatch") {
    // A handler that returns false has not taken the command, so the reply is sent here; returning
    // true leaves the answer to the handler, which may give it later.
    if (!app_handler_ || !app_handler_(request, reply)) {
      reply(tl::unexpected(error_text("command dispatch not found")));
    }
    return;
  }
  if (request.command.rfind("plugin:", 0) != 0) {
    if (!app_handler_ || !app_handler_(request, reply)) {
      reply(tl::unexpected(error_text("command " + request.command + " not found")));
    }
    return;
  }
  // This stands before the lookup, so a plugin command without a grant is answered "not allowed"
  // even if it does not exist.
  if (permissions_.grants(request.command, request.window).empty()) {
    reply(tl::unexpected(error_text(request.command + " not allowed on window \"" +
                                    request.window + "\"")));
    return;
  }
  const auto& cmd = request.command;
  if (cmd == "plugin:event|listen") return listen(request, reply);
  if (cmd == "plugin:event|unlisten") return unlisten(request, reply);
  if (cmd == "plugin:window|first_paint") return first_paint(request, reply);
  if (cmd == "plugin:window|start_dragging") {
    auto r = host_.start_dragging(request.window);
    if (r) {
      reply(nlohmann::json(nullptr));
    } else {
      reply(tl::unexpected(error_text(r.error().text)));
    }
    return;
  }
  if (cmd == "plugin:window|start_resize_dragging") {
    // value() throws on anything but an object, hence the test first. A missing direction becomes
    // null and is refused below.
    auto value = request.args.is_object() ? request.args.value("value", nlohmann::json()) : nlohmann::json();
    if (!value.is_string() || !is_resize_direction(value.get<std::string>())) {
      reply(tl::unexpected(error_text("invalid resize direction: " + value.dump())));
      return;
    }
    auto r = host_.start_resize_dragging(request.window, value.get<std::string>());
    if (r) {
      reply(nlohmann::json(nullptr));
    } else {
      reply(tl::unexpected(error_text(r.error().text)));
    }
    return;
  }
  if (cmd == "plugin:dialog|save") {
    auto options = request.args.is_object() ? request.args.value("options", nlohmann::json::object())
                                            : nlohmann::json::object();
    host_.save_dialog(request.window, options, reply);
    return;
  }
  // The built-in names above win over a plugin registered under the same key. A plugin that
  // returns false falls through to the "not found" reply.
  auto plugin = plugins_.find(cmd);
  if (plugin != plugins_.end() && plugin->second(request, reply)) return;
  reply(tl::unexpected(error_text("command " + cmd + " not found")));
}

// Returns false only when no id could be read, since then there is no call to answer; a refused or
// unknown command still returns true.
bool Bridge::handle_message(const std::string& window, std::string_view text, MessageAnswer answer) {
  auto msg = parse_bridge_message(text);
  if (!msg.id) return false;
  const std::uint64_t id = *msg.id;
  if (msg.refusal) {
    answer(id, tl::unexpected(error_text(std::move(*msg.refusal))));
    return true;
  }
  IpcRequest request{window, std::move(msg.cmd), std::move(msg.args)};
  handle(request, [id, answer = std::move(answer)](tl::expected<nlohmann::ordered_json, nlohmann::ordered_json> r) {
    answer(id, std::move(r));
  });
  return true;
}

void Bridge::listen(const IpcRequest& request, const Reply& reply) {
  const auto& args = request.args;
  if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
    reply(tl::unexpected(error_text("listen: missing event name")));
    return;
  }
  auto event = args["event"].get<std::string>();
  if (!permissions_.may_listen(request.window, event)) {
    reply(tl::unexpected(error_text("event " + event + " not allowed on window \"" +
                                    request.window + "\"")));
    return;
  }
  std::uint64_t id = 0;
  {
    // One counter serves all windows, so ids do not repeat between them, and listening twice to
    // one event gives two separate entries. The lock ends before the reply, so the reply may come
    // back into this class.
    std::lock_guard lock(listeners_mutex_);
    id = next_listener_++;
    listeners_[request.window][id] = event;
  }
  reply(nlohmann::json(id));
}

void Bridge::unlisten(const IpcRequest& request, const Reply& reply) {
  const auto& args = request.args;
  if (!args.is_object() || !args.contains("eventId") || !args["eventId"].is_number_unsigned()) {
    reply(tl::unexpected(error_text("unlisten: missing eventId")));
    return;
  }
  {
    std::lock_guard lock(listeners_mutex_);
    auto w = listeners_.find(request.window);
    // Only the caller's own ids are searched: an id of another window, or one already removed,
    // changes nothing and still gets null.
    if (w != listeners_.end()) w->second.erase(args["eventId"].get<std::uint64_t>());
  }
  reply(nlohmann::json(nullptr));
}

void Bridge::first_paint(const IpcRequest& request, const Reply& reply) {
  // The start-up ends when the page shows its real content; a reload (after
  // a crashed web process, say) is no start-up.
  if (painted_.insert(request.window).second) {
    // The monotonic clock is the one a benchmark that timed the launch reads
    // too; the age is for whoever reads the log.
    auto now = base::system_clock()->now().time_since_epoch();
    double monotonic_ms = std::chrono::duration<double, std::milli>(now).count();
    auto age = os::process_age();
    char line[160];
    // snprintf cuts a line longer than 159 bytes instead of overrunning the buffer; an unknown age
    // is logged as -1.
    std::snprintf(line, sizeof line, "首次有效绘制 window=%s since_start_ms=%lld monotonic_ms=%.3f",
                  request.window.c_str(), age ? static_cast<long long>(age->count()) : -1LL, monotonic_ms);
    base::log(base::LogLevel::Info, "app_lib::startup", line);
    host_.first_painted(request.window);
  }
  reply(nlohmann::json(nullptr));
}

bool Bridge::listens(const std::string& window, std::string_view event) const {
  std::lock_guard lock(listeners_mutex_);
  auto w = listeners_.find(window);
  if (w == listeners_.end()) return false;
  for (const auto& [id, e] : w->second) {
    if (e == event) return true;
  }
  return false;
}

// A reloaded page has lost its script callbacks, so its entries go all at once. next_listener_
// runs on, so an old id cannot hit a new listener.
void Bridge::forget_listeners(const std::string& window) {
  std::lock_guard lock(listeners_mutex_);
  listeners_.erase(window);
}

}  // namespace shell::internal
