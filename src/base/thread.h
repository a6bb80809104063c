#pragma once
// Named threads: the one way this program starts a long-lived thread.
//
//   base::NamedThread worker("translate-worker", [&] { run(); },
//                            [&](std::string_view why) { mark_stopped(why); });
//   ...
//   worker.join();  // or let the destructor join
//
// The operating system keeps 15 bytes of a thread name; longer names are cut
// the same way everywhere (os_thread_name) and logs carry the full name.
//
// An exception escaping the body would end the whole process. The thread
// catches it at the top, logs it under "app_lib::thread" with the full name
// and then calls `on_failure` (on the same thread) so its owner can do what an
// abnormal stop means for it (mark a flag, close a channel, send an event).
//
// Thread-safety: a NamedThread object is owned by one thread (its starter).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <pthread.h>

#include "base/task.h"

namespace base {

struct ThreadOptions {
  // 0 keeps the platform's default stack size.
  std::size_t stack_bytes = 0;
};

// The name the operating system is given for `full_name`: at most 15 bytes,
// cut at a UTF-8 character boundary.
std::string os_thread_name(std::string_view full_name);

// Names the calling thread (for threads this library did not start: the
// main thread, threads of other libraries that call back into ours).
void name_current_thread(std::string_view full_name);

// The full name given to the calling thread by NamedThread or
// name_current_thread; empty for a thread never named.
const std::string& current_thread_name();

class NamedThread {
 public:
  using FailureHandler = std::function<void(std::string_view what)>;

  NamedThread() = default;
  NamedThread(std::string name, Task body, FailureHandler on_failure = {},
              ThreadOptions options = {});
  NamedThread(NamedThread&& other) noexcept;
  NamedThread& operator=(NamedThread&& other) noexcept;  // joins the current thread first
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  ~NamedThread();  // joins

  bool joinable() const { return running_; }
  void join();    // harmless when not joinable or called from the thread itself
  void detach();  // for threads that must outlive their starter (teardown)
  const std::string& name() const { return name_; }
  // True when called from this thread.
  bool is_current() const;

 private:
  std::string name_;
  pthread_t handle_{};
  bool running_ = false;
};

}  // namespace base
