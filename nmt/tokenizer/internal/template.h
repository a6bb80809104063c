#pragma once
// TemplateProcessing for single sequences: "$A" plus special tokens.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace nmt::tok {

struct TemplateSpecial {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;
};

struct Template {
  // Each item is the sequence itself (monostate) or a special token's pieces.
  std::vector<std::variant<std::monostate, TemplateSpecial>> single;

  static tl::expected<Template, std::string> from_json(const nlohmann::json& j);
};

}  // namespace nmt::tok
