// Broken or hostile tokenizer.json definitions: refused at load or at encode
// with a clear text, never read past a buffer or allowed to allocate without
// limit.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nmt/tokenizer/tokenizer.h"

namespace {

using nlohmann::json;

std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                            (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < bytes.size()) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// A SentencePiece charsmap with one key of one byte, whose value is the
// string at `value_offset` of `blob`: a darts-clone double array of root,
// one labelled leaf unit and its value unit.
std::string one_key_charsmap(unsigned char key, std::uint32_t value_offset, const std::string& blob) {
  const std::uint32_t pos = 1u ^ key;  // root offset 1
  const std::uint32_t value_at = pos ^ 1u;
  std::vector<std::uint32_t> units(std::max(pos, value_at) + 1, 0);
  units[0] = 1u << 10;
  units[pos] = (1u << 10) | 0x100u | key;
  units[value_at] = 0x80000000u | value_offset;
  std::string bytes;
  auto u32 = [&](std::uint32_t v) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<char>((v >> (8 * b)) & 0xFF));
  };
  u32(static_cast<std::uint32_t>(units.size() * 4));
  for (auto u : units) u32(u);
  bytes += blob;
  return base64(bytes);
}

json definition(json normalizers) {
  json j = json::parse(R"({
    "version": "1.0", "truncation": null, "padding": null, "added_tokens": [],
    "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
    "post_processor": null,
    "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
    "model": {"type": "Unigram", "unk_id": 1, "byte_fallback": false, "vocab": [
      ["</s>", 0.0], ["<unk>", 0.0], ["▁", -2.0], ["a", -3.0], ["b", -3.0], ["é", -3.0]]}
  })");
  j["normalizer"] = {{"type", "Sequence"}, {"normalizers", std::move(normalizers)}};
  return j;
}

json precompiled(const std::string& charsmap) {
  return json::array({{{"type", "Precompiled"}, {"precompiled_charsmap", charsmap}}});
}

TEST(TokenizerHostile, CharsMapReplacementsMustBeUtf8) {
  // A lone lead byte as replacement: segmentation would step past the text.
  for (const std::string& blob : {std::string("\xE0\0", 2), std::string("b\xC3\0", 3),
                                 std::string("b\0\xFF\0", 4)}) {
    SCOPED_TRACE(base64(blob));
    auto t = nmt::Tokenizer::from_json(definition(precompiled(one_key_charsmap('a', 0, blob))).dump());
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().text.find("Precompiled normalizer: precompiled_charsmap holds a replacement "
                                  "that is not UTF-8"),
              std::string::npos)
        << t.error().text;
  }
}

TEST(TokenizerHostile, CharsMapValuesMidCharacterAreNoMatch) {
  // The strings are well-formed, but the value points into the middle of "é".
  auto t = nmt::Tokenizer::from_json(
      definition(precompiled(one_key_charsmap('a', 1, std::string("\xC3\xA9\0", 3)))).dump());
  ASSERT_TRUE(t.has_value()) << t.error().text;
  auto e = t->encode("a");
  ASSERT_TRUE(e.has_value()) << e.error().text;
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"▁", "a"}));

  auto mapped = nmt::Tokenizer::from_json(
      definition(precompiled(one_key_charsmap('a', 0, std::string("\xC3\xA9\0", 3)))).dump());
  ASSERT_TRUE(mapped.has_value()) << mapped.error().text;
  EXPECT_EQ(mapped->encode("a")->tokens, (std::vector<std::string>{"▁", "é"}));
}

TEST(TokenizerHostile, NormalizedTextGrowthIsBounded) {
  // Each "a" becomes 1000 bytes: 10 KB of input would ask for 10 MB, and a
  // chain of such rules for gigabytes.
  const json blow_up = json::array(
      {{{"type", "Replace"}, {"pattern", {{"String", "a"}}}, {"content", std::string(1000, 'b')}}});
  auto t = nmt::Tokenizer::from_json(definition(blow_up).dump());
  ASSERT_TRUE(t.has_value()) << t.error().text;
  auto refused = t->encode(std::string(10000, 'a'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("the normalizer would grow 10000 bytes of text past"), std::string::npos)
      << refused.error().text;

  // A few matches stay within the bound.
  auto small = t->encode("aa");
  ASSERT_TRUE(small.has_value()) << small.error().text;
  EXPECT_EQ(small->tokens.size(), 1u + 2000u);

  // The same through a charsmap whose replacement is long.
  const std::string blob = std::string(1000, 'b') + '\0';
  auto mapped = nmt::Tokenizer::from_json(definition(precompiled(one_key_charsmap('a', 0, blob))).dump());
  ASSERT_TRUE(mapped.has_value()) << mapped.error().text;
  EXPECT_FALSE(mapped->encode(std::string(10000, 'a')).has_value());
  EXPECT_TRUE(mapped->encode("a").has_value());
}

TEST(TokenizerHostile, TemplateIdsMustFitThirtyTwoBits) {
  json j = definition(json::array());
  j["post_processor"] = json::parse(R"({"type": "TemplateProcessing",
      "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
      "pair": [], "special_tokens": {"</s>": {"id": "</s>", "ids": [4294967296], "tokens": ["</s>"]}}})");
  auto t = nmt::Tokenizer::from_json(j.dump());
  ASSERT_FALSE(t.has_value());
  EXPECT_NE(t.error().text.find("id past 2^32"), std::string::npos) << t.error().text;
}

}  // namespace
