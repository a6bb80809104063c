#pragma once
// The page's commands: the one `dispatch` entry, the command table (name,
// handler, where it runs, time-out), its two routers, the command error
// convention, the link allow-list and the small utility and update commands.
//
//   desktop::Router router(desktop);              // "cmd-runtime" ×4, "cmd-timer"
//   router.start_command_workers();               // "cmd-quick", "cmd-session"
//   shell.set_ipc_handler([&](const shell::IpcRequest& r, shell::Reply reply) {
//     if (r.command != "dispatch") return false;
//     router.dispatch(r.args, std::move(reply));  // never runs the command on this thread
//     return true;
//   });
//
// Threads: `Router::dispatch` may be called from any thread and returns at
// once; every command runs on a router thread, never on the GTK main thread.
// Errors: CommandError (four cases, Chinese texts); the desktop's operations
// answer plain texts that the handlers wrap as `Failed`.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/base.h"
#include "desktop/desktop.h"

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

// ---------------------------------------------------------------- links

// The allow-list test: the URL begins with an entry and ends there, or the
// entry ends with "/", or a "/" follows. URLs holding dot segments (raw or
// percent-encoded), backslashes, white space, control characters or an "@"
// are refused whatever they begin with.
bool is_allowed_url(const Links& links, std::string_view url);

// Fixed texts of app_info; its version is base::app_version().
inline constexpr std::string_view kAppName = "Quillmere";
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kArch = "x86_64";

// ---------------------------------------------------------------- routers

// The time-outs of the commands that run as jobs, by their table column.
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

// Every row, in the table's order.
std::span<const CommandRow> command_table();

// The synchronous router: runs the command on the calling thread.
CommandResult run_command(Desktop& d, std::string_view name, const nlohmann::json& args);
// The names the synchronous router knows, sorted.
std::vector<std::string_view> command_table_names();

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

}  // namespace desktop
