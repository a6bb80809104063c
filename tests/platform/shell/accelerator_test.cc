// Shortcut texts: the one parser, its canonical form, keybinder's form and
// the display form.
#include <gtest/gtest.h>

#include "platform/shell/accelerator.h"

namespace {

// Table-driven checks of the shortcut-text functions, with no window or shell started. The parser
// turns text into a hotkey or an error, the canonical form writes that hotkey back as text, and
// the keybinder form goes from text to angle-bracket notation or an error. The display form has no
// error result here and accepts even text that names no key. The last test chains the functions,
// so a key name changed by the canonical writer must still mean the same hotkey to the parser.
TEST(Accelerator, DisplayForms) {
  // Spelling mostly survives here: ctrl+shift+l stays in lower case and CmdOrCtrl stays whole,
  // while CmdOrControl becomes Ctrl. Shift+Key loses its Key prefix, as KeyQ does to give Q, and
  // nothing but Shift is left.
  const std::pair<const char*, const char*> cases[] = {
      {"CmdOrControl+Shift+L", "CtrlShiftL"}, {"Alt+KeyQ", "AltQ"},   {"Control+Option+F5", "CtrlAltF5"},
      {"CmdOrCtrl+F5", "CmdOrCtrlF5"},       {"ctrl+shift+l", "ctrlshiftl"}, {"Shift+Key", "Shift"},
      {"Super+K", "SuperK"},                 {"Cmd+K", "SuperK"},   {" Ctrl + Shift + H ", "CtrlShiftH"},
  };
  for (auto [text, want] : cases) EXPECT_EQ(shell::pretty_accelerator(text), want) << text;
}

TEST(Accelerator, ParseTable) {
  const std::pair<const char*, const char*> ok[] = {
      {"CmdOrControl+Shift+L", "Ctrl+Shift+L"}, {"control+SHIFT+keyl", "Ctrl+Shift+L"},
      {" Ctrl + Shift + L ", "Ctrl+Shift+L"},   {"Alt+Digit1", "Alt+1"},
      {"Super+F24", "Super+F24"},               {"Shift+PageUp", "Shift+Page_Up"},
      {"CommandOrControl+Space", "Ctrl+space"},
  };
  for (auto [text, want] : ok) {
    auto h = shell::parse_accelerator(text);
    ASSERT_TRUE(h) << text << ": " << h.error();
    EXPECT_EQ(shell::canonical_accelerator(*h), want);
  }
  // A text with no key, two keys or a modifier after the key breaks the format, while an empty
  // piece between plus signs has an error of its own. F24 passes in the table above and F25 fails
  // here, which pins the end of the function keys.
  const std::pair<const char*, const char*> bad[] = {
      {"Ctrl+Shift", "Unexpected hotkey string format"}, {"Ctrl+K+L", "Unexpected hotkey string format"},
      {"K+Ctrl", "Unexpected hotkey string format"},     {"Ctrl++L", "Unexpected empty token"},
      {"", "Unexpected empty token"},                    {"Ctrl+Banana", "Couldn't identify \"Banana\""},
      {"Ctrl+F25", "Couldn't identify \"F25\""},
  };
  for (auto [text, want] : bad) {
    auto h = shell::parse_accelerator(text);
    ASSERT_FALSE(h) << text;
    EXPECT_NE(h.error().find(want), std::string::npos) << h.error();
  }
}

TEST(Accelerator, ToKeybinderForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case kCases[] = {
      {"CmdOrControl+Shift+L", "<Ctrl><Shift>L"},
      {"CmdOrControl+Shift+H", "<Ctrl><Shift>H"},
      {"Alt+F9", "<Alt>F9"},
      {"Control+Alt+k", "<Ctrl><Alt>K"},
      {"Shift+KeyA", "<Shift>A"},
      {"Control+Digit7", "<Ctrl>7"},
      {"Super+Space", "<Super>space"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = shell::to_gtk_accelerator(c.in);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, c.out);
  }
  EXPECT_FALSE(shell::to_gtk_accelerator("Hyper+L"));
  EXPECT_FALSE(shell::to_gtk_accelerator("Control+"));
  EXPECT_FALSE(shell::to_gtk_accelerator(""));
}

TEST(Accelerator, CanonicalFormReadsBackToTheSameHotkey) {
  // The commands hand the shell only the canonical form, which the shell
  // reads with the same parser: every key name it writes must read back.
  const char* inputs[] = {"Ctrl+Shift+PageUp", "Alt+PageDown", "Ctrl+Numpad5", "Shift+NumpadAdd",
                          "Super+NumpadEnter", "Ctrl+Quote", "Alt+Backquote", "Ctrl+PrintScreen",
                          "Shift+BracketLeft", "Ctrl+Backspace", "Alt+Space", "CmdOrControl+Enter",
                          "Super+F12", "Control+Option+Shift+Super+KeyZ", "Ctrl+Digit0", "Alt+ArrowUp"};
  for (const char* text : inputs) {
    SCOPED_TRACE(text);
    auto h = shell::parse_accelerator(text);
    ASSERT_TRUE(h) << h.error();
    const auto canonical = shell::canonical_accelerator(*h);
    auto again = shell::parse_accelerator(canonical);
    ASSERT_TRUE(again) << canonical << ": " << again.error();
    // Hotkeys are compared, not texts, since the canonical text may differ from the input, as
    // Shift+PageUp becomes Shift+Page_Up.
    EXPECT_EQ(*again, *h) << canonical;
    EXPECT_EQ(shell::to_gtk_accelerator(canonical).value(), shell::to_gtk_accelerator(text).value());
  }
}

}  // namespace
