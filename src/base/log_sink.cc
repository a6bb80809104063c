/*
 * Routes messages to one process-wide sink, or to standard error while the sink is empty.
 */
#include "base/log_sink.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace base {
namespace {
std::mutex g_lock;
LogSink& sink() {
  static LogSink s;
  return s;
}
const char* level_text(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "?";
}
}  // namespace

void set_log_sink(LogSink s) {
  std::lock_guard lk(g_lock);
  sink() = std::move(s);
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  LogSink copy;
  {
    std::lock_guard lk(g_lock);
    // The copy is called after the lock is released, so a sink may itself call log or set_log_sink
    // without deadlock. Several threads can therefore be inside the sink at once.
    copy = sink();
  }
  if (copy) {
    copy(level, target, message);
    return;
  }
  std::string line = std::string(level_text(level)) + " " + std::string(target) + ": " +
                     std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace base
