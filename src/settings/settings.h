#pragma once
// Settings: the user preferences (records, defaults, normalisation, the file
// preferences.json and its locked updates) and the settings records that
// commands carry in their JSON arguments. Logging lives in log.h, the strict
// JSON reader in json_reader.h.
//
// Usage sketch:
//
//   const os::KnownFolders folders = os::known_folders();
//   settings::Preferences p = settings::load_prefs(folders);      // never fails
//   auto saved = settings::update_prefs_patch(folders, patch);   // locked read-modify-write
//   if (!saved) return CommandError::failed(saved.error());      // Chinese text for the user
//   auto overlay = settings::update_prefs(folders, [&](settings::Preferences& p) {
//     p.overlay = settings::normalize_overlay_config(cfg);        // any other edit, same steps
//   });
//
// Preferences are never cached: every reader calls load_prefs and gets a fresh,
// normalised record; every change goes through one update_prefs* call.
//
// Threads: every function may be called from any thread. load_prefs takes no
// lock (the file is replaced atomically, so a reader sees the old or the new
// file whole); the update_prefs family serialises on PREFS_LOCK for the whole
// load-edit-save, and takes no other lock while holding it.
// Errors: user-facing Chinese texts (std::string) for the store and the
// argument readers; JsonError (json_reader.h) for reading records.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "json_reader.h"
#include "os.h"

namespace settings {

// ---- Enumerations: the variant order is the order of their texts ----

enum class TranslateEngine : std::uint8_t { Off, LocalNmt, RemoteApi, Mock };
enum class EngineType : std::uint8_t { LocalStreaming, LocalWhisper, MacNative, RemoteApi };
enum class OverlayMode : std::uint8_t { Locked, Edit };  // locked: clicks pass through
enum class AsrModelTier : std::uint8_t { Builtin, HighAccuracy };
enum class MtModelTier : std::uint8_t { Base, Big };
enum class ZhScript : std::uint8_t { Simplified, Traditional };
enum class Theme : std::uint8_t { System, Light, Dark };
// Where a session's audio comes from; the same value from the page, the
// preferences file and the environment down to the capture.
enum class AudioSourceKind : std::uint8_t { Mic, Loopback, Mix };

// "local-nmt", "high-accuracy", … (also the JSON form).
std::string_view to_text(TranslateEngine v);
std::string_view to_text(EngineType v);
std::string_view to_text(OverlayMode v);
std::string_view to_text(AsrModelTier v);
std::string_view to_text(MtModelTier v);
std::string_view to_text(ZhScript v);
std::string_view to_text(Theme v);
std::string_view to_text(AudioSourceKind v);  // "mic", "loopback", "mix"

// Exactly the texts above (case-sensitive); nullopt for anything else.
std::optional<TranslateEngine> translate_engine_from_text(std::string_view t);
std::optional<EngineType> engine_type_from_text(std::string_view t);
std::optional<OverlayMode> overlay_mode_from_text(std::string_view t);
std::optional<AsrModelTier> asr_model_tier_from_text(std::string_view t);
std::optional<MtModelTier> mt_model_tier_from_text(std::string_view t);
std::optional<ZhScript> zh_script_from_text(std::string_view t);
std::optional<Theme> theme_from_text(std::string_view t);
std::optional<AudioSourceKind> audio_source_from_text(std::string_view t);
// What a command's "source" or QUILLMERE_SOURCE asks for: absent or any other
// text is the microphone.
AudioSourceKind audio_source_or_mic(const std::optional<std::string>& t);

// ---- Records (JSON keys in comments) ----

// The recogniser's end-of-utterance rules.
struct EndpointConfig {
  std::uint32_t trailing_silence_ms = 800;  // trailingSilenceMs; 200..2000 in Preferences
  std::uint32_t max_utterance_ms = 8000;    // maxUtteranceMs; 2000..20000 in Preferences
  bool operator==(const EndpointConfig&) const = default;
};
// Both values into the ranges the recogniser is run with.
EndpointConfig clamp_endpoint(EndpointConfig c);

// Appearance and behaviour of the floating subtitle window. Ranges hold only
// after normalize_overlay_config; a value read from the file is kept as read.
struct OverlayConfig {
  bool enable = true;                    // enable
  OverlayMode mode = OverlayMode::Edit;  // mode
  bool always_on_top = true;             // alwaysOnTop
  std::uint8_t opacity = 60;             // opacity, percent 0..100
  std::uint8_t font_size = 22;           // fontSize, CSS px 10..48
  std::string font_color = "#ffffff";    // fontColor, "#" + six lower-case hex digits
  std::string bg_color = "#101018";      // bgColor
  std::uint16_t max_lines = 6;           // maxLines, 1..20
  bool glow = true;                      // glow
  bool operator==(const OverlayConfig&) const = default;
};

struct WindowPos {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const WindowPos&) const = default;
};
struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowSize&) const = default;
};
// The overlay window's place and size in logical pixels.
struct WindowGeometry {
  WindowPos position;
  WindowSize size;  // 320..4096 × 80..2160 in Preferences
  bool operator==(const WindowGeometry&) const = default;
};

