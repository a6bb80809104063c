/*
 * Splits UTF-8 text into characters and shortens Windows verbatim paths. The path part works by
 * exclusion: any component that ordinary Windows path rules would read differently leaves the
 * whole path as it was.
 */
#include "internal/text.h"

#include "base/ascii.h"
#include "base/utf8.h"

namespace translate::internal {

std::vector<std::string> split_chars(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = base::utf8::decode(text, i).length;
    out.emplace_back(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace translate::internal

namespace translate::internal {

namespace {

bool ordinary_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // Ordinary Windows path handling strips trailing dots and spaces, so such a name would point
  // elsewhere without the prefix.
  if (name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("<>:\"/|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  // Reserved device names, also with an extension ("nul.txt").
  std::string stem = base::ascii_lower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (const char* dev : {"con", "prn", "aux", "nul"}) {
    if (stem == dev) return false;
  }
  // Catches numbered ports: "COM1.log" has the stem "com1" and is refused, while "com10" has five
  // characters and passes.
  if (stem.size() == 4 && (stem.rfind("com", 0) == 0 || stem.rfind("lpt", 0) == 0) && stem[3] >= '0' &&
      stem[3] <= '9') {
    return false;
  }
  return true;
}

}  // namespace

std::string simplify_verbatim_path(std::string_view path) {
  constexpr std::string_view kPrefix = "\\\\?\\";
  if (path.substr(0, kPrefix.size()) != kPrefix) return std::string(path);
  const std::string_view rest = path.substr(kPrefix.size());
  // Network forms fail here: in "UNC\server" the second character is not a colon.
  const bool drive = rest.size() >= 3 && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
                     rest[1] == ':' && rest[2] == '\\';
  if (!drive || rest.size() > 260) return std::string(path);
  std::string_view tail = rest.substr(3);
  while (!tail.empty()) {
    const auto cut = tail.find('\\');
    const std::string_view part = tail.substr(0, cut);
    // An empty component counts as not ordinary, so "C:\a\\b" keeps its prefix. A single trailing
    // backslash is fine, because the loop ends once the tail is empty.
    if (!ordinary_component(part)) return std::string(path);
    if (cut == std::string_view::npos) break;
    tail.remove_prefix(cut + 1);
  }
  return std::string(rest);
}

}  // namespace translate::internal
