// Speed of the recogniser wrapper on the generated test model.
//
//   build/bin/bench_asr [--model DIR] [--seconds N] [--block SAMPLES]
//
// Prints the real-time factor, per-block latency and the share of time spent
// in the wrapper itself (outside the library's calls), next to the same audio
// decoded by a bare loop over the library (the peer: no segments, no JSON).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "session/asr/asr.h"
#include "audio_script.h"
#include "session/asr/internal/sherpa_library.h"
#include "logging/log.h"

namespace {

using Clock = std::chrono::steady_clock;
using asr::internal::SherpaApi;

// The table of real library entry points, set by main before the engine or the bare loop runs. It
// is global because the lambdas in timed_api capture nothing, so they can only reach it this way.
const SherpaApi* g_real = nullptr;
// Nanoseconds spent inside the library since main last zeroed it. It is a plain integer without a
// lock, so adding to it from two threads at once would be a data race.
std::uint64_t g_library_ns = 0;

// Scope timer: the clock starts when the object is created and the destructor adds the elapsed
// time. In a statement such as "return g_real->...", the call finishes before the destructor runs,
// so its whole duration is counted.
struct InLibrary {
  Clock::time_point start = Clock::now();
  ~InLibrary() {
    g_library_ns += static_cast<std::uint64_t>(std::chrono::nanoseconds(Clock::now() - start).count());
  }
};

// Each entry times the real call.
SherpaApi timed_api() {
  // Starts out empty, so a library function the engine comes to need must also get an entry below.
  SherpaApi t{};
  t.GetVersionStr = [] { InLibrary s; return g_real->GetVersionStr(); };
  t.CreateOnlineRecognizer = [](const SherpaOnnxOnlineRecognizerConfig* c) {
    InLibrary s;
    return g_real->CreateOnlineRecognizer(c);
  };
  t.DestroyOnlineRecognizer = [](const SherpaOnnxOnlineRecognizer* r) { InLibrary s; g_real->DestroyOnlineRecognizer(r); };
  t.CreateOnlineStream = [](const SherpaOnnxOnlineRecognizer* r) { InLibrary s; return g_real->CreateOnlineStream(r); };
  t.DestroyOnlineStream = [](const SherpaOnnxOnlineStream* st) { InLibrary s; g_real->DestroyOnlineStream(st); };
  t.OnlineStreamAcceptWaveform = [](const SherpaOnnxOnlineStream* st, int32_t rate, const float* x, int32_t n) {
    InLibrary s;
    g_real->OnlineStreamAcceptWaveform(st, rate, x, n);
  };
  t.OnlineStreamInputFinished = [](const SherpaOnnxOnlineStream* st) { InLibrary s; g_real->OnlineStreamInputFinished(st); };
  t.IsOnlineStreamReady = [](const SherpaOnnxOnlineRecognizer* r, const SherpaOnnxOnlineStream* st) {
    InLibrary s;
    return g_real->IsOnlineStreamReady(r, st);
  };
  t.DecodeOnlineStream = [](const SherpaOnnxOnlineRecognizer* r, const SherpaOnnxOnlineStream* st) {
    InLibrary s;
    g_real->DecodeOnlineStream(r, st);
  };
  t.GetOnlineStreamResultAsJson = [](const SherpaOnnxOnlineRecognizer* r, const SherpaOnnxOnlineStream* st) {
    InLibrary s;
    return g_real->GetOnlineStreamResultAsJson(r, st);
  };
  t.DestroyOnlineStreamResultJson = [](const char* j) { InLibrary s; g_real->DestroyOnlineStreamResultJson(j); };
  t.OnlineStreamIsEndpoint = [](const SherpaOnnxOnlineRecognizer* r, const SherpaOnnxOnlineStream* st) {
    InLibrary s;
    return g_real->OnlineStreamIsEndpoint(r, st);
  };
  t.OnlineStreamReset = [](const SherpaOnnxOnlineRecognizer* r, const SherpaOnnxOnlineStream* st) {
    InLibrary s;
    g_real->OnlineStreamReset(r, st);
  };
  return t;
}

// Speech-like test audio: words every 0.6 s in phrases of 2–5 words, pauses between.
std::vector<float> make_audio(int seconds) {
  using namespace asr_test;
  const double words[] = {kHello, kWorld, kNihao, kAgain};
  std::vector<Piece> script;
  int ms = 0, w = 0, phrase = 0;
  while (ms < seconds * 1000) {
    // Phrase length cycles through 2, 3, 4 and 5 words, while w runs on across phrases so that the
    // words keep rotating.
    const int n = 2 + phrase % 4;
    for (int i = 0; i < n; ++i, ++w) {
      script.push_back({words[w % 4], 300});
      script.push_back({0, 300});
      ms += 600;
    }
    // This pause follows the 300 ms gap after the last word, so the silence between phrases is
    // 1000, 1300 or 1600 ms. Each is longer than the 0.8 s of rule 2 in the bare loop. Phrase 0
    // takes 2 * 600 + 700 = 1900 ms.
    script.push_back({0, 700 + 300 * (phrase % 3)});
    ms += 700 + 300 * (phrase % 3);
    ++phrase;
  }
  auto audio = render(script);
  // The loop above checks the length only between phrases and so usually overshoots. With seconds
  // = 1 the script is 1900 ms long and is cut here to 16000 samples.
  audio.resize(static_cast<std::size_t>(seconds) * 16000, 0.0f);
  return audio;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes a copy, so sorting leaves the caller's samples in order.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With 3000 samples, p = 0.50 picks index 1500. p = 1.0 gives 3000, one past the end, which the
  // min brings back to 2999, the largest value.
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The same audio through the library with nothing around it but the endpoint check.
double bare_library_seconds(const std::string& model, const std::vector<float>& audio, std::size_t block) {
  // The config below holds raw pointers into these strings, so files must stay alive while the
  // recogniser is created.
  auto files = asr::find_transducer_files(model);
  SherpaOnnxOnlineRecognizerConfig c;
  // Fields not assigned below must read as zero or null, not as stack garbage.
  std::memset(&c, 0, sizeof c);
  c.feat_config = {16000, 80};
  c.model_config.transducer = {files->encoder.c_str(), files->decoder.c_str(), files->joiner.c_str()};
  c.model_config.tokens = files->tokens.c_str();
  c.model_config.num_threads = 1;
  c.model_config.provider = "cpu";
  c.decoding_method = "greedy_search";
  c.enable_endpoint = 1;
  c.rule1_min_trailing_silence = 2.4f;
  c.rule2_min_trailing_silence = 0.8f;
  c.rule3_min_utterance_length = 8.0f;
  auto* rec = g_real->CreateOnlineRecognizer(&c);
  auto* st = g_real->CreateOnlineStream(rec);
  // Started after the model is loaded and read before it is destroyed, so only feeding and
  // decoding count.
  const auto start = Clock::now();
  for (std::size_t i = 0; i < audio.size(); i += block) {
    const auto n = std::min(block, audio.size() - i);
    g_real->OnlineStreamAcceptWaveform(st, 16000, audio.data() + i, static_cast<int32_t>(n));
    // One block may complete several decode steps or none, so everything that is ready is drained
    // before the next block goes in.
    while (g_real->IsOnlineStreamReady(rec, st)) {
      g_real->DecodeOnlineStream(rec, st);
      if (g_real->OnlineStreamIsEndpoint(rec, st)) g_real->OnlineStreamReset(rec, st);
    }
  }
  const double took = seconds_since(start);
  g_real->DestroyOnlineStream(st);
  g_real->DestroyOnlineRecognizer(rec);
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  std::string model = QM_SOURCE_DIR "/tests/session/asr/model";
  int seconds = 300;
  // 1600 samples are 100 ms at 16 kHz. The option is raised to at least 1, because a block of 0
  // would never advance the feeding loops.
  std::size_t block = 1600;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--model") model = argv[i + 1];
    else if (a == "--seconds") seconds = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--block") block = static_cast<std::size_t>(std::max(1, std::atoi(argv[i + 1])));
    else {
      std::fprintf(stderr, "usage: bench_asr [--model DIR] [--seconds N] [--block SAMPLES]\n");
      return 2;
    }
  }
  // Figures only on stdout: the library's load line would sit among them.
  logging::logger("app_lib::asr")->set_level(spdlog::level::warn);
  auto lib = asr::internal::sherpa_library();
  if (!lib) {
    std::fprintf(stderr, "%s\n", lib.error().c_str());
    return 1;
  }
  g_real = *lib;
  const auto audio = make_audio(seconds);
  const double audio_s = static_cast<double>(audio.size()) / 16000.0;

  // The engine is given a pointer to this table, so it is declared first and outlives the engine.
  const SherpaApi timed = timed_api();
  asr::OnlineTransducerEngine engine(&timed);
  asr::AsrConfig cfg;
  cfg.model_dir = model;
  auto init_start = Clock::now();
  if (auto r = engine.init(cfg); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  const double init_ms = seconds_since(init_start) * 1000;

  // Drops the time the library spent loading during init, so that the counter covers the same span
  // as total_s.
  g_library_ns = 0;
  std::vector<double> block_ms;
  std::size_t segments = 0, finals = 0;
  const auto start = Clock::now();
  for (std::size_t i = 0; i < audio.size(); i += block) {
    const auto t = Clock::now();
    // The last block is shorter when the audio is not a multiple of the block size.
    auto out = engine.feed(std::span<const float>(audio).subspan(i, std::min(block, audio.size() - i)));
    block_ms.push_back(seconds_since(t) * 1000);
    segments += out->size();
    for (const auto& s : *out) finals += s.state == transcript::SegmentState::Final;
  }
  // Flushing belongs to the total but not to the block latencies.
  auto tail = engine.flush();
  const double total_s = seconds_since(start);
  // Read before close, so the library's teardown stays out of the share.
  const double library_s = static_cast<double>(g_library_ns) / 1e9;
  // Everything flush returns is counted as final; a failed flush adds nothing.
  finals += tail ? tail->size() : 0;
  engine.close();

  const double bare_s = bare_library_seconds(model, audio, block);

  std::printf("asr_rtf: %.6f ratio\n", total_s / audio_s);
  std::printf("asr_bare_library_rtf: %.6f ratio\n", bare_s / audio_s);
  // With 6.0 s in total and 5.7 s in the library, the share is 0.05. The timers' own cost and this
  // loop's bookkeeping fall mostly on the wrapper's side.
  std::printf("asr_wrapper_overhead_share: %.4f ratio\n", (total_s - library_s) / total_s);
  std::printf("asr_block_latency_p50: %.3f ms\n", percentile(block_ms, 0.50));
  std::printf("asr_block_latency_p99: %.3f ms\n", percentile(block_ms, 0.99));
  std::printf("asr_block_latency_max: %.3f ms\n", percentile(block_ms, 1.0));
  std::printf("asr_init: %.2f ms\n", init_ms);
  std::printf("asr_audio: %.1f s\n", audio_s);
  std::printf("asr_segments: %zu count\n", segments);
  std::printf("asr_final_segments: %zu count\n", finals);
  return 0;
}
