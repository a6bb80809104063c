// Speed and memory of the translation engine at OPUS-MT base size (d=512,
// 6+6 layers, 8 heads, FFN 2048, vocabulary 65000, int8), single-threaded.
//
//   bench_nmt [--model DIR] [--float32] [--regenerate]
//
// Without --model it uses (and on first run writes) a random-weight model
// under the build folder. Prints "name: value unit" lines.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "nmt/engine/internal/model_file.h"
#include "nmt/engine/internal/random_model.h"
#include "nmt/engine/internal/transformer.h"
#include "nmt/engine/internal/vocabulary.h"
#include "nmt/engine/nmt.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path folder;
  bool float32 = false, regenerate = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--model") && i + 1 < argc) {
      folder = argv[++i];
    } else if (!std::strcmp(argv[i], "--float32")) {
      float32 = true;
    } else if (!std::strcmp(argv[i], "--regenerate")) {
      regenerate = true;
    } else {
      std::fprintf(stderr, "usage: bench_nmt [--model DIR] [--float32] [--regenerate]\n");
      return 2;
    }
  }
  if (folder.empty()) {
    folder = std::filesystem::path(QM_BINARY_DIR) /
             (float32 ? "nmt-bench-model-f32" : "nmt-bench-model-int8");
    if (regenerate || !std::filesystem::exists(folder / "model.bin")) {
      nmt::internal::RandomModelShape shape;
      shape.int8 = !float32;
      std::fprintf(stderr, "writing a random base-size model to %s\n", folder.c_str());
      auto w = nmt::internal::write_random_model(folder, shape);
      if (!w) {
        std::fprintf(stderr, "%s\n", w.error().text.c_str());
        return 1;
      }
    }
  }

  // Load through the public path, as the application does. The first load
  // warms the page cache so the figure is the engine's, not the disk's.
  { auto warm = nmt::Translator::load(folder); }
  std::vector<double> loads;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    auto t = nmt::Translator::load(folder);
    loads.push_back(ms_since(t0));
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().text.c_str());
      return 1;
    }
  }

  auto file = nmt::internal::ModelFile::read(folder / "model.bin");
  auto config = nmt::internal::ModelConfig::read(folder);
  if (!file || !config) return 1;
  auto model = nmt::internal::Transformer::bind(*file, config->layer_norm_epsilon);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().text.c_str());
    return 1;
  }
  const size_t vocab = (*model)->target_vocabulary_rows();
  const size_t kSteps = 30;
  std::printf("nmt_load_ms: %.1f ms\n", median(loads));
  for (size_t length : {10, 30, 60}) {
    std::vector<size_t> ids(length);
    for (size_t i = 0; i < length; ++i) ids[i] = 2 + (i * 7919) % (vocab - 2);
    ids.back() = 0;
    nmt::internal::DecoderState state;
    std::vector<float> logits;
    std::vector<double> enc, dec;
    for (int rep = 0; rep < 11; ++rep) {
      auto t0 = Clock::now();
      if (!(*model)->encode(ids, state)) return 1;
      enc.push_back(ms_since(t0));
      t0 = Clock::now();
      size_t previous = 0;
      for (size_t step = 0; step < kSteps; ++step) {
        if (!(*model)->decode_step(previous, state, logits)) return 1;
        previous = static_cast<size_t>(std::max_element(logits.begin(), logits.end()) -
                                       logits.begin());
      }
      dec.push_back(ms_since(t0) / kSteps);
    }
    std::printf("nmt_encoder_ms_%zutok: %.2f ms\n", length, median(enc));
    if (length == 30) {
      std::printf("nmt_decoder_ms_per_token: %.3f ms\n", median(dec));
      // Both from the same run, so a loaded machine slows them alike.
      std::printf("nmt_encoder_to_decoder_step_ratio: %.2f\n", median(enc) / median(dec));
    } else {
      std::printf("nmt_decoder_ms_per_token_%zutok: %.3f ms\n", length, median(dec));
    }
  }
  std::printf("nmt_peak_rss_kb: %ld kB\n", peak_rss_kb());
  return 0;
}
