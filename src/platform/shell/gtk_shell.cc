// The real shell: GTK 3 windows holding WebKitGTK views, our pages served
// from the embedded assets through a custom scheme, the page bridge over a
// script message handler, and the single-instance guard.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <future>
#include <map>
#include <thread>

#include "platform/shell/accelerator.h"
#include "platform/shell/internal/bridge.h"
#include "platform/shell/internal/bridge_scripts.h"
#include "platform/shell/internal/gtk_parts.h"
#include "platform/shell/internal/instance_guard.h"
#include "platform/shell/internal/xdg_autostart.h"

namespace shell {
namespace {

using internal::GtkWindowImpl;

// Objects keep the order their keys were written in.
std::string json_text(const nlohmann::ordered_json& value) {
  // Page texts may hold invalid UTF-8 from the native side; never throw here.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

class GtkShell final : public Shell, private internal::BridgeHost {
 public:
  GtkShell(int argc, char** argv) : bridge_(*this), main_thread_(std::this_thread::get_id()) {
    for (int i = 0; i < argc; ++i) argv_.emplace_back(argv[i]);
    // The web process draws its pages with the CPU: the pages are small, and
    // the subtitle window's GPU drawing (it needs compositing for its
    // transparency) costs the web process about 50 MB. Set while this is the
    // only thread; the web process inherits it. A user's own setting wins.
    g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
    // Without a GPU, Mesa's software renderer composites the subtitle
    // window with a thread per core; for a window that small, waking and
    // joining them costs far more than the drawing (about 15 % of a core
    // while captioning), so the compositing thread draws by itself.
    g_setenv("LP_NUM_THREADS", "0", FALSE);
    // The pages' script runs on the interpreter and the baseline compiler
    // only: the optimising compiler's code and its working memory cost the
    // web process 8-10 MB, and our pages run too little script for its code
    // to save any time that could be measured.
    g_setenv("JSC_useDFGJIT", "0", FALSE);
    // And the baseline compiler only for what runs often: most of the
    // pages' functions run a few hundred times at start and seldom after,
    // and their machine code cost the web process another 3 MB. What runs
    // with every caption still gets compiled within its first seconds.
    g_setenv("JSC_thresholdForJITAfterWarmUp", "20000", FALSE);
    g_setenv("JSC_thresholdForJITSoon", "5000", FALSE);
  }
  ~GtkShell() override { teardown(); }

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
  void add_plugin_command(std::string key, IpcHandler handler) override {
    bridge_.add_plugin_command(std::move(key), std::move(handler));
  }

  tl::expected<int, ShellError> run(ShellConfig config, RunEventHandler on_run_event) override;

  bool post(std::function<void()> task) override {
    if (!loop_alive_.load()) return false;
    auto* boxed = new std::function<void()>(std::move(task));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return true;
  }

  bool run_on_main(const std::function<void()>& task) override {
    if (on_main_thread()) {
      task();
      return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    // The task is copied: a caller that gave up must not leave a dangling
    // reference in the queue.
    if (!post([task, done] {
          task();
          done->set_value();
        })) {
      return false;
    }
    // The loop may end before it runs the task; then nothing ever will, and
    // the caller must not wait forever (threads are joined after the loop).
    while (fut.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (!loop_alive_.load()) return false;
    }
    try {
      fut.get();
      return true;
    } catch (const std::future_error&) {
      return false;
    }
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  void exit(int code) override {
    if (!post([this, code] { handle_exit_request(code); })) return;
  }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    auto script = "window.__QM_IPC__&&window.__QM_IPC__._emit(" + json_text(std::string(event)) + "," +
                  json_text(payload) + ")";
    std::string name(event);
    post([this, script = std::move(script), name = std::move(name)] {
      for (auto& w : windows_) {
        if (w->alive() && bridge_.listens(w->label(), name)) w->evaluate(script);
      }
    });
  }

  Window* window(std::string_view label) override {
    for (auto& w : windows_) {
      if (w->label() == label && w->alive()) return w.get();
    }
    return nullptr;
  }

  std::vector<Monitor> monitors() const override { return internal::list_monitors(); }

  tl::expected<std::unique_ptr<Tray>, ShellError> create_tray(TrayConfig config,
                                                              TrayHandlers handlers) override {
    return internal::make_status_notifier_tray(std::move(config), std::move(handlers));
  }

  tl::expected<HotkeyId, ShellError> register_hotkey(std::string_view accelerator,
                                                     std::function<void()> handler) override;
  void unregister_hotkey(HotkeyId id) override;
  Autostart& autostart() override { return *autostart_; }

 private:
  struct Binding {
    std::string keystring;
    std::function<void()> handler;
  };

  void handle_exit_request(int code);
  void create_windows();
  void on_ipc_message(GtkWindowImpl& window, const std::string& text);
  void on_window_close(GtkWindowImpl& window, bool* refuse);
  void on_window_destroyed(GtkWindowImpl& window);
  void teardown();

  // BridgeHost
  tl::expected<void, ShellError> start_dragging(const std::string& window) override {
    auto* w = find(window);
    if (!w) return tl::unexpected(ShellError{"no window " + window});
    return w->begin_move_drag();
  }
  tl::expected<void, ShellError> start_resize_dragging(const std::string& window,
                                                       const std::string& direction) override {
    auto* w = find(window);
    if (!w) return tl::unexpected(ShellError{"no window " + window});
    return w->begin_resize_drag(direction);
  }
  void save_dialog(const std::string& window, const nlohmann::json& options, Reply reply) override {
    auto* w = find(window);
    internal::run_save_dialog(w ? w->gtk_window() : nullptr, options, std::move(reply));
  }
  void first_painted(const std::string&) override { load_deferred_pages(); }

  void load_deferred_pages() {
    if (deferred_wait_) {
      g_source_remove(deferred_wait_);
      deferred_wait_ = 0;
    }
    for (auto& w : windows_) {
      if (w->alive()) w->load_page();
    }
  }

  GtkWindowImpl* find(std::string_view label) {
    for (auto& w : windows_) {
      if (w->label() == label && w->alive()) return w.get();
    }
    return nullptr;
  }

  internal::Bridge bridge_;
  std::thread::id main_thread_;
  std::vector<std::string> argv_;
  ShellConfig config_;
  RunEventHandler on_run_;
  WindowEventHandler window_handler_;
  std::function<void()> setup_;
  std::function<void(std::vector<std::string>, std::string)> second_;
  std::function<void()> terminate_;
  std::unique_ptr<internal::InstanceGuard> guard_;
  // Read and cleared on the main thread only; queued launches hold a copy.
  std::shared_ptr<bool> shell_alive_ = std::make_shared<bool>(true);
  std::unique_ptr<internal::XdgAutostart> autostart_;
  WebKitWebContext* context_ = nullptr;
  std::vector<std::unique_ptr<GtkWindowImpl>> windows_;
  guint deferred_wait_ = 0;  // the fallback for pages waiting on a first paint
  std::map<HotkeyId, Binding> hotkeys_;
  HotkeyId next_hotkey_ = 1;
  bool keybinder_ready_ = false;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> loop_alive_{false};
  std::optional<int> exit_code_;
};

std::filesystem::path own_executable(const std::vector<std::string>& argv) {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
  return argv.empty() ? std::filesystem::path("quillmere") : std::filesystem::path(argv[0]);
}

tl::expected<int, ShellError> GtkShell::run(ShellConfig config, RunEventHandler on_run_event) {
  config_ = std::move(config);
  on_run_ = std::move(on_run_event);
  bridge_.set_permissions(config_.permissions);
  autostart_ = std::make_unique<internal::XdgAutostart>(
      config_.product_name.empty() ? std::string("app") : internal::lower_name(config_.product_name),
      own_executable(argv_));

  // The guard comes first: a second launch must leave before any window exists.
  if (config_.single_instance) {
    internal::Handover mine;
    mine.args = argv_;
    std::error_code ec;
    mine.cwd = std::filesystem::current_path(ec).string();
    auto guard = internal::InstanceGuard::acquire(internal::runtime_dir(), config_.identifier, mine);
    if (!guard) return tl::unexpected(ShellError{"single-instance guard: " + guard.error().text});
    if (!*guard) return 0;
    guard_ = std::move(*guard);
  }

  // Keep-above, positioning, click-through and global hotkeys need X11.
  gdk_set_allowed_backends("x11");
  int argc = 0;
  char** argv = nullptr;
  if (!gtk_init_check(&argc, &argv)) {
    return tl::unexpected(ShellError{"cannot open the X11 display (DISPLAY unset or unreachable)"});
  }

  if (guard_) {
    // The listener thread hands each complete launch to the main loop; a
    // launch still queued when the shell is torn down is dropped.
    struct Posted {
      std::shared_ptr<bool> alive;
      GtkShell* shell;
      internal::Handover launch;
    };
    shell_alive_ = std::make_shared<bool>(true);
    auto served = guard_->serve([this, alive = shell_alive_](internal::Handover h) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer data) -> gboolean {
            auto* p = static_cast<Posted*>(data);
            if (*p->alive && p->shell->second_) p->shell->second_(std::move(p->launch.args), std::move(p->launch.cwd));
            return G_SOURCE_REMOVE;
          },
          new Posted{alive, this, std::move(h)}, [](gpointer data) { delete static_cast<Posted*>(data); });
    });
    if (!served) return tl::unexpected(ShellError{"single-instance guard: " + served.error().text});
  }
  auto on_signal = [](gpointer self) -> gboolean {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->terminate_) {
      shell->terminate_();
    } else {
      shell->exit(0);
    }
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, on_signal, this);
  g_unix_signal_add(SIGINT, on_signal, this);