// The user settings, fields in file order.
struct Preferences {
  AudioSourceKind audio_source = AudioSourceKind::Loopback;    // audioSource (an unknown text reads as the default)
  std::optional<std::string> device_id;                        // deviceId: never "" after normalisation
  TranslateEngine translate_engine = TranslateEngine::LocalNmt;  // translateEngine
  std::string source_lang = "en";                              // sourceLang: "en" | "zh"
  ZhScript zh_script = ZhScript::Simplified;                   // zhScript
  OverlayConfig overlay;                                       // overlay
  Theme theme = Theme::System;                                 // theme
  bool sidebar_visible = true;                                 // sidebarVisible
  std::map<std::string, std::string> shortcuts;                // shortcuts: action id → accelerator (non-default only)
  EndpointConfig endpoint;                                     // endpoint
  std::optional<WindowGeometry> overlay_geometry;              // overlayGeometry
  bool onboarding_done = false;                                // onboardingDone
  AsrModelTier asr_model_tier = AsrModelTier::Builtin;         // asrModelTier
  MtModelTier mt_model_tier = MtModelTier::Base;               // mtModelTier
  bool analytics_enabled = true;                               // analyticsEnabled
  bool operator==(const Preferences&) const = default;
};

// A partial change of Preferences from the front end; absent = unchanged.
struct PrefsPatch {
  std::optional<AudioSourceKind> audio_source;
  // An audioSource text no kind has: validate_prefs_patch refuses the patch with it.
  std::optional<std::string> unknown_audio_source;
  std::optional<std::string> device_id;  // "" clears the device (through normalisation)
  std::optional<TranslateEngine> translate_engine;
  std::optional<std::string> source_lang;
  std::optional<ZhScript> zh_script;
  std::optional<EndpointConfig> endpoint;  // replaces both values
  std::optional<Theme> theme;
  std::optional<bool> sidebar_visible;
  std::optional<bool> onboarding_done;
  std::optional<AsrModelTier> asr_model_tier;
  std::optional<MtModelTier> mt_model_tier;
  std::optional<bool> analytics_enabled;
  bool operator==(const PrefsPatch&) const = default;
};

// Remote service settings: carried in the configuration, nothing reads them yet.
struct RemoteApiConfig {
  std::string endpoint;
  std::string api_key_ref;  // apiKeyRef: a reference to a stored key, never the key
  std::uint32_t timeout_ms = 0;
  bool operator==(const RemoteApiConfig&) const = default;
};

struct AsrConfig {
  EngineType engine_type = EngineType::LocalStreaming;  // only local-streaming starts a session
  std::string source_lang = "zh";
  std::string target_lang = "zh";
  std::optional<std::string> model_dir;
  std::optional<RemoteApiConfig> remote_api;
  EndpointConfig endpoint;
  bool operator==(const AsrConfig&) const = default;
};

struct TranslateConfig {
  TranslateEngine engine = TranslateEngine::LocalNmt;
  std::string source_lang = "en";
  std::string target_lang = "zh";
  ZhScript zh_script = ZhScript::Simplified;
  std::optional<std::string> model_dir;
  bool operator==(const TranslateConfig&) const = default;
};

// The configuration of one session start.
struct SessionConfig {
  AsrConfig asr;
  TranslateConfig translate;
  bool operator==(const SessionConfig&) const = default;
};

Preferences default_prefs();
OverlayConfig default_overlay_config();
AsrConfig default_asr_config();
TranslateConfig default_translate_config();
SessionConfig default_session_config();

// ---- Normalisation and patches (pure) ----

// Language to its known texts, "" device to none, endpoint and
// geometry size into range. The overlay record is left as it is.
Preferences normalize_prefs(Preferences p);
// Opacity ≤ 100, font size 10..48, lines 1..20, colours through normalize_hex_color.
OverlayConfig normalize_overlay_config(OverlayConfig c);
// " #FFF " → "#ffffff", "##12ab3C" → "#12ab3c"; anything else → fallback unchanged.
std::string normalize_hex_color(std::string_view color, std::string_view fallback);
// The check of prefs_set: "未知音源 {}" / "未知源语言 {}（auto 尚未实现）".
tl::expected<void, std::string> validate_prefs_patch(const PrefsPatch& patch);
void apply_prefs_patch(PrefsPatch patch, Preferences& prefs);
// An empty or absent device clears deviceId.
void set_audio_source_and_device(Preferences& prefs, AudioSourceKind source,
                                 std::optional<std::string_view> device);

// ---- JSON forms ----

