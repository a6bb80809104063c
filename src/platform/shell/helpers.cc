// Small pure pieces both shells use: MIME types, origin checks, accelerator
// and autostart entry forms.
#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "shell.h"

namespace shell {
namespace {

// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

// Only the text from the last dot of the last path segment counts, whatever its case:
// "/v1.2/LOGO.PNG" gives "image/png", while "/v1.2/readme" has no extension of its own and gets
// the fallback type.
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
  auto ext = lower(name.substr(dot));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

bool is_own_origin(std::string_view url) {
  // For a url shorter than kOrigin, substr returns just what is there and the comparison fails, so
  // the index below stays in range.
  if (url.substr(0, kOrigin.size()) != kOrigin) return false;
  // "quillmere://localhost.evil/" and "quillmere://localhost:1/" are other origins.
  return url.size() == kOrigin.size() || url[kOrigin.size()] == '/';
}

// Splits on plus signs, turns each token but the last into a GTK modifier and then normalises the
// last one as the key: "CmdOrCtrl+Shift+KeyK" becomes "<Ctrl><Shift>K".
tl::expected<std::string, ShellError> to_gtk_accelerator(std::string_view accelerator) {
  std::string out;
  std::string key;
  std::size_t start = 0;
  std::vector<std::string> tokens;
  // The bound includes size() so that a trailing plus still yields an empty last token: "Ctrl+"
  // splits into "Ctrl" and "", which is then reported as a missing key.
  while (start <= accelerator.size()) {
    auto plus = accelerator.find('+', start);
    if (plus == std::string_view::npos) plus = accelerator.size();
    tokens.emplace_back(accelerator.substr(start, plus - start));
    start = plus + 1;
  }
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto& t = tokens[i];
    auto l = lower(t);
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
        // Plain "cmd" lands here, while the combined "cmdorctrl" forms were already taken as Ctrl
        // above.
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
  // A key that fits none of these forms, such as "F5", passes through with its spelling unchanged.
  if (key.size() == 1) {
    key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  } else if (lower(key) == "space") {
    key = "space";
  } else if (lower(key).rfind("key", 0) == 0 && key.size() == 4) {
    // The length of 4 admits exactly one character after "key", so "KeyA" becomes "A" while a
    // longer name such as "Keypad" is left alone.
    key = std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[3]))));
  } else if (lower(key).rfind("digit", 0) == 0 && key.size() == 6) {
    key = key.substr(5);
  }
  return out + key;
}

std::string autostart_desktop_entry(std::string_view name, const std::filesystem::path& exec) {
  // Exec takes a quoted path so that folders with blanks survive; quotes,
  // backslashes, dollars and backquotes are escaped as the entry format asks.
  std::string quoted = "\"";
  for (char c : exec.string()) {
    // The literal holds two backslash characters, so a dollar is written with two in front:
    // reading the entry's string value takes one away, and the Exec quoting uses up the other.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    quoted += c;
  }
  quoted += '"';
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Version=1.0\n";
  out += "Name=" + std::string(name) + "\n";
  out += "Exec=" + quoted + "\n";
  out += "Terminal=false\n";
  out += "X-GNOME-Autostart-enabled=true\n";
  return out;
}

}  // namespace shell
