// The gate: every native event passes the saved `analyticsEnabled` switch,
// read afresh on each call, before it reaches the client.

#include "desktop/telemetry/telemetry.h"

#include "analytics_build_settings.h"
#include "base/version.h"
#include "desktop/telemetry/internal/analytics_client.h"
#include "logging/log.h"
#include "settings/settings.h"

namespace telemetry {
namespace {

// Stands between the program and the analytics client. Native events go through `track`, which
// checks the saved preference first, while events from the page arrive through the bridge command
// and skip that check. Both end in the same client queue, but only the page path gets a refusal
// back; the native path just logs it.
class GatedTelemetry final : public Telemetry {
 public:
  // `s.folders` has already been moved out when options_of(s) runs, since members initialise in
  // declaration order; options_of must therefore not read the folders.
  explicit GatedTelemetry(TelemetrySettings s)
      : folders_(std::move(s.folders)), bound_(s.flush_bound), client_(options_of(s)) {}

  void track(std::string_view event, const Properties& properties) override {
    // Loaded on each call, so a changed switch applies from the next event without a restart.
    if (!settings::load_prefs(folders_).analytics_enabled) return;
    if (auto queued = client_.enqueue(event, properties); !queued) {
      logging::logger("app_lib::telemetry")->debug("统计事件入队失败：{} event={}", queued.error(), event);
    }
  }

  void flush() override { client_.flush(bound_); }

  tl::expected<void, std::string> track_page_event(std::string_view event, const Properties& properties) override {
    return client_.enqueue(event, properties);
  }

 private:
  static ClientOptions options_of(const TelemetrySettings& s) {
    ClientOptions o;
    o.endpoint = s.endpoint;
    o.app_key = s.app_key;
    o.app_version = s.app_version;
    if (s.test_ca_file) o.test_ca_file = *s.test_ca_file;
    return o;
  }

  const os::KnownFolders folders_;
  const std::chrono::milliseconds bound_;
  AnalyticsClient client_;
};

}  // namespace

std::unique_ptr<Telemetry> make_telemetry(TelemetrySettings settings) {
  return std::make_unique<GatedTelemetry>(std::move(settings));
}

shell::IpcHandler page_event_command(Telemetry& telemetry) {
  // The handler keeps a reference, so the Telemetry object must outlive it. Each path replies once
  // and returns true.
  return [&telemetry](const shell::IpcRequest& request, shell::Reply reply) {
    const auto& args = request.args;
    auto name = args.is_object() ? args.find("name") : args.end();
    if (!args.is_object() || name == args.end() || !name->is_string()) {
      reply(tl::unexpected(nlohmann::ordered_json("invalid args `name` for command `track_event`")));
      return true;
    }
    Properties props;  // null: none
    // Missing and null props both stay null, which the client turns into an empty object. Other
    // non-object values are passed on and refused by enqueue, and that text rejects the call.
    if (auto p = args.find("props"); p != args.end() && !p->is_null()) props = Properties(*p);
    auto queued = telemetry.track_page_event(name->get<std::string>(), props);
    if (!queued) reply(tl::unexpected(nlohmann::ordered_json(queued.error())));
    else reply(nlohmann::ordered_json(nullptr));
    return true;
  };
}

TelemetrySettings built_in_telemetry_settings(os::KnownFolders folders) {
  TelemetrySettings s;
  s.endpoint = QM_ANALYTICS_ENDPOINT;
  s.app_key = QM_ANALYTICS_APP_KEY;
  s.app_version = std::string(base::app_version());
  s.folders = std::move(folders);
  return s;
}

}  // namespace telemetry
