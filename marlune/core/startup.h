#pragma once
// Start-up validation of a microphone's native input: input is held back
// until a clean run of 10 ms has been seen; frames rejected on the way are
// counted as start-up loss, and input that does not become clean within 2 s
// fails. Also the check of a device's native format before a stream opens.
//
// One validator per capture generation, used by one thread.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "marlune/core/error.h"
#include "marlune/core/types.h"

namespace marlune {

struct ValidatedInput {
  std::vector<float> samples;               // to hand on now
  std::optional<std::uint64_t> startup_loss;  // frames discarded, when validation ends with loss
  std::uint64_t first_frame = 0;            // native frame index of samples[0] in the generation
};

class StartupValidator {
 public:
  StartupValidator(std::uint32_t native_rate, std::uint16_t native_channels);

  tl::expected<ValidatedInput, CaptureError> check(std::span<const float> samples,
                                                   std::uint64_t elapsed_secs);
  std::optional<CaptureError> check_deadline(std::uint64_t elapsed_secs) const;
  ValidatedInput finish();

  bool confirmed() const { return confirmed_; }
  bool finished() const { return finished_; }
  std::uint64_t frames_seen() const { return frames_seen_; }
  std::uint64_t discarded() const { return discarded_; }

 private:
  std::vector<float> held_;
  std::uint64_t frames_seen_ = 0;
  std::uint64_t discarded_ = 0;
  std::uint64_t required_frames_;
  std::uint32_t native_rate_;
  std::uint16_t native_channels_;
  bool confirmed_ = false;
  bool finished_ = false;
};

// Kind 6 (start-up loss), scope 0, no lane; none for 0 samples.
tl::expected<std::optional<LossRecord>, CaptureError> startup_loss_record(std::uint64_t count,
                                                                          std::uint32_t rate,
                                                                          std::uint16_t channels);

// A device's native format as a backend queried it.
using FormatQuery = tl::expected<NativeFormat, CaptureError>;
tl::expected<NativeFormat, CaptureError> check_native_format(const FormatQuery& query);
std::optional<NativeFormat> native_format_hint(const FormatQuery& query);

}  // namespace marlune
