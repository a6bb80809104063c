// Caption latency on a private PulseAudio daemon: tone bursts (the generated
// test model's words) are written into a low-latency playback stream on the
// default sink while a session captures that sink's system audio with the
// real recogniser; the figure is the time from writing a burst's last sample
// to the session emitting the partial segment that holds its word. The
// session leaves our own process tree out of system audio, so the stream is
// played by a process of ours outside it (forked twice, before any thread).
//
//   caption_latency_p50_ms: <ms> ms
//   caption_latency_p95_ms: <ms> ms
//   caption_latency_overhead_p95_ms: <ms> ms   (minus the model's decode chunk)

#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "pulse_daemon.h"
#include "session/core/session.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int kTrials = 25;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kLeadFrames = kRate / 100;  // keep 10 ms queued ahead
// The test model decodes 16 feature frames (160 ms) per call: a word can
// only come out once the chunk holding its end is complete.
constexpr double kDecodeChunkMs = 160;
constexpr double kPi = 3.14159265358979323846;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_caption_latency: %s\n", why.c_str());
  return 1;
}

// 400 ms of a word's tone (10 ms fades), 48 kHz stereo interleaved.
std::vector<float> burst(double hz) {
  const std::size_t n = kRate * 4 / 10, fade = kRate / 100;
  std::vector<float> out(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    double g = 1;
    if (i < fade) g = static_cast<double>(i) / fade;
    if (n - i < fade) g = static_cast<double>(n - i) / fade;
    const float s = static_cast<float>(0.3 * g * std::sin(2 * kPi * hz * static_cast<double>(i) / kRate));
    out[2 * i] = out[2 * i + 1] = s;
  }
  return out;
}

// First visible partial per segment, stamped when the session emits it.
struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> ids;
  std::vector<std::chrono::steady_clock::time_point> first;
  int levels = 0;
};

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The player's side: keeps a low-latency stream fed with silence; on a byte
// 0 or 1 it plays that word and answers the time its last sample was
// written (0 on a failure); on end of input it ends.
[[noreturn]] void run_player(const std::string& server, int commands, int answers) {
  auto endpoints = audio::make_pulse_endpoints({.server = server, .client_name = "qm-bench-player"});
  auto render = endpoints->open_render({.format = audio::Format{kRate, 2}, .buffer_ms = 20});
  if (!render || !(*render)->start()) _exit(1);
  audio::RenderStream& out = **render;
  const std::vector<float> words[] = {burst(300), burst(1100)};
  for (;;) {
    auto pad = out.padding_frames();
    if (!pad) _exit(1);
    if (*pad < kLeadFrames && !out.write_silence(kLeadFrames - *pad)) _exit(1);
    pollfd p{commands, POLLIN, 0};
    if (poll(&p, 1, 1) <= 0) continue;
    unsigned char word = 0;
    if (read(commands, &word, 1) != 1) _exit(0);
    const auto& w = words[word % 2];
    std::size_t written = 0;
    std::int64_t last_written = 0;
    while (written < w.size() / 2) {
      auto pad = out.padding_frames();
      if (!pad) break;
      if (*pad < kLeadFrames) {
        const auto n = std::min<std::size_t>(kLeadFrames - *pad, w.size() / 2 - written);
        if (!out.write(w.data() + written * 2, static_cast<std::uint32_t>(n))) break;
        written += n;
        last_written = steady_ns();
      }
      std::this_thread::sleep_for(1ms);
    }
    if (written < w.size() / 2) last_written = 0;
    if (write(answers, &last_written, sizeof last_written) != sizeof last_written) _exit(1);
  }
}

// Forks the player outside our process tree; its command and answer pipes.
bool start_player(const std::string& server, int& commands, int& answers) {
  int to[2], from[2];
  if (pipe(to) != 0 || pipe(from) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    close(to[1]);
    close(from[0]);
    if (fork() == 0) run_player(server, to[0], from[1]);
    _exit(0);
  }
  close(to[0]);
  close(from[1]);
  int status = 0;
  waitpid(child, &status, 0);
  commands = to[1];
  answers = from[0];
  return true;
}

}  // namespace

