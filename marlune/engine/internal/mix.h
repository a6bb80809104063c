#pragma once
// The Mix source: a microphone and the system audio captured at once, each
// in a lane of its own, mixed by `marlune-mix` into 48 kHz stereo with drift
// correction and handed to the session's tap like any other backend's audio.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "marlune/core/core.h"

namespace marlune::engine {

// The mailbox every part of a Mix run reports into. One lock guards all but `failed`.
class MixNotices {
 public:
  // Under the lock: records a terminal failure; true when it became the primary one.
  bool record_failure(const CaptureError& e);
  void report_failure(const CaptureError& e);  // records, marks pending, sets failed
  void fail_start(const CaptureError& e);      // records, sets failed, nothing pending
  void report_worker_failure(const CaptureError& e);
  void post_lane_event(CaptureNotice n);
  void merge_loss(const LossRecord& r);
  void set_clipped();
  void set_discontinuity_pending();
  std::optional<CaptureNotice> take_pending_failure();
  std::optional<CaptureNotice> next_mix_event();
  OwnerOutcome take_owner_outcome();
  // Writes mixed audio into the session's tap unless the run failed.
  void emit_mixed(NativeTap& tap, std::span<const float> samples);
  bool failed() const { return failed_.load(); }

 private:
  bool record_locked(const CaptureError& e);
  std::mutex lock_;
  std::vector<CaptureError> failures_;
  std::deque<CaptureNotice> events_;
  std::vector<LossRecord> losses_;
  std::optional<CaptureError> primary_;
  bool failure_pending_ = false;
  bool clipped_ = false;
  bool discontinuity_pending_ = false;
  std::atomic<bool> failed_{false};
};

// One lane: the child's native audio converted to 48 kHz stereo in `pending`.
struct MixChild {
  Normalizer normalizer;
  std::vector<float> pending;  // at most 48000 samples after an append
  std::vector<float> carry;    // an incomplete native frame (microphone lane)
  std::optional<StartupValidator> validator;
  std::uint64_t last_output_ns = 0;  // when the write that gave the latest output arrived
  std::uint64_t started_ns = 0;
  TapConsumer ring;
  std::shared_ptr<TapLossState> loss;
  std::shared_ptr<MixNotices> notices;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<WakeGate> gate;
  NativeFormat format;
  std::uint64_t ring_overflow_seen = 0;
  std::uint64_t system_trimmed = 0;
  std::uint64_t backlog_dropped = 0;
  std::uint8_t lane = 0;
  bool startup_accounted = false;
  bool startup_abandoned = false;
};

inline constexpr std::size_t kLaneSamples = 48000;

// The child writes into a lane tap announced to `gate`, in front of the worker's wake channel.
tl::expected<MixChild, CaptureError> start_mix_child(CaptureBackend& child, std::uint8_t lane,
                                                     const std::shared_ptr<MixNotices>& notices,
                                                     const std::shared_ptr<Clock>& clock,
                                                     const std::shared_ptr<WakeGate>& gate);
std::optional<CaptureError> stop_child(CaptureBackend& child, std::uint8_t lane);

tl::expected<void, CaptureError> pump_lane(MixChild& lane, std::vector<float>& scratch);
tl::expected<void, CaptureError> flush_lane(MixChild& lane, std::vector<float>& scratch);
tl::expected<void, CaptureError> drain_lane_losses(MixChild& lane);
tl::expected<void, CaptureError> abandon_mic_startup(MixChild& mic);

// The drift estimator and the system lane's resampling position.
struct DriftState {
  double position = 0.0;
  double ratio = 1.0;
  double smoothed = 0.0;
  std::uint64_t counter = 0;
};
void drift_resample(DriftState& state, std::vector<float>& system, double ratio,
                    std::uint64_t frames, std::vector<float>& out);
void update_drift(DriftState& state, std::size_t mic_samples, std::size_t system_samples);
bool align_startup_trim(MixChild& mic, MixChild& system, TapLossState& output_loss);

struct LaneSlot {
  std::mutex lock;
  std::optional<std::pair<MixChild, MixChild>> lanes;
};

// `gate` hears both lanes' taps; whoever raises `stop` rings its channel.
void mix_thread_body(std::shared_ptr<LaneSlot> slot, NativeTap tap,
                     std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<WakeGate> gate,
                     std::shared_ptr<MixNotices> notices, float mic_gain, float system_gain,
                     std::shared_ptr<Clock> clock);

std::unique_ptr<CaptureBackend> make_mix_backend(std::unique_ptr<CaptureBackend> microphone,
                                                 std::unique_ptr<CaptureBackend> system,
                                                 float mic_gain, float system_gain,
                                                 std::shared_ptr<Clock> clock);

}  // namespace marlune::engine
