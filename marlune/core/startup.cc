/*
 * Holds back a microphone's first frames until an unbroken run of in-range samples is seen, and
 * accounts for the frames rejected before it. Each batch goes through check, which builds the run
 * in held_; a bad frame empties it and adds its length to discarded_. Once confirmed_ is set,
 * batches pass through unexamined. The free functions turn a loss into a record and judge device
 * formats.
 */
#include "marlune/core/startup.h"

#include <cmath>
#include <limits>

namespace marlune {
namespace {

const char* const kWholeFrames =
    "microphone startup validation requires a nonzero native rate and whole interleaved frames; "
    "recreate the stream with a valid input format";
const char* const kNotConfirmed =
    "microphone input keeps returning out-of-range or non-finite startup samples; valid input was "
    "not confirmed within 2 seconds. Reconnect the input, check its driver and recording settings, "
    "then reopen the stream";

// Pins the sum at the 64-bit maximum, so a frame counter cannot wrap round to a small value.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Exactly 1.0 and -1.0 pass; NaN and infinities do not.
bool clean(float s) { return std::isfinite(s) && std::fabs(s) <= 1.0f; }

}  // namespace

// Rounds 10 ms up to whole frames: 44100 Hz needs 441, 11025 Hz needs 111.
StartupValidator::StartupValidator(std::uint32_t native_rate, std::uint16_t native_channels)
    : required_frames_((static_cast<std::uint64_t>(native_rate) + 99) / 100),
      native_rate_(native_rate),
      native_channels_(native_channels) {}

std::optional<CaptureError> StartupValidator::check_deadline(std::uint64_t elapsed_secs) const {
  // Time alone does not fail the stream: a frame must also have been rejected, so a device that
  // has delivered nothing yet passes.
  if (elapsed_secs >= 2 && !confirmed_ && discarded_ > 0) return CaptureError::backend(kNotConfirmed);
  return std::nullopt;
}

tl::expected<ValidatedInput, CaptureError> StartupValidator::check(std::span<const float> samples,
                                                                   std::uint64_t elapsed_secs) {
  const std::size_t ch = native_channels_;
  if (ch == 0 || native_rate_ == 0 || samples.size() % ch != 0) {
    return tl::unexpected(CaptureError::unsupported_output_format(kWholeFrames));
  }
  if (auto e = check_deadline(elapsed_secs)) return tl::unexpected(std::move(*e));
  const std::uint64_t frames = samples.size() / ch;
  ValidatedInput out;
  if (confirmed_) {
    out.first_frame = frames_seen_;
    frames_seen_ = sat_add(frames_seen_, frames);
    out.samples.assign(samples.begin(), samples.end());
    return out;
  }
  const std::uint64_t seen_at_start = frames_seen_;
  for (std::uint64_t f = 0; f < frames; ++f) {
    frames_seen_ = sat_add(frames_seen_, 1);
    const float* frame = samples.data() + f * ch;
    bool ok = true;
    for (std::size_t c = 0; c < ch; ++c) ok = ok && clean(frame[c]);
    if (ok) {
      held_.insert(held_.end(), frame, frame + ch);
      if (held_.size() / ch >= required_frames_) {
        confirmed_ = true;
        // The rest of the batch follows unexamined, so the loop's partial frame count is replaced
        // by one for the whole batch.
        held_.insert(held_.end(), frame + ch, samples.data() + samples.size());
        frames_seen_ = sat_add(seen_at_start, frames);
        out.samples = std::move(held_);
        held_.clear();
        // All frames before the held run were discarded, so their count is also the run's first
        // index. At 48000 Hz with only frame 100 bad, 101 frames are lost and the run starts at
        // frame 101.
        out.first_frame = discarded_;
        if (discarded_ > 0) out.startup_loss = discarded_;
        return out;
      }
    } else {
      // Good frames held before the bad one are lost with it; the 1 is the bad frame itself.
      discarded_ = sat_add(discarded_, held_.size() / ch + 1);
      held_.clear();
    }
    // Limits by frames delivered, not by the clock: 96000 at 48000 Hz. A run completed by the last
    // allowed frame has already returned above.
    if (frames_seen_ >= 2 * static_cast<std::uint64_t>(native_rate_)) {
      return tl::unexpected(CaptureError::backend(kNotConfirmed));
    }
  }
  out.first_frame = frames_seen_;
  return out;
}

// Releases a run still too short to confirm if nothing was rejected before it; otherwise counts it
// as lost too. A second call returns no samples and no loss.
ValidatedInput StartupValidator::finish() {
  ValidatedInput out;
  if (confirmed_ || finished_) {
    out.first_frame = frames_seen_;
    finished_ = true;
    return out;
  }
  confirmed_ = true;
  finished_ = true;
  const std::size_t ch = native_channels_ == 0 ? 1 : native_channels_;
  if (discarded_ > 0) {
    discarded_ = sat_add(discarded_, held_.size() / ch);
    held_.clear();
    out.startup_loss = discarded_;
    out.first_frame = frames_seen_;
  } else {
    out.samples = std::move(held_);
    held_.clear();
    out.first_frame = 0;
  }
  return out;
}

tl::expected<std::optional<LossRecord>, CaptureError> startup_loss_record(std::uint64_t count,
                                                                          std::uint32_t rate,
                                                                          std::uint16_t channels) {
  // The count is in samples, whereas startup_loss is in frames: 101 lost stereo frames must be
  // passed as 202.
  if (rate == 0 || channels == 0 || count % channels != 0) {
    return tl::unexpected(CaptureError::unsupported_output_format(
        "startup loss requires a nonzero native rate and whole interleaved frames; recreate the "
        "stream with a valid input format"));
  }
  if (count == 0) return std::optional<LossRecord>{};
  return std::optional<LossRecord>(LossRecord{count, rate, channels,
                                              static_cast<std::uint8_t>(LossKind::Startup),
                                              kScopeCapture, kNoLane});
}

tl::expected<NativeFormat, CaptureError> check_native_format(const FormatQuery& query) {
  // Stands as the cause when the query succeeded with a zero field; a failed query replaces it
  // with its own error.
  CaptureError inner = CaptureError::unsupported_output_format(
      "native device format contains a zero rate or channel count");
  if (query) {
    if (query->rate > 0 && query->channels > 0) return *query;
  } else {
    inner = query.error();
  }
  return tl::unexpected(CaptureError::combine(
      CaptureError::during(CaptureError::backend("device capture format could not be read; "
                                                 "reconnect the device and retry discovery/open"),
                           CaptureOperation::Start),
      std::move(inner), {}));
}

std::optional<NativeFormat> native_format_hint(const FormatQuery& query) {
  if (query && query->rate > 0 && query->channels > 0) return *query;
  return std::nullopt;
}

}  // namespace marlune
