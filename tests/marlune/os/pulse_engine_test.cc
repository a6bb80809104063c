// The whole capture path against a real, private PulseAudio daemon: the
// engine's session over the platform backends over the pulse layer.

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <thread>

#include "marlune/engine/engine.h"
#include "marlune/os/marlune_os.h"
#include "pulse_daemon.h"

using namespace std::chrono_literals;
using marlune::AudioChunk;
using marlune::CaptureConfig;
using marlune::CaptureErrorKind;
using marlune::NoticeKind;
using marlune::SourceKind;
using testing_pulse::PulseDaemon;

namespace {

// Runs capture sessions against a private PulseAudio daemon that each test starts for itself, with
// endpoints and a backend factory bound to that server. Spawned paplay processes feed the daemon's
// sinks while pump polls the session and gathers chunks, notices and a fatal error into one
// record. Tests note the chunk count when a player starts or ends, then judge loudness over those
// index ranges. A session has to be started before pump can collect audio from it.
class PulseEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A fatal assertion in SetUp makes gtest skip the test body, so the tests can use the daemon
    // without checking it again.
    daemon_ = PulseDaemon::start(&why);
    ASSERT_TRUE(daemon_) << why;
    sys_ = audio::make_pulse_endpoints({.server = daemon_->server(), .client_name = "qm-engine-test",
                                        .timeout = std::chrono::milliseconds(5000)});
    factory_ = marlune::make_backend_factory(sys_);
  }

  // A config of `kind` with every other field at its default.
  static CaptureConfig config(SourceKind kind) {
    CaptureConfig c;
    c.source_kind = kind;
    return c;
  }
  // Opens without starting, so a test can look at the native format first or never start at all.
  marlune::CaptureSession open(CaptureConfig c) {
    auto s = marlune::CaptureSession::open(std::move(c), *factory_);
    EXPECT_TRUE(s) << s.error().to_string();
    return std::move(*s);
  }

  // Members are destroyed in reverse order: the factory and this fixture's hold on the endpoints
  // go before the daemon, so the server outlasts its clients.
  std::unique_ptr<PulseDaemon> daemon_;
  std::shared_ptr<audio::AudioEndpoints> sys_;
  std::unique_ptr<marlune::BackendFactory> factory_;
};

// Successive pump calls append to the same record, so a chunk's index also serves as its place in
// time.
struct Taken {
  std::vector<AudioChunk> chunks;
  std::vector<marlune::CaptureNotice> notices;
  std::optional<marlune::CaptureError> fatal;
};

// The caller's loop of the engine: notices, a chunk, else the fatal error and
// a short pause. Ends when `done` holds, on a fatal error, or at `bound`
// (a guard against a hang, not a timing assertion).
template <class Done>
void pump(marlune::CaptureSession& s, Taken& t, Done done, std::chrono::seconds bound = 60s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done() && std::chrono::steady_clock::now() < end) {
    while (auto n = s.next_notice()) t.notices.push_back(std::move(*n));
    // Chunks are drained before the fatal error is asked for, so audio queued ahead of a failure
    // is kept. The `continue` checks `done` again after each chunk: waiting for 25 from an empty
    // record stops at exactly 25.
    if (auto c = s.next_chunk()) {
      t.chunks.push_back(std::move(*c));
      continue;
    }
    if (auto e = s.take_fatal_error()) {
      t.fatal = std::move(e);
      return;
    }
    // Reached only when nothing was pending. A chunk lasts 20 ms, so a pause of 5 ms keeps up
    // easily.
    std::this_thread::sleep_for(5ms);
  }
}

// Root mean square of one chunk, 0 if it is empty. A sine of amplitude 0.3 gives 0.3/sqrt(2),
// about 0.212, which the tone thresholds below build on.
double chunk_rms(const AudioChunk& c) {
  double acc = 0;
  for (float x : c.samples) acc += static_cast<double>(x) * x;
  return c.samples.empty() ? 0 : std::sqrt(acc / static_cast<double>(c.samples.size()));
}

// The highest chunk RMS in [from, to). `to` is cut to the number of chunks, and an empty range
// gives 0.
double loudest(const std::vector<AudioChunk>& v, std::size_t from, std::size_t to) {
  double m = 0;
  for (std::size_t i = from; i < std::min(to, v.size()); ++i) m = std::max(m, chunk_rms(v[i]));
  return m;
}

bool has_notice(const Taken& t, NoticeKind k) {
  for (const auto& n : t.notices)
    if (n.kind == k) return true;
  return false;
}

}  // namespace

