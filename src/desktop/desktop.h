#pragma once
// Commands and desktop integration: the page's one command `dispatch` and its
// two routers, the command error convention, the small desktop commands, the
// overlay window's control and geometry, the global hotkeys and the tray.
//
//   desktop::Desktop d(services);                 // holds the overlay, the hotkeys, the tray
//   desktop::Router router(d);                    // "cmd-runtime" ×4, "cmd-timer"
//   router.start_command_workers();               // "cmd-quick", "cmd-session"
//   shell.set_ipc_handler([&](const shell::IpcRequest& r, shell::Reply reply) {
//     if (r.command != "dispatch") return false;
//     router.dispatch(r.args, std::move(reply));  // never runs the command on this thread
//     return true;
//   });
//   d.overlay().init(prefs.overlay, prefs.overlay_geometry);   // setup
//   desktop::build_tray(d);
//   desktop::register_hotkeys(d);
//
// Threads: `Router::dispatch` may be called from any thread and returns at
// once; every command runs on a router thread, never on the GTK main thread.
// Window, tray and hotkey calls hop to the main thread through the shell
// (`Shell::run_on_main`); preference saves and session calls never run there.
// Tray and hotkey actions are handed to the thread "desktop-actions" in order.
// Errors: CommandError (four cases, Chinese texts); the operations below
// answer plain texts that the router wraps as `Failed`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/base.h"
#include "models.h"
#include "os.h"
#include "settings.h"
#include "shell.h"
#include "telemetry.h"
#include "updater.h"
#include "overlay/overlay.h"

namespace desktop {

// ---------------------------------------------------------------- errors

enum class CommandErrorKind { UnknownCommand, InvalidArgs, Permission, Failed };

struct CommandError {
  CommandErrorKind kind = CommandErrorKind::Failed;
  std::string text;        // the name, the argument text, the message or the failure text
  std::string permission;  // Permission only

  static CommandError unknown(std::string_view name) { return {CommandErrorKind::UnknownCommand, std::string(name), {}}; }
  static CommandError invalid(std::string text) { return {CommandErrorKind::InvalidArgs, std::move(text), {}}; }
  static CommandError missing(std::string_view key) { return invalid("缺少 " + std::string(key)); }
  static CommandError failed(std::string text) { return {CommandErrorKind::Failed, std::move(text), {}}; }
};

// "未知命令：{}", "参数无效：{}", the message, the text.
std::string fmt_command_error(const CommandError& e);
// A JSON string of the display text; Permission: {kind, permission, message}.
nlohmann::ordered_json command_error_to_json(const CommandError& e);

// Answers keep the key order their records are written in: the record's own
// field order, or the sorted keys of the settings records' in-memory values.
using CommandResult = tl::expected<nlohmann::ordered_json, CommandError>;

// Texts of the router's own failures.
inline constexpr std::string_view kJobDied = "后台任务异常退出";
inline constexpr std::string_view kJobTimedOut = "后台任务超时，请重试";
inline constexpr std::string_view kWorkerGone = "命令执行线程已退出";

// ---------------------------------------------------------------- services the commands reach

// The live session, as the commands call it. Implemented over src/session by
// the application; tests give fakes.
class SessionService {
 public:
  virtual ~SessionService() = default;
  // source: "mic" | "loopback" | "mix"; failure: the session's text.
  virtual tl::expected<void, std::string> start(const settings::SessionConfig& config, std::string_view source,
                                                std::optional<std::string> device) = 0;
  virtual tl::expected<void, std::string> stop() = 0;
  // Waits at most `bound` for a teardown in progress; true when none is left.
  virtual bool wait_for_teardown(std::chrono::milliseconds bound) = 0;
  virtual bool is_running() = 0;
  virtual nlohmann::ordered_json status() = 0;    // {status, device, deviceSampleRate, error}
  virtual nlohmann::ordered_json snapshot() = 0;  // array of Segment
  virtual void clear() = 0;
  // The path written, or the failure text ("写入 {} 失败：{}").
  virtual tl::expected<std::filesystem::path, std::string> export_transcript(std::string_view stamp,
                                                                             const std::filesystem::path& path) = 0;
  // Array of AudioDevice, or the AudioError's display text.
  virtual tl::expected<nlohmann::ordered_json, std::string> devices(std::string_view source) = 0;
  virtual nlohmann::ordered_json probe_system_audio() = 0;  // SystemAudioProbe
};

// Hands things to the desktop: a web page to the browser, a path to the file
// manager. Never through a shell, never by a PATH search.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual tl::expected<void, std::string> open_url(std::string_view url) = 0;
  // Shows the file or folder selected in its folder; never opens or runs it.
  virtual tl::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
  // Opens a folder in the file manager.
  virtual tl::expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
};
// The real one: os::open_url / os::reveal_in_file_manager / os::open_folder.
std::unique_ptr<Launcher> make_system_launcher();

