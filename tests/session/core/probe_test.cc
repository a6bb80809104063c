// The system-audio probe: verdicts, one probe at a time, the live level.
#include <future>

#include "fakes.h"
#include "session/core/internal/probe.h"

namespace {

using namespace session_test;
using session::SystemAudioVerdict;
using V = SystemAudioVerdict;

// Feeds made-up captures straight to probe_answer, without a session or clock. The rows also fix
// which input wins: a rejected tap beats a peak of 0.5, and an error text fills the detail without
// changing an Audible verdict. That last row has an rms of 0 and a peak of 0.3, so the peak alone
// is enough to count as sound.
TEST(Probe, VerdictTable) {
  // Plain text pointers (nullptr: none) rather than optional strings: g++ 12
  // at -O2 warned of reading a table of optional<string> uninitialised.
  struct Capture {
    const char* last_error;
    double rms;
    std::uint64_t samples;
    float peak;
    bool tap_rejected;
  };
  struct Case {
    const char* name;
    Capture c;
    // nullopt means the processes could not be listed, which is not the same as 0 players: with
    // silent frames the first gives Inconclusive and the second NoAudioPlaying.
    std::optional<std::uint32_t> active;
    V verdict;
    const char* detail;
  };
  const Case cases[] = {
      {"sound", {nullptr, 0.1, 88000, 0.5f, false}, 0, V::Audible, nullptr},
      {"muted player", {nullptr, 0, 88000, 0, false}, 2, V::SilentWhilePlaying, nullptr},
      {"no player", {nullptr, 0, 88000, 0, false}, 0, V::NoAudioPlaying, nullptr},
      {"listing failed", {nullptr, 0, 88000, 0, false}, std::nullopt, V::Inconclusive,
       session::kFramesButNothingPlaying},
      {"no frames", {nullptr, 0, 0, 0, false}, 1, V::Inconclusive, session::kNoFramesDetail},
      {"rejected but heard", {nullptr, 0.1, 100, 0.5f, true}, 1, V::TapRejected, nullptr},
      {"error text wins", {"device lost", 0, 100, 0.3f, false}, 1, V::Audible, "device lost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session::ProbeCapture capture;
    if (c.c.last_error) capture.last_error = c.c.last_error;
    capture.rms = c.c.rms;
    capture.samples = c.c.samples;
    capture.peak = c.c.peak;
    capture.tap_rejected = c.c.tap_rejected;
    auto p = session::probe_answer(capture, c.active);
    EXPECT_EQ(p.verdict, c.verdict);
    // The null check comes first because building a std::string from a null pointer is undefined.
    EXPECT_EQ(p.detail, c.detail ? std::optional<std::string>(c.detail) : std::nullopt);
    EXPECT_EQ(p.active_processes, c.active);
  }
  // The count is clamped to 32 bits: 5000000000 is above 4294967295, and a plain cast would give
  // 705032704.
  EXPECT_EQ(session::probe_answer({std::nullopt, 0, 5000000000ULL, 0, false}, 0).samples, 4294967295u);
  EXPECT_EQ(std::string(session::kNoFramesDetail).find("应用"), std::string::npos);  // no bundle advice
}

marlune::ProcessInfo proc(std::uint32_t pid, marlune::ActiveState a) {
  marlune::ProcessInfo p;
  p.pid = pid;
  p.activity = a;
  return p;
}

// A session whose time moves only when the test advances it. It is built here without make(), so
// none of the three session threads is spawned and the probe runs on its caller's thread.
struct ProbeRun : Harness {
  std::shared_ptr<base::ManualClock> manual = std::make_shared<base::ManualClock>(true);
  ProbeRun() {
    // Two of the three are active, which is the player count the tests expect.
    capture->processes = std::vector<marlune::ProcessInfo>{proc(1, marlune::ActiveState::Active),
                                                           proc(2, marlune::ActiveState::Inactive),
                                                           proc(3, marlune::ActiveState::Active)};
    auto h = host();
    h.clock = manual;
    session = std::make_unique<session::Session>(h);
  }
  // Runs the probe while time moves on in 10 ms steps.
  session::SystemAudioProbe run() {
    // The probe sleeps on the manual clock, so it needs a thread of its own while this one moves
    // the time.
    auto f = std::async(std::launch::async, [this] { return session->probe_system_audio(); });
    while (f.wait_for(1ms) != std::future_status::ready) {
      // Time moves only when someone sleeps on the clock and the queued chunks are taken;
      // otherwise the probe could run out of time with audio still unread.
      if (manual->sleepers() > 0 && capture->drained()) manual->advance(10ms);
    }
    return f.get();
  }
};

TEST(Probe, HearsSoundCountsPlayersAndMovesTheMeter) {
  ProbeRun p;
  p.capture->push_samples(std::vector<float>(3200, 0.25f));
  auto r = p.run();
  EXPECT_EQ(r.verdict, V::Audible);
  EXPECT_EQ(r.active_processes, 2u);
  EXPECT_EQ(r.samples, 3200u);
  EXPECT_FLOAT_EQ(r.peak, 0.25f);
  EXPECT_NEAR(r.rms, 0.25, 1e-6);
  EXPECT_EQ(r.detail, std::nullopt);
  auto levels = p.events->named("transcript://level");
  // Ten chunks of 320 samples give two level events, so the meter is not moved once per chunk.
  // ASSERT stops the test before `levels[0]` is read from an empty list.
  ASSERT_EQ(levels.size(), 2u);
  EXPECT_NEAR(levels[0].get<double>(), 0.25, 1e-6);
  EXPECT_EQ(p.capture->live_count(), 0);
}

TEST(Probe, RefusedCaptureAndUnsupportedListing) {
  ProbeRun p;
  // The denial wins over the sound pushed after it, as in the verdict table.
  p.capture->push_notice(marlune::CaptureNotice::permission_denied(marlune::PermissionTarget::SystemAudio, "no"));
  p.capture->push_samples(std::vector<float>(1600, 0.5f));
  EXPECT_EQ(p.run().verdict, V::TapRejected);

  // Used up by the next open. The players are still counted when the capture cannot open.
  p.capture->open_errors.push_back(marlune::CaptureError::backend("gone"));
  auto r = p.run();
  EXPECT_EQ(r.verdict, V::Inconclusive);
  EXPECT_EQ(r.detail, "打开采集失败：backend error: gone");
  EXPECT_EQ(r.active_processes, 2u);

  // The open error is gone by now, so the unsupported listing alone decides this verdict.
  p.capture->processes = tl::unexpected(marlune::CaptureError(marlune::CaptureError::UnsupportedOsVersion{}));
  r = p.run();
  EXPECT_EQ(r.verdict, V::UnsupportedOs);
  EXPECT_EQ(r.detail, "unsupported OS version");
}

TEST(Probe, SecondProbeAnswersAtOnce) {
  ProbeRun p;
  auto first = std::async(std::launch::async, [&] { return p.session->probe_system_audio(); });
  while (p.manual->sleepers() == 0) std::this_thread::sleep_for(1ms);  // the first one is capturing
  // Nothing advances the clock during this call, so a second probe that waited its turn would hang
  // here.
  auto second = p.session->probe_system_audio();
  EXPECT_EQ(second.verdict, V::Inconclusive);
  EXPECT_EQ(second.detail, "检测已在进行中");
  while (first.wait_for(1ms) != std::future_status::ready) p.manual->advance(10ms);
  // No samples were pushed, so the first probe ends without frames and is Inconclusive although
  // two players are active.
  EXPECT_EQ(first.get().verdict, V::Inconclusive);
}

}  // namespace