  // Every window (and the task switcher) shows the application's picture.
  if (!config_.icon.empty()) {
    GError* error = nullptr;
    if (!gtk_window_set_default_icon_from_file(config_.icon.c_str(), &error)) g_clear_error(&error);
  } else {
    gtk_window_set_default_icon_name(internal::lower_name(config_.product_name).c_str());
  }
  context_ = internal::make_web_context(config_);
  loop_ = g_main_loop_new(nullptr, FALSE);
  loop_alive_ = true;

  // The loop is ready once it runs: windows first, then the setup hook, then
  // Ready to the callback.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer self) -> gboolean {
        auto* shell = static_cast<GtkShell*>(self);
        shell->create_windows();
        if (shell->setup_) shell->setup_();
        RunEvent ready{RunEventKind::Ready};
        if (shell->on_run_) shell->on_run_(ready);
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_main_loop_run(loop_);
  loop_alive_ = false;

  int code = exit_code_.value_or(0);
  bool restart = code == kRestartExitCode;
  teardown();
  if (restart) {
    // The guard is released by teardown, so the new process can take it.
    auto exe = restart_program().value_or(own_executable(argv_));
    if (restart_program() && !argv_.empty()) argv_[0] = exe.string();
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(exe.c_str(), args.data());
    return tl::unexpected(ShellError{"restart: cannot execute " + exe.string()});
  }
  return code;
}

