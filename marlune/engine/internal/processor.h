/*
 * Puts one Normalizer behind the calls the intake needs: samples go in through process, flush
 * pushes out the remainder, and chunks are taken from the main and extra outputs separately.
 */
#pragma once
// The conversion chain of one intake generation: the normaliser from the
// native format to the output format, with the extra output when configured.

#include <optional>
#include <span>

#include "marlune/core/core.h"

namespace marlune::engine {

class StreamProcessor {
 public:
  // The extra output is attached before the processor exists, so a bad format fails here and not
  // in the middle of a capture.
  static tl::expected<StreamProcessor, CaptureError> create(NativeFormat native, OutputSpec output,
                                                            std::optional<OutputSpec> extra) {
    auto n = Normalizer::create(native.rate, native.channels, output.sample_rate, output.channels);
    if (!n) return tl::unexpected(n.error());
    if (extra) {
      if (auto r = n->with_tap_output(*extra); !r) return tl::unexpected(r.error());
    }
    return StreamProcessor(std::move(*n));
  }

  tl::expected<void, CaptureError> process(std::span<const float> samples, std::int64_t time_ns) {
    return normalizer_.process(samples, time_ns);
  }
  tl::expected<void, CaptureError> flush() { return normalizer_.flush(); }
  std::optional<StageChunk> next_main() { return normalizer_.next_output_chunk(); }
  std::optional<StageChunk> next_extra() { return normalizer_.next_tap_chunk(); }
  // Counts samples, not frames; flush_generation divides by the channel count.
  std::size_t main_samples_buffered() const { return normalizer_.output_samples_buffered(); }

 private:
  explicit StreamProcessor(Normalizer n) : normalizer_(std::move(n)) {}
  Normalizer normalizer_;
};

}  // namespace marlune::engine
