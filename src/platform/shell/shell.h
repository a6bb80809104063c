#pragma once
// The desktop shell layer: windows with web pages, the page↔native bridge,
// the tray, global hotkeys, launch at login and the single-instance guard.
//
//   auto shell = shell::make_gtk_shell(argc, argv);          // or make_headless_shell()
//   shell->set_ipc_handler([](const shell::IpcRequest& r, shell::Reply reply) {
//     if (r.command != "dispatch") return false;             // declined: "not found"
//     reply(nlohmann::ordered_json("ok"));
//     return true;
//   });
//   shell->set_setup_hook([&] { /* windows exist; main thread */ });
//   int code = shell->run(std::move(config), [&](shell::RunEvent& e) { ... });
//
// Threads: `run` and every callback the shell makes (IPC handler, window and
// run events, tray, hotkeys, second launch, setup hook) happen on the main
// thread. `post`, `emit` and `exit` may be called from any thread; window,
// tray and hotkey operations only on the main thread (use `run_on_main`).
//
// Errors: ShellError, a text from the platform translated once, here.
//
// Values: answers and event payloads are ordered JSON values; the pages get
// their object keys in the order the program wrote them.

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
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace shell {

struct ShellError {
  std::string text;
};

// The exit code that asks for a restart; an exit request with it cannot be
// refused.
inline constexpr int kRestartExitCode = 2147483647;

// The custom scheme our own pages are served from: quillmere://localhost/<path>.
inline constexpr std::string_view kScheme = "quillmere";
inline constexpr std::string_view kOrigin = "quillmere://localhost";

// One window as the application context describes it (logical pixels).
struct WindowConfig {
  std::string label;
  std::string url;    // application-relative page, e.g. "index.html"
  std::string title;  // empty: the shell's default title
  int width = 800;
  int height = 600;
  std::optional<int> min_width{};
  std::optional<int> min_height{};
  bool resizable = true;
  bool visible = true;
  bool focus = true;      // takes focus when created
  bool focusable = true;  // can take keyboard focus at all
  bool decorations = true;
  bool transparent = false;
  bool shadow = true;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  // The page loads once another window's page has reported its first paint
  // (or after a few seconds without one), so that it does not share the web
  // process's start-up with the page the user waits for.
  bool load_after_first_paint = false;
  // What the window shows until its page paints: the page's own background
  // in the palette the page will take, so that the first frames are neither
  // GTK's nor WebKit's light default. Colours as "#rrggbb"; `dark` unset
  // follows the desktop's light/dark preference as the page's
  // prefers-color-scheme does.
  struct Background {
    std::string dark_color;
    std::string light_color;
    std::optional<bool> dark{};
  };
  std::optional<Background> background{};
};

// Embedded files by path key ("/index.html"); answers decompressed bytes.
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  virtual std::optional<std::string> get(std::string_view path) const = 0;
};

// What a window's page may call besides "dispatch". Command keys look like
// "plugin:window|start_dragging"; window patterns are labels ("*" matches all).
struct PermissionEntry {
  std::vector<std::string> windows;
  std::optional<std::uint64_t> scope;
};
struct PermissionScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};
struct Permissions {
  std::map<std::string, std::vector<PermissionEntry>> allowed;
  std::map<std::string, std::vector<PermissionEntry>> denied;
  std::map<std::uint64_t, PermissionScope> scopes;

  // The entries of `command` that grant it to `window`; empty when refused.
  std::vector<const PermissionEntry*> grants(std::string_view command,
                                             std::string_view window) const;
  // True when `event` may be listened to by `window`: every scoped grant of
  // "plugin:event|listen" must allow it ({"event": "family://*"} patterns).
  bool may_listen(std::string_view window, std::string_view event) const;
};

// Everything the shell needs before any of the program's code runs.
struct ShellConfig {
  std::string identifier;    // "com.quillmere.desktop"
  std::string product_name;  // also the default window title
  std::string version;
  std::vector<WindowConfig> windows;  // created in order when the loop is ready
  std::shared_ptr<const AssetSource> assets;
  Permissions permissions;
  // Sent with every page response; empty sends none.
  std::string content_security_policy;
  // Hold the single-instance guard; a second launch then hands over and exits.
  bool single_instance = true;
  // The windows' picture (PNG); empty: the themed icon named after the program.
  std::filesystem::path icon;
  // How long a page that loads after another's first paint waits for that
  // report before it loads anyway.
  std::chrono::milliseconds deferred_page_wait{3000};
};

// --- the bridge ---------------------------------------------------------------

struct IpcRequest {
  std::string window;  // label of the calling window
  std::string command;
  nlohmann::json args;
};
// Resolves (value) or rejects (error value) the page's promise; call once,
// from any thread.
using Reply = std::function<void(tl::expected<nlohmann::ordered_json, nlohmann::ordered_json>)>;
// Returns false to decline: the page then gets the shell's "not found" error.
using IpcHandler = std::function<bool(const IpcRequest&, Reply)>;

// --- events -------------------------------------------------------------------

