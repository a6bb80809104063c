// Traditional-script conversion of recognised Chinese text.

#include "session/core/internal/audio_worker.h"
#include "logging/log.h"

namespace session {

std::string to_traditional(const std::string& text) {
  // Opened once, at its first use in the process.
  static const auto converter = [] {
    auto c = translate::ScriptConverter::open(translate::ScriptConverter::Target::Traditional);
    if (!c) logging::logger("app_lib::session")->error("繁体转换器不可用：{}", c.error());
    return c;
  }();
  return converter ? converter->convert(text) : text;
}

}  // namespace session
