#pragma once
// The native tap between a backend's capture thread (the one producer) and
// the intake worker (the one consumer): a lock-free ring of interleaved f32
// samples that counts what it could not take, and a small shared loss state.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "marlune/core/types.h"
#include "marlune/core/wake.h"
#include "marlune/core/wake_gate.h"

namespace marlune {

inline constexpr std::size_t kTapCapacitySamples = 48000;

namespace detail {
struct TapShared {
  explicit TapShared(std::size_t capacity) : capacity(capacity), buffer(capacity) {}
  std::size_t capacity;
  std::vector<float> buffer;
  alignas(128) std::atomic<std::uint64_t> read{0};   // modulo 2 x capacity
  alignas(128) std::atomic<std::uint64_t> write{0};  // modulo 2 x capacity
  alignas(128) std::atomic<std::uint64_t> overflow{0};
};
}  // namespace detail

class TapProducer {
 public:
  // Stores what fits; the newest samples of the batch are the ones dropped and
  // counted. Never blocks, never allocates.
  std::size_t push(std::span<const float> samples);
  std::uint64_t overflow_count() const;

 private:
  friend std::pair<TapProducer, class TapConsumer> tap_ring(std::size_t);
  explicit TapProducer(std::shared_ptr<detail::TapShared> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TapShared> s_;
};

class TapConsumer {
 public:
  std::size_t available() const;
  std::size_t pop_into(std::span<float> destination);
  std::uint64_t overflow_count() const;

 private:
  friend std::pair<TapProducer, TapConsumer> tap_ring(std::size_t);
  explicit TapConsumer(std::shared_ptr<detail::TapShared> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::TapShared> s_;
};

// A new ring of `capacity` samples (0 becomes 1).
std::pair<TapProducer, TapConsumer> tap_ring(std::size_t capacity = kTapCapacitySamples);

// A pending start-up gap: frames known to be missing, at `rate`.
struct PendingReport {
  std::uint64_t frames = 0;
  std::uint32_t rate = 0;
  bool operator==(const PendingReport&) const = default;
};

// Loss bookkeeping shared by the producer side of one tap and the intake.
class TapLossState {
 public:
  TapLossState(std::uint32_t rate, std::uint16_t channels) : rate_(rate), channels_(channels) {}

  void set_pending_report(std::uint64_t frames, std::uint32_t rate);
  std::optional<PendingReport> take_pending_report();
  // Raised before a push whose samples do not continue the previous ones.
  void mark_discontinuity() { discontinuity_.store(true); }
  bool take_discontinuity() { return discontinuity_.exchange(false); }
  // Counts samples a backend threw away before the ring; counter 0..2 gives kinds 2..4.
  void add_discard(int counter, std::uint64_t samples);
  // One unattributed capture record per non-zero counter, in kind order.
  tl::expected<std::vector<LossRecord>, CaptureError> drain_discards();

  std::uint32_t rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }

 private:
  std::mutex lock_;
  std::optional<PendingReport> pending_;
  std::array<std::atomic<std::uint64_t>, 3> discards_{};
  std::uint32_t rate_;
  std::uint16_t channels_;
  std::atomic<bool> discontinuity_{false};
};

// What a session hands to a backend's start: the producer end of a tap ring,
// its loss state, the native format the session configured and the wake
// channel of the thread that drains the ring (or, for a Mix lane, the gate
// in front of the mixer's channel, and the lane).
struct NativeTap {
  TapProducer producer;
  std::shared_ptr<TapLossState> loss;
  std::uint32_t rate = 0;
  std::uint16_t channels = 0;
  std::shared_ptr<WakeChannel> wake;
  std::shared_ptr<WakeGate> gate;
  std::uint8_t lane = 0;

  // Writes what fits; the rest is counted as overflow. Then wakes the
  // consumer, which has samples or an overflow to report (through the gate:
  // when it waits for this lane). An empty write does nothing.
  std::size_t write(std::span<const float> samples) {
    if (samples.empty()) return 0;
    if (gate) gate->stamp(lane);
    const std::size_t stored = producer.push(samples);
    if (gate) {
      gate->arrive(lane);
    } else if (wake) {
      ring(*wake);
    }
    return stored;
  }
};

// A tap of the session's capacity for a native format, and its consumer end;
// every write rings `wake` when one is given.
std::pair<NativeTap, TapConsumer> make_native_tap(std::uint32_t rate, std::uint16_t channels,
                                                  std::shared_ptr<WakeChannel> wake = nullptr,
                                                  std::size_t capacity = kTapCapacitySamples);
// The same for one lane of a Mix: writes are announced to `gate`.
std::pair<NativeTap, TapConsumer> make_lane_tap(std::uint32_t rate, std::uint16_t channels,
                                                std::shared_ptr<WakeGate> gate, std::uint8_t lane);

}  // namespace marlune
