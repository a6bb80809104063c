#pragma once
// Shortcut texts. One parser reads what users, settings and defaults write
// ("CmdOrControl+Shift+K", "Alt+KeyQ", " ctrl + shift + l "); the commands
// hand the shell only its canonical form ("Ctrl+Shift+K"), which the same
// parser reads back before the shell binds it.
//
//   parse_accelerator("control+SHIFT+keyl") → {ctrl, shift, key "L"}
//   canonical_accelerator(that)             → "Ctrl+Shift+L"
//   to_gtk_accelerator("Ctrl+Shift+L")      → "<Ctrl><Shift>L" (keybinder's form)
//   pretty_accelerator("CmdOrControl+Shift+L") → "CtrlShiftL" (the pages' display form)

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/shell/shell.h"

namespace shell {

struct Hotkey {
  bool ctrl = false, alt = false, shift = false, super = false;
  std::string key;  // canonical key name ("L", "5", "F5", "Page_Up", …)
  bool operator==(const Hotkey&) const = default;
};

// "+"-separated tokens, each trimmed and compared without case, modifiers
// first, one key last. The canonical form reads back to the same hotkey.
tl::expected<Hotkey, std::string> parse_accelerator(std::string_view text);

// "Ctrl+Shift+L": the form handed to the shell and compared.
std::string canonical_accelerator(const Hotkey& h);

// Any text the parser reads → keybinder form "<Ctrl><Shift>L"; the parser's
// error for anything else.
tl::expected<std::string, ShellError> to_gtk_accelerator(std::string_view accelerator);

// "CmdOrControl+Shift+L" → "CtrlShiftL"; "Super+K" → "SuperK". Shown for
// whatever the settings hold, read or not.
std::string pretty_accelerator(std::string_view accelerator);

}  // namespace shell
