// What the webviews are served and may talk to: MIME types of the embedded
// files and the check that a page is one of ours.
#include <array>
#include <utility>

#include "base/ascii.h"
#include "shell.h"

namespace shell {

using base::ascii_lower;

// Only the part after the last slash is searched, so a dot in a folder name never counts as an
// extension: "/v1.2/readme" gets the octet-stream fallback, while "/app.min.JS" is looked up as
// ".js".
std::string mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  auto ext = ascii_lower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

bool is_own_origin(std::string_view url) {
  // substr clamps to the URL's length, so a URL shorter than the origin compares unequal instead
  // of throwing.
  if (url.substr(0, kOrigin.size()) != kOrigin) return false;
  // "quillmere://localhost.evil/" and "quillmere://localhost:1/" are other origins.
  return url.size() == kOrigin.size() || url[kOrigin.size()] == '/';
}

std::filesystem::path with_filter_extension(const std::filesystem::path& chosen,
                                            std::string_view extension) {
  // "notes" with "png" becomes "notes.png", but "v1.2" stays as it is because ".2" already counts
  // as an extension. "*" names no real extension, and a path ending in a slash has no file name to
  // extend.
  if (extension.empty() || extension == "*" || chosen.filename().has_extension() ||
      chosen.filename().empty()) {
    return chosen;
  }
  std::filesystem::path out = chosen;
  // += appends to the file name itself; the / operator would start a new path component.
  out += ".";
  out += std::string(extension);
  return out;
}

}  // namespace shell
