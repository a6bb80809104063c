// One lane of the Mix source: the child's native audio, checked and
// converted to 48 kHz stereo into the lane's pending buffer.
#include <cmath>

#include "marlune/engine/internal/mix.h"

namespace marlune::engine {
namespace {

std::optional<CaptureLane> lane_of(std::uint8_t lane) {
  if (lane == 0) return CaptureLane::Microphone;
  if (lane == 1) return CaptureLane::SystemAudio;
  return std::nullopt;
}

CaptureError wrap(const CaptureError& e, CaptureOperation op, std::uint8_t lane) {
  return CaptureError::during(e, op, lane_of(lane));
}

// Moves the normalizer's finished chunks into `pending` and holds that to kLaneSamples by dropping
// the oldest samples. With 960 samples too many, 960 go: 480 stereo frames, or 10 ms at 48 kHz.
// Without new output, `last_output_ns` stays as it was.
tl::expected<void, CaptureError> collect_lane_output(MixChild& lane) {
  bool any = false;
  while (auto block = lane.normalizer.next_output_chunk()) {
    lane.pending.insert(lane.pending.end(), block->samples.begin(), block->samples.end());
    any = true;
  }
  if (!any) return {};
  lane.last_output_ns = lane.gate->last_arrival_ns(lane.lane);
  if (lane.pending.size() > kLaneSamples) {
    const std::size_t drop = lane.pending.size() - kLaneSamples;
    lane.pending.erase(lane.pending.begin(), lane.pending.begin() + static_cast<std::ptrdiff_t>(drop));
    // Also read by align_startup_trim, which counts these samples as already cut from the system
    // lane.
    lane.backlog_dropped += drop;
    auto r = LossRecord::make(drop, kCanonicalRate, kCanonicalChannels,
                              static_cast<std::uint8_t>(LossKind::RingFull), kScopeLaneBacklog,
                              lane.lane);
    if (!r) return tl::unexpected(r.error());
    lane.notices->merge_loss(*r);
  }
  return {};
}

tl::expected<void, CaptureError> normalize_into_lane(MixChild& lane, std::span<const float> samples) {
  tl::expected<void, CaptureError> r;
  try {
    r = lane.normalizer.process(samples, static_cast<std::int64_t>(lane.clock->now_ns()));
  } catch (...) {
    r = tl::unexpected(CaptureError::backend("mix child normalizer panicked"));
  }
  if (!r) return tl::unexpected(wrap(r.error(), CaptureOperation::Normalize, lane.lane));
  return collect_lane_output(lane);
}

// Non-finite samples become silence and count as lost audio of the lane.
void sanitize(MixChild& lane, std::span<float> samples) {
  std::uint64_t n = 0;
  for (float& x : samples) {
    if (!std::isfinite(x)) {
      x = 0.0f;
      ++n;
    }
  }
  if (n == 0) return;
  auto r = LossRecord::make(n, lane.format.rate, lane.format.channels,
                            static_cast<std::uint8_t>(LossKind::Discard1), kScopeCapture, lane.lane);
  if (r) lane.notices->merge_loss(*r);
  lane.notices->set_discontinuity_pending();
}

}  // namespace

// Turns an error or a throw into a value tagged with the lane, so that the caller can go on with
// the rest of its cleanup.
std::optional<CaptureError> stop_child(CaptureBackend& child, std::uint8_t lane) {
  try {
    auto r = child.stop();
    if (!r) return wrap(r.error(), CaptureOperation::Stop, lane);
  } catch (...) {
    return wrap(CaptureError::backend("mix child panicked during stop"), CaptureOperation::Stop,
                lane);
  }
  return std::nullopt;
}

// Builds the lane around the child, then starts it. On failure the child is stopped, the losses
// already counted in the tap are drained into `notices`, and the start error is returned; errors
// of that cleanup go to `notices` as worker failures.
tl::expected<MixChild, CaptureError> start_mix_child(CaptureBackend& child, std::uint8_t lane,
                                                     const std::shared_ptr<MixNotices>& notices,
                                                     const std::shared_ptr<Clock>& clock,
                                                     const std::shared_ptr<WakeGate>& gate) {
  const NativeFormat format = child.native_format();
  auto normalizer = Normalizer::create(format.rate, format.channels, kCanonicalRate, kCanonicalChannels);
  if (!normalizer) return tl::unexpected(wrap(normalizer.error(), CaptureOperation::Normalize, lane));
  auto [tap, ring] = make_lane_tap(format.rate, format.channels, gate, lane);
  const std::uint64_t now = clock->now_ns();
  // `tap.loss` is read here, before the tap is moved into child.start(); the lane needs it to
  // collect losses while the child runs.
  MixChild m{std::move(*normalizer), {}, {}, std::nullopt, now, now, std::move(ring), tap.loss,
             notices, clock, gate, format};
  m.pending.reserve(kLaneSamples);
  m.carry.reserve(format.channels);
  m.lane = lane;
  // Lane 0, the microphone, alone gets the start-up check; pump_lane takes an empty validator as
  // the sign to skip it.
  if (lane == 0) m.validator.emplace(format.rate, format.channels);
  tl::expected<void, CaptureError> started;
  try {
    started = child.start(std::move(tap));
  } catch (...) {
    started = tl::unexpected(CaptureError::backend("mix child panicked during start"));
  }
  if (started) return m;
  CaptureError error = wrap(started.error(), CaptureOperation::Start, lane);
  if (auto e = stop_child(child, lane)) notices->report_worker_failure(*e);
  if (auto d = drain_lane_losses(m); !d) notices->report_worker_failure(d.error());
  return tl::unexpected(std::move(error));
}

// Moves losses counted on the tap's side into the shared notices. The overflow count is treated as
// a running total, so just the rise is reported: with 480 seen and 1440 now, 960. The seen mark
// moves after the record is made, so a failed record leaves the rise still to be reported.
tl::expected<void, CaptureError> drain_lane_losses(MixChild& lane) {
  if (lane.loss->take_discontinuity()) lane.notices->set_discontinuity_pending();
  const std::uint64_t overflow = lane.ring.overflow_count();
  if (overflow > lane.ring_overflow_seen) {
    auto r = loss_record(lane.lane, overflow - lane.ring_overflow_seen, lane.format.rate,
                         lane.format.channels);
    if (!r) return tl::unexpected(wrap(r.error(), CaptureOperation::Normalize, lane.lane));
    lane.notices->merge_loss(*r);
    lane.ring_overflow_seen = overflow;
  }
  auto drained = lane.loss->drain_discards();
  if (!drained) return tl::unexpected(wrap(drained.error(), CaptureOperation::Normalize, lane.lane));
  for (const auto& r : *drained) {
    auto attached = r.acquire_lane(static_cast<CaptureLane>(lane.lane));
    if (!attached) return tl::unexpected(wrap(attached.error(), CaptureOperation::Normalize, lane.lane));
    lane.notices->merge_loss(*attached);
  }
  return {};
}

// One pass over the ring: losses first, then up to kLaneSamples popped samples on their way to
// `pending`. `scratch` must hold at least kLaneSamples.
tl::expected<void, CaptureError> pump_lane(MixChild& lane, std::vector<float>& scratch) {
  // Whole seconds since the lane started, rounded down: 2.9 s gives 2.
  const std::uint64_t elapsed = (lane.clock->now_ns() - lane.started_ns) / 1'000'000'000;
  if (auto d = drain_lane_losses(lane); !d) return d;
  const std::size_t n = lane.ring.pop_into(std::span(scratch.data(), kLaneSamples));
  if (!lane.validator) {
    // Taken where it was popped: nothing of it is held back.
    if (n == 0) return {};
    const std::span<float> popped(scratch.data(), n);
    sanitize(lane, popped);
    return normalize_into_lane(lane, popped);
  }
  // The microphone lane: whole frames through the start-up check, a part frame carried.
  std::vector<float> samples = std::move(lane.carry);
  // A moved-from vector has unspecified content, so it is cleared before it is used again.
  lane.carry.clear();
  samples.insert(samples.end(), scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(n));
  // With two channels, one carried sample and four popped ones make five: four go on as two
  // frames, and the fifth is carried to the next pass.
  const std::size_t whole = samples.size() - samples.size() % lane.format.channels;
  lane.carry.assign(samples.begin() + static_cast<std::ptrdiff_t>(whole), samples.end());
  samples.resize(whole);
  // Runs even when nothing was popped, so the check still sees time pass.
  auto r = lane.validator->check(samples, elapsed);
  if (!r) {
    if (!lane.startup_accounted && lane.validator->discarded() != 0) {
      lane.notices->post_lane_event(CaptureNotice::loss_frames(lane.validator->discarded()));
      lane.startup_accounted = true;
    }
    return tl::unexpected(wrap(r.error(), CaptureOperation::Normalize, lane.lane));
  }
  samples = std::move(r->samples);
  if (samples.empty()) return {};
  sanitize(lane, samples);
  return normalize_into_lane(lane, samples);
}

// Empties the lane in time order: the ring, then audio held by the start-up check, then the
// normalizer's tail. Going out of order would put late samples ahead of earlier ones in `pending`.
tl::expected<void, CaptureError> flush_lane(MixChild& lane, std::vector<float>& scratch) {
  while (lane.ring.available() > 0) {
    if (auto r = pump_lane(lane, scratch); !r) return r;
  }
  // Picks up losses counted since the last pass, or since an earlier drain when the ring was
  // already empty and no pass ran.
  if (auto d = drain_lane_losses(lane); !d) return d;
  if (!lane.carry.empty()) {
    lane.carry.clear();
    // Reported rather than returned, so that the whole frames before it still get flushed.
    lane.notices->report_worker_failure(wrap(
        CaptureError::backend("microphone input ended with an incomplete native frame; the "
                              "trailing samples were discarded. Check the input callback's channel "
                              "layout and retry capture"),
        CaptureOperation::Flush, lane.lane));
  }
  if (lane.validator && !lane.validator->confirmed()) {
    ValidatedInput r = lane.validator->finish();
    if (r.startup_loss) {
      lane.startup_abandoned = true;
      if (!lane.startup_accounted) {
        lane.notices->post_lane_event(CaptureNotice::loss_frames(*r.startup_loss));
        lane.startup_accounted = true;
      }
    }
    if (!r.samples.empty()) {
      sanitize(lane, r.samples);
      if (auto p = normalize_into_lane(lane, r.samples); !p) return p;
    }
  }
  // After an abandoned start-up the normalizer isn't flushed. A flush error is only reported, and
  // the output made up to then is still collected.
  if (!lane.startup_abandoned) {
    tl::expected<void, CaptureError> f;
    try {
      f = lane.normalizer.flush();
    } catch (...) {
      f = tl::unexpected(CaptureError::backend("mix child normalizer panicked during flush"));
    }
    if (!f) lane.notices->report_worker_failure(wrap(f.error(), CaptureOperation::Flush, lane.lane));
    return collect_lane_output(lane);
  }
  return {};
}

// Gives up on a microphone whose start-up check is still open: samples the check hands back are
// recorded as lost instead of mixed. The frames it discarded are posted once, with
// `startup_accounted` guarding against a second report after pump_lane, flush_lane or
// align_startup_trim.
tl::expected<void, CaptureError> abandon_mic_startup(MixChild& mic) {
  if (mic.validator && !mic.validator->confirmed()) {
    ValidatedInput r = mic.validator->finish();
    mic.startup_abandoned = true;
    if (!r.samples.empty()) {
      auto rec = startup_loss_record(r.samples.size(), mic.format.rate, mic.format.channels);
      if (!rec) return tl::unexpected(rec.error());
      if (*rec) {
        auto attached = (*rec)->acquire_lane(CaptureLane::Microphone);
        if (!attached) return tl::unexpected(attached.error());
        mic.notices->merge_loss(*attached);
      }
    }
  }
  if (!mic.startup_accounted && mic.validator && mic.validator->discarded() != 0) {
    mic.notices->post_lane_event(CaptureNotice::loss_frames(mic.validator->discarded()));
    mic.startup_accounted = true;
  }
  return {};
}

}  // namespace marlune::engine
