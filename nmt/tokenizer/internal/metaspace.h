#pragma once
// Metaspace: spaces become the replacement character (▁), a leading ▁ is
// prepended by scheme, and pieces split before every ▁. The same record
// serves as decoder.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <tl/expected.hpp>

namespace nmt::tok {

enum class PrependScheme { Always, First, Never };

struct Metaspace {
  std::string replacement = "\xE2\x96\x81";  // U+2581
  PrependScheme prepend = PrependScheme::Always;
  bool split = true;

  // Reads both the current form (prepend_scheme, split) and the older one
  // (add_prefix_space, str_rep). `component` names it in errors.
  static tl::expected<Metaspace, std::string> from_json(const nlohmann::json& j, std::string_view component);

  // `at_origin`: the piece starts at offset 0 of the input ("first" scheme).
  std::vector<std::string> pre_tokenize(std::string_view text, bool at_origin) const;

  std::string decode(const std::vector<std::string>& tokens) const;
};

}  // namespace nmt::tok
