#include <gtest/gtest.h>

#include "models.h"

namespace models {
namespace {

TEST(BuiltinCatalog, ReadsAndValidates) {
  auto parsed = parse_catalog_json(builtin_catalog_text());
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  auto valid = validate_catalog(*parsed);
  ASSERT_TRUE(valid) << valid.error();
  const auto& c = model_catalog();
  ASSERT_EQ(c.models.size(), 4u);
  EXPECT_EQ(c.models[0].id, "asr-builtin");
  EXPECT_EQ(asr_catalog_entry(AsrModelTier::HighAccuracy).id, "asr-high-accuracy");
  EXPECT_EQ(mt_catalog_entry(MtModelTier::Big).id, "mt-big");
}

}  // namespace
}  // namespace models
