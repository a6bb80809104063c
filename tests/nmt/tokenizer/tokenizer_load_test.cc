// Loading rules and the pipeline's stages on small hand-written definitions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nmt/tokenizer/tokenizer.h"

namespace {

using nlohmann::json;

// A valid definition that tests copy and alter. A piece's id is its index in vocab, so "▁" is 2,
// "▁hello" 5 and "▁world" 6, and the added tokens' ids must agree with it. The scores decide the
// splits: "▁hello" at -4 beats "▁he" + "llo" at -6.
json base_definition() {
  return json::parse(R"({
    "version": "1.0", "truncation": null, "padding": null,
    "added_tokens": [
      {"id": 0, "content": "</s>", "single_word": false, "lstrip": false, "rstrip": false,
       "normalized": false, "special": true},
      {"id": 1, "content": "<unk>", "single_word": false, "lstrip": false, "rstrip": false,
       "normalized": false, "special": true}],
    "normalizer": {"type": "Sequence", "normalizers": [
      {"type": "Strip", "strip_left": false, "strip_right": true},
      {"type": "Replace", "pattern": {"Regex": " {2,}"}, "content": "▁"}]},
    "pre_tokenizer": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
    "post_processor": {"type": "TemplateProcessing",
      "single": [{"Sequence": {"id": "A", "type_id": 0}}, {"SpecialToken": {"id": "</s>", "type_id": 0}}],
      "pair": [],
      "special_tokens": {"</s>": {"id": "</s>", "ids": [0], "tokens": ["</s>"]}}},
    "decoder": {"type": "Metaspace", "replacement": "▁", "prepend_scheme": "always", "split": true},
    "model": {"type": "Unigram", "unk_id": 1, "byte_fallback": false, "vocab": [
      ["</s>", 0.0], ["<unk>", 0.0], ["▁", -2.0], ["▁he", -3.0], ["llo", -3.0], ["▁hello", -4.0],
      ["▁world", -4.0], ["h", -5.0], ["e", -5.0], ["l", -5.0], ["o", -5.0], ["▁w", -5.0],
      ["or", -5.0], ["ld", -5.0], ["你", -4.0], ["好", -4.0], ["你好", -5.0]]}
  })");
}

// For definitions that must load; tests of refusals call from_json themselves.
nmt::Tokenizer load(const json& j) {
  auto t = nmt::Tokenizer::from_json(j.dump());
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().text);
  return std::move(*t);
}

// Encodes with the post-processor's tokens included, so expected lists end in "</s>". A failed
// encode is recorded and gives an empty list.
std::vector<std::string> tokens_of(const nmt::Tokenizer& t, std::string_view text) {
  auto e = t.encode(text);
  EXPECT_TRUE(e.has_value());
  return e ? e->tokens : std::vector<std::string>{};
}

TEST(TokenizerLoad, RefusesComponentsItDoesNotImplementByName) {
  struct Case {
    const char* pointer;
    json value;
    const char* named;
  };
  // Each case replaces the value at one JSON pointer and names the text the error must contain.
  // The vocabulary has 17 pieces, so unk_id 99 lies past its end.
  const Case cases[] = {
      {"/normalizer", json::parse(R"({"type": "NFKC"})"), "normalizer \"NFKC\""},
      {"/normalizer", json::parse(R"({"type": "Sequence", "normalizers": [{"type": "Lowercase"}]})"),
       "normalizer \"Lowercase\""},
      {"/pre_tokenizer", json::parse(R"({"type": "Whitespace"})"), "pre_tokenizer \"Whitespace\""},
      {"/decoder", json::parse(R"({"type": "ByteLevel"})"), "decoder \"ByteLevel\""},
      {"/post_processor", json::parse(R"({"type": "BertProcessing"})"), "post_processor \"BertProcessing\""},
      {"/model/type", "BPE", "model \"BPE\""},
      {"/truncation", json::parse(R"({"max_length": 5})"), "truncation"},
      {"/padding", json::parse(R"({"strategy": "BatchLongest"})"), "padding"},
      {"/added_tokens/0/lstrip", true, "lstrip"},
      {"/normalizer/normalizers/1/pattern", json::parse(R"({"Regex": "(unclosed"})"), "Replace normalizer"},
      {"/model/unk_id", nullptr, "unk_id"},
      {"/model/unk_id", 99, "unk_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    // A fresh copy, so each refusal comes from this case's change alone.
    json j = base_definition();
    j[json::json_pointer(c.pointer)] = c.value;
    auto t = nmt::Tokenizer::from_json(j.dump());
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().text.find(c.named), std::string::npos) << t.error().text;
  }
  EXPECT_FALSE(nmt::Tokenizer::from_json("{ not json").has_value());
  EXPECT_FALSE(nmt::Tokenizer::from_file("/nonexistent/tokenizer.json").has_value());
}

TEST(TokenizerLoad, UnkIdNamingAnotherPieceIsPointedAtUnk) {
  // As Marian conversions copy SentencePiece's unk_id 0, which is "</s>" there.
  json j = base_definition();
  // The load succeeds, and the unknown "x" gets id 1, that of "<unk>", not 0. The encoding keeps
  // the source text "x" as its token.
  j["model"]["unk_id"] = 0;
  auto t = load(j);
  auto e = t.encode("x");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->ids, (std::vector<std::uint32_t>{2, 1, 0}));
  EXPECT_EQ(e->tokens, (std::vector<std::string>{"▁", "x", "</s>"}));

  // Removes "<unk>" from both the vocabulary and the added tokens. unk_id is still 0, and with no
  // "<unk>" to turn to, the definition is refused.
  j["model"]["vocab"][1][0] = "<oov>";
  j["added_tokens"].erase(1);
  auto refused = nmt::Tokenizer::from_json(j.dump());
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().text.find("not \"<unk>\""), std::string::npos) << refused.error().text;
}

