#pragma once
// Checks of a model folder's files made before the recogniser library sees
// them. The library ends the whole process (exit, segfault, uncaught
// exception) on some bad models instead of failing, so every such case that
// can be told from the files is refused here with a clear error.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "session/asr/asr.h"

namespace asr::internal {

// The metadata_props of an ONNX model file (its top-level ModelProto fields
// are walked without loading the graph). nullopt when the file is not a
// readable protobuf: the library then refuses it on its own, gracefully.
std::optional<std::map<std::string, std::string>> read_onnx_metadata(const std::filesystem::path& path);

// Files readable; encoder model_type known; decoder vocab_size and
// context_size present; tokens.txt covering every id of the vocabulary.
tl::expected<void, EngineError> check_model_files(const TransducerFiles& files);

}  // namespace asr::internal
