// The desktop context: the services the commands reach, the overlay and
// hotkey states, and the thread that runs tray and hotkey actions in order.
#include "desktop/desktop.h"
#include "logging/log.h"

namespace desktop {

settings::OverlayConfig OverlayState::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}
void OverlayState::set_config(settings::OverlayConfig c) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(c);
}
void OverlayState::set_mode(settings::OverlayMode m) {
  std::lock_guard lock(config_mutex_);
  config_.mode = m;
}
void OverlayState::set_enable(bool on) {
  std::lock_guard lock(config_mutex_);
  config_.enable = on;
}
bool OverlayState::set_click_through_cache(bool flag) {
  std::lock_guard lock(click_mutex_);
  if (click_through_ == flag) return false;
  click_through_ = flag;
  return true;
}
void OverlayState::forget_click_through() {
  std::lock_guard lock(click_mutex_);
  click_through_.reset();
}

Desktop::Desktop(Services services) : services_(std::move(services)) {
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
        logging::logger("app_lib::commands")->error("托盘/热键动作异常：{}", e.what());
      } catch (...) {
        logging::logger("app_lib::commands")->error("托盘/热键动作异常");
      }
    }
  });
}

Desktop::~Desktop() { stop_background(); }

void Desktop::stop_background() {
  stopping_ = true;
  watcher_stop_.close();
  actions_.close();
  action_thread_.join();
  watcher_.join();
}

void Desktop::set_log_dir(std::filesystem::path dir) {
  std::lock_guard lock(log_dir_mutex_);
  log_dir_ = std::move(dir);
}
std::filesystem::path Desktop::log_dir() const {
  std::lock_guard lock(log_dir_mutex_);
  return log_dir_;
}

bool Desktop::with_window(std::string_view label, const std::function<void(shell::Window*)>& fn) {
  std::string name(label);
  return shell().run_on_main([&] { fn(shell().window(name)); });
}

void Desktop::emit(std::string_view event, const nlohmann::ordered_json& payload) { shell().emit(event, payload); }

void Desktop::track(std::string_view event, const telemetry::Properties& properties) {
  if (services_.telemetry) services_.telemetry->track(event, properties);
}

void Desktop::post_action(base::Task action) { actions_.send(std::move(action)); }

void Desktop::start_geometry_watcher_thread(std::shared_ptr<base::Clock> clock) {
  if (watcher_.joinable()) return;
  watcher_ = base::NamedThread("overlay-geometry", [this, clock] {
    std::optional<settings::WindowGeometry> last = overlay_geometry(*this);
    for (;;) {
      // A manual clock paces tests; the real one waits on the stop signal so
      // that shutting down never waits out the 2 s.
      if (clock != base::system_clock()) {
        clock->sleep_for(std::chrono::seconds(2));
      } else {
        std::optional<int> none;
        if (watcher_stop_.recv_for(std::chrono::seconds(2), none) != base::RecvStatus::TimedOut) break;
      }
      if (stopping_.load()) break;
      watch_geometry_step(*this, last);
    }
  });
}

}  // namespace desktop
