#pragma once
// The engine on the simulated sound system's clock: one virtual time for the
// endpoints, the backends' owners and the engine threads.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/audio/audio.h"
#include "marlune/core/core.h"

namespace marlune::testing {

class SimEngineClock final : public Clock {
 public:
  explicit SimEngineClock(std::shared_ptr<audio::SimWorld> world) : world_(std::move(world)) {}
  std::uint64_t now_ns() override { return world_->clock().now_ns(); }
  // Virtual time moves only when the test advances it: wait a moment of real
  // time (or for the ring), then let the caller look at its deadline and stop
  // flags again.
  void wait_ns(WakeChannel& wake, std::uint64_t ns) override {
    std::optional<bool> rung;
    wake.recv_for(std::chrono::nanoseconds(std::min<std::uint64_t>(ns, 300'000)), rung);
  }

 private:
  std::shared_ptr<audio::SimWorld> world_;
};

}  // namespace marlune::testing
