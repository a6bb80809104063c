// What the pages receive, as text, from the assembled program on the headless
// shell: every answer and event payload kind keeps the key order its record
// is written in (the settings records' in-memory values with sorted keys).
// The shell hands exactly this text to the page.
#include <gtest/gtest.h>

#include <regex>

#include "app.h"
#include "model_catalog.h"
#include "test_support.h"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// The keys of an object, in order, joined by ",".
std::string keys(const ordered_json& v) {
  std::string out;
  // An ordered_json iterates in insertion order, so {"b":1,"a":2} gives "b,a". Nested objects
  // contribute only their own key.
  for (const auto& [k, _] : v.items()) out += (out.empty() ? "" : ",") + k;
  return out;
}

// Runs each test on a freshly assembled program with its own profile folders, model catalog and
// loopback server. Tests send commands through call or answer, and use event to pump the shell
// until a matching payload has been emitted.
class PagePayloads : public ::testing::Test {
 protected:
  void SetUp() override {
    // A profile of its own: the commands below save preferences.
    for (const char* d : {"config", "data", "state", "cache", "home"}) {
      std::filesystem::create_directories(folder_.path() / d);
    }
    ::setenv("HOME", (folder_.path() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (folder_.path() / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder_.path() / "cache").c_str(), 1);
    // The high-accuracy model served from loopback with a digest it does not
    // have: its download runs through every progress event and fails.
    auto doc = ordered_json::parse(models::builtin_catalog_text());
    for (auto& m : doc["models"]) {
      // The other models keep their built-in entries; only this one is redirected to the test
      // server.
      if (m["id"] != "asr-high-accuracy") continue;
      m["downloadable"] = true;
      m["archive"]["url"] = server_.url("/asr.tar.bz2");
      m["archive"]["sha256"] = std::string(64, '0');
      // Five is the length of the server's body "bytes", so the transfer itself completes and the
      // failure comes from the digest check that follows.
      m["archive"]["sizeBytes"] = 5;
    }
    models::testing::write_file(folder_.path() / "catalog.json", doc.dump(2));
    ::setenv("QUILLMERE_TEST_MODEL_CATALOG", (folder_.path() / "catalog.json").c_str(), 1);
    ::setenv("QUILLMERE_TEST_CA_FILE", server_.ca_file().c_str(), 1);

    // Created only after the environment is complete, so the program is assembled with the private
    // folders, the changed catalog and the server's certificate in place.
    shell_ = shell::make_headless_shell();
    auto assembled = app::assemble(*shell_);
    ASSERT_TRUE(assembled);
    ASSERT_TRUE(shell_->start(std::move(assembled->config), std::move(assembled->on_run_event)));
    shell_->pump();
  }
  void TearDown() override {
    // The program is shut down first, while its catalog and certificate variables are still set.
    app::shutdown(*shell_);
    ::unsetenv("QUILLMERE_TEST_MODEL_CATALOG");
    ::unsetenv("QUILLMERE_TEST_CA_FILE");
  }

  // Takes the same route as a page: the main window sends "dispatch" with the command name and its
  // arguments. Both the result and the error come back as ordered_json, which keeps their key
  // order for the text comparisons.
  tl::expected<ordered_json, ordered_json> call(const std::string& name, json args = json::object()) {
    return shell_->call("main", "dispatch", {{"name", name}, {"args", std::move(args)}});
  }
  std::string answer(const std::string& name, json args = json::object()) {
    auto r = call(name, std::move(args));
    // The error is dumped as JSON too, so a string error keeps its quotes, as in the expected text
    // for "nope".
    return r ? r->dump() : "error: " + r.error().dump();
  }
  // The last payload of `event` the program emitted, once `until` holds for it.
  std::optional<ordered_json> event(const std::string& name,
                                    const std::function<bool(const ordered_json&)>& until = nullptr) {
    // Bounds the wait at 60 seconds; a payload that never comes gives nullopt, which the callers
    // assert on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      auto all = shell_->emitted();
      // Searches from the newest payload back, so an earlier event of the same name is returned
      // only if the later ones fail the condition.
      for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if (it->first == name && (!until || until(it->second))) return it->second;
      }
      // Sleeps only when the pump had nothing to do, which gives worker threads time to post more
      // without spinning.
      if (shell_->pump() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
  }

  // The order of these members matters: they are destroyed from the bottom up, so the shell goes
  // first, then the server it downloads from, and the folder last.
  qm_test::TempFolder folder_{"qm-payloads"};
  // Answers every path with status 200 and the same five bytes.
  models::testing::HttpsServer server_{[](const std::string&) { return models::testing::Reply{200, "bytes"}; }};
  std::unique_ptr<shell::HeadlessShell> shell_;
};

TEST_F(PagePayloads, AnswersKeepTheirRecordsKeyOrder) {
  // The cases run in this order on one program, so a command that changes state, such as
  // prefs_reset, affects the ones after it. A new case has to fit that order.
  const std::pair<const char*, std::string> cases[] = {
      {"session_status", R"({"status":"ready","device":null,"deviceSampleRate":null,"error":null})"},
      {"session_snapshot", "[]"},
      {"permission_status", R"({"microphone":"notApplicable","microphonePromptable":false})"},
      {"permission_request_mic", R"({"state":"notApplicable","timedOut":false})"},
      {"overlay_visible", "true"},
      {"session_stop", R"("ready")"},
      // The settings records as in-memory values: sorted at every level.
      {"overlay_config_get",
       R"({"alwaysOnTop":true,"bgColor":"#101018","enable":true,"fontColor":"#ffffff","fontSize":22,"glow":true,)"
       R"("maxLines":6,"mode":"edit","opacity":60})"},
      {"config_defaults",
       R"({"endpoint":{"maxUtteranceMs":8000,"trailingSilenceMs":800},"endpointProfiles":{"dictation":)"
       R"({"maxUtteranceMs":20000,"trailingSilenceMs":1200},"interpretation":{"maxUtteranceMs":8000,)"
       R"("trailingSilenceMs":800}},"overlay":{"alwaysOnTop":true,"bgColor":"#101018","enable":true,)"
       R"("fontColor":"#ffffff","fontSize":22,"glow":true,"maxLines":6,"mode":"edit","opacity":60}})"},
      {"prefs_reset",
       R"({"analyticsEnabled":true,"asrModelTier":"builtin","audioSource":"loopback","deviceId":null,)"
       R"("endpoint":{"maxUtteranceMs":8000,"trailingSilenceMs":800},"mtModelTier":"base","onboardingDone":false,)"
       R"("overlay":{"alwaysOnTop":true,"bgColor":"#101018","enable":true,"fontColor":"#ffffff","fontSize":22,)"
       R"("glow":true,"maxLines":6,"mode":"edit","opacity":60},"overlayGeometry":null,"shortcuts":{},)"
       R"("sidebarVisible":true,"sourceLang":"en","theme":"system","translateEngine":"local-nmt",)"
       R"("zhScript":"simplified"})"},
      {"hotkey_failures", "[]"},
      {"autostart_get", R"({"enabled":false})"},
      {"nope", R"(error: "未知命令：nope")"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(answer(name), text) << name;
  // Kept out of the table because it needs arguments. An unknown job is a normal answer with
  // cancelled false, not an error.
  EXPECT_EQ(answer("model_cancel", {{"jobId", "none"}}), R"({"cancelled":false})");

  // The build time differs between builds, so the answer is matched against a pattern that accepts
  // any digits there. The match must cover the whole text, so an extra or moved key still fails.
  auto info = answer("app_info");
  EXPECT_TRUE(std::regex_match(info, std::regex(R"(\{"name":"Quillmere","version":")" QM_PROJECT_VERSION
                                                R"(","platform":"linux","arch":"x86_64","builtAtMs":\d+\})")))
      << info;

  auto hotkeys = call("shortcuts_get");
  ASSERT_TRUE(hotkeys && hotkeys->size() == 2) << hotkeys->dump();
  EXPECT_EQ((*hotkeys)[0].dump(),
            R"({"id":"overlay.toggleMode","label":"切换悬浮窗锁定 / 编辑","accelerator":"CmdOrControl+Shift+L",)"
            R"("acceleratorPretty":"CtrlShiftL","defaultAccelerator":"CmdOrControl+Shift+L","customized":false,)"
            R"("registered":true})");

  auto list = call("models_list");
  ASSERT_TRUE(list) << list.error().dump();
  // Only key names are compared here, since values such as the paths depend on the temporary
  // folder of the run.
  EXPECT_EQ(keys(*list), "asr,mt,job,userRoot");
  EXPECT_EQ(keys((*list)["asr"][0]),
            "id,kind,tier,title,description,bundled,downloadable,installed,complete,selected,path,via,"
            "installedBytes,downloadBytes,licenses,sourceUrl,missing");
  // Reads the first licence of the first speech model, so that entry must list at least one.
  EXPECT_EQ(keys((*list)["asr"][0]["licenses"][0]), "component,license,licenseUrl,requiresAttribution,attribution");
}

TEST_F(PagePayloads, EventsKeepTheirRecordsKeyOrder) {
  ASSERT_EQ(answer("overlay_set_mode", {{"mode", "locked"}}), R"("locked")");
  // The event is written in its record's order, beginning with enable, whereas overlay_config_get
  // gives the same settings sorted, beginning with alwaysOnTop.
  auto state = event("overlay://state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->dump(),
            R"({"enable":true,"mode":"locked","alwaysOnTop":true,"opacity":60,"fontSize":22,)"
            R"("fontColor":"#ffffff","bgColor":"#101018","maxLines":6,"glow":true})");

  // The overlay is shown at startup because its default has enable true, so the first toggle hides
  // it and answers false.
  ASSERT_EQ(answer("overlay_toggle"), "false");
  auto visibility = event("overlay://visibility");
  ASSERT_TRUE(visibility);
  EXPECT_EQ(visibility->dump(), "false");

  ASSERT_EQ(answer("session_clear"), "null");
  auto segments = event("transcript://segments");
  ASSERT_TRUE(segments);
  EXPECT_EQ(segments->dump(), "[]");

  // Answers with the job id alone; the outcome of the download arrives later through progress
  // events.
  auto job = call("model_download", {{"modelId", "asr-high-accuracy"}});
  ASSERT_TRUE(job) << job.error().dump();
  ASSERT_EQ(keys(*job), "jobId");
  // Progress events of earlier phases share this name, so the condition waits for the one that
  // reports the failure. A payload without a phase reads as an empty string and is passed over.
  auto failed = event("models://progress", [](const ordered_json& p) { return p.value("phase", "") == "failed"; });
  ASSERT_TRUE(failed);
  auto progress = *failed;
  // The id is compared before it is overwritten below, which ties the event to the job just
  // started.
  EXPECT_EQ(progress["jobId"], (*job)["jobId"]);
  // The job id and the error text are replaced by fixed values so that the whole payload can be
  // compared as text. Assigning to an existing key of an ordered_json leaves it in its place, so
  // the order under test is not disturbed.
  progress["jobId"] = "J";
  progress["error"] = "E";
  // All 5 of 5 bytes arrived, hence 100.0 percent, and yet the phase is failed: the count reports
  // the transfer, not whether the archive was accepted.
  EXPECT_EQ(progress.dump(),
            R"({"jobId":"J","modelId":"asr-high-accuracy","phase":"failed","downloadedBytes":5,"totalBytes":5,)"
            R"("percent":100.0,"error":"E"})");
}

}  // namespace
