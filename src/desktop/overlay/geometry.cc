// The overlay's position and size: read, set, put back at start-up and
// watched every 2 s so the preferences remember where the user left it.
#include <spdlog/fmt/fmt.h>

#include "desktop/overlay/overlay.h"
#include "desktop/overlay/placement.h"
#include "logging/log.h"

namespace desktop {
namespace {

// Remembers where the overlay window stands and puts it back at the next start. At start-up the
// saved geometry is checked against the present monitors by plan_restore and the result is set;
// from then on a thread reads the geometry every two seconds and saves it when it differs from the
// last reading. Window access goes through on_window to the main thread, while the saves run on
// the watcher's thread. stop_watcher() must have joined that thread before the object goes away.
auto log() { return logging::logger("app_lib::overlay::geometry"); }

}  // namespace

std::optional<settings::WindowGeometry> Overlay::geometry() {
  std::optional<settings::WindowGeometry> out;
  on_window([&](shell::Window* w) {
    if (!w) return;
    auto pos = w->outer_position();
    if (!pos) return;
    auto size = w->inner_size();
    if (!size) return;
    // Filled only after both reads worked, so callers never see half a geometry. A negative size
    // is raised to 0 first: cast directly, -1 would become 4294967295.
    out = settings::WindowGeometry{{pos->x, pos->y},
                                   {static_cast<std::uint32_t>(std::max(0, size->width)),
                                    static_cast<std::uint32_t>(std::max(0, size->height))}};
  });
  return out;
}

tl::expected<void, std::string> Overlay::set_geometry(const settings::WindowGeometry& g) {
  // Remains the answer when there is no window or the lambda does not run.
  tl::expected<void, std::string> result = tl::unexpected(std::string("悬浮窗底层窗口不可用"));
  on_window([&](shell::Window* w) {
    if (!w) return;
    if (auto r = w->set_size({static_cast<int>(g.size.width), static_cast<int>(g.size.height)}); !r) {
      result = tl::unexpected("设置悬浮窗尺寸失败：" + r.error().text);
      return;
    }
    if (auto r = w->set_position({g.position.x, g.position.y}); !r) {
      result = tl::unexpected("设置悬浮窗位置失败：" + r.error().text);
      return;
    }
    result = {};
  });
  return result;
}

// No window and an empty monitor list are different answers: restore_geometry gives up on the
// first but passes the second to plan_restore.
std::optional<std::vector<shell::Monitor>> Overlay::monitors_if_window() {
  bool exists = false;
  std::vector<shell::Monitor> monitors;
  on_window([&](shell::Window* w) {
    exists = w != nullptr;
    if (exists) monitors = shell_.monitors();
  });
  if (!exists) return std::nullopt;
  return monitors;
}

void Overlay::restore_geometry(const std::optional<settings::WindowGeometry>& saved) {
  if (!saved) return;
  auto monitors = monitors_if_window();
  if (!monitors) {
    log()->warn("悬浮窗不存在，跳过几何恢复");
    return;
  }
  auto plan = plan_restore(*saved, *monitors);
  if (plan.kind == RestorePlan::Kind::NoMonitor) {
    // Only a warning: the planned geometry is still applied below.
    log()->warn("拿不到任何显示器信息，无法校验悬浮窗位置");
  } else if (plan.kind == RestorePlan::Kind::MovedToPrimary && !(plan.geometry == *saved)) {
    log()->warn("记录的位置不在任何屏幕上（多半是拔了显示器），已搬回可见区域 saved_x={} saved_y={}",
                saved->position.x, saved->position.y);
  }
  const auto& g = plan.geometry;
  if (auto r = set_geometry(g); !r) {
    log()->error("{}", r.error());
    return;
  }
  log()->info("悬浮窗几何已恢复 x={} y={} w={} h={}", g.position.x, g.position.y, g.size.width, g.size.height);
}

void Overlay::save_geometry(const settings::WindowGeometry& g) {
  auto saved = settings::update_prefs_overlay_geometry(folders_, g);
  if (!saved) {
    log()->error("悬浮窗位置保存失败，下次启动不会记住它：{}", saved.error());
    return;
  }
  log()->debug("悬浮窗几何已保存 x={} y={} w={} h={}", g.position.x, g.position.y, g.size.width, g.size.height);
}

void Overlay::watch_geometry_step(std::optional<settings::WindowGeometry>& last) {
  // Only a window on screen has a place the user chose.
  if (!is_visible()) return;
  auto now = geometry();
  if (!now || (last && *last == *now)) return;
  // Updated before the save, so a save that fails is logged once per change and not again every
  // two seconds.
  last = now;
  save_geometry(*now);
}

void Overlay::start_watcher(std::shared_ptr<base::Clock> clock) {
  auto monitors = monitors_if_window();
  if (!monitors) {
    log()->error("找不到悬浮窗，位置与尺寸不会被记住");
    return;
  }
  auto texts = describe_monitors(*monitors);
  log()->info("显示器布局：{} count={}", fmt::join(texts, " | "), monitors->size());
  // A watcher that already runs is kept, so a repeated start does not replace a live thread.
  if (watcher_.joinable()) return;
  try {
    watcher_ = base::NamedThread("overlay-geometry", [this, clock] {
      // The starting point for comparison: a window that has not moved since start-up causes no
      // save.
      std::optional<settings::WindowGeometry> last = geometry();
      for (;;) {
        // A manual clock paces tests; the real one waits on the stop signal so
        // that shutting down never waits out the 2 s.
        if (clock != base::system_clock()) {
          clock->sleep_for(std::chrono::seconds(2));
        } else {
          std::optional<int> none;
          // Running into the time-out is the normal pace; any other status, as after
          // stop_watcher() closes the channel, ends the loop.
          if (watcher_stop_.recv_for(std::chrono::seconds(2), none) != base::RecvStatus::TimedOut) break;
        }
        // The manual clock's branch does not look at the channel and learns of the stop only here.
        // Checked before the step, so that no further reading follows a stop.
        if (stopping_.load()) break;
        watch_geometry_step(last);
      }
    });
  } catch (const std::exception& e) {
    // Without the thread the overlay still works; its place is just not remembered.
    log()->error("无法启动几何监视线程：{}", e.what());
  }
}

void Overlay::stop_watcher() {
  // Flag and close both come before the join, since each wakes or ends one of the two waiting
  // styles; joining first would wait for a loop nobody has told to end. The destructor calls this
  // again after an explicit stop.
  stopping_ = true;
  watcher_stop_.close();
  watcher_.join();
}

}  // namespace desktop
