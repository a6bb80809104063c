// The project's web addresses and the allow-list test of open_url.
#include <cctype>

#include "base/ascii.h"
#include "base/utf8.h"
#include "desktop/commands/commands.h"

namespace desktop {

Links default_links() {
  return Links{{
                   "https://github.com/quillmere/quillmere",
                   "https://quillmere.app/",
                   "https://github.com/k2-fsa/sherpa-onnx",
                   "https://github.com/Helsinki-NLP/Opus-MT",
                   "https://huggingface.co/Helsinki-NLP/",
                   "https://www.apache.org/licenses/LICENSE-2.0",
                   "https://creativecommons.org/licenses/by/4.0/",
               },
               "https://github.com/sponsors/quillmere"};
}

namespace {

int hex_value(char hi, char lo) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    c = base::ascii_lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  int h = digit(hi), l = digit(lo);
  return h < 0 || l < 0 ? -1 : h * 16 + l;
}

bool refused_char(int c) { return c <= 0x20 || c == 0x7f || c == '\\' || c == '@'; }

// A prefix match alone lets ".." (raw or as %2e), backslashes (which some
// openers read as slashes), blanks, control characters and user-info ride
// along to wherever they lead; none of them belongs in a project address.
bool suspicious(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (refused_char(c)) return true;
    if (c != '%') continue;
    if (i + 2 >= url.size()) return true;  // a truncated escape
    int v = hex_value(url[i + 1], url[i + 2]);
    if (v < 0 || refused_char(v) || v == '.' || v == '/') return true;
  }
  // Dot segments: "/./", "/../" and the same at the end of the path.
  std::size_t end = url.find_first_of("?#");
  std::string_view path = url.substr(0, end);
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment == "." || segment == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

}  // namespace

bool is_allowed_url(const Links& links, std::string_view url) {
  if (!base::utf8::path_text_problem(url).empty() || suspicious(url)) return false;
  for (const auto& entry : links.allow_list) {
    if (url.substr(0, entry.size()) != entry) continue;
    if (entry.back() == '/' || url.size() == entry.size() || url[entry.size()] == '/') return true;
  }
  return false;
}

}  // namespace desktop
