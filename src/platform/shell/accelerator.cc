// Shortcut texts ("CmdOrControl+Shift+K") in the form GTK and keybinder read.
#include <cctype>
#include <vector>

#include "base/ascii.h"
#include "shell.h"

namespace shell {

using base::ascii_lower;

tl::expected<std::string, ShellError> to_gtk_accelerator(std::string_view accelerator) {
  std::string out;
  std::string key;
  std::size_t start = 0;
  std::vector<std::string> tokens;
  while (start <= accelerator.size()) {
    auto plus = accelerator.find('+', start);
    if (plus == std::string_view::npos) plus = accelerator.size();
    tokens.emplace_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    auto l = ascii_lower(t);
    bool last = i + 1 == tokens.size();
    if (!last) {
      if (l == "cmdorcontrol" || l == "cmdorctrl" || l == "control" || l == "ctrl" ||
          l == "commandorcontrol") {
        out += "<Ctrl>";
      } else if (l == "shift") {
        out += "<Shift>";
      } else if (l == "alt" || l == "option") {
        out += "<Alt>";
      } else if (l == "super" || l == "meta" || l == "cmd" || l == "command") {
        out += "<Super>";
      } else {
        return tl::unexpected(ShellError{"unknown modifier `" + t + "` in `" +
                                         std::string(accelerator) + "`"});
      }
      continue;
    }
    if (t.empty()) {
      return tl::unexpected(ShellError{"missing key in `" + std::string(accelerator) + "`"});
    }
    key = t;
  }
  if (key.size() == 1) {
    key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  } else if (ascii_lower(key) == "space") {
    key = "space";
  } else if (ascii_lower(key).rfind("key", 0) == 0 && key.size() == 4) {
    key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[3]))));
  } else if (ascii_lower(key).rfind("digit", 0) == 0 && key.size() == 6) {
    key = key.substr(5);
  }
  return out + key;
}

}  // namespace shell
