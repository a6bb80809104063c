/*
 * Brings settings into their permitted ranges and merges changes into them. Two policies meet
 * here: the normalizing functions repair a bad value without reporting it, while
 * validate_prefs_patch rejects a patch with a text for the user. A patch is to be validated before
 * it is applied, because applying it ignores an unknown audio source and checks no ranges.
 */
#include <algorithm>
#include <cstdint>

#include "base/ascii.h"
#include "base/utf8.h"
#include "settings.h"

namespace settings {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


}  // namespace

// Accepts three or six hex digits, with or without leading "#" marks, and answers lower case: "
// #FAB " becomes "#ffaabb". Other lengths or characters give the fallback, which is returned as it
// is.
std::string normalize_hex_color(std::string_view color, std::string_view fallback) {
  std::string_view s = base::utf8::trim_white_space(color);
  while (!s.empty() && s.front() == '#') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_hex)) return std::string(fallback);
  std::string out = "#";
  if (s.size() == 3) {
    for (char c : s) out.append(2, base::ascii_lower(c));
    return out;
  }
  if (s.size() == 6) {
    for (char c : s) out += base::ascii_lower(c);
    return out;
  }
  return std::string(fallback);
}

// The two ranges meet at 2000, so after clamping the trailing silence cannot exceed the longest
// utterance. Values of 50 and 30000 become 200 and 20000.
EndpointConfig clamp_endpoint(EndpointConfig c) {
  c.trailing_silence_ms = std::clamp<std::uint32_t>(c.trailing_silence_ms, 200, 2000);
  c.max_utterance_ms = std::clamp<std::uint32_t>(c.max_utterance_ms, 2000, 20000);
  return c;
}

Preferences normalize_prefs(Preferences p) {
  const Preferences d = default_prefs();
  if (p.source_lang != "en" && p.source_lang != "zh") p.source_lang = d.source_lang;
  // An empty id means no device. Since null in a patch changes nothing, an empty deviceId is how a
  // patch clears the device once the result is normalized.
  if (p.device_id && p.device_id->empty()) p.device_id.reset();
  p.endpoint = clamp_endpoint(p.endpoint);
  if (p.overlay_geometry) {
    auto& size = p.overlay_geometry->size;
    size.width = std::clamp<std::uint32_t>(size.width, 320, 4096);
    size.height = std::clamp<std::uint32_t>(size.height, 80, 2160);
  }
  return p;
}

OverlayConfig normalize_overlay_config(OverlayConfig c) {
  const OverlayConfig d = default_overlay_config();
  // Unsigned, so only the upper limit needs checking.
  c.opacity = std::min<std::uint8_t>(c.opacity, 100);
  c.font_size = std::clamp<std::uint8_t>(c.font_size, 10, 48);
  c.max_lines = std::clamp<std::uint16_t>(c.max_lines, 1, 20);
  c.font_color = normalize_hex_color(c.font_color, d.font_color);
  c.bg_color = normalize_hex_color(c.bg_color, d.bg_color);
  return c;
}

// Reports the first problem only; fields the patch leaves out pass. The accepted languages must
// match those in normalize_prefs, or an accepted value would be replaced there.
tl::expected<void, std::string> validate_prefs_patch(const PrefsPatch& patch) {
  if (patch.unknown_audio_source) return tl::unexpected("未知音源 " + *patch.unknown_audio_source);
  if (patch.source_lang && *patch.source_lang != "en" && *patch.source_lang != "zh") {
    return tl::unexpected("未知源语言 " + *patch.source_lang + "（auto 尚未实现）");
  }
  return {};
}

void apply_prefs_patch(PrefsPatch patch, Preferences& prefs) {
  if (patch.audio_source) prefs.audio_source = *patch.audio_source;
  if (patch.device_id) prefs.device_id = std::move(*patch.device_id);
  if (patch.translate_engine) prefs.translate_engine = *patch.translate_engine;
  if (patch.source_lang) prefs.source_lang = std::move(*patch.source_lang);
  if (patch.zh_script) prefs.zh_script = *patch.zh_script;
  // Replaces the endpoint as a whole and without clamping, which is left to normalize_prefs.
  if (patch.endpoint) prefs.endpoint = *patch.endpoint;
  if (patch.theme) prefs.theme = *patch.theme;
  if (patch.sidebar_visible) prefs.sidebar_visible = *patch.sidebar_visible;
  if (patch.onboarding_done) prefs.onboarding_done = *patch.onboarding_done;
  if (patch.asr_model_tier) prefs.asr_model_tier = *patch.asr_model_tier;
  if (patch.mt_model_tier) prefs.mt_model_tier = *patch.mt_model_tier;
  if (patch.analytics_enabled) prefs.analytics_enabled = *patch.analytics_enabled;
}

// Sets both as a pair: a missing or empty device clears the stored id, so an id chosen for the
// previous source does not linger. In a patch, a missing device leaves it alone.
void set_audio_source_and_device(Preferences& prefs, AudioSourceKind source, std::optional<std::string_view> device) {
  prefs.audio_source = source;
  if (device && !device->empty()) {
    prefs.device_id = std::string(*device);
  } else {
    prefs.device_id.reset();
  }
}

}  // namespace settings
