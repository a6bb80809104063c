#pragma once
// Where the base library's own messages go (a thread that died, a reply that
// was never sent). base sits below the logging setup, so the settings layer
// installs a sink once at start; until then messages go to standard error.
//
// Thread-safety: set_log_sink and log may be called from any thread.

#include <functional>
#include <string_view>

namespace base {

enum class LogLevel { Debug, Info, Warn, Error };

// `target` follows the application's logger names ("app_lib::thread").
using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view message)>;

void set_log_sink(LogSink sink);
void log(LogLevel level, std::string_view target, std::string_view message);

}  // namespace base
