#pragma once
// Usage analytics: the gate every native event goes through and the client
// that sends them. The gate reads the saved preferences on every call and
// drops the event while `analyticsEnabled` is off; the client keeps a bounded
// queue and posts JSON batches over HTTPS to the build-time endpoint with the
// build-time key from its own thread. An empty endpoint or key turns the
// client off: it drops every event.
//
//   std::unique_ptr<telemetry::Telemetry> t = telemetry::make_telemetry(settings);
//   t->track("overlay_toggled", {{"visible", 1}});   // queued or dropped; never waits
//   t->track("app_exited");                          // at the final exit …
//   t->flush();                                      // … then a bounded flush
//
// Event names and properties are the catalogue's (app_started, app_exited,
// session_started, session_stopped, overlay_toggled, model_download): property
// values are texts or numbers, true/false as 1/0, never a transcript text, a
// device name or a file path.
//
// Threads: `track` may be called from any thread (main, command workers, the
// model install thread, hotkey and tray actions) and never blocks on the
// network. `flush` is called once, at the final exit, on the main thread, and
// returns within the client's bound (a few seconds in all) even when the
// collector hangs.
// Errors: none reach the caller; a refused event is logged at DEBUG
// "统计事件入队失败：{}" (target app_lib::telemetry, field event).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "platform/os/os.h"
#include "platform/shell/shell.h"

namespace telemetry {

// A JSON object in the order the properties were added; null means none.
using Properties = nlohmann::ordered_json;

class Telemetry {
 public:
  virtual ~Telemetry() = default;
  // The gate: load_prefs, then queue the event when analytics are on.
  virtual void track(std::string_view event, const Properties& properties = nullptr) = 0;
  // Sends what is queued, waiting at most the client's exit bound.
  virtual void flush() = 0;
  // An event of the main window's page, which keeps a gate of its own: it
  // goes to the client without the preferences check. The error text tells
  // why the client refused it (properties that are no object, a full queue).
  virtual tl::expected<void, std::string> track_page_event(std::string_view event, const Properties& properties) {
    return {};
  }
};

// The bridge command the main window's page sends its events with
// ("plugin:aptabase|track_event", arguments {"name": text, "props": object,
// optional}): answers null once the event is queued, or rejects with a text.
inline constexpr std::string_view kPageEventCommand = "plugin:aptabase|track_event";
shell::IpcHandler page_event_command(Telemetry& telemetry);

struct TelemetrySettings {
  std::string endpoint;    // https address of the collector (build setting); empty: off
  std::string app_key;     // service key (build setting); empty: off
  std::string app_version; // "0.2.10"
  os::KnownFolders folders;  // where the gate reads preferences.json
  std::chrono::milliseconds flush_bound{3000};
  // Extra trust anchor (PEM) for tests against a local collector.
  std::optional<std::string> test_ca_file;
};

std::unique_ptr<Telemetry> make_telemetry(TelemetrySettings settings);

// The collector address and key this program was built with (CMake cache
// values QM_ANALYTICS_ENDPOINT and QM_ANALYTICS_APP_KEY, empty unless set:
// analytics off) and its version; the gate reads preferences from `folders`.
TelemetrySettings built_in_telemetry_settings(os::KnownFolders folders);

}  // namespace telemetry
