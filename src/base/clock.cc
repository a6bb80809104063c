/*
 * Serves real time straight from the standard clocks, and manual time from two time points that
 * one mutex guards. On the manual clock, sleep_for and advance shift both points together, while
 * set_wall shifts the calendar alone and so leaves monotonic deadlines where they were. A change
 * of the monotonic time is followed by a notify, which makes blocked sleepers recheck their
 * deadlines.
 */
#include "base/clock.h"

#include <thread>

namespace base {
namespace {

class SystemClock final : public Clock {
 public:
  MonoTime now() override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d.count() > 0) std::this_thread::sleep_for(d);
  }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

ManualClock::ManualClock(bool blocking_sleeps)
    : blocking_(blocking_sleeps),
      mono_(MonoTime(std::chrono::seconds(1000))),
      wall_(WallTime(std::chrono::milliseconds(1'700'000'000'000))) {}

MonoTime ManualClock::now() {
  std::lock_guard lk(m_);
  return mono_;
}

WallTime ManualClock::wall_now() {
  std::lock_guard lk(m_);
  return wall_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock lk(m_);
  if (!blocking_) {
    if (d.count() > 0) {
      mono_ += d;
      wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    }
    moved_.notify_all();
    return;
  }
  const MonoTime deadline = mono_ + d;
  ++sleepers_;
  moved_.notify_all();
  // The wait frees the mutex so that advance can get in. The deadline stays fixed from entry: two
  // advances of 5 ms end a 10 ms sleep, and a zero or negative d returns without waiting.
  moved_.wait(lk, [&] { return mono_ >= deadline; });
  --sleepers_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lk(m_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  }
  moved_.notify_all();
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lk(m_);
  wall_ = t;
}

int ManualClock::sleepers() {
  std::lock_guard lk(m_);
  return sleepers_;
}

std::int64_t unix_ms(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::int64_t elapsed_ms(MonoTime from, MonoTime to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace base
