// marlune-mix: pumps both lanes, aligns them at start-up, mixes them with the
// two gains and a clamp, and corrects the drift between the two clocks.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "marlune/engine/internal/mix.h"

namespace marlune::engine {
namespace {

// A tick that produced no output sleeps until a write it can use arrives
// (through the lanes' gate), stop is raised, or the moment a waiting rule runs
// out (the 60 ms start-up grace, a lane's 60 ms of silence). A write it can
// use: one of the lane that holds the output back; with both lanes empty, the
// second of a pair, or the first when the other lane has gone silent. Waits
// no rule bounds end after kIdleWait, so the microphone lane's 2 s start-up
// deadline is still seen when its child has gone quiet.
constexpr std::uint64_t kIdleWait = 50'000'000;
constexpr std::uint64_t kStartGrace = 60'000'000;
constexpr std::uint64_t kSilence = 60'000'000;
constexpr std::uint64_t kDriftUpdateSamples = 9600;

// What is left at `now` of a `window` that began at `since` (now lies inside it).
std::uint64_t rest_of(std::uint64_t window, std::uint64_t since, std::uint64_t now) {
  return window - (now - since);
}

constexpr WakeNeed kAnyLane{.any = kBothLanes};

// Both lanes empty: what to wait for, and until when at most.
std::pair<WakeNeed, std::uint64_t> idle_need(const MixChild& mic, const MixChild& sys,
                                             std::uint64_t now) {
  const bool mic_live = now - mic.last_output_ns < kSilence;
  const bool sys_live = now - sys.last_output_ns < kSilence;
  if (mic_live && sys_live) {
    return {{.all = kBothLanes}, std::min(rest_of(kSilence, mic.last_output_ns, now),
                                          rest_of(kSilence, sys.last_output_ns, now))};
  }
  // One lane silent: a write of the other goes out alone.
  if (mic_live) return {{.any = kLaneBit[0]}, rest_of(kSilence, mic.last_output_ns, now)};
  if (sys_live) return {{.any = kLaneBit[1]}, rest_of(kSilence, sys.last_output_ns, now)};
  return {kAnyLane, kIdleWait};
}

float mix_sample(float a, float b, bool& clipped) {
  const float sum = a + b;
  const float v = std::isnan(sum) ? sum : std::clamp(sum, -1.0f, 1.0f);
  if (!(v == sum)) clipped = true;
  return v;
}

void pad_mix(MixChild& mic, MixChild& sys, std::vector<float>& out, float mg, float sg,
             DriftState& drift, MixNotices& notices, NativeTap& tap) {
  drift.position = 0.0;
  out.clear();
  const std::size_t m = mic.pending.size(), s = sys.pending.size();
  bool clipped = false;
  for (std::size_t k = 0; k < std::max(m, s); ++k) {
    const float a = k < m ? mic.pending[k] : 0.0f;
    const float b = k < s ? sys.pending[k] : 0.0f;
    out.push_back(mix_sample(a * mg, b * sg, clipped));
  }
  if (clipped) notices.set_clipped();
  mic.pending.clear();
  sys.pending.clear();
  notices.emit_mixed(tap, out);
}

void mix_worker_loop(MixChild& mic, MixChild& sys, float mg, float sg, NativeTap& tap,
                     std::atomic<bool>& stop, WakeGate& gate, MixNotices& notices,
                     Clock& clock) {
  std::vector<float> scratch(kLaneSamples, 0.0f);
  std::vector<float> out;
  out.reserve(kLaneSamples);
  DriftState drift;
  const std::uint64_t start = clock.now_ns();

  for (;;) {
    if (stop.load() || notices.failed()) break;
    gate.take_arrivals();
    for (MixChild* lane : {&mic, &sys}) {
      if (auto r = pump_lane(*lane, scratch); !r) notices.report_failure(r.error());
    }
    if (notices.failed()) break;
    const std::uint64_t now = clock.now_ns();
    if ((mic.pending.empty() || sys.pending.empty()) && now - start < kStartGrace) {
      gate.wait(clock, rest_of(kStartGrace, start, now), kAnyLane);
      continue;
    }
    if (!align_startup_trim(mic, sys, *tap.loss)) {
      gate.wait(clock, kIdleWait, kAnyLane);
      continue;
    }
    const std::uint64_t n = sys.pending.size() / 2;
    if (n >= 1) {
      const double x = static_cast<double>(n - 1) - drift.position;
      if (x >= 0) {
        const std::uint64_t frames =
            std::min(static_cast<std::uint64_t>(std::floor(x / drift.ratio)) + 1,
                     static_cast<std::uint64_t>(mic.pending.size() / 2));
        if (frames >= 1) {
          out.clear();
          drift_resample(drift, sys.pending, drift.ratio, frames, out);
          bool clipped = false;
          for (std::size_t k = 0; k < out.size(); ++k) {
            out[k] = mix_sample(out[k] * sg, mic.pending[k] * mg, clipped);
          }
          if (clipped) notices.set_clipped();
          mic.pending.erase(mic.pending.begin(), mic.pending.begin() + static_cast<std::ptrdiff_t>(2 * frames));
          drift.counter += 2 * frames;
          if (drift.counter >= kDriftUpdateSamples) {
            drift.counter = 0;
            update_drift(drift, mic.pending.size(), sys.pending.size());
          }
          notices.emit_mixed(tap, out);
          continue;
        }
      }
    }
    if (!mic.pending.empty()) {
      if (now - sys.last_output_ns < kSilence) {
        gate.wait(clock, rest_of(kSilence, sys.last_output_ns, now), {.any = kLaneBit[1]});
        continue;
      }
      pad_mix(mic, sys, out, mg, sg, drift, notices, tap);
      continue;
    }
    if (sys.pending.empty()) {
      const auto [need, ns] = idle_need(mic, sys, now);
      gate.wait(clock, ns, need);
      continue;
    }
    if (now - mic.last_output_ns < kSilence) {
      gate.wait(clock, rest_of(kSilence, mic.last_output_ns, now), {.any = kLaneBit[0]});
      continue;
    }
    pad_mix(mic, sys, out, mg, sg, drift, notices, tap);
  }

  if (!notices.failed()) {
    for (MixChild* lane : {&mic, &sys}) {
      if (auto r = flush_lane(*lane, scratch); !r) notices.report_failure(r.error());
    }
  }
  if (!notices.failed() && align_startup_trim(mic, sys, *tap.loss)) {
    out.clear();
    bool clipped = false;
    const std::size_t m = mic.pending.size(), s = sys.pending.size();
    for (std::size_t k = 0; k < std::max(m, s); ++k) {
      const float a = k < m ? mic.pending[k] : 0.0f;
      const float b = k < s ? sys.pending[k] : 0.0f;
      out.push_back(mix_sample(a * mg, b * sg, clipped));
    }
    if (clipped) notices.set_clipped();
    if (!out.empty()) notices.emit_mixed(tap, out);
  }
  while (!stop.load()) gate.wait(clock, kIdleWait, {});
  for (MixChild* lane : {&mic, &sys}) {
    if (auto r = drain_lane_losses(*lane); !r) notices.report_worker_failure(r.error());
  }
  if (notices.failed()) {
    if (auto r = abandon_mic_startup(mic); !r) {
      notices.report_worker_failure(
          CaptureError::during(r.error(), CaptureOperation::Stop, CaptureLane::Microphone));
    }
  } else if (!mic.startup_accounted && mic.validator && mic.validator->discarded() != 0) {
    notices.post_lane_event(CaptureNotice::loss_frames(mic.validator->discarded()));
    mic.startup_accounted = true;
  }
}

}  // namespace

void mix_thread_body(std::shared_ptr<LaneSlot> slot, NativeTap tap,
                     std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<WakeGate> gate,
                     std::shared_ptr<MixNotices> notices, float mic_gain, float system_gain,
                     std::shared_ptr<Clock> clock) {
  std::optional<std::pair<MixChild, MixChild>> lanes;
  {
    std::lock_guard g(slot->lock);
    lanes = std::exchange(slot->lanes, std::nullopt);
  }
  if (!lanes) throw std::logic_error("mixer lanes have one owner");
  mix_worker_loop(lanes->first, lanes->second, mic_gain, system_gain, tap, *stop, *gate, *notices,
                  *clock);
}

}  // namespace marlune::engine
