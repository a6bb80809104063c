#pragma once
// The system-audio probe's verdict from what its capture measured.

#include <cstdint>
#include <optional>
#include <string>

#include "session/core/session.h"

namespace session {

struct ProbeCapture {
  std::optional<std::string> last_error;
  double rms = 0;
  std::uint64_t samples = 0;
  float peak = 0;
  bool tap_rejected = false;
};

// The detail of a probe that received no audio frame at all.
extern const char* const kNoFramesDetail;
extern const char* const kFramesButNothingPlaying;

SystemAudioProbe probe_answer(const ProbeCapture& capture, std::optional<std::uint32_t> active_processes);

}  // namespace session
