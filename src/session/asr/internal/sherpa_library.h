#pragma once
// Loading libsherpa-onnx-c-api.so at run time and checking its version.

#include <filesystem>
#include <string>

#include <tl/expected.hpp>

#include "session/asr/internal/sherpa_c_api.h"

namespace asr::internal {

// Opens the library at `path` (kept loaded for the life of the process),
// checks SherpaOnnxGetVersionStr() against kSherpaVersion and resolves every
// function of SherpaApi. The error is a user-facing text.
tl::expected<SherpaApi, std::string> open_sherpa_library(const std::filesystem::path& path);

// The library beside the executable (else the system's search), opened once
// per process; later calls return the same table or the same error.
tl::expected<const SherpaApi*, std::string> sherpa_library();

}  // namespace asr::internal
