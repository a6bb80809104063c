// Building the application's parts and wiring them to each other.
#include "app/application.h"
#include "app/app.h"
#include "logging/log.h"

namespace app {

// Parts are built in dependency order, because the Services record takes raw pointers to models,
// session, telemetry and launcher. The updater still holds its "not configured" error when this
// constructor ends; assemble() replaces it later.
Application::Application(shell::Shell& s) : shell(s), folders(os::known_folders()) {
  auto telemetry_settings = telemetry::built_in_telemetry_settings(folders);
#ifdef QM_TEST_HOOKS
  apply_analytics_test_collector(telemetry_settings);
#endif
  telemetry = telemetry::make_telemetry(std::move(telemetry_settings));

  auto host = models::settings_model_host(folders);
  host.emit = [this](std::string_view name, const nlohmann::ordered_json& payload) { shell.emit(name, payload); };
  host.track = [this](std::string_view name, const nlohmann::ordered_json& props) { telemetry->track(name, props); };
  // The session is built after the models, and may be null in a build without one, so this tests
  // the pointer at call time.
  host.is_session_running = [this] { return session && session->is_running(); };
#ifdef QM_TEST_HOOKS
  apply_model_test_source(host);
#endif
  models = std::make_unique<models::Models>(std::move(host));

  launcher = desktop::make_system_launcher();
  session = make_session_service(shell, *this);

  desktop::Services services;
  services.shell = &shell;
  services.folders = folders;
  services.models = models.get();
  services.session = session.get();
  services.telemetry = telemetry.get();
  services.launcher = launcher.get();
  // Looks the updater up on each call, since assemble() assigns it after the desktop exists. The
  // pointer handed out stays owned by Application.
  services.updater = [this]() -> tl::expected<update::Updater*, std::string> {
    if (!updater) return tl::unexpected(updater.error());
    return updater->get();
  };
  services.reveal_main_window = [this] { reveal_main_window(shell); };
  services.quit_app = [this] { quit_app(shell); };
  desktop = std::make_unique<desktop::Desktop>(std::move(services));
  router = std::make_unique<desktop::Router>(*desktop);
  watchdog = std::make_shared<Watchdog>(base::system_clock());
}

void Application::shutdown() {
  watchdog->stop();
  router.reset();
  desktop->stop_background();
}

// Users go before what they use: the router refers to the desktop, which points to the session and
// models, and the session's callbacks reach the models. After shutdown() the router reset does
// nothing.
Application::~Application() {
  router.reset();
  desktop.reset();
  session.reset();
  models.reset();
}

}  // namespace app
