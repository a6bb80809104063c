/*
 * Turns batches of native samples into canonical stereo, hands the result to each stage present,
 * and cuts fixed-size chunks from the stages' buffers. process() joins a batch to any leftover
 * partial frame, anchors the stages in time, resamples or spreads mono, then distribute() pushes
 * the canonical samples on. Each stage converts them to its own format and counts the frames it
 * has emitted, so a chunk's time follows from its anchor and that count. flush() must drain the
 * native resampler first, since the stages still have to receive its tail before they flush and
 * pad themselves.
 */
#include "marlune/core/normalizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "marlune/core/clock.h"

namespace marlune {
namespace {

constexpr std::uint64_t kLaneTakeFrames = 960;
// Counted in samples, not frames: 7680 / 2 = 3840 stereo frames, or four lane takes. It only sizes
// reservations, so a larger batch still works and just reallocates.
constexpr std::size_t kCanonicalCapacity = 7680;

tl::expected<void, CaptureError> check_stage(std::uint32_t rate, std::uint16_t channels) {
  return check_output_spec(OutputSpec{rate, channels});
}

// Failures of one step: none, one as it is, or Combined {first, second, rest}.
tl::expected<void, CaptureError> combine_list(std::vector<CaptureError> failures) {
  auto c = combine_failures(failures);
  if (!c) return {};
  return tl::unexpected(std::move(*c));
}

// Saturates instead of wrapping, so an extreme timeline gives the nearest representable time
// rather than one with the wrong sign.
std::int64_t clamp_i128(__int128 v) {
  if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

tl::expected<OutputStage, CaptureError> OutputStage::create(std::uint32_t rate,
                                                            std::uint16_t channels) {
  if (auto ok = check_stage(rate, channels); !ok) return tl::unexpected(ok.error());
  OutputStage s;
  s.sample_rate_ = rate;
  s.channels_ = channels;
  // scratch_ doubles as the switch for conversion: push() copies its input straight through when
  // it is absent. It must therefore exist whenever the rate or the channel count differs from
  // canonical.
  if (!(rate == kCanonicalRate && channels == kCanonicalChannels)) {
    s.scratch_.emplace();
    s.scratch_->reserve(channels * kLaneTakeFrames);
  }
  // push() mixes down before it resamples, so this resampler is built for the output channel count
  // and a mono output costs one channel of filtering.
  if (rate != kCanonicalRate) {
    auto r = ChunkedResampler::create(kCanonicalRate, rate, channels);
    if (!r) return tl::unexpected(r.error());
    s.resampler_ = std::move(*r);
  }
  // A fiftieth of a second: 44100 / 50 = 882 frames, 16000 / 50 = 320.
  s.frames_per_chunk_ = rate / 50;
  s.buffer_.reserve(channels * 4 * s.frames_per_chunk_);
  return s;
}

// Has neither scratch_ nor a resampler, so push() appends canonical samples unchanged. Its chunks
// are taken with take_lane_chunk(), which can also hand out a short one.
OutputStage OutputStage::mix_lane() {
  OutputStage s;
  s.sample_rate_ = kCanonicalRate;
  s.channels_ = kCanonicalChannels;
  s.frames_per_chunk_ = kLaneTakeFrames;
  s.exact_timeline_ = true;
  s.buffer_.reserve(kCanonicalCapacity);
  return s;
}

// Maps a count of canonical frames to this stage's own frame index, rounding down: at 44100 Hz,
// 100 canonical frames give 91.875, hence frame 91. Each call replaces the previous anchor, so
// chunk times follow the latest batch.
void OutputStage::anchor_at(std::uint64_t before, std::int64_t time_ns) {
  const double f = std::floor(static_cast<double>(before) * sample_rate_ / kCanonicalRate);
  std::uint64_t frame;
  // The range is tested before the cast because converting a double outside the range of uint64 is
  // undefined behaviour. The negated test also sends NaN to zero.
  if (!(f > 0)) frame = 0;
  else if (f >= 18446744073709551615.0) frame = std::numeric_limits<std::uint64_t>::max();
  else frame = static_cast<std::uint64_t>(f);
  anchor_ = TimelineAnchor{frame, time_ns};
}

tl::expected<void, CaptureError> OutputStage::anchor_exact(std::uint64_t before,
                                                           std::int64_t time_ns) {
  // The product can pass 64 bits long before the quotient does, so it is formed in 128 bits.
  // Integer division rounds down as anchor_at() does, but stays exact for counts a double cannot
  // hold.
  const unsigned __int128 q = static_cast<unsigned __int128>(before) * sample_rate_ / kCanonicalRate;
  if (q > std::numeric_limits<std::uint64_t>::max()) {
    return tl::unexpected(CaptureError::invalid_state("canonical output timeline exhausted"));
  }
  anchor_ = TimelineAnchor{static_cast<std::uint64_t>(q), time_ns};
  return {};
}

tl::expected<void, CaptureError> OutputStage::push(std::span<const float> canonical) {
  if (canonical.empty()) return {};
  if (!scratch_) {
    buffer_.insert(buffer_.end(), canonical.begin(), canonical.end());
    return {};
  }
  // Less than one stereo frame gives no output. The mask below likewise drops an odd last sample,
  // so left and right cannot swap places in later data.
  if (canonical.size() < 2) return {};
  auto& scratch = *scratch_;
  scratch.clear();
  if (channels_ == 2) {
    scratch.insert(scratch.end(), canonical.begin(), canonical.begin() + (canonical.size() & ~std::size_t{1}));
  } else {
    const std::size_t frames = canonical.size() / 2;
    scratch.resize(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      // The mean of both sides, so the result is never louder than the louder side: 0.5 and 0.25
      // give 0.375.
      scratch[i] = (canonical[2 * i] + canonical[2 * i + 1]) * 0.5f;
    }
  }
  if (resampler_) {
    // The resampler consumes whole blocks and keeps the rest in its input, so one push may add
    // nothing to buffer_ and a later one more than its share.
    auto& in = resampler_->input();
    in.insert(in.end(), scratch.begin(), scratch.end());
    auto r = resampler_->process(buffer_);
    if (!r) return tl::unexpected(r.error());
  } else {
    buffer_.insert(buffer_.end(), scratch.begin(), scratch.end());
  }
  return {};
}

// Time of the first frame still in buffer_: the anchor time plus the distance from the anchor
// frame to frames_emitted_. With the anchor at frame 1600, 1280 frames emitted and 16000 Hz, the
// distance is -320 frames, so the chunk starts 20 ms before the anchor. Without an anchor the
// caller's clock is used.
std::int64_t OutputStage::chunk_time(std::uint64_t now_ns) const {
  if (!anchor_) return static_cast<std::int64_t>(now_ns);
  const __int128 diff = static_cast<__int128>(frames_emitted_) - static_cast<__int128>(anchor_->frame);
  __int128 num = diff * 1'000'000'000;
  __int128 q = num / sample_rate_;
  // Integer division truncates towards zero, which would round times before the anchor up and
  // times after it down. One frame back at 44100 Hz is -22675.7 ns, which becomes -22676.
  if (num % sample_rate_ != 0 && num < 0) q -= 1;  // towards minus infinity
  return clamp_i128(static_cast<__int128>(anchor_->time_ns) + q);
}

std::optional<StageChunk> OutputStage::take_chunk(std::uint64_t now_ns) {
  const std::size_t b = frames_per_chunk_ * channels_;
  // The zero test matters for a stage that was never set up: without it, a caller draining until
  // nullopt would receive empty chunks for ever.
  if (b == 0 || buffer_.size() < b) return std::nullopt;
  StageChunk c;
  // Must come before frames_emitted_ moves on, because chunk_time() reads it as the index of this
  // chunk's first frame.
  c.time_ns = chunk_time(now_ns);
  c.samples.assign(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(b));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(b));
  // Gaps are held as absolute sample positions since the stage began, so the chunk's range is put
  // on the same scale before the two are compared.
  const std::uint64_t start = frames_emitted_ * channels_, end = start + b;
  std::uint64_t t = 0;
  // Counts the padding samples inside this chunk. A gap that runs past its end stays queued, so
  // the next chunk counts the remainder.
  for (const auto& [gs, ge] : gaps_) {
    const std::uint64_t lo = std::max(gs, start), hi = std::min(ge, end);
    if (hi > lo) t += hi - lo;
  }
  while (!gaps_.empty() && gaps_.front().second <= end) gaps_.pop_front();
  if (t > 0) c.flags |= kFlagPadding;
  if (t == b) c.flags |= kFlagAllPadding;
  frames_emitted_ += frames_per_chunk_;
  return c;
}

std::optional<StageChunk> OutputStage::take_lane_chunk(bool force, std::uint64_t now_ns) {
  const std::uint64_t k = buffer_.size() / 2;
  // Unforced, only full takes come out. Forced, whatever is held comes out as a shorter take
  // without padding, and an empty buffer still gives nullopt, so a forced drain loop ends.
  if (k < 1 || (!force && k < kLaneTakeFrames)) return std::nullopt;
  const std::uint64_t frames = std::min(k, kLaneTakeFrames);
  StageChunk c;
  c.time_ns = chunk_time(now_ns);
  const auto n = static_cast<std::ptrdiff_t>(frames * 2);
  c.samples.assign(buffer_.begin(), buffer_.begin() + n);
  buffer_.erase(buffer_.begin(), buffer_.begin() + n);
  frames_emitted_ += frames;
  return c;
}

tl::expected<void, CaptureError> OutputStage::flush() {
  // Held back rather than returned at once, so that samples already in buffer_ are still padded
  // and can be taken as whole chunks.
  std::optional<CaptureError> failure;
  if (scratch_ && resampler_) {
    auto r = resampler_->flush(buffer_);
    if (!r) failure = r.error();
  }
  const std::uint64_t b = frames_per_chunk_ * channels_;
  const std::uint64_t r = b == 0 ? 0 : buffer_.size() % b;
  // Records where the zeros begin and end so take_chunk() can flag them. For 16 kHz mono, b is
  // 320: with 100 samples held and none emitted, 220 zeros are added and the gap is [100, 320).
  if (r > 0) {
    const std::uint64_t start = frames_emitted_ * channels_ + buffer_.size();
    gaps_.emplace_back(start, start + (b - r));
    buffer_.insert(buffer_.end(), b - r, 0.0f);
  }
  if (failure) return tl::unexpected(std::move(*failure));
  return {};
}

tl::expected<Normalizer, CaptureError> Normalizer::create(std::uint32_t native_rate,
                                                          std::uint16_t native_channels,
                                                          std::uint32_t output_rate,
                                                          std::uint16_t output_channels) {
  if (native_rate == 0 || native_channels == 0) {
    return tl::unexpected(CaptureError::invalid_argument("native rate and channels must be positive"));
  }
  if (native_channels > 2) {
    return tl::unexpected(
        CaptureError::unsupported_output_format("native input supports only mono or stereo"));
  }
  if (auto ok = check_stage(output_rate, output_channels); !ok) return tl::unexpected(ok.error());
  Normalizer n;
  if (native_rate != kCanonicalRate) {
    // A mono source is resampled as its one channel and spread to both after:
    // the same samples as resampling the two equal channels, for half the work.
    auto r = ChunkedResampler::create(native_rate, kCanonicalRate, native_channels);
    if (!r) return tl::unexpected(r.error());
    n.resampler_ = std::move(*r);
    if (native_channels == 1) n.resampled_.reserve(kCanonicalCapacity / 2);
  }
  n.canonical_.reserve(kCanonicalCapacity);
  auto stage = OutputStage::create(output_rate, output_channels);
  if (!stage) return tl::unexpected(stage.error());
  n.main_ = std::move(*stage);
  n.native_channels_ = native_channels;
  n.native_rate_ = native_rate;
  // The chunk getters call this pointer without a test, so they need a Normalizer made by
  // create(), not a default-constructed one.
  n.now_ = &monotonic_nanos;
  return n;
}

// Call before the first process(): a new stage counts emitted frames from zero while anchors count
// all canonical frames so far, so a late start would shift its times. On failure the current tap
// stays in place.
tl::expected<void, CaptureError> Normalizer::with_tap_output(const OutputSpec& spec) {
  auto stage = OutputStage::create(spec.sample_rate, spec.channels);
  if (!stage) return tl::unexpected(stage.error());
  tap_ = std::move(*stage);
  return {};
}

void Normalizer::with_mix_lane() { mix_lane_ = OutputStage::mix_lane(); }

tl::expected<void, CaptureError> Normalizer::process(std::span<const float> samples,
                                                     std::int64_t first_sample_ns) {
  if (samples.empty()) return {};
  if (state_ == State::Failed) return tl::unexpected(*failure_);
  // Also reopens a flushed normaliser, so a later flush() does its work again instead of returning
  // early. A failed one has already been turned away above.
  state_ = State::Running;
  // pending_ holds at most a partial frame between normal calls. If one is waiting, the joined
  // data begins with the older sample, so the older time is kept.
  if (pending_.empty()) pending_time_ = first_sample_ns;
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  if (pending_.size() < native_channels_) return {};

  const std::int64_t batch_time = pending_time_.value_or(first_sample_ns);
  const std::uint64_t n = pending_.size() / native_channels_;
  const std::uint64_t before = canonical_frames_;
  // Pairs the canonical frames produced so far with this batch's time, so it must run before
  // canonical_frames_ grows. Main and tap are anchored anew on each batch, whereas the lane keeps
  // its first anchor and then advances by frame count alone.
  main_.anchor_at(before, batch_time);
  if (tap_) tap_->anchor_at(before, batch_time);
  if (mix_lane_ && !mix_lane_->anchored()) {
    if (auto ok = mix_lane_->anchor_exact(before, batch_time); !ok) return ok;
  }

  canonical_.clear();
  // Whole frames only. Five stereo samples give n = 2 and used = 4; the fifth waits in pending_
  // with a time two native frames after batch_time.
  const std::size_t used = static_cast<std::size_t>(n * native_channels_);
  if (resampler_) {
    auto& in = resampler_->input();
    in.insert(in.end(), pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  } else if (native_channels_ == 1) {
    for (std::uint64_t i = 0; i < n; ++i) {
      canonical_.push_back(pending_[i]);
      canonical_.push_back(pending_[i]);
    }
  } else {
    canonical_.insert(canonical_.end(), pending_.begin(),
                      pending_.begin() + static_cast<std::ptrdiff_t>(used));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  if (!pending_.empty()) {
    pending_time_ = saturating_add(batch_time, frames_to_ns(n, native_rate_));
  } else {
    pending_time_.reset();
  }
  if (!resampler_) {
    canonical_frames_ += n;
  } else {
    auto r = resample(false);
    if (!r) {
      // Part-made output is dropped so it cannot reach the stages. The error is returned but not
      // kept: only flush() sets the Failed state.
      canonical_.clear();
      return tl::unexpected(r.error());
    }
    canonical_frames_ += *r;
  }
  return distribute();
}

tl::expected<std::size_t, CaptureError> Normalizer::resample(bool flush) {
  if (native_channels_ != 1) {
    return flush ? resampler_->flush(canonical_) : resampler_->process(canonical_);
  }
  // The count returned is per channel, so spreading mono to two samples does not change it, and
  // the caller can add it to canonical_frames_ in either case.
  auto r = flush ? resampler_->flush(resampled_) : resampler_->process(resampled_);
  for (float x : resampled_) {
    canonical_.push_back(x);
    canonical_.push_back(x);
  }
  resampled_.clear();
  return r;
}

tl::expected<void, CaptureError> Normalizer::distribute(bool include_lane) {
  if (canonical_.empty()) return {};
  // Failures are gathered rather than returned at the first, so an error in one stage does not
  // deprive the others of the same samples.
  std::vector<CaptureError> failures;
  if (auto r = main_.push(canonical_); !r) failures.push_back(r.error());
  if (mix_lane_ && include_lane) {
    if (auto r = mix_lane_->push(canonical_); !r) failures.push_back(r.error());
  }
  if (tap_) {
    if (auto r = tap_->push(canonical_); !r) failures.push_back(r.error());
  }
  canonical_.clear();
  return combine_list(std::move(failures));
}

tl::expected<void, CaptureError> Normalizer::flush() {
  if (state_ == State::Flushed) return {};
  if (state_ == State::Failed) return tl::unexpected(*failure_);
  std::vector<CaptureError> failures;
  if (!pending_.empty()) {
    // A partial frame cannot be converted, so it is dropped and reported, yet the flush carries on
    // and the complete audio still comes out.
    failures.push_back(CaptureError::backend("incomplete native frame at flush"));
    pending_.clear();
    pending_time_.reset();
  }
  canonical_.clear();
  if (resampler_) {
    auto r = resample(true);
    if (!r) failures.push_back(r.error());
    else canonical_frames_ += *r;
    // Runs even if the resampler failed, so whatever it did append still reaches the stages before
    // they pad their last chunk.
    if (auto d = distribute(); !d) failures.push_back(d.error());
  }
  if (auto r = main_.flush(); !r) failures.push_back(r.error());
  if (tap_) {
    if (auto r = tap_->flush(); !r) failures.push_back(r.error());
  }
  // The lane is neither flushed nor padded here; its remainder is fetched with
  // next_lane_chunk(true).
  if (failures.empty()) {
    state_ = State::Flushed;
    return {};
  }
  // The list is not empty here, so there is a combined error to dereference. It is stored, and
  // later calls to process() with samples or to flush() return the same one.
  auto combined = combine_failures(failures);
  failure_ = CaptureError::during(std::move(*combined), CaptureOperation::Flush);
  state_ = State::Failed;
  return tl::unexpected(*failure_);
}

std::optional<StageChunk> Normalizer::next_output_chunk() { return main_.take_chunk(now_()); }

std::optional<StageChunk> Normalizer::next_tap_chunk() {
  if (!tap_) return std::nullopt;
  return tap_->take_chunk(now_());
}

std::optional<StageChunk> Normalizer::next_lane_chunk(bool force) {
  if (!mix_lane_) return std::nullopt;
  return mix_lane_->take_lane_chunk(force, now_());
}

std::uint64_t Normalizer::lane_frames_buffered() const {
  return mix_lane_ ? mix_lane_->frames_buffered() : 0;
}

}  // namespace marlune
