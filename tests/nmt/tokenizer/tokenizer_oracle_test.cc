// Our tokenizer against two references over the committed strings:
//  - the HuggingFace binding (hf_expected.json): ids, pieces and decoded
//    text must be identical, string for string;
//  - SentencePiece itself (spm_expected.json): identical except for the
//    documented differences of tokenizer.json files classified below.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <iostream>
#include <optional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "nmt/tokenizer/tokenizer.h"

namespace {

using nlohmann::json;

const std::string kDir = std::string(QM_SOURCE_DIR) + "/tests/nmt/tokenizer/fixtures/";
const char* const kFixtures[] = {"en_zh_new", "en_zh_old_bytefb", "marian_src", "marian_tgt"};

json read_json(const std::string& name) {
  std::ifstream in(kDir + name);
  std::stringstream buf;
  buf << in.rdbuf();
  return json::parse(buf.str());
}

const json& strings() {
  static const json s = read_json("strings.json");
  return s;
}

nmt::Tokenizer load(const std::string& fixture) {
  auto t = nmt::Tokenizer::from_file(kDir + fixture + ".tokenizer.json");
  if (!t) ADD_FAILURE() << t.error().text;
  return std::move(*t);
}

TEST(TokenizerOracle, MatchesHuggingFaceExactly) {
  const json hf = read_json("hf_expected.json");
  for (const std::string fixture : kFixtures) {
    SCOPED_TRACE(fixture);
    const auto tok = load(fixture);
    const auto& rows = hf.at(fixture);
    ASSERT_EQ(rows.size(), strings().size());
    int mismatches = 0;
    for (std::size_t i = 0; i < rows.size() && mismatches < 10; ++i) {
      const auto text = strings()[i].get<std::string>();
      SCOPED_TRACE("string " + std::to_string(i) + ": " + json(text).dump());
      auto enc = tok.encode(text);
      ASSERT_TRUE(enc.has_value()) << enc.error().text;
      const auto ids = rows[i].at("ids").get<std::vector<std::uint32_t>>();
      const bool same = enc->ids == ids &&
                        enc->tokens == rows[i].at("tokens").get<std::vector<std::string>>() &&
                        tok.decode(enc->ids, true) == rows[i].at("decoded").get<std::string>();
      EXPECT_TRUE(same) << "ours " << json(enc->tokens).dump() << " / " << json(enc->ids).dump()
                        << "\nhf   " << rows[i].at("tokens").dump() << " / " << rows[i].at("ids").dump()
                        << "\ndecoded ours " << json(tok.decode(enc->ids, true)).dump() << " hf "
                        << rows[i].at("decoded").dump();
      mismatches += !same;
    }
  }
}

// Where a tokenizer.json (ours and HuggingFace's alike) and SentencePiece
// part ways. Every difference must fall under one of these, and each must
// still occur (so the list stays true).
enum class Why {
  AddedTokenText,       // input holds "</s>", "<unk>" or "<s>": split out as special tokens first
  GraphemeCluster,      // Precompiled maps a whole grapheme cluster by its first character
  OldStyleTrailingSpace,// old converters lack Strip: trailing/blank whitespace leaves a "▁"
  ByteFallbackDecode,   // the Metaspace decoder prints <0xHH> pieces as they are
  IdentityRightStrip,   // without a charsmap, Strip drops trailing tabs, NBSP… SentencePiece keeps
  IdentityMetaSymbol,   // without a charsmap, SentencePiece reads a literal "▁" as a space
};

const char* name(Why w) {
  switch (w) {
    case Why::AddedTokenText: return "added token text";
    case Why::GraphemeCluster: return "grapheme cluster";
    case Why::OldStyleTrailingSpace: return "old-style trailing space";
    case Why::ByteFallbackDecode: return "byte fallback decode";
    case Why::IdentityRightStrip: return "identity right strip";
    case Why::IdentityMetaSymbol: return "identity meta symbol";
  }
  return "";
}

// The strings of the grapheme rule, found by hand: a full-width letter with
// a combining mark (the cluster becomes the letter's mapping, the mark is
// lost), and e + U+0301 + ZWJ (6 bytes: mapped per character, so not composed).
const std::set<std::string> kGraphemeCases = {
    "Ａ\u0301B",
    "e\u0301\u200d",
};

bool ends_in_other_white_space(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  for (const char* ws : {"\t", "\n", "\r", "\u00a0", "\u3000", "\u2028", "\u200b"}) {
    const std::string w(ws);
    if (s.size() >= w.size() && s.compare(s.size() - w.size(), w.size(), w) == 0) return true;
  }
  return false;
}

std::optional<Why> classify(const std::string& fixture, const std::string& text,
                            const std::vector<std::string>& ours, const json& spm, bool same_pieces) {
  for (const char* special : {"</s>", "<unk>", "<s>"}) {
    if (text.find(special) != std::string::npos) return Why::AddedTokenText;
  }
  for (const auto& g : kGraphemeCases) {
    if (text.find(g) != std::string::npos) return Why::GraphemeCluster;
  }
  auto want = spm.at("tokens").get<std::vector<std::string>>();
  if (fixture == "en_zh_old_bytefb") {
    auto trimmed = ours;
    if (!trimmed.empty() && trimmed.back() == "▁") trimmed.pop_back();
    if (trimmed == want && trimmed != ours) return Why::OldStyleTrailingSpace;
    const bool bytes = std::any_of(ours.begin(), ours.end(), [](const std::string& t) {
      return t.rfind("<0x", 0) == 0;
    });
    if (same_pieces && bytes) return Why::ByteFallbackDecode;
  }
  if (fixture == "marian_tgt" && ends_in_other_white_space(text)) return Why::IdentityRightStrip;
  if (fixture == "marian_tgt" && text.find("▁") != std::string::npos) return Why::IdentityMetaSymbol;
  return std::nullopt;
}

TEST(TokenizerOracle, MatchesSentencePieceBarTheKnownDivergences) {
  const json spm = read_json("spm_expected.json");
  std::map<Why, int> seen;
  for (const std::string fixture : kFixtures) {
    const auto tok = load(fixture);
    const bool eos_template = fixture == "en_zh_new";
    // Marian maps pieces to ids by their text through the shared vocabulary,
    // as the translation engine does; so its pieces are what must agree.
    const bool marian = fixture.rfind("marian", 0) == 0;
    const auto unk = *tok.token_to_id("<unk>");
    const auto& rows = spm.at(fixture);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto text = strings()[i].get<std::string>();
      auto enc = tok.encode(text);
      ASSERT_TRUE(enc.has_value());
      auto ids = enc->ids;
      auto tokens = enc->tokens;
      if (eos_template) {
        ids.pop_back();
        tokens.pop_back();
      }
      bool same_pieces = tokens == rows[i].at("tokens").get<std::vector<std::string>>();
      if (!marian) same_pieces = same_pieces && ids == rows[i].at("ids").get<std::vector<std::uint32_t>>();
      bool same = same_pieces;
      // SentencePiece prints an unknown piece as " ⁇ "; the Metaspace
      // decoder drops the special "<unk>": compare text only without one.
      if (same && !marian && std::find(ids.begin(), ids.end(), unk) == ids.end()) {
        same = tok.decode(enc->ids, true) == rows[i].at("decoded").get<std::string>();
      }
      if (same) continue;
      auto why = classify(fixture, text, tokens, rows[i], same_pieces);
      if (why) {
        ++seen[*why];
        continue;
      }
      ADD_FAILURE() << fixture << " string " << i << " " << json(text).dump() << "\nours "
                    << json(tokens).dump() << " " << json(ids).dump() << "\nspm  "
                    << rows[i].at("tokens").dump() << " " << rows[i].at("ids").dump() << "\ndecoded ours "
                    << json(tok.decode(enc->ids, true)).dump() << " spm " << rows[i].at("decoded").dump();
    }
  }
  for (Why w : {Why::AddedTokenText, Why::GraphemeCluster, Why::OldStyleTrailingSpace,
                Why::ByteFallbackDecode, Why::IdentityRightStrip, Why::IdentityMetaSymbol}) {
    EXPECT_GT(seen[w], 0) << "listed divergence no longer occurs: " << name(w);
    std::cout << name(w) << ": " << seen[w] << "\n";
  }
}

}  // namespace
