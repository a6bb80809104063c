/*
 * Runs a table of JSON strings through result_text and compares each answer with an optional
 * string, so that absent text (nullopt) and empty text ("") count as different results.
 */
#include <gtest/gtest.h>

#include "session/asr/internal/result_json.h"

namespace asr::internal {
namespace {

TEST(ResultJson, ReadsTheTopLevelTextByKey) {
  struct Case {
    const char* json;
    // nullopt stands for every input that yields no text: key missing, value not a string, root
    // not an object, or malformed JSON.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      // As 2.0.3 writes it: text first, a key older versions lack.
      {R"({ "text": "alpha bravo", "tokens": [" alpha", " bravo"], "timestamps": [0.92, 1.80], "ys_probs": [-0.1, -2e-3],
           "lm_probs": [], "context_scores": [], "segment": 0, "words": [], "num_trailing_blanks": 34,
           "start_time": 0.00, "is_final": false, "is_eof": false })",
       "alpha bravo"},
      {R"({"segment":3,"nested":{"text":"inner","a":[{"text":"x"}]},"odd":"}\"]","text":"outer"})", "outer"},
      {R"({"text":"\u4f60\u597d \"q\" \\ \/ \n\ud83d\ude00"})", "你好 \"q\" \\ / \n\xF0\x9F\x98\x80"},
      {R"({"text":"  HELLO "})", "  HELLO "},
      {R"({"text":""})", ""},
      {R"({"tokens":[],"is_final":true})", std::nullopt},
      {R"({"text":5})", std::nullopt},
      {R"({"text":null})", std::nullopt},
      {R"([{"text":"a"}])", std::nullopt},
      {R"({"text":"unterminated)", std::nullopt},
      {R"({"text":"\ud800x"})", std::nullopt},
      {R"({"a":[1,2})", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(result_text(c.json), c.text) << c.json;
  }
}

}  // namespace
}  // namespace asr::internal
