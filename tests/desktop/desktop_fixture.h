/*
 * Builds a whole desktop over a headless shell and fakes, so that a test can run commands by name
 * and then look at what they left behind. DesktopFixture owns the parts and passes the desktop
 * plain pointers to them; the session, launcher and telemetry fakes write down what they are asked
 * to do, and tests read those records directly. The shell advances when someone calls pump(), so
 * pump_until and the destructor pump on the calling thread while other threads work. Latch lets a
 * test hold a fake call in the middle and release it later.
 */
#pragma once
// A desktop on the headless shell with temporary folders, a scripted session,
// a recording launcher and recording analytics.

#include <atomic>
#include <condition_variable>
#include <thread>
#include <mutex>

#include "desktop/commands/commands.h"
#include "temp_folder.h"

namespace qm_test {

class FakeSession final : public desktop::SessionService {
 public:
  // Tests replace these two hooks to make a start fail, throw or block; the defaults succeed at
  // once.
  std::function<tl::expected<void, std::string>()> on_start = [] { return tl::expected<void, std::string>{}; };
  std::function<nlohmann::ordered_json()> on_probe = [] { return nlohmann::ordered_json{{"verdict", "audible"}}; };
  std::atomic<bool> running{false};
  std::mutex m;
  std::vector<std::string> calls;
  settings::SessionConfig last_config;
  std::string last_source;
  std::optional<std::string> last_device;

  void note(std::string c) {
    std::lock_guard lock(m);
    calls.push_back(std::move(c));
  }
  tl::expected<void, std::string> start(const settings::SessionConfig& config, settings::AudioSourceKind source,
                                        std::optional<std::string> device) override {
    {
      // The lock covers just this block because note() takes the same mutex, which is not
      // recursive: holding it across that call would deadlock.
      std::lock_guard lock(m);
      last_config = config;
      last_source = settings::to_text(source);
      last_device = device;
    }
    note("start");
    // The hook runs with no lock held, so it may block without stopping note() on other threads.
    // An error or an exception from it leaves running as it was.
    auto r = on_start();
    if (r) running = true;
    return r;
  }
  tl::expected<void, std::string> stop() override {
    note("stop");
    running = false;
    return {};
  }
  bool wait_for_teardown(std::chrono::milliseconds) override {
    // Nothing is torn down here, so the limit is ignored and the answer comes at once.
    note("wait_for_teardown");
    return true;
  }
  bool is_running() override { return running.load(); }
  nlohmann::ordered_json status() override {
    // The text follows running alone: after a failed start from rest it still says "ready", and
    // error stays null.
    return {{"status", running ? "capturing" : "ready"}, {"device", nullptr}, {"deviceSampleRate", nullptr}, {"error", nullptr}};
  }
  nlohmann::ordered_json snapshot() override { return nlohmann::ordered_json::array(); }
  void clear() override { note("clear"); }
  tl::expected<std::filesystem::path, std::string> export_transcript(std::string_view stamp,
                                                                     const std::filesystem::path& path) override {
    // The record keeps the path as it was asked for, before any extension is added. No file is
    // written: "notes" is answered with "notes.md", while "notes.txt" comes back unchanged.
    note("export " + std::string(stamp) + " " + path.string());
    auto out = path;
    if (!out.has_extension()) out += ".md";
    return out;
  }
  tl::expected<nlohmann::ordered_json, std::string> devices(settings::AudioSourceKind source) override {
    note("devices " + std::string(settings::to_text(source)));
    return nlohmann::ordered_json::array();
  }
  nlohmann::ordered_json probe_system_audio() override {
    note("probe");
    return on_probe();
  }
};

class FakeLauncher final : public desktop::Launcher {
 public:
  // One list for the three methods keeps their order; the first word of an entry tells which one
  // was called.
  std::vector<std::string> opened;
  tl::expected<void, std::string> open_url(std::string_view url) override {
    opened.push_back("url " + std::string(url));
    return {};
  }
  tl::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    opened.push_back("reveal " + path.string());
    return {};
  }
  tl::expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
    opened.push_back("folder " + folder.string());
    return {};
  }
};