enum class RunEventKind { Ready, ExitRequested, Exit };

struct RunEvent {
  RunEventKind kind;
  int exit_code = 0;  // ExitRequested and Exit
  // Only meaningful for ExitRequested; ignored for kRestartExitCode.
  void refuse() { refused = true; }
  bool refused = false;
};
using RunEventHandler = std::function<void(RunEvent&)>;

enum class WindowEventKind { CloseRequested, Focused, Unfocused, Destroyed };

struct WindowEvent {
  WindowEventKind kind;
  void refuse() { refused = true; }  // CloseRequested only
  bool refused = false;
};

class Window;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;

// --- windows and monitors -------------------------------------------------------

struct Position {
  int x = 0;
  int y = 0;
};
struct Size {
  int width = 0;
  int height = 0;
};
struct Monitor {
  std::string name;
  Position position;  // logical pixels
  Size size;
  Position work_area_position;
  Size work_area_size;
  double scale_factor = 1.0;
  bool primary = false;  // the display's primary monitor
};

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  virtual tl::expected<void, ShellError> show() = 0;
  virtual tl::expected<void, ShellError> hide() = 0;
  virtual tl::expected<void, ShellError> unminimize() = 0;
  virtual tl::expected<void, ShellError> set_focus() = 0;
  virtual bool is_visible() const = 0;
  virtual bool is_minimized() const = 0;
  virtual tl::expected<void, ShellError> set_always_on_top(bool on) = 0;
  // Click-through: mouse input passes to whatever lies below.
  virtual tl::expected<void, ShellError> set_ignore_cursor_events(bool ignore) = 0;
  virtual tl::expected<void, ShellError> set_position(Position p) = 0;
  virtual tl::expected<void, ShellError> set_size(Size s) = 0;
  virtual tl::expected<Position, ShellError> outer_position() const = 0;
  virtual tl::expected<Size, ShellError> inner_size() const = 0;
  virtual double scale_factor() const = 0;
  virtual std::optional<Monitor> current_monitor() const = 0;
};

// --- tray, hotkeys, launch at login ----------------------------------------------

struct TrayItem {
  std::string id;
  std::string text;
  bool checkable = false;
  bool checked = false;
  bool separator_before = false;
};
struct TrayConfig {
  std::string id;       // "quillmere-tray"
  std::string tooltip;
  std::filesystem::path icon;  // PNG; empty: the themed application icon
  std::vector<TrayItem> items;
};
class Tray {
 public:
  virtual ~Tray() = default;
  virtual tl::expected<void, ShellError> set_checked(std::string_view item, bool checked) = 0;
  virtual tl::expected<void, ShellError> set_enabled(std::string_view item, bool enabled) = 0;
  // The check mark of a check item (a click flips it before the menu callback runs).
  virtual tl::expected<bool, ShellError> checked(std::string_view item) const = 0;
};
struct TrayHandlers {
  std::function<void(const std::string& item)> on_menu;
  std::function<void()> on_activate;  // left click, where the tray reports one
};

using HotkeyId = std::uint64_t;

class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual tl::expected<bool, ShellError> is_enabled() const = 0;
  virtual tl::expected<void, ShellError> enable() = 0;
  virtual tl::expected<void, ShellError> disable() = 0;
};

// --- managed states ---------------------------------------------------------------

// Values registered once by type and looked up by type for the life of the
// process. Asking for a type never registered is a programming error.
class States {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    return slots_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    auto it = slots_.find(std::type_index(typeid(T)));
    if (it == slots_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> slots_;
};

// --- the shell ----------------------------------------------------------------------

class Shell {
 public:
  virtual ~Shell() = default;

  // Assembly: before `run`.
  virtual void set_ipc_handler(IpcHandler handler) = 0;
  virtual void set_window_event_handler(WindowEventHandler handler) = 0;
  virtual void set_setup_hook(std::function<void()> hook) = 0;
  virtual void set_second_instance_handler(
      std::function<void(std::vector<std::string> args, std::string cwd)> handler) = 0;
  // The system asks the process to end (SIGTERM, SIGINT, session logout).
  // Without a handler the shell asks itself to exit with code 0.
  virtual void set_terminate_handler(std::function<void()> handler) = 0;
  // Extra bridge commands ("plugin:aptabase|track_event"); permissions still apply.
  virtual void add_plugin_command(std::string key, IpcHandler handler) = 0;
  States& states() { return states_; }

  // Runs the event loop on the calling (main) thread until the process is to
  // end; answers the exit code. A restart re-executes the program and only
  // returns when that fails.
  virtual tl::expected<int, ShellError> run(ShellConfig config, RunEventHandler on_run_event) = 0;

