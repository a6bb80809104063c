#pragma once
// Small typed reads of tokenizer.json objects; every error names the component.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace nmt::tok {

using Json = nlohmann::json;

// The "type" tag of a component object.
tl::expected<std::string, std::string> json_type(const Json& j, std::string_view component);

// A required key (present, any value but null unless allow_null).
tl::expected<const Json*, std::string> json_require(const Json& j, std::string_view key,
                                                    std::string_view component);

tl::expected<std::string, std::string> json_string(const Json& j, std::string_view key,
                                                   std::string_view component);

tl::expected<bool, std::string> json_bool(const Json& j, std::string_view key, std::string_view component);

// Optional bool: absent or null gives the fallback.
tl::expected<bool, std::string> json_bool_or(const Json& j, std::string_view key, bool fallback,
                                             std::string_view component);

}  // namespace nmt::tok
