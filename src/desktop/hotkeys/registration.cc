// The two global hotkeys: registration at start-up, the list the main window
// shows, rebinding (saved in the preferences) and the failure list.
#include <cctype>

#include "desktop/hotkeys/hotkeys.h"
#include "logging/log.h"

namespace desktop {
namespace {

// Ties each entry of the action table to a global key grab at the shell and turns a press into a
// call on the overlay. Start-up walks the table, picks the stored or default accelerator, parses
// it and grabs it; a press then goes from the shell's callback through actions_.post to run().
// Rebinding grabs the new key, releases the old one, saves the choice and drops the recorded
// failure. The map of registrations is touched only inside main-thread calls, while the failure
// list has its own mutex.
auto log() { return logging::logger("app_lib::shortcut"); }

std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// The pointer stays valid after the return because the table is a static that never changes; an
// unknown id gives nullptr.
const HotkeyAction* find_action(std::string_view id) {
  for (const auto& a : hotkey_actions()) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// The stored binding exactly as stored, when it is not blank.
std::optional<std::string> custom_binding(const settings::Preferences& p, std::string_view id) {
  auto it = p.shortcuts.find(std::string(id));
  if (it == p.shortcuts.end() || trimmed(it->second).empty()) return std::nullopt;
  return it->second;
}

std::string effective_accelerator(const settings::Preferences& p, const HotkeyAction& a) {
  // With no stored entry, or one of spaces only, overlay.toggleMode resolves to
  // CmdOrControl+Shift+L.
  return custom_binding(p, a.id).value_or(std::string(a.default_accelerator));
}

// X11 repeats a held key as further presses (after ~660 ms, then every
// ~40 ms); presses that follow the previous one this closely are that repeat.
constexpr auto kRepeatWindow = std::chrono::milliseconds(750);

}  // namespace

Hotkeys::Hotkeys(shell::Shell& shell, os::KnownFolders folders, Overlay& overlay, Tray& tray, Actions& actions)
    : shell_(shell), folders_(std::move(folders)), overlay_(overlay), tray_(tray), actions_(actions) {}

// Registers on the main thread; answers the shell's error text.
tl::expected<void, std::string> Hotkeys::register_one(const HotkeyAction& action, const Hotkey& key) {
  std::string canonical = canonical_accelerator(key);
  std::string id(action.id);
  // This stays the answer if the shell does not run the lambda; both ways through the lambda
  // overwrite it.
  tl::expected<void, std::string> result = tl::unexpected(std::string("main thread unavailable"));
  shell_.run_on_main([&] {
    // Held by shared pointer so that copies of the callback see the same last press; a value
    // captured directly would be const here and separate in each copy.
    auto last_press = std::make_shared<std::chrono::steady_clock::time_point>();
    auto registered = shell_.register_hotkey(canonical, [this, id, last_press] {
      auto now = std::chrono::steady_clock::now();
      // For a held key the press at 0 ms runs, the one at 660 ms falls inside the 750 ms and is
      // dropped, and so are those 40 ms apart after it, because the time moves on for dropped
      // presses too. The starting value is the clock's epoch, so the first press normally lies far
      // outside the window.
      bool repeat = now - *last_press < kRepeatWindow;
      *last_press = now;
      if (repeat) return;
      // run() ends in overlay calls that save preferences and must stay off the main thread, so
      // the callback hands the work over. The id is copied because the posted lambda can outlive
      // this callback.
      actions_.post([this, id] { run(id); });
    });
    if (!registered) {
      result = tl::unexpected(registered.error().text);
      return;
    }
    // Keyed by the canonical text, so a later lookup that starts from another spelling of the same
    // hotkey still finds the handle.
    registrations_[canonical] = *registered;
    result = {};
  });
  return result;
}

bool Hotkeys::unregister_one(const Hotkey& key) {
  bool found = false;
  shell_.run_on_main([&] {
    auto it = registrations_.find(canonical_accelerator(key));
    if (it == registrations_.end()) return;
    // The handle is read through the iterator, so this call has to come before the erase.
    shell_.unregister_hotkey(it->second);
    registrations_.erase(it);
    found = true;
  });
  return found;
}

// Text that does not parse counts as not registered. The answer is about the key alone, not about
// which action holds it.
bool Hotkeys::is_registered(std::string_view accelerator) {
  auto key = parse_accelerator(accelerator);
  if (!key) return false;
  bool found = false;
  shell_.run_on_main([&] { found = registrations_.count(canonical_accelerator(*key)) > 0; });
  return found;
}

// Every id other than overlay.toggleMode ends in the visibility toggle, so a further action in the
// table needs its own branch here.
void Hotkeys::run(std::string_view id) {
  if (id == "overlay.toggleMode") {
    toggle_overlay_mode();
  } else {
    toggle_overlay_visibility();
  }
}


// The ids double as keys of the saved shortcuts: renaming one would cut users off from their
// stored binding. Registration and list() both follow this order.
const std::vector<HotkeyAction>& hotkey_actions() {
  static const std::vector<HotkeyAction> kActions = {
      {"overlay.toggleMode", "切换悬浮窗锁定 / 编辑", "CmdOrControl+Shift+L"},
      {"overlay.toggleVisible", "显示 / 隐藏悬浮窗", "CmdOrControl+Shift+H"},
  };
  return kActions;
}

void Hotkeys::register_all() {
  {
    std::lock_guard lock(failures_mutex_);
    failures_.clear();
  }
  auto prefs = settings::load_prefs(folders_);
  for (const auto& action : hotkey_actions()) {
    std::string accelerator = effective_accelerator(prefs, action);
    auto key = parse_accelerator(accelerator);
    // A parse error and a refused grab end up in the same result type, so both are logged and
    // listed alike, and the loop goes on to the next action.
    tl::expected<void, std::string> r =
        key ? register_one(action, *key) : tl::expected<void, std::string>(tl::unexpected(key.error()));
    if (r) {
      log()->info("热键已注册 id={} accelerator={}", action.id, logging::log_field(accelerator));
      continue;
    }
    log()->error("热键注册失败（组合键可能已被其他应用占用）：{} id={} accelerator={}", logging::log_field(r.error()),
                 action.id, logging::log_field(accelerator));
    // Locked only around the push, after register_one has returned; held across its main-thread
    // call, the mutex could deadlock with a main thread waiting in failures().
    std::lock_guard lock(failures_mutex_);
    failures_.push_back(
        {std::string(action.id), pretty_accelerator(accelerator), std::string(action.label)});
  }
  auto failures = this->failures();
  if (!failures.empty()) {
    log()->error("有 {} 条全局热键注册失败，悬浮窗的逃生路径可能不完整 count={}", failures.size(), failures.size());
  }
}

// The binding comes from freshly loaded preferences, "registered" from the live map, so a stored
// key whose grab failed shows as customized but not registered.
nlohmann::ordered_json Hotkeys::list() {
  auto prefs = settings::load_prefs(folders_);
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : hotkey_actions()) {
    std::string accelerator = effective_accelerator(prefs, a);
    out.push_back(nlohmann::ordered_json{{"id", a.id},
                                         {"label", a.label},
                                         {"accelerator", accelerator},
                                         {"acceleratorPretty", pretty_accelerator(accelerator)},
                                         {"defaultAccelerator", a.default_accelerator},
                                         {"customized", custom_binding(prefs, a.id).has_value()},
                                         {"registered", is_registered(accelerator)}});
  }
  return out;
}

tl::expected<nlohmann::ordered_json, std::string> Hotkeys::rebind(std::string_view id, std::string_view accelerator) {
  std::string next = trimmed(accelerator);
  if (next.empty()) return tl::unexpected(std::string("加速键不能为空"));
  const HotkeyAction* action = find_action(id);
  if (!action) return tl::unexpected("未知的热键 id：" + std::string(id));
  auto prefs = settings::load_prefs(folders_);
  std::string old = effective_accelerator(prefs, *action);
  auto next_key = parse_accelerator(next);
  if (!next_key) return tl::unexpected("加速键 " + next + " 无法解析：" + next_key.error());
  // Texts that differ only in case, spacing or spelling ("Ctrl" for
  // "CmdOrControl") name the same hotkey; only a different hotkey is re-grabbed.
  auto old_key = parse_accelerator(old);
  // An old text that does not parse offers no key to compare, so the new one is grabbed in any
  // case.
  if (!old_key || !(*old_key == *next_key)) {
    // The new key is grabbed before the old one is released: if the shell refuses it, the old
    // hotkey keeps working and nothing has been saved.
    if (auto r = register_one(*action, *next_key); !r) {
      return tl::unexpected("键位 " + next + " 注册失败（可能已被其他应用占用）：" + r.error());
    }
    if (!old_key) {
      log()->warn("旧热键注销失败，它可能仍然生效：{} old={}", logging::log_field(old_key.error()), logging::log_field(old));
    } else if (!unregister_one(*old_key)) {
      // Only a warning, since the new key already works; a hotkey that failed at start-up has no
      // old entry to release.
      log()->warn("旧热键注销失败，它可能仍然生效：{} old={}", "not registered", logging::log_field(old));
    }
  }
  auto default_key = parse_accelerator(action->default_accelerator);
  // Compares parsed keys rather than texts, so picking the default again in another spelling still
  // counts as the default.
  bool equals_default = default_key && *default_key == *next_key;
  if (auto saved = settings::update_prefs_shortcut(folders_, equals_default, action->id, next); !saved) {
    return tl::unexpected(saved.error());
  }
  // The hotkey works now: the banner's record of its start-up failure is stale.
  {
    std::lock_guard lock(failures_mutex_);
    std::erase_if(failures_, [&](const HotkeyFailure& f) { return f.id == action->id; });
  }
  log()->info("热键已改绑 id={} old={} new={}", action->id, logging::log_field(old), logging::log_field(next));
  return list();
}

std::vector<HotkeyFailure> Hotkeys::failures() const {
  std::lock_guard lock(failures_mutex_);
  return failures_;
}

void Hotkeys::toggle_overlay_mode() {
  // Starts from the configuration in force, which changes only after the window accepted the mode;
  // after a failure the next press therefore tries the same switch again.
  auto current = overlay_.config().mode;
  auto next = current == settings::OverlayMode::Locked ? settings::OverlayMode::Edit : settings::OverlayMode::Locked;
  auto r = overlay_.set_mode(next);
  if (!r) {
    log()->error("{}", r.error());
    return;
  }
  // The tray's check follows the mode that set_mode answered, and only on success, so it does not
  // run ahead of the window.
  tray_.sync_lock_check(*r);
  log()->info("热键切换悬浮窗模式 mode={}", settings::to_text(*r));
}

void Hotkeys::toggle_overlay_visibility() {
  auto r = overlay_.toggle_visibility();
  if (!r) {
    log()->error("{}", r.error());
    return;
  }
  log()->info("热键切换悬浮窗可见性 visible={}", *r);
}

}  // namespace desktop
