// The synchronous router: one handler per command name. Each handler reads
// its own arguments, calls one operation and turns its answer or failure into
// JSON or a CommandError.
#include <algorithm>

#include "desktop/commands/commands.h"
#include "logging/log.h"

namespace desktop {
namespace {

using json = nlohmann::json;
// What a command answers: an object keeps the key order it was written in.
using Value = nlohmann::ordered_json;

auto log() { return logging::logger("app_lib::commands"); }

// Gives nullptr both for a missing key and for arguments that are not an object. A key present
// with JSON null gives a pointer to that null, so callers test the type as well. The pointer
// reaches into `args` and lives no longer than it.
const json* arg(const json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// A value of the wrong type is reported as missing, the same as no value. An empty string passes,
// so a handler that cannot use one has to test for it.
tl::expected<std::string, CommandError> required_str(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (!v || !v->is_string()) return tl::unexpected(CommandError::missing(key));
  return v->get<std::string>();
}

// A value of the wrong type counts as absent and raises no error: {"path": 5} behaves like no path
// at all.
std::optional<std::string> optional_str(const json& args, std::string_view key) {
  const json* v = arg(args, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// There is no failure to report here: an absent or non-string source goes on as nullopt, and the
// settings function picks the source.
settings::AudioSourceKind parse_audio_source(const json& args) {
  return settings::audio_source_or_mic(optional_str(args, "source"));
}


// The choice between these two changes what the user reads: fmt_command_error puts "参数无效：" before
// an invalid text and shows a failed text as it is. A text given to failed() must therefore read
// as a complete message.
CommandResult failed(std::string text) { return tl::unexpected(CommandError::failed(std::move(text))); }
CommandResult invalid(std::string text) { return tl::unexpected(CommandError::invalid(std::move(text))); }

// A refusal by the models component is shown as an invalid argument, other model errors as a
// failed operation.
CommandError model_error(const models::ModelError& e) {
  return e.is_refusal() ? CommandError::invalid(e.message()) : CommandError::failed(e.message());
}

// This and models_of may return null when the component is not there, so callers test the pointer
// before use.
SessionService* session_of(Desktop& d) { return d.services().session; }
models::Models* models_of(Desktop& d) { return d.services().models; }
constexpr std::string_view kNoSession = "转写组件未就绪";
constexpr std::string_view kNoModels = "模型组件未就绪";

// ---- preferences and settings (in-memory values of the settings records: keys sorted)

CommandResult cmd_app_info(Desktop& d, const json&) { return app_info(d); }
CommandResult cmd_prefs_get(Desktop& d, const json&) { return settings::prefs_to_json_value(settings::load_prefs(d.folders())); }

CommandResult cmd_prefs_set(Desktop& d, const json& args) {
  // Shape is checked first, then values, then the patch is saved; a fault in the first two is the
  // caller's (invalid), one in saving is failed. Validation has to come before the save because
  // the patch is moved away there. The answer is the preferences as saved, not the patch that was
  // sent.
  auto patch = settings::prefs_patch_arg(args);
  if (!patch) return invalid(patch.error());
  if (auto ok = settings::validate_prefs_patch(*patch); !ok) return invalid(ok.error());
  auto saved = settings::update_prefs_patch(d.folders(), std::move(*patch));
  if (!saved) return failed(saved.error());
  return settings::prefs_to_json_value(*saved);
}

CommandResult cmd_prefs_reset(Desktop& d, const json&) {
  auto saved = settings::update_prefs_replace(d.folders(), settings::default_prefs());
  if (!saved) return failed(saved.error());
  return settings::prefs_to_json_value(*saved);
}

CommandResult cmd_config_defaults(Desktop&, const json&) { return config_defaults(); }

// ---- links and folders

CommandResult launched(tl::expected<void, std::string> r, std::string_view label) {
  // The label only completes the failure text: "链接" gives "无法打开链接：" followed by the reason.
  // Success answers JSON null.
  if (!r) return failed("无法打开" + std::string(label) + "：" + r.error());
  return Value(nullptr);
}

CommandResult cmd_open_url(Desktop& d, const json& args) {
  auto url = required_str(args, "url");
  if (!url) return tl::unexpected(url.error());
  // The address comes from the page, so it has to pass the link rules before the launcher sees it.
  // The two commands below take theirs from the services' own links and skip this test.
  if (!is_allowed_url(d.services().links, *url)) return invalid("拒绝打开非项目链接：" + *url);
  return launched(d.services().launcher->open_url(*url), "链接");
}

CommandResult cmd_open_repo(Desktop& d, const json&) {
  // The repository page is the first entry of the allow list, so the order of that list matters
  // and it must not be empty.
  return launched(d.services().launcher->open_url(d.services().links.allow_list.front()), "浏览器");
}

CommandResult cmd_open_sponsor(Desktop& d, const json&) {
  return launched(d.services().launcher->open_url(d.services().links.sponsor), "浏览器");
}

CommandResult cmd_reveal_path(Desktop& d, const json& args) {
  auto given = optional_str(args, "path");
  if (given) {
    // Such a name exists nowhere; the system would look up the part before a NUL.
    if (auto problem = base::utf8::path_text_problem(*given); !problem.empty()) return failed("路径不存在：" + base::utf8::lossy(*given));
  }
  // Without a usable "path" the log folder is shown. An empty string counts as given and goes to
  // reveal_path as an empty path.
  std::filesystem::path path = given ? std::filesystem::path(*given) : d.log_dir();
  if (auto r = reveal_path(d, path); !r) return tl::unexpected(r.error());
  return Value(nullptr);
}

CommandResult cmd_logs_export(Desktop& d, const json&) {
  auto exported = logging::export_logs(d.folders(), d.log_dir());
  if (!exported) return failed(exported.error());
  return Value{{"path", exported->string()}};
}

// ---- models

CommandResult cmd_models_list(Desktop& d, const json&) {
  auto* m = models_of(d);
  if (!m) return failed(std::string(kNoModels));
  return models::to_json(m->build_models_list());
}

CommandResult cmd_model_download(Desktop& d, const json& args) {
  auto id = required_str(args, "modelId");
  if (!id) return tl::unexpected(id.error());
  auto* m = models_of(d);
  if (!m) return failed(std::string(kNoModels));
  // The id answered here is what model_cancel expects as "jobId"; the model id will not do there.
  auto job = m->start_download(*id);
  if (!job) return tl::unexpected(model_error(job.error()));
  return Value{{"jobId", *job}};
}

CommandResult cmd_model_cancel(Desktop& d, const json& args) {
  auto id = required_str(args, "jobId");
  if (!id) return tl::unexpected(id.error());
  auto* m = models_of(d);
  if (!m) return failed(std::string(kNoModels));
  // The result of the cancel call is part of the answer, so a job that could not be cancelled does
  // not reject the page's promise.
  return Value{{"cancelled", m->cancel_download(*id)}};
}

CommandResult cmd_model_remove(Desktop& d, const json& args) {
  auto id = required_str(args, "modelId");
  if (!id) return tl::unexpected(id.error());
  auto* m = models_of(d);
  if (!m) return failed(std::string(kNoModels));
  if (auto r = m->remove_model(*id); !r) return tl::unexpected(model_error(r.error()));
  // Built after the removal, so the page gets the new list without asking again.
  return models::to_json(m->build_models_list());
}

CommandResult cmd_model_select(Desktop& d, const json& args) {
  auto id = required_str(args, "modelId");
  if (!id) return tl::unexpected(id.error());
  auto* m = models_of(d);
  if (!m) return failed(std::string(kNoModels));
  auto list = m->select_model(*id);
  if (!list) {
    // Selection has its own error type, so model_error does not fit: InvalidArgs maps to invalid
    // and any other kind to failed.
    return tl::unexpected(list.error().kind == models::SelectError::Kind::InvalidArgs
                              ? CommandError::invalid(list.error().text)
                              : CommandError::failed(list.error().text));
  }
  return models::to_json(*list);
}

CommandResult cmd_model_open_dir(Desktop& d, const json&) {
  auto* m = models_of(d);
  if (!m) return failed(std::string(kNoModels));
  // The folder is obtained first; if that fails, the launcher is not called.
  auto dir = m->ensure_user_models_dir();
  if (!dir) return failed(dir.error());
  return launched(d.services().launcher->open_folder(*dir), "模型目录");
}

// ---- session

CommandResult cmd_session_start(Desktop& d, const json& args) {
  auto config = settings::session_config_arg(args);
  if (!config) return invalid(config.error());
  std::optional<std::string> device;
  // An empty device name means the same as none: both leave `device` unset.
  if (auto dev = optional_str(args, "device"); dev && !dev->empty()) device = *dev;
  const auto source = parse_audio_source(args);
  // The endpoint settings come from the saved preferences, whatever the page's config held, and
  // are clamped. This has to happen before the log line and start(), which both use the result.
  config->asr.endpoint = settings::clamp_endpoint(settings::load_prefs(d.folders()).endpoint);
  const auto& t = config->translate;
  // Written before the session is looked up, so the line also appears for a start that then fails.
  // The target language is derived from the source: "zh" gives "en", and any other source, such as
  // "ja", gives "zh".
  log()->info("会话配置已解析（缺省字段已用默认值补齐） source_lang={} target_lang={} zh_script={} engine={} "
              "trailing_silence_ms={} max_utterance_ms={}",
              logging::log_field(t.source_lang), t.source_lang == "zh" ? "en" : "zh", settings::to_text(t.zh_script),
              settings::to_text(t.engine), config->asr.endpoint.trailing_silence_ms,
              config->asr.endpoint.max_utterance_ms);
  auto* s = session_of(d);
  if (!s) return failed(std::string(kNoSession));
  if (auto r = s->start(*config, source, device); !r) return failed(r.error());
  // The view borrows from `device`, which has to stay alive and unchanged until the preferences
  // are saved.
  std::optional<std::string_view> dev_view;
  if (device) dev_view = *device;
  // Saved only after a successful start, so a source or device that did not work is not
  // remembered. The session is already running here, which is why a failed save is logged and the
  // command still succeeds.
  if (auto saved = settings::update_prefs_audio_source(d.folders(), source, dev_view); !saved) {
    log()->error("偏好保存失败，本次设置不会被记住：{}", saved.error());
  }
  return Value("capturing");
}

CommandResult cmd_session_stop(Desktop& d, const json&) {
  auto* s = session_of(d);
  if (!s) return failed(std::string(kNoSession));
  if (auto r = s->stop(); !r) return failed(r.error());
  return Value("ready");
}

CommandResult cmd_session_status(Desktop& d, const json&) {
  auto* s = session_of(d);
  // With no session component this answers an idle record instead of an error, and
  // session_snapshot likewise gives an empty array. A page can thus ask for the state at any time,
  // while commands that act on the session fail.
  if (!s) return Value{{"status", "ready"}, {"device", nullptr}, {"deviceSampleRate", nullptr}, {"error", nullptr}};
  return s->status();
}

CommandResult cmd_session_snapshot(Desktop& d, const json&) {
  auto* s = session_of(d);
  if (!s) return Value::array();
  return s->snapshot();
}

CommandResult cmd_session_clear(Desktop& d, const json&) {
  auto* s = session_of(d);
  if (!s) return failed(std::string(kNoSession));
  s->clear();
  return Value(nullptr);
}

// The path comes from the page: only an absolute file path in an existing
// folder is written, and a name the page did not confirm is never overwritten.
tl::expected<std::filesystem::path, CommandError> export_target(const std::string& text) {
  namespace fs = std::filesystem;
  // The system would cut the name at a NUL and write another file.
  if (auto problem = base::utf8::path_text_problem(text); !problem.empty()) {
    // nlohmann's dump() throws on invalid UTF-8 by default, so the message carries a lossy copy of
    // the name.
    return tl::unexpected(CommandError::failed("写入 " + base::utf8::lossy(text) + " 失败：" + std::string(problem)));
  }
  fs::path path(text);
  std::error_code ec;
  // Relative names would depend on the process's working directory. The shell's tilde is not
  // expanded either, so "~/a.md" is refused as well.
  if (text.empty() || !path.is_absolute()) return tl::unexpected(CommandError::invalid("导出路径必须是绝对路径：" + text));
  // With an error code the test does not throw: a parent that cannot be examined reads as no
  // folder and is refused.
  if (!fs::is_directory(path.parent_path(), ec)) {
    return tl::unexpected(CommandError::invalid("导出位置的文件夹不存在：" + path.parent_path().string()));
  }
  if (fs::is_directory(path, ec)) return tl::unexpected(CommandError::invalid("导出路径是一个文件夹：" + text));
  // For "/d/notes" the name tested is "/d/notes.md", and the command is refused if that exists.
  // The path goes back unchanged, without the suffix. A dot inside the name counts as an
  // extension: "/d/v1.2" has ".2" and skips this test.
  if (!path.has_extension()) {
    fs::path with_ext = path;
    with_ext += ".md";
    // symlink_status looks at the link itself, so a link whose target is gone still counts as an
    // existing file.
    if (fs::exists(fs::symlink_status(with_ext, ec))) {
      return tl::unexpected(
          CommandError::invalid("文件 " + with_ext.string() + " 已存在，且不是所选的文件名；请另选文件名"));
    }
  }
  return path;
}

CommandResult cmd_transcript_export(Desktop& d, const json& args) {
  std::string stamp = optional_str(args, "stamp").value_or("export");
  auto path = required_str(args, "path");
  if (!path) return tl::unexpected(path.error());
  // The target is checked before the session is looked up, so a bad path is reported even when the
  // session component is absent.
  auto target = export_target(*path);
  if (!target) return tl::unexpected(target.error());
  auto* s = session_of(d);
  if (!s) return failed(std::string(kNoSession));
  auto written = s->export_transcript(stamp, *target);
  if (!written) return failed(written.error());
  // The path answered is the one the export reports, which the page should show in place of the
  // one it sent.
  return Value{{"path", written->string()}};
}

CommandResult cmd_audio_devices(Desktop& d, const json& args) {
  auto* s = session_of(d);
  if (!s) return failed(std::string(kNoSession));
  auto list = s->devices(parse_audio_source(args));
  if (!list) return failed(list.error());
  return *list;
}

// ---- permissions (Linux has no privacy panes: the answers are fixed)

CommandResult cmd_permission_status(Desktop&, const json&) {
  return Value{{"microphone", "notApplicable"}, {"microphonePromptable", false}};
}

CommandResult cmd_permission_request_mic(Desktop&, const json&) {
  return Value{{"state", "notApplicable"}, {"timedOut", false}};
}

CommandResult cmd_permission_probe(Desktop& d, const json&) {
  auto* s = session_of(d);
  if (!s) return failed(std::string(kNoSession));
  // The probe is refused during a running session; the user has to stop it first.
  if (s->is_running()) return failed("正在转写中，请先停止再检测");
  return s->probe_system_audio();
}

CommandResult cmd_open_privacy_settings(Desktop&, const json& args) {
  // A missing pane is taken as "systemAudio". The two known names succeed without opening
  // anything, and other names are invalid.
  std::string pane = optional_str(args, "pane").value_or("systemAudio");
  if (pane == "microphone" || pane == "systemAudio") return Value(nullptr);
  return invalid("未知设置页 " + pane);
}

// ---- overlay

CommandResult text_result(tl::expected<Value, std::string> r) {
  // Adapts operations that report failure as plain text; the value is moved out to spare a copy of
  // the JSON.
  if (!r) return failed(r.error());
  return std::move(*r);
}

CommandResult cmd_overlay_toggle(Desktop& d, const json&) {
  auto r = d.overlay().toggle_visibility();
  if (!r) return failed(r.error());
  return Value(*r);
}

CommandResult cmd_overlay_visible(Desktop& d, const json&) { return Value(d.overlay().is_visible()); }

CommandResult cmd_overlay_set_mode(Desktop& d, const json& args) {
  const json* v = arg(args, "mode");
  if (!v || !v->is_string()) return tl::unexpected(CommandError::missing("mode"));
  auto mode = settings::overlay_mode_from_text(v->get<std::string>());
  // A missing or non-text mode was reported as missing above; a text that names no mode is quoted
  // back to the caller.
  if (!mode) return invalid("未知模式 " + v->get<std::string>());
  auto r = d.overlay().set_mode(*mode);
  if (!r) return failed(r.error());
  // The tray's lock check follows the mode the overlay returned, not the one requested, and only
  // after the change succeeded. Without this call the menu could show the old state.
  d.tray().sync_lock_check(*r);
  return Value(std::string(settings::to_text(*r)));
}

CommandResult cmd_overlay_config_get(Desktop& d, const json&) {
  return settings::overlay_config_to_json_value(d.overlay().config());
}

CommandResult cmd_overlay_config_set(Desktop& d, const json& args) {
  auto config = settings::overlay_config_arg(args);
  if (!config) return invalid(config.error());
  auto r = d.overlay().update_config(std::move(*config));
  if (!r) return failed(r.error());
  // A whole config can change the mode too, so the tray has to be synced here just as in
  // overlay_set_mode.
  d.tray().sync_lock_check(r->mode);
  return settings::overlay_config_to_json_value(*r);
}

CommandResult cmd_overlay_debug(Desktop& d, const json&) { return text_result(d.overlay().status()); }

// ---- hotkeys

CommandResult cmd_shortcuts_get(Desktop& d, const json&) { return d.hotkeys().list(); }

CommandResult cmd_shortcuts_set(Desktop& d, const json& args) {
  // Read before the accelerator, so a call lacking both is told about "id".
  auto id = required_str(args, "id");
  if (!id) return tl::unexpected(id.error());
  auto accelerator = required_str(args, "accelerator");
  if (!accelerator) return tl::unexpected(accelerator.error());
  return text_result(d.hotkeys().rebind(*id, *accelerator));
}

CommandResult cmd_hotkey_failures(Desktop& d, const json&) {
  // Starts as an array so that no failures gives [] and not null.
  Value out = Value::array();
  for (const auto& f : d.hotkeys().failures()) {
    out.push_back(Value{{"id", f.id}, {"accelerator", f.accelerator}, {"label", f.label}});
  }
  return out;
}

// ---- launch at login

CommandResult cmd_autostart_get(Desktop& d, const json&) {
  auto on = d.shell().autostart().is_enabled();
  // A state that cannot be read is shown as off, not as an error.
  return Value{{"enabled", on.value_or(false)}};
}

CommandResult cmd_autostart_set(Desktop& d, const json& args) {
  const json* v = arg(args, "enabled");
  // Only a JSON boolean will do: 1 or "true" is reported as missing.
  if (!v || !v->is_boolean()) return tl::unexpected(CommandError::missing("enabled"));
  auto& service = d.shell().autostart();
  auto r = v->get<bool>() ? service.enable() : service.disable();
  if (!r) return failed("设置开机自启失败：" + r.error().text);
  // The state is read again after the change, so the page sees what the service now reports and
  // not an echo of its request.
  return Value{{"enabled", service.is_enabled().value_or(false)}};
}

// ---- restart

CommandResult cmd_update_restart(Desktop& d, const json&) {
  log()->info("正在重启以应用更新");
  // The installed version lives beside the running one: the restart runs the
  // program `current` points at, not this process's own file.
  if (const auto& get = d.services().updater) {
    // The program has to be set before restart() is called. With no updater getter, or one that
    // yields nothing, this step is skipped and the shell's restart program is left as it was.
    if (auto u = get()) d.shell().set_restart_program((*u)->restart_program());
  }
  d.shell().restart();
  // The loop ends with its restart code and the process runs again; the page
  // that asked is gone by then, so what this answers reaches nobody.
  return Value(nullptr);
}

// These two have rows marked Where::Update, which run_command refuses, so they are reached through
// the row and not by that function.
CommandResult cmd_update_check(Desktop& d, const json&) { return update_check(d); }
CommandResult cmd_update_install(Desktop& d, const json&) { return update_install(d); }

// Names compared byte for byte; any other spelling is no command.
constexpr CommandRow kCommands[] = {
    {"app_info", cmd_app_info},
    {"prefs_get", cmd_prefs_get},
    {"prefs_set", cmd_prefs_set},
    {"prefs_reset", cmd_prefs_reset},
    {"config_defaults", cmd_config_defaults},
    {"open_url", cmd_open_url},
    {"open_repo", cmd_open_repo},
    {"open_sponsor", cmd_open_sponsor},
    {"reveal_path", cmd_reveal_path},
    {"logs_export", cmd_logs_export},
    {"models_list", cmd_models_list, Where::Quick, &RouteTimeouts::models_list},
    {"model_download", cmd_model_download},
    {"model_cancel", cmd_model_cancel},
    {"model_remove", cmd_model_remove, Where::Quick, &RouteTimeouts::model_remove},
    {"model_select", cmd_model_select},
    {"model_open_dir", cmd_model_open_dir},
    {"session_start", cmd_session_start, Where::Session, &RouteTimeouts::session_start},
    {"session_stop", cmd_session_stop},
    {"session_status", cmd_session_status},
    {"session_snapshot", cmd_session_snapshot},
    {"session_clear", cmd_session_clear},
    {"transcript_export", cmd_transcript_export},
    {"audio_devices", cmd_audio_devices},
    {"permission_status", cmd_permission_status},
    {"permission_request_mic", cmd_permission_request_mic, Where::Quick, &RouteTimeouts::permission_request_mic},
    {"permission_probe_system_audio", cmd_permission_probe, Where::Quick, &RouteTimeouts::permission_probe_system_audio},
    {"open_privacy_settings", cmd_open_privacy_settings},
    {"overlay_toggle", cmd_overlay_toggle},
    {"overlay_visible", cmd_overlay_visible},
    {"overlay_set_mode", cmd_overlay_set_mode},
    {"overlay_config_get", cmd_overlay_config_get},
    {"overlay_config_set", cmd_overlay_config_set},
    {"overlay_debug", cmd_overlay_debug},
    {"shortcuts_get", cmd_shortcuts_get},
    {"shortcuts_set", cmd_shortcuts_set},
    {"hotkey_failures", cmd_hotkey_failures},
    {"autostart_get", cmd_autostart_get},
    {"autostart_set", cmd_autostart_set},
    {"update_check", cmd_update_check, Where::Update},
    {"update_install", cmd_update_install, Where::Update},
    {"update_restart", cmd_update_restart},
};

}  // namespace

// Finds the update commands too, so a caller that must not run them has to look at `where` itself,
// as run_command does. The pointer goes into the constant table and stays valid for the life of
// the program; an unknown name gives nullptr.
const CommandRow* find_command(std::string_view name) {
  for (const auto& row : kCommands) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// Lists the names run_command accepts, in byte order and not in table order, so moving a row does
// not change the result.
std::vector<std::string_view> command_table_names() {
  std::vector<std::string_view> names;
  for (const auto& row : kCommands) {
    if (row.where != Where::Update) names.push_back(row.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Unlike command_table_names, this includes the update rows and keeps the order they are written
// in.
std::span<const CommandRow> command_table() { return kCommands; }

CommandResult run_command(Desktop& d, std::string_view name, const nlohmann::json& args) {
  // The update commands are the asynchronous router's: unknown here.
  const CommandRow* row = find_command(name);
  if (!row || row->where == Where::Update) return tl::unexpected(CommandError::unknown(name));
  // Runs on the calling thread and returns when the handler does. Apart from the update test,
  // neither the row's place nor its timeout is applied here, so a caller that needs them has to
  // act on the row itself.
  return row->handler(d, args);
}

}  // namespace desktop
