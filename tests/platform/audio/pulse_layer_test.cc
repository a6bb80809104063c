// The PulseAudio implementation of the layer against a real, private daemon.

#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/audio/audio.h"
#include "pulse_daemon.h"

using namespace std::chrono_literals;
using audio::CaptureKind;
using audio::Direction;
using audio::ErrorKind;
using testing_pulse::PulseDaemon;

namespace {

class PulseLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    daemon_ = PulseDaemon::start(&why);
    ASSERT_TRUE(daemon_) << why;
    sys_ = audio::make_pulse_endpoints({.server = daemon_->server(), .client_name = "qm-test",
                                        .timeout = std::chrono::milliseconds(5000)});
  }

  std::unique_ptr<PulseDaemon> daemon_;
  std::shared_ptr<audio::AudioEndpoints> sys_;
};

// Reads packets until `frames` frames arrived, or an error, or the real-time
// bound passes (a guard against a hang, not a timing assertion).
struct Capture {
  std::vector<float> samples;  // interleaved
  std::optional<audio::AudioError> error;
};

void read_into(audio::CaptureStream& s, Capture& c, std::uint64_t frames, std::chrono::seconds bound = 30s) {
  const auto ch = s.format().channels;
  const auto end = std::chrono::steady_clock::now() + bound;
  std::uint64_t got = 0;
  while (got < frames && std::chrono::steady_clock::now() < end) {
    auto w = s.wait(100ms);
    if (!w) {
      c.error = w.error();
      return;
    }
    for (;;) {
      auto n = s.next_packet_frames();
      if (!n) {
        c.error = n.error();
        return;
      }
      if (*n == 0) break;
      auto p = s.get_packet();
      if (!p) {
        c.error = p.error();
        return;
      }
      const auto* d = static_cast<const float*>(p->data);
      for (std::uint32_t i = 0; i < p->frames * ch; ++i) c.samples.push_back(d ? d[i] : 0.0f);
      got += p->frames;
      auto r = s.release_packet(p->frames);
      if (!r) {
        c.error = r.error();
        return;
      }
    }
  }
}

// How many times the keeper's thread (found by its name) went to sleep.
std::optional<long> keeper_sleeps() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "pulse-keeper") continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return std::nullopt;
}

double rms(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double acc = 0;
  to = std::min(to, v.size());
  if (to <= from) return 0;
  for (std::size_t i = from; i < to; ++i) acc += static_cast<double>(v[i]) * v[i];
  return std::sqrt(acc / static_cast<double>(to - from));
}

}  // namespace

TEST_F(PulseLayer, ListsSinksSourcesAndDefaults) {
  auto renders = sys_->list_endpoints(Direction::Render);
  ASSERT_TRUE(renders) << audio::to_string(renders.error());
  ASSERT_EQ(renders->size(), 2u);
  EXPECT_EQ((*renders)[0].id, "ci_sink");
  EXPECT_EQ((*renders)[0].name, "CI-Null-Sink");
  EXPECT_TRUE((*renders)[0].is_default);
  EXPECT_EQ((*renders)[0].mix_format->sample_rate_hz, 48000u);
  EXPECT_EQ((*renders)[0].mix_format->channels, 2u);
  EXPECT_FALSE((*renders)[1].is_default);

  // Monitors are not microphones.
  auto inputs = sys_->list_endpoints(Direction::Capture);
  ASSERT_TRUE(inputs);
  ASSERT_EQ(inputs->size(), 1u);
  EXPECT_EQ((*inputs)[0].id, "ci_mic");
  EXPECT_EQ((*inputs)[0].name, "CI-Virtual-Mic");
  EXPECT_TRUE((*inputs)[0].is_default);
  EXPECT_EQ((*sys_->default_endpoint(Direction::Capture))->id, "ci_mic");
  EXPECT_EQ(sys_->capabilities().exclude_tree, true);
}

TEST_F(PulseLayer, LoopbackCapturesSpeechAndSilenceAround) {
  auto speech = daemon_->speech_wav("Quillmere hears what the speakers play.");
  ASSERT_TRUE(speech);
  auto s = sys_->open_capture({.kind = CaptureKind::Loopback});
  ASSERT_TRUE(s) << audio::to_string(s.error());
  EXPECT_EQ((*s)->format(), (audio::Format{48000, 2}));
  ASSERT_TRUE((*s)->start());
  Capture c;
  read_into(**s, c, 24000);  // 0.5 s before
  ASSERT_FALSE(c.error) << audio::to_string(*c.error);
  const std::size_t before = c.samples.size();
  pid_t player = daemon_->spawn({"paplay", speech->string()});
  ASSERT_GT(player, 0);
  while (!PulseDaemon::reap(player, false)) {
    read_into(**s, c, 4800);
    ASSERT_FALSE(c.error) << audio::to_string(*c.error);
  }
  const std::size_t during = c.samples.size();
  read_into(**s, c, 48000);  // 1 s after
  ASSERT_FALSE(c.error);
  EXPECT_LT(rms(c.samples, 0, before), 1e-4);
  double loudest = 0;
  for (std::size_t i = before; i + 9600 <= during; i += 9600) loudest = std::max(loudest, rms(c.samples, i, i + 9600));
  EXPECT_GT(loudest, 0.01);
  // The last half second after the player ended is silent again.
  EXPECT_LT(rms(c.samples, c.samples.size() - 48000, c.samples.size()), 1e-3);
}

