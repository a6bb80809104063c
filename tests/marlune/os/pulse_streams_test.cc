// Which playback streams a capture hears, on a real, private PulseAudio
// daemon: a process with or without its children, system audio without one
// process tree, and the silent keep-alive stream of a system-audio capture.
// Players play tones of their own pitch; each tone's amplitude is read back
// from the 16 kHz mono capture.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "marlune/engine/engine.h"
#include "marlune/os/marlune_os.h"
#include "pulse_daemon.h"

using namespace std::chrono_literals;
using marlune::CaptureConfig;
using marlune::SourceKind;
using testing_pulse::PulseDaemon;

namespace {

constexpr int kLow = 440;    // amplitude 0.3
constexpr int kHigh = 1000;  // amplitude 0.2

class PulseStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    daemon_ = PulseDaemon::start(&why);
    ASSERT_TRUE(daemon_) << why;
    sys_ = audio::make_pulse_endpoints({.server = daemon_->server(), .client_name = "qm-streams-test"});
    factory_ = marlune::make_backend_factory(sys_);
    low_ = daemon_->tone_wav(30, 0.3, kLow);
    high_ = daemon_->tone_wav(30, 0.2, kHigh);
    ASSERT_TRUE(low_ && high_);
    // An idle null sink stops its clock and, once a stream plays, catches up
    // at full speed, eating the start of what is played: a recording of its
    // monitor keeps it running in real time while the players play.
    auto pacer = sys_->open_capture({.kind = audio::CaptureKind::Loopback, .endpoint_id = "ci_sink"});
    ASSERT_TRUE(pacer) << audio::to_string(pacer.error());
    pacer_ = std::move(*pacer);
    ASSERT_TRUE(pacer_->start());
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      auto w = pacer_->wait(100ms);
      ASSERT_TRUE(w);
      auto n = pacer_->next_packet_frames();
      ASSERT_TRUE(n);
      if (*n > 0) return;
    }
    FAIL() << "the sink's monitor never delivered";
  }
  void TearDown() override {
    for (pid_t p : players_) ::kill(p, SIGTERM);
    for (pid_t p : children_) PulseDaemon::reap(p, true);
  }

  // A shell of ours that plays `wav` from a child of its own; the shell's
  // pid. Ending the shell ends its player.
  pid_t play_in_child(const std::filesystem::path& wav) {
    const pid_t sh = daemon_->spawn({"sh", "-c", "paplay '" + wav.string() + "' & trap 'kill $!' TERM; wait"});
    EXPECT_GT(sh, 0);
    children_.push_back(sh);
    players_.push_back(sh);
    return sh;
  }
  // A player outside our own tree.
  pid_t play_outside(const std::filesystem::path& wav) {
    const pid_t p = daemon_->spawn_outside({"paplay", wav.string()});
    EXPECT_GT(p, 0);
    players_.push_back(p);
    return p;
  }
  // Waits (bounded) until exactly `n` streams of other processes play.
  bool streams_playing(std::size_t n) {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      auto s = sys_->list_sessions();
      std::size_t others = 0;
      if (s)
        for (const auto& e : *s) others += e.pid != audio::current_pid() && e.state == audio::SessionState::Active;
      if (others == n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Captures `config` until `seconds` of audio have arrived after the first
  // second; that last stretch, or empty on a failure.
  std::vector<float> capture(CaptureConfig config, int seconds) {
    auto s = marlune::CaptureSession::open(std::move(config), *factory_);
    EXPECT_TRUE(s) << s.error().to_string();
    if (!s) return {};
    auto started = s->start();
    EXPECT_TRUE(started) << started.error().to_string();
    if (!started) return {};
    std::vector<float> all;
    const std::size_t want = static_cast<std::size_t>(16000) * (1 + seconds);
    for (auto end = std::chrono::steady_clock::now() + 60s; all.size() < want && std::chrono::steady_clock::now() < end;) {
      while (s->next_notice()) {
      }
      if (auto c = s->next_chunk()) {
        all.insert(all.end(), c->samples.begin(), c->samples.end());
        continue;
      }
      if (auto e = s->take_fatal_error()) {
        ADD_FAILURE() << e->to_string();
        return {};
      }
      std::this_thread::sleep_for(5ms);
    }
    s->close();
    if (all.size() < want) return {};
    return {all.end() - 16000 * seconds, all.end()};
  }

  std::unique_ptr<PulseDaemon> daemon_;
  std::shared_ptr<audio::AudioEndpoints> sys_;
  std::unique_ptr<marlune::BackendFactory> factory_;
  std::optional<std::filesystem::path> low_, high_;
  std::vector<pid_t> players_, children_;
  std::unique_ptr<audio::CaptureStream> pacer_;  // never read after the first packet: it overflows quietly
};

// The amplitude of the `hz` sine in 16 kHz audio (a whole number of its
// periods fits every tenth of a second).
double amplitude(const std::vector<float>& s, int hz) {
  double re = 0, im = 0;
  const std::size_t n = s.size() / 1600 * 1600;
  for (std::size_t i = 0; i < n; ++i) {
    const double w = 2 * std::numbers::pi * hz * static_cast<double>(i) / 16000.0;
    re += s[i] * std::cos(w);
    im += s[i] * std::sin(w);
  }
  return n ? 2 * std::hypot(re, im) / static_cast<double>(n) : 0;
}

}  // namespace

