/*
 * Loads the speech library at run time and fills a table of function pointers from it.
 * sherpa_library picks the path and caches the outcome for the process; open_sherpa_library does
 * the loading, in the order open, version check, function lookup, keep. The engine calls the
 * library through this table alone, so a missing or mismatched library becomes an error text
 * instead of a failed program start.
 */
#include "session/asr/internal/sherpa_library.h"

#include <system_error>

#include "logging/log.h"
#include "platform/os/os.h"

namespace asr::internal {

tl::expected<SherpaApi, std::string> open_sherpa_library(const std::filesystem::path& path) {
  const std::string shown = path.string();
  // Loaded locally: onnxruntime's symbols stay out of the global namespace.
  auto lib = os::DynamicLibrary::open(path);
  if (!lib) return tl::unexpected("无法加载语音识别库 " + shown + "：" + lib.error());
  SherpaApi api{};
  // Looked up ahead of the others, because the version must be settled before the rest of the
  // table is of use.
  if (!lib->resolve("SherpaOnnxGetVersionStr", api.GetVersionStr)) {
    return tl::unexpected("语音识别库 " + shown + " 缺少函数 SherpaOnnxGetVersionStr");
  }
  // The config structs are laid out for one version; another would be misread.
  const char* version = api.GetVersionStr();
  // A null version becomes an empty string, which fails the comparison and is shown as unknown.
  const std::string got = version ? version : "";
  if (got != kSherpaVersion) {
    return tl::unexpected("语音识别库版本不符：需要 sherpa-onnx " + std::string(kSherpaVersion) + "，实际为 " +
                          (got.empty() ? "(未知)" : got) + "（" + shown + "）");
  }
  // Pairs each lookup's outcome with its symbol name, so the error can say which function is
  // absent.
  struct Entry {
    const char* name;
    bool ok;
  };
  // The lookups all run while this array is built, filling api as they go; the loop below then
  // reports the first that failed. A new function needs its name in both places of its row.
  const Entry entries[] = {
      {"SherpaOnnxCreateOnlineRecognizer", lib->resolve("SherpaOnnxCreateOnlineRecognizer", api.CreateOnlineRecognizer)},
      {"SherpaOnnxDestroyOnlineRecognizer", lib->resolve("SherpaOnnxDestroyOnlineRecognizer", api.DestroyOnlineRecognizer)},
      {"SherpaOnnxCreateOnlineStream", lib->resolve("SherpaOnnxCreateOnlineStream", api.CreateOnlineStream)},
      {"SherpaOnnxDestroyOnlineStream", lib->resolve("SherpaOnnxDestroyOnlineStream", api.DestroyOnlineStream)},
      {"SherpaOnnxOnlineStreamAcceptWaveform",
       lib->resolve("SherpaOnnxOnlineStreamAcceptWaveform", api.OnlineStreamAcceptWaveform)},
      {"SherpaOnnxOnlineStreamInputFinished",
       lib->resolve("SherpaOnnxOnlineStreamInputFinished", api.OnlineStreamInputFinished)},
      {"SherpaOnnxIsOnlineStreamReady", lib->resolve("SherpaOnnxIsOnlineStreamReady", api.IsOnlineStreamReady)},
      {"SherpaOnnxDecodeOnlineStream", lib->resolve("SherpaOnnxDecodeOnlineStream", api.DecodeOnlineStream)},
      {"SherpaOnnxGetOnlineStreamResultAsJson",
       lib->resolve("SherpaOnnxGetOnlineStreamResultAsJson", api.GetOnlineStreamResultAsJson)},
      {"SherpaOnnxDestroyOnlineStreamResultJson",
       lib->resolve("SherpaOnnxDestroyOnlineStreamResultJson", api.DestroyOnlineStreamResultJson)},
      {"SherpaOnnxOnlineStreamIsEndpoint", lib->resolve("SherpaOnnxOnlineStreamIsEndpoint", api.OnlineStreamIsEndpoint)},
      {"SherpaOnnxOnlineStreamReset", lib->resolve("SherpaOnnxOnlineStreamReset", api.OnlineStreamReset)},
  };
  for (const auto& e : entries) {
    if (!e.ok) {
        return tl::unexpected("语音识别库 " + shown + " 缺少函数 " + e.name);
    }
  }
  // Done last, so only a library that passed every check is pinned. The pointers in api lead into
  // it and must outlive the local lib.
  lib->keep();
  return api;
}

// The static is initialised once even if several threads arrive together; the others wait. A
// failure is cached too, so a library installed later is noticed only after a restart. The
// returned pointer refers to the static and stays valid until the process exits.
tl::expected<const SherpaApi*, std::string> sherpa_library() {
  static const tl::expected<SherpaApi, std::string> loaded = [] {
    std::error_code ec;
    const auto exe_dir = os::executable_folder();
    std::filesystem::path path = exe_dir / kSherpaLibraryName;
    // A bare file name makes the dynamic loader use its own search path. An error from exists
    // counts as absence.
    if (exe_dir.empty() || !std::filesystem::exists(path, ec)) path = kSherpaLibraryName;
    auto api = open_sherpa_library(path);
    if (api) logging::logger("app_lib::asr")->info("语音识别库已加载 version={} path={}", kSherpaVersion, path.string());
    return api;
  }();
  if (!loaded) return tl::unexpected(loaded.error());
  return &*loaded;
}

}  // namespace asr::internal