class RecordingTelemetry final : public telemetry::Telemetry {
 public:
  std::mutex m;
  std::vector<std::pair<std::string, telemetry::Properties>> events;
  int flushes = 0;
  void track(std::string_view event, const telemetry::Properties& p) override {
    std::lock_guard lock(m);
    // The name is copied into a string because the view need not outlive the call.
    events.emplace_back(std::string(event), p);
  }
  void flush() override { ++flushes; }
};

// One released latch: waiters pass once it opens.
class Latch {
 public:
  void open() {
    // The flag changes under the mutex, so a waiter cannot read it as false and then miss the
    // notification before it sleeps. It never goes back to false: a wait() after open() returns at
    // once, and a second open() changes nothing.
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

inline os::KnownFolders temp_known_folders(const std::filesystem::path& root) {
  os::KnownFolders f;
  f.config = root / "config";
  f.data = root / "data";
  f.logs = root / "logs";
  f.temp = root / "tmp";
  f.desktop = root / "desktop";
  f.downloads = root / "downloads";
  f.resources = root / "resources";
  f.home = root;
  // resources gets a path but no folder, and home is the root itself. A folder that cannot be
  // created throws here, before the desktop is built.
  for (const auto& p : {f.config, f.data, f.logs, f.temp, f.desktop, f.downloads}) std::filesystem::create_directories(p);
  return f;
}

struct DesktopFixture {
  // The order of the members matters. folders is built from root, and destruction runs backwards:
  // desktop goes first, then models, the fakes and the shell it points to, and the temporary root
  // last.
  TempFolder root{"qm-desktop"};
  os::KnownFolders folders = temp_known_folders(root.path());
  std::unique_ptr<shell::HeadlessShell> shell = shell::make_headless_shell();
  FakeSession session;
  FakeLauncher launcher;
  RecordingTelemetry telemetry;
  std::unique_ptr<models::Models> models;
  std::unique_ptr<desktop::Desktop> desktop;

  explicit DesktopFixture(bool start_shell = true) {
    auto host = models::settings_model_host(folders);
    host.startup_cleanup = false;
    // The callback captures this, so the fixture has to stay at one address; the mutexes in its
    // fakes already rule out copying and moving it.
    host.emit = [this](std::string_view name, const nlohmann::ordered_json& p) { shell->emit(name, p); };
    models = std::make_unique<models::Models>(std::move(host));
    desktop::Services s;
    s.shell = shell.get();
    s.folders = folders;
    s.models = models.get();
    s.session = &session;
    s.telemetry = &telemetry;
    s.launcher = &launcher;
    s.updater = []() -> tl::expected<update::Updater*, std::string> {
      return tl::unexpected(std::string("no updater in tests"));
    };
    desktop = std::make_unique<desktop::Desktop>(std::move(s));
    desktop->set_log_dir(folders.logs);
    // With false the shell is not started and gets no window config, which is enough for tests
    // that just route commands.
    if (start_shell) {
      shell::ShellConfig config;
      shell::WindowConfig main;
      main.label = "main";
      shell::WindowConfig overlay;
      overlay.label = "overlay";
      // The overlay starts hidden, so the first toggle shows it. 194 is the height the overlay
      // tests expect for 6 lines of 22 px.
      overlay.visible = false;
      overlay.width = 520;
      overlay.height = 194;
      config.windows = {main, overlay};
      (void)shell->start(std::move(config), [](shell::RunEvent&) {});
    }
  }
  // Actions run on "desktop-actions" and reach the windows through the main
  // thread, which is the test's: keep pumping while they finish.
  ~DesktopFixture() {
    std::atomic<bool> done{false};
    // Calling stop_background() on this thread would block the very thread a running action may be
    // waiting for. The helper thread does the blocking, and done tells the loop when pumping is no
    // longer needed.
    std::thread stopper([&] {
      desktop->stop_background();
      done = true;
    });
    while (!done.load()) {
      if (shell->pump() == 0) std::this_thread::yield();
    }
    stopper.join();
  }

  bool pump_until(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of zero. A condition that is always false turns this into a pumping pause of about the
    // given length.
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (shell->pump() == 0) std::this_thread::yield();
    }
    return true;
  }

  desktop::CommandResult run(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
    // Runs the command on the calling thread without a Router, so no worker or time-out takes
    // part. Names that the Router handles itself, such as "update_check", are unknown here.
    return desktop::run_command(*desktop, name, args);
  }
};

}  // namespace qm_test
