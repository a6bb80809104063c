#pragma once
// The overlay window's behaviour: interaction mode (click-through), shown or
// hidden, appearance and height, its place put back at start-up and watched
// so the preferences remember where the user left it.
//
//   desktop::Overlay overlay(shell, folders, telemetry);
//   overlay.init(prefs.overlay, prefs.overlay_geometry);  // setup; starts "overlay-geometry"
//   overlay.set_mode(settings::OverlayMode::Locked);      // any thread but the main one
//
// The overlay owns the configuration in force, the click-through state last
// requested from the window and the geometry watcher thread. Window calls hop
// to the main thread through the shell; preference saves never run there.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/base.h"
#include "platform/os/os.h"
#include "settings/settings.h"
#include "platform/shell/shell.h"
#include "desktop/telemetry/telemetry.h"

namespace desktop {

inline constexpr std::string_view kOverlayLabel = "overlay";

class Overlay {
 public:
  // `telemetry` may be null (no analytics).
  Overlay(shell::Shell& shell, os::KnownFolders folders, telemetry::Telemetry* telemetry);
  ~Overlay();
  Overlay(const Overlay&) = delete;
  Overlay& operator=(const Overlay&) = delete;

  // Start-up: puts the saved geometry back, applies the configuration and the
  // click-through, shows the window when enabled and starts the watcher.
  tl::expected<void, std::string> init(const settings::OverlayConfig& c,
                                       const std::optional<settings::WindowGeometry>& saved,
                                       std::shared_ptr<base::Clock> clock = base::system_clock());

  settings::OverlayConfig config() const;
  // Applies, saves and broadcasts the mode.
  tl::expected<settings::OverlayMode, std::string> set_mode(settings::OverlayMode mode);
  // Shows or hides; answers whether the window is now visible.
  tl::expected<bool, std::string> toggle_visibility();
  bool is_visible();
  // Normalises, applies, saves and broadcasts; answers the stored config.
  tl::expected<settings::OverlayConfig, std::string> update_config(settings::OverlayConfig c);
  // {clickThrough, geometry?, label, visible}, keys sorted.
  tl::expected<nlohmann::ordered_json, std::string> status();

  std::optional<settings::WindowGeometry> geometry();
  tl::expected<void, std::string> set_geometry(const settings::WindowGeometry& g);
  // One reading of the watcher: saves when the geometry changed since `last`.
  void watch_geometry_step(std::optional<settings::WindowGeometry>& last);
  // Ends the watcher (shutdown and tests).
  void stop_watcher();

 private:
  // Runs `fn` with the overlay window (nullptr when there is none) on the main thread.
  bool on_window(const std::function<void(shell::Window*)>& fn);
  tl::expected<void, std::string> apply_mode(settings::OverlayMode mode);
  void fit_to_lines(const settings::OverlayConfig& c);
  void broadcast_state();
  void restore_geometry(const std::optional<settings::WindowGeometry>& saved);
  void save_geometry(const settings::WindowGeometry& g);
  void start_watcher(std::shared_ptr<base::Clock> clock);
  // The monitors as the shell reports them, or nothing while the window does not exist.
  std::optional<std::vector<shell::Monitor>> monitors_if_window();
  void set_config(settings::OverlayConfig c);
  // True when the cache was unknown or held the other value; it then holds `flag`.
  bool cache_click_through(bool flag);
  void forget_click_through();

  shell::Shell& shell_;
  const os::KnownFolders folders_;
  telemetry::Telemetry* telemetry_;
  mutable std::mutex config_mutex_;
  settings::OverlayConfig config_ = settings::default_overlay_config();
  std::mutex click_mutex_;
  std::optional<bool> click_through_;  // unknown: nothing requested, or the request failed
  std::atomic<bool> stopping_{false};
  base::Channel<int> watcher_stop_;
  base::NamedThread watcher_;  // last: joins before the rest dies
};

}  // namespace desktop
