// The command table: argument readings and error mappings of every command,
// the allow-list, the export path checks and reveal.
#include <gtest/gtest.h>

#include <fstream>

#include "../desktop_fixture.h"

namespace {

using json = nlohmann::json;

// Turns a result into one text that tables can compare. Success is the JSON dump, so a string
// answer keeps its quotes and an empty answer reads null; a failure is its message behind "error:
// ".
std::string shown(const desktop::CommandResult& r) {
  return r ? r->dump() : "error: " + desktop::fmt_command_error(r.error());
}

// A new fixture object is built for each test, so folders, recorded calls and saved preferences do
// not carry over from one test to the next.
class CommandTable : public ::testing::Test {
 protected:
  qm_test::DesktopFixture fx;
  // Taken from the defaults, so the tests follow the list if the address changes.
  std::string repo() const { return desktop::default_links().allow_list.front(); }
};

struct Case {
  const char* name;
  json args;
  std::string expected;  // exact shown() text, or its prefix when ending in "…"
};

// The rows run in order on one fixture and share its state: autostart_get answers true because the
// autostart_set row before it switched it on. A new row that changes something must therefore suit
// the rows after it.
TEST_F(CommandTable, ArgumentCasesAndErrorMappings) {
  // This folder exists, which the "is a folder" row needs, while the names put below it do not,
  // which the "missing" rows need.
  const std::string tmp = fx.root.path().string();
  const Case cases[] = {
      {"prefs_set", json::object(), "error: 参数无效：缺少 patch"},
      {"prefs_set", json::array(), "error: 参数无效：缺少 patch"},
      {"prefs_set", {{"patch", nullptr}}, "error: 参数无效：patch 解析失败：…"},
      {"prefs_set", {{"patch", {{"audioSource", "system"}}}}, "error: 参数无效：未知音源 system"},
      {"prefs_set", {{"patch", {{"sourceLang", "auto"}}}}, "error: 参数无效：未知源语言 auto（auto 尚未实现）"},
      {"open_url", json::object(), "error: 参数无效：缺少 url"},
      {"open_url", {{"url", 42}}, "error: 参数无效：缺少 url"},
      {"open_url", {{"url", "https://evil.example/"}}, "error: 参数无效：拒绝打开非项目链接：https://evil.example/"},
      {"reveal_path", {{"path", tmp + "/missing"}}, "error: 路径不存在：" + tmp + "/missing"},
      {"model_download", json::object(), "error: 参数无效：缺少 modelId"},
      {"model_download", {{"modelId", "nope"}}, "error: 参数无效：未知模型：nope"},
      {"model_download", {{"modelId", "asr-builtin"}}, "error: 参数无效：模型 asr-builtin 暂不提供下载"},
      {"model_cancel", {{"jobId", "x"}}, R"({"cancelled":false})"},
      {"model_cancel", {{"jobId", 1}}, "error: 参数无效：缺少 jobId"},
      {"model_remove", {{"modelId", "asr-builtin"}}, "error: 参数无效：内置模型随应用分发，不能删除"},
      {"model_select", {{"modelId", "nope"}}, "error: 参数无效：未知模型：nope"},
      {"session_start", {{"config", nullptr}}, "error: 参数无效：config 解析失败：…"},
      {"session_start", {{"config", "x"}}, "error: 参数无效：config 解析失败：…"},
      {"session_stop", json::object(), R"("ready")"},
      {"transcript_export", {{"path", 42}}, "error: 参数无效：缺少 path"},
      {"transcript_export", {{"path", "notes"}}, "error: 参数无效：导出路径必须是绝对路径：notes"},
      {"transcript_export", {{"path", tmp + "/no/such/x.md"}}, "error: 参数无效：导出位置的文件夹不存在：…"},
      {"transcript_export", {{"path", tmp}}, "error: 参数无效：导出路径是一个文件夹：" + tmp},
      {"permission_status", json::object(), R"({"microphone":"notApplicable","microphonePromptable":false})"},
      {"permission_request_mic", json::object(), R"({"state":"notApplicable","timedOut":false})"},
      {"open_privacy_settings", json::object(), "null"},
      {"open_privacy_settings", {{"pane", "microphone"}}, "null"},
      {"open_privacy_settings", {{"pane", "Microphone"}}, "error: 参数无效：未知设置页 Microphone"},
      {"overlay_set_mode", json::object(), "error: 参数无效：缺少 mode"},
      {"overlay_set_mode", {{"mode", "Edit"}}, "error: 参数无效：未知模式 Edit"},
      {"overlay_config_set", json::object(), "error: 参数无效：缺少 config"},
      {"overlay_config_set", {{"config", {{"enable", true}}}}, "error: 参数无效：config 解析失败：…"},
      {"shortcuts_set", {{"accelerator", "Ctrl+K"}}, "error: 参数无效：缺少 id"},
      {"shortcuts_set", {{"id", "x"}}, "error: 参数无效：缺少 accelerator"},
      {"shortcuts_set", {{"id", "x"}, {"accelerator", "Ctrl+K"}}, "error: 未知的热键 id：x"},
      {"shortcuts_set", {{"id", "overlay.toggleMode"}, {"accelerator", "  "}}, "error: 加速键不能为空"},
      {"autostart_set", {{"enabled", "true"}}, "error: 参数无效：缺少 enabled"},
      {"autostart_set", json::object(), "error: 参数无效：缺少 enabled"},
      {"autostart_set", {{"enabled", true}}, R"({"enabled":true})"},
      {"autostart_get", json::object(), R"({"enabled":true})"},
      {"hotkey_failures", json::object(), "[]"},
      {"update_install", json::object(), "error: 未知命令：update_install"},
      {"app_info ", json::object(), "error: 未知命令：app_info "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
    auto got = shown(fx.run(c.name, c.args));
    // The ellipsis takes three bytes in UTF-8, hence the 3. The size test comes first because "[]"
    // has two bytes: 2 - 3 would wrap round to a huge offset and substr would throw. Rows ending
    // in the sign compare just the text before it, mostly because a parser's own wording follows.
    if (c.expected.size() >= 3 && c.expected.substr(c.expected.size() - 3) == "…") {
      auto prefix = c.expected.substr(0, c.expected.size() - 3);
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  // Nothing was opened by any refused call.
  EXPECT_TRUE(fx.launcher.opened.empty());
}

TEST_F(CommandTable, AppInfoAndDefaults) {
  auto info = fx.run("app_info").value();
  EXPECT_EQ(info["name"], "Quillmere");
  // The version comes from the build, so a release does not need a change here.
  EXPECT_EQ(info["version"], QM_PROJECT_VERSION);
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["arch"], "x86_64");
  EXPECT_TRUE(info["builtAtMs"].is_number_unsigned());
  auto defaults = fx.run("config_defaults").value();
  // Comparing whole objects also catches a key that is added or lost, not just a changed number.
  EXPECT_EQ(defaults["endpoint"], (json{{"maxUtteranceMs", 8000}, {"trailingSilenceMs", 800}}));
  EXPECT_EQ(defaults["endpointProfiles"]["dictation"], (json{{"maxUtteranceMs", 20000}, {"trailingSilenceMs", 1200}}));
  EXPECT_EQ(defaults["overlay"]["fontSize"], 22);
  EXPECT_EQ(fx.run("models_list").value()["asr"].size(), 2u);
}

TEST_F(CommandTable, PrefsRoundTrip) {
  EXPECT_EQ(fx.run("prefs_set", {{"patch", {{"theme", "dark"}}}}).value()["theme"], "dark");
  // Reading it back shows that the patch was stored and not merely echoed by prefs_set.
  EXPECT_EQ(fx.run("prefs_get").value()["theme"], "dark");
  EXPECT_EQ(fx.run("prefs_reset").value()["theme"], "system");
}

// Pins how an address is matched: it must be a listed entry or continue below one, letter for
// letter. Below an allowed entry it is still refused for dot segments, plain or percent-encoded,
// and for backslashes, white space, percent escapes, a question mark right after the entry, or an
// @ sign.
TEST_F(CommandTable, AllowListTable) {
  desktop::Links links = desktop::default_links();
  // The two entries differ in their ending. This one has no closing slash, so "/issues/1" may
  // follow but "x" may not. The other ends in one, so "deed.zh" may follow directly, and the entry
  // without its last character no longer matches. The indexes rely on the order of the default
  // list.
  const std::string r = links.allow_list[0];
  const std::string cc = links.allow_list[6];
  // substr(5) drops "https" from the entry, so one row swaps in "http" and another "HTTPS"; both
  // are refused, since the scheme has to match exactly, case included.
  const std::pair<std::string, bool> cases[] = {
      {r, true},
      {r + "/issues/1", true},
      {r + "x", false},
      {"http" + r.substr(5), false},
      {r + "?tab=1", false},
      {"HTTPS" + r.substr(5), false},
      {cc, true},
      {cc.substr(0, cc.size() - 1), false},
      {cc + "deed.zh", true},
      {r + "/../../evil", false},
      {r + "/..", false},
      {r + "/./x", false},
      {r + "/%2e%2e/evil", false},
      {r + "/%2E%2E/evil", false},
      {r + "/.%2e/evil", false},
      {r + "/a%2fb", false},
      {r + "/a\\b", false},
      {r + "\\..\\x", false},
      {r + "/a b", false},
      {r + "/a\tb", false},
      {r + "/a\nb", false},
      {r + "/a%0ab", false},
      {r + "/a%20b", false},
      {r + "/a%", false},
      {r + "@evil.example", false},
      {r + "/x@evil.example", false},
      {links.allow_list[1] + "docs/", true},
      {links.allow_list[1] + "docs/..", false},
  };
  for (const auto& [url, allowed] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(desktop::is_allowed_url(links, url), allowed);
  }
}

TEST_F(CommandTable, OpenersGetOnlyWhatWasAllowed) {
  EXPECT_EQ(shown(fx.run("open_url", {{"url", repo() + "/issues"}})), "null");
  EXPECT_EQ(shown(fx.run("open_repo")), "null");
  EXPECT_EQ(shown(fx.run("open_sponsor")), "null");
  // The launcher notes the kind of request and its target. Comparing the whole list shows that
  // each command opened one thing, in the order called.
  EXPECT_EQ(fx.launcher.opened,
            (std::vector<std::string>{"url " + repo() + "/issues", "url " + repo(),
                                      "url " + desktop::default_links().sponsor}));
}

TEST_F(CommandTable, RevealChecksTheFileAndDefaultsToTheLogFolder) {
  // A missing path starts nothing.
  EXPECT_FALSE(fx.run("reveal_path", {{"path", (fx.root / "gone.md").string()}}));
  EXPECT_TRUE(fx.launcher.opened.empty());
  // A path that is not a string counts as not given, so the log folder is shown.
  // transcript_export, which has no such default, refuses the same value.
  EXPECT_EQ(shown(fx.run("reveal_path", {{"path", 42}})), "null");
  // A script is handed to the launcher as something to reveal, like another file, and not as
  // something to open.
  std::ofstream(fx.root / "script.sh") << "#!/bin/sh\n";
  EXPECT_EQ(shown(fx.run("reveal_path", {{"path", (fx.root / "script.sh").string()}})), "null");
  EXPECT_EQ(fx.launcher.opened, (std::vector<std::string>{"reveal " + fx.folders.logs.string(),
                                                          "reveal " + (fx.root / "script.sh").string()}));
  EXPECT_EQ(shown(fx.run("model_open_dir")), "null");
  EXPECT_EQ(fx.launcher.opened.back(), "folder " + (fx.folders.data / "models").string());
}

// Follows session_start through its steps: it tidies source and device, puts the saved endpoint
// into the config, starts the session, and saves source and device once the start has succeeded.
TEST_F(CommandTable, SessionStartPreparation) {
  // The saved endpoint replaces whatever the caller sent.
  ASSERT_TRUE(fx.run("prefs_set", {{"patch", {{"endpoint", {{"trailingSilenceMs", 1500}, {"maxUtteranceMs", 12000}}}}}}));
  // Each value here should come out changed: "MIC" as "mic", the empty device as none, and the
  // endpoint's 5000 and 500 as the saved 1500 and 12000.
  json args{{"source", "MIC"},
            {"device", ""},
            {"config", {{"asr", {{"endpoint", {{"trailingSilenceMs", 5000}, {"maxUtteranceMs", 500}}}}},
                        {"translate", {{"engine", "off"}}}}}};
  EXPECT_EQ(shown(fx.run("session_start", args)), R"("capturing")");
  EXPECT_EQ(fx.session.last_source, "mic");
  EXPECT_FALSE(fx.session.last_device);
  EXPECT_EQ(fx.session.last_config.asr.endpoint.trailing_silence_ms, 1500u);
  EXPECT_EQ(fx.session.last_config.asr.endpoint.max_utterance_ms, 12000u);
  // The caller's engine survives, so it is the endpoint alone that is replaced and not the whole
  // config.
  EXPECT_EQ(fx.session.last_config.translate.engine, settings::TranslateEngine::Off);
  auto prefs = settings::load_prefs(fx.folders);
  EXPECT_EQ(prefs.audio_source, settings::AudioSourceKind::Mic);
  EXPECT_FALSE(prefs.device_id);

  // The session started above is still running, and the probe is refused for as long as it is.
  EXPECT_EQ(shown(fx.run("permission_probe_system_audio")), "error: 正在转写中，请先停止再检测");
  // Marks the fake session as ended without going through session_stop, ready for the next start.
  fx.session.running = false;
  // Config may be left out altogether, though a null or a plain string in its place is refused, as
  // the table above shows.
  EXPECT_EQ(shown(fx.run("session_start", {{"source", "loopback"}, {"device", "Speakers"}})), R"("capturing")");
  prefs = settings::load_prefs(fx.folders);
  EXPECT_EQ(prefs.audio_source, settings::AudioSourceKind::Loopback);
  EXPECT_EQ(prefs.device_id, "Speakers");

  // A refused start leaves the saved source alone.
  fx.session.running = false;
  // Here the session itself refuses, after the command has accepted its arguments, which is the
  // point where saving too early would show.
  fx.session.on_start = [] { return tl::expected<void, std::string>(tl::unexpected(std::string("已在采集中"))); };
  EXPECT_EQ(shown(fx.run("session_start", {{"source", "mix"}})), "error: 已在采集中");
  // Still the loopback of the last good start, not the "mix" that was just refused.
  EXPECT_EQ(settings::load_prefs(fx.folders).audio_source, settings::AudioSourceKind::Loopback);
}

TEST_F(CommandTable, ExportPathChecks) {
  auto dir = fx.root / "out";
  std::filesystem::create_directories(dir);
  // A name without an extension gets ".md", and the answer names the file with it, so the page can
  // show the real path. A null stamp is accepted.
  EXPECT_EQ(fx.run("transcript_export", {{"path", (dir / "a").string()}, {"stamp", nullptr}}).value()["path"],
            (dir / "a.md").string());
  // The session is handed the name as the page gave it, "a", although the answer says "a.md".
  EXPECT_EQ(fx.session.calls.back(), "export export " + (dir / "a").string());
  // The page confirmed "b"; "b.md" exists and was never shown to the user.
  std::ofstream(dir / "b.md") << "keep";
  auto refused = fx.run("transcript_export", {{"path", (dir / "b").string()}});
  ASSERT_FALSE(refused);
  // The message has to name "b.md", the file that stood in the way, because the user typed just
  // "b".
  EXPECT_NE(desktop::fmt_command_error(refused.error()).find("b.md"), std::string::npos);
  // A name with its extension was confirmed by the dialog: overwriting is the user's choice.
  EXPECT_TRUE(fx.run("transcript_export", {{"path", (dir / "b.md").string()}, {"stamp", "s"}}));
}

// A NUL cuts the name short in the system call (a.md would become "a"), and
// a name the page did not confirm would be written or shown: every path and
// address taken from a page must hold neither a NUL nor bytes that are not UTF-8.
TEST_F(CommandTable, PathsAndAddressesWithNulOrBadUtf8AreRefused) {
  auto dir = fx.root / "out";
  std::filesystem::create_directories(dir);
  // This file makes a cut at the NUL visible: a path shortened to "a" would exist, and reveal_path
  // would succeed instead of failing.
  std::ofstream(dir / "a") << "keep";
  // The explicit length keeps the NUL in the string; built from the bare literal, the string would
  // end before it and be empty.
  const std::string nul = (dir / "a").string() + std::string("\0b.md", 4);
  // The byte ff occurs nowhere in valid UTF-8. The expected messages show it as U+FFFD, while a
  // NUL stays in them as it is.
  const std::string bad = (dir / "a").string() + "\xff.md";
  const Case cases[] = {
      {"transcript_export", {{"path", nul}}, "error: 写入 " + nul + " 失败：path holds a NUL byte"},
      {"transcript_export", {{"path", bad}}, "error: 写入 " + (dir / "a").string() + "\uFFFD.md 失败：path is not valid UTF-8"},
      {"reveal_path", {{"path", (dir / "a").string() + std::string("\0x", 2)}},
       "error: 路径不存在：" + (dir / "a").string() + std::string("\0x", 2)},
      {"reveal_path", {{"path", (dir / "a").string() + "\xff"}}, "error: 路径不存在：" + (dir / "a").string() + "\uFFFD"},
      {"open_url", {{"url", repo() + std::string("/\0x", 3)}},
       "error: 参数无效：拒绝打开非项目链接：" + repo() + std::string("/\0x", 3)},
  };
  for (const auto& c : cases) {
    // The trace uses the expected text and not args.dump() as the first table does, because dump()
    // throws on a string that is not valid UTF-8.
    SCOPED_TRACE(std::string(c.name) + " " + c.expected);
    EXPECT_EQ(shown(fx.run(c.name, c.args)), c.expected);
  }
  // No call reached the session, so the paths were refused before any export began.
  EXPECT_EQ(fx.session.calls, std::vector<std::string>{});
  EXPECT_TRUE(fx.launcher.opened.empty());
  EXPECT_FALSE(desktop::is_allowed_url(desktop::default_links(), repo() + "/\xff"));
  // c3 opens a two-byte character and is refused alone. Followed by a9 it is a whole letter and
  // passes, so being outside ASCII is no reason for refusal.
  EXPECT_FALSE(desktop::is_allowed_url(desktop::default_links(), repo() + "/\xc3"));
  EXPECT_TRUE(desktop::is_allowed_url(desktop::default_links(), repo() + "/\xc3\xa9"));
}

TEST_F(CommandTable, AudioDevicesDefaultsToMicrophones) {
  // "speaker" is not a known source and falls back to the microphone without an error.
  EXPECT_EQ(shown(fx.run("audio_devices", {{"source", "speaker"}})), "[]");
  EXPECT_EQ(shown(fx.run("audio_devices", {{"source", "loopback"}})), "[]");
  // Both answers are empty lists, so the recorded calls are what tells the two sources apart.
  EXPECT_EQ(fx.session.calls, (std::vector<std::string>{"devices mic", "devices loopback"}));
}

TEST(CommandError, JsonForms) {
  using desktop::CommandError;
  // Invalid, failed and unknown errors become a plain JSON string, the same text that
  // fmt_command_error puts after "error: " in the tables.
  EXPECT_EQ(desktop::command_error_to_json(CommandError::invalid("缺少 url")), "参数无效：缺少 url");
  EXPECT_EQ(desktop::command_error_to_json(CommandError::failed("后台任务超时，请重试")), "后台任务超时，请重试");
  EXPECT_EQ(desktop::command_error_to_json(CommandError::unknown("x")), "未知命令：x");
  // A permission error becomes an object instead, so the page can read which permission is missing
  // without parsing the message. The plain text form keeps the message alone.
  CommandError p{desktop::CommandErrorKind::Permission, "需要麦克风权限", "microphone"};
  EXPECT_EQ(desktop::command_error_to_json(p).dump(),
            R"({"kind":"permission","permission":"microphone","message":"需要麦克风权限"})");
  EXPECT_EQ(desktop::fmt_command_error(p), "需要麦克风权限");
}

}  // namespace
