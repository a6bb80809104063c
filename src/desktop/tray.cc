// The tray icon and its menu.
#include "desktop/tray.h"
#include "logging/log.h"

namespace desktop {
namespace {

auto log() { return logging::logger("app_lib::tray"); }

// One id serves the entry in build(), the comparison in on_menu() and the mark lookups through
// icon_, so a click and a mark update reach the same item.
constexpr std::string_view kLockItem = "overlay_locked";

}  // namespace

Tray::Tray(const Services& services, Overlay& overlay, Actions& actions)
    : services_(services), overlay_(overlay), actions_(actions) {}

std::filesystem::path Tray::icon_path() const {
  // The installed tray picture; without it the themed application icon.
  auto candidate = services_.folders.resources / "icons" / "quillmere-tray.png";
  // With the error code overload a folder that cannot be read gives false instead of throwing, so
  // it ends in the same fallback as a missing picture.
  std::error_code ec;
  if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  log()->warn("托盘模板图加载失败，退回应用图标（在菜单栏里可能显示异常）");
  return {};
}

void Tray::stop_session() {
  auto* s = services_.session;
  if (!s) {
    log()->error("托盘停止转写失败：{}", "转写组件未就绪");
    return;
  }
  if (auto r = s->stop(); !r) {
    log()->error("托盘停止转写失败：{}", r.error());
    return;
  }
  log()->info("托盘：已请求停止转写");
}

void Tray::lock(bool checked) {
  auto mode = checked ? settings::OverlayMode::Locked : settings::OverlayMode::Edit;
  if (auto r = overlay_.set_mode(mode); !r) {
    log()->error("{}", r.error());
    // The click has already flipped the mark, so a refused mode change would leave the menu
    // showing a state the overlay is not in. This puts the mark back to the mode still in the
    // overlay's config.
    sync_lock_check(overlay_.config().mode);
  }
}

void Tray::quit() {
  // Capture threads must not be cut off mid-write: stop the session and give
  // its teardown a bounded wait before the process ends.
  if (auto* s = services_.session; s && s->is_running()) {
    (void)s->stop();
    // The wait has an upper bound so that a stuck teardown cannot keep the program from quitting;
    // on timeout only a warning is logged and the exit goes on.
    if (!s->wait_for_teardown(services_.quit_teardown_bound)) {
      log()->warn("退出前等待会话收尾超时，直接退出");
    }
  }
  if (services_.quit_app) services_.shell->post(services_.quit_app);
}

tl::expected<void, std::string> Tray::build() {
  // Read before the menu is made, so the lock item starts with the mark that fits the overlay's
  // current mode.
  bool locked = overlay_.config().mode == settings::OverlayMode::Locked;
  shell::TrayConfig config;
  config.id = "quillmere-tray";
  config.tooltip = "Quillmere 岚记";
  config.icon = icon_path();
  config.items = {
      {"show_main", "显示主窗口", false, false, false},
      {"stop_session", "停止转写", false, false, false},
      {"toggle_overlay", "显示 / 隐藏悬浮窗", false, false, true},
      {std::string(kLockItem), "点击穿透（锁定）", true, locked, false},
      {"quit", "退出 Quillmere", false, false, true},
  };
  shell::TrayHandlers handlers;
  handlers.on_menu = [this](const std::string& item) { on_menu(item); };
  handlers.on_activate = [this] {
    if (services_.reveal_main_window) services_.reveal_main_window();
  };
  // The result starts as a failure and is overwritten inside the lambda, so a lambda that never
  // ran is reported as an error. The lambda captures locals by reference and must therefore not
  // outlive this call.
  tl::expected<void, std::string> result = tl::unexpected(std::string("main thread unavailable"));
  auto& shell = *services_.shell;
  shell.run_on_main([&] {
    auto icon = shell.create_tray(std::move(config), std::move(handlers));
    if (!icon) {
      result = tl::unexpected(icon.error().text);
      return;
    }
    icon_ = std::move(*icon);
    // Set after icon_ is filled: on_menu() and sync_lock_check() test this flag before they touch
    // icon_.
    built_ = true;
    result = {};
  });
  return result;
}

void Tray::on_menu(const std::string& item) {
  if (item == "quit") {
    actions_.post([this] { quit(); });
  } else if (item == "show_main") {
    if (services_.reveal_main_window) services_.reveal_main_window();
  } else if (item == "stop_session") {
    actions_.post([this] { stop_session(); });
  } else if (item == "toggle_overlay") {
    actions_.post([this] {
      if (auto r = overlay_.toggle_visibility(); !r) log()->error("{}", r.error());
    });
  } else if (item == kLockItem) {
    // The click has flipped the mark already; read it here, on the main thread.
    bool checked = false;
    // A mark that cannot be read counts as unchecked, which makes lock() ask for Edit mode.
    if (built_.load() && icon_) checked = icon_->checked(kLockItem).value_or(false);
    // The mark is captured by value because the posted action may run after this function has
    // returned.
    actions_.post([this, checked] { lock(checked); });
  } else {
    log()->debug("未处理的托盘菜单项：{}", item);
  }
}

void Tray::sync_lock_check(settings::OverlayMode mode) {
  if (!built_.load()) return;
  services_.shell->run_on_main([&] {
    if (!icon_) return;
    if (auto r = icon_->set_checked(kLockItem, mode == settings::OverlayMode::Locked); !r) {
      log()->error("同步托盘勾选态失败：{}", r.error().text);
    }
  });
}

}  // namespace desktop
