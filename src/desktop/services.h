#pragma once
// What the application hands the desktop: the live session, the launcher,
// the project's web addresses, the shell, the folders, the models, the
// analytics and the updater. Commands, the tray and the overlay reach the
// rest of the program only through these.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "models/models.h"
#include "platform/os/os.h"
#include "settings/settings.h"
#include "platform/shell/shell.h"
#include "desktop/telemetry/telemetry.h"
#include "desktop/update/updater.h"

namespace desktop {

// The live session, as the commands call it. Implemented over src/session by
// the application; tests give fakes.
class SessionService {
 public:
  virtual ~SessionService() = default;
  // Failure: the session's text.
  virtual tl::expected<void, std::string> start(const settings::SessionConfig& config, settings::AudioSourceKind source,
                                                std::optional<std::string> device) = 0;
  virtual tl::expected<void, std::string> stop() = 0;
  // Waits at most `bound` for a teardown in progress; true when none is left.
  virtual bool wait_for_teardown(std::chrono::milliseconds bound) = 0;
  virtual bool is_running() = 0;
  virtual nlohmann::ordered_json status() = 0;    // {status, device, deviceSampleRate, error}
  virtual nlohmann::ordered_json snapshot() = 0;  // array of Segment
  virtual void clear() = 0;
  // The path written, or the failure text ("写入 {} 失败：{}").
  virtual tl::expected<std::filesystem::path, std::string> export_transcript(std::string_view stamp,
                                                                             const std::filesystem::path& path) = 0;
  // Array of AudioDevice, or the AudioError's display text.
  virtual tl::expected<nlohmann::ordered_json, std::string> devices(settings::AudioSourceKind source) = 0;
  virtual nlohmann::ordered_json probe_system_audio() = 0;  // SystemAudioProbe
};

// Hands things to the desktop: a web page to the browser, a path to the file
// manager. Never through a shell, never by a PATH search.
class Launcher {
 public:
  virtual ~Launcher() = default;
  virtual tl::expected<void, std::string> open_url(std::string_view url) = 0;
  // Shows the file or folder selected in its folder; never opens or runs it.
  virtual tl::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
  // Opens a folder in the file manager.
  virtual tl::expected<void, std::string> open_folder(const std::filesystem::path& folder) = 0;
};
// The real one: os::open_url / os::reveal_in_file_manager / os::open_folder.
std::unique_ptr<Launcher> make_system_launcher();

// The project's web addresses (build settings). The allow-list order is fixed:
// repository, home page, recogniser library, translation models' project,
// their model-hub organisation, Apache 2.0, CC BY 4.0.
struct Links {
  std::vector<std::string> allow_list;
  std::string sponsor;
};
Links default_links();

struct Services {
  shell::Shell* shell = nullptr;
  os::KnownFolders folders;
  models::Models* models = nullptr;
  SessionService* session = nullptr;
  telemetry::Telemetry* telemetry = nullptr;
  // The updater, or why there is none (answered inside "更新组件未就绪：{}").
  std::function<tl::expected<update::Updater*, std::string>()> updater;
  Launcher* launcher = nullptr;
  Links links = default_links();
  // The running executable, for builtAtMs; default /proc/self/exe.
  std::function<std::optional<std::filesystem::path>()> executable;
  // The application's residency operations (main thread: they post themselves).
  std::function<void()> reveal_main_window;
  std::function<void()> quit_app;
  // How long the tray's quit waits for a running session to be torn down.
  std::chrono::milliseconds quit_teardown_bound{3000};
};

}  // namespace desktop
