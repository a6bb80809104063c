#pragma once
// Runs the real shell to its end with an end condition of its own: a test
// whose input never arrives ends the loop with exit code 7 instead of hanging.

#include <atomic>
#include <chrono>
#include <thread>

#include "shell.h"

inline tl::expected<int, shell::ShellError> run_with_watchdog(shell::Shell& s, const shell::ShellConfig& config) {
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) s.exit(7);
  });
  auto code = s.run(config, nullptr);
  done = true;
  watchdog.join();
  return code;
}
