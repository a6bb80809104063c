#pragma once
// The thread "desktop-actions": runs tray and hotkey actions one after the
// other, in the order they were posted, off the main thread.

#include "base/base.h"

namespace desktop {

class Actions {
 public:
  Actions();
  ~Actions();  // stop()
  Actions(const Actions&) = delete;
  Actions& operator=(const Actions&) = delete;

  void post(base::Task action);
  // Runs what is queued, then ends the thread; later posts are dropped.
  void stop();

 private:
  base::Channel<base::Task> queue_;
  base::NamedThread thread_;  // last: joins before the queue dies
};

}  // namespace desktop