// The project's web addresses (build settings). The allow-list order is fixed:
// repository, home page, recogniser library, translation models' project,
// their model-hub organisation, Apache 2.0, CC BY 4.0.
struct Links {
  std::vector<std::string> allow_list;
  std::string sponsor;
};
Links default_links();

// The allow-list test: the URL begins with an entry and ends there, or the
// entry ends with "/", or a "/" follows. URLs holding dot segments (raw or
// percent-encoded), backslashes, white space, control characters or an "@"
// are refused whatever they begin with.
bool is_allowed_url(const Links& links, std::string_view url);

// Fixed texts of app_info; its version is base::app_version().
inline constexpr std::string_view kAppName = "Quillmere";
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kArch = "x86_64";

struct Services {
  shell::Shell* shell = nullptr;
  os::KnownFolders folders;
  models::Models* models = nullptr;
  SessionService* session = nullptr;
  telemetry::Telemetry* telemetry = nullptr;
  // The updater, or why there is none (answered inside "更新组件未就绪：{}").
  std::function<tl::expected<update::Updater*, std::string>()> updater;
  Launcher* launcher = nullptr;
  Links links = default_links();
  // The running executable, for builtAtMs; default /proc/self/exe.
  std::function<std::optional<std::filesystem::path>()> executable;
  // The application's residency operations (main thread: they post themselves).
  std::function<void()> reveal_main_window;
  std::function<void()> quit_app;
  // How long the tray's quit waits for a running session to be torn down.
  std::chrono::milliseconds quit_teardown_bound{3000};
};

// ---------------------------------------------------------------- hotkey failures

struct HotkeyFailure {
  std::string id;
  std::string accelerator;  // display form
  std::string label;
};

// ---------------------------------------------------------------- the desktop

class Desktop {
 public:
  explicit Desktop(Services services);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  const Services& services() const { return services_; }
  shell::Shell& shell() { return *services_.shell; }
  const os::KnownFolders& folders() const { return services_.folders; }

  // LogDir: set once logging has started.
  void set_log_dir(std::filesystem::path dir);
  std::filesystem::path log_dir() const;

  Overlay& overlay() { return overlay_; }

  // Emits to every window; from any thread.
  void emit(std::string_view event, const nlohmann::ordered_json& payload);

  // Hands a tray or hotkey action to "desktop-actions" (runs in order).
  void post_action(base::Task action);

  // Hotkeys: registrations held, and the failures of the start-up registration.
  struct Registration {
    std::string canonical;  // parsed form, see canonical_accelerator
    shell::HotkeyId id = 0;
  };
  std::mutex& hotkey_mutex() { return hotkey_mutex_; }
  std::vector<HotkeyFailure>& hotkey_failures_locked() { return hotkey_failures_; }
  std::map<std::string, Registration>& registrations() { return registrations_; }  // main thread only

  // The tray, once built (main thread only).
  std::unique_ptr<shell::Tray>& tray() { return tray_; }
  bool has_tray() const { return tray_built_.load(); }
  void mark_tray_built() { tray_built_ = true; }

  void stop_background();  // tests: ends the watcher and the action thread

 private:
  Services services_;
  mutable std::mutex log_dir_mutex_;
  std::filesystem::path log_dir_;
  Overlay overlay_;
  std::mutex hotkey_mutex_;
  std::vector<HotkeyFailure> hotkey_failures_;
  std::map<std::string, Registration> registrations_;
  std::unique_ptr<shell::Tray> tray_;
  std::atomic<bool> tray_built_{false};
  base::Channel<base::Task> actions_;
  base::NamedThread action_thread_;  // last: joins before the rest dies
};

// ---------------------------------------------------------------- routers

// Where a command runs and its time-out; nullopt for inline commands.
struct RouteTimeouts {
  std::chrono::milliseconds models_list{10000};
  std::chrono::milliseconds model_remove{60000};
  std::chrono::milliseconds permission_request_mic{40000};
  std::chrono::milliseconds permission_probe_system_audio{30000};
  std::chrono::milliseconds session_start{60000};
};

// The command table: every command once, with where the asynchronous router
// runs it. Inline: inside the dispatch task; Quick, Session: as a job on
// "cmd-quick" or "cmd-session" under its time-out; Update: on a thread of its
// own, and unknown to the synchronous router.
enum class Where { Inline, Quick, Session, Update };
struct CommandRow {
  std::string_view name;
  CommandResult (*handler)(Desktop&, const nlohmann::json&);
  Where where = Where::Inline;
  std::chrono::milliseconds RouteTimeouts::*timeout = nullptr;  // Quick and Session
};
// The row of `name` (matched exactly), or nullptr.
const CommandRow* find_command(std::string_view name);

