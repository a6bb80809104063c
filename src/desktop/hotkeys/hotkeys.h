#pragma once
// The two global hotkeys: registration at start-up, the list the main window
// shows, rebinding (saved in the preferences) and the failures the banner
// reports.
//
//   desktop::Hotkeys hotkeys(shell, folders, overlay, tray, actions);
//   hotkeys.register_all();                              // setup
//   hotkeys.rebind("overlay.toggleMode", "Alt+F5");      // a command thread
//
// Registrations are made and dropped on the main thread and kept there;
// presses are handed to "desktop-actions".

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "desktop/actions.h"
#include "desktop/overlay/overlay.h"
#include "desktop/tray.h"
#include "platform/shell/accelerator.h"

namespace desktop {

// The one accelerator parser lives with the shell that binds its canonical
// form; the commands hand the shell nothing else.
using shell::canonical_accelerator;
using shell::Hotkey;
using shell::parse_accelerator;
using shell::pretty_accelerator;

struct HotkeyAction {
  std::string_view id, label, default_accelerator;
};
const std::vector<HotkeyAction>& hotkey_actions();

struct HotkeyFailure {
  std::string id;
  std::string accelerator;  // display form
  std::string label;
};

class Hotkeys {
 public:
  Hotkeys(shell::Shell& shell, os::KnownFolders folders, Overlay& overlay, Tray& tray, Actions& actions);
  Hotkeys(const Hotkeys&) = delete;
  Hotkeys& operator=(const Hotkeys&) = delete;

  // Registers every action's binding; what fails is kept for failures().
  void register_all();
  // [{id, label, accelerator, acceleratorPretty, defaultAccelerator, customized, registered}]
  nlohmann::ordered_json list();
  // Registers the new binding, releases the old one, saves; answers list().
  tl::expected<nlohmann::ordered_json, std::string> rebind(std::string_view id, std::string_view accelerator);
  // The start-up failures not mended by a rebind since.
  std::vector<HotkeyFailure> failures() const;

 private:
  tl::expected<void, std::string> register_one(const HotkeyAction& action, const Hotkey& key);
  bool unregister_one(const Hotkey& key);
  bool is_registered(std::string_view accelerator);
  void run(std::string_view id);
  void toggle_overlay_mode();
  void toggle_overlay_visibility();

  shell::Shell& shell_;
  const os::KnownFolders folders_;
  Overlay& overlay_;
  Tray& tray_;
  Actions& actions_;
  std::map<std::string, shell::HotkeyId> registrations_;  // by canonical form; main thread only
  mutable std::mutex failures_mutex_;
  std::vector<HotkeyFailure> failures_;
};

}  // namespace desktop
