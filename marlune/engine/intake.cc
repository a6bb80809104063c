// marlune-intake: the only consumer of the native audio a backend captures.
// Drains the tap in passes (woken by the backend's writes), checks a
// microphone's first samples, converts through the stream processor, cuts
// chunks into the rings, turns losses into notices, keeps the timelines
// continuous across reopens and stamps the progress the watchdog watches.
#include <cmath>
#include <memory>

#include "marlune/engine/internal/intake.h"
#include "marlune/engine/internal/threads.h"

namespace marlune::engine {
namespace {

// Each pass of the loop takes one snapshot of the tap, replaces the generation when its number has
// changed, posts losses, feeds the drained samples to the processor and drains finished chunks
// into the rings. A generation ties one native format to its processor, start-up validator and
// time anchor, and hands next_expected to its successor as the earliest time for new blocks.
// Losses and reopens set flags in the two sink states before chunks are drained. An error that
// breaks the loop is recorded as the terminal failure, and intake_loop then finishes the capture.
constexpr std::size_t kScratchSamples = kTapCapacitySamples;
// A pass that found nothing to do sleeps until the backend writes, a reopen
// installs a new generation or the capture ends (each rings the intake), so
// samples are taken the moment they arrive. The time-out is for what no ring
// announces: a microphone's 2 s start-up deadline, and losses a backend
// records without writing.
constexpr std::uint64_t kIdleWait = 50'000'000;

// Samples, format and generation number are read under one hold of the tap lock, so the drained
// samples can be converted with `format`. `overrun_total` is a running count, which run compares
// with the last one it saw.
struct Snapshot {
  std::optional<PendingReport> gap;
  tl::expected<std::vector<LossRecord>, CaptureError> records = std::vector<LossRecord>{};
  std::uint64_t generation = 0;
  NativeFormat format;
  std::size_t drained = 0;
  std::uint64_t overrun_total = 0;
  bool is_microphone = false;
  bool reopen = false;
  bool restart = false;
};

// With capacity 0 no samples, loss reports or restart flags are consumed, which lets run build its
// first generation without losing any of them. native_tap_lock is taken before loss_state_lock, so
// code that needs both must keep that order.
Snapshot take_generation_snapshot(SessionShared& s, float* buffer, std::size_t capacity) {
  Snapshot snap;
  std::lock_guard g(s.native_tap_lock);
  snap.format = s.native_format();
  if (capacity > 0) {
    std::shared_ptr<TapLossState> loss;
    {
      std::lock_guard l(s.loss_state_lock);
      loss = s.tap_loss_state;
    }
    if (loss) snap.gap = loss->take_pending_report();
    snap.records = collect_loss_records(s, snap.format);
    if (s.native_tap) snap.drained = s.native_tap->pop_into(std::span(buffer, capacity));
    snap.restart = s.restarted.exchange(false);
    if (loss && loss->take_discontinuity()) snap.restart = true;
  }
  snap.generation = s.generation.load();
  snap.overrun_total = s.native_tap ? s.native_tap->overflow_count() : 0;
  snap.is_microphone = s.is_microphone;
  // The reopen flag stays set until a pass finds samples, so the mark goes with the first audio
  // after the reopen and is not used up by an empty pass.
  snap.reopen = snap.drained > 0 ? s.reopened.exchange(false) : false;
  return snap;
}

// The start-up clock begins here, when the generation is built, not at its first samples.
// `overrun_seen` stays 0, so an overflow the tap has already counted makes run treat the pass as
// lossy.
tl::expected<IntakeGeneration, CaptureError> new_generation(SessionShared& s, const Snapshot& snap,
                                                            const OutputSpec& output,
                                                            const std::optional<OutputSpec>& extra,
                                                            std::int64_t start_time) {
  auto processor = StreamProcessor::create(snap.format, output, extra);
  if (!processor) return tl::unexpected(processor.error());
  IntakeGeneration gen(std::move(*processor));
  if (snap.is_microphone) gen.validator.emplace(snap.format.rate, snap.format.channels);
  gen.created_ns = s.clock->now_ns();
  gen.number = snap.generation;
  gen.next_expected = start_time;
  gen.format = snap.format;
  return gen;
}

// Whole seconds, rounded down: 1'999'999'999 ns gives 1. The comparison keeps the unsigned
// subtraction from wrapping when the clock is not past created_ns.
std::uint64_t elapsed_secs(SessionShared& s, const IntakeGeneration& gen) {
  const std::uint64_t now = s.clock->now_ns();
  return now > gen.created_ns ? (now - gen.created_ns) / 1'000'000'000 : 0;
}

// A `Loss` item of the start-up validation: frames discarded before valid input.
tl::expected<void, CaptureError> post_startup_item(SessionShared& s, IntakeGeneration& gen,
                                                   std::uint64_t frames) {
  if (auto r = account_gap(s, frames, gen.format.rate); !r) return r;
  // The exchange succeeds only while first_frame_ns is unset, so a later generation cannot move
  // the start. next_expected goes past the discarded span: an anchor at 1.0 s with 24'000 frames
  // lost at 48'000 Hz gives 1.5 s.
  if (gen.anchor) {
    std::int64_t unset = kUnsetFirstFrame;
    s.first_frame_ns.compare_exchange_strong(unset, *gen.anchor);
    gen.next_expected = saturating_add(*gen.anchor, frames_to_ns(frames, gen.format.rate));
  }
  post_notice(s, CaptureNotice::loss_frames(frames));
  return {};
}

// Held samples of an unconfirmed validator that are not processed: start-up loss.
tl::expected<void, CaptureError> report_startup_discard(SessionShared& s, IntakeGeneration& gen,
                                                        std::size_t samples) {
  auto rec = startup_loss_record(samples, gen.format.rate, gen.format.channels);
  if (!rec) return tl::unexpected(rec.error());
  if (!*rec) return {};
  if (auto r = account_gap(s, samples / gen.format.channels, gen.format.rate); !r) return r;
  // The next snapshot returns this flag as `restart`, and run then marks both chunk streams
  // discontinuous.
  s.restarted.store(true);
  post_notice(s, CaptureNotice::loss_report(**rec));
  return {};
}

// Posted: whether an outcome item was posted.
tl::expected<bool, CaptureError> take_startup_outcome(SessionShared& s, IntakeGeneration& gen) {
  // An absent, finished or confirmed validator has nothing left to settle, so run can call this
  // after its loop whatever ended it.
  if (!gen.validator || gen.validator->finished() || gen.validator->confirmed()) return false;
  ValidatedInput r = gen.validator->finish();
  bool posted = false;
  if (r.startup_loss) {
    if (auto p = post_startup_item(s, gen, *r.startup_loss); !p) return tl::unexpected(p.error());
    posted = true;
  }
  if (!r.samples.empty()) {
    if (auto d = report_startup_discard(s, gen, r.samples.size()); !d) {
      return tl::unexpected(d.error());
    }
  }
  return posted;
}

tl::expected<void, CaptureError> check_startup_deadline(SessionShared& s, IntakeGeneration& gen) {
  if (!gen.validator) return {};
  auto e = gen.validator->check_deadline(elapsed_secs(s, gen));
  if (!e) return {};
  // The start-up loss is settled first, so its notices come before the terminal failure. If
  // settling fails, that error is returned in place of the deadline's.
  if (auto r = take_startup_outcome(s, gen); !r) return tl::unexpected(r.error());
  return tl::unexpected(std::move(*e));
}

// Samples that are not numbers or infinite would poison the resampler and
// every later sample of the caller's signal: they become silence here, for
// every source, and are counted as lost audio.
std::size_t sanitize(std::span<float> samples) {
  std::size_t n = 0;
  for (float& x : samples) {
    if (!std::isfinite(x)) {
      x = 0.0f;
      ++n;
    }
  }
  return n;
}

// `fed` is true only when samples reached the processor; a block the validator holds back leaves
// it false, and run may then sleep. The other two make run mark a discontinuity.
struct FeedResult {
  bool fed = false;
  bool outcome_posted = false;
  std::size_t non_finite = 0;
};

tl::expected<FeedResult, CaptureError> feed_generation(SessionShared& s, IntakeGeneration& gen,
                                                       std::span<const float> samples,
                                                       bool discontinuity) {
  FeedResult out;
  std::int64_t arrival = std::max(s.capture_now(), gen.next_expected);
  if (!gen.anchor) gen.anchor = arrival;

  std::vector<float> passed;
  std::uint64_t first_frame = 0;
  bool confirmed_before = false;
  std::optional<std::uint64_t> item;
  if (gen.validator) {
    confirmed_before = gen.validator->confirmed();
    auto r = gen.validator->check(samples, elapsed_secs(s, gen));
    if (!r) {
      if (auto t = take_startup_outcome(s, gen); !t) return tl::unexpected(t.error());
      return tl::unexpected(r.error());
    }
    passed = std::move(r->samples);
    first_frame = r->first_frame;
    item = r->startup_loss;
  } else {
    passed.assign(samples.begin(), samples.end());
  }
  const std::int64_t before_ns = frames_to_ns(first_frame, gen.format.rate);
  // After a loss the frame count no longer matches elapsed time, so the anchor moves to make this
  // block land on its arrival. With arrival at 500 ms and first_frame 4800 at 48'000 Hz (100 ms),
  // the anchor becomes 400 ms.
  if (discontinuity) gen.anchor = saturating_sub(arrival, before_ns);
  if (item) {
    if (auto p = post_startup_item(s, gen, *item); !p) return tl::unexpected(p.error());
    out.outcome_posted = true;
  }
  // A gap before the first audio counts as part of the capture: a 200 ms gap before an arrival at
  // 900 ms puts the start at 700 ms.
  if (gen.pending_gap_ns > 0) {
    std::int64_t unset = kUnsetFirstFrame;
    s.first_frame_ns.compare_exchange_strong(unset, saturating_sub(arrival, gen.pending_gap_ns));
    gen.pending_gap_ns = 0;
  }
  if (passed.empty()) return out;
  std::int64_t ts = arrival;
  // A block that has just been confirmed can include samples held from earlier passes, so it is
  // stamped from the anchor, not with the present time. Once confirmed, a block takes the later of
  // its arrival and its anchor time.
  if (gen.validator) {
    const std::int64_t from_anchor = saturating_add(*gen.anchor, before_ns);
    if (!(confirmed_before && arrival >= from_anchor)) ts = from_anchor;
  }
  out.non_finite = sanitize(passed);
  if (auto r = gen.processor.process(passed, ts); !r) return tl::unexpected(r.error());
  out.fed = true;
  return out;
}

// `output_pending` is set only when held start-up samples were converted; it tells run to drain
// the old processor before replacing it.
struct CloseResult {
  bool output_pending = false;
  bool outcome_posted = false;
};

// `final` is false at a reopen and true at the end of the capture. Held samples of an unconfirmed
// microphone are converted in both cases and then flushed out; without them, a reopen drops the
// partial output.
tl::expected<CloseResult, CaptureError> flush_generation(SessionShared& s, IntakeGeneration& gen,
                                                         bool final) {
  CloseResult out;
  if (s.terminal_recorded.load()) {
    if (auto r = take_startup_outcome(s, gen); !r) return tl::unexpected(r.error());
    return out;
  }
  bool processed = false;
  if (gen.validator && !gen.validator->confirmed()) {
    ValidatedInput r = gen.validator->finish();
    if (r.startup_loss) {
      if (auto p = post_startup_item(s, gen, *r.startup_loss); !p) return tl::unexpected(p.error());
      out.outcome_posted = true;
    }
    if (!r.samples.empty()) {
      const std::int64_t base = gen.anchor ? *gen.anchor : s.capture_now();
      // post_startup_item has already moved next_expected past the discarded frames, so the held
      // samples are stamped after them.
      const std::int64_t ts = std::max(base, gen.next_expected);
      sanitize(r.samples);
      if (auto p = gen.processor.process(r.samples, ts); !p) {
        (void)report_startup_discard(s, gen, r.samples.size());
        return tl::unexpected(p.error());
      }
      gen.next_expected =
          saturating_add(ts, frames_to_ns(r.samples.size() / gen.format.channels, gen.format.rate));
      processed = true;
      out.output_pending = true;
    }
  }
  if (!final && !processed) {
    // The old generation's unfinished output is given up; the timeline skips it.
    const std::uint64_t frames = gen.processor.main_samples_buffered() / s.output_channels;
    if (frames > 0) {
      if (auto r = advance_timeline(s.output_frames, frames, s.output_rate); !r) {
        return tl::unexpected(r.error());
      }
    }
    out.output_pending = false;
    return out;
  }
  if (auto f = gen.processor.flush(); !f) {
    // Posted and not returned, so a failed flush does not keep a reopen from building its next
    // generation.
    post_worker_failure(s, CaptureError::during(f.error(), CaptureOperation::Flush));
  }
  return out;
}

// Used directly for errors from loss accounting, which do not come from the conversion and so
// carry no Normalize label.
void record_unwrapped(SessionShared& s, const CaptureError& e) {
  std::lock_guard g(s.delivery_lock);
  record_terminal_failure(s, e);
}

void record_normalize(SessionShared& s, const CaptureError& e) {
  record_unwrapped(s, CaptureError::during(e, CaptureOperation::Normalize));
}

// `count` is in samples, not frames, as sanitize returns it.
void post_non_finite(SessionShared& s, const IntakeGeneration& gen, std::size_t count) {
  auto rec = LossRecord::make(count, gen.format.rate, gen.format.channels,
                              static_cast<std::uint8_t>(LossKind::Discard1), kScopeCapture, kNoLane);
  if (rec) post_notice(s, CaptureNotice::loss_report(*rec));
}

void run(SessionShared& s, ChunkRingProducer& main, std::optional<ChunkRingProducer>& extra,
         const OutputSpec& output, const std::optional<OutputSpec>& extra_output) {
  Snapshot first = take_generation_snapshot(s, nullptr, 0);
  auto built = new_generation(s, first, output, extra_output, 0);
  if (!built) {
    record_normalize(s, built.error());
    return;
  }
  auto gen = std::make_unique<IntakeGeneration>(std::move(*built));
  SinkState main_state, extra_state;
  Sinks sinks{main, extra, main_state, extra_state, output, extra_output};
  std::vector<float> scratch(kScratchSamples, 0.0f);
  auto mark_discontinuity = [&] {
    main_state.discontinuity = true;
    extra_state.discontinuity = true;
  };

  for (;;) {
    if (s.terminal_recorded.load()) break;
    // Read before the snapshot: samples written before the flag was set are then drained by this
    // last pass. Read after it, a write between the two could be left behind.
    const bool ended = s.ended.load();
    Snapshot snap = take_generation_snapshot(s, scratch.data(), scratch.size());

    if (snap.generation != gen->number) {
      // A reopen mark still set here belongs to the old generation. If that generation has output
      // to drain, the mark is passed on as a discontinuity.
      const bool main_reopen = std::exchange(main_state.reopen, false);
      const bool extra_reopen = std::exchange(extra_state.reopen, false);
      auto closed = flush_generation(s, *gen, false);
      if (!closed) {
        record_normalize(s, closed.error());
        break;
      }
      if (closed->outcome_posted) mark_discontinuity();
      if (closed->output_pending) {
        main_state.discontinuity = main_state.discontinuity || main_reopen;
        extra_state.discontinuity = extra_state.discontinuity || extra_reopen;
        if (auto d = drain_output_taps(s, *gen, sinks, s.gain.load()); !d) {
          record_normalize(s, d.error());
          break;
        }
      }
      auto next = new_generation(s, snap, output, extra_output, gen->next_expected);
      if (!next) {
        record_normalize(s, next.error());
        break;
      }
      gen = std::make_unique<IntakeGeneration>(std::move(*next));
    }
    if (snap.reopen) {
      main_state.reopen = true;
      extra_state.reopen = true;
    }
    if (snap.restart) mark_discontinuity();
    if (!snap.records) {
      record_unwrapped(s, snap.records.error());
      break;
    }
    for (const auto& r : *snap.records) post_notice(s, CaptureNotice::loss_report(r));
    // With overrun_seen at 0, a total of 480 makes this pass lossy; the next pass, still at 480,
    // is not.
    const bool lossy = !snap.records->empty() || snap.overrun_total > gen->overrun_seen;
    if (lossy || snap.gap) mark_discontinuity();
    if (snap.gap) {
      if (auto r = account_gap(s, snap.gap->frames, snap.gap->rate); !r) {
        record_unwrapped(s, r.error());
        break;
      }
      gen->pending_gap_ns = frames_to_ns(snap.gap->frames, snap.gap->rate);
      post_notice(s, CaptureNotice::loss_frames(snap.gap->frames));
    }
    // Also runs on passes without samples, so a microphone that delivers nothing still meets its
    // deadline.
    if (auto d = check_startup_deadline(s, *gen); !d) {
      record_normalize(s, d.error());
      break;
    }
    bool fed = false;
    if (snap.drained > 0) {
      // Stamped before the feed, so samples the validator holds back count as progress too.
      s.progress_ns.store(s.now());
      auto r = feed_generation(s, *gen, std::span<const float>(scratch.data(), snap.drained), lossy);
      if (!r) {
        record_normalize(s, r.error());
        break;
      }
      fed = r->fed;
      if (r->outcome_posted) mark_discontinuity();
      if (r->non_finite > 0) {
        post_non_finite(s, *gen, r->non_finite);
        mark_discontinuity();
      }
    }
    gen->overrun_seen = snap.overrun_total;
    // The flush comes before the drain below, so the chunks it completes are pushed in this last
    // pass, even when the flush reports a failure.
    if (ended) {
      auto closed = flush_generation(s, *gen, true);
      if (!closed) {
        post_worker_failure(s, CaptureError::during(closed.error(), CaptureOperation::Flush));
      } else if (closed->outcome_posted) {
        mark_discontinuity();
      }
    }
    auto pushed = drain_output_taps(s, *gen, sinks, s.gain.load());
    if (!pushed) {
      record_normalize(s, pushed.error());
      break;
    }
    if (ended) break;
    // A pass that fed samples or pushed a chunk looks at the tap again without sleeping.
    if (!fed && !*pushed) s.clock->wait_ns(*s.intake_wake, kIdleWait);
  }

  if (auto r = take_startup_outcome(s, *gen); !r) post_worker_failure(s, r.error());
}

}  // namespace

// `shared` is held by value, so the session state lives as long as this thread uses it.
void intake_loop(std::shared_ptr<SessionShared> shared, ChunkRingProducer main,
                 std::optional<ChunkRingProducer> extra, OutputSpec output,
                 std::optional<OutputSpec> extra_output) {
  SessionShared& s = *shared;
  run(s, main, extra, output, extra_output);
  if (s.terminal_recorded.load()) {
    // A terminal failure found here stops the device before the caller stops the session.
    std::lock_guard g(s.backend_lock);
    finish_capture(s, true);
  }
}

}  // namespace marlune::engine
