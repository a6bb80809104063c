/*
 * Works out where the application keeps its files from environment variables, the desktop's
 * user-dirs.dirs and the location of the executable. known_folders() settles the configuration
 * base first, because user-dirs.dirs is looked up below it, and then fills each folder from its
 * variable or a default. Nothing is cached, so each call sees the environment as it is at that
 * moment.
 */
#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

#include "platform/os/os.h"

namespace os {
namespace fs = std::filesystem;

std::optional<std::string> env(std::string_view name) {
  // The view need not end in a null byte, which getenv requires, hence the string copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

namespace {

fs::path home() {
  // An empty HOME counts as unset, and "/" keeps the paths built from it absolute.
  if (auto h = env("HOME"); h && !h->empty()) return *h;
  return "/";
}

// XDG base directory: the variable when it holds an absolute path, else the fallback.
fs::path xdg(std::string_view var, const fs::path& fallback) {
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return *v;
  return fallback;
}

// xdg-user-dirs: lines like XDG_DESKTOP_DIR="$HOME/Desktop" in user-dirs.dirs.
std::optional<fs::path> user_dir(const fs::path& config_home, std::string_view key) {
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  const std::string prefix = std::string(key) + "=\"";
  while (std::getline(in, line)) {
    // The size test rejects a line that is only the prefix: its last character is the opening
    // quote, and the length computed below would wrap around.
    if (line.rfind(prefix, 0) != 0 || line.size() < prefix.size() + 1 || line.back() != '"') continue;
    std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
    // For "$HOME/Desktop" substr(5) gives "/Desktop". relative_path() drops the leading slash,
    // since joining an absolute path would replace the home folder instead of extending it.
    if (value.rfind("$HOME", 0) == 0) return home() / fs::path(value.substr(5)).relative_path();
    if (fs::path(value).is_absolute()) return fs::path(value);
  }
  return std::nullopt;
}

fs::path resources_folder() {
  if (auto v = env("QUILLMERE_RESOURCES_DIR"); v && !v->empty()) return *v;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without a readable link to the executable, the working folder is the starting point.
  if (ec) return fs::current_path(ec) / "resources";
  // Installed: <prefix>/bin/quillmere → <prefix>/share/quillmere.
  fs::path installed = exe.parent_path().parent_path() / "share" / "quillmere";
  if (fs::is_directory(installed, ec)) return installed;
  // Build tree: build/bin/quillmere → build/resources.
  return exe.parent_path().parent_path() / "resources";
}

}  // namespace

fs::path config_home() { return xdg("XDG_CONFIG_HOME", home() / ".config"); }

KnownFolders known_folders() {
  const fs::path h = home();
  // The os:: is needed: the local variable hides the function of the same name, even within its
  // own initializer.
  const fs::path config_home = os::config_home();
  KnownFolders f;
  f.config = config_home / "quillmere";
  f.data = xdg("XDG_DATA_HOME", h / ".local" / "share") / "quillmere";
  f.logs = xdg("XDG_STATE_HOME", h / ".local" / "state") / "quillmere" / "logs";
  f.temp = xdg("TMPDIR", "/tmp");
  f.desktop = user_dir(config_home, "XDG_DESKTOP_DIR").value_or(h / "Desktop");
  f.downloads = user_dir(config_home, "XDG_DOWNLOAD_DIR").value_or(h / "Downloads");
  f.resources = resources_folder();
  // Unlike h, which falls back to "/", the home field stays empty without HOME, so callers can
  // tell that there is none.
  if (auto h = env("HOME"); h && !h->empty()) f.home = *h;
  return f;
}

}  // namespace os