void GtkShell::handle_exit_request(int code) {
  if (exit_code_) return;
  RunEvent request{RunEventKind::ExitRequested, code};
  if (on_run_) on_run_(request);
  if (request.refused && code != kRestartExitCode) return;
  exit_code_ = code;
  RunEvent done{RunEventKind::Exit, code};
  if (on_run_) on_run_(done);
  if (loop_) g_main_loop_quit(loop_);
}

void GtkShell::create_windows() {
  internal::WindowCallbacks callbacks;
  callbacks.on_message = [this](GtkWindowImpl& w, const std::string& text) { on_ipc_message(w, text); };
  callbacks.on_close = [this](GtkWindowImpl& w, bool* refuse) { on_window_close(w, refuse); };
  callbacks.on_destroyed = [this](GtkWindowImpl& w) { on_window_destroyed(w); };
  callbacks.on_page_started = [this](GtkWindowImpl& w) { bridge_.forget_listeners(w.label()); };
  callbacks.on_focus = [this](GtkWindowImpl& w, bool focused) {
    WindowEvent ev{focused ? WindowEventKind::Focused : WindowEventKind::Unfocused};
    if (window_handler_) window_handler_(w, ev);
  };
  for (const auto& wc : config_.windows) {
    windows_.push_back(std::make_unique<GtkWindowImpl>(context_, config_, wc, callbacks,
                                                       windows_.empty() ? nullptr : windows_.front()->view()));
  }
  // A page that never reports its paint (a broken build, a development
  // server that is down) must not keep the others empty for good.
  bool waiting = false;
  for (auto& w : windows_) waiting = waiting || !w->page_requested();
  if (waiting) {
    deferred_wait_ = g_timeout_add(
        static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(config_.deferred_page_wait.count(), 0, G_MAXUINT)),
        [](gpointer self) -> gboolean {
          auto* shell = static_cast<GtkShell*>(self);
          shell->deferred_wait_ = 0;
          shell->load_deferred_pages();
          return G_SOURCE_REMOVE;
        },
        this);
  }
}

