// marlune-watchdog: polls the backend's events every 250 ms, notices when the
// intake made no progress for 2 s, and reopens the source with a growing,
// jittered back-off until it works again or the capture ends.
#include "marlune/engine/internal/threads.h"

namespace marlune::engine {
namespace {

constexpr std::uint64_t kPollInterval = 250'000'000;
constexpr std::int64_t kStallAfter = 2'000'000'000;
constexpr std::uint64_t kBackoffStart = 250'000'000;
constexpr std::uint64_t kBackoffMax = 5'000'000'000;

}  // namespace

void watchdog_loop(std::shared_ptr<SessionShared> shared) {
  SessionShared& s = *shared;
  bool stalled = false;
  std::uint64_t backoff = kBackoffStart;
  for (;;) {
    if (s.ended.load()) return;
    sleep_until(s, s.clock->now_ns() + kPollInterval);
    if (s.ended.load()) return;
    if (s.stopping.load()) continue;
    {
      std::lock_guard g(s.backend_lock);
      if (!s.stopping.load() && !s.ended.load()) {
        if (poll_backend_events(s, false) == PollResult::More) continue;
      }
    }
    if (s.ended.load()) return;
    if (!stalled) {
      const std::int64_t age = saturating_sub(s.now(), s.progress_ns.load());
      if (age < kStallAfter) continue;
      post_notice(s, CaptureNotice::stalled());
      stalled = true;
      backoff = kBackoffStart;
      continue;
    }
    {
      std::lock_guard g(s.backend_lock);
      finish_capture(s, false);
    }
    if (s.ended.load()) return;
    auto reopened = start_backend(s, StartMode::Reopen);
    if (reopened) {
      stalled = false;
      backoff = kBackoffStart;
      continue;
    }
    if (s.terminal_recorded.load()) return;
    post_notice(s, CaptureNotice::backend_error(
                       CaptureError::during(reopened.error(), CaptureOperation::Reopen)));
    // A wait between 7/8 and 9/8 of the back-off, so that sessions do not retry in step.
    const std::uint64_t m = std::max<std::uint64_t>(backoff / 8, 1);
    const std::uint64_t wait = backoff - m + s.clock->now_ns() % (2 * m);
    sleep_until(s, s.clock->now_ns() + wait);
    backoff = std::min(backoff * 2, kBackoffMax);
  }
}

}  // namespace marlune::engine
