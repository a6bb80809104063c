// The setup hook: runs once on the main thread when the loop is ready and
// the windows exist.
#include "app.h"
#include "log.h"
#include "os.h"

namespace app {

void setup_app(shell::Shell& shell) {
  // A second registration keeps the first folder, as a repeated setup would.
  shell.states().manage(std::make_shared<LogDir>(LogDir{settings::init_logging(os::known_folders())}));
  // TODO: the session and command threads, the watchdog, the model
  // clean-up, preferences and the start-up analytics event, the overlay,
  // tray and hotkeys, and the start routes join this sequence as their
  // subsystems land; each failure is logged and the sequence goes on.
  settings::logger("app_lib")->info("启动完成，窗口已就绪");
  reveal_main_window(shell);
}

}  // namespace app
