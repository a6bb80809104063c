// Pure geometry of the overlay: the height for a line count, the height fit
// against the monitor, and where a saved geometry is put back.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <spdlog/fmt/fmt.h>

#include "desktop/overlay/placement.h"

namespace desktop {
namespace {

// Works out where and how large the overlay window is, from numbers alone, with no calls to the
// window system. One path turns font size and line count into a target height, which can then be
// fitted against the monitor. The other checks a saved geometry against the connected monitors and
// either keeps it, moves it to the primary one or hands it back unchanged. Sums that could leave
// the 32-bit range are mostly done in 64 bits and saturated by sat32 on the way out.
std::int32_t sat32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

Rect logical_rect(const shell::Monitor& m) {
  return Rect{m.position.x, m.position.y, m.size.width, m.size.height};
}

// The minimum is applied last, so it wins over the 40-pixel margin: a saved 3000 on a 1920 side
// gives 1880, but on a 300 side the room is 260 and a minimum of 320 still gives 320.
std::int32_t fit_side(std::int64_t saved, std::int64_t monitor_side, std::int64_t minimum) {
  std::int64_t room = std::max<std::int64_t>(monitor_side - 40, 0);
  return sat32(std::max(minimum, std::min(saved, room)));
}

}  // namespace

std::int32_t overlay_target_height(std::uint32_t font_size, std::uint32_t max_lines) {
  double raw = std::round(static_cast<double>(max_lines) * (static_cast<double>(font_size) * 1.35) + 16.0);
  // The cap comes before the cast because converting a double beyond the int64 range is undefined,
  // and two large 32-bit inputs can reach that. Size 20 with 3 lines gives 3 × 27 + 16 = 97.
  std::int64_t h = raw > 2147483647.0 ? 2147483647 : static_cast<std::int64_t>(raw);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(h, 80, 2160));
}

Rect fit_height(Rect w, std::optional<Rect> monitor, std::int32_t target) {
  std::int64_t top = monitor ? monitor->y : 0;
  std::int64_t height = monitor ? monitor->height : 2160;
  std::int64_t window_centre = static_cast<std::int64_t>(w.y) + w.height / 2;
  std::int64_t monitor_centre = top + height / 2;
  // A window centred exactly on the monitor's centre counts as upper half and grows downwards.
  bool lower_half = window_centre > monitor_centre;
  // Room is measured from the edge that stays fixed to the monitor edge the window grows towards.
  // On a 0..1080 monitor, a window at y 900 with height 100 has 1000 above its bottom edge; a
  // target of 300 then gives y 700.
  std::int64_t room = lower_half ? static_cast<std::int64_t>(w.y) + w.height - top : top + height - w.y;
  std::int32_t new_height = sat32(std::min<std::int64_t>(target, std::max<std::int64_t>(room, 80)));
  Rect out = w;
  out.height = new_height;
  // In the lower half the bottom edge stays where it is.
  if (lower_half) out.y = sat32(static_cast<std::int64_t>(w.y) + w.height - new_height);
  return out;
}

RestorePlan plan_restore(const settings::WindowGeometry& saved, const std::vector<shell::Monitor>& monitors) {
  const std::int64_t x = saved.position.x, y = saved.position.y;
  const std::int64_t w = saved.size.width, h = saved.size.height;
  for (const auto& m : monitors) {
    Rect r = logical_rect(m);
    std::int64_t overlap_x = std::min<std::int64_t>(r.x + r.width, x + w) - std::max<std::int64_t>(r.x, x);
    std::int64_t overlap_y = std::min<std::int64_t>(r.y + r.height, y + h) - std::max<std::int64_t>(r.y, y);
    // The overlap is negative when the two don't meet. A window narrower than 120 or lower than 60
    // has to be fully visible on that axis. On a 0..1920 monitor, a 400-wide window at x 1800
    // passes with 120, while one at 1850 shows only 70 and fails.
    if (overlap_x >= std::min<std::int64_t>(w, 120) && overlap_y >= std::min<std::int64_t>(h, 60)) {
      // Only the size is fitted here; the saved position is kept even if part of the window hangs
      // off the monitor.
      RestorePlan plan{saved, RestorePlan::Kind::Home};
      plan.geometry.size.width = static_cast<std::uint32_t>(fit_side(w, r.width, 320));
      plan.geometry.size.height = static_cast<std::uint32_t>(fit_side(h, r.height, 80));
      return plan;
    }
  }
  auto primary = std::find_if(monitors.begin(), monitors.end(), [](const shell::Monitor& m) { return m.primary; });
  if (primary == monitors.end()) return RestorePlan{saved, RestorePlan::Kind::NoMonitor};
  Rect r = logical_rect(*primary);
  std::int64_t nw = fit_side(w, r.width, 320), nh = fit_side(h, r.height, 80);
  std::int64_t nx = r.x + (r.width - nw) / 2;
  // Leaves a sixth of the monitor free below the window: height 1080 and window 200 give 1080 -
  // 180 - 200 = 700.
  std::int64_t ny = static_cast<std::int64_t>(r.y) + r.height - r.height / 6 - nh;
  // A window taller than five sixths of the monitor would otherwise start
  // above the monitor's top edge, with its title strip out of reach.
  nx = std::max<std::int64_t>(nx, r.x);
  ny = std::max<std::int64_t>(ny, r.y);
  RestorePlan plan{saved, RestorePlan::Kind::MovedToPrimary};
  plan.geometry.position = {sat32(nx), sat32(ny)};
  plan.geometry.size = {static_cast<std::uint32_t>(nw), static_cast<std::uint32_t>(nh)};
  return plan;
}

std::vector<std::string> describe_monitors(const std::vector<shell::Monitor>& monitors) {
  std::vector<std::string> out;
  for (const auto& m : monitors) {
    // Monitor values are logical, so they are multiplied by the scale to get physical pixels: 1280
    // at 1.5 is reported as 1920.
    auto phys = [&](int v) { return static_cast<long long>(std::llround(v * m.scale_factor)); };
    out.push_back(fmt::format("{}x{}@{},{} scale={}{}", phys(m.size.width), phys(m.size.height), phys(m.position.x),
                              phys(m.position.y), m.scale_factor, m.primary ? " (主)" : ""));
  }
  return out;
}

}  // namespace desktop
