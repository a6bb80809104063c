// Component options the trained fixtures do not reach, on small hand-made
// definitions, against the HuggingFace binding's answers (variants_expected.json,
// written by fixtures/hf_variants.js).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "nmt/tokenizer/tokenizer.h"

namespace {

using nlohmann::json;

// The EXPECT checks let one row report tokens, ids and decoded text together, while a definition
// that fails to load or a string that fails to encode ends the whole test, later variants
// included.
TEST(TokenizerVariants, MatchHuggingFace) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/nmt/tokenizer/fixtures/variants_expected.json");
  const json doc = json::parse(in);
  const auto strings = doc.at("strings").get<std::vector<std::string>>();
  // A fixture cut down to a few variants would otherwise pass with little checked.
  ASSERT_GE(doc.at("variants").size(), 10u);
  for (const auto& [name, variant] : doc.at("variants").items()) {
    SCOPED_TRACE(name);
    auto tok = nmt::Tokenizer::from_json(variant.at("definition").dump());
    ASSERT_TRUE(tok.has_value()) << tok.error().text;
    // Rows are matched to strings by position, so each variant needs a row for every string, in
    // the same order; indexing a const json array past its end is undefined.
    const auto& rows = variant.at("rows");
    for (std::size_t i = 0; i < strings.size(); ++i) {
      SCOPED_TRACE(json(strings[i]).dump());
      auto enc = tok->encode(strings[i]);
      ASSERT_TRUE(enc.has_value()) << enc.error().text;
      EXPECT_EQ(json(enc->tokens), rows[i].at("tokens"));
      EXPECT_EQ(json(enc->ids), rows[i].at("ids"));
      EXPECT_EQ(tok->decode(enc->ids, false), rows[i].at("decoded").get<std::string>());
    }
  }
}

}  // namespace
