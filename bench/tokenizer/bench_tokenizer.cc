// Tokenizer load and encode/decode times at OPUS-MT size: the trained test
// fixture's charsmap and normalizers with its vocabulary grown to 65000
// pieces (English-like and CJK pieces), as a real source-tokenizer.json.
//   build/bin/bench_tokenizer [work folder]
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmt/tokenizer/tokenizer.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Writes only the two- and three-byte forms, so c must lie between 0x80 and 0xFFFF. For 0x4E00 the
// bytes are E4 B8 80.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
  } else {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
  }
  s += char(0x80 | (c & 0x3F));
  return s;
}

// The generator has a fixed seed, so each run adds the same pieces and load times stay comparable
// between runs. The fixture's own pieces keep their indexes, since new ones are only appended.
fs::path write_big_definition(const fs::path& dir) {
  const fs::path src = fs::path(QM_SOURCE_DIR) / "tests/nmt/tokenizer/fixtures/en_zh_new.tokenizer.json";
  std::ifstream in(src);
  auto doc = nlohmann::json::parse(in);
  auto& vocab = doc["model"]["vocab"];
  std::mt19937 rng(7);
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  while (vocab.size() < 65000) {
    std::string piece;
    if (rng() % 2) {
      piece = "\xE2\x96\x81";
      for (int n = 2 + rng() % 8; n > 0; --n) piece += letters[rng() % letters.size()];
    } else {
      for (int n = 1 + rng() % 3; n > 0; --n) piece += utf8(0x4E00 + rng() % 0x5000);
    }
    // Each entry is a [piece, score] array, with scores from -8.0 down to -17.99.
    vocab.push_back({piece, -8.0 - double(rng() % 1000) / 100.0});
  }
  fs::create_directories(dir);
  const fs::path out = dir / "tokenizer-65k.json";
  // The temporary stream closes at the end of this statement, so the file is flushed before the
  // caller reads it back.
  std::ofstream(out) << doc.dump();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::path(QM_BINARY_DIR) / "bench-tokenizer";
  const fs::path file = write_big_definition(dir);

  std::vector<double> loads;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    auto tok = nmt::Tokenizer::from_file(file);
    // The clock is read before the result is checked and before the tokenizer is destroyed, so
    // only loading is counted.
    loads.push_back(ms_since(t0));
    if (!tok) {
      std::cerr << tok.error().text << "\n";
      return 1;
    }
  }
  std::sort(loads.begin(), loads.end());
  // One more load, outside the timing, gives the tokenizer that encoding and decoding share.
  auto tok = nmt::Tokenizer::from_file(file);

  std::ifstream corpus(fs::path(QM_SOURCE_DIR) / "tests/nmt/tokenizer/fixtures/corpus.txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(corpus, line);) lines.push_back(line);

  std::size_t pieces = 0;
  const int rounds = 50;
  auto t0 = Clock::now();
  std::vector<std::vector<std::string>> encoded;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& l : lines) {
      auto e = tok->encode(l);
      pieces += e->tokens.size();
      // The first round's tokens are kept, one list per line, as input for the decode loop.
      if (r == 0) encoded.push_back(e->tokens);
    }
  }
  // Total milliseconds become microseconds per sentence: 100 lines over 50 rounds make 5000
  // sentences, so 250 ms comes out as 50 us.
  const double encode_us = ms_since(t0) * 1000.0 / double(rounds * lines.size());
  t0 = Clock::now();
  std::size_t chars = 0;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& e : encoded) chars += tok->decode_tokens(e)->size();
  }
  const double decode_us = ms_since(t0) * 1000.0 / double(rounds * encoded.size());

  // Of the five sorted loads, index 2 is the median, so one slow load does not shift the figure.
  std::cout << "tokenizer_load_ms_65k: " << loads[loads.size() / 2] << " ms\n";
  std::cout << "tokenizer_encode_us_per_sentence: " << encode_us << " us\n";
  std::cout << "tokenizer_decode_us_per_sentence: " << decode_us << " us\n";
  std::cerr << "(" << pieces << " pieces, " << chars << " characters)\n";
  return 0;
}