int main() {
  std::string why;
  auto daemon = testing_pulse::PulseDaemon::start(&why);
  if (!daemon) return fail(why);
  int commands = -1, answers = -1;
  if (!start_player(daemon->server(), commands, answers)) return fail("the player did not start");

  char tmpl[] = "/tmp/qm-caption-XXXXXX";
  if (!mkdtemp(tmpl)) return fail("mkdtemp");
  const fs::path root(tmpl);
  fs::create_directory_symlink(fs::path(QM_SOURCE_DIR) / "tests/session/asr/model",
                               root / models::asr_catalog_entry(settings::AsrModelTier::Builtin).install.dir);

  auto endpoints = audio::make_pulse_endpoints({.server = daemon->server(), .client_name = "qm-bench"});
  auto seen = std::make_shared<Seen>();
  session::SessionHost host;
  host.capture = session::make_marlune_capture(endpoints);
  host.model_roots = [root] {
    models::ModelRoots r;
    r.env_override = root;
    return r;
  };
  host.emit = [seen](std::string_view name, const nlohmann::ordered_json& payload) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lk(seen->m);
    if (name == "transcript://level") ++seen->levels;
    if (name != "transcript://segments") return;
    for (const auto& s : payload) {
      if (s["text"].get<std::string>().empty()) continue;
      if (seen->ids.insert(s["id"].get<std::string>()).second) seen->first.push_back(now);
    }
    seen->cv.notify_all();
  };
  session::Session s(host);
  if (auto r = s.spawn_session_events_thread(); !r) return fail(r.error());
  if (auto r = s.spawn_teardown_thread(); !r) return fail(r.error());
  auto config = settings::default_session_config();
  config.translate.engine = settings::TranslateEngine::Off;
  if (auto r = s.start_session(config, session::AudioSourceKind::Loopback, std::nullopt); !r) return fail(r.error());

  std::vector<double> latencies;
  const auto give_up = std::chrono::steady_clock::now() + 300s;
  // Silence until the capture flows, then each trial: a burst, then 1.6 s of
  // silence so that the utterance ends before the next one.
  std::this_thread::sleep_for(1500ms);
  for (int trial = 0; trial < kTrials; ++trial) {
    if (std::chrono::steady_clock::now() > give_up) return fail("captions did not come back in time");
    std::size_t before;
    {
      std::lock_guard lk(seen->m);
      before = seen->first.size();
    }
    const unsigned char word = static_cast<unsigned char>(trial % 2);
    std::int64_t written_ns = 0;
    if (write(commands, &word, 1) != 1 || read(answers, &written_ns, sizeof written_ns) != sizeof written_ns ||
        written_ns == 0)
      return fail("playback stream failed");
    const std::chrono::steady_clock::time_point last_written{std::chrono::nanoseconds(written_ns)};
    std::this_thread::sleep_for(1600ms);
    std::unique_lock lk(seen->m);
    if (!seen->cv.wait_for(lk, 3s, [&] { return seen->first.size() > before; })) continue;
    latencies.push_back(std::chrono::duration<double, std::milli>(seen->first[before] - last_written).count());
  }
  close(commands);  // the player ends
  s.stop_running_session();
  s.wait_teardown_idle(10s);
  fs::remove_all(root);
  if (latencies.size() < kTrials / 2) return fail("too few captions came back");
  std::vector<double> overhead;
  for (double l : latencies) overhead.push_back(l - kDecodeChunkMs);
  std::printf("caption_latency_p50_ms: %.1f ms\n", percentile(latencies, 0.50));
  std::printf("caption_latency_p95_ms: %.1f ms\n", percentile(latencies, 0.95));
  std::printf("caption_latency_overhead_p95_ms: %.1f ms\n", percentile(overhead, 0.95));
  if (latencies.size() < kTrials) {
    std::fprintf(stderr, "bench_caption_latency: %zu of %d bursts gave a caption\n", latencies.size(), kTrials);
  }
  return 0;
}
