/*
 * Runs a whole capture session against fake backends and a manual clock. A test writes samples
 * into the tap that the session gave the backend; the engine threads convert them into 20 ms
 * chunks, and the rig collects chunks and notices for checking. Virtual time moves only when a
 * test advances it, while the engine works in real time, so tests wait for a result before they go
 * on. The groups cover configuration checks, start and stop, the timeline and loss accounting,
 * failures with the watchdog's reopening, and the microphone's startup check.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fake_backend.h"

namespace marlune {
namespace {

using testing::eventually;
using testing::FakeFactory;
using namespace std::chrono_literals;

// Nanoseconds per millisecond, the unit of the clock and the time stamps.
constexpr std::uint64_t kMs = 1'000'000;

// Makes an interleaved 440 Hz sine with the same value in all channels, computed for 48 kHz. The
// offset, in frames, lets successive calls continue one wave without a jump in phase.
std::vector<float> tone(std::size_t frames, std::size_t channels, float amp = 0.25f,
                        std::size_t offset = 0) {
  std::vector<float> v(frames * channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float s = amp * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i + offset) / 48000.0));
    for (std::size_t c = 0; c < channels; ++c) v[i * channels + c] = s;
  }
  return v;
}

// Joins the session rig with fake backends and a manual clock. The configuration may be edited
// until open or start, which pass it on; system audio is the default source.
struct Rig : testing::SessionRig {
  FakeFactory factory;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CaptureConfig config = [] {
    CaptureConfig c;
    c.source_kind = SourceKind::SystemAudio;
    return c;
  }();

  std::shared_ptr<testing::FakeState> source() {
    switch (config.source_kind) {
      case SourceKind::Microphone: return factory.mic;
      case SourceKind::ProcessLoopback: return factory.process;
      // Mix lands here as well and yields only its system lane.
      default: return factory.system;
    }
  }
  tl::expected<void, CaptureError> open() { return SessionRig::open(config, factory, EngineOptions{clock}); }
  void start() { SessionRig::start(config, factory, EngineOptions{clock}); }
  // Moves the virtual clock in 50 ms steps until `pred` holds (bounded).
  template <typename Pred>
  bool advance_until(Pred pred, int max_steps = 400) {
    // At most 400 steps of 50 ms, which is 20 seconds of virtual time.
    return SessionRig::advance_until([&] { clock->advance_ns(50'000'000); }, pred, max_steps,
                                     std::chrono::milliseconds(2));
  }
  // Pushes `ms` of audio at the source's format and waits until the chunks it
  // completes have arrived (16 kHz mono output: one chunk per 20 ms).
  void feed_ms(std::uint64_t ms, std::size_t expect_total) {
    auto src = source();
    ASSERT_TRUE(src->write(tone(48 * ms, src->format.channels)));
    ASSERT_TRUE(wait_chunks(expect_total)) << got.size();
  }
};

// --- open: the configuration checks in their fixed order

TEST(CaptureSessionOpen, ChecksInOrderWithExactTexts) {
  struct Case {
    const char* name;
    std::function<void(CaptureConfig&)> edit;
    std::string error;  // empty: opens
  };
  // Several entries break more than one rule at once; the text expected there shows which check
  // runs first. The first one has a bad chunk_ms, output and ring capacity, and chunk_ms must win.
  const Case cases[] = {
      {"chunk_ms first", [](CaptureConfig& c) { c.chunk_ms = 10; c.output = {3, 3}; c.ring_capacity_chunks = 0; },
       "invalid argument: capture uses the canonical 20 ms frame contract; set chunk_ms to 20"},
      {"channels before rate", [](CaptureConfig& c) { c.output = {3, 3}; },
       "unsupported output format: output channels must be 1 or 2, got 3"},
      {"rate", [](CaptureConfig& c) { c.output = {3999, 1}; },
       "unsupported output format: output sample_rate 3999 Hz out of supported range 4000..=384000"},
      {"rate upper bound passes", [](CaptureConfig& c) { c.output = {384000, 2}; }, ""},
      {"exclude pid 0", [](CaptureConfig& c) { c.exclude_pids = {5, 0}; },
       "invalid argument: exclude_pids: pid 0 is not a valid process id"},
      {"exclude pid 0 ignored for microphone",
       [](CaptureConfig& c) { c.source_kind = SourceKind::Microphone; c.exclude_pids = {0}; }, ""},
      {"exclude pid 0 ignored for process",
       [](CaptureConfig& c) { c.source_kind = SourceKind::ProcessLoopback; c.target_pid = 7; c.exclude_pids = {0}; }, ""},
      {"exclude pid 0 for mix", [](CaptureConfig& c) { c.source_kind = SourceKind::Mix; c.exclude_pids = {0}; },
       "invalid argument: exclude_pids: pid 0 is not a valid process id"},
      {"process needs a pid", [](CaptureConfig& c) { c.source_kind = SourceKind::ProcessLoopback; },
       "invalid argument: ProcessLoopback requires target_pid"},
      {"mix gains: microphone first",
       [](CaptureConfig& c) { c.source_kind = SourceKind::Mix; c.mix_mic_gain = -1.0f; c.mix_system_gain = NAN; },
       "invalid argument: mix_mic_gain must be finite and >= 0.0, got -1"},
      {"mix system gain", [](CaptureConfig& c) { c.source_kind = SourceKind::Mix; c.mix_system_gain = -0.25f; },
       "invalid argument: mix_system_gain must be finite and >= 0.0, got -0.25"},
      {"ring capacity", [](CaptureConfig& c) { c.ring_capacity_chunks = 0; },
       "invalid argument: ring_capacity_chunks must be > 0"},
      {"negative zero gain passes", [](CaptureConfig& c) { c.gain = -0.0f; }, ""},
      {"smallest negative gain",
       [](CaptureConfig& c) { c.gain = -std::numeric_limits<float>::denorm_min(); },
       "invalid argument: gain must be finite and >= 0.0, got "
       "-0.000000000000000000000000000000000000000000001"},
      {"NaN gain", [](CaptureConfig& c) { c.gain = NAN; },
       "invalid argument: gain must be finite and >= 0.0, got NaN"},
      {"infinite gain", [](CaptureConfig& c) { c.gain = INFINITY; },
       "invalid argument: gain must be finite and >= 0.0, got inf"},
      {"tap output", [](CaptureConfig& c) { c.tap_output = OutputSpec{16000, 0}; },
       "unsupported output format: output channels must be 1 or 2, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.edit(rig.config);
    auto r = rig.open();
    // A successful open becomes an empty string, so one comparison covers both outcomes.
    EXPECT_EQ(r ? std::string() : r.error().to_string(), c.error);
  }
}

TEST(CaptureSessionOpen, BackendFormatMustBeNonZero) {
  Rig rig;
  rig.factory.system->format = {0, 2};
  EXPECT_EQ(rig.open().error().to_string(),
            "invalid argument: backend native_format must have non-zero rate and channels");
  // Three channels is a different error from a zero: the format is readable but not supported.
  // Opening again on the same rig replaces the refused attempt.
  rig.factory.system->format = {48000, 3};
  EXPECT_EQ(rig.open().error().to_string(),
            "unsupported output format: native input supports only mono or stereo");
}

// --- lifecycle

TEST(CaptureSessionLifecycle, StartAndStopAreIdempotent) {
  Rig rig;
  rig.start();
  // Starting a running session succeeds without reaching the backend, as the count of one shows.
  ASSERT_TRUE(rig.session->start());
  EXPECT_EQ(rig.factory.system->start_count(), 1);
  auto a = rig.session->stop();
  auto b = rig.session->stop();
  EXPECT_TRUE(a);
  EXPECT_TRUE(b);
  EXPECT_EQ(rig.factory.system->stop_count(), 1);
  // A session runs once: the finished run has used up the chunk producer, so another start is
  // refused, unlike after a failed start.
  EXPECT_EQ(rig.session->start().error().to_string(),
            "invalid state: chunk producer already taken");
}

TEST(CaptureSessionLifecycle, StopWithoutStart) {
  Rig rig;
  ASSERT_TRUE(rig.open());
  EXPECT_TRUE(rig.session->stop());
  EXPECT_EQ(rig.factory.system->start_count(), 0);
}

TEST(CaptureSessionLifecycle, FailedStartCanBeRetried) {
  Rig rig;
  rig.factory.system->start_failures.push_back(CaptureError(CaptureError::DeviceNotFound{}));
  // Makes the clean-up after the failed start fail as well. That second error must neither hide
  // the first nor turn up as a notice of the later, successful run.
  rig.factory.system->stop_error = CaptureError::backend("left over");
  ASSERT_TRUE(rig.open());
  auto first = rig.session->start();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), CaptureErrorKind::DeviceNotFound);
  // Must be cleared before the retry, or the final stop would report it too.
  rig.factory.system->stop_error.reset();
  rig.factory.system->post(CaptureNotice::loss_frames(5));  // this start's own notice
  ASSERT_TRUE(rig.session->start());
  // Seeing this notice proves that events are delivered after the retry, which gives the zero
  // count of WorkerFailed below its meaning.
  ASSERT_TRUE(rig.advance_until([&] { return rig.count(NoticeKind::Loss) == 1; }));
  EXPECT_EQ(rig.count(NoticeKind::WorkerFailed), 0u);
  EXPECT_EQ(rig.factory.system->start_count(), 2);
}

TEST(CaptureSessionLifecycle, PermissionDeniedAtStartIsTerminal) {
  Rig rig;
  const auto denied = CaptureError::during(
      CaptureError::permission_denied(PermissionTarget::SystemAudio, "policy"), CaptureOperation::Start);
  rig.factory.system->start_failures.push_back(denied);
  ASSERT_TRUE(rig.open());
  EXPECT_EQ(rig.session->start().error(), denied);
  rig.poll();
  // The notice is decided on the root of the wrapped error.
  ASSERT_EQ(rig.count(NoticeKind::PermissionDenied), 1u);
  // The notice carries the permission target as a number, here 1 for system audio.
  EXPECT_EQ(rig.seen[0].target, 1);
  EXPECT_EQ(rig.seen[0].text, "policy");
  EXPECT_EQ(rig.session->take_fatal_error(), denied);
  EXPECT_EQ(rig.session->take_fatal_error(), denied);
  // The stored denial answers this call; the start count of one below shows that the backend was
  // not asked again.
  EXPECT_EQ(rig.session->start().error(), denied);
  EXPECT_EQ(rig.factory.system->start_count(), 1);
}

// --- intake, drains and the timeline

TEST(CaptureSessionStream, ChunksCarryTheTimeline) {
  Rig rig;
  rig.start();
  // 100 ms is five chunks of 20 ms, but only four are complete on the output side.
  rig.feed_ms(100, 4);  // the resampler's look-ahead holds back part of the last chunk
  rig.clock->advance_ns(100 * kMs);
  rig.feed_ms(100, 9);
  for (std::size_t i = 0; i < rig.got.size(); ++i) {
    const auto& c = rig.got[i];
    EXPECT_EQ(c.sequence, i);
    EXPECT_EQ(c.frames, 320u);
    EXPECT_EQ(c.samples.size(), 320u);
    // The index counts 48 kHz frames whatever the output rate: 20 ms is 960 of them, although the
    // chunk itself holds 320 frames at 16 kHz.
    EXPECT_EQ(c.canonical_index, i * 960);
    EXPECT_EQ(c.timestamp_ns, static_cast<std::int64_t>(i * 20 * kMs));
    EXPECT_EQ(c.flags, 0u);
    EXPECT_NEAR(c.level, 0.25f, 0.01f);
    // A sine's RMS is its peak divided by the square root of two, here about 0.177.
    EXPECT_NEAR(c.rms, 0.25f / std::sqrt(2.0f), 0.01f);
  }
  EXPECT_EQ(rig.session->native_format(), (NativeFormat{48000, 2}));
  ASSERT_TRUE(rig.session->stop());
  // Stopping flushes the tail: the rest of the audio arrives, the last chunk padded.
  rig.poll();
  ASSERT_EQ(rig.got.size(), 10u);
  // 200 ms is exactly ten chunks, so the flushed one is full and carries no padding flag.
  EXPECT_EQ(rig.got.back().flags & kFlagPadding, 0u);
}

// Ten minutes of audio on the virtual clock: sequence, canonical index and
// time stamp stay on the exact 20 ms grid.
TEST(CaptureSessionStream, TenMinutesKeepTheTimelineExact) {
  Rig rig;
  // Room for ten steps of ten chunks, so a slow reader does not cause drops that would break the
  // sequence.
  rig.config.ring_capacity_chunks = 100;
  rig.start();
  const std::uint64_t step_ms = 200;
  const std::uint64_t steps = 10 * 60 * 1000 / step_ms;
  // Keeps its value across steps, so a chunk is checked once, before its samples are dropped
  // below.
  std::size_t checked = 0;
  for (std::uint64_t k = 0; k < steps; ++k) {
    auto src = rig.source();
    ASSERT_TRUE(src->write(tone(48 * step_ms, 2, 0.25f, k * 48 * step_ms)));
    // One chunk less than was written, because the resampler holds back the end: 9 after the first
    // step, 19 after the second.
    const std::size_t expect = (k + 1) * step_ms / 20 - 1;
    ASSERT_TRUE(rig.wait_chunks(expect)) << k;
    for (; checked < rig.got.size(); ++checked) {
      const auto& c = rig.got[checked];
      ASSERT_EQ(c.sequence, checked);
      ASSERT_EQ(c.canonical_index, checked * 960);
      ASSERT_EQ(c.timestamp_ns, static_cast<std::int64_t>(checked * 20 * kMs));
      ASSERT_EQ(c.flags, 0u);
    }
    for (auto& c : rig.got) c.samples = {};  // ten minutes of samples need not stay in memory
    // Moves by just the length of the audio written, which keeps the source far from the stall
    // limit.
    rig.clock->advance_ns(step_ms * kMs);
  }
  EXPECT_EQ(rig.count(NoticeKind::Stalled), 0u);
  EXPECT_EQ(rig.count(NoticeKind::ChunkDropped), 0u);
}

TEST(CaptureSessionStream, GainClampsAndFlags) {
  struct Case { float gain; float in; float out; bool clipped; };
  // A gain of exactly 1 leaves 1.5 alone, without limit or flag. A gain of 2 turns 0.75 into 1.5,
  // which is limited to 1.0 and flagged. Negative zero is accepted and silences like zero.
  for (auto c : {Case{1.0f, 1.5f, 1.5f, false}, Case{2.0f, 0.75f, 1.0f, true}, Case{0.0f, 0.5f, 0.0f, false},
                 Case{-0.0f, 0.5f, 0.0f, false}}) {
    SCOPED_TRACE(c.gain);
    Rig rig;
    rig.config.output = {48000, 2};
    rig.config.gain = c.gain;
    rig.start();
    // 1920 samples are 960 stereo frames, exactly one chunk when input and output formats match.
    std::vector<float> in(1920, c.in);
    ASSERT_TRUE(rig.factory.system->write(in));
    ASSERT_TRUE(rig.wait_chunks(1));
    const auto& chunk = rig.got[0];
    EXPECT_EQ(chunk.samples[0], c.out);
    EXPECT_EQ((chunk.flags & kFlagClipped) != 0, c.clipped);
    EXPECT_EQ(chunk.level, std::fabs(c.out));
  }
}

TEST(CaptureSessionStream, NonFiniteSamplesBecomeSilenceAndCountAsLoss) {
  Rig rig;
  rig.config.output = {48000, 2};
  rig.start();
  std::vector<float> in(1920, 0.5f);
  in[10] = std::numeric_limits<float>::quiet_NaN();
  in[11] = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(rig.factory.system->write(in));
  ASSERT_TRUE(rig.wait_chunks(1));
  const auto& c = rig.got[0];
  EXPECT_EQ(c.samples[10], 0.0f);
  EXPECT_EQ(c.samples[11], 0.0f);
  // A single NaN reaching the sum would make the whole RMS NaN, so this shows that the samples
  // were replaced before measuring.
  EXPECT_TRUE(std::isfinite(c.rms));
  EXPECT_TRUE(c.flags & kFlagDiscontinuity);
  ASSERT_TRUE(rig.wait_notice(NoticeKind::LossReport));
  for (const auto& n : rig.seen) {
    // The loss is counted in samples, not frames: both bad values belong to stereo frame 5 and
    // still count as two.
    if (n.kind == NoticeKind::LossReport) { EXPECT_EQ(*n.loss, (LossRecord{2, 48000, 2, 2, 0, kNoLane})); }
  }
}

TEST(CaptureSessionStream, FullRingOverwritesAndCounts) {
  Rig rig;
  rig.config.output = {48000, 2};
  rig.config.ring_capacity_chunks = 2;
  rig.start();
  ASSERT_TRUE(rig.factory.system->write(tone(960 * 5, 2)));
  // Reads notices only. Polling the rig would take chunks as well, which frees places in the ring
  // and prevents the drops under test.
  ASSERT_TRUE(eventually([&] {
    while (auto n = rig.session->next_notice()) rig.seen.push_back(std::move(*n));
    return rig.count(NoticeKind::ChunkDropped) == 3;
  }));
  std::vector<std::uint64_t> epochs;
  for (const auto& n : rig.seen) if (n.kind == NoticeKind::ChunkDropped) epochs.push_back(n.value);
  // Five chunks into two places evict three, and the notices carry the running count rather than a
  // number per notice.
  EXPECT_EQ(epochs, (std::vector<std::uint64_t>{1, 2, 3}));
  auto first = rig.session->next_chunk();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 3u);
  EXPECT_TRUE(first->flags & kFlagDiscontinuity);
  // Chunk 3 was pushed with the second eviction and chunk 4 with the third, so the older survivor
  // has epoch 2.
  EXPECT_EQ(first->ring_epoch, 2u);
  auto second = rig.session->next_chunk();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->flags & kFlagDiscontinuity, 0u);
}

TEST(CaptureSessionStream, TapOverflowIsReportedOnce) {
  Rig rig;
  rig.config.output = {48000, 2};
  rig.start();
  // More than the tap holds before the intake can drain it.
  std::vector<float> big(kTapCapacitySamples + 100, 0.1f);
  {
    // The tap exists only while a stream runs and is guarded by this mutex, so direct access needs
    // the lock.
    std::lock_guard g(rig.factory.system->m);
    rig.factory.system->tap->write(big);
  }
  ASSERT_TRUE(rig.wait_notice(NoticeKind::LossReport));
  // The loss may be spread over several reports, so the counts are added up before comparing.
  std::uint64_t lost = 0;
  for (const auto& n : rig.seen) {
    if (n.kind != NoticeKind::LossReport) continue;
    EXPECT_EQ(n.loss->kind, 0);
    lost += n.loss->count;
  }
  EXPECT_EQ(lost, 100u);
  ASSERT_TRUE(rig.wait_chunks(1));
  EXPECT_TRUE(rig.got[0].flags & kFlagDiscontinuity);
}

TEST(CaptureSessionStream, TapOutputIsASecondStream) {
  Rig rig;
  rig.config.tap_output = OutputSpec{48000, 2};
  // The limit holds for the tap stream's ring too. The main stream is read while waiting, so only
  // the unread tap ring overflows.
  rig.config.ring_capacity_chunks = 2;
  rig.start();
  ASSERT_TRUE(rig.factory.system->write(tone(960 * 4, 2)));
  ASSERT_TRUE(rig.wait_chunks(2));
  // Nobody read the tap stream: its ring overwrote chunks, reported as output-ring loss.
  ASSERT_TRUE(rig.wait_notice(NoticeKind::LossReport));
  for (const auto& n : rig.seen) {
    if (n.kind != NoticeKind::LossReport) continue;
    EXPECT_EQ(n.loss->kind, 5);
    EXPECT_EQ(n.loss->scope, kScopeOutputRing);
    EXPECT_EQ(n.loss->lane, 1);
    // One overwritten chunk is 960 stereo frames, which is 1920 samples.
    EXPECT_EQ(n.loss->count, 1920u);
    EXPECT_EQ(n.loss->rate, 48000u);
  }
  auto tap = rig.session->next_tap_chunk();
  ASSERT_TRUE(tap);
  EXPECT_EQ(tap->frames, 960u);
  EXPECT_EQ(tap->samples.size(), 1920u);
  EXPECT_TRUE(tap->flags & kFlagDiscontinuity);
  // Overwritten chunks keep their numbers, so sequence and index stay in step across the gap.
  EXPECT_EQ(tap->canonical_index, tap->sequence * 960);
}

// --- failures, events and the watchdog

TEST(CaptureSessionEvents, FailedEventEndsTheCapture) {
  Rig rig;
  rig.config.output = {48000, 2};
  rig.start();
  ASSERT_TRUE(rig.factory.system->write(tone(960 * 3, 2)));
  ASSERT_TRUE(eventually([&] { return rig.session->native_format().rate == 48000 && rig.factory.system->start_count() == 1; }));
  rig.factory.system->post(CaptureNotice::failed(CaptureError(CaptureError::DeviceLost{})));
  // Events are picked up as virtual time moves, so the wait has to advance the clock.
  ASSERT_TRUE(rig.advance_until([&] { return rig.session->take_fatal_error().has_value(); }));
  EXPECT_EQ(rig.session->take_fatal_error()->kind(), CaptureErrorKind::DeviceLost);
  EXPECT_FALSE(rig.session->next_chunk());
  rig.poll();
  EXPECT_EQ(rig.count(NoticeKind::Failed), 1u);
  auto stopped = rig.session->stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), CaptureErrorKind::DeviceLost);
  // The error that ended the capture is kept, and a repeated stop returns it again.
  EXPECT_EQ(rig.session->stop().error(), stopped.error());
}

TEST(CaptureSessionEvents, RecoverableEventsAreForwardedAndFailuresDeduplicated) {
  Rig rig;
  rig.start();
  const auto e = CaptureError::backend("stream stop failed");
  rig.factory.system->post(CaptureNotice::backend_error(CaptureError(CaptureError::DeviceLost{})));
  rig.factory.system->post(CaptureNotice::worker_failed(e));
  // The same failure posted twice must give one notice.
  rig.factory.system->post(CaptureNotice::worker_failed(e));
  // Posted last as a marker: the fake hands events out in order, so once this one arrives the
  // three before it have been handled.
  rig.factory.system->post(CaptureNotice::clipped());
  ASSERT_TRUE(rig.advance_until([&] { return rig.count(NoticeKind::Clipped) == 1; }));
  EXPECT_EQ(rig.count(NoticeKind::BackendError), 1u);
  EXPECT_EQ(rig.count(NoticeKind::WorkerFailed), 1u);
  EXPECT_FALSE(rig.session->take_fatal_error());
  auto stopped = rig.session->stop();
  ASSERT_FALSE(stopped);
  // Only the worker's failure comes back from stop, wrapped as a stop error; the forwarded backend
  // error does not.
  EXPECT_EQ(stopped.error(), CaptureError::during(e, CaptureOperation::Stop));
}

TEST(CaptureSessionEvents, PermissionEventEndsWithNotice4) {
  Rig rig;
  rig.start();
  rig.factory.system->post(CaptureNotice::permission_denied(PermissionTarget::SystemAudio, "no"));
  ASSERT_TRUE(rig.advance_until([&] { return rig.count(NoticeKind::PermissionDenied) == 1; }));
  EXPECT_EQ(rig.session->take_fatal_error()->permission_target(), PermissionTarget::SystemAudio);
  // Three seconds without audio would pass the 2 s stall limit of a live capture, but an ended one
  // has nothing left to watch.
  rig.clock->advance_ns(3000 * kMs);
  rig.session->stop();
  rig.poll();
  EXPECT_EQ(rig.count(NoticeKind::Stalled), 0u);
}

TEST(CaptureSessionWatchdog, StallReopensAndFlagsTheFirstChunk) {
  Rig rig;
  rig.config.output = {48000, 2};
  rig.start();
  ASSERT_TRUE(rig.factory.system->write(tone(960, 2)));
  ASSERT_TRUE(rig.wait_chunks(1));
  // No audio for 2 s of virtual time: one Stalled, then a reopen.
  for (int i = 0; i < 9 && rig.count(NoticeKind::Stalled) == 0; ++i) {
    rig.clock->advance_ns(250 * kMs);
    eventually([&] { rig.poll(); return rig.count(NoticeKind::Stalled) > 0; }, 100ms);
  }
  ASSERT_TRUE(rig.wait_notice(NoticeKind::Stalled));
  // The stall notice comes first; the reopening needs virtual time to move on once more.
  rig.clock->advance_ns(250 * kMs);
  ASSERT_TRUE(eventually([&] { return rig.factory.system->start_count() == 2; }));
  // A write returns false while no stream runs, so it is repeated until the reopened one takes it.
  ASSERT_TRUE(eventually([&] { return rig.factory.system->write(tone(960, 2)); }));
  ASSERT_TRUE(rig.wait_chunks(2));
  EXPECT_EQ(rig.got[1].flags & (kFlagDiscontinuity | kFlagReopened), kFlagDiscontinuity | kFlagReopened);
  EXPECT_EQ(rig.got[1].sequence, 1u);
  // The two silent seconds add nothing to the index: the second chunk follows at 960, and only its
  // flags tell of the break.
  EXPECT_EQ(rig.got[1].canonical_index, 960u);
  ASSERT_TRUE(rig.wait_notice(NoticeKind::Reopened));
  // The reopened source flows again: no second stall.
  rig.clock->advance_ns(500 * kMs);
  ASSERT_TRUE(rig.factory.system->write(tone(960, 2)));
  ASSERT_TRUE(rig.wait_chunks(3));
  EXPECT_EQ(rig.got[2].flags, 0u);
  EXPECT_EQ(rig.count(NoticeKind::Stalled), 1u);
}

TEST(CaptureSessionWatchdog, ReopenWithAnotherFormatStartsANewGeneration) {
  Rig rig;
  rig.config.output = {48000, 2};
  rig.start();
  ASSERT_TRUE(rig.factory.system->write(tone(960 * 2, 2)));
  ASSERT_TRUE(rig.wait_chunks(2));
  {
    std::lock_guard g(rig.factory.system->m);
    // Takes effect with the next opening, which the watchdog brings about because no more audio is
    // written.
    rig.factory.system->format = {44100, 1};
  }
  // The new format is installed right after the backend's start returns.
  ASSERT_TRUE(rig.advance_until([&] { return rig.session->native_format() == NativeFormat{44100, 1}; }));
  EXPECT_EQ(rig.factory.system->start_count(), 2);
  // 882 mono frames are 20 ms at 44.1 kHz, so this is audio for ten chunks. Five are enough for
  // the checks and leave a margin for what the resampler holds back.
  std::vector<float> mono(882 * 10, 0.25f);
  ASSERT_TRUE(eventually([&] { return rig.factory.system->write(mono); }));
  ASSERT_TRUE(rig.wait_chunks(5));
  // The timeline and the sequence go on; the first chunk of the new generation says why.
  EXPECT_EQ(rig.got[2].sequence, 2u);
  // Still counted in 48 kHz frames, although the source now runs at 44.1 kHz.
  EXPECT_EQ(rig.got[2].canonical_index, 2u * 960);
  EXPECT_EQ(rig.got[2].flags & (kFlagDiscontinuity | kFlagReopened), kFlagDiscontinuity | kFlagReopened);
  EXPECT_EQ(rig.got[3].flags, 0u);
  EXPECT_GE(rig.got[4].timestamp_ns, rig.got[3].timestamp_ns);
  EXPECT_NEAR(rig.got[4].samples[100], 0.25f, 0.01f);
}

TEST(CaptureSessionWatchdog, FailedReopensRetryWithBackoff) {
  Rig rig;
  rig.start();
  // Queued after the first start has succeeded, so these failures meet the reopen attempts.
  for (int i = 0; i < 3; ++i) {
    rig.factory.system->start_failures.push_back(CaptureError(CaptureError::DeviceNotFound{}));
  }
  const std::uint64_t t0 = rig.clock->now_ns();
  ASSERT_TRUE(rig.advance_until([&] { return rig.count(NoticeKind::BackendError) >= 3; }));
  // One interruption gives one stall notice, however many attempts it takes to end it.
  EXPECT_EQ(rig.count(NoticeKind::Stalled), 1u);
  for (const auto& n : rig.seen) {
    if (n.kind == NoticeKind::BackendError) {
      EXPECT_EQ(n.error->to_string(), "device not found during reopen");
    }
  }
  // A 2 s stall, one poll, then back-offs of about 250 and 500 ms between the attempts.
  EXPECT_GE(rig.clock->now_ns() - t0, 2'750'000'000u);
  // The first start, three failures and the attempt that succeeds make five.
  ASSERT_TRUE(rig.advance_until([&] { return rig.factory.system->start_count() == 5; }));
  EXPECT_EQ(rig.count(NoticeKind::BackendError), 3u);
}

// The reader sleeps on the session's wake channel: every chunk rings it, so
// a reader that waits for the ring and then takes finds the chunk there.
TEST(CaptureSessionWake, EachChunkRingsTheReadersChannel) {
  Rig rig;
  rig.start();
  auto wake = rig.session->wake_channel();
  ASSERT_TRUE(wake);
  for (int round = 1; round <= 3; ++round) {
    // Taken before the write, so a chunk that arrives at once already counts as this round's.
    const std::size_t before = rig.got.size();
    // 100 ms of audio: more than the resampler holds back.
    ASSERT_TRUE(rig.factory.system->write(tone(4800, 2, 0.25f, 4800 * (round - 1))));
    // Wait for rings (a ring may also be a notice) until this round's chunks are there.
    while (rig.got.size() == before) {
      std::optional<bool> rung;
      ASSERT_EQ(wake->recv_for(std::chrono::seconds(60), rung), base::RecvStatus::Value) << "round " << round;
      rig.poll();
    }
  }
  // Whoever else needs the reader rings the same channel.
  ring(*wake);
  std::optional<bool> rung;
  EXPECT_EQ(wake->recv_for(std::chrono::seconds(60), rung), base::RecvStatus::Value);
}

TEST(CaptureSessionMicrophone, BadInputFailsAfterTwoSeconds) {
  Rig rig;
  rig.config.source_kind = SourceKind::Microphone;
  rig.start();
  // 20 ms of stereo at 2.0, outside the accepted range of -1 to 1. Since each step below adds 250
  // ms of clock time but only this much audio, the limit is reached by time, after about eight
  // steps, long before 96000 frames have come in.
  std::vector<float> bad(960 * 2, 2.0f);
  ASSERT_TRUE(rig.factory.mic->write(bad));
  ASSERT_TRUE(eventually([&] { return rig.factory.mic->start_count() == 1; }));
  // Virtual time moves on in 250 ms steps with more bad input until the
  // capture gives up, however slowly the intake keeps up: the bound is
  // generous real time, not a count of steps.
  ASSERT_TRUE(eventually([&] {
    if (rig.session->take_fatal_error()) return true;
    rig.clock->advance_ns(250 * kMs);
    rig.factory.mic->write(bad);
    // Paces the steps a little, so the tap is not flooded while the engine
    // threads wait for their turn.
    std::this_thread::sleep_for(5ms);
    return false;
  }, 120s));
  auto e = rig.session->take_fatal_error();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->to_string(),
            "backend error: microphone input keeps returning out-of-range or non-finite startup "
            "samples; valid input was not confirmed within 2 seconds. Reconnect the input, check "
            "its driver and recording settings, then reopen the stream during normalize");
  rig.poll();
  // Nothing from an input that was not confirmed may reach the reader; it shows up only as loss.
  EXPECT_TRUE(rig.got.empty());
  EXPECT_GE(rig.count(NoticeKind::Loss), 1u);
}

TEST(CaptureSessionMicrophone, RejectedStartIsReportedAsLoss) {
  Rig rig;
  rig.config.source_kind = SourceKind::Microphone;
  rig.config.output = {48000, 2};
  rig.start();
  std::vector<float> in(100 * 2, 5.0f);  // 100 bad frames
  // The 960 good frames are more than the 480 that confirm the input. The confirming frames are
  // delivered too, so together they fill one whole chunk.
  auto good = tone(960, 2);
  in.insert(in.end(), good.begin(), good.end());
  ASSERT_TRUE(rig.factory.mic->write(in));
  ASSERT_TRUE(rig.wait_notice(NoticeKind::Loss));
  for (const auto& n : rig.seen) { if (n.kind == NoticeKind::Loss) { EXPECT_EQ(n.value, 100u); } }
  ASSERT_TRUE(rig.wait_chunks(1));
  EXPECT_EQ(rig.got[0].samples[0], good[0]);
  // The timeline skipped the rejected frames.
  EXPECT_EQ(rig.got[0].canonical_index, 100u);
}

}  // namespace
}  // namespace marlune
