#pragma once
// The catalogue of analytics events: their names and the properties each
// carries, built here once so every sender sends the same shape.
//
//   t.track(telemetry::kOverlayToggled, telemetry::overlay_toggled_properties(true));   // {"visible": 1}
//   t.track(telemetry::kAppStarted, telemetry::app_started_properties(settings::load_prefs(folders)));
//
// Values are texts or numbers; true/false go as 1/0. No property carries
// transcript text, a device name or a file path; durations go as buckets.
// Thread-safety: pure functions.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/settings.h"
#include "desktop/telemetry/telemetry.h"

namespace telemetry {

inline constexpr std::string_view kAppStarted = "app_started";
inline constexpr std::string_view kAppExited = "app_exited";  // no properties
inline constexpr std::string_view kSessionStarted = "session_started";
inline constexpr std::string_view kSessionStopped = "session_stopped";
inline constexpr std::string_view kOverlayToggled = "overlay_toggled";
inline constexpr std::string_view kModelDownload = "model_download";
// Sent by the main window's page directly, listed for completeness.
inline constexpr std::string_view kOnboardingCompleted = "onboarding_completed";
inline constexpr std::string_view kSettingChanged = "setting_changed";

// The models' buckets ("<10s" … ">=60m") for whole elapsed milliseconds; negative counts as 0.
std::string duration_bucket(std::chrono::nanoseconds elapsed);

// {asr_model_tier, mt_model_tier, onboarding_done, source_lang, translate_engine}:
// the keys of this one event are sorted.
Properties app_started_properties(const settings::Preferences& prefs);

struct SessionStartFacts {
  std::string audio_source;     // "mic", "loopback" or "mix"
  std::string translate_engine; // the session's engine text
  std::string source_lang;
  std::string zh_script;        // "simplified" or "traditional"
  std::string asr_model_tier;   // the saved tier text
  std::string asr_model_dir;    // the session's recogniser folder setting; only its blankness is sent
};
// {audio_source, translate_engine, source_lang, zh_script, asr_model_tier, custom_asr_model}
Properties session_started_properties(const SessionStartFacts& facts);

// {duration_bucket, segments}
Properties session_stopped_properties(std::chrono::nanoseconds running, std::uint64_t segments);

// {visible}
Properties overlay_toggled_properties(bool visible);

// {model, kind, tier, result, duration_bucket}; result "ok", "cancelled", "failed" or "panicked".
Properties model_download_properties(std::string_view model, std::string_view kind, std::string_view tier,
                                     std::string_view result, std::chrono::nanoseconds running);

}  // namespace telemetry
