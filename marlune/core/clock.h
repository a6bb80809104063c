#pragma once
// The engine clock and the time source the engine threads run on: base's
// clock interface, extended with what the engine needs (nanosecond counts and
// waits that end at a ring of a wake channel or early, so threads re-check
// their stop flags). The real clock underneath is base's.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/clock.h"
#include "marlune/core/wake.h"

namespace marlune {

// Nanoseconds since the process's first call; never goes backwards.
std::uint64_t monotonic_nanos();

// The time source of the engine's threads: every time stamp and every wait
// goes through it, so tests can run the engine on a virtual clock. As a
// base::Clock, now() is now_ns() on the steady clock's scale, a sleep is a
// wait nobody rings and calendar time is the system's.
class Clock : public base::Clock {
 public:
  virtual std::uint64_t now_ns() = 0;
  // Waits at most `ns` of this clock's time, or until `wake` is rung (the
  // ring is taken); may return earlier (callers re-check their deadline and
  // their stop conditions).
  virtual void wait_ns(WakeChannel& wake, std::uint64_t ns) = 0;

  base::MonoTime now() override { return base::MonoTime(std::chrono::nanoseconds(now_ns())); }
  base::WallTime wall_now() override { return base::system_clock()->wall_now(); }
  void sleep_for(std::chrono::nanoseconds d) override;
};

// The engine clock with real waits.
std::shared_ptr<Clock> system_clock();

// A virtual clock that only moves when told. A wait returns at the ring or
// after a short real wait, so threads keep checking their deadlines and stop
// conditions while time stands still.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t start_ns = 1'000'000'000) : now_(start_ns) {}
  std::uint64_t now_ns() override;
  void wait_ns(WakeChannel& wake, std::uint64_t ns) override;
  void advance_ns(std::uint64_t ns);

 private:
  std::mutex lock_;
  std::uint64_t now_;
};

// Maps another clock onto the engine clock: the first mapped value is pinned
// to the engine clock's reading at that moment.
struct ClockAnchor {
  bool anchored = false;
  std::int64_t source_at_anchor = 0;
  std::int64_t engine_at_anchor = 0;
  std::int64_t map(std::int64_t source_ns, std::uint64_t engine_now_ns);
  std::int64_t map(std::int64_t source_ns) { return map(source_ns, monotonic_nanos()); }
};

// The capture clock: the system time at first use plus the engine time
// elapsed since, so it never steps with the wall clock.
class CaptureClock {
 public:
  std::int64_t map(std::uint64_t engine_ns);

 private:
  bool started_ = false;
  std::uint64_t engine_at_start_ = 0;
  std::int64_t system_at_start_ = 0;
};

std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_sub(std::int64_t a, std::int64_t b);
// frames x 1e9 / rate, saturating at the largest signed 64-bit value (rate 0 counts as 1).
std::int64_t frames_to_ns(std::uint64_t frames, std::uint32_t rate);

}  // namespace marlune
