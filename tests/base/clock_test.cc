/*
 * Checks the manual clock in both modes, where a sleep moves time by itself or blocks until
 * another thread advances it, and the reckoning of elapsed milliseconds.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include "base/thread.h"

using namespace std::chrono_literals;

TEST(ManualClock, SleepsMoveTimeInstantlyByDefault) {
  base::ManualClock clock;
  const auto t0 = clock.now();
  const auto w0 = clock.wall_now();
  clock.sleep_for(200ms);
  EXPECT_EQ(clock.now() - t0, 200ms);
  EXPECT_EQ(base::unix_ms(clock.wall_now()) - base::unix_ms(w0), 200);
}

TEST(ManualClock, BlockingSleepWaitsForAdvance) {
  base::ManualClock clock(true);
  bool woke = false;
  base::NamedThread sleeper("sleeper", [&] {
    clock.sleep_for(100ms);
    woke = true;
  });
  while (clock.sleepers() == 0) std::this_thread::yield();
  // Time may move only once the sleeper has registered; otherwise its 100 ms would count from a
  // later start.
  clock.advance(99ms);
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST(Clock, ElapsedMsSaturatesAtZero) {
  const base::MonoTime t(std::chrono::seconds(5));
  // 1500 µs are cut to 1 ms, not rounded to 2.
  EXPECT_EQ(base::elapsed_ms(t, t + 1500us), 1);
  EXPECT_EQ(base::elapsed_ms(t + 1s, t), 0);
}
