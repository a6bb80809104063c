/*
 * Builds and checks the small records passed through the engine. Loss records are built through
 * LossRecord::make, which the two helpers call with a fixed kind and scope, while the
 * configuration checks return an error that tells the caller what to change.
 */
#include "marlune/core/types.h"

namespace marlune {

tl::expected<LossRecord, CaptureError> LossRecord::make(std::uint64_t count, std::uint32_t rate,
                                                        std::uint16_t channels, std::uint8_t kind,
                                                        std::uint8_t scope, std::uint8_t lane) {
  // Only the rate and channel count are checked; count, kind, scope and lane are stored as given,
  // so a zero count is accepted.
  if (rate == 0) {
    return tl::unexpected(CaptureError::invalid_argument(
        "loss sample rate is zero, so discarded audio cannot be timed; report the positive "
        "sample rate of the discarded buffer"));
  }
  if (channels == 0) {
    return tl::unexpected(CaptureError::invalid_argument(
        "loss channel count is zero, so discarded audio cannot be counted in frames; report the "
        "positive channel count of the discarded buffer"));
  }
  return LossRecord{count, rate, channels, kind, scope, lane};
}

tl::expected<LossRecord, CaptureError> LossRecord::acquire_lane(CaptureLane l) const {
  // A record that already names a lane is refused, so a loss cannot be moved from one lane to
  // another.
  if (scope != kScopeCapture || lane != kNoLane) {
    return tl::unexpected(
        CaptureError::invalid_argument("only unattributed capture loss can acquire a Mix lane"));
  }
  // Works on a copy; the original stays unattributed.
  LossRecord r = *this;
  r.lane = static_cast<std::uint8_t>(l);
  return r;
}

tl::expected<LossRecord, CaptureError> loss_record(std::uint8_t lane, std::uint64_t count,
                                                   std::uint32_t rate, std::uint16_t channels) {
  return LossRecord::make(count, rate, channels, static_cast<std::uint8_t>(LossKind::RingFull),
                          kScopeCapture, lane);
}

tl::expected<LossRecord, CaptureError> eviction_loss_record(std::uint8_t lane, std::uint64_t count,
                                                            std::uint32_t rate,
                                                            std::uint16_t channels) {
  return LossRecord::make(count, rate, channels, static_cast<std::uint8_t>(LossKind::ChunkEvicted),
                          kScopeOutputRing, lane);
}

tl::expected<void, CaptureError> outcome_result(const OwnerOutcome& outcome) {
  // An empty result means there was neither a failure nor a terminal error to report.
  auto combined = combine_failures(outcome.failures, outcome.terminal);
  if (!combined) return {};
  return tl::unexpected(std::move(*combined));
}

tl::expected<void, CaptureError> check_chunk_ms(std::uint32_t chunk_ms) {
  // At the canonical 48000 Hz, 20 ms is 960 frames.
  if (chunk_ms == 20) return {};
  return tl::unexpected(CaptureError::invalid_argument(
      "capture uses the canonical 20 ms frame contract; set chunk_ms to 20"));
}

tl::expected<void, CaptureError> check_output_spec(const OutputSpec& spec) {
  // Channels are tested first, so a spec wrong in both fields reports only the channels.
  if (spec.channels != 1 && spec.channels != 2) {
    return tl::unexpected(CaptureError::unsupported_output_format(
        "output channels must be 1 or 2, got " + std::to_string(spec.channels)));
  }
  // Both bounds are inclusive: 4000 passes and 3999 fails. The message spells the range out as
  // text, so a change to the constants must be repeated there.
  if (spec.sample_rate < kMinOutputRate || spec.sample_rate > kMaxOutputRate) {
    return tl::unexpected(CaptureError::unsupported_output_format(
        "output sample_rate " + std::to_string(spec.sample_rate) +
        " Hz out of supported range 4000..=384000"));
  }
  return {};
}

}  // namespace marlune
