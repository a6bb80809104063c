#pragma once
// ASCII case folding for the names the shell compares without regard to case
// (file extensions, shortcut key names).

#include <string>
#include <string_view>

namespace shell::internal {

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace shell::internal
