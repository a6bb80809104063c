// Session soak: one hour of audio through a whole session on simulated
// endpoints (the system loopback of a simulated speaker playing the test
// model's words), faster than real time, with the real recogniser and the
// development translator. Memory growth after a five-minute warm-up.
//
//   soak_rss_growth_kb: <kB> kB
//   soak_segments: <n> segments

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "session/core/session.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::uint32_t kRate = 48000;
constexpr auto kStep = 100ms;
constexpr int kWarmupSteps = 5 * 60 * 10;
constexpr int kSteps = 60 * 60 * 10;

long rss_kb() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int fail(const std::string& why) {
  std::fprintf(stderr, "bench_session_soak: %s\n", why.c_str());
  return 1;
}

// A word every 2 s: 400 ms of one of the four tones, then silence.
void speech(float* out, std::uint32_t frames, std::uint16_t channels, std::uint64_t first) {
  static const double tones[] = {300, 1100, 2700, 5500};
  const std::uint64_t period = kRate * 2, burst = kRate * 4 / 10, fade = kRate / 100;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const std::uint64_t f = first + i;
    const std::uint64_t k = f % period;
    float v = 0;
    if (k < burst) {
      double g = 1;
      if (k < fade) g = static_cast<double>(k) / fade;
      if (burst - k < fade) g = static_cast<double>(burst - k) / fade;
      const double hz = tones[(f / period) % 4];
      v = static_cast<float>(0.3 * g * std::sin(2 * kPi * hz * static_cast<double>(k) / kRate));
    }
    for (std::uint16_t c = 0; c < channels; ++c) out[i * channels + c] = v;
  }
}

// The real recogniser, counting what it was fed so the driver can pace itself.
class CountingEngine final : public asr::AsrEngine {
 public:
  explicit CountingEngine(std::shared_ptr<std::atomic<std::uint64_t>> fed) : fed_(std::move(fed)) {}
  tl::expected<void, asr::EngineError> init(const settings::AsrConfig& c) override { return e_.init(c); }
  asr::EngineCaps caps() const override { return e_.caps(); }
  tl::expected<asr::Segments, asr::EngineError> feed(std::span<const float> s) override {
    auto r = e_.feed(s);
    fed_->fetch_add(s.size());
    return r;
  }
  tl::expected<asr::Segments, asr::EngineError> flush() override { return e_.flush(); }
  void close() override { e_.close(); }

 private:
  asr::OnlineTransducerEngine e_;
  std::shared_ptr<std::atomic<std::uint64_t>> fed_;
};

}  // namespace

int main() {
  char tmpl[] = "/tmp/qm-soak-XXXXXX";
  if (!mkdtemp(tmpl)) return fail("mkdtemp");
  const fs::path root(tmpl);
  fs::create_directory_symlink(fs::path(QM_SOURCE_DIR) / "tests/session/asr/model",
                               root / models::asr_catalog_entry(settings::AsrModelTier::Builtin).install.dir);

  auto world = audio::SimWorld::create();
  world->set_capabilities({.process_loopback = false, .exclude_tree = false, .keepalive_needed = false});
  auto& speaker = world->add({.id = "spk", .name = "Sim Speaker", .direction = audio::Direction::Render});
  world->set_default(audio::Direction::Render, "spk");

  auto fed = std::make_shared<std::atomic<std::uint64_t>>(0);
  session::SessionHost host;
  host.capture = session::make_marlune_capture(world->endpoints());
  host.model_roots = [root] {
    models::ModelRoots r;
    r.env_override = root;
    return r;
  };
  host.make_engine = [fed] { return std::make_unique<CountingEngine>(fed); };
  // The development translator without its 400 ms pause: the soak measures
  // the session, not a sleeping translator.
  host.build_translator = [](settings::TranslateEngine, settings::MtModelTier)
      -> tl::expected<std::unique_ptr<translate::Translator>, std::string> {
    return std::unique_ptr<translate::Translator>(
        std::make_unique<translate::MockTranslator>(0ms, 7, [](std::chrono::milliseconds) {}));
  };
  std::atomic<std::uint64_t> events{0};
  host.emit = [&events](std::string_view, const nlohmann::ordered_json&) { events.fetch_add(1); };

  session::Session s(host);
  if (auto r = s.spawn_session_events_thread(); !r) return fail(r.error());
  if (auto r = s.spawn_teardown_thread(); !r) return fail(r.error());
  if (auto r = s.spawn_translate_worker(); !r) return fail(r.error());
  auto config = settings::default_session_config();
  config.translate.engine = settings::TranslateEngine::Mock;
  if (auto r = s.start_session(config, session::AudioSourceKind::Loopback, std::nullopt); !r) return fail(r.error());
  speaker.run(speech);
  if (!speaker.wait_running(true, 5000ms)) return fail("the simulated capture did not start");

  long warm_rss = 0;
  std::uint64_t expected = 0;
  int stalls = 0;
  for (int step = 1; step <= kSteps; ++step) {
    world->advance(kStep);
    expected += 1600;
    // Let the session catch up (two blocks of slack for the resampler's delay).
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (fed->load() + 3200 < expected && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50us);
    }
    if (fed->load() + 3200 < expected) ++stalls;
    if (step == kWarmupSteps) warm_rss = rss_kb();
  }
  const long end_rss = rss_kb();
  const auto segments = s.snapshot_segments().size();
  s.stop_running_session();
  s.wait_teardown_idle(30s);
  fs::remove_all(root);
  std::printf("soak_rss_growth_kb: %ld kB\n", end_rss - warm_rss);
  std::printf("soak_segments: %zu segments\n", segments);
  if (stalls) std::fprintf(stderr, "bench_session_soak: the session fell behind %d times\n", stalls);
  return 0;
}
