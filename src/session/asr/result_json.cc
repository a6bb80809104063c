#include "session/asr/internal/result_json.h"

#include "json_reader/json_reader.h"

namespace asr::internal {

// The library writes "text" first, so the loop usually ends at the first key;
// anything before it is skipped without building values.
std::optional<std::string> result_text(std::string_view json) {
  json_reader::JsonReader in(json);
  if (!in.begin_object()) return std::nullopt;
  for (;;) {
    auto key = in.next_key();
    if (!key || !*key) return std::nullopt;
    if (**key == "text") {
      auto text = in.read_string();
      if (!text) return std::nullopt;
      return *std::move(text);
    }
    if (!in.skip_value()) return std::nullopt;
  }
}

}  // namespace asr::internal
