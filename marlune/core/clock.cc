/*
 * Supplies the engine's time: a real clock, a manually advanced one, and the arithmetic that
 * carries time stamps from one clock to another. Both clocks implement the same reading and
 * waiting calls, and the shared sleep is built from those two. The two mappers each pin a pair of
 * readings on their first call and derive later results from the distance to it, with sums that
 * clamp instead of overflowing.
 */
#include "marlune/core/clock.h"

#include <chrono>
#include <limits>
#include <optional>

#include "base/clock.h"

namespace marlune {

std::uint64_t monotonic_nanos() {
  // Initialized before the second reading below, so the first call cannot give a negative
  // difference.
  static const base::MonoTime start = base::system_clock()->now();
  auto d = base::system_clock()->now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

namespace {
// The engine's view of base's real clock: nanoseconds since first use.
class SystemClock final : public Clock {
 public:
  std::uint64_t now_ns() override { return monotonic_nanos(); }
  void wait_ns(WakeChannel& wake, std::uint64_t ns) override {
    std::optional<bool> rung;
    wake.recv_for(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)), rung);
  }
};

// How long a virtual clock's waits last in real time while the clock stands still.
constexpr auto kVirtualWaitSlice = std::chrono::microseconds(500);
}  // namespace

// Loops because a wait may end early. On a manual clock it returns only once another thread has
// advanced the time to the deadline.
void Clock::sleep_for(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return;
  WakeChannel never_rung(1);
  const std::uint64_t deadline = now_ns() + static_cast<std::uint64_t>(d.count());
  for (std::uint64_t t = now_ns(); t < deadline; t = now_ns()) wait_ns(never_rung, deadline - t);
}

std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

std::uint64_t ManualClock::now_ns() {
  std::lock_guard g(lock_);
  return now_;
}

// Ignores the requested time and does not take the lock, so the clock can be advanced during a
// wait.
void ManualClock::wait_ns(WakeChannel& wake, std::uint64_t) {
  std::optional<bool> rung;
  wake.recv_for(kVirtualWaitSlice, rung);
}

void ManualClock::advance_ns(std::uint64_t ns) {
  std::lock_guard g(lock_);
  now_ += ns;
}

// A sum can overflow only when both operands have the same sign, so the sign of b tells which
// limit was passed.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// Subtracting a negative b can only overflow upwards, hence the reversed test.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// The 128-bit product cannot overflow. Fractions are cut off: 960 frames at 48000 Hz give
// 20,000,000 ns, 1 frame at 44100 Hz gives 22,675 ns.
std::int64_t frames_to_ns(std::uint64_t frames, std::uint32_t rate) {
  const unsigned __int128 q =
      static_cast<unsigned __int128>(frames) * 1'000'000'000u / (rate == 0 ? 1u : rate);
  const auto max = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(q > max ? max : q);
}

// With source 500 pinned to engine time 2000, source 530 maps to 2030 and source 490 to 1990.
std::int64_t ClockAnchor::map(std::int64_t source_ns, std::uint64_t engine_now_ns) {
  if (!anchored) {
    anchored = true;
    source_at_anchor = source_ns;
    engine_at_anchor = static_cast<std::int64_t>(engine_now_ns);
    return engine_at_anchor;
  }
  // The difference wraps; the sum saturates.
  const auto diff = static_cast<std::int64_t>(static_cast<std::uint64_t>(source_ns) -
                                              static_cast<std::uint64_t>(source_at_anchor));
  return saturating_add(engine_at_anchor, diff);
}

std::int64_t CaptureClock::map(std::uint64_t engine_ns) {
  if (!started_) {
    started_ = true;
    engine_at_start_ = engine_ns;
    system_at_start_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           base::system_clock()->wall_now().time_since_epoch())
                           .count();
  }
  // An engine time before the first one counts as zero elapsed, which keeps the unsigned
  // subtraction from wrapping.
  const std::uint64_t elapsed = engine_ns >= engine_at_start_ ? engine_ns - engine_at_start_ : 0;
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return saturating_add(system_at_start_, static_cast<std::int64_t>(elapsed > max ? max : elapsed));
}

}  // namespace marlune
