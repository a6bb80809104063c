#pragma once
// The generated asset table's layout (written by embed_assets).
#include <cstddef>
#include <cstdint>

namespace app_context::generated {

struct AssetRecord {
  const char* key;
  const unsigned char* data;  // brotli stream
  std::size_t size;           // compressed bytes
  std::size_t plain_size;
};

extern const AssetRecord kAssets[];
extern const std::size_t kAssetCount;
extern const std::uint32_t kHashSeed;
extern const std::int16_t kSlots[];
extern const std::size_t kSlotCount;
extern const char* const kScriptDigests[];  // null-terminated

}  // namespace app_context::generated
