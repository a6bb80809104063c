// Drift correction: the system lane is read with a ratio near 1 (linear
// interpolation), steered by the smoothed difference of the two backlogs.
#include <algorithm>
#include <cmath>

#include "marlune/engine/internal/mix.h"

namespace marlune::engine {
namespace {
constexpr double kSmoothing = 0.1;
// The backlog difference is in samples, so the ratio reaches its limits at 19,200: 19,200 /
// 38,400,000 = 0.0005. That is 9600 stereo frames, or 200 ms at 48 kHz.
constexpr double kDriftScale = 38'400'000.0;
constexpr double kRatioMin = 0.9995;
constexpr double kRatioMax = 1.0005;
constexpr double kRatioStep = 0.00002;
}  // namespace

// Appends `frames` stereo frames to `out`, or nothing at all when `system` is empty. Past the last
// input frame both neighbours are that frame, so its value is held.
void drift_resample(DriftState& state, std::vector<float>& system, double ratio,
                    std::uint64_t frames, std::vector<float>& out) {
  const std::uint64_t n = system.size() / 2;
  if (n == 0) return;
  const std::uint64_t last = n - 1;
  // Written in place rather than pushed: this loop runs for every mixed frame.
  const std::size_t at = out.size();
  out.resize(at + 2 * frames);
  float* o = out.data() + at;
  const float* x = system.data();
  for (std::uint64_t k = 0; k < frames; ++k) {
    const double p = state.position + static_cast<double>(k) * ratio;
    // Truncation is the floor here (p is not negative), and a signed
    // conversion is one instruction where an unsigned one is several.
    const std::uint64_t i = p < 0 ? 0 : static_cast<std::uint64_t>(static_cast<std::int64_t>(p));
    const std::uint64_t j = std::min(i + 1, last);
    const std::uint64_t h = std::min(i, last);
    const float t = static_cast<float>(p - static_cast<double>(i));
    for (int c = 0; c < 2; ++c) {
      const float a = x[2 * h + c], b = x[2 * j + c];
      o[2 * k + c] = a + (b - a) * t;
    }
  }
  // From position 0.25, 480 frames at ratio 1.0005 end at 480.49: 480 frames are erased and 0.49
  // carries over, so the next block reads on from the same point.
  const double end = state.position + static_cast<double>(frames) * ratio;
  const std::uint64_t consumed =
      end < 0 ? 0 : std::min(static_cast<std::uint64_t>(std::floor(end)), n);
  state.position = end - static_cast<double>(consumed);
  system.erase(system.begin(), system.begin() + static_cast<std::ptrdiff_t>(2 * consumed));
}

// From rest, a microphone backlog 9600 samples ahead gives smoothed 960 and target 0.999975; the
// step limit lets the ratio move just to 0.99998. Below 1 the system lane is read more slowly, so
// its backlog can catch up.
void update_drift(DriftState& state, std::size_t mic_samples, std::size_t system_samples) {
  const double diff = static_cast<double>(mic_samples) - static_cast<double>(system_samples);
  state.smoothed += kSmoothing * (diff - state.smoothed);
  const double target = std::clamp(1.0 - state.smoothed / kDriftScale, kRatioMin, kRatioMax);
  state.ratio += std::clamp(target - state.ratio, -kRatioStep, kRatioStep);
}

// Cuts from the system lane the time that the microphone's start-up check discarded. A false
// result means the cut or the check is unfinished, or the start-up was abandoned.
bool align_startup_trim(MixChild& mic, MixChild& system, TapLossState& output_loss) {
  if (mic.startup_abandoned) return false;
  if (!mic.validator) return true;
  if (mic.validator->confirmed() && mic.startup_accounted) return true;
  const std::uint64_t d = mic.validator->discarded();
  const unsigned __int128 scaled = static_cast<unsigned __int128>(d) * kCanonicalRate;
  const std::uint64_t capped = scaled > std::numeric_limits<std::uint64_t>::max()
                                   ? std::numeric_limits<std::uint64_t>::max()
                                   : static_cast<std::uint64_t>(scaled);
  // 4410 discarded frames at 44.1 kHz become 4800 frames, so 9600 samples. Doubling after the
  // division keeps whole stereo frames.
  const std::uint64_t target = capped / mic.format.rate * 2;
  std::uint64_t done;
  if (__builtin_add_overflow(mic.system_trimmed, system.backlog_dropped, &done)) {
    done = std::numeric_limits<std::uint64_t>::max();
  }
  // Earlier cuts count, so repeated calls remove just what is still owed.
  const std::uint64_t remaining = target > done ? target - done : 0;
  const std::size_t before = system.pending.size();
  const std::size_t cut = static_cast<std::size_t>(std::min<std::uint64_t>(before, remaining));
  system.pending.erase(system.pending.begin(), system.pending.begin() + static_cast<std::ptrdiff_t>(cut));
  mic.system_trimmed += cut;
  if (before < remaining || !mic.validator->confirmed()) return false;
  if (d > 0) output_loss.set_pending_report(d, mic.format.rate);
  mic.startup_accounted = true;
  return true;
}

}  // namespace marlune::engine
