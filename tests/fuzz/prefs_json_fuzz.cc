// The strict JSON reader through the preferences record: any text either
// reads or gives an error; what reads writes back to text that reads to the
// same preferences, and normalising is stable.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto prefs = settings::parse_prefs_json(text);
  if (!prefs) {
    FUZZ_CHECK(!prefs.error().to_string().empty());
    return 0;
  }
  const std::string written = settings::prefs_to_pretty_json(*prefs);
  auto again = settings::parse_prefs_json(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(settings::prefs_to_pretty_json(*again) == written);
  const std::string normal = settings::prefs_to_pretty_json(settings::normalize_prefs(*prefs));
  auto normal_again = settings::parse_prefs_json(normal);
  FUZZ_CHECK(normal_again.has_value());
  FUZZ_CHECK(settings::prefs_to_pretty_json(settings::normalize_prefs(*normal_again)) == normal);

  // The reader on its own: any value skipped whole, nesting bounded.
  json_reader::JsonReader reader(text);
  if (reader.skip_value()) (void)reader.finish();
  return 0;
}
