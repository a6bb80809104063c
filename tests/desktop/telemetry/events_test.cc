// The event catalogue's shapes: exact keys, orders and value forms.

#include <gtest/gtest.h>

#include "desktop/telemetry/events.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;

// Lower edges are inclusive and upper ones exclusive: 9999ms is still <10s, while 10s is already
// <1m. One nanosecond short of 60s stays in <1m, so the time must not be rounded to seconds first.
// A negative time falls into the lowest bucket.
TEST(Events, DurationBuckets) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    std::string_view bucket;
  };
  const Case cases[] = {
      {0ns, "<10s"},        {-5s, "<10s"},       {9999ms, "<10s"},     {10s, "<1m"},
      {59900ms, "<1m"},     {59999999999ns, "<1m"}, {60s, "<5m"},      {299999ms, "<5m"},
      {300s, "<15m"},       {15min, "<60m"},     {3599999ms, "<60m"},  {1h, ">=60m"},
      {30h, ">=60m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_EQ(duration_bucket(c.elapsed), c.bucket);
  }
}

TEST(Events, AppStartedCarriesTheSavedChoicesWithSortedKeys) {
  settings::Preferences prefs;
  prefs.asr_model_tier = settings::AsrModelTier::HighAccuracy;
  prefs.mt_model_tier = settings::MtModelTier::Big;
  prefs.translate_engine = settings::TranslateEngine::Off;
  prefs.source_lang = "zh";
  prefs.onboarding_done = true;
  // Comparing the dumped text pins the key order as well as the values; a lookup by key would miss
  // a reordering. The flag travels as the number 1, not as true.
  EXPECT_EQ(app_started_properties(prefs).dump(),
            R"({"asr_model_tier":"high-accuracy","mt_model_tier":"big","onboarding_done":1,)"
            R"("source_lang":"zh","translate_engine":"off"})");
  EXPECT_EQ(app_started_properties(settings::Preferences{})["onboarding_done"], 0);
}

TEST(Events, SessionAndOverlayAndDownloadShapes) {
  SessionStartFacts facts{"mix", "local-nmt", "en", "traditional", "builtin", ""};
  EXPECT_EQ(session_started_properties(facts).dump(),
            R"({"audio_source":"mix","translate_engine":"local-nmt","source_lang":"en","zh_script":"traditional",)"
            R"("asr_model_tier":"builtin","custom_asr_model":0})");
  // The folder is reduced to 0 or 1. Blanks around a path do not matter: " /models/x " counts as
  // custom, a space and a tab alone do not.
  for (auto [dir, custom] : {std::pair{"  \t", 0}, {"\xE3\x80\x80", 0}, {" /models/x ", 1}, {"a", 1}}) {
    SCOPED_TRACE(dir);
    facts.asr_model_dir = dir;
    EXPECT_EQ(session_started_properties(facts)["custom_asr_model"], custom);
  }
  EXPECT_EQ(session_stopped_properties(59900ms, 12).dump(), R"({"duration_bucket":"<1m","segments":12})");
  EXPECT_EQ(overlay_toggled_properties(true).dump(), R"({"visible":1})");
  EXPECT_EQ(overlay_toggled_properties(false).dump(), R"({"visible":0})");
  // These keys are not alphabetical, so the text pins the order they are written in. One hour is
  // the first value of the open-ended bucket.
  EXPECT_EQ(model_download_properties("asr-high", "asr", "high-accuracy", "cancelled", 1h).dump(),
            R"({"model":"asr-high","kind":"asr","tier":"high-accuracy","result":"cancelled","duration_bucket":">=60m"})");
}

}  // namespace
}  // namespace telemetry
