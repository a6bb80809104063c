#pragma once
// Pure geometry of the overlay window: the height for a line count, the
// height fit against the monitor, and where a saved geometry is put back.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "platform/shell/shell.h"

namespace desktop {

// round(maxLines × fontSize × 1.35 + 16), then 80..2160.
std::int32_t overlay_target_height(std::uint32_t font_size, std::uint32_t max_lines);

struct Rect {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
// The height fit: keeps the top edge in the monitor's upper half, the bottom
// edge in its lower half, never grows past the monitor's edge on that side,
// never below 80. `monitor` none: a band from 0 to 2160.
Rect fit_height(Rect window, std::optional<Rect> monitor, std::int32_t target);

struct RestorePlan {
  settings::WindowGeometry geometry;
  enum class Kind { NoMonitor, Home, MovedToPrimary } kind = Kind::Home;
};
// The saved geometry put back: kept on the first monitor that still shows
// enough of it (size fitted), else centred on the primary monitor one sixth
// of its height above the bottom and clamped inside it, else unchanged.
RestorePlan plan_restore(const settings::WindowGeometry& saved, const std::vector<shell::Monitor>& monitors);
// "2560x1440@0,0 scale=1.5 (主)" per monitor (physical pixels).
std::vector<std::string> describe_monitors(const std::vector<shell::Monitor>& monitors);

}  // namespace desktop
