// The desktop context: the services the commands reach, composed with the
// overlay, the tray, the hotkeys and the thread that runs their actions.
#include "desktop/desktop.h"
#include "logging/log.h"

namespace desktop {

Desktop::Desktop(Services services)
    : services_(std::move(services)),
      overlay_(*services_.shell, services_.folders, services_.telemetry),
      tray_(services_, overlay_, actions_),
      hotkeys_(*services_.shell, services_.folders, overlay_, tray_, actions_) {
  if (!services_.executable) {
    services_.executable = []() -> std::optional<std::filesystem::path> {
      std::error_code ec;
      auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return std::nullopt;
      return p;
    };
  }
}

Desktop::~Desktop() { stop_background(); }

void Desktop::stop_background() {
  overlay_.stop_watcher();
  actions_.stop();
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

void Desktop::post_action(base::Task action) { actions_.post(std::move(action)); }

}  // namespace desktop
