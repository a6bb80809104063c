#include <gtest/gtest.h>

#include "nmt.h"

TEST(NmtLoad, MissingFolderIsAnError) {
  auto t = nmt::Translator::load("/nonexistent/quillmere/nmt-model");
  ASSERT_FALSE(t.has_value());
  EXPECT_FALSE(t.error().text.empty());
}
