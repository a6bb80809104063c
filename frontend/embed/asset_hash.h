#pragma once
// The key hash shared by the build step that lays out the asset table and
// the lookup that reads it (FNV-1a, seeded).
#include <cstdint>
#include <string_view>

inline std::uint32_t asset_hash(std::string_view key, std::uint32_t seed) {
  std::uint32_t h = 2166136261u ^ (seed * 16777619u);
  for (unsigned char c : key) {
    h ^= c;
    h *= 16777619u;
  }
  return h ^ (h >> 15);
}
