// The small desktop commands: application information, the settings pages'
// defaults, revealing a path, and the launcher that reaches the desktop.
#include <sys/stat.h>

#include "desktop/commands/commands.h"
#include "platform/os/launch.h"

namespace desktop {

nlohmann::ordered_json app_info(const Desktop& d) {
  nlohmann::ordered_json built = nullptr;
  if (auto exe = d.services().executable()) {
    struct stat st {};
    if (::stat(exe->c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
      built = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
              static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
    }
  }
  return nlohmann::ordered_json{{"name", kAppName},
                                {"version", base::app_version()},
                                {"platform", kPlatform},
                                {"arch", kArch},
                                {"builtAtMs", built}};
}

nlohmann::ordered_json config_defaults() {
  auto pair = [](std::uint32_t silence, std::uint32_t utterance) {
    return settings::endpoint_config_to_json_value(settings::EndpointConfig{silence, utterance});
  };
  // The settings records as in-memory values: their keys sorted at every level.
  return nlohmann::json{
      {"overlay", settings::overlay_config_to_json_value(settings::default_overlay_config())},
      {"endpoint", pair(800, 8000)},
      {"endpointProfiles", {{"interpretation", pair(800, 8000)}, {"dictation", pair(1200, 20000)}}}};
}

tl::expected<void, CommandError> reveal_path(Desktop& d, const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return tl::unexpected(CommandError::failed("路径不存在：" + path.string()));
  // The file manager gets a file:// address; a relative path would resolve
  // against whatever folder the program was started in.
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return tl::unexpected(CommandError::failed("路径不存在：" + path.string()));
  if (auto r = d.services().launcher->reveal(absolute); !r) {
    return tl::unexpected(CommandError::failed("无法打开文件管理器：" + r.error()));
  }
  return {};
}

namespace {

class SystemLauncher final : public Launcher {
 public:
  tl::expected<void, std::string> open_url(std::string_view url) override { return os::open_uri(url); }
  tl::expected<void, std::string> reveal(const std::filesystem::path& path) override {
    return os::reveal_in_file_manager(path);
  }
  tl::expected<void, std::string> open_folder(const std::filesystem::path& folder) override {
    return os::open_folder(folder);
  }
};

}  // namespace

std::unique_ptr<Launcher> make_system_launcher() { return std::make_unique<SystemLauncher>(); }

}  // namespace desktop
