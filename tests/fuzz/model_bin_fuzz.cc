// model.bin loading and a short translation: the input is the model file of
// a folder whose config and vocabulary are the tiny test model's. Any file
// loads or is refused with a message; a loaded model translates a short
// sentence within its length bounds.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "nmt/engine/nmt.h"

namespace fs = std::filesystem;

namespace {

const fs::path& folder() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("qm-fuzz-model-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    const fs::path fixture = fs::path(QM_SOURCE_DIR) / "tests/nmt/engine/fixtures/tiny-f32";
    fs::copy_file(fixture / "config.json", d / "config.json");
    fs::copy_file(fixture / "shared_vocabulary.json", d / "shared_vocabulary.json");
    return d;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& dir = folder();
  {
    std::ofstream out(dir / "model.bin", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto translator = nmt::Translator::load(dir);
  if (!translator) {
    FUZZ_CHECK(!translator.error().text.empty());
    return 0;
  }
  nmt::TranslateOptions options;
  options.max_decoding_length = 6;
  auto out = (*translator)->translate({"▁the", "▁cat", "▁sat", "</s>"}, options);
  if (out) FUZZ_CHECK(out->size() <= options.max_decoding_length);
  return 0;
}
