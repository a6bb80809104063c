// The shell for tests: windows are records, pages are simulated by calling
// the bridge, and the main-thread queue runs when the test pumps it.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <chrono>
#include <thread>

#include "platform/shell/accelerator.h"
#include "platform/shell/internal/bridge.h"
#include "platform/shell/shell.h"

namespace shell {
namespace {

// Windows, tray, hotkeys and autostart are kept as plain in-memory state, so a test can drive them
// and read back the result. One object acts both as the application's shell and as the host the
// bridge calls back into. Work reaches the main thread through a mutex-guarded queue; exit
// requests travel the same queue, and the first one accepted fixes the exit code and closes the
// queue to further work. Start the shell before addressing its windows, since that is where they
// are created from the config.
class HeadlessShellImpl;

class HeadlessWindow final : public Window {
 public:
  HeadlessWindow(HeadlessShellImpl& owner, WindowConfig config) : owner_(owner) {
    rec.config = std::move(config);
    rec.visible = rec.config.visible;
    // Focus at creation needs all three flags: a window configured with focus but created hidden
    // starts unfocused.
    rec.focused = rec.config.visible && rec.config.focus && rec.config.focusable;
    rec.always_on_top = rec.config.always_on_top;
    rec.size = {rec.config.width, rec.config.height};
  }
  const std::string& label() const override { return rec.config.label; }
  tl::expected<void, ShellError> show() override {
    if (auto e = alive(); !e) return e;
    rec.visible = true;
    return {};
  }
  tl::expected<void, ShellError> hide() override {
    if (auto e = alive(); !e) return e;
    rec.visible = false;
    // A hidden window gives up focus, and show() does not give it back; that takes a separate
    // set_focus().
    rec.focused = false;
    return {};
  }
  tl::expected<void, ShellError> unminimize() override {
    if (auto e = alive(); !e) return e;
    rec.minimized = false;
    return {};
  }
  tl::expected<void, ShellError> set_focus() override {
    if (auto e = alive(); !e) return e;
    if (!rec.config.focusable) return tl::unexpected(ShellError{"window cannot take focus"});
    rec.focused = true;
    return {};
  }
  bool is_visible() const override { return rec.visible; }
  bool is_minimized() const override { return rec.minimized; }
  tl::expected<void, ShellError> set_always_on_top(bool on) override {
    rec.always_on_top = on;
    return {};
  }
  tl::expected<void, ShellError> set_ignore_cursor_events(bool ignore) override {
    rec.click_through = ignore;
    return {};
  }
  tl::expected<void, ShellError> set_position(Position p) override {
    rec.position = p;
    return {};
  }
  tl::expected<void, ShellError> set_size(Size s) override {
    // The minimum size holds as it does for a real window.
    s.width = std::max(s.width, rec.config.min_width.value_or(1));
    // With a minimum of 400, a request for 300 is stored as 400; with no minimum, 0 is stored as
    // 1, so the size never reaches zero.
    s.height = std::max(s.height, rec.config.min_height.value_or(1));
    rec.size = s;
    return {};
  }
  tl::expected<Position, ShellError> outer_position() const override { return rec.position; }
  tl::expected<Size, ShellError> inner_size() const override { return rec.size; }
  double scale_factor() const override;
  std::optional<Monitor> current_monitor() const override;

  // Public because the shell reads and writes it directly: minimized and closed are set from
  // there, not through the Window interface.
  HeadlessShell::WindowRecord rec;

 private:
  tl::expected<void, ShellError> alive() const {
    if (rec.closed) return tl::unexpected(ShellError{"window " + rec.config.label + " is closed"});
    return {};
  }
  HeadlessShellImpl& owner_;
};

// Shares its TrayConfig with the shell, so a simulated click and a call through this object change
// the same item state.
class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(std::shared_ptr<TrayConfig> config) : config_(std::move(config)) {}
  tl::expected<void, ShellError> set_checked(std::string_view item, bool checked) override {
    for (auto& i : config_->items) {
      if (i.id == item) {
        i.checked = checked;
        return {};
      }
    }
    return tl::unexpected(ShellError{"no tray item " + std::string(item)});
  }
  // Only a checkable item has a state to report; a plain item gives the same error as an unknown
  // id.
  tl::expected<bool, ShellError> checked(std::string_view item) const override {
    for (const auto& i : config_->items) {
      if (i.id == item && i.checkable) return i.checked;
    }
    return tl::unexpected(ShellError{"no check item " + std::string(item)});
  }
  tl::expected<void, ShellError> set_enabled(std::string_view item, bool) override {
    for (auto& i : config_->items) {
      if (i.id == item) return {};
    }
    return tl::unexpected(ShellError{"no tray item " + std::string(item)});
  }

