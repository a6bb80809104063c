#pragma once
// The time source of the application's threads: every time stamp, deadline
// and pause goes through a Clock, so tests run on a manual one and never sleep.
//
//   std::shared_ptr<base::Clock> clock = base::system_clock();
//   auto t0 = clock->now();
//   clock->sleep_for(std::chrono::milliseconds(20));
//   auto elapsed = clock->now() - t0;             // monotonic
//   std::int64_t ms = base::unix_ms(clock->wall_now());
//
//   auto manual = std::make_shared<base::ManualClock>();
//   manual->advance(std::chrono::milliseconds(201));
//
// Thread-safety: every member may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace base {

using MonoTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Never goes backwards; for durations and deadlines.
  virtual MonoTime now() = 0;
  // Calendar time; for stamps shown to people or written to files.
  virtual WallTime wall_now() = 0;
  // Pauses the calling thread for `d` of this clock's time.
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

// Real time: steady_clock, system_clock and real sleeps. One shared instance.
std::shared_ptr<Clock> system_clock();

// A clock that moves only when told (advance/set_wall). In the default mode
// a sleep moves the clock forward by its own length and returns at once,
// so single-threaded logic runs through its pauses instantly. With
// `blocking_sleeps`, a sleep waits until another thread has advanced the
// clock past its deadline (sleepers() tells a test when to advance).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(bool blocking_sleeps = false);
  MonoTime now() override;
  WallTime wall_now() override;
  void sleep_for(std::chrono::nanoseconds d) override;

  void advance(std::chrono::nanoseconds d);  // moves both the monotonic and the wall time
  void set_wall(WallTime t);
  int sleepers();

 private:
  const bool blocking_;
  std::mutex m_;
  std::condition_variable moved_;
  MonoTime mono_;
  WallTime wall_;
  int sleepers_ = 0;
};

// Milliseconds since the Unix epoch.
std::int64_t unix_ms(WallTime t);
// Milliseconds between two monotonic times, saturating at zero.
std::int64_t elapsed_ms(MonoTime from, MonoTime to);

}  // namespace base
