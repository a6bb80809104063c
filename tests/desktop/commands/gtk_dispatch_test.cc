// Every command of the table called from a real page through `dispatch`, on
// the GTK shell under a private Xvfb: the answers keep their documented
// shapes, and "overlay://visibility" reaches both windows.
#include <gtest/gtest.h>

#include <fstream>

#include "../desktop_fixture.h"
#include "map_assets.h"
#include "run_with_watchdog.h"
#include "x11_session.h"

namespace {

using testing_x11::MapAssets;

// Both windows load this same page; the answer to "plan" decides which of them runs the calls.
const char* kPageHtml = R"(<!doctype html><html><head><meta charset="utf-8">
<script src="/page.js"></script></head><body>page</body></html>)";

// The page runs the list handed to it, one call after the other, and reports
// each answer (or rejection) back.
const char* kPageJs = R"JS(
const Q = window.__QM_IPC__;
const report = (what, value) => Q.invoke("dispatch", { name: "report", args: { what, value } });
(async () => {
  await Q.listen("overlay://visibility", (e) => report("visibility", e.payload));
  const list = await Q.invoke("dispatch", { name: "plan", args: {} });
  if (!list) { await report("listening", true); return; }
  for (const [name, args] of list) {
    try { await report(name, { ok: await Q.invoke("dispatch", { name, args }) }); }
    catch (e) { await report(name, { error: e }); }
  }
  await report("done", true);
})();
)JS";

