/*
 * Checks the source that mixes microphone and system audio, first its drift correction alone and
 * then the whole path through a session. The drift functions compare how much audio the two lanes
 * hold and resample the system lane slightly faster or slower to keep them level. The session
 * tests write to two fake backends and move a manual clock until mixed chunks or notices appear;
 * they cover start order, failures of one lane, clipping and the alignment of the lanes.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "marlune/engine/internal/mix.h"
#include "fake_backend.h"

namespace marlune {
namespace {

using engine::DriftState;
using testing::eventually;
using testing::FakeFactory;

TEST(MixDrift, EstimatorStepsTowardsTheTarget) {
  // The smoothed value takes a tenth of the difference, and one update moves the ratio by at most
  // 0.00002. A difference of -1000 gives -100 and a step of 100 / 38'400'000, about 0.0000026,
  // which fits; -10'000 would ask for about 0.000026 and is cut to 0.00002.
  struct Case { double diff; double smoothed; double ratio; };
  const Case cases[] = {
      {-1000, -100, 1.0 + 100.0 / 38'400'000.0},
      {-10'000, -1000, 1.00002},
      {10'000, 1000, 0.99998},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.diff);
    DriftState d;
    // diff = mic samples - system samples
    const std::size_t mic = c.diff > 0 ? static_cast<std::size_t>(c.diff) : 0;
    const std::size_t sys = c.diff < 0 ? static_cast<std::size_t>(-c.diff) : 0;
    engine::update_drift(d, mic, sys);
    EXPECT_DOUBLE_EQ(d.smoothed, c.smoothed);
    EXPECT_NEAR(d.ratio, c.ratio, 1e-15);
  }
}

TEST(MixDrift, TargetIsLimited) {
  for (auto [e, limit] : {std::pair{-40'000.0, 1.0005}, std::pair{40'000.0, 0.9995}}) {
    DriftState d;
    // Starting at the value it would settle on keeps the target constant: 40'000 / 38'400'000 is
    // about 0.00104, beyond the limit of 0.0005. At 0.00002 per update the limit is reached after
    // 25 of the 100 rounds.
    d.smoothed = e;
    const std::size_t mic = e > 0 ? static_cast<std::size_t>(e) : 0;
    const std::size_t sys = e < 0 ? static_cast<std::size_t>(-e) : 0;
    for (int i = 0; i < 100; ++i) engine::update_drift(d, mic, sys);
    EXPECT_NEAR(d.ratio, limit, 1e-12);
  }
}

TEST(MixDrift, RatioOneCopiesFrames) {
  DriftState d;
  std::vector<float> sys{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
  std::vector<float> out;
  engine::drift_resample(d, sys, 1.0, 2, out);
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
  // The last frame stays behind because interpolating from it would need a following frame.
  EXPECT_EQ(sys, (std::vector<float>{0.5f, 0.6f}));
  EXPECT_EQ(d.position, 0.0);
}

TEST(MixDrift, FasterRatioInterpolates) {
  DriftState d;
  std::vector<float> sys{0.0f, 0.0f, 1.0f, 1.0f, 2.0f, 2.0f, 3.0f, 3.0f};
  std::vector<float> out;
  engine::drift_resample(d, sys, 1.5, 2, out);
  // The read positions are 0 and 1.5, the second halfway between the frames 1 and 2. Position 3 is
  // the last frame and has no successor, so it waits for more input.
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 1.5f, 1.5f}));
  EXPECT_DOUBLE_EQ(d.position, 0.0);  // consumed 3 frames exactly
  EXPECT_EQ(sys.size(), 2u);
}

// --- the Mix source through a session

struct MixRig : testing::SessionRig {
  FakeFactory factory;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  CaptureConfig config = [] {
    CaptureConfig c;
    c.source_kind = SourceKind::Mix;
    // The same format as the mix itself, so the expected samples below can be compared exactly.
    c.output = {48000, 2};
    return c;
  }();

  void start() { SessionRig::start(config, factory, EngineOptions{clock}); }
  template <typename Pred>
  bool advance_until(Pred pred, int max_steps = 400) {
    // Steps of 10 ms, half a chunk, so 400 of them cover four seconds of virtual time.
    return SessionRig::advance_until([&] { clock->advance_ns(10'000'000); }, pred, max_steps,
                                     std::chrono::milliseconds(2));
  }
};

TEST(MixSource, NativeFormatIsCanonical) {
  MixRig rig;
  rig.factory.mic->format = {44100, 1};
  rig.factory.system->format = {44100, 1};
  rig.start();
  EXPECT_EQ(rig.session->native_format(), (NativeFormat{48000, 2}));
}

TEST(MixSource, MixesBothLanesAndReportsClippingOnce) {
  MixRig rig;
  rig.start();
  std::vector<float> mic(960 * 2 * 3, 0.6f), sys(960 * 2 * 3, 0.6f);
  ASSERT_TRUE(rig.factory.mic->write(mic));
  ASSERT_TRUE(rig.factory.system->write(sys));
  ASSERT_TRUE(rig.advance_until([&] { return rig.got.size() >= 2 && rig.count(NoticeKind::Clipped) >= 1; }));
  // 0.6 + 0.6 is 1.2, which is limited to 1.0. Several chunks clip, but the notice comes once; the
  // poll after stop would catch a late second one.
  EXPECT_EQ(rig.got[0].samples[0], 1.0f);
  EXPECT_EQ(rig.got[1].samples[100], 1.0f);
  rig.session->stop();
  rig.poll();
  EXPECT_EQ(rig.count(NoticeKind::Clipped), 1u);
}

TEST(MixSource, SilentSystemLaneStillLetsTheMicrophoneThrough) {
  MixRig rig;
  rig.config.mix_mic_gain = 0.5f;
  rig.start();
  std::vector<float> mic(960 * 2 * 2, 0.5f);
  ASSERT_TRUE(rig.factory.mic->write(mic));
  ASSERT_TRUE(rig.advance_until([&] { return rig.got.size() >= 1; }));
  // The missing system lane counts as silence: 0.5 at a gain of 0.5 gives 0.25.
  EXPECT_EQ(rig.got[0].samples[0], 0.25f);
}

TEST(MixSource, MicrophoneStartFailureLeavesSystemUnstarted) {
  MixRig rig;
  rig.factory.mic->start_failures.push_back(CaptureError(CaptureError::DeviceNotFound{}));
  auto s = CaptureSession::open(rig.config, rig.factory, EngineOptions{rig.clock});
  ASSERT_TRUE(s);
  auto r = s->start();
  ASSERT_FALSE(r);
  // The Mix backend's own answer; the session adds what stopping it reported.
  EXPECT_EQ(r.error().to_string().rfind("device not found during start (microphone)", 0), 0u);
  EXPECT_EQ(r.error().kind(), CaptureErrorKind::DeviceNotFound);
  // The microphone starts first, so its failure ends the attempt before the system lane is
  // touched.
  EXPECT_EQ(rig.factory.system->start_count(), 0);
}

TEST(MixSource, SystemStartFailureStopsTheMicrophoneAgain) {
  MixRig rig;
  rig.factory.system->start_failures.push_back(CaptureError(CaptureError::DeviceNotFound{}));
  auto s = CaptureSession::open(rig.config, rig.factory, EngineOptions{rig.clock});
  ASSERT_TRUE(s);
  auto r = s->start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CaptureErrorKind::DeviceNotFound);
  EXPECT_EQ(r.error().to_string().rfind("device not found during start (system audio)", 0), 0u);
  EXPECT_EQ(rig.factory.mic->start_count(), 1);
  // The fake counts only stops that ended a running stream, so this proves the microphone was
  // really running and was closed again.
  EXPECT_EQ(rig.factory.mic->stop_count(), 1);
}

TEST(MixSource, ChildPermissionEventEndsTheCapture) {
  MixRig rig;
  rig.start();
  rig.factory.system->post(CaptureNotice::permission_denied(PermissionTarget::SystemAudio, "policy"));
  ASSERT_TRUE(rig.advance_until([&] { return rig.session->take_fatal_error().has_value(); }));
  // Asking for the fatal error does not clear it, so it can be read again after the wait above.
  auto e = rig.session->take_fatal_error();
  EXPECT_EQ(e->kind(), CaptureErrorKind::PermissionDenied);
  EXPECT_EQ(e->permission_target(), PermissionTarget::SystemAudio);
  rig.poll();
  // The session's notice is decided on the root, through the lane's context.
  EXPECT_EQ(rig.count(NoticeKind::PermissionDenied), 1u);
  auto a = rig.session->stop();
  auto b = rig.session->stop();
  EXPECT_EQ(a.error(), b.error());
}

TEST(MixSource, DiscardedMicrophoneStartTrimsTheSystemLane) {
  MixRig rig;
  rig.start();
  std::vector<float> mic(480 * 2, 5.0f);           // 480 rejected frames
  std::vector<float> good(960 * 2 * 2, 0.25f);
  mic.insert(mic.end(), good.begin(), good.end());
  std::vector<float> sys(1440 * 2 + 960 * 2 * 2, 0.0f);
  for (std::size_t i = 0; i < 960; ++i) sys[i] = 0.9f;  // the first 480 frames are cut away
  ASSERT_TRUE(rig.factory.system->write(sys));
  ASSERT_TRUE(rig.factory.mic->write(mic));
  ASSERT_TRUE(rig.advance_until([&] { return !rig.got.empty() && rig.count(NoticeKind::Loss) >= 1; }));
  for (const auto& n : rig.seen) {
    if (n.kind == NoticeKind::Loss) { EXPECT_EQ(n.value, 480u); }
  }
  // Both lanes lose the same 480 frames, so 0.25 meets silence. Without the trim, 0.25 + 0.9 would
  // have come out clipped at 1.0, and the timeline starts at 480 for the same reason.
  EXPECT_EQ(rig.got[0].samples[0], 0.25f);  // no 0.9 from the trimmed system start
  EXPECT_EQ(rig.got[0].canonical_index, 480u);
}

}  // namespace
}  // namespace marlune