TEST_F(PulseEngine, SpeechOnTheDefaultSinkArrivesAs16kMonoChunks) {
  auto speech = daemon_->speech_wav("The quick brown fox jumps over the lazy dog.");
  ASSERT_TRUE(speech);
  auto s = open(config(SourceKind::SystemAudio));
  ASSERT_TRUE(s.start()) << "start";
  Taken t;
  // Silence has to arrive as chunks too, or this would run into the bound: nothing plays yet. 25
  // chunks of 320 frames at 16 kHz make 0.5 s.
  pump(s, t, [&] { return t.chunks.size() >= 25; });  // 0.5 s before
  ASSERT_FALSE(t.fatal) << t.fatal->to_string();
  const std::size_t before = t.chunks.size();
  pid_t player = daemon_->spawn({"paplay", speech->string()});
  ASSERT_GT(player, 0);
  // The non-blocking reap is the end condition itself: it has a value once the player has exited,
  // and capture goes on until then.
  pump(s, t, [&] { return PulseDaemon::reap(player, false).has_value(); });
  const std::size_t during = t.chunks.size();
  pump(s, t, [&] { return t.chunks.size() >= during + 50; });  // 1 s after
  ASSERT_FALSE(t.fatal);
  for (const auto& c : t.chunks) {
    // 320 frames are 20 ms at 16 kHz; with one channel, samples and frames must be equal in
    // number.
    ASSERT_EQ(c.frames, 320u);
    ASSERT_EQ(c.samples.size(), 320u);
  }
  EXPECT_LT(loudest(t.chunks, 0, before), 1e-3);
  EXPECT_GT(loudest(t.chunks, before, during), 0.01);
  // Looks at only the last 25 of the 50 chunks taken after the player's exit, leaving half a
  // second for speech still in the buffers to run out.
  EXPECT_LT(loudest(t.chunks, t.chunks.size() - 25, t.chunks.size()), 1e-3);
  EXPECT_TRUE(s.stop());
}

TEST_F(PulseEngine, VirtualMicrophoneAndMix) {
  auto speech = daemon_->speech_wav("Mixing the microphone with the speakers.");
  auto tone = daemon_->tone_wav(3, 0.3);
  ASSERT_TRUE(speech && tone);
  {
    // The inner block destroys the microphone session before the mix session opens.
    auto s = open(config(SourceKind::Microphone));
    ASSERT_TRUE(s.start());
    // This is the device's own format; the chunks are delivered at 16 kHz regardless.
    EXPECT_EQ(s.native_format(), (marlune::NativeFormat{48000, 1}));
    Taken t;
    // What plays into ci_mic_sink is what the virtual microphone records, so the player stands in
    // for someone speaking.
    pid_t player = daemon_->spawn({"paplay", "-d", "ci_mic_sink", speech->string()});
    pump(s, t, [&] { return PulseDaemon::reap(player, false).has_value(); });
    ASSERT_FALSE(t.fatal) << t.fatal->to_string();
    EXPECT_GT(loudest(t.chunks, 0, t.chunks.size()), 0.01);
  }
  auto s = open(config(SourceKind::Mix));
  ASSERT_TRUE(s.start());
  Taken t;
  pid_t talker = daemon_->spawn({"paplay", "-d", "ci_mic_sink", speech->string()});
  pid_t music = daemon_->spawn({"paplay", "-d", "ci_sink", tone->string()});
  pump(s, t, [&] {
    return PulseDaemon::reap(talker, false).has_value() && PulseDaemon::reap(music, false).has_value();
  });
  ASSERT_FALSE(t.fatal) << t.fatal->to_string();
  ASSERT_GT(t.chunks.size(), 50u);
  // Both lanes reach the output: the tone alone is 0.3/sqrt(2) per channel.
  EXPECT_GT(loudest(t.chunks, 0, t.chunks.size()), 0.15);
}

TEST_F(PulseEngine, ProcessLoopbackOfOnePlayer) {
  auto tone = daemon_->tone_wav(6, 0.3);
  auto speech = daemon_->speech_wav("Another player is talking at the same time, loudly and for a while.");
  ASSERT_TRUE(tone && speech);
  pid_t tone_player = daemon_->spawn({"paplay", "--client-name=tone-player", tone->string()});
  pid_t speech_player = daemon_->spawn({"paplay", "--client-name=speech-player", speech->string()});
  // Both players appear in the process list, as pacat (paplay's binary).
  std::vector<marlune::ProcessInfo> procs;
  // A spawned player has its pid at once but its stream only later, so the list is polled until
  // both pids show up.
  for (const auto give_up = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < give_up;) {
    auto p = marlune::list_processes(sys_);
    ASSERT_TRUE(p) << p.error().to_string();
    procs = *p;
    int seen = 0;
    for (const auto& e : procs)
      if (e.pid == static_cast<std::uint32_t>(tone_player) || e.pid == static_cast<std::uint32_t>(speech_player)) ++seen;
    if (seen == 2) break;
    std::this_thread::sleep_for(20ms);
  }
  // Counts again over the last list fetched, because the loop also ends when its time runs out.
  // The assertion on 2 tells the two endings apart.
  int seen = 0;
  for (const auto& e : procs) {
    if (e.pid != static_cast<std::uint32_t>(tone_player) && e.pid != static_cast<std::uint32_t>(speech_player)) continue;
    ++seen;
    EXPECT_EQ(e.file_name, std::optional<std::string>("pacat"));
    EXPECT_EQ(e.activity, marlune::ActiveState::Active);
  }
  ASSERT_EQ(seen, 2);

  auto c = config(SourceKind::ProcessLoopback);

  c.target_pid = static_cast<std::uint32_t>(tone_player);

  auto s = open(std::move(c));
  ASSERT_TRUE(s.start());
  Taken t;
  // 150 chunks are 3 s, half the length of the tone file, so the tone should not run out first.
  pump(s, t, [&] { return t.chunks.size() >= 150; });
  ASSERT_FALSE(t.fatal);
  // Every loud chunk is the pure tone (0.212); the speech would push it beyond.
  std::size_t tone_chunks = 0;
  for (const auto& c : t.chunks) {
    const double r = chunk_rms(c);
    // Quieter chunks, such as silence or the tone's edges, are passed over. Loud ones must stay
    // under 0.23, close above the tone's 0.212, and at least 25 of them (0.5 s) are required so
    // that a silent capture can't pass.
    if (r > 0.19) {
      ++tone_chunks;
      EXPECT_LT(r, 0.23);
    }
  }
  EXPECT_GE(tone_chunks, 25u);
  kill(tone_player, SIGTERM);
  kill(speech_player, SIGTERM);
  // A blocking reap after the signal, so no player is left behind as a zombie.
  PulseDaemon::reap(tone_player, true);
  PulseDaemon::reap(speech_player, true);
}

