#include "internal/sherpa_library.h"

#include <dlfcn.h>

#include <system_error>

#include "log.h"

namespace asr::internal {
namespace {

template <typename Fn>
bool resolve(void* handle, const char* name, Fn*& slot) {
  slot = reinterpret_cast<Fn*>(dlsym(handle, name));
  return slot != nullptr;
}

}  // namespace

tl::expected<SherpaApi, std::string> open_sherpa_library(const std::filesystem::path& path) {
  const std::string shown = path.string();
  // RTLD_LOCAL: onnxruntime's symbols stay out of the global namespace.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return tl::unexpected("无法加载语音识别库 " + shown + "：" + (why ? why : "未知错误"));
  }
  SherpaApi api{};
  if (!resolve(handle, "SherpaOnnxGetVersionStr", api.GetVersionStr)) {
    dlclose(handle);
    return tl::unexpected("语音识别库 " + shown + " 缺少函数 SherpaOnnxGetVersionStr");
  }
  // The config structs are laid out for one version; another would be misread.
  const char* version = api.GetVersionStr();
  const std::string got = version ? version : "";
  if (got != kSherpaVersion) {
    dlclose(handle);
    return tl::unexpected("语音识别库版本不符：需要 sherpa-onnx " + std::string(kSherpaVersion) + "，实际为 " +
                          (got.empty() ? "(未知)" : got) + "（" + shown + "）");
  }
  struct Entry {
    const char* name;
    bool ok;
  };
  const Entry entries[] = {
      {"SherpaOnnxCreateOnlineRecognizer", resolve(handle, "SherpaOnnxCreateOnlineRecognizer", api.CreateOnlineRecognizer)},
      {"SherpaOnnxDestroyOnlineRecognizer", resolve(handle, "SherpaOnnxDestroyOnlineRecognizer", api.DestroyOnlineRecognizer)},
      {"SherpaOnnxCreateOnlineStream", resolve(handle, "SherpaOnnxCreateOnlineStream", api.CreateOnlineStream)},
      {"SherpaOnnxDestroyOnlineStream", resolve(handle, "SherpaOnnxDestroyOnlineStream", api.DestroyOnlineStream)},
      {"SherpaOnnxOnlineStreamAcceptWaveform",
       resolve(handle, "SherpaOnnxOnlineStreamAcceptWaveform", api.OnlineStreamAcceptWaveform)},
      {"SherpaOnnxOnlineStreamInputFinished",
       resolve(handle, "SherpaOnnxOnlineStreamInputFinished", api.OnlineStreamInputFinished)},
      {"SherpaOnnxIsOnlineStreamReady", resolve(handle, "SherpaOnnxIsOnlineStreamReady", api.IsOnlineStreamReady)},
      {"SherpaOnnxDecodeOnlineStream", resolve(handle, "SherpaOnnxDecodeOnlineStream", api.DecodeOnlineStream)},
      {"SherpaOnnxGetOnlineStreamResultAsJson",
       resolve(handle, "SherpaOnnxGetOnlineStreamResultAsJson", api.GetOnlineStreamResultAsJson)},
      {"SherpaOnnxDestroyOnlineStreamResultJson",
       resolve(handle, "SherpaOnnxDestroyOnlineStreamResultJson", api.DestroyOnlineStreamResultJson)},
      {"SherpaOnnxOnlineStreamIsEndpoint", resolve(handle, "SherpaOnnxOnlineStreamIsEndpoint", api.OnlineStreamIsEndpoint)},
      {"SherpaOnnxOnlineStreamReset", resolve(handle, "SherpaOnnxOnlineStreamReset", api.OnlineStreamReset)},
  };
  for (const auto& e : entries) {
    if (!e.ok) {
      dlclose(handle);
      return tl::unexpected("语音识别库 " + shown + " 缺少函数 " + e.name);
    }
  }
  return api;
}

tl::expected<const SherpaApi*, std::string> sherpa_library() {
  static const tl::expected<SherpaApi, std::string> loaded = [] {
    std::error_code ec;
    auto exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    std::filesystem::path path = exe_dir / kSherpaLibraryName;
    if (ec || !std::filesystem::exists(path, ec)) path = kSherpaLibraryName;
    auto api = open_sherpa_library(path);
    if (api) settings::logger("app_lib::asr")->info("语音识别库已加载 version={} path={}", kSherpaVersion, path.string());
    return api;
  }();
  if (!loaded) return tl::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace asr::internal