TEST_F(PulseLayer, VirtualMicrophoneHearsItsFeedSink) {
  auto speech = daemon_->speech_wav("Testing the microphone.");
  ASSERT_TRUE(speech);
  auto s = sys_->open_capture({.kind = CaptureKind::Input});
  ASSERT_TRUE(s) << audio::to_string(s.error());
  EXPECT_EQ((*s)->format().channels, 1u);
  ASSERT_TRUE((*s)->start());
  Capture c;
  pid_t player = daemon_->spawn({"paplay", "-d", "ci_mic_sink", speech->string()});
  ASSERT_GT(player, 0);
  while (!PulseDaemon::reap(player, false)) {
    read_into(**s, c, 2400);
    ASSERT_FALSE(c.error) << audio::to_string(*c.error);
  }
  double loudest = 0;
  for (std::size_t i = 0; i + 4800 <= c.samples.size(); i += 4800) loudest = std::max(loudest, rms(c.samples, i, i + 4800));
  EXPECT_GT(loudest, 0.01);
}

TEST_F(PulseLayer, IdleMonitorKeepsDeliveringWithoutPlayback) {
  // Nothing plays: once the sink renders, a recorded monitor delivers a
  // steady stream of (silent) packets. Only its start waits for the sink,
  // which the loopback's keep-alive playback stream is for.
  auto s = sys_->open_capture({.kind = CaptureKind::Loopback});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->start());
  Capture c;
  read_into(**s, c, 48000 * 3, 60s);
  ASSERT_FALSE(c.error);
  EXPECT_GE(c.samples.size(), 48000u * 3 * 2);
  EXPECT_TRUE(sys_->capabilities().keepalive_needed);
}

TEST_F(PulseLayer, UnloadingTheSinkLosesTheDevice) {
  const int module = daemon_->load_module("module-null-sink", "sink_name=gone_sink rate=48000 channels=2");
  ASSERT_GE(module, 0);
  auto s = sys_->open_capture({.kind = CaptureKind::Loopback, .endpoint_id = "gone_sink"});
  ASSERT_TRUE(s) << audio::to_string(s.error());
  ASSERT_TRUE((*s)->start());
  Capture c;
  read_into(**s, c, 960);
  ASSERT_FALSE(c.error);
  ASSERT_TRUE(daemon_->unload_module(module));
  read_into(**s, c, 48000 * 60, 30s);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->kind, ErrorKind::DeviceLost) << audio::to_string(*c.error);
  auto again = sys_->open_capture({.kind = CaptureKind::Loopback, .endpoint_id = "gone_sink"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::NotFound);
}

TEST_F(PulseLayer, ServerDeathIsReportedAndANewServerIsFoundAgain) {
  auto s = sys_->open_capture({.kind = CaptureKind::Loopback});
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->start());
  Capture c;
  read_into(**s, c, 960);
  ASSERT_TRUE(daemon_->kill_daemon());
  read_into(**s, c, 48000 * 60, 30s);
  ASSERT_TRUE(c.error);
  EXPECT_EQ(c.error->kind, ErrorKind::ServerGone) << audio::to_string(*c.error);
  auto refused = sys_->open_capture({.kind = CaptureKind::Loopback});
  ASSERT_FALSE(refused);
  std::string why;
  ASSERT_TRUE(daemon_->restart(&why)) << why;
  auto fresh = sys_->open_capture({.kind = CaptureKind::Loopback});
  ASSERT_TRUE(fresh) << audio::to_string(fresh.error());
  ASSERT_TRUE((*fresh)->start());
  Capture d;
  read_into(**fresh, d, 960);
  EXPECT_FALSE(d.error);
  EXPECT_GE(d.samples.size(), 960u * 2);
}