  // From any thread. False once the loop has ended.
  virtual bool post(std::function<void()> task) = 0;
  // Runs inline when called on the main thread, else posts and waits; false
  // when the loop has ended.
  virtual bool run_on_main(const std::function<void()>& task) = 0;
  virtual bool on_main_thread() const = 0;
  // Asks the loop to exit (the request may be refused). From any thread.
  virtual void exit(int code) = 0;
  virtual void restart() { exit(kRestartExitCode); }
  // The program file a restart executes instead of this process's own (an
  // installed update lives in another folder than the running version).
  // From any thread, before `restart`.
  void set_restart_program(std::filesystem::path program) {
    std::lock_guard lock(restart_program_mutex_);
    restart_program_ = std::move(program);
  }
  std::optional<std::filesystem::path> restart_program() const {
    std::lock_guard lock(restart_program_mutex_);
    return restart_program_;
  }

  // Sends `event` with `payload` to every window's listeners. From any thread.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Main thread only.
  virtual Window* window(std::string_view label) = 0;
  virtual std::vector<Monitor> monitors() const = 0;
  virtual tl::expected<std::unique_ptr<Tray>, ShellError> create_tray(TrayConfig config,
                                                                      TrayHandlers handlers) = 0;
  // Accelerators in the canonical form ("Ctrl+Shift+L", see accelerator.h).
  virtual tl::expected<HotkeyId, ShellError> register_hotkey(std::string_view accelerator,
                                                             std::function<void()> handler) = 0;
  virtual void unregister_hotkey(HotkeyId id) = 0;
  virtual Autostart& autostart() = 0;

 private:
  States states_;
  mutable std::mutex restart_program_mutex_;
  std::optional<std::filesystem::path> restart_program_;
};

// GTK 3 + WebKitGTK; forces the X11 backend. argv[0] and the arguments are
// handed to a running instance on a second launch and used for a restart.
std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv);

// --- helpers shared by the implementations (exposed for tests) -------------------

// MIME type by file extension, for served assets.
std::string mime_type_for(std::string_view path);

// True for a URL of our own scheme and origin.
bool is_own_origin(std::string_view url);

// The file a save dialog's answer stands for: `chosen` with `extension` (the
// chosen filter's, without the dot) appended when the chosen name has none.
// The dialog asks about overwriting this path, so the user confirms the file
// that is then written.
std::filesystem::path with_filter_extension(const std::filesystem::path& chosen,
                                            std::string_view extension);

// The XDG autostart entry that launches `exec` at login.
std::string autostart_desktop_entry(std::string_view name, const std::filesystem::path& exec);

}  // namespace shell

// --- the headless implementation for tests -----------------------------------------

namespace shell {

// Windows are records, the main-thread queue is pumped by the test, pages are
// simulated by calling the bridge directly. Single-threaded apart from `post`,
// `emit` and `exit`, which may come from any thread.
class HeadlessShell : public Shell {
 public:
  struct WindowRecord {
    WindowConfig config;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool click_through = false;
    bool always_on_top = false;
    bool closed = false;
    Position position;
    Size size;
  };
  struct Delivered {
    std::string window;
    std::string event;
    nlohmann::ordered_json payload;
  };

  // Creates the windows, runs the setup hook and passes Ready on, like the
  // real loop becoming ready; then returns. Exit requests arrive through pump().
  virtual tl::expected<void, ShellError> start(ShellConfig config, RunEventHandler on_run_event) = 0;
  // Runs queued main-thread tasks (and those they queue); answers how many.
  virtual std::size_t pump() = 0;
  // Set once the loop has ended.
  virtual std::optional<int> exit_code() const = 0;
  virtual bool restart_requested() const = 0;

  virtual const WindowRecord* record(std::string_view label) const = 0;
  virtual void minimize(std::string_view label) = 0;
  // The system close button; answers true when the window actually closed.
  virtual bool request_close(std::string_view label) = 0;

  // A page call through the bridge; the reply is pumped until it arrives.
  virtual tl::expected<nlohmann::ordered_json, nlohmann::ordered_json> call(std::string_view window,
                                                                            std::string_view command,
                                                                            nlohmann::json args) = 0;
  // A message text as a page posts it ({id, cmd, args}), through the same
  // reading as the real shell's; the answer is pumped until it arrives.
  // Nothing: the text carried no call, so nothing answers it.
  virtual std::optional<tl::expected<nlohmann::ordered_json, nlohmann::ordered_json>> post_message(
      std::string_view window, std::string_view text) = 0;
  // Events that reached a listener of each window, in order.
  virtual std::vector<Delivered> delivered() const = 0;
  // Every emit, whether or not anyone listened.
  virtual std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted() const = 0;

  virtual void second_launch(std::vector<std::string> args, std::string cwd) = 0;
  virtual void terminate() = 0;
  virtual bool press_hotkey(std::string_view accelerator) = 0;
  virtual bool click_tray_item(std::string_view item) = 0;
  virtual std::optional<bool> tray_checked(std::string_view item) const = 0;
  // The answer the next save dialog gives (nullopt: cancelled).
  virtual void set_save_dialog_answer(std::optional<std::string> path) = 0;
  // Drag requests the pages made, as "<window>:move" or "<window>:resize:<dir>".
  virtual std::vector<std::string> drags() const = 0;
  virtual void set_monitors(std::vector<Monitor> monitors) = 0;
};

std::unique_ptr<HeadlessShell> make_headless_shell();

}  // namespace shell
