// The engine clock is a base clock too: code written against base::Clock
// runs on engine time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "marlune/core/clock.h"

using namespace std::chrono_literals;

TEST(EngineClock, IsABaseClockOnEngineTime) {
  auto manual = std::make_shared<marlune::ManualClock>(5'000);
  std::shared_ptr<base::Clock> clock = manual;
  const auto t0 = clock->now();
  manual->advance_ns(1'500);
  EXPECT_EQ(clock->now() - t0, 1'500ns);
  EXPECT_EQ(clock->now().time_since_epoch(), 6'500ns);
}

TEST(EngineClock, SleepEndsOnceEngineTimeHasPassed) {
  auto manual = std::make_shared<marlune::ManualClock>();
  std::atomic<bool> woke{false};
  std::uint64_t slept_ns = 0;
  std::thread sleeper([&] {
    const auto t0 = manual->now_ns();
    manual->sleep_for(10ms);
    slept_ns = manual->now_ns() - t0;
    woke = true;
  });
  while (!woke) {  // engine time moves only when told
    manual->advance_ns(1'000'000);
    std::this_thread::sleep_for(1ms);
  }
  sleeper.join();
  EXPECT_GE(slept_ns, 10'000'000u);

  std::shared_ptr<base::Clock> real = marlune::system_clock();
  const auto t0 = real->now();
  real->sleep_for(2ms);
  EXPECT_GE(real->now() - t0, 2ms);
}
