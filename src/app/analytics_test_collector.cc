// Test trees only (QM_TEST_HOOKS): the end-to-end tests send analytics to an
// HTTPS collector on loopback with a throw-away certificate. A release build
// has neither variable nor this file; its collector is the build setting.
#include "app/application.h"
#include "logging/log.h"

namespace app {

void apply_analytics_test_collector(telemetry::TelemetrySettings& settings) {
  auto endpoint = os::env("QUILLMERE_TEST_ANALYTICS_ENDPOINT");
  if (!endpoint || endpoint->empty()) return;
  settings.endpoint = *endpoint;
  settings.app_key = "A-DEV-0000000000";
  if (auto ca = os::env("QUILLMERE_TEST_CA_FILE"); ca && !ca->empty()) settings.test_ca_file = *ca;
  logging::logger("app_lib::telemetry")->info("使用测试统计收集端 endpoint={}", *endpoint);
}

}  // namespace app
