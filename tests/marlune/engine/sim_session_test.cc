// The engine over the platform backends on the simulated sound system.
#include <gtest/gtest.h>

#include <cmath>

#include "marlune/engine/engine.h"
#include "fake_backend.h"
#include "marlune/os/marlune_os.h"
#include "sim_clock.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// The phase comes from the absolute frame index `first + i`, so successive packets join without a
// jump that would disturb the measured level. The divisor stays 48000 whatever format the endpoint
// has, since the tests compare amplitude and not pitch.
audio::SimGenerator sine(float amp) {
  return [amp](float* out, std::uint32_t frames, std::uint16_t channels, std::uint64_t first) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      const float s = amp * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(first + i) / 48000.0));
      for (std::uint16_t c = 0; c < channels; ++c) out[i * channels + c] = s;
    }
  };
}

// `world` has to be declared first: the two endpoint references are bound from it during member
// initialisation, and the constructor then builds the factory on its endpoints.
struct SimRig : testing::SessionRig {
  std::shared_ptr<audio::SimWorld> world = audio::SimWorld::create();
  audio::SimEndpoint& speakers = world->add({.id = "spk", .name = "Speakers", .direction = audio::Direction::Render});
  audio::SimEndpoint& mic = world->add({.id = "mic", .name = "Mic", .direction = audio::Direction::Capture,
                                        .mix_format = audio::Format{44100, 1, audio::SampleEncoding::F32}});
  std::unique_ptr<BackendFactory> factory;

  SimRig() {
    world->set_default(audio::Direction::Render, "spk");
    world->set_default(audio::Direction::Capture, "mic");
    factory = make_backend_factory(world->endpoints());
  }
  // The engine's clock reads the same world that step_until advances, so packet arrival and engine
  // deadlines share one virtual time.
  void start(CaptureConfig config) {
    SessionRig::start(config, *factory, EngineOptions{std::make_shared<testing::SimEngineClock>(world)});
  }
  // One 20 ms step of virtual time, then wait (bounded) for `pred`.
  template <typename Pred>
  bool step_until(Pred pred, int max_steps = 500) {
    // The default 500 steps of 20 ms allow 10 s of virtual time before the wait gives up.
    return advance_until([&] { world->advance(20ms); }, pred, max_steps, 5ms);
  }
};

TEST(SimCapture, SystemLoopbackDeliversTheTimeline) {
  SimRig rig;
  rig.speakers.run(sine(0.25f));
  CaptureConfig c;
  c.source_kind = SourceKind::SystemAudio;
  rig.start(c);
  // Lockstep: one 20 ms packet per step, and the next step only once its
  // chunk is out (the resampler's look-ahead keeps one chunk back, so the
  // first packet's arrival cannot be observed: the grid starts at chunk 1).
  for (std::size_t i = 1; i <= 150; ++i) {
    rig.world->advance(20ms);
    // Step i asks for i - 1 chunks: step 1 passes with none, step 150 needs 149.
    ASSERT_TRUE(eventually([&] { rig.poll(); return rig.got.size() >= i - 1; })) << i;
  }
  ASSERT_GE(rig.got.size(), 149u);
  for (std::size_t i = 0; i < rig.got.size(); ++i) {
    const auto& chunk = rig.got[i];
    ASSERT_EQ(chunk.sequence, i);
    // Chunks are 20 ms apart, so 320 frames means 16 kHz output, while the canonical index counts
    // at 48 kHz: 48000 * 0.02 = 960 per chunk, which puts chunk 3 at 2880.
    ASSERT_EQ(chunk.canonical_index, i * 960);
    ASSERT_EQ(chunk.frames, 320u);
    ASSERT_EQ(chunk.flags & kFlagDiscontinuity, 0u) << i;
    // Packets arrive every 20 ms of virtual time: the stamps follow without drift.
    if (i >= 1) {
      ASSERT_EQ(chunk.timestamp_ns - rig.got[1].timestamp_ns,
                static_cast<std::int64_t>(i - 1) * 20'000'000) << i;
    }
  }
  // The loop compares stamps relative to chunk 1; this bounds where the grid itself begins.
  EXPECT_LE(rig.got[1].timestamp_ns, 20'000'000);
  EXPECT_NEAR(rig.got.back().level, 0.25f, 0.01f);
  EXPECT_TRUE(rig.session->stop());
}

TEST(SimCapture, StalledLoopbackIsReopened) {
  SimRig rig;
  rig.speakers.run(sine(0.25f));
  CaptureConfig c;
  c.source_kind = SourceKind::SystemAudio;
  rig.start(c);
  ASSERT_TRUE(rig.step_until([&] { return rig.got.size() >= 5; }));
  rig.speakers.stall(true);
  // Time has to keep advancing during the stall, or the engine's deadline would not expire. The
  // stall is lifted after the notice, so the reopened stream finds an endpoint that delivers
  // again.
  ASSERT_TRUE(rig.step_until([&] { return rig.count(NoticeKind::Stalled) == 1; }));
  rig.speakers.stall(false);
  ASSERT_TRUE(rig.step_until([&] { return rig.count(NoticeKind::Reopened) == 1; }));
  EXPECT_GE(rig.speakers.open_count(), 2);
  bool flagged = false;
  for (const auto& chunk : rig.got) {
    if (chunk.flags & kFlagReopened) {
      flagged = true;
      // Audio is missing across a reopen, so a consumer that checks just the discontinuity flag
      // must see the gap too.
      EXPECT_TRUE(chunk.flags & kFlagDiscontinuity);
    }
  }
  EXPECT_TRUE(flagged);
  EXPECT_EQ(rig.count(NoticeKind::Stalled), 1u);
}

TEST(SimCapture, MicrophoneAt44100Mono) {
  SimRig rig;
  rig.mic.run(sine(0.1f));
  CaptureConfig c;
  c.source_kind = SourceKind::Microphone;
  rig.start(c);
  ASSERT_TRUE(rig.step_until([&] { return rig.got.size() >= 20; }));
  EXPECT_EQ(rig.session->native_format(), (NativeFormat{44100, 1}));
  // 20 ms at 44100 Hz is 882 input frames, yet the chunk still holds 320 mono samples. The native
  // format above stays that of the device.
  EXPECT_EQ(rig.got[5].samples.size(), 320u);
  EXPECT_NEAR(rig.got.back().level, 0.1f, 0.01f);
  EXPECT_TRUE(rig.session->stop());
}

TEST(SimCapture, MixOfMicrophoneAndSystem) {
  SimRig rig;
  rig.mic.run(sine(0.1f));
  rig.speakers.run(sine(0.2f));
  CaptureConfig c;
  c.source_kind = SourceKind::Mix;
  rig.start(c);
  ASSERT_TRUE(rig.step_until([&] { return rig.got.size() >= 30; }, 1000));
  EXPECT_EQ(rig.session->native_format(), (NativeFormat{48000, 2}));
  // The speakers peak at 0.2 on their own, so a higher level needs the microphone mixed in.
  EXPECT_GT(rig.got.back().level, 0.2f);
  EXPECT_FALSE(rig.session->take_fatal_error());
  rig.session->stop();
}

}  // namespace
}  // namespace marlune
