// The setup hook: runs once on the main thread when the loop is ready and
// the windows exist.
#include "app.h"
#include "log.h"

namespace app {

void setup_app(shell::Shell& shell) {
  // TODO: logging to the daily file, the session and command threads, the
  // watchdog, the model clean-up, preferences and analytics, the overlay,
  // tray and hotkeys, and the start routes join this sequence as their
  // subsystems land; each failure is logged and the sequence goes on.
  settings::logger("app_lib")->info("启动完成，窗口已就绪");
  reveal_main_window(shell);
}

}  // namespace app
