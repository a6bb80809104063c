// Capture latency on a private PulseAudio daemon: clicks are written into a
// low-latency playback stream on the default sink while a capture session
// records that sink's monitor as 16 kHz mono 20 ms chunks; the figure is the
// time from writing a click to taking the chunk that holds it.
// Also: the time from opening a system-audio capture of an idle sink to its
// first chunk (median of 10 starts, each after the sink idled 3 s; the whole
// device, and without our own process tree), and the process CPU time per
// second of captured audio, per source.
//
//   system_audio_first_chunk_ms: <ms> ms
//   system_audio_first_chunk_ms_exclude_self: <ms> ms
//   capture_latency_p50: <ms> ms
//   capture_latency_p95: <ms> ms
//   capture_cpu_ms_per_s_<source>: <ms> ms

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "marlune/engine/engine.h"
#include "marlune/os/marlune_os.h"
#include "pulse_daemon.h"

using namespace std::chrono_literals;

namespace {

constexpr int kClicks = 100;
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kLeadFrames = kRate / 100;  // keep 10 ms queued ahead

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_capture_latency: %s\n", why.c_str());
  return 1;
}

// Milliseconds from opening `config` to its first chunk; negative on a failure.
double first_chunk_ms(const marlune::CaptureConfig& config, marlune::BackendFactory& factory) {
  const std::uint64_t t0 = now_ns();
  auto s = marlune::CaptureSession::open(config, factory);
  if (!s || !s->start()) return -1;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    while (s->next_notice()) {
    }
    if (s->next_chunk()) return static_cast<double>(now_ns() - t0) / 1e6;
    if (s->take_fatal_error()) return -1;
    std::this_thread::sleep_for(1ms);
  }
  return -1;
}

}  // namespace

int main() {
  std::string why;
  auto daemon = testing_pulse::PulseDaemon::start(&why);
  if (!daemon) return fail(why);
  auto sys = audio::make_pulse_endpoints({.server = daemon->server(), .client_name = "qm-bench"});
  auto factory = marlune::make_backend_factory(sys);

  const std::pair<const char*, marlune::CaptureConfig> starts[] = {
      {"system_audio_first_chunk_ms", {.source_kind = marlune::SourceKind::SystemAudio}},
      {"system_audio_first_chunk_ms_exclude_self",
       {.source_kind = marlune::SourceKind::SystemAudio, .exclude_self = true}},
  };
  for (const auto& [name, config] : starts) {
    std::vector<double> firsts;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(3s);  // the sink idles again
      const double ms = first_chunk_ms(config, *factory);
      if (ms < 0) return fail(std::string(name) + ": no chunk");
      firsts.push_back(ms);
    }
    std::printf("%s: %.1f ms (range %.1f-%.1f)\n", name, percentile(firsts, 0.5),
                *std::min_element(firsts.begin(), firsts.end()), *std::max_element(firsts.begin(), firsts.end()));
  }

  auto session = marlune::CaptureSession::open({.source_kind = marlune::SourceKind::SystemAudio}, *factory);
  if (!session) return fail(session.error().to_string());
  if (auto r = session->start(); !r) return fail(r.error().to_string());

  auto render = sys->open_render({.format = audio::Format{kRate, 2}, .buffer_ms = 20});
  if (!render) return fail(audio::to_string(render.error()));
  audio::RenderStream& out = **render;
  if (auto r = out.start(); !r) return fail(audio::to_string(r.error()));

  // A 2 ms click at 0.9, and silence around it.
  std::vector<float> click(static_cast<std::size_t>(kRate / 500) * 2, 0.9f);
  std::vector<double> latencies;
  std::uint64_t click_written_ns = 0;
  std::uint64_t next_click_ns = 0;
  std::size_t chunks = 0;
  std::size_t lost_clicks = 0;
  const auto give_up = std::chrono::steady_clock::now() + 120s;

  while (latencies.size() < static_cast<std::size_t>(kClicks)) {
    if (std::chrono::steady_clock::now() > give_up) return fail("clicks did not come back in time");
    if (auto e = session->take_fatal_error()) return fail(e->to_string());
    while (session->next_notice()) {
    }
    // Keep the playback stream fed with silence; a click replaces it when due.
    auto pad = out.padding_frames();
    if (!pad) return fail(audio::to_string(pad.error()));
    const std::uint64_t t = now_ns();
    // The monitor is warm once chunks flow (an idle null sink starts late).
    if (chunks >= 25 && click_written_ns == 0 && t >= next_click_ns && *pad <= kLeadFrames) {
      if (auto r = out.write(click.data(), static_cast<std::uint32_t>(click.size() / 2)); !r)
        return fail(audio::to_string(r.error()));
      click_written_ns = now_ns();
    } else if (*pad < kLeadFrames) {
      if (auto r = out.write_silence(kLeadFrames - *pad); !r) return fail(audio::to_string(r.error()));
    }
    // A click the sink never played (the feeder was late under load) is
    // written again rather than waited for.
    if (click_written_ns != 0 && now_ns() - click_written_ns > 1'000'000'000) {
      click_written_ns = 0;
      ++lost_clicks;
    }
    while (auto c = session->next_chunk()) {
      ++chunks;
      if (click_written_ns != 0 && c->level > 0.3f) {
        latencies.push_back(static_cast<double>(now_ns() - click_written_ns) / 1e6);
        click_written_ns = 0;
        next_click_ns = now_ns() + 200'000'000;  // let the click's tail pass
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  session->close();
  std::printf("capture_latency_p50: %.1f ms\n", percentile(latencies, 0.50));
  std::printf("capture_latency_p95: %.1f ms\n", percentile(latencies, 0.95));
  if (lost_clicks) std::fprintf(stderr, "bench_capture_latency: %zu clicks written again\n", lost_clicks);

  // CPU per second of capture, per source: the process's own CPU time while
  // the engine captures 5 s of audio (the daemon's time is not counted).
  struct Source {
    const char* name;
    marlune::CaptureConfig config;
  };
  // Process loopback follows one player of a long tone.
  auto tone = daemon->tone_wav(60, 0.3);
  if (!tone) return fail("sox could not write the tone");
  const pid_t player = daemon->spawn({"paplay", tone->string()});
  if (player <= 0) return fail("paplay did not start");
  const Source sources[] = {
      {"system", {.source_kind = marlune::SourceKind::SystemAudio}},
      {"microphone", {.source_kind = marlune::SourceKind::Microphone}},
      {"mix", {.source_kind = marlune::SourceKind::Mix}},
      {"process", {.source_kind = marlune::SourceKind::ProcessLoopback,
                   .target_pid = static_cast<std::uint32_t>(player)}},
  };
  for (const auto& src : sources) {
    auto s = marlune::CaptureSession::open(src.config, *factory);
    if (!s) return fail(s.error().to_string());
    if (auto r = s->start(); !r) return fail(r.error().to_string());
    // Warm up until audio flows, then measure 250 chunks (5 s).
    std::size_t n = 0;
    double cpu0 = 0;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (n < 25 + 250 && std::chrono::steady_clock::now() < end) {
      while (s->next_notice()) {
      }
      while (auto c = s->next_chunk()) {
        if (++n == 25) cpu0 = cpu_ms();
      }
      std::this_thread::sleep_for(5ms);
    }
    if (n < 25 + 250) return fail(std::string("no audio from ") + src.name);
    std::printf("capture_cpu_ms_per_s_%s: %.2f ms\n", src.name, (cpu_ms() - cpu0) / 5.0);
    s->close();
  }
  kill(player, SIGTERM);
  testing_pulse::PulseDaemon::reap(player, true);
  return 0;
}
