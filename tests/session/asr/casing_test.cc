#include <gtest/gtest.h>


#include "session/asr/asr.h"
#include "base/utf8.h"

namespace asr {
namespace {

TEST(FixAllCapsCasing, Cases) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"HELLO WORLD. HOW ARE YOU?", "Hello world. How are you?"},
      {"I AM 100% SURE", "I am 100% sure"},
      {"OK", "OK"},                    // fewer than 4 letters
      {"Hello World", "Hello World"},  // capital share below 0.9
      {"今天我们讨论 API 和 SDK 的设计", "今天我们讨论 API 和 SDK 的设计"},  // letter share below 0.4
      {"SHE SAID \u201CGOOD. BYE\u201D THEN LEFT", "She said \u201CGood. Bye\u201D then left"},
      {"SHE SAID \"GOOD. BYE\" THEN LEFT", "She said \"Good. Bye\" then left"},
      {"WAIT. 3 APPLES", "Wait. 3 Apples"},           // digits do not clear capitalise-next
      {"STOP! (GO) NOW", "Stop! (Go) now"},            // "(" ends the sentence gap, not capitalise-next
      {"END.) NEXT ONE", "End.) Next one"},
      {"ONE\u3002TWO THREE", "One\u3002two three"},    // full-width stop ends no sentence
      {"YES.\u3000NO WAY", "Yes.\u3000No way"},        // ideographic space is white space
      {"ABCD", "Abcd"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fix_all_caps_casing(c.in), c.out) << c.in;
  }
}

TEST(Text, TrimUsesTheWhiteSpaceProperty) {
  EXPECT_EQ(base::utf8::trim_white_space("\u3000 \t hi there\u00A0\n"), "hi there");
  EXPECT_EQ(base::utf8::trim_white_space(" \u2028 "), "");
  EXPECT_EQ(base::utf8::lossy("a\xFF" "b\xEF\xBF\xBD"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

}  // namespace
}  // namespace asr
