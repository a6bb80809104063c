// The main-thread watchdog measures on the monotonic clock: wall-clock jumps
// neither fake a stall nor hide one.
#include <gtest/gtest.h>

#include "app/application.h"

namespace {

using namespace std::chrono_literals;

TEST(Watchdog, WarnsOnStallsAtMostEveryTenSeconds) {
  auto clock = std::make_shared<base::ManualClock>();
  app::Watchdog dog(clock);
  clock->advance(2000ms);
  EXPECT_FALSE(dog.check());
  dog.heartbeat();
  // The main thread blocks: no heartbeat for 30 s.
  clock->advance(2000ms);
  EXPECT_FALSE(dog.check());
  clock->advance(3000ms);
  EXPECT_EQ(dog.check(), 5000);
  clock->advance(2000ms);
  EXPECT_FALSE(dog.check()) << "one warning per 10 s";
  clock->advance(8000ms);
  EXPECT_EQ(dog.check(), 15000);
  dog.heartbeat();
  clock->advance(2000ms);
  EXPECT_FALSE(dog.check());
}

TEST(Watchdog, WallClockJumpsChangeNothing) {
  auto clock = std::make_shared<base::ManualClock>();
  app::Watchdog dog(clock);
  dog.heartbeat();
  clock->set_wall(clock->wall_now() + std::chrono::hours(24 * 365));
  EXPECT_FALSE(dog.check());
  clock->set_wall(std::chrono::system_clock::time_point{} - std::chrono::hours(1));
  clock->advance(1000ms);
  EXPECT_FALSE(dog.check());
}

}  // namespace
