#include "internal/text.h"

namespace translate::internal {

namespace {
std::size_t char_len(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}
}  // namespace

std::vector<std::string> split_chars(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = char_len(static_cast<unsigned char>(text[i]));
    if (i + len > text.size()) len = 1;
    out.emplace_back(text.substr(i, len));
    i += len;
  }
  return out;
}

char32_t code_point(std::string_view ch) {
  const auto* p = reinterpret_cast<const unsigned char*>(ch.data());
  switch (ch.size()) {
    case 2: return (char32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return (char32_t(p[0] & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      return (char32_t(p[0] & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) |
             (p[3] & 0x3F);
    default: return ch.empty() ? 0 : p[0];
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string trim_white_space(std::string_view text) {
  const auto chars = split_chars(text);
  std::size_t b = 0, e = chars.size();
  while (b < e && is_white_space(code_point(chars[b]))) ++b;
  while (e > b && is_white_space(code_point(chars[e - 1]))) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) out += chars[i];
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace translate::internal

namespace translate::internal {

namespace {

bool ordinary_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.back() == '.' || name.back() == ' ') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("<>:\"/|?*").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  // Reserved device names, also with an extension ("nul.txt").
  std::string stem = ascii_lower(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (const char* dev : {"con", "prn", "aux", "nul"}) {
    if (stem == dev) return false;
  }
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
  const bool drive = rest.size() >= 3 && ((rest[0] >= 'A' && rest[0] <= 'Z') || (rest[0] >= 'a' && rest[0] <= 'z')) &&
                     rest[1] == ':' && rest[2] == '\\';
  if (!drive || rest.size() > 260) return std::string(path);
  std::string_view tail = rest.substr(3);
  while (!tail.empty()) {
    const auto cut = tail.find('\\');
    const std::string_view part = tail.substr(0, cut);
    if (!ordinary_component(part)) return std::string(path);
    if (cut == std::string_view::npos) break;
    tail.remove_prefix(cut + 1);
  }
  return std::string(rest);
}

}  // namespace translate::internal
