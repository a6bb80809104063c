/*
 * Turns the JSON post-processing template into a flat list that encode can replay. from_json
 * resolves each special token name through special_tokens at load time and copies its ids and
 * pieces into the item, so no name lookup is left for later. A $A item is stored as monostate, and
 * encode puts the whole encoded sequence in its place.
 */
#include "nmt/tokenizer/internal/template.h"

#include <cstdint>

#include "base/utf8.h"
#include "nmt/tokenizer/internal/json_read.h"

namespace nmt::tok {

tl::expected<Template, std::string> Template::from_json(const Json& j) {
  constexpr std::string_view kWhat = "TemplateProcessing post_processor";
  auto specials = json_require(j, "special_tokens", kWhat);
  if (!specials) return tl::unexpected(specials.error());
  auto single = json_require(j, "single", kWhat);
  if (!single) return tl::unexpected(single.error());
  if (!(*single)->is_array()) return tl::unexpected(std::string(kWhat) + ": \"single\" must be a list");
  Template t;
  for (const auto& item : **single) {
    // Nothing limits how often $A appears; encode inserts the sequence once for each.
    if (item.is_object() && item.size() == 1 && item.contains("Sequence")) {
      const auto& seq = item["Sequence"];
      if (!seq.is_object() || seq.value("id", std::string()) != "A") {
        return tl::unexpected(std::string(kWhat) + ": a single sequence must be $A");
      }
      t.single.emplace_back(std::monostate{});
      continue;
    }
    if (!item.is_object() || item.size() != 1 || !item.contains("SpecialToken") ||
        !item["SpecialToken"].is_object() || !item["SpecialToken"].contains("id") ||
        !item["SpecialToken"]["id"].is_string()) {
      return tl::unexpected(std::string(kWhat) + ": items must be Sequence or SpecialToken");
    }
    const auto name = item["SpecialToken"]["id"].get<std::string>();
    // If special_tokens is not an object, find yields end and the name is reported as undefined.
    auto it = (*specials)->find(name);
    if (it == (*specials)->end() || !it->is_object()) {
      return tl::unexpected(std::string(kWhat) + ": special token \"" + name + "\" is not defined");
    }
    TemplateSpecial sp;
    const auto ids = it->find("ids");
    const auto tokens = it->find("tokens");
    // The lists are parallel, and one name may stand for several pieces: ids [5, 6] needs two
    // tokens.
    if (ids == it->end() || tokens == it->end() || !ids->is_array() || !tokens->is_array() ||
        ids->size() != tokens->size()) {
      return tl::unexpected(std::string(kWhat) + ": special token \"" + name + "\" needs ids and tokens");
    }
    for (std::size_t i = 0; i < ids->size(); ++i) {
      // Negative and fractional ids fail here, before the read as uint64. The wide type lets the
      // range test below see 4294967296 instead of a value already cut to 0.
      if (!(*ids)[i].is_number_unsigned() || !(*tokens)[i].is_string()) {
        return tl::unexpected(std::string(kWhat) + ": special token \"" + name + "\" has bad ids or tokens");
      }
      const auto id = (*ids)[i].get<std::uint64_t>();
      auto token = (*tokens)[i].get<std::string>();
      if (id > UINT32_MAX || !base::utf8::valid(token)) {
        return tl::unexpected(std::string(kWhat) + ": special token \"" + name +
                              "\" has an id past 2^32 or a piece that is not UTF-8");
      }
      sp.ids.push_back(static_cast<std::uint32_t>(id));
      sp.tokens.push_back(std::move(token));
    }
    t.single.emplace_back(std::move(sp));
  }
  return t;
}

}  // namespace nmt::tok
