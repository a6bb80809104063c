// The event catalogue's property shapes.

#include "events.h"

#include "base/utf8.h"

namespace telemetry {
namespace {

// Unicode White_Space, what a trim of the folder setting removes.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = base::utf8::decode(s, i);
    if (!d.ok || !is_white_space(d.code_point)) return false;
    i += d.length;
  }
  return true;
}

}  // namespace

std::string_view duration_bucket(std::uint64_t ms) {
  if (ms < 10000) return "<10s";
  if (ms < 60000) return "<1m";
  if (ms < 300000) return "<5m";
  if (ms < 900000) return "<15m";
  if (ms < 3600000) return "<60m";
  return ">=60m";
}

std::string_view duration_bucket(std::chrono::nanoseconds elapsed) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return duration_bucket(ms < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(ms));
}

Properties app_started_properties(const settings::Preferences& prefs) {
  Properties p = Properties::object();
  p["asr_model_tier"] = settings::to_text(prefs.asr_model_tier);
  p["mt_model_tier"] = settings::to_text(prefs.mt_model_tier);
  p["onboarding_done"] = prefs.onboarding_done ? 1 : 0;
  p["source_lang"] = prefs.source_lang;
  p["translate_engine"] = settings::to_text(prefs.translate_engine);
  return p;
}

Properties session_started_properties(const SessionStartFacts& f) {
  const bool custom = !blank(f.asr_model_dir);
  Properties p = Properties::object();
  p["audio_source"] = f.audio_source;
  p["translate_engine"] = f.translate_engine;
  p["source_lang"] = f.source_lang;
  p["zh_script"] = f.zh_script;
  p["asr_model_tier"] = f.asr_model_tier;
  p["custom_asr_model"] = custom ? 1 : 0;
  return p;
}

Properties session_stopped_properties(std::chrono::nanoseconds running, std::uint64_t segments) {
  Properties p = Properties::object();
  p["duration_bucket"] = duration_bucket(running);
  p["segments"] = segments;
  return p;
}

Properties overlay_toggled_properties(bool visible) { return Properties{{"visible", visible ? 1 : 0}}; }

Properties model_download_properties(std::string_view model, std::string_view kind, std::string_view tier,
                                     std::string_view result, std::chrono::nanoseconds running) {
  Properties p = Properties::object();
  p["model"] = model;
  p["kind"] = kind;
  p["tier"] = tier;
  p["result"] = result;
  p["duration_bucket"] = duration_bucket(running);
  return p;
}

}  // namespace telemetry
