// The path rules of both layouts (see tar.h).

#include "platform/tar/tar.h"

namespace tar {

// Empty and "." parts vanish as they are cut: "a/./b//c" gives a, b, c, and under Portable "/a"
// gives just a, its empty first part dropped.
std::optional<std::vector<std::string>> member_parts(std::string_view name, Names names) {
  const bool portable = names == Names::Portable;
  if (!portable && (name.empty() || name.front() == '/')) return std::nullopt;
  std::vector<std::string> parts;
  bool unsafe = false;
  std::string cur;
  auto flush = [&] {
    if (cur == ".." || (portable && cur.find(':') != std::string::npos)) unsafe = true;
    if (!cur.empty() && cur != ".") parts.push_back(cur);
    cur.clear();
  };
  for (char c : name) {
    if (c == '/' || (portable && c == '\\')) flush();
    else cur += c;
  }
  flush();
  if (unsafe) return std::nullopt;
  return parts;
}

bool link_target_inside(std::string_view target, std::size_t link_depth) {
  if (target.empty() || target.front() == '/') return false;
  std::size_t ups = 0;
  bool down = false;
  bool ok = true;
  std::string cur;
  auto flush = [&] {
    if (cur == "..") {
      // A ".." after a named part is refused even where it seems to cancel out, as in "x/../y": x
      // may itself be a link, and ".." would then climb from wherever it leads.
      if (down) ok = false;
      ++ups;
    } else if (!cur.empty() && cur != ".") {
      down = true;
    }
    cur.clear();
  };
  for (char c : target) {
    if (c == '/') flush();
    else cur += c;
  }
  flush();
  return ok && ups <= link_depth;
}

}  // namespace tar
