#pragma once
// Readers shared by the preferences file and the command arguments: one walk
// over JsonReader serves both (the reader knows which rules apply).

#include <span>
#include <string_view>

#include "settings.h"

namespace settings {

std::span<const std::string_view> enum_texts(TranslateEngine);
std::span<const std::string_view> enum_texts(EngineType);
std::span<const std::string_view> enum_texts(OverlayMode);
std::span<const std::string_view> enum_texts(AsrModelTier);
std::span<const std::string_view> enum_texts(MtModelTier);
std::span<const std::string_view> enum_texts(ZhScript);
std::span<const std::string_view> enum_texts(Theme);
std::span<const std::string_view> enum_texts(AudioSourceKind);

template <typename E>
JsonResult<void> read_enum_into(JsonReader& r, E& out) {
  return r.read_enum(enum_texts(E{})).map([&](std::size_t i) { out = static_cast<E>(i); });
}

JsonResult<void> read_string_into(JsonReader& r, std::string& out);
JsonResult<void> read_bool_into(JsonReader& r, bool& out);
// null → none, else a string.
JsonResult<void> read_optional_string_into(JsonReader& r, std::optional<std::string>& out);

JsonResult<void> read_endpoint_config(JsonReader& r, EndpointConfig& out);
JsonResult<void> read_overlay_config(JsonReader& r, OverlayConfig& out);

}  // namespace settings
