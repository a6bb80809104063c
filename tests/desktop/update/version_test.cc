// Version texts of update manifests and their order.

#include <gtest/gtest.h>

#include "desktop/update/internal/version.h"

namespace update {
namespace {

// Plain text order would fail this list: "0.2.9" before "0.2.10-alpha" and "beta.2" before
// "beta.11" need numeric comparison, while "0.2.10-rc.1" must precede its own release "0.2.10".
TEST(Version, OrdersReleasesAndPreReleases) {
  // Each is strictly newer than the one before it.
  const char* ordered[] = {"0.2.9",       "0.2.10-alpha", "0.2.10-alpha.1", "0.2.10-alpha.beta", "0.2.10-beta.2",
                           "0.2.10-beta.11", "0.2.10-rc.1", "0.2.10",        "0.2.11",            "0.10.0",
                           "1.0.0"};
  for (std::size_t i = 1; i < std::size(ordered); ++i) {
    SCOPED_TRACE(std::string(ordered[i - 1]) + " < " + ordered[i]);
    auto a = parse_version(ordered[i - 1]);
    auto b = parse_version(ordered[i]);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(*a < *b);
    // Rules out an operator that answers true in both directions.
    EXPECT_FALSE(*b < *a);
  }
  // A leading v and the build suffix must not affect equality.
  EXPECT_EQ(*parse_version("v0.3.0+build.7"), *parse_version("0.3.0"));
  EXPECT_EQ(parse_version("0.3.0-rc.1")->to_string(), "0.3.0-rc.1");
}

// The twenty nines exceed 64 bits, so that text must be refused rather than wrap.
TEST(Version, RefusesMalformedTexts) {
  for (const char* text : {"", "0.3", "0.3.0.1", "0.03.0", "a.b.c", "0.3.0-", "0.3.0-rc..1", "0.3.0-01", "0.3.0+",
                           "0.3.0/../../x", "0.3.0-rc/1", " 0.3.0", "99999999999999999999.0.0"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_version(text));
  }
}

}  // namespace
}  // namespace update
