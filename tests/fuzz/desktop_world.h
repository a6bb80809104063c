#pragma once
// The desktop commands on the headless shell, as the fuzz targets drive
// them: temporary folders, a session that answers at once, a launcher that
// starts nothing, no network (model downloads find no disk space), and the
// router behind the page bridge as the application assembles it.
//
// The calling thread is the shell's main thread and pumps it. A command that
// ends the loop (update_restart) leaves a world that is rebuilt.

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "desktop/commands/commands.h"
#include "fuzz_check.h"
#include "logging/log.h"
#include "models/models.h"

namespace fuzz_world {

namespace fs = std::filesystem;

class Session final : public desktop::SessionService {
 public:
  tl::expected<void, std::string> start(const settings::SessionConfig&, settings::AudioSourceKind,
                                        std::optional<std::string>) override {
    if (running_) return tl::unexpected(std::string("已在采集中"));
    running_ = true;
    return {};
  }
  tl::expected<void, std::string> stop() override {
    running_ = false;
    return {};
  }
  bool wait_for_teardown(std::chrono::milliseconds) override { return true; }
  bool is_running() override { return running_; }
  nlohmann::ordered_json status() override {
    return {{"status", running_ ? "capturing" : "ready"}, {"device", nullptr}, {"deviceSampleRate", nullptr}};
  }
  nlohmann::ordered_json snapshot() override { return nlohmann::ordered_json::array(); }
  void clear() override {}
  tl::expected<fs::path, std::string> export_transcript(std::string_view, const fs::path& path) override {
    // Nothing is written: the command's own checks are what is driven here.
    auto out = path;
    if (!out.has_extension()) out += ".md";
    return out;
  }
  tl::expected<nlohmann::ordered_json, std::string> devices(settings::AudioSourceKind) override {
    return nlohmann::ordered_json::array();
  }
  nlohmann::ordered_json probe_system_audio() override { return {{"verdict", "silent"}}; }

 private:
  std::atomic<bool> running_{false};
};

class Launcher final : public desktop::Launcher {
 public:
  tl::expected<void, std::string> open_url(std::string_view url) override {
    // Only what the allow-list let through ever gets here.
    FUZZ_CHECK(desktop::is_allowed_url(desktop::default_links(), url) || url == desktop::default_links().sponsor);
    return {};
  }
  tl::expected<void, std::string> reveal(const fs::path& path) override {
    FUZZ_CHECK(path.native().find('\0') == std::string::npos);
    return {};
  }
  tl::expected<void, std::string> open_folder(const fs::path&) override { return {}; }
};

class Telemetry final : public telemetry::Telemetry {
 public:
  void track(std::string_view, const telemetry::Properties&) override {}
  void flush() override {}
};

inline os::KnownFolders folders_under(const fs::path& root) {
  os::KnownFolders f;
  f.config = root / "config";
  f.data = root / "data";
  f.logs = root / "logs";
  f.temp = root / "tmp";
  f.desktop = root / "desktop";
  f.downloads = root / "downloads";
  f.resources = root / "resources";
  f.home = root;
  for (const auto& p : {f.config, f.data, f.logs, f.temp, f.desktop, f.downloads}) fs::create_directories(p);
  return f;
}

inline shell::ShellConfig shell_config() {
  shell::ShellConfig c;
  c.identifier = "fuzz.desktop";
  shell::WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  shell::WindowConfig overlay;
  overlay.label = "overlay";
  overlay.url = "overlay.html";
  overlay.visible = false;
  overlay.width = 520;
  overlay.height = 194;
  c.windows = {main, overlay};
  // What the application grants its two windows.
  auto& p = c.permissions;
  p.allowed["plugin:event|listen"] = {{{"main", "overlay"}, std::nullopt}, {{"main", "overlay"}, 1}};
  p.allowed["plugin:event|unlisten"] = {{{"main", "overlay"}, std::nullopt}};
  p.allowed["plugin:window|start_dragging"] = {{{"main", "overlay"}, std::nullopt}};
  p.allowed["plugin:window|start_resize_dragging"] = {{{"main", "overlay"}, std::nullopt}};
  p.allowed["plugin:dialog|save"] = {{{"main"}, std::nullopt}};
  p.allowed["plugin:window|first_paint"] = {{{"main"}, std::nullopt}};
  p.scopes[1] = {{{{"event", "transcript://*"}}, {{"event", "models://*"}}, {{"event", "overlay://*"}},
                  {{"event", "update://*"}}}, {}};
  return c;
}

// Logging as the application starts it: only errors (so the console stays
// quiet), into a folder of the process's own that logs_export then copies.
inline const fs::path& log_folder() {
  static const fs::path folder = [] {
    ::setenv("QUILLMERE_LOG", "error", 1);
    char tmpl[] = "/tmp/qm-fuzz-logs-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
    os::KnownFolders f;
    f.logs = tmpl;
    return logging::init_logging(f);
  }();
  return folder;
}

class World {
 public:
  World() {
    char tmpl[] = "/tmp/qm-fuzz-desktop-XXXXXX";
    FUZZ_CHECK(::mkdtemp(tmpl) != nullptr);
    root_ = tmpl;
    folders_ = folders_under(root_);
    shell_ = shell::make_headless_shell();
    auto host = models::settings_model_host(folders_);
    host.startup_cleanup = false;
    host.free_space = [](const fs::path&) -> tl::expected<std::uint64_t, std::error_code> { return 0; };
    host.emit = [this](std::string_view name, const nlohmann::ordered_json& p) { shell_->emit(name, p); };
    models_ = std::make_unique<models::Models>(std::move(host));
    desktop::Services s;
    s.shell = shell_.get();
    s.folders = folders_;
    s.models = models_.get();
    s.session = &session_;
    s.telemetry = &telemetry_;
    s.launcher = &launcher_;
    s.updater = []() -> tl::expected<update::Updater*, std::string> {
      return tl::unexpected(std::string("no updater while fuzzing"));
    };
    desktop_ = std::make_unique<desktop::Desktop>(std::move(s));
    desktop_->set_log_dir(log_folder());
    router_ = std::make_unique<desktop::Router>(*desktop_);
    FUZZ_CHECK(router_->start_command_workers().has_value());
    shell_->set_ipc_handler([this](const shell::IpcRequest& request, shell::Reply reply) {
      if (request.command != "dispatch") return false;
      router_->dispatch(request.args, std::move(reply));
      return true;
    });
    FUZZ_CHECK(shell_->start(shell_config(), [](shell::RunEvent&) {}).has_value());
  }