// The synchronous router: runs the command on the calling thread.
CommandResult run_command(Desktop& d, std::string_view name, const nlohmann::json& args);
// The names the synchronous router knows, sorted.
std::vector<std::string_view> command_table_names();

// The commands the asynchronous router sends off the dispatch task: to a
// worker with a time-out, or (`runs_itself`) to a thread of its own that runs
// the update commands, which are not in the synchronous table.
struct RoutedCommand {
  std::string_view name;
  bool runs_itself = false;
};
std::vector<RoutedCommand> routed_commands();

// The update commands (run by the asynchronous router on their own thread).
CommandResult update_check(Desktop& d);
CommandResult update_install(Desktop& d);
bool update_in_progress();

class Router {
 public:
  using Answer = std::function<void(CommandResult)>;
  explicit Router(Desktop& d, RouteTimeouts timeouts = {}, std::size_t runtime_threads = 4);
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Starts "cmd-quick" then "cmd-session"; "启动 {} 失败：{}" when one cannot start.
  tl::expected<void, std::string> start_command_workers();
  // The `dispatch` entry: payload {name, args}; answers through `reply` once.
  // A payload without a text `name` or without `args` is refused at once with
  // the bridge's own error and not logged.
  void dispatch(const nlohmann::json& payload, shell::Reply reply);
  // Routes one command and calls `answer` once, from a router thread.
  void route(std::string name, nlohmann::json args, Answer answer);
  // Routes and waits (start routes): the same threads and time-outs.
  CommandResult call(std::string name, nlohmann::json args);

  // Tests: names of threads that ran jobs, in order.
  bool workers_started() const { return workers_started_.load(); }

 private:
  struct Pending;
  void run_inline(std::shared_ptr<Pending> p);
  void send_job(std::shared_ptr<Pending> p, bool session, std::chrono::milliseconds timeout);
  void timer_loop();
  static void worker_loop(std::shared_ptr<base::Channel<base::Task>> jobs);

  Desktop& d_;
  RouteTimeouts timeouts_;
  std::shared_ptr<base::Channel<base::Task>> runtime_;
  std::shared_ptr<base::Channel<base::Task>> quick_;
  std::shared_ptr<base::Channel<base::Task>> session_;
  std::atomic<bool> workers_started_{false};
  std::mutex timer_mutex_;
  std::condition_variable timer_cv_;
  std::multimap<std::chrono::steady_clock::time_point, std::weak_ptr<Pending>> deadlines_;
  bool timer_stop_ = false;
  std::vector<base::NamedThread> runtime_threads_;
  base::NamedThread timer_;
};

// ---------------------------------------------------------------- desktop utility commands

nlohmann::ordered_json app_info(const Desktop& d);
nlohmann::ordered_json config_defaults();
tl::expected<void, CommandError> reveal_path(Desktop& d, const std::filesystem::path& path);

// ---------------------------------------------------------------- hotkeys

// One parsed hotkey: modifiers and one key.
struct Hotkey {
  bool ctrl = false, alt = false, shift = false, super = false;
  std::string key;  // canonical key name ("L", "5", "F5", "Page_Up", …)
  bool operator==(const Hotkey&) const = default;
};
// The accelerator text as the service reads it: "+"-separated tokens, each
// trimmed and compared without case, modifiers first, one key last.
tl::expected<Hotkey, std::string> parse_accelerator(std::string_view text);
// "Ctrl+Shift+L": the form handed to the shell and compared.
std::string canonical_accelerator(const Hotkey& h);
// "CmdOrControl+Shift+L" → "CtrlShiftL"; "Super+K" → "SuperK".
std::string pretty_accelerator(std::string_view accelerator);

struct HotkeyAction {
  std::string_view id, label, default_accelerator;
};
const std::vector<HotkeyAction>& hotkey_actions();

void register_hotkeys(Desktop& d);
nlohmann::ordered_json list_hotkeys(Desktop& d);
tl::expected<nlohmann::ordered_json, std::string> rebind_hotkey(Desktop& d, std::string_view id, std::string_view accelerator);
std::vector<HotkeyFailure> hotkey_failures_snapshot(Desktop& d);
void hotkey_toggle_overlay_mode(Desktop& d);
void hotkey_toggle_overlay_visibility(Desktop& d);

// ---------------------------------------------------------------- tray

tl::expected<void, std::string> build_tray(Desktop& d);
// From the shell's menu callback (main thread): hands the action on.
void on_tray_menu_event(Desktop& d, const std::string& item);
void sync_tray_lock_check(Desktop& d, settings::OverlayMode mode);

}  // namespace desktop
