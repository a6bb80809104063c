#pragma once
// The environment of a real program under test: its display, and every folder
// of the user inside the test's own folder, so the user's profile is never read
// or written.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

namespace app_test {

inline std::map<std::string, std::string> private_env(const std::filesystem::path& root,
                                                      const std::string& display) {
  return {
      {"DISPLAY", display},
      {"HOME", (root / "home").string()},
      {"XDG_RUNTIME_DIR", (root / "run").string()},
      {"XDG_CONFIG_HOME", (root / "config").string()},
      {"XDG_DATA_HOME", (root / "data").string()},
      {"XDG_STATE_HOME", (root / "state").string()},
      {"XDG_CACHE_HOME", (root / "cache").string()},
      {"NO_AT_BRIDGE", "1"},
      {"NO_COLOR", "1"},
      {"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
      // GTK and WebKit keep caches for the life of the process; those are
      // not our leaks, and the exit code must stay the program's own.
      {"ASAN_OPTIONS", "detect_leaks=0"},
  };
}

}  // namespace app_test
