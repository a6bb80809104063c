#pragma once
// A wake channel shared by the two taps of a consumer that mostly needs both
// before it can go on (the Mix worker and its lanes). The two producers
// usually write within a moment of each other: rung by both, the consumer
// would wake at the first write only to sleep again until the second. Here
// each write marks its lane's arrival (and its time), and rings only when the
// consumer waits for it:
//
//   gate.stamp(lane); push(...); gate.arrive(lane);   // producer, around its push
//   gate.take_arrivals();                     // consumer, before it drains both taps
//   gate.wait(clock, ns, {.any = kLaneBit[1]});   // sleep until lane 1 writes, or ns
//   gate.wait(clock, ns, {.all = kBothLanes});    // sleep until both have written
//
// Whoever else needs the consumer (a stop) rings the channel itself, which
// always wakes it. A wait returns at once when the arrivals taken since the
// last `take_arrivals` already meet the need; like any wake, it may also
// return early (a ring left from a write the consumer already took).
//
// Thread-safety: `arrive` from one thread per lane; the rest from the
// consumer's thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "marlune/core/clock.h"
#include "marlune/core/wake.h"

namespace marlune {

inline constexpr std::array<unsigned, 2> kLaneBit{1u, 2u};
inline constexpr unsigned kBothLanes = 3u;

// What ends a gate wait besides its time-out: a write of any lane in `any`,
// or writes of every lane in `all` (an empty set never ends it).
struct WakeNeed {
  unsigned any = 0;
  unsigned all = 0;
  bool met_by(unsigned arrived) const {
    return (arrived & any) != 0 || (all != 0 && (arrived & all) == all);
  }
};

class WakeGate {
 public:
  WakeGate(std::shared_ptr<WakeChannel> wake, std::shared_ptr<Clock> clock)
      : wake_(std::move(wake)), clock_(std::move(clock)) {}

  // Before the push: so a consumer that finds the samples also finds
  // their time (or a later one).
  void stamp(std::uint8_t lane) { last_ns_[lane & 1].store(clock_->now_ns()); }
  // After the push.
  void arrive(std::uint8_t lane);
  unsigned take_arrivals() { return arrived_.exchange(0); }
  // The engine-clock time of the lane's latest write (0 before the first).
  std::uint64_t last_arrival_ns(std::uint8_t lane) const { return last_ns_[lane & 1].load(); }
  void wait(Clock& clock, std::uint64_t ns, WakeNeed need);

 private:
  std::shared_ptr<WakeChannel> wake_;
  std::shared_ptr<Clock> clock_;
  std::atomic<unsigned> arrived_{0};
  // The need, `any` in the low byte and `all` in the next, in one word so a
  // producer never sees half of a new one. Until the consumer first waits,
  // every write rings.
  std::atomic<unsigned> need_{kBothLanes};
  std::array<std::atomic<std::uint64_t>, 2> last_ns_{};
};

}  // namespace marlune
