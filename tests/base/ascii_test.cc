/*
 * Checks that the ASCII helpers fold the letters A to Z and leave other bytes alone, both when
 * lowering a text and when comparing two.
 */
#include <gtest/gtest.h>

#include "base/ascii.h"

namespace {

struct Fold {
  std::string_view in;
  std::string_view lower;
};

TEST(Ascii, LowerFoldsOnlyTheAsciiCapitals) {
  const Fold cases[] = {
      {"", ""},
      {"Tab.JS", "tab.js"},
      {"AZaz09@[`{", "azaz09@[`{"},
      {"ÄÖÜ Straße", "ÄÖÜ straße"},  // UTF-8 bytes pass through untouched
      {"İSTANBUL", "İstanbul"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::ascii_lower(c.in), c.lower) << c.in;
}

TEST(Ascii, ComparesWithoutRegardToCase) {
  EXPECT_TRUE(base::ascii_iequals("ABCDEF0123", "abcdef0123"));
  EXPECT_FALSE(base::ascii_iequals("abc", "abcd"));
  // The two letters differ in their second UTF-8 byte, which is not ASCII, so they stay different.
  EXPECT_FALSE(base::ascii_iequals("Ä", "ä"));
  EXPECT_TRUE(base::ascii_istarts_with("HTTPS://example.org", "https://"));
  EXPECT_TRUE(base::ascii_istarts_with("content-LENGTH: 3", "Content-Length:"));
  EXPECT_FALSE(base::ascii_istarts_with("http", "https://"));
}

}  // namespace