TEST_F(PulseStreams, ProcessCaptureWithAndWithoutItsChildren) {
  // The parent plays the low tone, its child the high one.
  const pid_t parent = daemon_->spawn({"sh", "-c", "paplay '" + high_->string() + "' & exec paplay '" + low_->string() + "'"});
  ASSERT_GT(parent, 0);
  children_.push_back(parent);
  players_.push_back(parent);
  ASSERT_TRUE(streams_playing(2));
  struct Case {
    bool include_tree;
    bool hears_child;
  };
  for (const Case c : {Case{false, false}, Case{true, true}}) {
    SCOPED_TRACE(c.include_tree ? "with children" : "the process alone");
    CaptureConfig config;
    config.source_kind = SourceKind::ProcessLoopback;
    config.target_pid = static_cast<std::uint32_t>(parent);
    config.include_tree = c.include_tree;
    auto heard = capture(config, 2);
    ASSERT_FALSE(heard.empty());
    EXPECT_NEAR(amplitude(heard, kLow), 0.3, 0.05);
    if (c.hears_child)
      EXPECT_NEAR(amplitude(heard, kHigh), 0.2, 0.05);
    else
      EXPECT_LT(amplitude(heard, kHigh), 0.01);
  }
}

TEST_F(PulseStreams, SystemAudioLeavesOneProcessTreeOut) {
  struct Case {
    const char* name;
    bool exclude_self;
    bool exclude_inside;  // the inside player's shell as exclude_pids
  };
  for (const Case c : {Case{"our own tree", true, false}, Case{"a listed tree", false, true}}) {
    SCOPED_TRACE(c.name);
    // Inside the tree: a child of a shell of ours plays the low tone.
    const pid_t inside = play_in_child(*low_);
    ASSERT_TRUE(streams_playing(1));
    CaptureConfig config;
    config.source_kind = SourceKind::SystemAudio;
    config.exclude_self = c.exclude_self;
    if (c.exclude_inside) config.exclude_pids = {static_cast<std::uint32_t>(inside)};
    // Outside it, another player plays the high one.
    const pid_t outside = play_outside(*high_);
    ASSERT_TRUE(streams_playing(2));
    auto heard = capture(config, 2);
    ASSERT_FALSE(heard.empty());
    EXPECT_NEAR(amplitude(heard, kHigh), 0.2, 0.05);
    EXPECT_LT(amplitude(heard, kLow), 0.01);
    ::kill(outside, SIGTERM);
    ::kill(inside, SIGTERM);
    PulseDaemon::reap(inside, true);
    ASSERT_TRUE(streams_playing(0));
  }
}

TEST_F(PulseStreams, StreamsThatStartAndStopDuringTheCaptureAreFollowed) {
  CaptureConfig config;
  config.source_kind = SourceKind::SystemAudio;
  config.exclude_self = true;
  auto s = marlune::CaptureSession::open(config, *factory_);
  ASSERT_TRUE(s) << s.error().to_string();
  ASSERT_TRUE(s->start());
  std::vector<float> all;
  auto take = [&](std::size_t samples) {
    const std::size_t want = all.size() + samples;
    for (auto end = std::chrono::steady_clock::now() + 60s; all.size() < want && std::chrono::steady_clock::now() < end;) {
      while (s->next_notice()) {
      }
      if (auto c = s->next_chunk()) {
        all.insert(all.end(), c->samples.begin(), c->samples.end());
        continue;
      }
      ASSERT_FALSE(s->take_fatal_error());
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(all.size(), want);
  };
  // Nothing plays: silence keeps coming.
  take(16000);
  EXPECT_LT(amplitude(all, kHigh), 1e-3);
  const pid_t player = play_outside(*high_);
  ASSERT_TRUE(streams_playing(1));
  take(16000);
  const std::size_t from = all.size();
  take(32000);
  EXPECT_NEAR(amplitude({all.begin() + static_cast<std::ptrdiff_t>(from), all.end()}, kHigh), 0.2, 0.05);
  ::kill(player, SIGTERM);
  ASSERT_TRUE(streams_playing(0));
  take(16000);
  const std::size_t after = all.size();
  take(16000);
  EXPECT_LT(amplitude({all.begin() + static_cast<std::ptrdiff_t>(after), all.end()}, kHigh), 1e-3);
  s->close();
}

TEST_F(PulseStreams, SystemAudioCapturePlaysSilenceIntoTheSinkWhileItRuns) {
  auto ours = [&] {
    auto s = sys_->list_sessions();
    EXPECT_TRUE(s);
    std::vector<audio::SessionInfo> v;
    if (s)
      for (const auto& e : *s)
        if (e.pid == audio::current_pid()) v.push_back(e);
    return v;
  };
  {
    CaptureConfig config;
    config.source_kind = SourceKind::SystemAudio;
    auto s = marlune::CaptureSession::open(config, *factory_);
    ASSERT_TRUE(s);
    EXPECT_TRUE(ours().empty());
    ASSERT_TRUE(s->start());
    auto playing = ours();
    ASSERT_EQ(playing.size(), 1u);
    EXPECT_EQ(playing[0].state, audio::SessionState::Active);
    ASSERT_TRUE(s->stop());
    EXPECT_TRUE(ours().empty());
  }
  // Leaving our own tree out plays the keep-alive too: it is ours, so the
  // capture never hears it.
  CaptureConfig config;
  config.source_kind = SourceKind::SystemAudio;
  config.exclude_self = true;
  auto s = marlune::CaptureSession::open(config, *factory_);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->start());
  auto playing = ours();
  ASSERT_EQ(playing.size(), 1u);
  EXPECT_EQ(playing[0].state, audio::SessionState::Active);
  s->close();
  EXPECT_TRUE(ours().empty());
}
