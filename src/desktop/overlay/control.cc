// The overlay window's behaviour: interaction mode (click-through), shown or
// hidden, appearance and height, applied at start-up and saved on change.
#include "desktop/overlay/overlay.h"
#include "desktop/overlay/placement.h"
#include "logging/log.h"

namespace desktop {
namespace {

// Drives the overlay window and keeps it in step with the configuration in memory, the saved
// preferences and the listeners of the overlay events. A mode or visibility change goes to the
// window first, on the main thread; once that has worked, the configuration is updated under its
// mutex, saved and broadcast. Errors inside the main-thread lambdas travel out through captured
// locals. init() applies everything at start-up without saving and ends by starting the geometry
// watcher.
auto log() { return logging::logger("app_lib::overlay"); }

std::string missing_window() { return "悬浮窗（label=" + std::string(kOverlayLabel) + "）不存在"; }

// The overlay's own saves: one locked load-change-normalise-save each, so a
// geometry save and an appearance save never undo each other.
void save_overlay(const os::KnownFolders& folders, const settings::PrefsEdit& edit, std::string_view failure_prefix,
                  std::string_view failure_suffix) {
  // A failed save is only logged: the change is already in force, so the caller still reports
  // success, and it is merely lost at the next start.
  if (auto r = settings::update_prefs(folders, edit); !r) {
    log()->error("{}{}{}", failure_prefix, r.error(), failure_suffix);
  }
}

}  // namespace

Overlay::Overlay(shell::Shell& shell, os::KnownFolders folders, telemetry::Telemetry* telemetry)
    : shell_(shell), folders_(std::move(folders)), telemetry_(telemetry) {}

// The watcher thread calls back into this object, so it is stopped before any member is destroyed.
Overlay::~Overlay() { stop_watcher(); }

settings::OverlayConfig Overlay::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

void Overlay::set_config(settings::OverlayConfig c) {
  std::lock_guard lock(config_mutex_);
  config_ = std::move(c);
}

bool Overlay::cache_click_through(bool flag) {
  std::lock_guard lock(click_mutex_);
  // An empty optional equals neither true nor false, so the first request, and the first after
  // forget_click_through(), gets through to the window.
  if (click_through_ == flag) return false;
  click_through_ = flag;
  return true;
}

void Overlay::forget_click_through() {
  std::lock_guard lock(click_mutex_);
  click_through_.reset();
}

bool Overlay::on_window(const std::function<void(shell::Window*)>& fn) {
  // `fn` is not called at all if the shell does not run the lambda, which is why callers preset
  // their locals, such as `exists` to false.
  return shell_.run_on_main([&] { fn(shell_.window(std::string(kOverlayLabel))); });
}

void Overlay::broadcast_state() {
  // Written as text, the record keeps its own key order.
  shell_.emit("overlay://state", nlohmann::ordered_json::parse(settings::overlay_config_to_compact_json(config())));
}

tl::expected<void, std::string> Overlay::apply_mode(settings::OverlayMode mode) {
  bool flag = mode == settings::OverlayMode::Locked;
  std::optional<std::string> error;
  bool exists = false;
  on_window([&](shell::Window* w) {
    if (!w) return;
    exists = true;
    // The window already has this flag, so the call to it is skipped; `exists` is set by then and
    // the mode is still recorded below.
    if (!cache_click_through(flag)) return;
    if (auto r = w->set_ignore_cursor_events(flag); !r) {
      // The cache took the new flag before the window was asked. Left in place after a failure, it
      // would make a retry look done and skip the window.
      forget_click_through();
      error = "设置鼠标穿透失败：" + r.error().text + "（mode=" + std::string(settings::to_text(mode)) + "）";
    }
  });
  if (!exists) return tl::unexpected(missing_window());
  if (error) return tl::unexpected(*error);
  // Taken only after the main-thread call has returned, so the main thread is never blocked on
  // this mutex by a thread that is itself waiting for it.
  std::lock_guard lock(config_mutex_);
  config_.mode = mode;
  return {};
}

tl::expected<settings::OverlayMode, std::string> Overlay::set_mode(settings::OverlayMode mode) {
  if (auto r = apply_mode(mode); !r) return tl::unexpected(r.error());
  // The edit touches the mode alone, so the other overlay values in the file stay as they are.
  save_overlay(folders_, [mode](settings::Preferences& p) { p.overlay.mode = mode; }, "悬浮窗交互模式保存失败：",
               "（重启后会回到上次落盘的模式）");
  broadcast_state();
  return mode;
}

tl::expected<bool, std::string> Overlay::toggle_visibility() {
  std::optional<std::string> error;
  bool exists = false, now_visible = false;
  on_window([&](shell::Window* w) {
    if (!w) return;
    exists = true;
    // The window's real state decides, not config_.enable: if showing it failed at start-up, the
    // next toggle shows it instead of hiding it.
    if (w->is_visible()) {
      if (auto r = w->hide(); !r) error = "隐藏悬浮窗失败：" + r.error().text;
      now_visible = false;
    } else {
      if (auto r = w->show(); !r) error = "显示悬浮窗失败：" + r.error().text;
      now_visible = true;
    }
  });
  if (!exists) return tl::unexpected(missing_window());
  // now_visible is set even when the hide or show failed, so it must not be used before this
  // check.
  if (error) return tl::unexpected(*error);
  {
    std::lock_guard lock(config_mutex_);
    config_.enable = now_visible;
  }
  save_overlay(folders_, [now_visible](settings::Preferences& p) { p.overlay.enable = now_visible; },
               "悬浮窗可见性保存失败：", "（重启后会回到上次落盘的状态）");
  broadcast_state();
  shell_.emit("overlay://visibility", now_visible);
  if (telemetry_) telemetry_->track("overlay_toggled", telemetry::Properties{{"visible", now_visible ? 1 : 0}});
  return now_visible;
}

bool Overlay::is_visible() {
  bool visible = false;
  on_window([&](shell::Window* w) { visible = w && w->is_visible(); });
  return visible;
}

tl::expected<settings::OverlayConfig, std::string> Overlay::update_config(settings::OverlayConfig c) {
  // Normalised first, so that the comparisons, the window and the file all work with the final
  // values.
  auto next = settings::normalize_overlay_config(std::move(c));
  auto previous = config();
  if (next.mode != previous.mode) {
    // Comes before set_config: if the window refuses the mode, the whole previous configuration
    // stays in force and nothing is saved.
    if (auto r = apply_mode(next.mode); !r) return tl::unexpected(r.error());
  }
  set_config(next);
  // Other changes, such as a colour, leave the height alone, so a size the user dragged survives
  // them.
  if (next.font_size != previous.font_size || next.max_lines != previous.max_lines) fit_to_lines(next);
  save_overlay(folders_, [next](settings::Preferences& p) { p.overlay = next; }, "悬浮窗配置保存失败，本次调整不会被记住：", "");
  broadcast_state();
  return next;
}

tl::expected<nlohmann::ordered_json, std::string> Overlay::status() {
  bool exists = false, visible = false;
  on_window([&](shell::Window* w) {
    exists = w != nullptr;
    visible = w && w->is_visible();
  });
  if (!exists) return tl::unexpected(missing_window());
  // An in-memory value: its keys sorted.
  nlohmann::json out{{"clickThrough", config().mode == settings::OverlayMode::Locked},
                     {"label", kOverlayLabel},
                     {"visible", visible}};
  // Read in a separate main-thread call; when it fails, the key is left out and the rest of the
  // status is still answered.
  if (auto g = geometry()) {
    out["geometry"] = nlohmann::json{
        {"height", g->size.height}, {"width", g->size.width}, {"x", g->position.x}, {"y", g->position.y}};
  }
  return out;
}

void Overlay::fit_to_lines(const settings::OverlayConfig& c) {
  bool exists = false;
  std::optional<Rect> monitor;
  on_window([&](shell::Window* w) {
    exists = w != nullptr;
    if (!w) return;
    // Without a current monitor the optional stays empty and fit_height has to do without its
    // bounds.
    if (auto m = w->current_monitor()) monitor = Rect{m->position.x, m->position.y, m->size.width, m->size.height};
  });
  if (!exists) return;
  auto g = geometry();
  if (!g) {
    log()->warn("读取悬浮窗尺寸失败，跳过按行数调整高度");
    return;
  }
  Rect current{g->position.x, g->position.y, static_cast<std::int32_t>(g->size.width),
               static_cast<std::int32_t>(g->size.height)};
  Rect next = fit_height(current, monitor, overlay_target_height(c.font_size, c.max_lines));
  if (next.height == current.height) return;
  on_window([&](shell::Window* w) {
    if (!w) return;
    // The new height can bring a new top edge with it. A failed move is logged and the resize is
    // still tried.
    if (next.y != current.y) {
      if (auto r = w->set_position({next.x, next.y}); !r) log()->warn("调整悬浮窗位置失败：{}", r.error().text);
    }
    if (auto r = w->set_size({next.width, next.height}); !r) {
      log()->warn("按行数调整悬浮窗高度失败：{}", r.error().text);
      return;
    }
    log()->info("悬浮窗高度已按设置调整 font_size={} max_lines={} height={}", c.font_size, c.max_lines, next.height);
  });
}

tl::expected<void, std::string> Overlay::init(const settings::OverlayConfig& c,
                                              const std::optional<settings::WindowGeometry>& saved,
                                              std::shared_ptr<base::Clock> clock) {
  bool exists = false;
  on_window([&](shell::Window* w) { exists = w != nullptr; });
  if (!exists) return tl::unexpected(missing_window());
  // Placed before the window is shown further down, so it appears where the user left it.
  restore_geometry(saved);
  set_config(settings::normalize_overlay_config(c));
  auto config = this->config();
  // A saved geometry carries the user's own height and wins; only without one is the height worked
  // out from font size and line count.
  if (!saved) fit_to_lines(config);
  bool flag = config.mode == settings::OverlayMode::Locked;
  std::optional<std::string> error;
  on_window([&](shell::Window* w) {
    if (!w) {
      error = missing_window();
      return;
    }
    // Sent without asking the cache, which knows nothing yet. The flag is cached only after
    // success, so a later request for the same mode can skip the window.
    if (auto r = w->set_ignore_cursor_events(flag); !r) error = "设置鼠标穿透失败：" + r.error().text;
  });
  if (error) return tl::unexpected(*error);
  cache_click_through(flag);
  broadcast_state();
  log()->info("悬浮窗外观已应用 font_size={} opacity={} max_lines={} font_color={} bg_color={} mode={}",
              config.font_size, config.opacity, config.max_lines, config.font_color, config.bg_color,
              settings::to_text(config.mode));
  if (config.enable) {
    std::optional<std::string> shown;
    on_window([&](shell::Window* w) {
      if (!w) return;
      if (auto r = w->show(); !r) shown = "显示悬浮窗失败：" + r.error().text;
    });
    // Not fatal: start-up goes on, and the watcher still starts.
    if (shown) log()->error("悬浮窗启动显示失败：{}（可在悬浮窗页手动显示）", *shown);
  }
  // Comes last, so that the watcher's first reading is the geometry after restoring and fitting.
  start_watcher(std::move(clock));
  return {};
}

}  // namespace desktop
