#pragma once
// A band-limited sinc resampler with fixed input chunks, and the chunked
// wrapper the normaliser uses.
//
// The filter is fixed: 128 taps, cut-off 0.95 of the lower rate's Nyquist
// frequency, a table of 128 points between input samples with linear
// interpolation between the two nearest points, squared 4-term
// Blackman-Harris window. Output positions are tracked as exact fractions of
// input frames, so the output timeline never drifts: after N input frames
// (plus a flush) exactly ceil(N x out / in) frames have come out, the first
// aligned with the first input frame.
//
// One thread at a time; no allocation after construction.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include "marlune/core/error.h"

namespace marlune {

class SincResampler {
 public:
  static constexpr std::size_t kTaps = 128;
  static constexpr std::size_t kOversampling = 128;
  static constexpr double kCutoff = 0.95;

  // chunk_frames: input frames per `process` call.
  static tl::expected<std::unique_ptr<SincResampler>, CaptureError> create(
      std::uint32_t in_rate, std::uint32_t out_rate, std::size_t channels,
      std::size_t chunk_frames);
  ~SincResampler();

  std::size_t chunk_frames() const { return chunk_frames_; }
  std::size_t channels() const { return channels_; }
  // chunk_frames x ratio + 10: the most frames one call writes.
  std::size_t max_output_frames() const { return max_output_frames_; }

  // Consumes exactly chunk_frames interleaved input frames; writes at most
  // max_output_frames interleaved frames to `out`; returns the frames written.
  std::size_t process(const float* in, float* out);
  // One chunk of which only the first `real_frames` are input; writes every
  // remaining output frame that belongs to real input (at most
  // max_output_frames + the filter's look-ahead) and resets the stream.
  std::size_t process_partial(const float* in, std::size_t real_frames, float* out);
  // Frames `process_partial` may write at most.
  std::size_t max_flush_frames() const { return max_flush_frames_; }
  // Whether input is held whose output has not come out yet (the look-ahead).
  bool has_pending() const { return m0_ < real_end_; }

 private:
  SincResampler() = default;
  std::size_t run(float* out, bool final);
  void feed(const float* in, std::size_t frames);

  std::size_t channels_ = 0;
  std::size_t chunk_frames_ = 0;
  std::size_t max_output_frames_ = 0;
  std::size_t max_flush_frames_ = 0;
  std::uint64_t step_num_ = 0;  // input frames per output frame = step_num_ / step_den_
  std::uint64_t step_den_ = 0;
  // Filter rows: row q (0..128) holds the kernel at offset q/128 for the 128 taps.
  std::vector<float> rows_;
  // Per-phase kernels when the ratio has few phases (rational step with a small denominator).
  std::vector<float> phases_;
  // Channel buffers (planar), a window of input frames starting at input frame `base_`.
  std::vector<std::vector<float>> buf_;
  std::size_t len_ = 0;
  std::int64_t base_ = 0;
  std::int64_t real_end_ = 0;  // input frames that are real (not flush padding)
  // The next output's position: m0 + rem / step_den_ input frames.
  std::int64_t m0_ = 0;
  std::uint64_t rem_ = 0;
};

// The normaliser's wrapper: keeps whole chunks of input and runs the
// resampler once per chunk.
class ChunkedResampler {
 public:
  static tl::expected<ChunkedResampler, CaptureError> create(std::uint32_t in_rate,
                                                             std::uint32_t out_rate,
                                                             std::size_t channels);
  // input_rate / 50 when that is 65 or more, else 64.
  static std::size_t chunk_frames_for(std::uint32_t in_rate);

  std::vector<float>& input() { return input_; }
  // Runs every whole chunk of `input`, appending output to `destination`; returns the frames appended.
  tl::expected<std::size_t, CaptureError> process(std::vector<float>& destination);
  // Completes the held input with zeros to one chunk and runs it as partial input.
  tl::expected<std::size_t, CaptureError> flush(std::vector<float>& destination);

 private:
  std::unique_ptr<SincResampler> resampler_;
  std::vector<float> input_;
  std::vector<float> output_;
  std::size_t consumed_ = 0;  // samples of input_ already run
};

}  // namespace marlune