TEST_F(PulseEngine, DeviceListShowsSinksAndSources) {
  auto d = marlune::list_devices(*sys_);
  ASSERT_TRUE(d) << d.error().to_string();
  // One source and two sinks. PulseAudio also gives each sink a monitor source, and the count
  // shows that those aren't listed as microphones.
  ASSERT_EQ(d->size(), 3u);
  EXPECT_EQ((*d)[0].id, "ci_mic");
  EXPECT_EQ((*d)[0].source_kind, SourceKind::Microphone);
  EXPECT_TRUE((*d)[0].is_default);
  EXPECT_EQ((*d)[1].id, "ci_sink");
  EXPECT_EQ((*d)[1].name, "CI-Null-Sink");
  EXPECT_TRUE((*d)[1].is_loopback);
  EXPECT_TRUE((*d)[1].is_default);
  EXPECT_EQ((*d)[1].native_format, (marlune::NativeFormat{48000, 2}));
  EXPECT_EQ((*d)[2].id, "ci_mic_sink");
  // Selecting by the friendly name works as well as by the id.
  auto c = config(SourceKind::SystemAudio);
  c.device = std::string("CI-Mic-Feed");
  auto s = open(std::move(c));
  // One channel proves that the name picked ci_mic_sink: falling back to the default sink would
  // have given two.
  EXPECT_EQ(s.native_format(), (marlune::NativeFormat{48000, 1}));
}

TEST_F(PulseEngine, UnloadingTheSinkEndsWithDeviceLost) {
  // The returned module index is what unloads the sink later; a negative one means the load
  // failed.
  const int module = daemon_->load_module("module-null-sink", "sink_name=gone_sink rate=48000 channels=2");
  ASSERT_GE(module, 0);
  auto c = config(SourceKind::SystemAudio);
  c.device = std::string("gone_sink");
  auto s = open(std::move(c));
  ASSERT_TRUE(s.start());
  Taken t;
  // A few chunks first, so that the loss hits a capture that is really running.
  pump(s, t, [&] { return t.chunks.size() >= 5; });
  ASSERT_TRUE(daemon_->unload_module(module));
  // The condition never holds, so only a fatal error or the 30 s bound ends this; the next
  // assertion rules out the bound.
  pump(s, t, [] { return false; }, 30s);
  ASSERT_TRUE(t.fatal);
  EXPECT_EQ(t.fatal->kind(), CaptureErrorKind::DeviceLost) << t.fatal->to_string();
  // Pump took the error only after the chunks had run dry, and none may follow it.
  EXPECT_FALSE(s.next_chunk());
  s.close();
}

TEST_F(PulseEngine, ServerDeathStallsThenReopensOnANewServer) {
  auto s = open(config(SourceKind::SystemAudio));
  ASSERT_TRUE(s.start());
  Taken t;
  pump(s, t, [&] { return t.chunks.size() >= 10; });
  ASSERT_TRUE(daemon_->kill_daemon());
  // No audio: the watchdog reports the stall and tries to reopen (and fails
  // while no server runs).
  pump(s, t, [&] { return has_notice(t, NoticeKind::Stalled) && has_notice(t, NoticeKind::BackendError); });
  // Unlike an unloaded sink, a dead server isn't fatal: the session stays open and keeps trying.
  ASSERT_FALSE(t.fatal) << t.fatal->to_string();
  EXPECT_TRUE(has_notice(t, NoticeKind::Stalled));
  EXPECT_TRUE(has_notice(t, NoticeKind::BackendError));
  std::string why;
  // Session, factory and endpoints all stay as they were, so recovery has to come from the session
  // reopening by itself.
  ASSERT_TRUE(daemon_->restart(&why)) << why;
  // Counted after the restart, so chunks from the first server can't satisfy the wait for 25 more.
  const std::size_t before = t.chunks.size();
  pump(s, t, [&] { return t.chunks.size() >= before + 25; });
  ASSERT_FALSE(t.fatal) << t.fatal->to_string();
  EXPECT_GE(t.chunks.size(), before + 25);
  s.close();
}
