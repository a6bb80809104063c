/*
 * Maps the settings enumerations to their texts and back, and supplies the default records. One
 * array per enumeration serves both directions: to_text indexes it with the enumerator's value,
 * and the *_from_text functions search it through find_text and turn the matching index back into
 * the enumerator. This holds only while the enumerators count up from 0 in the order of the texts.
 */
#include <array>

#include "settings.h"

namespace settings {
namespace {

// Linear search with an exact, case-sensitive comparison: "edit" in kOverlayMode matches at index
// 1 and gives OverlayMode::Edit, while "Edit" gives nullopt.
template <typename E, std::size_t N>
std::optional<E> find_text(const std::array<std::string_view, N>& texts, std::string_view t) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == t) return static_cast<E>(i);
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 4> kTranslateEngine{"off", "local-nmt", "remote-api", "mock"};
// A text is unique only within its own table: "remote-api" is index 3 here but index 2 in
// kTranslateEngine, so a search must pair the table with its own enumeration.
constexpr std::array<std::string_view, 4> kEngineType{"local-streaming", "local-whisper", "mac-native", "remote-api"};
constexpr std::array<std::string_view, 2> kOverlayMode{"locked", "edit"};
constexpr std::array<std::string_view, 2> kAsrModelTier{"builtin", "high-accuracy"};
constexpr std::array<std::string_view, 2> kMtModelTier{"base", "big"};
constexpr std::array<std::string_view, 2> kZhScript{"simplified", "traditional"};
constexpr std::array<std::string_view, 3> kTheme{"system", "light", "dark"};
constexpr std::array<std::string_view, 3> kAudioSourceKind{"mic", "loopback", "mix"};

}  // namespace

// The argument only selects the overload by type; its value is ignored. The span points at a
// constant with static storage, so it may be kept for the life of the program.
std::span<const std::string_view> enum_texts(TranslateEngine) { return kTranslateEngine; }
std::span<const std::string_view> enum_texts(EngineType) { return kEngineType; }
std::span<const std::string_view> enum_texts(OverlayMode) { return kOverlayMode; }
std::span<const std::string_view> enum_texts(AsrModelTier) { return kAsrModelTier; }
std::span<const std::string_view> enum_texts(MtModelTier) { return kMtModelTier; }
std::span<const std::string_view> enum_texts(ZhScript) { return kZhScript; }
std::span<const std::string_view> enum_texts(Theme) { return kTheme; }
std::span<const std::string_view> enum_texts(AudioSourceKind) { return kAudioSourceKind; }

// at() throws std::out_of_range for a value beyond the table, for instance after an enumerator was
// added without its text.
std::string_view to_text(TranslateEngine v) { return kTranslateEngine.at(static_cast<std::size_t>(v)); }
std::string_view to_text(EngineType v) { return kEngineType.at(static_cast<std::size_t>(v)); }
std::string_view to_text(OverlayMode v) { return kOverlayMode.at(static_cast<std::size_t>(v)); }
std::string_view to_text(AsrModelTier v) { return kAsrModelTier.at(static_cast<std::size_t>(v)); }
std::string_view to_text(MtModelTier v) { return kMtModelTier.at(static_cast<std::size_t>(v)); }
std::string_view to_text(ZhScript v) { return kZhScript.at(static_cast<std::size_t>(v)); }
std::string_view to_text(Theme v) { return kTheme.at(static_cast<std::size_t>(v)); }
std::string_view to_text(AudioSourceKind v) { return kAudioSourceKind.at(static_cast<std::size_t>(v)); }

std::optional<TranslateEngine> translate_engine_from_text(std::string_view t) {
  return find_text<TranslateEngine>(kTranslateEngine, t);
}
std::optional<EngineType> engine_type_from_text(std::string_view t) { return find_text<EngineType>(kEngineType, t); }
std::optional<OverlayMode> overlay_mode_from_text(std::string_view t) { return find_text<OverlayMode>(kOverlayMode, t); }
std::optional<AsrModelTier> asr_model_tier_from_text(std::string_view t) {
  return find_text<AsrModelTier>(kAsrModelTier, t);
}
std::optional<MtModelTier> mt_model_tier_from_text(std::string_view t) { return find_text<MtModelTier>(kMtModelTier, t); }
std::optional<ZhScript> zh_script_from_text(std::string_view t) { return find_text<ZhScript>(kZhScript, t); }
std::optional<Theme> theme_from_text(std::string_view t) { return find_text<Theme>(kTheme, t); }
std::optional<AudioSourceKind> audio_source_from_text(std::string_view t) {
  return find_text<AudioSourceKind>(kAudioSourceKind, t);
}
// An absent text and an unknown one both end as nullopt and so as Mic. That differs from the
// default in Preferences, which is Loopback.
AudioSourceKind audio_source_or_mic(const std::optional<std::string>& t) {
  return (t ? audio_source_from_text(*t) : std::nullopt).value_or(AudioSourceKind::Mic);
}

// The values come from the member initialisers of the records, so a default is changed there and
// not here.
Preferences default_prefs() { return Preferences{}; }
OverlayConfig default_overlay_config() { return OverlayConfig{}; }
AsrConfig default_asr_config() { return AsrConfig{}; }
TranslateConfig default_translate_config() { return TranslateConfig{}; }
SessionConfig default_session_config() { return SessionConfig{default_asr_config(), default_translate_config()}; }

}  // namespace settings
