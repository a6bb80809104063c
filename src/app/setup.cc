// The setup hook: runs once on the main thread when the loop is ready and
// the windows exist. Once logging runs no step stops the sequence: a failure
// is logged and the next step runs.
#include "app/app.h"
#include "app/application.h"
#include "desktop/telemetry/events.h"
#include "logging/log.h"
#include "platform/os/os.h"

namespace app {

void setup_app(shell::Shell& shell) {
  auto log_dir = logging::init_logging(os::known_folders());
  // A second registration keeps the first folder, as a repeated setup would.
  shell.states().manage(std::make_shared<LogDir>(LogDir{log_dir}));
  auto log = logging::logger("app_lib");
  auto app = shell.states().try_get<Application>();
  if (!app) {
    log->error("应用组件未注册，跳过启动序列");
    reveal_main_window(shell);
    return;
  }
  app->desktop->set_log_dir(log_dir);

  // The session's threads ("session-events", "session-teardown",
  // "translate-worker") are started by the session itself when it is built.
  if (auto r = app->router->start_command_workers(); !r) log->error("{}", r.error());

  app->watchdog->heartbeat();
  if (auto r = start_main_thread_watchdog(shell, app->watchdog); !r) log->warn("主线程看门狗启动失败：{}", r.error());
  if (auto r = app->models->start_cleanup_thread(); !r) log->warn("无法启动模型临时目录清理线程：{}", r.error());

  auto prefs = settings::load_prefs(app->folders);
  app->telemetry->track(telemetry::kAppStarted, telemetry::app_started_properties(prefs));

  if (auto r = app->desktop->overlay().init(prefs.overlay, prefs.overlay_geometry); !r) {
    log->error("悬浮窗初始化失败：{}", r.error());
  }
  if (auto r = app->desktop->tray().build(); !r) log->error("托盘初始化失败：{}", r.error());
  app->desktop->hotkeys().register_all();
  reveal_main_window(shell);
  run_start_routes(*app);
}

}  // namespace app
