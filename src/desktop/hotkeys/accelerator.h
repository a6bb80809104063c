#pragma once
// Accelerator texts: our parser (modifiers first, one key last), the
// canonical form handed to the shell, and the display form the pages show.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace desktop {

// One parsed hotkey: modifiers and one key.
struct Hotkey {
  bool ctrl = false, alt = false, shift = false, super = false;
  std::string key;  // canonical key name ("L", "5", "F5", "Page_Up", …)
  bool operator==(const Hotkey&) const = default;
};
// The accelerator text as the service reads it: "+"-separated tokens, each
// trimmed and compared without case, modifiers first, one key last.
tl::expected<Hotkey, std::string> parse_accelerator(std::string_view text);
// "Ctrl+Shift+L": the form handed to the shell and compared.
std::string canonical_accelerator(const Hotkey& h);
// "CmdOrControl+Shift+L" → "CtrlShiftL"; "Super+K" → "SuperK".
std::string pretty_accelerator(std::string_view accelerator);

}  // namespace desktop
