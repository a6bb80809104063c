// Start routes chosen by environment variables: the smoke route sends a fixed
// list of commands through the real router and starts a session; the
// automatic start starts one directly. Both run on their own thread with the
// router's limits, never on the main thread.
#include "application.h"
#include "log.h"

namespace app {
namespace {

auto log() { return settings::logger("app_lib"); }

settings::AudioSourceKind source_from_env() { return settings::audio_source_or_mic(os::env("QUILLMERE_SOURCE")); }

// An empty variable counts as unset, so QUILLMERE_DEVICE="" gives no device rather than a device
// with an empty name.
std::optional<std::string> device_from_env() {
  auto d = os::env("QUILLMERE_DEVICE");
  if (!d || d->empty()) return std::nullopt;
  return d;
}

// Builds a JSON array text of the device names for the log. Entries without a string "name" are
// skipped: [{"name":"A"},{"id":1}] gives ["A"], and a value that is not an array gives [].
std::string names_of(const nlohmann::ordered_json& list) {
  nlohmann::ordered_json names = nlohmann::ordered_json::array();
  if (list.is_array()) {
    for (const auto& e : list) {
      if (e.is_object() && e.contains("name") && e["name"].is_string()) names.push_back(e["name"]);
    }
  }
  return names.dump();
}

}  // namespace

// Each failed command is logged and the next one still runs, so one pass reports on the whole
// list. The calls wait for their answers, which is why this must stay off the main thread.
void run_smoke_route(desktop::Router& router) {
  const auto source = source_from_env();
  const auto device = device_from_env();
  // Without a device the key is still sent, with a JSON null as its value.
  nlohmann::json session_args{{"device", device ? nlohmann::json(*device) : nlohmann::json(nullptr)},
                              {"source", settings::to_text(source)},
                              {"config", {{"translate", {{"engine", "local-nmt"}, {"sourceLang", "en"}}}}}};
  log()->info("QUILLMERE_SMOKE_ROUTE 已设置，走真实命令路径启动");
  for (const char* s : {"loopback", "mic"}) {
    auto r = router.call("audio_devices", {{"source", s}});
    if (r) {
      std::size_t count = r->is_array() ? r->size() : 0;
      log()->info("冒烟：设备枚举成功 source={} count={} names={}", s, count, names_of(*r));
    } else {
      log()->error("冒烟：设备枚举失败：{} source={}", desktop::fmt_command_error(r.error()), s);
    }
  }
  // The entries run in this order and several of them write: the theme, the autostart setting and
  // a shortcut go through the real commands. The Chinese pane and shortcut ids mean "no such page"
  // and "no such hotkey", and so send the commands names that are not meant to exist.
  const std::pair<const char*, nlohmann::json> commands[] = {
      {"app_info", nlohmann::json::object()},
      {"permission_status", nlohmann::json::object()},
      {"open_privacy_settings", {{"pane", "不存在的页"}}},
      {"prefs_get", nlohmann::json::object()},
      {"config_defaults", nlohmann::json::object()},
      {"models_list", nlohmann::json::object()},
      {"prefs_set", {{"patch", {{"theme", "dark"}}}}},
      {"autostart_get", nlohmann::json::object()},
      {"autostart_set", {{"enabled", false}}},
      {"logs_export", nlohmann::json::object()},
      {"shortcuts_get", nlohmann::json::object()},
      {"shortcuts_set", {{"id", "overlay.toggleVisible"}, {"accelerator", "CmdOrControl+Shift+H"}}},
      {"shortcuts_set", {{"id", "不存在的热键"}, {"accelerator", "CmdOrControl+Shift+H"}}},
  };
  for (const auto& [name, args] : commands) {
    auto r = router.call(name, args);
    if (r) {
      log()->info("冒烟：命令成功 cmd={}", name);
    } else {
      log()->error("冒烟：命令失败：{} cmd={}", desktop::fmt_command_error(r.error()), name);
    }
  }
  // Loads the preferences afresh instead of using the prefs_set answer, so the log shows what a
  // later reader gets, including the fields the theme patch did not name.
  auto prefs = settings::load_prefs(os::known_folders());
  log()->info("冒烟：改 theme 之后的偏好（其余字段应与改之前一致） theme={} audio_source={} source_lang={} "
              "font_size={} endpoint_ms={}",
              settings::to_text(prefs.theme), settings::to_text(prefs.audio_source), prefs.source_lang, prefs.overlay.font_size,
              prefs.endpoint.trailing_silence_ms);
  // Comes last and is not followed by a stop, so a session that starts here is left running.
  auto started = router.call("session_start", session_args);
  if (started) {
    log()->info("冒烟（真实命令路径）：session_start 成功");
  } else {
    log()->error("冒烟（真实命令路径）：session_start 失败：{}", desktop::fmt_command_error(started.error()));
  }
}

// Calls the session service directly, without the router, and builds a typed config from the
// defaults plus the environment. The smoke route sends JSON instead.
void autostart_session(desktop::SessionService* session) {
  const auto device = device_from_env();
  const auto source = source_from_env();
  auto lang = os::env("QUILLMERE_SOURCE_LANG");
  auto engine_text = os::env("QUILLMERE_TRANSLATE");
  log()->info("QUILLMERE_AUTOSTART 已设置，自动开始转写 source={} device={}", settings::to_text(source), device.value_or("None"));
  settings::SessionConfig config;
  config.asr = settings::default_asr_config();
  config.translate = settings::default_translate_config();
  // Just "zh" and "en" are accepted, in exactly that spelling; an unset variable or another value
  // such as "ja" falls back to "en".
  config.translate.source_lang = lang && (*lang == "zh" || *lang == "en") ? *lang : "en";
  // The match is exact as well: "off" and "mock" select those engines, while unset, "OFF" or other
  // text selects LocalNmt.
  config.translate.engine = engine_text && *engine_text == "off"    ? settings::TranslateEngine::Off
                            : engine_text && *engine_text == "mock" ? settings::TranslateEngine::Mock
                                                                   : settings::TranslateEngine::LocalNmt;
  // make_session_service may return null, so this route has to check before it calls start.
  if (!session) {
    log()->error("自动开始转写失败：{}", "转写组件未就绪");
    return;
  }
  if (auto r = session->start(config, source, device); !r) {
    log()->error("自动开始转写失败：{}", r.error());
    return;
  }
  log()->info("自动开始转写：成功");
}

void run_start_routes(Application& app) {
  // Presence alone switches a route on: QUILLMERE_AUTOSTART=0 still starts a session.
  bool smoke = os::env("QUILLMERE_SMOKE_ROUTE").has_value();
  bool autostart = os::env("QUILLMERE_AUTOSTART").has_value();
  if (!smoke && !autostart) return;
  try {
    // Both routes share one thread and run in turn, so with both variables set the direct start
    // comes after the smoke route's session_start.
    base::NamedThread t("start-routes", [&app, smoke, autostart] {
      if (smoke) run_smoke_route(*app.router);
      if (autostart) autostart_session(app.session.get());
    });
    t.detach();
  } catch (const std::exception& e) {
    log()->error("启动路线线程启动失败：{}", e.what());
  }
}

}  // namespace app