// The text of preferences.json → record (not normalised). Error display text
// carries " at line L column C".
JsonResult<Preferences> parse_prefs_json(std::string_view text);
// The file bytes: two-space indent, keys in field order, no final line feed.
std::string prefs_to_pretty_json(const Preferences& p);
// In-memory values for command answers (keys sorted by byte order).
nlohmann::json prefs_to_json_value(const Preferences& p);
nlohmann::json overlay_config_to_json_value(const OverlayConfig& c);
nlohmann::json endpoint_config_to_json_value(const EndpointConfig& c);
nlohmann::json window_geometry_to_json_value(const std::optional<WindowGeometry>& g);
nlohmann::json string_to_json_value(std::string_view s);
// The "overlay://state" payload: compact, keys in field order.
std::string overlay_config_to_compact_json(const OverlayConfig& c);

// ---- Preferences store ----

// Taken by every read-modify-write of preferences.json (the update_prefs
// family takes it itself; the overlay control's own saves use update_prefs).
extern std::mutex PREFS_LOCK;

// <config folder>/preferences.json, or "无法解析配置目录：{}".
tl::expected<std::filesystem::path, std::string> prefs_path(const os::KnownFolders& folders);
// The current preferences, normalised; the defaults when the file is missing,
// unreadable, unparsable, not a regular file or larger than 1 MiB (logged;
// the file is left alone). Never blocks on a FIFO. Never fails.
Preferences load_prefs(const os::KnownFolders& folders);
Preferences load_prefs_from(const std::filesystem::path& file);
// Atomic replace (base::replace_file): a uniquely named temporary file written
// and fsynced, renamed over the file, folder fsynced. A symbolic link at
// `file` is kept and its target replaced; the file keeps its mode. The caller
// holds PREFS_LOCK.
tl::expected<void, std::string> save_prefs(const std::filesystem::path& file, const Preferences& p);

// One locked read-modify-write: load, edit, normalise, save. Answers the
// saved record or an error text (nothing saved). A file that exists but cannot
// be parsed (or is no regular file, or is too large) is moved aside as preferences.json.bad-<UTC stamp> before the
// save replaces it; a file that cannot be read (permissions, I/O) refuses the
// update rather than being overwritten.
using PrefsEdit = std::function<void(Preferences&)>;
tl::expected<Preferences, std::string> update_prefs(const os::KnownFolders& folders, const PrefsEdit& edit);
tl::expected<Preferences, std::string> update_prefs_at(const std::filesystem::path& file, const PrefsEdit& edit);

tl::expected<Preferences, std::string> update_prefs_asr_tier(const os::KnownFolders& f, AsrModelTier tier);
tl::expected<Preferences, std::string> update_prefs_mt_tier(const os::KnownFolders& f, MtModelTier tier);
tl::expected<Preferences, std::string> update_prefs_patch(const os::KnownFolders& f, PrefsPatch patch);
tl::expected<Preferences, std::string> update_prefs_replace(const os::KnownFolders& f, const Preferences& p);
tl::expected<Preferences, std::string> update_prefs_audio_source(const os::KnownFolders& f, AudioSourceKind source,
                                                                 std::optional<std::string_view> device);
// equals_default: the accelerator is the action's default → the entry is removed.
tl::expected<Preferences, std::string> update_prefs_shortcut(const os::KnownFolders& f, bool equals_default,
                                                             std::string_view action_id, std::string_view accelerator);
tl::expected<Preferences, std::string> update_prefs_overlay_geometry(const os::KnownFolders& f,
                                                                     const WindowGeometry& g);

// ---- Command-argument records (in-memory JSON values) ----
//
// Readers of one record; errors carry no position.
JsonResult<PrefsPatch> prefs_patch_from_value(const nlohmann::json& v);
JsonResult<OverlayConfig> overlay_config_from_value(const nlohmann::json& v);
JsonResult<SessionConfig> session_config_from_value(const nlohmann::json& v);
JsonResult<AsrConfig> asr_config_from_value(const nlohmann::json& v);
JsonResult<TranslateConfig> translate_config_from_value(const nlohmann::json& v);
JsonResult<EndpointConfig> endpoint_config_from_value(const nlohmann::json& v);
JsonResult<RemoteApiConfig> remote_api_config_from_value(const nlohmann::json& v);

// The arguments of prefs_set / overlay_config_set / session_start. The error
// is the text the router wraps as InvalidArgs ("参数无效：{}" around it):
// "缺少 patch", "patch 解析失败：{}", "config 解析失败：{}". session_config_arg
// answers default_session_config() when args holds no "config".
tl::expected<PrefsPatch, std::string> prefs_patch_arg(const nlohmann::json& args);
tl::expected<OverlayConfig, std::string> overlay_config_arg(const nlohmann::json& args);
tl::expected<SessionConfig, std::string> session_config_arg(const nlohmann::json& args);

}  // namespace settings