TEST_F(PulseLayer, ProcessLoopbackHearsOnlyThatProcess) {
  auto tone = daemon_->tone_wav(8, 0.3);
  auto speech = daemon_->speech_wav("This speech belongs to another player and must not leak in.");
  ASSERT_TRUE(tone && speech);
  pid_t tone_player = daemon_->spawn({"paplay", "--client-name=tone-player", tone->string()});
  pid_t speech_player = daemon_->spawn({"paplay", "--client-name=speech-player", speech->string()});
  ASSERT_GT(tone_player, 0);
  ASSERT_GT(speech_player, 0);
  // The players' sink-inputs show up as sessions with their pids.
  bool both = false;
  for (const auto give_up = std::chrono::steady_clock::now() + 60s; !both && std::chrono::steady_clock::now() < give_up;) {
    auto sessions = sys_->list_sessions();
    ASSERT_TRUE(sessions);
    int seen = 0;
    for (const auto& ss : *sessions)
      if (ss.pid == static_cast<std::uint32_t>(tone_player) || ss.pid == static_cast<std::uint32_t>(speech_player)) ++seen;
    both = seen == 2;
    if (!both) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(both);
  auto s = sys_->open_capture({.kind = CaptureKind::ProcessLoopback, .pid = static_cast<std::uint32_t>(tone_player)});
  ASSERT_TRUE(s) << audio::to_string(s.error());
  ASSERT_TRUE((*s)->start());
  Capture c;
  read_into(**s, c, 48000 * 3);
  ASSERT_FALSE(c.error);
  // Skip the start (the monitor's first buffer may arrive late); every later
  // 100 ms window is the pure sine: RMS 0.3/sqrt(2), with no speech on top.
  std::size_t steady = 0;
  for (std::size_t i = 0; i + 9600 <= c.samples.size(); i += 9600) {
    const double r = rms(c.samples, i, i + 9600);
    if (r > 0.2) {
      ++steady;
      EXPECT_LT(r, 0.225) << "window at " << i;
    }
  }
  EXPECT_GE(steady, 5u);
  kill(tone_player, SIGTERM);
  kill(speech_player, SIGTERM);
  PulseDaemon::reap(tone_player, true);
  PulseDaemon::reap(speech_player, true);
}

// A wait with nothing to come ends at its time-out, and a wake from another
// thread ends a long one at once, for each kind of stream; and once nothing
// captures, the keeper's thread sleeps until the server has news for it.
TEST_F(PulseLayer, WaitsEndOnTimeOutOrWakeAndTheKeeperThenSleeps) {
  const audio::CaptureRequest requests[] = {
      {.kind = CaptureKind::Loopback},
      {.kind = CaptureKind::Input},
      {.kind = CaptureKind::ProcessLoopback, .pid = static_cast<std::uint32_t>(getpid())},
  };
  for (const auto& req : requests) {
    SCOPED_TRACE(static_cast<int>(req.kind));
    auto s = sys_->open_capture(req);
    ASSERT_TRUE(s) << audio::to_string(s.error());
    // Not started: nothing is recorded.
    auto idle = (*s)->wait(100ms);
    ASSERT_TRUE(idle);
    EXPECT_EQ(*idle, audio::WaitResult::TimedOut);
    std::thread waker([&] {
      std::this_thread::sleep_for(50ms);
      (*s)->wake();
    });
    auto woken = (*s)->wait(60s);
    waker.join();
    ASSERT_TRUE(woken);
    EXPECT_EQ(*woken, audio::WaitResult::Woken);
    ASSERT_TRUE((*s)->start());
    Capture c;
    read_into(**s, c, 960);
    EXPECT_FALSE(c.error);
  }
  // The server's news of the closed streams has arrived; then nothing comes.
  ASSERT_TRUE(sys_->list_endpoints(Direction::Render));
  std::this_thread::sleep_for(300ms);
  const auto before = keeper_sleeps();
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(*keeper_sleeps() - *before, 2) << "the keeper's thread woke while nothing captured";
}

// A playback stream closed just as its buffer runs dry: the server's late
// underflow report must not reach the closed stream (ASan sees it if it does).
TEST_F(PulseLayer, PlaybackClosedAsItRunsDryTakesNoLateUnderflowReport) {
  for (int round = 0; round < 200; ++round) {
    auto r = sys_->open_render({.buffer_ms = 20, .wake_endpoint = true});
    ASSERT_TRUE(r) << r.error().text;
    auto& s = **r;
    ASSERT_TRUE(s.write_silence(s.format().sample_rate_hz / 100));
    ASSERT_TRUE(s.start());
    // Around the 10 ms it holds, a quarter millisecond apart.
    std::this_thread::sleep_for(std::chrono::microseconds(6000 + (round % 40) * 250));
  }
  // A stream still works after all of that.
  auto r = sys_->open_render({});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE((*r)->write_silence(480));
}