 private:
  std::shared_ptr<TrayConfig> config_;
};

// Just a flag in memory: nothing is registered with the system, and each shell starts with
// autostart off.
class HeadlessAutostart final : public Autostart {
 public:
  tl::expected<bool, ShellError> is_enabled() const override { return enabled_; }
  tl::expected<void, ShellError> enable() override {
    enabled_ = true;
    return {};
  }
  tl::expected<void, ShellError> disable() override {
    enabled_ = false;
    return {};
  }

 private:
  bool enabled_ = false;
};

class HeadlessShellImpl final : public HeadlessShell, private internal::BridgeHost {
 public:
  // The constructing thread becomes the main thread for on_main_thread(), so build the shell on
  // the thread that will pump it.
  HeadlessShellImpl() : bridge_(*this), main_thread_(std::this_thread::get_id()) {
    // Start with one monitor so that current_monitor() has something to fall back on until
    // set_monitors() replaces the list.
    monitors_.push_back(Monitor{"headless-0", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0, true});
  }

  void set_ipc_handler(IpcHandler handler) override { bridge_.set_app_handler(std::move(handler)); }
  void set_window_event_handler(WindowEventHandler handler) override {
    window_handler_ = std::move(handler);
  }
  void set_setup_hook(std::function<void()> hook) override { setup_ = std::move(hook); }
  void set_second_instance_handler(
      std::function<void(std::vector<std::string>, std::string)> handler) override {
    second_ = std::move(handler);
  }
  void set_terminate_handler(std::function<void()> handler) override { terminate_ = std::move(handler); }
  void terminate() override {
    post([this] {
      // The handler is looked up when the task runs, so one installed after terminate() but before
      // the pump still counts. Here exit is the member function, which posts a second task rather
      // than ending the process.
      if (terminate_) terminate_(); else exit(0);
    });
  }
  void add_plugin_command(std::string key, IpcHandler handler) override {
    bridge_.add_plugin_command(std::move(key), std::move(handler));
  }

  tl::expected<int, ShellError> run(ShellConfig config, RunEventHandler on_run_event) override {
    if (auto s = start(std::move(config), std::move(on_run_event)); !s) return tl::unexpected(s.error());
    pump();
    if (auto code = exit_code()) return *code;
    // Once the queue is empty nothing here would wake the loop again, so idling without an exit
    // code is reported as an error instead of blocking.
    return tl::unexpected(ShellError{"headless shell idle without an exit"});
  }

  tl::expected<void, ShellError> start(ShellConfig config, RunEventHandler on_run_event) override {
    // One start per shell: the flag is never reset, so a later start() or run() fails before it
    // touches the windows.
    if (started_) return tl::unexpected(ShellError{"already started"});
    started_ = true;
    on_run_ = std::move(on_run_event);
    bridge_.set_permissions(config.permissions);
    for (auto& w : config.windows) {
      windows_.push_back(std::make_unique<HeadlessWindow>(*this, std::move(w)));
    }
    // Windows exist by now, so the setup hook can look them up by label; Ready follows only after
    // the hook has returned.
    if (setup_) setup_();
    RunEvent ready{RunEventKind::Ready};
    if (on_run_) on_run_(ready);
    return {};
  }

