// The engine clock is a base clock too: code written against base::Clock
// runs on engine time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "marlune/core/clock.h"

using namespace std::chrono_literals;

TEST(EngineClock, IsABaseClockOnEngineTime) {
  auto manual = std::make_shared<marlune::ManualClock>(5'000);
  // Both pointers share one clock, so a step made through manual shows in readings taken through
  // clock.
  std::shared_ptr<base::Clock> clock = manual;
  const auto t0 = clock->now();
  manual->advance_ns(1'500);
  EXPECT_EQ(clock->now() - t0, 1'500ns);
  // The constructor argument is the absolute reading in nanoseconds: 5'000 at the start plus the
  // 1'500 step gives 6'500.
  EXPECT_EQ(clock->now().time_since_epoch(), 6'500ns);
}

TEST(EngineClock, SleepEndsOnceEngineTimeHasPassed) {
  auto manual = std::make_shared<marlune::ManualClock>();
  // Atomic because the sleeper writes it while this thread reads it.
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    manual->sleep_for(10ms);
    woke = true;
  });
  manual->advance_ns(4'000'000);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);  // 4 of 10 ms passed
  manual->advance_ns(6'000'000);
  sleeper.join();
  EXPECT_TRUE(woke);

  std::shared_ptr<base::Clock> real = marlune::system_clock();
  const auto t0 = real->now();
  // Only a lower bound is checked, since a real sleep may overrun.
  real->sleep_for(2ms);
  EXPECT_GE(real->now() - t0, 2ms);
}