// The page drives this test. In both windows the script starts listening for visibility and then
// asks for "plan": main gets the list and reports each answer, while the overlay gets null and
// goes on listening. The handler below answers "plan" and "report" itself and passes other names
// to the router. The report "done" ends the event loop, and the collected reports are checked
// after that.
TEST(GtkDispatch, EveryCommandAnswersFromThePage) {
  // Declared first and so destroyed last: the display has to outlive the shell and its windows.
  // DISPLAY must also be set before the shell is made.
  testing_x11::Xvfb xvfb;
  ASSERT_TRUE(xvfb.ok());
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  // The config folder is moved below this root as well, so what the run writes there stays out of
  // the user's own settings.
  qm_test::TempFolder root("qm-gtk-dispatch");
  ::setenv("XDG_CONFIG_HOME", (root / "xdg-config").c_str(), 1);
  auto folders = qm_test::temp_known_folders(root.path());
  std::ofstream(folders.logs / "quillmere.log.2026-01-01") << "line\n";
  // transcript_export refuses a path whose folder does not exist, so the folder is made
  // beforehand.
  std::filesystem::create_directories(root / "out");

  auto assets = std::make_shared<MapAssets>();
  assets->files = {{"/index.html", kPageHtml}, {"/overlay.html", kPageHtml}, {"/page.js", kPageJs}};
  shell::ShellConfig config;
  config.identifier = "test.gtk.dispatch";
  config.product_name = "Dispatch Test";
  // Otherwise another running instance could affect the test.
  config.single_instance = false;
  config.assets = assets;
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.width = 400;
  main.height = 300;
  shell::WindowConfig overlay;
  overlay.label = "overlay";
  overlay.url = "overlay.html";
  overlay.width = 520;
  overlay.height = 194;
  // Starting hidden is what makes the first overlay_toggle answer true and send a visibility event
  // with true.
  overlay.visible = false;
  overlay.decorations = false;
  config.windows = {main, overlay};
  config.permissions.allowed["plugin:event|listen"] = {{{"main", "overlay"}, 1}};
  config.permissions.scopes[1] = {{{{"event", "overlay://*"}}}, {}};

  auto s = shell::make_gtk_shell(0, nullptr);
  qm_test::FakeSession session;
  qm_test::FakeLauncher launcher;
  qm_test::RecordingTelemetry telemetry;
  auto host = models::settings_model_host(folders);
  host.startup_cleanup = false;
  models::Models models(std::move(host));
  // The services hold plain pointers, so the shell, the models and the fakes are declared before
  // the desktop and outlive it.
  desktop::Services services;
  services.shell = s.get();
  services.folders = folders;
  services.models = &models;
  services.session = &session;
  services.telemetry = &telemetry;
  services.launcher = &launcher;
  // Gives an error in place of an updater, so the two update commands answer at once, and their
  // messages end in this "off".
  services.updater = []() -> tl::expected<update::Updater*, std::string> { return tl::unexpected(std::string("off")); };
  desktop::Desktop d(services);
  d.set_log_dir(folders.logs);
  desktop::Router router(d);
  // The workers run before the event loop starts, so they are there for the page's first call.
  ASSERT_TRUE(router.start_command_workers());

  const std::string repo = desktop::default_links().allow_list.front();
  nlohmann::json config_value = settings::overlay_config_to_json_value(settings::default_overlay_config());
  // The order matters, as the page waits for each answer before the next call. The probe sits
  // between session_start and session_stop because it must be refused while capturing;
  // overlay_visible follows the toggle; overlay_config_get must see the "locked" set just before
  // it, and overlay_config_set then brings back the default "edit". Reports are stored by command
  // name, so a second row with the same name would overwrite the first one's answer.
  const nlohmann::json plan = nlohmann::json::array({
      {"app_info", nlohmann::json::object()},
      {"prefs_get", nlohmann::json::object()},
      {"prefs_set", {{"patch", {{"theme", "dark"}}}}},
      {"prefs_reset", nlohmann::json::object()},
      {"config_defaults", nlohmann::json::object()},
      {"open_url", {{"url", repo + "/issues"}}},
      {"open_repo", nlohmann::json::object()},
      {"open_sponsor", nlohmann::json::object()},
      {"reveal_path", nlohmann::json::object()},
      {"logs_export", nlohmann::json::object()},
      {"models_list", nlohmann::json::object()},
      {"model_download", {{"modelId", "nope"}}},
      {"model_cancel", {{"jobId", "x"}}},
      {"model_remove", {{"modelId", "asr-builtin"}}},
      {"model_select", {{"modelId", "nope"}}},
      {"model_open_dir", nlohmann::json::object()},
      {"session_start", {{"source", "loopback"}}},
      {"session_status", nlohmann::json::object()},
      {"session_snapshot", nlohmann::json::object()},
      {"permission_probe_system_audio", nlohmann::json::object()},
      {"session_stop", nlohmann::json::object()},
      {"session_clear", nlohmann::json::object()},
      {"transcript_export", {{"path", (root / "out" / "t").string()}}},
      {"audio_devices", {{"source", "mic"}}},
      {"permission_status", nlohmann::json::object()},
      {"permission_request_mic", nlohmann::json::object()},
      {"open_privacy_settings", nlohmann::json::object()},
      {"overlay_toggle", nlohmann::json::object()},
      {"overlay_visible", nlohmann::json::object()},
      {"overlay_set_mode", {{"mode", "locked"}}},
      {"overlay_config_get", nlohmann::json::object()},
      {"overlay_config_set", {{"config", config_value}}},
      {"overlay_debug", nlohmann::json::object()},
      {"shortcuts_get", nlohmann::json::object()},
      {"shortcuts_set", {{"id", "overlay.toggleVisible"}, {"accelerator", "Alt+F7"}}},
      {"hotkey_failures", nlohmann::json::object()},
      {"autostart_set", {{"enabled", true}}},
      {"autostart_get", nlohmann::json::object()},
      {"update_check", nlohmann::json::object()},
      {"update_install", nlohmann::json::object()},
      {"nope", nlohmann::json::object()},
  });

  std::map<std::string, std::map<std::string, nlohmann::json>> reports;  // window → what → value
  s->set_ipc_handler([&](const shell::IpcRequest& r, shell::Reply reply) {
    // False tells the shell that this handler does not take the request.
    if (r.command != "dispatch") return false;
    auto name = r.args.value("name", "");
    if (name == "plan") {
      reply(r.window == "main" ? plan : nlohmann::json(nullptr));
      return true;
    }
    if (name == "report") {
      reports[r.window][r.args["args"].value("what", "")] = r.args["args"].value("value", nlohmann::json());
      reply(nlohmann::json(nullptr));
      // Just main has a plan to finish, so its "done" ends the loop. The reply is sent first, so
      // the page's last call is answered.
      if (reports["main"].count("done")) s->exit(0);
      return true;
    }
    // The reply moves into the router, so the answer can be given after this handler has returned.
    router.dispatch(r.args, std::move(reply));
    return true;
  });
  // The shortcuts are registered from the setup hook, inside the shell's run; hotkey_failures is
  // later expected to be empty.
  s->set_setup_hook([&] { d.hotkeys().register_all(); });
  auto code = run_with_watchdog(*s, config);
  // Background work stops before the checks, because a failed ASSERT leaves the test at once.
  d.stop_background();
  ASSERT_TRUE(code) << code.error().text;
  // On failure the dump shows how far the page got.
  ASSERT_EQ(*code, 0) << nlohmann::json(reports).dump();

  auto& m = reports["main"];
  // A missing answer becomes the text "<rejected>". Reading "ok" directly would give null, and the
  // commands expected to answer null would then pass although they had been refused.
  auto ok = [&](const char* name) { return m[name].contains("ok") ? m[name]["ok"] : nlohmann::json("<rejected>"); };
  auto err = [&](const char* name) { return m[name].value("error", nlohmann::json("<answered>")); };
  EXPECT_EQ(ok("app_info")["name"], "Quillmere");
  EXPECT_EQ(ok("prefs_set")["theme"], "dark");
  EXPECT_EQ(ok("prefs_reset")["theme"], "system");
  EXPECT_TRUE(ok("prefs_get").contains("overlay"));
  EXPECT_TRUE(ok("config_defaults").contains("endpointProfiles"));
  for (const char* n : {"open_url", "open_repo", "open_sponsor", "reveal_path", "model_open_dir", "session_clear",
                        "open_privacy_settings"}) {
    EXPECT_TRUE(ok(n).is_null()) << n << " " << m[n];
  }
  EXPECT_TRUE(ok("logs_export")["path"].is_string());
  EXPECT_TRUE(ok("models_list")["asr"].is_array());
  EXPECT_EQ(err("model_download"), "参数无效：未知模型：nope");
  EXPECT_EQ(ok("model_cancel"), (nlohmann::json{{"cancelled", false}}));
  EXPECT_EQ(err("model_remove"), "参数无效：内置模型随应用分发，不能删除");
  EXPECT_EQ(err("model_select"), "参数无效：未知模型：nope");
  EXPECT_EQ(ok("session_start"), "capturing");
  EXPECT_EQ(ok("session_status")["status"], "capturing");
  EXPECT_TRUE(ok("session_snapshot").is_array());
  EXPECT_EQ(err("permission_probe_system_audio"), "正在转写中，请先停止再检测");
  EXPECT_EQ(ok("session_stop"), "ready");
  // The page asked for "t"; the answer carries the added ".md".
  EXPECT_EQ(ok("transcript_export")["path"], (root / "out" / "t.md").string());
  EXPECT_TRUE(ok("audio_devices").is_array());
  EXPECT_EQ(ok("permission_status")["microphone"], "notApplicable");
  EXPECT_EQ(ok("permission_request_mic")["timedOut"], false);
  EXPECT_EQ(ok("overlay_toggle"), true);
  EXPECT_EQ(ok("overlay_visible"), true);
  EXPECT_EQ(ok("overlay_set_mode"), "locked");
  EXPECT_EQ(ok("overlay_config_get")["mode"], "locked");
  EXPECT_EQ(ok("overlay_config_set")["mode"], "edit");
  EXPECT_EQ(ok("overlay_debug")["label"], "overlay");
  EXPECT_TRUE(ok("overlay_debug").contains("geometry"));
  EXPECT_EQ(ok("shortcuts_get").size(), 2u);
  // The answer lists both shortcuts, and the one changed by the plan is the second.
  EXPECT_EQ(ok("shortcuts_set")[1]["accelerator"], "Alt+F7");
  EXPECT_EQ(ok("shortcuts_set")[1]["registered"], true);
  EXPECT_EQ(ok("hotkey_failures"), nlohmann::json::array());
  EXPECT_EQ(ok("autostart_set"), (nlohmann::json{{"enabled", true}}));
  EXPECT_EQ(ok("autostart_get"), (nlohmann::json{{"enabled", true}}));
  EXPECT_EQ(err("update_check"), "更新组件未就绪：off");
  EXPECT_EQ(err("update_install"), "更新组件未就绪：off");
  EXPECT_EQ(err("nope"), "未知命令：nope");
  // The toggle's event reached both windows' listeners.
  EXPECT_EQ(m["visibility"], true);
  EXPECT_EQ(reports["overlay"]["visibility"], true);
}

}  // namespace