  ~World() {
    router_.reset();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
      desktop_->stop_background();
      done = true;
    });
    while (!done.load()) {
      if (shell_->pump() == 0) std::this_thread::yield();
    }
    stopper.join();
    desktop_.reset();
    models_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  desktop::Desktop& desktop() { return *desktop_; }
  const os::KnownFolders& folders() const { return folders_; }
  shell::HeadlessShell& shell() { return *shell_; }
  const fs::path& root() const { return root_; }
  bool ended() const { return shell_->exit_code().has_value(); }
  // Tells one world from the next (a new one may sit at the same address).
  unsigned generation() const { return generation_; }

 private:
  static inline unsigned next_generation_ = 0;
  unsigned generation_ = ++next_generation_;
  fs::path root_;
  os::KnownFolders folders_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  Session session_;
  Launcher launcher_;
  Telemetry telemetry_;
  std::unique_ptr<models::Models> models_;
  std::unique_ptr<desktop::Desktop> desktop_;
  std::unique_ptr<desktop::Router> router_;
};

// One world for the process, built anew once a command ended its loop, and
// now and then so that the shell's record of emitted events stays small.
inline World& world() {
  static std::unique_ptr<World> w;
  static unsigned uses = 0;
  if (!w || w->ended() || ++uses % 1024 == 0) {
    w.reset();
    w = std::make_unique<World>();
  }
  return *w;
}

// An answer as the page receives it: JSON text that is strict UTF-8 and
// reads back as the same value.
template <typename Json>
void check_answer_text(const Json& value) {
  std::string text;
  try {
    text = value.dump();  // strict: throws on text that is not UTF-8
  } catch (const nlohmann::json::exception& e) {
    std::fprintf(stderr, "answer is not strict UTF-8 JSON: %s\n", e.what());
    std::abort();
  }
  auto back = nlohmann::ordered_json::parse(text, nullptr, false);
  FUZZ_CHECK(!back.is_discarded());
  FUZZ_CHECK(back.dump() == text);
}

}  // namespace fuzz_world