void GtkShell::on_ipc_message(GtkWindowImpl& window, const std::string& text) {
  // The handler is only reachable from our own pages' top frame; the view's
  // current address is checked as well, in case a navigation slipped past.
  if (!is_own_origin(window.current_uri())) return;
  auto label = window.label();
  auto generation = window.page_generation();
  auto replied = std::make_shared<std::atomic<bool>>(false);
  bridge_.handle_message(label, text, [this, label, generation, replied](std::uint64_t id, tl::expected<nlohmann::ordered_json, nlohmann::ordered_json> r) {
    if (replied->exchange(true)) return;
    bool ok = r.has_value();
    auto script = "window.__QM_IPC__&&window.__QM_IPC__._settle(" + std::to_string(id) + "," +
                  (ok ? "true" : "false") + "," + json_text(ok ? *r : r.error()) + ")";
    post([this, label, generation, script = std::move(script)] {
      auto* w = find(label);
      // A reply to a page that has since reloaded would settle a stranger's call.
      if (w && w->page_generation() == generation) w->evaluate(script);
    });
  });
}

void GtkShell::on_window_close(GtkWindowImpl& window, bool* refuse) {
  WindowEvent ev{WindowEventKind::CloseRequested};
  if (window_handler_) window_handler_(window, ev);
  *refuse = ev.refused;
}

void GtkShell::on_window_destroyed(GtkWindowImpl& window) {
  bridge_.forget_listeners(window.label());
  WindowEvent ev{WindowEventKind::Destroyed};
  if (window_handler_) window_handler_(window, ev);
  for (const auto& w : windows_) {
    if (w->alive()) return;
  }
  // The last window gone asks the loop to end; the run callback may refuse.
  exit(0);
}

tl::expected<HotkeyId, ShellError> GtkShell::register_hotkey(std::string_view accelerator,
                                                             std::function<void()> handler) {
  auto keystring = to_gtk_accelerator(accelerator);
  if (!keystring) return tl::unexpected(keystring.error());
  if (!keybinder_ready_) {
    keybinder_init();
    // Cooked mode silently swallows Shift+letter bindings.
    keybinder_set_use_cooked_accelerators(FALSE);
    keybinder_ready_ = true;
  }
  for (const auto& [id, hk] : hotkeys_) {
    if (hk.keystring == *keystring) {
      return tl::unexpected(ShellError{"hotkey " + std::string(accelerator) + " is already registered"});
    }
  }
  auto id = next_hotkey_++;
  auto& slot = hotkeys_[id];
  slot = Binding{*keystring, std::move(handler)};
  bool ok = keybinder_bind(
      slot.keystring.c_str(),
      [](const char*, void* data) {
        auto* hk = static_cast<Binding*>(data);
        if (hk->handler) hk->handler();
      },
      &slot);
  if (!ok) {
    hotkeys_.erase(id);
    return tl::unexpected(ShellError{"hotkey " + std::string(accelerator) +
                                     " could not be grabbed (taken by another program?)"});
  }
  return id;
}

void GtkShell::unregister_hotkey(HotkeyId id) {
  auto it = hotkeys_.find(id);
  if (it == hotkeys_.end()) return;
  keybinder_unbind_all(it->second.keystring.c_str());
  hotkeys_.erase(it);
}

void GtkShell::teardown() {
  if (deferred_wait_) {
    g_source_remove(deferred_wait_);
    deferred_wait_ = 0;
  }
  for (auto& [id, hk] : hotkeys_) keybinder_unbind_all(hk.keystring.c_str());
  hotkeys_.clear();
  windows_.clear();
  guard_.reset();  // joins the listener: nothing more is queued
  *shell_alive_ = false;
  if (loop_) {
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }
  if (context_) {
    g_object_unref(context_);
    context_ = nullptr;
  }
}

}  // namespace

std::unique_ptr<Shell> make_gtk_shell(int argc, char** argv) {
  return std::make_unique<GtkShell>(argc, argv);
}

}  // namespace shell
