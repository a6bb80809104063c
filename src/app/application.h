#pragma once
// The application's parts and their wiring: analytics, models, the session,
// the desktop with its command routers, the updater, and the main-thread
// watchdog. One instance per process, registered with the shell as managed
// state so the setup hook and the run-event callback reach it.
//
// Threads: built on the main thread before the loop runs; the members are
// used from the threads each part documents.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "base/base.h"
#include "desktop/commands/commands.h"
#include "models/models.h"
#include "platform/os/os.h"
#include "platform/shell/shell.h"
#include "desktop/telemetry/telemetry.h"
#include "desktop/update/updater.h"

namespace app {

// Tells a blocked main thread: the main thread stamps a heartbeat, the
// watchdog thread compares it with the monotonic clock (a wall clock that
// jumps would fake or hide a stall).
class Watchdog {
 public:
  explicit Watchdog(std::shared_ptr<base::Clock> clock);
  void heartbeat();  // main thread
  // After each pause: the gap to warn about (≥ 5000 ms, at most one warning
  // per 10000 ms), or nothing.
  std::optional<std::int64_t> check();
  base::Clock& clock() { return *clock_; }
  // The watchdog thread leaves at its next wake-up without touching the shell.
  void stop() { stopped_ = true; }
  bool stopped() const { return stopped_.load(); }

 private:
  std::shared_ptr<base::Clock> clock_;
  const base::MonoTime origin_;
  std::atomic<std::int64_t> heartbeat_ms_{0};
  std::optional<std::int64_t> last_warning_ms_;
  std::atomic<bool> stopped_{false};
};

// Posts a heartbeat every 2 s and warns "主线程超过 {}ms 未处理任务"; ends when
// the loop has ended. Answers the thread's start failure.
tl::expected<void, std::string> start_main_thread_watchdog(shell::Shell& shell, std::shared_ptr<Watchdog> dog);

struct Application {
  explicit Application(shell::Shell& shell);
  ~Application();
  // Stops every thread that calls into the shell; run before the shell goes.
  void shutdown();

  shell::Shell& shell;
  os::KnownFolders folders;
  std::unique_ptr<telemetry::Telemetry> telemetry;
  std::unique_ptr<models::Models> models;
  std::unique_ptr<desktop::Launcher> launcher;
  std::unique_ptr<desktop::SessionService> session;
  tl::expected<std::unique_ptr<update::Updater>, std::string> updater =
      tl::unexpected(std::string("updater not configured"));
  std::unique_ptr<desktop::Desktop> desktop;
  std::unique_ptr<desktop::Router> router;
  std::shared_ptr<Watchdog> watchdog;
};

// The session the commands drive; nullptr while the program is built without one.
std::unique_ptr<desktop::SessionService> make_session_service(shell::Shell& shell, Application& app);

// The start routes chosen by QUILLMERE_SMOKE_ROUTE and QUILLMERE_AUTOSTART,
// run on their own thread with the router's threads and time-outs.
void run_start_routes(Application& app);
void run_smoke_route(desktop::Router& router);
void autostart_session(desktop::SessionService* session);

#ifdef QM_TEST_HOOKS
// The catalog and trust anchor of the tests' local model server, when named by
// QUILLMERE_TEST_MODEL_CATALOG and QUILLMERE_TEST_CA_FILE.
void apply_model_test_source(models::ModelHost& host);
// The tests' local analytics collector, when named by
// QUILLMERE_TEST_ANALYTICS_ENDPOINT (with QUILLMERE_TEST_CA_FILE).
void apply_analytics_test_collector(telemetry::TelemetrySettings& settings);
#endif

}  // namespace app
