#pragma once
// Logging: one spdlog logger per target ("app_lib::session", "app_lib::prefs", …).
//
//   auto log = settings::logger("app_lib::session");
//   log->info("启动：采集已开始 ms={}", ms);
//
// Loggers may be fetched from any thread, before or after logging has started;
// those fetched early write to the console until the file sink is installed.

#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

namespace settings {

std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace settings
