// The live session as the commands drive it: the session subsystem over the
// PulseAudio endpoints, its events to both windows, its analytics through the
// gate, its model folders from the models subsystem.
#include "application.h"
#include "log.h"
#include "session.h"

namespace app {
namespace {

// Adapts session::Session to the interface the commands use: calls are forwarded to s_, while
// results become JSON or paths and errors become plain strings, so the command layer needs none of
// the session's own types.
class LiveSession final : public desktop::SessionService {
 public:
  // The threads start inside this constructor, so whatever the host callbacks reach must already
  // exist when it runs.
  explicit LiveSession(session::SessionHost host) : s_(std::move(host)) {
    // Setup order: events, teardown, translation; each failure is logged
    // and the application goes on without that thread.
    auto log = settings::logger("app_lib");
    if (auto r = s_.spawn_session_events_thread(); !r) log->error("{}", r.error());
    if (auto r = s_.spawn_teardown_thread(); !r) log->error("{}", r.error());
    if (auto r = s_.spawn_translate_worker(); !r) log->error("{}", r.error());
  }

  tl::expected<void, std::string> start(const settings::SessionConfig& config, settings::AudioSourceKind source,
                                        std::optional<std::string> device) override {
    return s_.start_session(config, source, std::move(device));
  }
  // Answers success in every case, as the session's stop call gives no error to pass on. A caller
  // that needs the teardown finished follows it with wait_for_teardown and a time limit.
  tl::expected<void, std::string> stop() override {
    s_.stop_running_session();
    return {};
  }
  bool wait_for_teardown(std::chrono::milliseconds bound) override { return s_.wait_teardown_idle(bound); }
  bool is_running() override { return s_.is_session_running(); }
  nlohmann::ordered_json status() override {
    return session::session_status_to_value(s_.session_status_snapshot());
  }
  nlohmann::ordered_json snapshot() override { return transcript::to_json(s_.snapshot_segments()); }
  void clear() override { s_.clear_transcript(); }
  tl::expected<std::filesystem::path, std::string> export_transcript(std::string_view stamp,
                                                                     const std::filesystem::path& path) override {
    auto written = s_.export_transcript(stamp, path.string());
    if (!written) return tl::unexpected(written.error());
    // Returns the path the session reports as written, not the one that was asked for.
    return std::filesystem::path(*written);
  }
  tl::expected<nlohmann::ordered_json, std::string> devices(settings::AudioSourceKind source) override {
    auto list = s_.devices_for_source(source);
    if (!list) return tl::unexpected(list.error().text());
    return session::to_json(*list);
  }
  nlohmann::ordered_json probe_system_audio() override { return session::to_json(s_.probe_system_audio()); }

 private:
  session::Session s_;
};

}  // namespace

// Called from Application's constructor while app is only partly built. Telemetry and models are
// set by then, which the callbacks rely on; the desktop and router are still null and must not be
// used here. The callbacks keep references to shell and app, so both must outlive the session.
std::unique_ptr<desktop::SessionService> make_session_service(shell::Shell& shell, Application& app) {
  session::SessionHost host;
  host.emit = [&shell](std::string_view event, const nlohmann::ordered_json& payload) { shell.emit(event, payload); };
  host.track = [&app](std::string_view event, const nlohmann::ordered_json& props) { app.telemetry->track(event, props); };
  // Holds its own copy of the folders and loads the preferences anew on each call, so the session
  // is not tied to the values present at start-up.
  host.load_prefs = [folders = app.folders] { return settings::load_prefs(folders); };
  host.model_roots = [&app] { return app.models->model_roots(); };
  host.capture = session::make_marlune_capture(audio::make_pulse_endpoints());
  return std::make_unique<LiveSession>(std::move(host));
}

}  // namespace app
