#pragma once
// Runs the real shell to its end with an end condition of its own: a test
// whose input never arrives ends the loop with exit code 7 instead of hanging.
// The bound is generous (an ASan build on a loaded two-core machine starts
// WebKit slowly); a run that ends sooner stops the watchdog at once.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/shell/shell.h"

inline constexpr std::chrono::seconds kShellWatchdog{240};

inline tl::expected<int, shell::ShellError> run_with_watchdog(shell::Shell& s, const shell::ShellConfig& config) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lk(m);
    if (!cv.wait_for(lk, kShellWatchdog, [&] { return done; })) s.exit(7);
  });
  auto code = s.run(config, nullptr);
  {
    std::lock_guard lk(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return code;
}
