#pragma once
// ASCII case folding for names compared without regard to case (file
// extensions, key names, log levels, header names, hex digests). Bytes
// outside A–Z are left as they are, whatever the process locale says: UTF-8
// text passes through untouched.
//
//   base::ascii_lower("Tab.JS")              → "tab.js"
//   base::ascii_iequals("ABcd", "abCD")      → true
//   base::ascii_istarts_with("HTTPS://x", "https://") → true

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

constexpr bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace base
