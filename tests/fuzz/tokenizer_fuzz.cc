// tokenizer.json loading with encode and decode. Bit 0 of the first byte:
// 0 — the rest is a tokenizer.json, used on a few fixed texts;
// 1 — the rest is text for the committed target tokenizer.
// Whatever loads encodes to ids and tokens of one length, and decodes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "nmt/tokenizer/tokenizer.h"

namespace {

void exercise(const nmt::Tokenizer& tok, std::string_view text) {
  auto enc = tok.encode(text);
  if (!enc) return;
  FUZZ_CHECK(enc->ids.size() == enc->tokens.size());
  (void)tok.decode(enc->ids);
  (void)tok.decode(enc->ids, false);
  (void)tok.decode_tokens(enc->tokens);
  for (auto id : enc->ids) (void)tok.id_to_token(id);
}

const nmt::Tokenizer& fixed() {
  static const nmt::Tokenizer tok = [] {
    auto t = nmt::Tokenizer::from_file(std::filesystem::path(QM_SOURCE_DIR) /
                                       "tests/nmt/tokenizer/fixtures/marian_tgt.tokenizer.json");
    FUZZ_CHECK(t.has_value());
    return std::move(*t);
  }();
  return tok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    exercise(fixed(), rest);
    return 0;
  }
  auto tok = nmt::Tokenizer::from_json(rest);
  if (!tok) {
    FUZZ_CHECK(!tok.error().text.empty());
    return 0;
  }
  for (std::string_view text : {"Hello world.", "你好，世界。", "  a\tb  ", "", "\xE2\x96\x81x"}) exercise(*tok, text);
  return 0;
}
