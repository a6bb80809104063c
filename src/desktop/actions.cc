// The thread that runs tray and hotkey actions in order.
#include "desktop/actions.h"
#include "logging/log.h"

namespace desktop {

Actions::Actions() {
  thread_ = base::NamedThread("desktop-actions", [this] {
    while (auto action = queue_.recv()) {
      // One failing action must not end the thread that serves every later
      // tray click and hotkey press.
      try {
        (*action)();
      } catch (const std::exception& e) {
        logging::logger("app_lib::commands")->error("托盘/热键动作异常：{}", e.what());
      } catch (...) {
        logging::logger("app_lib::commands")->error("托盘/热键动作异常");
      }
    }
  });
}

Actions::~Actions() { stop(); }

void Actions::post(base::Task action) { queue_.send(std::move(action)); }

void Actions::stop() {
  queue_.close();
  thread_.join();
}

}  // namespace desktop
