// The main window's own analytics event, sent by the real page of the real
// program: finishing the welcome screen sends `onboarding_completed` through
// the analytics client's bridge command to a collector on loopback while
// analytics are on; with them off nothing at all leaves the program.
#include <nlohmann/json.hpp>

// Before the X11 headers of the display helper, whose macros (Bool) would
// break the settings headers.
#include "test_support.h"

#include "real_app.h"

namespace {

using namespace app_test;

// Clicks the welcome screen's button once it is there (main window only).
constexpr const char* kFinishWelcome = R"((() => {
  if (!location.href.endsWith("/index.html")) return;
  const poll = () => {
    const b = [...document.querySelectorAll("button")].find((el) => el.textContent.trim() === "开始使用");
    if (!b) return setTimeout(poll, 50);
    b.click();
    console.log("qm-analytics welcome-finished");
  };
  poll();
})();)";

// Each event the collector received: its name, or its name and properties
// as sent.
std::vector<std::string> event_names(const std::vector<models::testing::SeenRequest>& requests,
                                     bool with_props = false) {
  std::vector<std::string> names;
  for (const auto& r : requests) {
    auto batch = nlohmann::ordered_json::parse(r.body, nullptr, false);
    if (!batch.is_array()) {
      names.push_back("<unreadable body>");
      continue;
    }
    for (const auto& e : batch) {
      std::string name = e.value("eventName", "<no name>");
      if (with_props) name += " " + e.value("props", nlohmann::ordered_json()).dump();
      names.push_back(name);
    }
  }
  return names;
}

bool has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class PageAnalytics : public RealApp, public ::testing::WithParamInterface<bool> {
 protected:
  models::testing::HttpsServer collector_{[](const std::string&) { return models::testing::Reply{200, "{}"}; }};
};

TEST_P(PageAnalytics, WelcomeEventReachesTheCollectorOnlyWhileAnalyticsAreOn) {
  const bool on = GetParam();
  fs::create_directories(root_ / "config" / "quillmere");
  std::ofstream(root_ / "config" / "quillmere" / "preferences.json")
      << (on ? R"({"analyticsEnabled": true})" : R"({"analyticsEnabled": false})");
  env_["QUILLMERE_TEST_ANALYTICS_ENDPOINT"] = collector_.url("/api/v0/events");
  env_["QUILLMERE_TEST_CA_FILE"] = collector_.ca_file().string();
  use_page_script(kFinishWelcome);
  pid_ = launch("app.log");
  ASSERT_GT(pid_, 0);

  // The page saved the choice before it reports the event.
  auto prefs_text = [&] {
    std::ifstream in(root_ / "config" / "quillmere" / "preferences.json");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  ASSERT_TRUE(testing_x11::wait_until(
      [&] {
        return output().find("qm-analytics welcome-finished") != std::string::npos &&
               prefs_text().find("\"onboardingDone\": true") != std::string::npos;
      },
      kStartup))
      << output();
  if (on) {
    // The client sends its batch a few seconds after the first event.
    EXPECT_TRUE(testing_x11::wait_until([&] { return has(event_names(collector_.requests()), "onboarding_completed"); },
                                        kStep))
        << output();
  }
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(pid_, kStep), 0);
  pid_ = -1;
  auto names = event_names(collector_.requests());
  if (on) {
    EXPECT_TRUE(has(names, "app_started"));
    // The start-up event's properties go out with their keys sorted.
    EXPECT_TRUE(has(event_names(collector_.requests(), true),
                    R"(app_started {"asr_model_tier":"builtin","mt_model_tier":"base","onboarding_done":0,)"
                    R"("source_lang":"en","translate_engine":"local-nmt"})"));
    EXPECT_TRUE(has(names, "app_exited"));
    EXPECT_EQ(std::count(names.begin(), names.end(), "onboarding_completed"), 1);
  } else {
    EXPECT_TRUE(names.empty()) << names.front();
    EXPECT_TRUE(collector_.requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Switch, PageAnalytics, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
