/*
 * Checks the gate that decides which lane writes are worth waking the consumer for. The consumer's
 * wait leaves its need with the gate, arrive records a write and rings the wake channel only if
 * that need is then met, and take_arrivals hands over the recorded lanes and clears them. Arrivals
 * are remembered apart from the rings, so a write that comes between taking and waiting is not
 * missed.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "marlune/core/core.h"

namespace marlune {
namespace {

struct GateRig {
  std::shared_ptr<WakeChannel> wake = make_wake_channel();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  WakeGate gate{wake, clock};

  // Says what the consumer waits for, without blocking.
  void expect(WakeNeed need) { gate.wait(*system_clock(), 0, need); }
  bool rung() { return wake->try_recv().has_value(); }
};

TEST(WakeGate, RingsOnlyForTheWritesTheConsumerWaitsFor) {
  struct Case {
    const char* name;
    WakeNeed need;
    std::uint8_t first, second;
    bool after_first, after_second;
  };
  const Case cases[] = {
      {"both wanted: the second of a pair rings", {.all = kBothLanes}, 0, 1, false, true},
      {"both wanted, either order", {.all = kBothLanes}, 1, 0, false, true},
      {"one lane wanted: the other's write is quiet", {.any = kLaneBit[1]}, 0, 1, false, true},
      {"either lane wanted", {.any = kBothLanes}, 1, 0, true, true},
      {"nothing wanted", {}, 0, 1, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig rig;
    rig.expect(c.need);
    rig.gate.arrive(c.first);
    // Asking also uses up the ring, so the check after the second write sees only what that write
    // caused.
    EXPECT_EQ(rig.rung(), c.after_first);
    rig.gate.arrive(c.second);
    EXPECT_EQ(rig.rung(), c.after_second);
  }
}

TEST(WakeGate, TakenArrivalsNoLongerCount) {
  GateRig rig;
  rig.expect({.all = kBothLanes});
  rig.gate.arrive(0);
  EXPECT_EQ(rig.gate.take_arrivals(), kLaneBit[0]);
  // Lane 0 was taken above, so lane 1 alone does not satisfy a need for both.
  rig.gate.arrive(1);
  EXPECT_FALSE(rig.rung());
  rig.gate.arrive(0);
  EXPECT_TRUE(rig.rung());
}

TEST(WakeGate, AWaitWhoseNeedIsAlreadyMetReturnsAtOnce) {
  GateRig rig;
  rig.expect({.all = kBothLanes});
  rig.gate.arrive(0);
  rig.gate.arrive(1);
  // With the rings used up, only the remembered arrivals can end the wait below before its 60
  // seconds are over.
  while (rig.rung()) {
  }
  const auto start = std::chrono::steady_clock::now();
  rig.gate.wait(*system_clock(), 60'000'000'000, {.all = kBothLanes});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(WakeGate, AWriteFromAnotherThreadEndsAWaitForIt) {
  GateRig rig;
  std::thread writer([&] {
    rig.gate.arrive(0);
    rig.gate.arrive(1);
  });
  // The consumer's pattern: take what came, then wait for a lane not seen yet.
  const auto start = std::chrono::steady_clock::now();
  unsigned seen = 0;
  // Taking clears the arrivals, so they are gathered in seen, and the wait asks only for lanes
  // still missing.
  while ((seen |= rig.gate.take_arrivals()) != kBothLanes) {
    rig.gate.wait(*system_clock(), 60'000'000'000, {.any = kBothLanes & ~seen});
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
  writer.join();
}

TEST(WakeGate, StampsEachLanesLatestWriteOnTheEngineClock) {
  GateRig rig;
  EXPECT_EQ(rig.gate.last_arrival_ns(0), 0u);
  rig.gate.stamp(0);
  rig.clock->advance_ns(5'000'000);
  rig.gate.stamp(1);
  EXPECT_EQ(rig.gate.last_arrival_ns(0), 1'000'000'000u);
  // The manual clock reads one second at the start, so 5 ms later gives 1.005 s, and 0 stays
  // distinct as "no write yet".
  EXPECT_EQ(rig.gate.last_arrival_ns(1), 1'005'000'000u);
}

}  // namespace
}  // namespace marlune
