// Command-argument decoding: the page's `args` value of prefs_set,
// overlay_config_set and session_start, read as any JSON. Every decoder
// answers a record or a text; a patch that reads and validates applies to
// the defaults, and the result still writes and reads back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto args = nlohmann::json::parse(text, nullptr, false);
  if (args.is_discarded()) return 0;

  if (auto patch = settings::prefs_patch_arg(args)) {
    if (settings::validate_prefs_patch(*patch)) {
      auto prefs = settings::default_prefs();
      settings::apply_prefs_patch(*patch, prefs);
      const auto written = settings::prefs_to_pretty_json(prefs);
      auto back = settings::parse_prefs_json(written);
      FUZZ_CHECK(back.has_value());
      FUZZ_CHECK(settings::prefs_to_pretty_json(*back) == written);
    }
  } else {
    FUZZ_CHECK(!patch.error().empty());
  }
  if (auto overlay = settings::overlay_config_arg(args)) {
    (void)settings::overlay_config_to_compact_json(settings::normalize_overlay_config(*overlay));
  }
  (void)settings::session_config_arg(args);

  // The record readers on the value itself, as nested arguments reach them.
  (void)settings::prefs_patch_from_value(args);
  (void)settings::overlay_config_from_value(args);
  (void)settings::session_config_from_value(args);
  (void)settings::asr_config_from_value(args);
  (void)settings::translate_config_from_value(args);
  (void)settings::endpoint_config_from_value(args);
  (void)settings::remote_api_config_from_value(args);
  return 0;
}
