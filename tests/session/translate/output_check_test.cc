/*
 * Pins which translation outputs are rejected as empty, holding unknown tokens or stuck in
 * repetition, and the exact reason text for each.
 */
#include <gtest/gtest.h>

#include "session/translate/translate.h"

namespace {

TEST(CheckTranslationOutput, Cases) {
  struct Case {
    std::string text;
    std::optional<std::string> reason;
  };
  // Blanks are skipped when counting, so four spaced 哈 still make ×4, while three in a row pass.
  // Text holding both unknown markers is reported for <unk>.
  const Case cases[] = {
      {"你好，世界", std::nullopt},
      {"", "空译文"},
      {"   \u3000\n", "空译文"},
      {"<unk> <unk>", "含 <unk>"},
      {"好的 \u2047 吧", "含 ⁇"},
      {"<unk>\u2047", "含 <unk>"},
      {"哈哈哈", std::nullopt},
      {"哈哈哈哈", "整串重复同一字符「哈」×4"},
      {"哈 哈 哈 哈 ", "整串重复同一字符「哈」×4"},
      {"好好好好好好好的", "重复输出：「好」占 88%"},       // 87.5 → 88 (ties to even)
      {"aaaaaaaaaaabbbbbbbbbbcccccccccccccccccccccccccccccc", "尾部重复「c」×30"},  // 30/51 < 0.6
      {"aaaaaaaaaaaaaaaaaaxbbb", "重复输出：「a」占 82%"},
      {"今天天气很好好好好", "尾部重复「好」×4"},
      {"今天天气很好好好", std::nullopt},
      {"x y z w w w w", "尾部重复「w」×4"},
      {"It is a fine day today.", std::nullopt},
      {"abab", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(translate::check_translation_output(c.text), c.reason);
  }
}

TEST(CheckTranslationOutput, SharePercentRoundsHalfToEven) {
  // 5 of 8 = 62.5 → "62"; 7 of 8 = 87.5 → "88".
  EXPECT_EQ(translate::check_translation_output("aaaaabcd"), "重复输出：「a」占 62%");
}

}  // namespace
