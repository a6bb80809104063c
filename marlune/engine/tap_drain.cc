// The output-tap drains: finished blocks of the processor become AudioChunks
// (timeline position, time stamp, sequence, flags, level, gain) and go into
// their chunk rings, with the notices the push causes. Intake thread only.
#include <cmath>

#include "internal/intake.h"

namespace marlune::engine {

// Scales the samples in place and measures them afterwards, so level and rms describe what is
// delivered. A gain of exactly 1 skips the scaling loop: samples beyond ±1 then pass unchanged and
// clipped stays false.
ChunkLevels apply_gain(std::vector<float>& samples, float gain) {
  ChunkLevels out;
  if (!(gain == 1.0f)) {
    for (float& x : samples) {
      const float p = x * gain;
      if (std::isnan(p)) {
        x = p;
        continue;
      }
      // Only a product beyond full scale counts as clipped: 0.8 at gain 1.5 gives 1.2, is stored
      // as 1.0 and sets the flag, while a product of exactly 1.0 does not.
      if (std::fabs(p) > 1.0f) out.clipped = true;
      x = std::clamp(p, -1.0f, 1.0f);
    }
  }
  double sum = 0.0;
  float level = 0.0f;
  for (float x : samples) {
    const float a = std::fabs(x);
    if (a > level) level = a;  // a NaN never compares greater: ignored by the level
    sum += static_cast<double>(x) * x;
  }
  out.level = level;
  // The empty case is split off because 0 / 0 would give NaN. Samples 0.5 and -1.0 give a level of
  // 1.0 and an rms of sqrt(1.25 / 2), about 0.79.
  out.rms = samples.empty() ? 0.0f : static_cast<float>(std::sqrt(sum / samples.size()));
  return out;
}

namespace {

enum class Tap { Main, Extra };

tl::expected<bool, CaptureError> drain_output_tap(SessionShared& s, IntakeGeneration& gen, Tap tap,
                                                  ChunkRingProducer& producer, SinkState& state,
                                                  const OutputSpec& spec, float gain) {
  bool pushed = false;
  auto& timeline = tap == Tap::Main ? s.output_frames : s.tap_frames;
  for (;;) {
    auto block = tap == Tap::Main ? gen.processor.next_main() : gen.processor.next_extra();
    if (!block) return pushed;
    // The block holds interleaved values: 960 of them in 2 channels are 480 frames.
    const std::uint64_t frames = block->samples.size() / spec.channels;
    auto index = advance_timeline(timeline, frames, spec.sample_rate);
    if (!index) return tl::unexpected(index.error());

    std::int64_t ts;
    // A failed exchange overwrites this variable with the value it found, so it must be set anew
    // for each block. The first block of either tap fixes the common zero point of the time
    // stamps.
    std::int64_t unset = kUnsetFirstFrame;
    if (s.first_frame_ns.compare_exchange_strong(unset, block->time_ns)) {
      ts = 0;
    } else {
      ts = saturating_sub(block->time_ns, s.first_frame_ns.load());
    }
    // Time stamps of one sink never run backwards: after 500, a block computed at 480 is also
    // stamped 500.
    ts = std::max(ts, state.last_timestamp);
    state.last_timestamp = ts;

    AudioChunk chunk;
    chunk.samples = std::move(block->samples);
    const ChunkLevels levels = apply_gain(chunk.samples, gain);

    // Taken after the gain work, so the lock covers only the terminal check, the push and its
    // notices.
    std::lock_guard delivery(s.delivery_lock);
    if (s.terminal_recorded.load()) continue;  // nothing is pushed after a terminal failure
    std::uint32_t flags = block->flags | (levels.clipped ? kFlagClipped : 0u);
    // Once the capture has ended, a pending reopen is marked as a plain discontinuity, which also
    // suppresses the reopened notice below.
    if (state.reopen) flags |= s.ended.load() ? kFlagDiscontinuity : (kFlagDiscontinuity | kFlagReopened);
    if (state.discontinuity) flags |= kFlagDiscontinuity;
    chunk.frames = frames;
    chunk.canonical_index = *index;
    chunk.timestamp_ns = ts;
    chunk.sequence = state.sequence;
    chunk.flags = flags;
    chunk.level = levels.level;
    chunk.rms = levels.rms;

    if (tap == Tap::Main) {
      auto r = producer.push_counting(std::move(chunk));
      if (r.dropped) post_notice(s, CaptureNotice::chunk_dropped(r.eviction_count));
      if (flags & kFlagReopened) post_notice(s, CaptureNotice::reopened());
    } else {
      const std::uint64_t before = producer.eviction_count();
      auto r = producer.push_counting(std::move(chunk));
      if (r.dropped) {
        // The loss is counted in samples at the size of the current chunk: one eviction at 480
        // stereo frames is 960. The 128-bit product can be compared with the 64-bit limit before
        // it is narrowed.
        unsigned __int128 n = static_cast<unsigned __int128>(frames) *
                              (r.eviction_count - before) * spec.channels;
        const std::uint64_t count =
            n > std::numeric_limits<std::uint64_t>::max() ? 0 : static_cast<std::uint64_t>(n);
        auto rec = eviction_loss_record(1, count, spec.sample_rate, spec.channels);
        if (!rec) return tl::unexpected(rec.error());
        post_notice(s, CaptureNotice::loss_report(*rec));
      }
    }
    // Cleared only after a push, so a block skipped above does not use up the marks; the next
    // pushed chunk carries them.
    state.reopen = false;
    state.discontinuity = false;
    ++state.sequence;
    pushed = true;
  }
}

}  // namespace

tl::expected<bool, CaptureError> drain_output_taps(SessionShared& s, IntakeGeneration& gen,
                                                   Sinks& sinks, float gain) {
  auto main = drain_output_tap(s, gen, Tap::Main, sinks.main, sinks.main_state, sinks.output, gain);
  if (!main) return main;
  bool pushed = *main;
  if (sinks.extra && sinks.extra_output) {
    auto extra = drain_output_tap(s, gen, Tap::Extra, *sinks.extra, sinks.extra_state,
                                  *sinks.extra_output, gain);
    if (!extra) return extra;
    pushed = pushed || *extra;
  }
  // One ring after both taps are drained covers the chunks of both.
  if (pushed) ring(*s.consumer_wake);
  return pushed;
}

}  // namespace marlune::engine