  // Runs tasks in posting order until the queue is empty, including those posted meanwhile: one
  // queued task that posts another gives a count of 2. Tasks run on whichever thread calls this.
  std::size_t pump() override {
    std::size_t ran = 0;
    for (;;) {
      std::function<void()> task;
      {
        // The lock covers only taking the task out. It must be released before the task runs,
        // because tasks call post(), which takes the same non-recursive mutex.
        std::lock_guard lock(mutex_);
        if (queue_.empty()) break;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      ++ran;
    }
    return ran;
  }

  std::optional<int> exit_code() const override {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }
  bool restart_requested() const override { return restart_; }

  // False means the shell has already exited and the task was dropped; true means only that it was
  // queued, as a later exit can still clear it.
  bool post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (exit_code_) return false;
    queue_.push_back(std::move(task));
    return true;
  }
  bool run_on_main(const std::function<void()>& task) override {
    // Run inline on the main thread: queueing and then waiting here would block the very thread
    // that has to pump.
    if (on_main_thread()) {
      task();
      return true;
    }
    // The task runs when the test pumps (HeadlessShell::call pumps while it
    // waits); a test that never pumps gets a refusal after a bound instead
    // of a hang.
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    if (!post([task, done, finished] {
          task();
          std::lock_guard lock(done->first);
          *finished = true;
          done->second.notify_all();
        })) {
      return false;
    }
    std::unique_lock lock(done->first);
    // The predicate is tested before the first wait, so a task that finished before the lock was
    // taken is not missed. On timeout the result is the flag's current value.
    return done->second.wait_for(lock, std::chrono::seconds(10), [&] { return *finished; });
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  // Queued, so the exit handlers run from pump() and not inside the caller's stack.
  void exit(int code) override {
    post([this, code] { handle_exit_request(code); });
  }

  // Every event is recorded once as emitted, and once more as delivered for each open window whose
  // page listens. With three windows, one closed and one of the others listening, that is one
  // emitted entry and one delivered.
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    emitted_.emplace_back(std::string(event), payload);
    for (const auto& w : windows_) {
      if (!w->rec.closed && bridge_.listens(w->rec.config.label, event)) {
        delivered_.push_back({w->rec.config.label, std::string(event), payload});
      }
    }
  }

