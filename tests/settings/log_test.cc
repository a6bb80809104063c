#include <gtest/gtest.h>

#include "log.h"

TEST(Logger, OneLoggerPerTarget) {
  auto a = settings::logger("app_lib::prefs");
  auto b = settings::logger("app_lib::prefs");
  auto c = settings::logger("app_lib::session");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(a.get(), c.get());
  EXPECT_EQ(c->name(), "app_lib::session");
}
