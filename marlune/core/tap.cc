/*
 * Moves samples from one producer thread to one consumer thread without locks, and keeps the loss
 * counts that go with them. Each side advances only its own index and reads the other's to learn
 * how much it may copy. TapLossState travels beside the ring, using a mutex for the pending report
 * and atomics for the counters. The two make functions bundle the producer end with a wake channel
 * or a gate.
 */
#include "marlune/core/tap.h"

#include <algorithm>
#include <cstring>

namespace marlune {

std::pair<TapProducer, TapConsumer> tap_ring(std::size_t capacity) {
  // At least one slot, because the index arithmetic takes remainders by the capacity.
  auto s = std::make_shared<detail::TapShared>(std::max<std::size_t>(capacity, 1));
  return {TapProducer(s), TapConsumer(s)};
}

namespace {
// Indices run over twice the capacity, so equal means empty and one capacity apart means full.
// Adding 2 * cap first keeps the unsigned difference from going below zero: with cap 4, write 1
// and read 6 give 3.
std::uint64_t used(std::uint64_t write, std::uint64_t read, std::uint64_t cap) {
  return (write + 2 * cap - read) % (2 * cap);
}
}  // namespace

std::size_t TapProducer::push(std::span<const float> samples) {
  if (samples.empty()) return 0;
  auto& s = *s_;
  const std::uint64_t cap = s.capacity;
  // Pairs with the release store in pop_into, so slots are reused only after the consumer has
  // copied them out.
  const std::uint64_t read = s.read.load(std::memory_order_acquire);
  const std::uint64_t write = s.write.load(std::memory_order_relaxed);
  const std::uint64_t free = cap - used(write, read, cap);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(samples.size(), free));
  const std::size_t pos = static_cast<std::size_t>(write % cap);
  // Splits the copy at the end of the buffer: with cap 4, write 7 and n 3, one sample goes to slot
  // 3 and two to slots 0 and 1.
  const std::size_t first = std::min(n, static_cast<std::size_t>(cap) - pos);
  std::memcpy(s.buffer.data() + pos, samples.data(), first * sizeof(float));
  std::memcpy(s.buffer.data(), samples.data() + first, (n - first) * sizeof(float));
  // Published after both copies, so a consumer that sees the new index also sees the samples.
  s.write.store((write + n) % (2 * cap), std::memory_order_release);
  if (samples.size() > n) s.overflow.fetch_add(samples.size() - n, std::memory_order_relaxed);
  return n;
}

std::uint64_t TapProducer::overflow_count() const { return s_->overflow.load(); }
std::uint64_t TapConsumer::overflow_count() const { return s_->overflow.load(); }

// To be called from the consumer thread; the producer may add more meanwhile, so the result is a
// lower bound.
std::size_t TapConsumer::available() const {
  auto& s = *s_;
  return static_cast<std::size_t>(used(s.write.load(std::memory_order_acquire),
                                       s.read.load(std::memory_order_relaxed), s.capacity));
}

std::size_t TapConsumer::pop_into(std::span<float> destination) {
  auto& s = *s_;
  const std::uint64_t cap = s.capacity;
  const std::uint64_t write = s.write.load(std::memory_order_acquire);
  const std::uint64_t read = s.read.load(std::memory_order_relaxed);
  const std::size_t n = static_cast<std::size_t>(
      std::min<std::uint64_t>(destination.size(), used(write, read, cap)));
  const std::size_t pos = static_cast<std::size_t>(read % cap);
  const std::size_t first = std::min(n, static_cast<std::size_t>(cap) - pos);
  std::memcpy(destination.data(), s.buffer.data() + pos, first * sizeof(float));
  std::memcpy(destination.data() + first, s.buffer.data(), (n - first) * sizeof(float));
  s.read.store((read + n) % (2 * cap), std::memory_order_release);
  return n;
}

// Replaces a report not yet taken; the two are not added up.
void TapLossState::set_pending_report(std::uint64_t frames, std::uint32_t rate) {
  std::lock_guard g(lock_);
  pending_ = PendingReport{frames, rate};
}

std::optional<PendingReport> TapLossState::take_pending_report() {
  std::lock_guard g(lock_);
  return std::exchange(pending_, std::nullopt);
}

void TapLossState::add_discard(int counter, std::uint64_t samples) {
  // A counter outside 0 to 2, negatives included, makes at() throw.
  discards_.at(static_cast<std::size_t>(counter)).fetch_add(samples);
}

tl::expected<std::vector<LossRecord>, CaptureError> TapLossState::drain_discards() {
  std::vector<LossRecord> out;
  for (std::size_t i = 0; i < discards_.size(); ++i) {
    // Reads and clears in one step, so a concurrent add_discard lands in this drain or the next,
    // never in both.
    std::uint64_t n = discards_[i].exchange(0);
    if (n == 0) continue;
    auto r = LossRecord::make(n, rate_, channels_, static_cast<std::uint8_t>(2 + i), kScopeCapture,
                              kNoLane);
    if (!r) return tl::unexpected(r.error());
    out.push_back(*r);
  }
  return out;
}

std::pair<NativeTap, TapConsumer> make_native_tap(std::uint32_t rate, std::uint16_t channels,
                                                  std::shared_ptr<WakeChannel> wake,
                                                  std::size_t capacity) {
  auto [producer, consumer] = tap_ring(capacity);
  return {NativeTap{std::move(producer), std::make_shared<TapLossState>(rate, channels), rate,
                    channels, std::move(wake), nullptr, 0},
          std::move(consumer)};
}

std::pair<NativeTap, TapConsumer> make_lane_tap(std::uint32_t rate, std::uint16_t channels,
                                                std::shared_ptr<WakeGate> gate, std::uint8_t lane) {
  // Default capacity: 48000 samples, or half a second of 48 kHz stereo.
  auto [producer, consumer] = tap_ring();
  return {NativeTap{std::move(producer), std::make_shared<TapLossState>(rate, channels), rate,
                    channels, nullptr, std::move(gate), lane},
          std::move(consumer)};
}

}  // namespace marlune
