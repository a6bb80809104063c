#pragma once
// The normaliser: native audio (any positive rate, mono or stereo, f32) →
// fixed 20 ms chunks of the session's formats. Every batch first becomes
// canonical audio (48 kHz stereo), then feeds up to three stages: the main
// output, the optional tap output, and the optional Mix-lane stage
// (canonical, 960-frame takes). Chunks carry engine-clock times derived from
// the timeline the normaliser keeps.
//
// Owned and used by one thread (the intake worker of one capture generation).

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "marlune/core/error.h"
#include "marlune/core/resampler.h"
#include "marlune/core/types.h"

namespace marlune {

struct StageChunk {
  std::vector<float> samples;
  std::int64_t time_ns = 0;  // engine clock, first frame
  std::uint32_t flags = 0;   // 8: some padding, 8|4: all padding
};

struct TimelineAnchor {
  std::uint64_t frame = 0;
  std::int64_t time_ns = 0;
};

class OutputStage {
 public:
  static tl::expected<OutputStage, CaptureError> create(std::uint32_t rate, std::uint16_t channels);
  static OutputStage mix_lane();

  tl::expected<void, CaptureError> push(std::span<const float> canonical);
  std::optional<StageChunk> take_chunk(std::uint64_t now_ns);
  std::optional<StageChunk> take_lane_chunk(bool force, std::uint64_t now_ns);
  tl::expected<void, CaptureError> flush();
  void anchor_at(std::uint64_t canonical_frames_before, std::int64_t time_ns);
  tl::expected<void, CaptureError> anchor_exact(std::uint64_t canonical_frames_before,
                                                std::int64_t time_ns);
  bool anchored() const { return anchor_.has_value(); }
  std::uint64_t frames_buffered() const { return buffer_.size() / channels_; }
  std::size_t samples_buffered() const { return buffer_.size(); }

 private:
  std::int64_t chunk_time(std::uint64_t now_ns) const;

  std::optional<TimelineAnchor> anchor_;
  std::vector<float> buffer_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> gaps_;  // padding [start, end) in samples
  std::optional<std::vector<float>> scratch_;
  std::optional<ChunkedResampler> resampler_;
  std::uint32_t sample_rate_ = 0;
  std::uint16_t channels_ = 0;
  std::uint64_t frames_per_chunk_ = 0;
  std::uint64_t frames_emitted_ = 0;
  bool exact_timeline_ = false;
};

class Normalizer {
 public:
  static tl::expected<Normalizer, CaptureError> create(std::uint32_t native_rate,
                                                       std::uint16_t native_channels,
                                                       std::uint32_t output_rate,
                                                       std::uint16_t output_channels);
  tl::expected<void, CaptureError> with_tap_output(const OutputSpec& spec);
  void with_mix_lane();

  // One batch of interleaved native samples whose first sample was captured
  // at `first_sample_ns` (engine clock).
  tl::expected<void, CaptureError> process(std::span<const float> samples,
                                           std::int64_t first_sample_ns);
  // Converts everything held, pads each output to a whole chunk, reports
  // every failure met; a failure is sticky.
  tl::expected<void, CaptureError> flush();

  std::optional<StageChunk> next_output_chunk();
  std::optional<StageChunk> next_tap_chunk();
  std::optional<StageChunk> next_lane_chunk(bool force);
  std::uint64_t lane_frames_buffered() const;
  // Samples of the main output that do not yet form a chunk.
  std::size_t output_samples_buffered() const { return main_.samples_buffered(); }
  std::uint64_t canonical_frames() const { return canonical_frames_; }

 private:
  enum class State { Running, Flushed, Failed };
  tl::expected<void, CaptureError> distribute(bool include_lane = true);
  // Runs (or flushes) the resampler into canonical_; answers the frames added.
  tl::expected<std::size_t, CaptureError> resample(bool flush);

  std::optional<std::int64_t> pending_time_;
  OutputStage main_;
  std::optional<OutputStage> mix_lane_;
  std::optional<OutputStage> tap_;
  std::vector<float> pending_;
  std::vector<float> canonical_;
  std::optional<ChunkedResampler> resampler_;
  std::vector<float> resampled_;  // a mono source's resampler output, before it is spread
  State state_ = State::Running;
  std::optional<CaptureError> failure_;
  std::uint64_t native_channels_ = 0;
  std::uint64_t canonical_frames_ = 0;
  std::uint32_t native_rate_ = 0;
  std::uint64_t (*now_)() = nullptr;
};

}  // namespace marlune
