// Shortcut texts: the one parser (modifiers first, one key last), the
// canonical form the shell binds, keybinder's form and the pages' display form.
#include "platform/shell/accelerator.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace shell {
namespace {

// Narrows the view without copying, so the result is valid only as long as the text behind it. The
// casts matter because isspace is undefined for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

// Returns at least one token, so callers may use back() without a check. Empty pieces are kept:
// "Ctrl++" gives "Ctrl", "" and "", and an empty text gives one empty token.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto plus = text.find('+', start);
    out.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) return out;
    start = plus + 1;
  }
}

// Named keys by their upper-case token → the key name the shell binds.
const std::array<std::pair<std::string_view, std::string_view>, 40> kNamedKeys{{
    {"SPACE", "space"},        {"ENTER", "Return"},       {"RETURN", "Return"},    {"TAB", "Tab"},
    {"ESCAPE", "Escape"},      {"ESC", "Escape"},         {"BACKSPACE", "BackSpace"}, {"DELETE", "Delete"},
    {"INSERT", "Insert"},      {"HOME", "Home"},          {"END", "End"},          {"PAGEUP", "Page_Up"},
    {"PAGEDOWN", "Page_Down"}, {"UP", "Up"},              {"ARROWUP", "Up"},       {"DOWN", "Down"},
    {"ARROWDOWN", "Down"},     {"LEFT", "Left"},          {"ARROWLEFT", "Left"},   {"RIGHT", "Right"},
    {"ARROWRIGHT", "Right"},   {"MINUS", "minus"},        {"EQUAL", "equal"},      {"COMMA", "comma"},
    {"PERIOD", "period"},      {"SLASH", "slash"},        {"SEMICOLON", "semicolon"}, {"QUOTE", "apostrophe"},
    {"BRACKETLEFT", "bracketleft"}, {"BRACKETRIGHT", "bracketright"}, {"BACKSLASH", "backslash"},
    {"BACKQUOTE", "grave"},    {"PRINTSCREEN", "Print"},  {"PAUSE", "Pause"},      {"NUMPADADD", "KP_Add"},
    {"NUMPADSUBTRACT", "KP_Subtract"}, {"NUMPADMULTIPLY", "KP_Multiply"}, {"NUMPADDIVIDE", "KP_Divide"},
    {"NUMPADENTER", "KP_Enter"}, {"NUMPADDECIMAL", "KP_Decimal"},
}};

// Turns one token into the key name to bind, ignoring case, or nullopt when it is no key. Patterns
// are tried first, then the table. Modifiers are not known here, which lets parse_accelerator tell
// a misplaced key from an unknown word.
std::optional<std::string> key_name(std::string_view token) {
  std::string u = upper(token);
  if (u.size() == 1 && (std::isalpha(static_cast<unsigned char>(u[0])) || std::isdigit(static_cast<unsigned char>(u[0])))) {
    return u;
  }
  // "KeyK" becomes "KEYK" and yields "K"; likewise "Digit5" yields "5" on the next line.
  if (u.size() == 4 && u.rfind("KEY", 0) == 0 && std::isalpha(static_cast<unsigned char>(u[3]))) return u.substr(3);
  if (u.size() == 6 && u.rfind("DIGIT", 0) == 0 && std::isdigit(static_cast<unsigned char>(u[5]))) return u.substr(5);
  // "Numpad5" yields "KP_5". The other numpad keys have names of their own and come from the
  // table.
  if (u.size() == 7 && u.rfind("NUMPAD", 0) == 0 && std::isdigit(static_cast<unsigned char>(u[6]))) {
    return "KP_" + u.substr(6);
  }
  // No name in the table has two or three characters and starts with F, so this branch can settle
  // such tokens without looking there.
  if (u.size() >= 2 && u.size() <= 3 && u[0] == 'F') {
    int n = 0;
    for (std::size_t i = 1; i < u.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(u[i]))) return std::nullopt;
      // For "F12" n goes from 0 to 1 to 12. Rebuilding the name from the number drops a leading
      // zero, so "F05" becomes "F5", while "F0" and "F25" are refused.
      n = n * 10 + (u[i] - '0');
    }
    if (n >= 1 && n <= 24) return "F" + std::to_string(n);
    return std::nullopt;
  }
  for (const auto& [name, gdk] : kNamedKeys) {
    // Several spellings may lead to one key: "Esc" and "Escape" both give "Escape".
    if (u == name) return std::string(gdk);
  }
  // The canonical form's own names ("Page_Up", "KP_Add", "KP_5"), so what
  // canonical_accelerator writes reads back.
  for (const auto& [name, gdk] : kNamedKeys) {
    // Needed where the two columns differ by more than case, as in "grave" for BACKQUOTE or
    // "Print" for PRINTSCREEN.
    if (u == upper(gdk)) return std::string(gdk);
  }
  // The numpad digits are built by pattern and have no table entry, so their canonical names need
  // a test of their own.
  if (u.size() == 4 && u.rfind("KP_", 0) == 0 && std::isdigit(static_cast<unsigned char>(u[3]))) return "KP_" + u.substr(3);
  return std::nullopt;
}

