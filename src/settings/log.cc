#include "log.h"

#include <mutex>
#include <string>

#include <spdlog/sinks/stdout_color_sinks.h>

namespace settings {

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  static auto console = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  auto created = std::make_shared<spdlog::logger>(name, console);
  spdlog::register_logger(created);
  return created;
}

}  // namespace settings
