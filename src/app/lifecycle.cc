// Residency: closing hides, exits are refused until the user quits, and a
// second launch brings the main window back.
#include "app/app.h"
#include "app/application.h"
#include "logging/log.h"

namespace app {
namespace {

bool quitting(shell::Shell& shell) {
  // A missing state reads as "not quitting": the safe side is to stay.
  auto state = shell.states().try_get<LifecycleState>();
  return state && state->quitting.load();
}

}  // namespace

// Closing any window only hides it until quit_app has set the quitting flag; after that the close
// request passes through untouched.
void hide_to_tray_on_close(shell::Shell& shell, shell::Window& window, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEventKind::CloseRequested) return;
  if (quitting(shell)) return;
  // The refusal comes before the hide, so a window that fails to hide stays open instead of
  // closing.
  event.refuse();
  auto log = logging::logger("app_lib::lifecycle");
  if (auto r = window.hide(); r) {
    log->debug("窗口已收进托盘 label={}", window.label());
  } else {
    log->error("隐藏窗口失败：{} label={}", r.error().text, window.label());
  }
}

// Only decides, and leaves the refusing to on_run_event. True means the exit must be refused: an
// ExitRequested event while the quitting flag is unset.
bool intercept_exit_request(shell::Shell& shell, const shell::RunEvent& event) {
  if (event.kind != shell::RunEventKind::ExitRequested) return false;
  if (quitting(shell)) return false;
  logging::logger("app_lib::lifecycle")->debug("拦下退出请求（后台常驻中）");
  return true;
}

void quit_app(shell::Shell& shell) {
  logging::logger("app_lib::lifecycle")->info("用户请求退出（唯一退出路径）");
  // The flag must be set before exit(): an exit request arriving while it is still false would be
  // refused by intercept_exit_request.
  if (auto state = shell.states().try_get<LifecycleState>()) state->quitting.store(true);
  shell.exit(0);
}

// A failed unminimize is ignored and the window is shown anyway. A failed show ends the attempt,
// so focus is never asked for a window that could not be shown.
void reveal_main_window(shell::Shell& shell) {
  auto log = logging::logger("app_lib::lifecycle");
  auto* window = shell.window(kMainLabel);
  if (!window) {
    log->error("找不到主窗口（label={}）", kMainLabel);
    return;
  }
  (void)window->unminimize();
  if (auto r = window->show(); !r) {
    log->error("唤回主窗口失败：{}", r.error().text);
    return;
  }
  if (auto r = window->set_focus(); !r) log->error("唤回主窗口失败：{}", r.error().text);
}

void on_run_event(shell::Shell& shell, shell::RunEvent& event) {
  switch (event.kind) {
    case shell::RunEventKind::ExitRequested:
      if (intercept_exit_request(shell, event)) event.refuse();
      break;
    case shell::RunEventKind::Exit:
      // The exit event is tracked before the flush so that it is part of it. Log flushing comes
      // last for the same reason: it then covers the line written just above it.
      if (auto app = shell.states().try_get<Application>()) {
        app->telemetry->track("app_exited");
        app->telemetry->flush();  // bounded by the client
      }
      logging::logger("app_lib::lifecycle")->debug("事件循环结束 code={}", event.exit_code);
      logging::flush_logs();
      break;
    case shell::RunEventKind::Ready:
      break;
  }
}

// The second launch's arguments and working directory are ignored; it only brings the window back.
void on_second_instance(shell::Shell& shell, std::vector<std::string> args, std::string cwd) {
  logging::logger("app_lib")->info("检测到第二次启动，唤回已有实例");
  reveal_main_window(shell);
  (void)args;
  (void)cwd;
}

}  // namespace app