// Sets the modifier; false when the token is no modifier.
bool apply_modifier(std::string_view token, Hotkey& h) {
  std::string u = upper(token);
  // The assignment itself yields true, so one statement sets the flag and reports a match. A
  // repeated modifier sets the same flag again and is accepted.
  if (u == "ALT" || u == "OPTION") return h.alt = true;
  if (u == "CTRL" || u == "CONTROL") return h.ctrl = true;
  if (u == "SHIFT") return h.shift = true;
  if (u == "SUPER" || u == "CMD" || u == "COMMAND") return h.super = true;
  // The combined names mean Control here, whereas plain Cmd or Command sets super.
  if (u == "CMDORCTRL" || u == "CMDORCONTROL" || u == "COMMANDORCTRL" || u == "COMMANDORCONTROL") {
    return h.ctrl = true;
  }
  return false;
}

}  // namespace

// Splits at each plus, refuses empty tokens, reads everything before the last token as modifiers
// and the last one as the key. Spaces around tokens and letter case do not matter: " shift + keyk
// " gives shift with the key "K".
tl::expected<Hotkey, std::string> parse_accelerator(std::string_view text) {
  const std::string malformed = "Unexpected hotkey string format: \"" + std::string(text) +
                                "\", a hotkey should have the modifiers first and only one main key, for example: "
                                "\"Shift + Alt + K\"";
  auto tokens = split_plus(text);
  // The whole text is checked for empty tokens before a word is interpreted, so "Foo++" is
  // reported for its empty token and not for "Foo". An empty text also ends here.
  for (auto t : tokens) {
    if (trim(t).empty()) return tl::unexpected("Unexpected empty token while parsing hotkey: \"" + std::string(text) + "\"");
  }
  Hotkey h;
  // Leaves out the last token. With a single token the loop does not run, so a bare "F5" is a
  // valid hotkey without modifiers.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    auto t = trim(tokens[i]);
    if (apply_modifier(t, h)) continue;
    // "K+Shift" has a real key where a modifier belongs and gets the ordering message; "Foo+K"
    // gets the one about an unknown name.
    if (key_name(t)) return tl::unexpected(malformed);
    return tl::unexpected("Couldn't identify \"" + std::string(t) + "\" as a valid `Code`");
  }
  auto last = trim(tokens.back());
  // Catches texts made only of modifiers, such as "Ctrl+Shift". The probe takes the flag so that h
  // is not changed by the test.
  if (Hotkey probe; apply_modifier(last, probe)) return tl::unexpected(malformed);
  auto key = key_name(last);
  if (!key) return tl::unexpected("Couldn't identify \"" + std::string(last) + "\" as a valid `Code`");
  h.key = *key;
  return h;
}

// The fixed modifier order gives equal hotkeys equal texts: "shift+ctrl+keyk" and "Ctrl+Shift+K"
// both come out as "Ctrl+Shift+K". Keep the names used here readable by apply_modifier and
// key_name, or the result no longer parses.
std::string canonical_accelerator(const Hotkey& h) {
  std::string out;
  if (h.ctrl) out += "Ctrl+";
  if (h.alt) out += "Alt+";
  if (h.shift) out += "Shift+";
  if (h.super) out += "Super+";
  return out + h.key;
}

// Goes through the parser, so it accepts the same spellings and passes its message on in a
// ShellError. "Alt+Ctrl+PageUp" becomes "<Ctrl><Alt>Page_Up".
tl::expected<std::string, ShellError> to_gtk_accelerator(std::string_view accelerator) {
  auto h = parse_accelerator(accelerator);
  if (!h) return tl::unexpected(ShellError{h.error()});
  std::string out;
  if (h->ctrl) out += "<Ctrl>";
  if (h->alt) out += "<Alt>";
  if (h->shift) out += "<Shift>";
  if (h->super) out += "<Super>";
  return out + h->key;
}

// Works token by token without parsing, so it cannot fail: an unknown token is shown as it is.
// Matching is case-sensitive, the given order is kept and the parts are joined with nothing
// between them: "CmdOrControl+Shift+KeyK" becomes "CtrlShiftK".
std::string pretty_accelerator(std::string_view accelerator) {
  std::string out;
  for (auto raw : split_plus(accelerator)) {
    auto t = trim(raw);
    if (t == "CmdOrControl" || t == "Ctrl" || t == "Control") {
      out += "Ctrl";
    } else if (t == "Cmd" || t == "Command" || t == "Meta" || t == "Super") {
      // On Linux these name the Super (logo) key, not Control.
      out += "Super";
    } else if (t == "Alt" || t == "Option") {
      out += "Alt";
    } else if (t == "Shift") {
      out += "Shift";
    } else if (t.rfind("Key", 0) == 0) {
      // Drops the three characters of "Key", so "KeyK" is shown as "K".
      out += t.substr(3);
    } else {
      // Tokens without a display form of their own, such as "F5" or "Space", pass through
      // unchanged.
      out += t;
    }
  }
  return out;
}

}  // namespace shell
