#pragma once
// Reading the recogniser's result JSON. Only the top-level "text" is used; the
// rest (token arrays, per-token probabilities, keys added by newer versions) is
// skipped without building values, since this runs after every decoding step.

#include <optional>
#include <string>
#include <string_view>

namespace asr::internal {

// The string value of the top-level key "text", or nullopt when the text is
// not a JSON object holding such a string.
std::optional<std::string> result_text(std::string_view json);

}  // namespace asr::internal
