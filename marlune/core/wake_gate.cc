#include "marlune/core/wake_gate.h"

namespace marlune {
namespace {

unsigned pack(WakeNeed n) { return (n.any & 0xffu) | ((n.all & 0xffu) << 8); }
WakeNeed unpack(unsigned v) { return {v & 0xffu, (v >> 8) & 0xffu}; }

}  // namespace

// The need is stored before the arrivals are read, and an arrival is marked
// before the need is read (all sequentially consistent): of a write and a
// wait that cross, at least one sees the other, so a met need always ends
// the wait.
void WakeGate::arrive(std::uint8_t lane) {
  const unsigned bit = kLaneBit[lane & 1];
  const unsigned arrived = arrived_.fetch_or(bit) | bit;
  if (unpack(need_.load()).met_by(arrived)) ring(*wake_);
}

void WakeGate::wait(Clock& clock, std::uint64_t ns, WakeNeed need) {
  need_.store(pack(need));
  if (need.met_by(arrived_.load())) return;
  clock.wait_ns(*wake_, ns);
}

}  // namespace marlune
