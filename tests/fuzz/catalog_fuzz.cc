// The model catalog reader and its validation: any text reads or gives a
// positioned error, and validation of what reads never fails hard.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "models/models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto catalog = models::parse_catalog_json(text);
  if (!catalog) {
    FUZZ_CHECK(!catalog.error().to_string().empty());
    return 0;
  }
  auto valid = models::validate_catalog(*catalog);
  if (!valid) FUZZ_CHECK(!valid.error().empty());
  for (const auto& entry : catalog->models) (void)models::extract_options_for(entry);
  return 0;
}
