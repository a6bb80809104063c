// The event catalogue's property shapes.

#include "desktop/telemetry/events.h"

#include "base/utf8.h"
#include "models/models.h"

namespace telemetry {
namespace {

// Builds the property object for each native event that carries one, so senders pass plain facts
// and do not shape JSON themselves. The objects keep insertion order, so the order of the
// assignments is the order on the wire. Flags become 1 or 0, and elapsed times pass through
// duration_bucket so that no exact duration is sent.
bool blank(std::string_view s) { return base::utf8::trim_white_space(s).empty(); }

}  // namespace

std::string duration_bucket(std::chrono::nanoseconds elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed);
  // The cast cuts off fractions, so 9999.9 ms counts as 9999. Negative times become 0 before the
  // lookup.
  return models::duration_bucket(ms.count() < 0 ? std::chrono::milliseconds(0) : ms);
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
  // The folder itself never enters the object; a setting of only white space counts as no custom
  // model.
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

// A braced pair whose first item is a string becomes an object, here {"visible": 1} or {"visible":
// 0}.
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
