/*
 * Checks that version 4 UUIDs carry their fixed bits whatever the input bytes, and that random
 * ones are well formed and distinct.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

TEST(Uuid, VersionAndVariantBitsAreSet) {
  // All ones show the bits forced to 0: ff becomes 4f and bf.
  EXPECT_EQ(base::uuid_v4_from_bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                      0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
            "ffffffff-ffff-4fff-bfff-ffffffffffff");
  // All zeros show the bits forced to 1: 40 and 80.
  EXPECT_EQ(base::uuid_v4_from_bytes({}), "00000000-0000-4000-8000-000000000000");
}

TEST(Uuid, RandomIdsAreWellFormedAndDistinct) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = base::uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}
