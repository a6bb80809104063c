#pragma once
// The intake's per-generation state and the output-tap drains.

#include <cstdint>
#include <optional>
#include <vector>

#include "marlune/engine/internal/processor.h"
#include "marlune/engine/internal/shared.h"

namespace marlune::engine {

struct IntakeGeneration {
  explicit IntakeGeneration(StreamProcessor p) : processor(std::move(p)) {}
  StreamProcessor processor;
  std::optional<StartupValidator> validator;  // microphone input only
  std::optional<std::int64_t> anchor;         // capture-clock time of the first fed block
  std::uint64_t created_ns = 0;               // engine clock, for the 2 s start-up deadline
  std::uint64_t number = 0;
  std::int64_t next_expected = 0;             // no block of this generation is stamped earlier
  NativeFormat format;
  std::uint64_t overrun_seen = 0;
  std::int64_t pending_gap_ns = 0;
};

struct SinkState {
  std::uint64_t sequence = 0;
  std::int64_t last_timestamp = 0;
  bool reopen = false;
  bool discontinuity = false;
};

struct Sinks {
  ChunkRingProducer& main;
  std::optional<ChunkRingProducer>& extra;
  SinkState& main_state;
  SinkState& extra_state;
  const OutputSpec& output;
  const std::optional<OutputSpec>& extra_output;
};

// Pushed: at least one chunk went into a ring.
tl::expected<bool, CaptureError> drain_output_taps(SessionShared& s, IntakeGeneration& gen,
                                                   Sinks& sinks, float gain);

// Gain, clamp and clip test; level and RMS (summed in f64).
struct ChunkLevels {
  bool clipped = false;
  float level = 0.0f;
  float rms = 0.0f;
};
ChunkLevels apply_gain(std::vector<float>& samples, float gain);

}  // namespace marlune::engine
