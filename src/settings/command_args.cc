/*
 * Turns the JSON arguments of commands into settings records. An argument getter picks one key out
 * of the argument object, a from-value function hands that value to a shared wrapper, and the
 * wrapper runs a record reader whose field table ties JSON keys to members of the result. Config
 * records with defaults receive them before the table is walked, so the JSON only overrides.
 * Errors travel back as expected values, and the argument getters turn them into Chinese text.
 */
#include <climits>

#include "internal/record_json.h"
#include "settings.h"

namespace settings {
namespace {

// Each reader walks a copy of the value; the record is read whole or not at all.
template <typename T, typename Read>
JsonResult<T> read_value(const nlohmann::json& v, Read read) {
  T out{};
  JsonReader r = JsonReader::for_value(v);
  if (auto ok = read(r, out); !ok) return tl::unexpected(ok.error());
  return out;
}

// Builds a field reader that empties the slot on JSON null and passes other values to read. The
// returned function keeps a reference to slot, so it must not outlive the record; here it sits in
// a field table that is gone when the record's reader returns.
template <typename T, typename Read>
std::function<JsonResult<void>(JsonReader&)> optional_field(std::optional<T>& slot, Read read) {
  return [&slot, read](JsonReader& r) -> JsonResult<void> {
    auto null = r.read_null();
    if (!null) return tl::unexpected(null.error());
    if (*null) {
      // For a patch, an empty slot means "leave the preference alone", so an explicit null has the
      // same effect in apply_prefs_patch as a missing key.
      slot.reset();
      return {};
    }
    // Read into a local first: if read fails halfway, the slot still holds what it had before.
    T value{};
    if (auto ok = read(r, value); !ok) return ok;
    slot = std::move(value);
    return {};
  };
}

// The bound handed to read_unsigned keeps the narrowing cast lossless: 4294967295 is the largest
// value that fits. On an error map skips the lambda, and out stays unchanged.
JsonResult<void> read_u32(JsonReader& r, std::uint32_t& out) {
  return r.read_unsigned(UINT32_MAX, "u32").map([&](std::uint64_t v) { out = static_cast<std::uint32_t>(v); });
}

// Gives optional_field a function it can take by name for one enum type. The value is the position
// of the text in enum_texts, so that table and the enumerators must keep the same order.
template <typename E>
JsonResult<void> read_enum_value(JsonReader& r, E& out) {
  return read_enum_into(r, out);
}

JsonResult<void> read_remote_api(JsonReader& r, RemoteApiConfig& out) {
  const JsonField fields[] = {
      {"endpoint", Presence::Required, [&](JsonReader& r) { return read_string_into(r, out.endpoint); }},
      {"apiKeyRef", Presence::Required, [&](JsonReader& r) { return read_string_into(r, out.api_key_ref); }},
      {"timeoutMs", Presence::Required, [&](JsonReader& r) { return read_u32(r, out.timeout_ms); }},
  };
  return r.read_struct("RemoteApiConfig", fields);
}

JsonResult<void> read_asr(JsonReader& r, AsrConfig& out) {
  // Defaults go in before the walk because an absent key never runs its reader. With only
  // sourceLang given, the other members keep what default_asr_config set.
  out = default_asr_config();
  const JsonField fields[] = {
      {"engineType", Presence::Defaulted, [&](JsonReader& r) { return read_enum_value(r, out.engine_type); }},
      {"sourceLang", Presence::Defaulted, [&](JsonReader& r) { return read_string_into(r, out.source_lang); }},
      {"targetLang", Presence::Defaulted, [&](JsonReader& r) { return read_string_into(r, out.target_lang); }},
      {"modelDir", Presence::Defaulted, [&](JsonReader& r) { return read_optional_string_into(r, out.model_dir); }},
      {"remoteApi", Presence::Defaulted, optional_field(out.remote_api, read_remote_api)},
      {"endpoint", Presence::Defaulted, [&](JsonReader& r) { return read_endpoint_config(r, out.endpoint); }},
  };
  return r.read_struct("AsrConfig", fields);
}

JsonResult<void> read_translate(JsonReader& r, TranslateConfig& out) {
  out = default_translate_config();
  const JsonField fields[] = {
      {"engine", Presence::Defaulted, [&](JsonReader& r) { return read_enum_value(r, out.engine); }},
      {"sourceLang", Presence::Defaulted, [&](JsonReader& r) { return read_string_into(r, out.source_lang); }},
      {"targetLang", Presence::Defaulted, [&](JsonReader& r) { return read_string_into(r, out.target_lang); }},
      {"zhScript", Presence::Defaulted, [&](JsonReader& r) { return read_enum_value(r, out.zh_script); }},
      {"modelDir", Presence::Defaulted, [&](JsonReader& r) { return read_optional_string_into(r, out.model_dir); }},
  };
  return r.read_struct("TranslateConfig", fields);
}

JsonResult<void> read_session(JsonReader& r, SessionConfig& out) {
  // Defaults are layered. These cover an absent asr or translate key; a key that is present goes
  // to read_asr or read_translate, which first resets its part to its own defaults. An empty asr
  // object thus gives default_asr_config and leaves translate as set here.
  out = default_session_config();
  const JsonField fields[] = {
      {"asr", Presence::Defaulted, [&](JsonReader& r) { return read_asr(r, out.asr); }},
      {"translate", Presence::Defaulted, [&](JsonReader& r) { return read_translate(r, out.translate); }},
  };
  return r.read_struct("SessionConfig", fields);
}

JsonResult<void> read_patch(JsonReader& r, PrefsPatch& out) {
  out = PrefsPatch{};
  auto text = [](JsonReader& r, std::string& s) { return read_string_into(r, s); };
  auto flag = [](JsonReader& r, bool& b) { return read_bool_into(r, b); };
  const JsonField fields[] = {
      {"audioSource", Presence::Optional,
       [&](JsonReader& r) -> JsonResult<void> {
         // The later of two keys wins, as for every field; an unknown text is
         // kept for validate_prefs_patch to name.
         out.audio_source.reset();
         // Both slots are emptied before the value is looked at, so an unknown text followed by a
         // second audioSource key with null leaves neither set.
         out.unknown_audio_source.reset();
         auto null = r.read_null();
         if (!null) return tl::unexpected(null.error());
         if (*null) return {};
         return r.read_string().map([&](std::string s) {
           if (auto kind = audio_source_from_text(s)) {
             out.audio_source = kind;
           } else {
             out.unknown_audio_source = std::move(s);
           }
         });
       }},
      {"deviceId", Presence::Optional, optional_field(out.device_id, text)},
      {"translateEngine", Presence::Optional, optional_field(out.translate_engine, read_enum_value<TranslateEngine>)},
      {"sourceLang", Presence::Optional, optional_field(out.source_lang, text)},
      {"zhScript", Presence::Optional, optional_field(out.zh_script, read_enum_value<ZhScript>)},
      {"endpoint", Presence::Optional, optional_field(out.endpoint, read_endpoint_config)},
      {"theme", Presence::Optional, optional_field(out.theme, read_enum_value<Theme>)},
      {"sidebarVisible", Presence::Optional, optional_field(out.sidebar_visible, flag)},
      {"onboardingDone", Presence::Optional, optional_field(out.onboarding_done, flag)},
      {"asrModelTier", Presence::Optional, optional_field(out.asr_model_tier, read_enum_value<AsrModelTier>)},
      {"mtModelTier", Presence::Optional, optional_field(out.mt_model_tier, read_enum_value<MtModelTier>)},
      {"analyticsEnabled", Presence::Optional, optional_field(out.analytics_enabled, flag)},
  };
  // The patch is the one record in these tables that asks read_struct to deny unknown keys, so a
  // misspelt preference is not passed over in silence.
  return r.read_struct("PrefsPatch", fields, /*deny_unknown=*/true);
}

// The result points into args and is valid only while args lives unchanged. nullptr covers a
// missing key as well as arguments that are not an object. A key that holds JSON null still gives
// a pointer, so it reaches the reader and does not count as missing.
const nlohmann::json* arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

JsonResult<PrefsPatch> prefs_patch_from_value(const nlohmann::json& v) { return read_value<PrefsPatch>(v, read_patch); }
JsonResult<OverlayConfig> overlay_config_from_value(const nlohmann::json& v) {
  return read_value<OverlayConfig>(v, read_overlay_config);
}
JsonResult<SessionConfig> session_config_from_value(const nlohmann::json& v) {
  return read_value<SessionConfig>(v, read_session);
}
JsonResult<AsrConfig> asr_config_from_value(const nlohmann::json& v) { return read_value<AsrConfig>(v, read_asr); }
JsonResult<TranslateConfig> translate_config_from_value(const nlohmann::json& v) {
  return read_value<TranslateConfig>(v, read_translate);
}
JsonResult<EndpointConfig> endpoint_config_from_value(const nlohmann::json& v) {
  return read_value<EndpointConfig>(v, read_endpoint_config);
}
JsonResult<RemoteApiConfig> remote_api_config_from_value(const nlohmann::json& v) {
  return read_value<RemoteApiConfig>(v, read_remote_api);
}

// Parses only. The patch may still carry an unknown audio source or an unsupported source
// language, so validate_prefs_patch has to pass before it is applied.
tl::expected<PrefsPatch, std::string> prefs_patch_arg(const nlohmann::json& args) {
  const nlohmann::json* v = arg(args, "patch");
  if (!v) return tl::unexpected(std::string("缺少 patch"));
  auto r = prefs_patch_from_value(*v);
  if (!r) return tl::unexpected("patch 解析失败：" + r.error().to_string());
  return *r;
}

tl::expected<OverlayConfig, std::string> overlay_config_arg(const nlohmann::json& args) {
  const nlohmann::json* v = arg(args, "config");
  if (!v) return tl::unexpected(std::string("缺少 config"));
  auto r = overlay_config_from_value(*v);
  if (!r) return tl::unexpected("config 解析失败：" + r.error().to_string());
  return *r;
}

tl::expected<SessionConfig, std::string> session_config_arg(const nlohmann::json& args) {
  const nlohmann::json* v = arg(args, "config");
  // The config is optional here, unlike in overlay_config_arg. Only a missing key gives the
  // defaults; a config that is present but malformed is an error.
  if (!v) return default_session_config();
  auto r = session_config_from_value(*v);
  if (!r) return tl::unexpected("config 解析失败：" + r.error().to_string());
  return *r;
}

}  // namespace settings
