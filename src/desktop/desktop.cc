// The desktop context: the services the commands reach, the overlay, the
// hotkey state, and the thread that runs tray and hotkey actions in order.
#include "desktop.h"
#include "log.h"

namespace desktop {

Desktop::Desktop(Services services)
    : services_(std::move(services)), overlay_(*services_.shell, services_.folders, services_.telemetry) {
  if (!services_.executable) {
    services_.executable = []() -> std::optional<std::filesystem::path> {
      std::error_code ec;
      auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return std::nullopt;
      return p;
    };
  }
  action_thread_ = base::NamedThread("desktop-actions", [this] {
    while (auto action = actions_.recv()) {
      // One failing action must not end the thread that serves every later
      // tray click and hotkey press.
      try {
        (*action)();
      } catch (const std::exception& e) {
        settings::logger("app_lib::commands")->error("托盘/热键动作异常：{}", e.what());
      } catch (...) {
        settings::logger("app_lib::commands")->error("托盘/热键动作异常");
      }
    }
  });
}

Desktop::~Desktop() { stop_background(); }

void Desktop::stop_background() {
  overlay_.stop_watcher();
  actions_.close();
  action_thread_.join();
}

void Desktop::set_log_dir(std::filesystem::path dir) {
  std::lock_guard lock(log_dir_mutex_);
  log_dir_ = std::move(dir);
}
std::filesystem::path Desktop::log_dir() const {
  std::lock_guard lock(log_dir_mutex_);
  return log_dir_;
}

void Desktop::emit(std::string_view event, const nlohmann::ordered_json& payload) { shell().emit(event, payload); }

void Desktop::post_action(base::Task action) { actions_.send(std::move(action)); }

}  // namespace desktop
