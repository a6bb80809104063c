/*
 * Checks the UTF-8 helpers down to single bytes: which sequences are valid, how broken ones turn
 * into U+FFFD, conversion to and from code points, cutting at a byte length and trimming white
 * space.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace utf8 = base::utf8;

TEST(Utf8, ValidityFollowsTheStandard) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"abc", true},
      {"岚记", true},
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xC0\xAF", false},             // overlong '/'
      {"\xE0\x80\xAF", false},         // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\xE5\xB2", false},             // truncated
      {"\x80", false},                 // lone continuation
      {"\xFF", false},
  };
  // PrintToString escapes the bytes, since several cases are not printable text.
  for (const auto& c : cases) EXPECT_EQ(utf8::valid(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
  // The examples of the Unicode standard's "U+FFFD substitution of maximal subparts".
  EXPECT_EQ(utf8::lossy("a\xF1\x80\x80" "b"), "a\uFFFD" "b");
  // E1 80 is a three-byte character cut short, E2 stands alone, F0 91 92 and F1 BF are four-byte
  // characters cut short. Each piece gives one U+FFFD, and 41 is the letter A.
  EXPECT_EQ(utf8::lossy("\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41"), "\uFFFD\uFFFD\uFFFD\uFFFD" "A");
  // C0 can start no valid character and AF is then a lone continuation byte, so each is replaced
  // by itself.
  EXPECT_EQ(utf8::lossy("\xC0\xAF"), "\uFFFD\uFFFD");
  EXPECT_EQ(utf8::lossy("ok 岚"), "ok 岚");
}

TEST(Utf8, RoundTripsCodePointsAndReplacesUnencodable) {
  const std::u32string cps = {U'a', 0x5C9A, 0x1F600, 0x10FFFF};
  EXPECT_EQ(utf8::to_u32(utf8::from_u32(cps)), cps);
  std::string out;
  utf8::append(out, 0xD800);
  utf8::append(out, 0x110000);
  EXPECT_EQ(out, "\uFFFD\uFFFD");
}

TEST(Utf8, TruncateKeepsWholeCharacters) {
  // The first character takes bytes 1 to 3; byte 4 would be a third of the next one and is left
  // out.
  EXPECT_EQ(utf8::truncate_bytes("岚记ab", 4), "岚");
  EXPECT_EQ(utf8::truncate_bytes("岚记ab", 6), "岚记");
  EXPECT_EQ(utf8::truncate_bytes("ab", 9), "ab");
  EXPECT_EQ(utf8::count_chars("岚记ab"), 4u);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case kCases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xE3\x80\x80中文\xE2\x80\xA8", "中文"},     // U+3000 and U+2028 around
      {"\xC2\xA0x\xC2\x85", "x"},                   // U+00A0, U+0085
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // U+200B is not white space
      {" \xFF ", "\xFF"},                           // an invalid byte is kept
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(base::utf8::trim_white_space(c.in), c.out);
  }
}
