#pragma once
// The environment of a real program under test: its display, and every folder
// of the user inside the test's own folder, so the user's profile is never read
// or written; and its start with that environment.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

// Starts the built program (or `exe`) with exactly `env`, its output and
// errors in `log`; -1 when it could not be started.
inline pid_t spawn_program(const std::map<std::string, std::string>& env, const std::filesystem::path& log,
                           bool own_process_group,
                           std::string exe = std::string(QM_BINARY_DIR) + "/bin/quillmere") {
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_process_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv, envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

}  // namespace app_test