TEST(TokenizerEncode, PipelineStages) {
  auto t = load(base_definition());
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  // Strip runs before Replace, so trailing spaces vanish instead of becoming "▁", and blank text
  // leaves only the end token. "你好" gets a separate "▁" because no piece joins the two; it stays
  // whole since -5 beats -4 + -4.
  const Case cases[] = {
      {"hello world", {"▁hello", "▁world", "</s>"}},
      {"hello   world  ", {"▁hello", "▁world", "</s>"}},  // a run of spaces counts as one
      {"hello</s>world", {"▁hello", "</s>", "▁world", "</s>"}},  // added tokens split first
      {"", {"</s>"}},
      {"   ", {"</s>"}},
      {"你好", {"▁", "你好", "</s>"}},
      {"qqq hello", {"▁", "qqq", "▁hello", "</s>"}},  // unknown characters fuse into one piece
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(tokens_of(t, c.text), c.tokens);
  }
  // Passing false leaves out the "</s>" that the template appends.
  auto no_specials = t.encode("hello", false);
  ASSERT_TRUE(no_specials.has_value());
  EXPECT_EQ(no_specials->tokens, (std::vector<std::string>{"▁hello"}));
  // The byte 0xFF can't occur in UTF-8, so this is an error and not an unknown piece.
  EXPECT_FALSE(t.encode("\xff").has_value());
}

TEST(TokenizerDecode, MetaspaceDecoderAndSpecialTokens) {
  auto t = load(base_definition());
  const std::vector<std::string> pieces = {"▁hello", "▁world", "▁", "你好"};
  auto text = t.decode_tokens(pieces);
  ASSERT_TRUE(text.has_value());
  // Each "▁" becomes a space, except the one at the very start, which is dropped.
  EXPECT_EQ(*text, "hello world 你好");
  const std::vector<std::uint32_t> ids = {5, 6, 0, 1};
  EXPECT_EQ(t.decode(ids, true), "hello world");
  // The special tokens carry no "▁", so they follow "world" without a space.
  EXPECT_EQ(t.decode(ids, false), "hello world</s><unk>");

  json j = base_definition();
  // Without a decoder, decode_tokens gives an error, while decode joins the pieces with spaces and
  // leaves their "▁" in place.
  j["decoder"] = nullptr;
  auto bare = load(j);
  EXPECT_FALSE(bare.decode_tokens(pieces).has_value());
  EXPECT_EQ(bare.decode(ids, true), "▁hello ▁world");
}

TEST(TokenizerEncode, OldMetaspaceFormAndPrependSchemes) {
  json j = base_definition();
  j["pre_tokenizer"] = json::parse(R"({"type": "Metaspace", "replacement": "▁", "str_rep": "▁",
                                       "add_prefix_space": false})");
  // add_prefix_space false contradicts that default, so the definition is refused until the scheme
  // is set to "never".
  EXPECT_FALSE(nmt::Tokenizer::from_json(j.dump()).has_value());  // scheme "always" by default
  j["pre_tokenizer"]["prepend_scheme"] = "never";
  auto never = load(j);
  // With no "▁" in front, neither "▁hello" nor "▁he" can match, which leaves "h", "e", "llo". The
  // space before "world" still turns into "▁".
  EXPECT_EQ(tokens_of(never, "hello world"), (std::vector<std::string>{"h", "e", "llo", "▁world", "</s>"}));

  j["pre_tokenizer"] = json::parse(R"({"type": "Metaspace", "replacement": "▁", "prepend_scheme": "first"})");
  auto first = load(j);
  // "first" marks only the start of the text: the "hello" after "</s>" gets no "▁", whereas
  // "always" marks each part.
  EXPECT_EQ(tokens_of(first, "hello</s>hello"),
            (std::vector<std::string>{"▁hello", "</s>", "h", "e", "llo", "</s>"}));
}

}  // namespace
