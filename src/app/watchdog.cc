// The main-thread watchdog: heartbeats posted to the main thread, gaps
// measured on the monotonic clock.
#include "app/application.h"
#include "logging/log.h"

namespace app {

// origin_ is read through clock_, as the parameter has been moved from by then; clock_ must
// therefore stay declared before origin_.
Watchdog::Watchdog(std::shared_ptr<base::Clock> clock) : clock_(std::move(clock)), origin_(clock_->now()) {
  heartbeat();
}

void Watchdog::heartbeat() { heartbeat_ms_.store(base::elapsed_ms(origin_, clock_->now()), std::memory_order_relaxed); }

// With a heartbeat at 1000, a check at 6000 returns 5000. One at 8000 is silent, being 2000 after
// that warning, and one at 16000 returns 15000. The clamp to 0 covers a heartbeat stored after now
// was read.
std::optional<std::int64_t> Watchdog::check() {
  std::int64_t now = base::elapsed_ms(origin_, clock_->now());
  std::int64_t gap = std::max<std::int64_t>(0, now - heartbeat_ms_.load(std::memory_order_relaxed));
  if (gap < 5000) return std::nullopt;
  if (last_warning_ms_ && now - *last_warning_ms_ < 10000) return std::nullopt;
  last_warning_ms_ = now;
  return gap;
}

tl::expected<void, std::string> start_main_thread_watchdog(shell::Shell& shell, std::shared_ptr<Watchdog> dog) {
  try {
    base::NamedThread t("main-thread-watchdog", [&shell, dog] {
      for (;;) {
        // The stop flag is tested before the shell is touched, here and after each sleep. The
        // posted task shares ownership of dog, so it may run after this thread has ended.
        if (dog->stopped() || !shell.post([dog] { dog->heartbeat(); })) return;
        dog->clock().sleep_for(std::chrono::seconds(2));
        if (dog->stopped()) return;
        if (auto gap = dog->check()) {
          logging::logger("app_lib")->warn("主线程超过 {}ms 未处理任务 gap_ms={}", *gap, *gap);
        }
      }
    });
    t.detach();
  } catch (const std::exception& e) {
    return tl::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace app
