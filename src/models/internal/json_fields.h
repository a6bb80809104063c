#pragma once
// Small helpers shared by the JSON shapes the models subsystem sends to the
// page: sizes are 32-bit there, and absent values are written as null.

#include <cstdint>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace models::internal {

inline std::uint32_t saturate_u32(std::uint64_t v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v > kMax ? kMax : v);
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace models::internal
