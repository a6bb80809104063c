// The tray icon and its menu: bring back the main window, stop a
// transcription, show or hide and lock or unlock the overlay, quit.
#include "desktop.h"
#include "log.h"

namespace desktop {
namespace {

auto log() { return settings::logger("app_lib::tray"); }

constexpr std::string_view kLockItem = "overlay_locked";

std::filesystem::path tray_icon_path(const Desktop& d) {
  // The installed tray picture; without it the themed application icon.
  auto candidate = d.folders().resources / "icons" / "quillmere-tray.png";
  std::error_code ec;
  if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  log()->warn("托盘模板图加载失败，退回应用图标（在菜单栏里可能显示异常）");
  return {};
}

void stop_from_tray(Desktop& d) {
  auto* s = d.services().session;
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

void lock_from_tray(Desktop& d, bool checked) {
  auto mode = checked ? settings::OverlayMode::Locked : settings::OverlayMode::Edit;
  if (auto r = d.overlay().set_mode(mode); !r) {
    log()->error("{}", r.error());
    sync_tray_lock_check(d, d.overlay().config().mode);
  }
}

void quit_from_tray(Desktop& d) {
  // Capture threads must not be cut off mid-write: stop the session and give
  // its teardown a bounded wait before the process ends.
  if (auto* s = d.services().session; s && s->is_running()) {
    (void)s->stop();
    if (!s->wait_for_teardown(d.services().quit_teardown_bound)) {
      log()->warn("退出前等待会话收尾超时，直接退出");
    }
  }
  if (d.services().quit_app) d.shell().post(d.services().quit_app);
}

}  // namespace

tl::expected<void, std::string> build_tray(Desktop& d) {
  bool locked = d.overlay().config().mode == settings::OverlayMode::Locked;
  shell::TrayConfig config;
  config.id = "quillmere-tray";
  config.tooltip = "Quillmere 岚记";
  config.icon = tray_icon_path(d);
  config.items = {
      {"show_main", "显示主窗口", false, false, false},
      {"stop_session", "停止转写", false, false, false},
      {"toggle_overlay", "显示 / 隐藏悬浮窗", false, false, true},
      {std::string(kLockItem), "点击穿透（锁定）", true, locked, false},
      {"quit", "退出 Quillmere", false, false, true},
  };
  shell::TrayHandlers handlers;
  handlers.on_menu = [&d](const std::string& item) { on_tray_menu_event(d, item); };
  handlers.on_activate = [&d] {
    if (d.services().reveal_main_window) d.services().reveal_main_window();
  };
  tl::expected<void, std::string> result = tl::unexpected(std::string("main thread unavailable"));
  d.shell().run_on_main([&] {
    auto tray = d.shell().create_tray(std::move(config), std::move(handlers));
    if (!tray) {
      result = tl::unexpected(tray.error().text);
      return;
    }
    d.tray() = std::move(*tray);
    d.mark_tray_built();
    result = {};
  });
  return result;
}

void on_tray_menu_event(Desktop& d, const std::string& item) {
  if (item == "quit") {
    d.post_action([&d] { quit_from_tray(d); });
  } else if (item == "show_main") {
    if (d.services().reveal_main_window) d.services().reveal_main_window();
  } else if (item == "stop_session") {
    d.post_action([&d] { stop_from_tray(d); });
  } else if (item == "toggle_overlay") {
    d.post_action([&d] {
      if (auto r = d.overlay().toggle_visibility(); !r) log()->error("{}", r.error());
    });
  } else if (item == kLockItem) {
    // The click has flipped the mark already; read it here, on the main thread.
    bool checked = false;
    if (d.has_tray() && d.tray()) {
      auto c = d.tray()->checked(kLockItem);
      checked = c.value_or(false);
    }
    d.post_action([&d, checked] { lock_from_tray(d, checked); });
  } else {
    log()->debug("未处理的托盘菜单项：{}", item);
  }
}

void sync_tray_lock_check(Desktop& d, settings::OverlayMode mode) {
  if (!d.has_tray()) return;
  d.shell().run_on_main([&] {
    if (!d.tray()) return;
    if (auto r = d.tray()->set_checked(kLockItem, mode == settings::OverlayMode::Locked); !r) {
      log()->error("同步托盘勾选态失败：{}", r.error().text);
    }
  });
}

}  // namespace desktop
