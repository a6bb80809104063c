#pragma once
// The desktop: the services the application hands in, composed with the
// overlay window, the tray, the global hotkeys and the thread that runs tray
// and hotkey actions in order. The page's commands reach it through
// commands/commands.h.
//
//   desktop::Desktop d(services);
//   d.overlay().init(prefs.overlay, prefs.overlay_geometry);   // setup
//   d.tray().build();
//   d.hotkeys().register_all();
//
// Window, tray and hotkey calls hop to the main thread through the shell
// (`Shell::run_on_main`); preference saves and session calls never run there.

#include <filesystem>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "desktop/actions.h"
#include "desktop/hotkeys/hotkeys.h"
#include "desktop/overlay/overlay.h"
#include "desktop/services.h"
#include "desktop/tray.h"

namespace desktop {

// Composes the overlay, the tray and the hotkeys over the services, with the
// thread that runs tray and hotkey actions in order.
class Desktop {
 public:
  explicit Desktop(Services services);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const Services& services() const { return services_; }
  shell::Shell& shell() { return *services_.shell; }
  const os::KnownFolders& folders() const { return services_.folders; }

  // LogDir: set once logging has started.
  void set_log_dir(std::filesystem::path dir);
  std::filesystem::path log_dir() const;

  Overlay& overlay() { return overlay_; }
  Tray& tray() { return tray_; }
  Hotkeys& hotkeys() { return hotkeys_; }

  // Emits to every window; from any thread.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);
  // Hands a tray or hotkey action to "desktop-actions" (runs in order).
  void post_action(base::Task action);

  void stop_background();  // tests: ends the watcher and the action thread

 private:
  Services services_;
  mutable std::mutex log_dir_mutex_;
  std::filesystem::path log_dir_;
  Overlay overlay_;
  Tray tray_;
  Hotkeys hotkeys_;
  Actions actions_;  // last: its thread ends before what the actions reach
};

}  // namespace desktop
