/*
 * Starts pthreads that carry a full name and survive an exception thrown by their body. The
 * constructor packs name, body and failure handler into a heap record, which the new thread takes
 * over, names itself from and runs. Errors are caught at the top of that thread, logged and handed
 * to the handler. On the owner's side, `running_` alone says whether `handle_` still needs a join
 * or detach, so each path that settles the thread clears it.
 */
#include "base/thread.h"

#include <pthread.h>

#include <exception>
#include <memory>
#include <system_error>
#include <stdexcept>
#include <utility>

#include "base/log_sink.h"
#include "base/utf8.h"

namespace base {
namespace {

thread_local std::string t_name;

void set_os_name(std::string_view full) {
  pthread_setname_np(pthread_self(), os_thread_name(full).c_str());
}

struct Start {
  std::string name;
  Task body;
  NamedThread::FailureHandler on_failure;
};

// Both names are set before the body runs, so code inside it can already read
// current_thread_name().
void run_body(Start& s) {
  t_name = s.name;
  set_os_name(s.name);
  std::string what;
  try {
    s.body();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log(LogLevel::Error, "app_lib::thread", "线程异常退出 thread=" + s.name + " error=" + what);
  // An empty std::function throws when called, hence the test.
  if (s.on_failure) {
    try {
      s.on_failure(what);
    } catch (...) {
      log(LogLevel::Error, "app_lib::thread", "线程异常处理失败 thread=" + s.name);
    }
  }
}

void* pthread_entry(void* arg) {
  // Takes ownership, so the record is freed when the thread function returns.
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  run_body(*s);
  return nullptr;
}

}  // namespace

std::string os_thread_name(std::string_view full_name) {
  return std::string(utf8::truncate_bytes(full_name, 15));
}

void name_current_thread(std::string_view full_name) {
  t_name = std::string(full_name);
  set_os_name(full_name);
}

const std::string& current_thread_name() { return t_name; }

NamedThread::NamedThread(std::string name, Task body, FailureHandler on_failure,
                         ThreadOptions options)
    : name_(std::move(name)) {
  // pthreads directly: std::thread cannot choose a stack size.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (options.stack_bytes != 0) pthread_attr_setstacksize(&attr, options.stack_bytes);
  auto* start = new Start{name_, std::move(body), std::move(on_failure)};
  int rc = pthread_create(&handle_, &attr, pthread_entry, start);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // No thread was created, so the record still belongs to this constructor.
    delete start;
    throw std::system_error(rc, std::generic_category(), "pthread_create " + name_);
  }
  running_ = true;
}

NamedThread::NamedThread(NamedThread&& other) noexcept
    : name_(std::move(other.name_)), handle_(other.handle_), running_(std::exchange(other.running_, false)) {}

NamedThread& NamedThread::operator=(NamedThread&& other) noexcept {
  if (this != &other) {
    // Overwriting `handle_` first would lose the old thread with nobody left to join it.
    join();
    name_ = std::move(other.name_);
    handle_ = other.handle_;
    running_ = std::exchange(other.running_, false);
  }
  return *this;
}

NamedThread::~NamedThread() { join(); }

bool NamedThread::is_current() const {
  // `handle_` names a thread only while `running_` is true, so the flag is tested first.
  return running_ && pthread_equal(handle_, pthread_self()) != 0;
}

void NamedThread::join() {
  if (!running_) return;
  if (is_current()) {  // the thread's own owner is being destroyed on it
    detach();
    return;
  }
  pthread_join(handle_, nullptr);
  running_ = false;
}

void NamedThread::detach() {
  if (!running_) return;
  pthread_detach(handle_);
  running_ = false;
}

}  // namespace base
