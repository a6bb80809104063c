// Engine CPU cost per second of captured audio, per source kind, on the
// simulated sound system: the sim delivers one 20 ms packet per 20 ms of real
// time; the engine runs on the real clock. The figure is the CPU time of the
// engine threads and the backends' owner threads (not of this thread, nor of
// the thread that plays the sound server), as a percentage of one core.
//
//   capture_cpu_share_<source>: percent of one core while capturing, output 16 kHz mono
//   capture_cpu_idle_wake_floor: percent of one core that a thread costs which
//     only sleeps 2 ms at a time, measured beside the engine in the same
//     windows: a yardstick of the machine's load. The engine's threads sleep
//     until audio arrives, so each wakes about once per 20 ms packet; on a
//     loaded virtual machine every wake-up costs tens of microseconds, and the
//     shares rise and fall with this figure.
//
// Each source is measured `rounds` times (argument, default 3), the sources
// taking turns; the figures are the medians.
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>
#include <thread>

#include "marlune/engine/engine.h"
#include "marlune/os/marlune_os.h"

namespace {

using namespace std::chrono_literals;

double cpu_seconds(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

audio::SimGenerator sine(float amp, double hz) {
  return [amp, hz](float* out, std::uint32_t frames, std::uint16_t channels, std::uint64_t first) {
    for (std::uint32_t i = 0; i < frames; ++i) {
      const float s = amp * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(first + i) / 48000.0));
      for (std::uint16_t c = 0; c < channels; ++c) out[i * channels + c] = s;
    }
  };
}

struct Shares {
  double engine = -1;  // negative when the source could not run
  double floor = -1;
};

Shares measure(marlune::SourceKind kind, const char* name, double seconds) {
  auto world = audio::SimWorld::create();
  auto& spk = world->add({.id = "spk", .name = "Speakers", .direction = audio::Direction::Render});
  auto& mic = world->add({.id = "mic", .name = "Mic", .direction = audio::Direction::Capture,
                          .mix_format = audio::Format{44100, 1, audio::SampleEncoding::F32}});
  world->set_default(audio::Direction::Render, "spk");
  world->set_default(audio::Direction::Capture, "mic");
  spk.run(sine(0.2f, 440));
  mic.run(sine(0.1f, 220));
  world->process_source().run(sine(0.2f, 330));
  world->set_process_image(4242, std::string("/usr/bin/player"));
  auto factory = marlune::make_backend_factory(world->endpoints());

  marlune::CaptureConfig config;
  config.source_kind = kind;
  if (kind == marlune::SourceKind::ProcessLoopback) config.target_pid = 4242;
  auto session = marlune::CaptureSession::open(config, *factory);
  if (!session) {
    std::fprintf(stderr, "%s: %s\n", name, session.error().to_string().c_str());
    return {};
  }
  // The sim's clock follows real time on a pacer thread of its own.
  std::atomic<bool> done{false};
  std::atomic<double> pacer_cpu{0.0};
  std::thread pacer([&] {
    auto next = std::chrono::steady_clock::now();
    while (!done.load()) {
      next += 20ms;
      std::this_thread::sleep_until(next);
      world->advance(20ms);
      pacer_cpu.store(cpu_seconds(CLOCK_THREAD_CPUTIME_ID));
    }
  });
  // The yardstick: a thread that wakes every 2 ms and does nothing else.
  std::atomic<double> floor_cpu{0.0};
  std::thread floor([&] {
    while (!done.load()) {
      std::this_thread::sleep_for(2ms);
      floor_cpu.store(cpu_seconds(CLOCK_THREAD_CPUTIME_ID));
    }
  });
  Shares shares;
  if (auto r = session->start(); !r) {
    std::fprintf(stderr, "%s: %s\n", name, r.error().to_string().c_str());
  } else {
    std::uint64_t chunks = 0;
    auto drain = [&] {
      while (session->next_notice()) {
      }
      while (session->next_chunk()) ++chunks;
    };
    // Warm up, then measure.
    const auto warm_end = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < warm_end) {
      drain();
      std::this_thread::sleep_for(5ms);
    }
    const std::uint64_t chunks0 = chunks;
    const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double self0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double pacer0 = pacer_cpu.load();
    const double floor0 = floor_cpu.load();
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      drain();
      std::this_thread::sleep_for(5ms);
    }
    const double process1 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double self1 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    const double pacer1 = pacer_cpu.load();
    const double floor1 = floor_cpu.load();
    const double audio_seconds = static_cast<double>(chunks - chunks0) * 0.02;
    // Neither this thread, nor the pacer (which plays the sound server and
    // generates the audio), nor the yardstick counts; the backends' owner
    // threads do.
    const double engine_cpu =
        (process1 - process0) - (self1 - self0) - (pacer1 - pacer0) - (floor1 - floor0);
    if (audio_seconds > 0) {
      shares.engine = 100.0 * engine_cpu / audio_seconds;
      shares.floor = 100.0 * (floor1 - floor0) / audio_seconds;
    }
    (void)session->stop();
  }
  done.store(true);
  pacer.join();
  floor.join();
  return shares;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  struct Source {
    marlune::SourceKind kind;
    const char* name;
    std::vector<double> shares;
  };
  Source sources[] = {
      {marlune::SourceKind::Microphone, "microphone", {}},
      {marlune::SourceKind::SystemAudio, "system_audio", {}},
      {marlune::SourceKind::ProcessLoopback, "process_loopback", {}},
      {marlune::SourceKind::Mix, "mix", {}},
  };
  std::vector<double> floors;
  for (int round = 0; round < rounds; ++round) {
    for (auto& s : sources) {
      const Shares m = measure(s.kind, s.name, 3.0);
      if (m.engine < 0) continue;
      s.shares.push_back(m.engine);
      floors.push_back(m.floor);
    }
  }
  for (const auto& s : sources) {
    if (!s.shares.empty()) std::printf("capture_cpu_share_%s: %.2f %%\n", s.name, median(s.shares));
  }
  if (!floors.empty()) std::printf("capture_cpu_idle_wake_floor: %.2f %%\n", median(floors));
  return 0;
}
