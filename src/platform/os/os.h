#pragma once
// The os layer: the few operating-system services the Parts need (folders,
// environment, thread names, free space, process queries, opening URLs).
// Linux implementation in linux_*.cc; tests inject their own values through
// the plain structs and functions below (no global state but the environment).
//
// Thread-safety: every function may be called from any thread.
// Errors: std::error_code values (errno translated once, here).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

namespace os {

// Per-user folders of the application. On Linux:
//   config    $XDG_CONFIG_HOME/quillmere      (preferences.json)
//   data      $XDG_DATA_HOME/quillmere        (user models)
//   logs      $XDG_STATE_HOME/quillmere/logs
//   temp      $TMPDIR or /tmp
//   desktop, downloads  from xdg-user-dirs (user-dirs.dirs), else ~/Desktop, ~/Downloads
//   resources <install prefix>/share/quillmere, or the build tree's resources/
struct KnownFolders {
  std::filesystem::path config;
  std::filesystem::path data;
  std::filesystem::path logs;
  std::filesystem::path temp;
  std::filesystem::path desktop;
  std::filesystem::path downloads;
  std::filesystem::path resources;
};

// Resolves the folders from the environment; nothing is created.
KnownFolders known_folders();

// Environment variable, or nullopt when unset.
std::optional<std::string> env(std::string_view name);

// Names the calling thread. The kernel keeps 15 bytes: longer names are cut
// the same way everywhere; logs carry the full name.
void set_thread_name(std::string_view name);
std::string short_thread_name(std::string_view name);

// Bytes available to an unprivileged user on the file system holding `path`.
tl::expected<std::uint64_t, std::error_code> free_space_bytes(const std::filesystem::path& path);

}  // namespace os