  // Closed windows are skipped here, while record() and find() still return them.
  Window* window(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->rec.config.label == label && !w->rec.closed) return w.get();
    }
    return nullptr;
  }
  std::vector<Monitor> monitors() const override { return monitors_; }

  tl::expected<std::unique_ptr<Tray>, ShellError> create_tray(TrayConfig config,
                                                              TrayHandlers handlers) override {
    tray_config_ = std::make_shared<TrayConfig>(std::move(config));
    tray_handlers_ = std::move(handlers);
    // The shell keeps its own reference, so clicks still work after the caller drops the tray. A
    // second create_tray() replaces the shell's config and leaves the first tray with its own.
    return std::make_unique<HeadlessTray>(tray_config_);
  }
  tl::expected<HotkeyId, ShellError> register_hotkey(std::string_view accelerator,
                                                     std::function<void()> handler) override {
    auto gtk = to_gtk_accelerator(accelerator);
    if (!gtk) return tl::unexpected(gtk.error());
    for (const auto& [id, hk] : hotkeys_) {
      // Compared in converted form, so two spellings that convert to the same accelerator count as
      // a duplicate.
      if (hk.first == *gtk) return tl::unexpected(ShellError{"hotkey " + *gtk + " already registered"});
    }
    auto id = next_hotkey_++;
    hotkeys_[id] = {*gtk, std::move(handler)};
    return id;
  }
  void unregister_hotkey(HotkeyId id) override { hotkeys_.erase(id); }
  Autostart& autostart() override { return autostart_; }

  // Closed windows stay readable so a test can inspect their final state. The pointer holds for
  // the life of the shell, since windows are heap-allocated and never removed from the list.
  const WindowRecord* record(std::string_view label) const override {
    for (const auto& w : windows_) {
      if (w->rec.config.label == label) return &w->rec;
    }
    return nullptr;
  }
  void minimize(std::string_view label) override {
    if (auto* w = find(label)) w->rec.minimized = true;
  }
  bool request_close(std::string_view label) override {
    auto* w = find(label);
    if (!w || w->rec.closed) return false;
    // The handler gets the event by reference and can set refused on it; the window then stays as
    // it was and the call returns false.
    WindowEvent ev{WindowEventKind::CloseRequested};
    if (window_handler_) window_handler_(*w, ev);
    if (ev.refused) return false;
    // Marked closed before Destroyed is sent, so a handler that calls window() with this label no
    // longer finds it.
    w->rec.closed = true;
    w->rec.visible = false;
    bridge_.forget_listeners(w->rec.config.label);
    WindowEvent destroyed{WindowEventKind::Destroyed};
    if (window_handler_) window_handler_(*w, destroyed);
    // Like a real loop, the last window closing asks the loop to exit.
    bool any_open = false;
    for (const auto& other : windows_) any_open = any_open || !other->rec.closed;
    // Only posts the request: the exit code appears after the next pump, and the run-event handler
    // may still refuse it.
    if (!any_open) exit(0);
    return true;
  }

  using Answer = tl::expected<nlohmann::ordered_json, nlohmann::ordered_json>;

  // Pumps the main-thread queue until `result` is set or a minute has passed.
  void await_answer(const std::shared_ptr<std::optional<Answer>>& result) {
    // A handler may answer later from the queue (or another thread that
    // posts): a time bound, not a spin count, so a loaded machine's slow
    // worker still gets its answer in.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!result->has_value() && std::chrono::steady_clock::now() < deadline) {
      if (pump() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::optional<Answer> post_message(std::string_view window, std::string_view text) override {
    auto* w = find(window);
    if (!w || w->rec.closed) return Answer(tl::unexpected(nlohmann::ordered_json("no such window")));
    // Shared with the reply callback, so an answer that arrives after the wait has ended still has
    // somewhere to be written.
    auto result = std::make_shared<std::optional<Answer>>();
    if (!bridge_.handle_message(std::string(window), text, [result](std::uint64_t, Answer r) { *result = std::move(r); })) {
      // The bridge did not take the text as a message. This empty result differs from an error
      // Answer, which stands for a closed or unknown window, a missing reply or a failed command.
      return std::nullopt;
    }
    await_answer(result);
    if (!result->has_value()) return Answer(tl::unexpected(nlohmann::ordered_json("no reply")));
    return **result;
  }

  // Hands the command to the bridge as a ready-made request, where post_message() passes raw text
  // for the bridge to interpret. An unanswered command comes back as a "no reply" error.
  tl::expected<nlohmann::ordered_json, nlohmann::ordered_json> call(std::string_view window,
                                                                    std::string_view command, nlohmann::json args) override {
    auto result = std::make_shared<std::optional<Answer>>();
    auto* w = find(window);
    if (!w || w->rec.closed) return tl::unexpected(nlohmann::ordered_json("no such window"));
    IpcRequest req{std::string(window), std::string(command), std::move(args)};
    bridge_.handle(req, [result](tl::expected<nlohmann::ordered_json, nlohmann::ordered_json> r) { *result = std::move(r); });
    await_answer(result);
    if (!result->has_value()) return tl::unexpected(nlohmann::ordered_json("no reply"));
    return **result;
  }

  std::vector<Delivered> delivered() const override {
    std::lock_guard lock(mutex_);
    return delivered_;
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted() const override {
    std::lock_guard lock(mutex_);
    return emitted_;
  }

  void second_launch(std::vector<std::string> args, std::string cwd) override {
    // The lambda is mutable because it moves its captures into the handler, which works as the
    // queue runs each task once.
    post([this, args = std::move(args), cwd = std::move(cwd)]() mutable {
      if (second_) second_(std::move(args), std::move(cwd));
    });
  }
  bool press_hotkey(std::string_view accelerator) override {
    auto gtk = to_gtk_accelerator(accelerator);
    if (!gtk) return false;
    for (auto& [id, hk] : hotkeys_) {
      if (hk.first == *gtk) {
        // Called directly on the caller's thread, not queued, so its effects are visible when
        // press_hotkey() returns.
        hk.second();
        return true;
      }
    }
    return false;
  }
  bool click_tray_item(std::string_view item) override {
    if (!tray_config_) return false;
    for (auto& i : tray_config_->items) {
      if (i.id != item) continue;
      // Flipped before the handler runs, so a handler that asks the tray for the state sees the
      // new value.
      if (i.checkable) i.checked = !i.checked;
      if (tray_handlers_.on_menu) tray_handlers_.on_menu(i.id);
      return true;
    }
    return false;
  }
  // Empty when there is no tray, no such item, or the item is not checkable, so a test can tell
  // these from an unchecked item.
  std::optional<bool> tray_checked(std::string_view item) const override {
    if (!tray_config_) return std::nullopt;
    for (const auto& i : tray_config_->items) {
      if (i.id == item && i.checkable) return i.checked;
    }
    return std::nullopt;
  }
  void set_save_dialog_answer(std::optional<std::string> path) override { save_answer_ = std::move(path); }
  std::vector<std::string> drags() const override { return drags_; }
  void set_monitors(std::vector<Monitor> monitors) override { monitors_ = std::move(monitors); }

  const std::vector<Monitor>& monitor_list() const { return monitors_; }

 private:
  // Returns the first window with this label even if it is closed, so callers that need an open
  // one must test rec.closed themselves.
  HeadlessWindow* find(std::string_view label) {
    for (auto& w : windows_) {
      if (w->rec.config.label == label) return w.get();
    }
    return nullptr;
  }

  void handle_exit_request(int code) {
    // The first completed exit wins; later requests send no events. A refused request leaves the
    // code unset, so another may follow.
    if (exit_code()) return;
    RunEvent req{RunEventKind::ExitRequested, code};
    if (on_run_) on_run_(req);
    // A restart goes ahead even when the handler refuses it.
    if (req.refused && code != kRestartExitCode) return;
    RunEvent done{RunEventKind::Exit, code};
    if (on_run_) on_run_(done);
    // Locked only after both handlers have returned, since they may call post() or exit(), which
    // need this mutex.
    std::lock_guard lock(mutex_);
    restart_ = code == kRestartExitCode;
    // A restart is stored as exit code 0 and told apart by restart_requested(), although the Exit
    // event carried the original code.
    exit_code_ = restart_ ? 0 : code;
    // Pending tasks are dropped, including any the Exit handler posted, so pump() stops after the
    // current task. That task was moved out of the queue beforehand and is not affected.
    queue_.clear();
  }

  // BridgeHost
  tl::expected<void, ShellError> start_dragging(const std::string& window) override {
    drags_.push_back(window + ":move");
    return {};
  }
  tl::expected<void, ShellError> start_resize_dragging(const std::string& window,
                                                       const std::string& direction) override {
    drags_.push_back(window + ":resize:" + direction);
    return {};
  }
  // Replies before returning, with the path set by the test or JSON null when none is set.
  void save_dialog(const std::string&, const nlohmann::json&, Reply reply) override {
    reply(save_answer_ ? nlohmann::ordered_json(*save_answer_) : nlohmann::ordered_json(nullptr));
  }

  internal::Bridge bridge_;
  std::thread::id main_thread_;
  bool started_ = false;
  RunEventHandler on_run_;
  WindowEventHandler window_handler_;
  std::function<void()> setup_;
  std::function<void()> terminate_;
  std::function<void(std::vector<std::string>, std::string)> second_;
  std::vector<std::unique_ptr<HeadlessWindow>> windows_;
  std::vector<Monitor> monitors_;
  std::shared_ptr<TrayConfig> tray_config_;
  TrayHandlers tray_handlers_;
  std::map<HotkeyId, std::pair<std::string, std::function<void()>>> hotkeys_;
  // Only counts up, so an id released by unregister_hotkey() is not handed out again.
  HotkeyId next_hotkey_ = 1;
  HeadlessAutostart autostart_;
  std::optional<std::string> save_answer_;
  std::vector<std::string> drags_;
  bool restart_ = false;

  mutable std::mutex mutex_;  // queue, exit code, emitted and delivered events
  std::deque<std::function<void()>> queue_;
  std::optional<int> exit_code_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> emitted_;
  std::vector<Delivered> delivered_;
};

// Defined down here because the monitor lookup needs the complete HeadlessShellImpl. With no
// monitors at all the scale is 1.0.
double HeadlessWindow::scale_factor() const {
  auto m = current_monitor();
  return m ? m->scale_factor : 1.0;
}

std::optional<Monitor> HeadlessWindow::current_monitor() const {
  for (const auto& m : owner_.monitor_list()) {
    // The far edges are exclusive, so adjoining monitors do not both claim a point: on a 1920-wide
    // monitor at x 0, 1919 is inside and 1920 is not. Only the window's position counts, not its
    // size.
    if (rec.position.x >= m.position.x && rec.position.x < m.position.x + m.size.width &&
        rec.position.y >= m.position.y && rec.position.y < m.position.y + m.size.height) {
      return m;
    }
  }
  if (owner_.monitor_list().empty()) return std::nullopt;
  // A window positioned off every monitor is treated as being on the first one in the list.
  return owner_.monitor_list().front();
}

}  // namespace

std::unique_ptr<HeadlessShell> make_headless_shell() { return std::make_unique<HeadlessShellImpl>(); }

}  // namespace shell
