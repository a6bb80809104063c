#pragma once
// The tray icon and its menu: bring back the main window, stop a
// transcription, show or hide and lock or unlock the overlay, quit.
//
//   desktop::Tray tray(services, overlay, actions);
//   tray.build();                               // setup; the icon lives on the main thread
//   tray.sync_lock_check(OverlayMode::Locked);  // after the mode changed elsewhere
//
// Menu clicks arrive on the main thread and are handed to "desktop-actions".

#include <atomic>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "desktop/actions.h"
#include "desktop/overlay/overlay.h"
#include "desktop/services.h"

namespace desktop {

class Tray {
 public:
  Tray(const Services& services, Overlay& overlay, Actions& actions);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  tl::expected<void, std::string> build();
  // The shell's menu callback (main thread): hands the action on.
  void on_menu(const std::string& item);
  // Puts the lock item's mark where the overlay's mode is; no-op before build.
  void sync_lock_check(settings::OverlayMode mode);

 private:
  std::filesystem::path icon_path() const;
  void stop_session();
  void lock(bool checked);
  void quit();

  const Services& services_;
  Overlay& overlay_;
  Actions& actions_;
  std::unique_ptr<shell::Tray> icon_;  // main thread only
  std::atomic<bool> built_{false};
};

}  // namespace desktop
