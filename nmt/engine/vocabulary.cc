#include "internal/vocabulary.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace nmt::internal {
namespace {

tl::unexpected<Error> fail(std::string text) { return tl::unexpected(Error{std::move(text)}); }

tl::expected<std::string, Error> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path.string());
  return s.str();
}

}  // namespace

tl::expected<ModelConfig, Error> ModelConfig::read(const std::filesystem::path& folder) {
  ModelConfig c;
  const auto path = folder / "config.json";
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return c;
  auto text = slurp(path);
  if (!text) return tl::unexpected(text.error());
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(path.string() + " is not a JSON object");
  auto string_field = [&](const char* key, std::string& out) -> tl::expected<void, Error> {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string()) return fail(path.string() + ": " + key + " is not a string");
    out = j[key].get<std::string>();
    return {};
  };
  auto bool_field = [&](const char* key, bool& out) -> tl::expected<void, Error> {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_boolean()) return fail(path.string() + ": " + key + " is not true or false");
    out = j[key].get<bool>();
    return {};
  };
  for (auto r : {string_field("unk_token", c.unk_token), string_field("bos_token", c.bos_token),
                 string_field("eos_token", c.eos_token),
                 bool_field("add_source_bos", c.add_source_bos),
                 bool_field("add_source_eos", c.add_source_eos)}) {
    if (!r) return tl::unexpected(r.error());
  }
  if (j.contains("decoder_start_token") && !j["decoder_start_token"].is_null()) {
    if (!j["decoder_start_token"].is_string()) {
      return fail(path.string() + ": decoder_start_token is not a string");
    }
    c.decoder_start_token = j["decoder_start_token"].get<std::string>();
  }
  if (j.contains("layer_norm_epsilon") && !j["layer_norm_epsilon"].is_null()) {
    if (!j["layer_norm_epsilon"].is_number()) {
      return fail(path.string() + ": layer_norm_epsilon is not a number");
    }
    // Read as a double: a value past float's range would make the narrowing
    // undefined, and zero or less would divide by zero in every layer norm.
    const double eps = j["layer_norm_epsilon"].get<double>();
    if (!(eps > 0 && eps <= 1)) {
      return fail(path.string() + ": layer_norm_epsilon " + j["layer_norm_epsilon"].dump() +
                  " is not a number above 0 and at most 1");
    }
    c.layer_norm_epsilon = static_cast<float>(eps);
  }
  return c;
}

tl::expected<std::optional<Vocabulary>, Error> Vocabulary::read(
    const std::filesystem::path& folder, const std::string& name, const std::string& unk_token) {
  Vocabulary v;
  std::error_code ec;
  const auto json_path = folder / (name + ".json");
  const auto txt_path = folder / (name + ".txt");
  if (std::filesystem::exists(json_path, ec)) {
    auto text = slurp(json_path);
    if (!text) return tl::unexpected(text.error());
    auto j = nlohmann::json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_array()) {
      return fail(json_path.string() + " is not a JSON array of tokens");
    }
    v.tokens_.reserve(j.size());
    for (const auto& t : j) {
      if (!t.is_string()) return fail(json_path.string() + " holds an entry that is not a string");
      v.tokens_.push_back(t.get<std::string>());
    }
  } else if (std::filesystem::exists(txt_path, ec)) {
    auto text = slurp(txt_path);
    if (!text) return tl::unexpected(text.error());
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      v.tokens_.push_back(line);
    }
  } else {
    return std::optional<Vocabulary>{};
  }
  v.ids_.reserve(v.tokens_.size());
  // The first occurrence of a token owns it.
  for (size_t i = 0; i < v.tokens_.size(); ++i) v.ids_.emplace(v.tokens_[i], i);
  if (auto unk = v.find(unk_token)) {
    v.unk_id_ = *unk;
  } else {
    v.unk_id_ = v.tokens_.size();
    v.tokens_.push_back(unk_token);
    v.ids_.emplace(unk_token, v.unk_id_);
  }
  return std::optional<Vocabulary>{std::move(v)};
}

std::optional<size_t> Vocabulary::find(const std::string& token) const {
  auto it = ids_.find(token);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

}  // namespace nmt::internal
