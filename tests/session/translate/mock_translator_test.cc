/*
 * Exercises the mock translator with a sleep callback that records each delay instead of waiting,
 * and the parser that turns an optional text into its failure interval.
 */
#include <gtest/gtest.h>

#include "session/translate/translate.h"

namespace {

using namespace std::chrono_literals;

TEST(MockTranslator, FailsEveryNthJobAndCountsOnAcrossCloseAndInit) {
  std::vector<std::chrono::milliseconds> slept;
  translate::MockTranslator mock(400ms, 3, [&](std::chrono::milliseconds d) { slept.push_back(d); });
  auto not_ready = mock.translate("x");
  ASSERT_FALSE(not_ready.has_value());
  EXPECT_EQ(not_ready.error().text(), "翻译引擎未初始化");
  EXPECT_EQ(mock.counter(), 0u);

  ASSERT_TRUE(mock.init({}).has_value());
  EXPECT_EQ(mock.translate("one"), "⟦译⟧one");
  EXPECT_EQ(mock.translate("two"), "⟦译⟧two");
  auto third = mock.translate("three");
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().text(), "引擎内部错误：（第 3 句，模拟失败）");
  mock.close();
  EXPECT_FALSE(mock.translate("closed").has_value());
  ASSERT_TRUE(mock.init({}).has_value());
  EXPECT_TRUE(mock.translate("four").has_value());
  EXPECT_TRUE(mock.translate("five").has_value());
  auto sixth = mock.translate("six");
  ASSERT_FALSE(sixth.has_value());
  EXPECT_EQ(sixth.error().text(), "引擎内部错误：（第 6 句，模拟失败）");
  // Six entries, not eight: the calls made before init and after close neither sleep nor advance
  // the count, while the two simulated failures do both.
  EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>(6, 400ms));
  EXPECT_EQ(mock.caps().debug(), "TranslateCaps { incremental: false, offline: true, typical_latency_ms: 300 }");
}

TEST(MockTranslator, NeverFailsWithZero) {
  translate::MockTranslator mock(0ms, 0, [](auto) {});
  ASSERT_TRUE(mock.init({}).has_value());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(mock.translate("t").has_value());
}

TEST(MockTranslator, ParseFailEvery) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint32_t want;
  };
  // One optional plus sign followed by digits that fit in 32 bits is read; everything else gives
  // 0, the value that turns failures off. 4294967295 is the largest that fits, so 4294967296 gives
  // 0 rather than wrapping.
  const Case cases[] = {
      {std::nullopt, 0}, {"3", 3}, {"+3", 3}, {"-1", 0}, {"abc", 0}, {"", 0}, {"+", 0},
      {"4294967295", 4294967295u}, {"4294967296", 0}, {" 3", 0}, {"3 ", 0}, {"007", 7}, {"++3", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    EXPECT_EQ(translate::parse_fail_every(c.value), c.want);
  }
}

}  // namespace
