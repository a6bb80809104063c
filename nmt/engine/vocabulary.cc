/*
 * Reads a model's config.json and its token lists, and finds the id of a token. A list comes from
 * a JSON array or from a text file with one token per line, and a token's id is its position in
 * that list. Vocabulary::read fills tokens_, adds the unknown token if it is absent, then builds
 * the hash table that find searches, so index must run again whenever tokens_ changes.
 */
#include "nmt/engine/internal/vocabulary.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

namespace nmt::internal {
namespace {

tl::unexpected<Error> fail(std::string text) { return tl::unexpected(Error{std::move(text)}); }

// Binary mode keeps line endings as stored. An empty file yields an empty string: inserting
// nothing sets a failure flag on s, which is not checked.
tl::expected<std::string, Error> slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return fail("cannot read " + path.string());
  return s.str();
}

// Collects a JSON array of strings straight into the token list: no
// document tree for tens of thousands of tokens.
class TokenList final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TokenList(std::vector<std::string>& out) : out_(out) {}
  bool complete = false;
  bool not_string = false;

  bool start_array(std::size_t n) override {
    // Only the outermost array may open. In [["a"]] the second bracket finds depth_ at 1, raises
    // it to 2 and stops the parse.
    if (depth_++ != 0) return other();
    if (n != std::size_t(-1)) out_.reserve(n);
    return true;
  }
  bool end_array() override {
    complete = --depth_ == 0;
    return true;
  }
  bool string(string_t& s) override {
    if (depth_ != 1) return other();
    out_.push_back(std::move(s));
    return true;
  }
  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool start_object(std::size_t) override { return other(); }
  bool key(string_t&) override { return other(); }
  bool end_object() override { return other(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Anything but a string inside the top-level array stops the parse.
  bool other() {
    // At depth 0 the document itself is not an array, so the flag stays false and the caller
    // reports that instead of a bad entry.
    not_string = depth_ >= 1;
    return false;
  }
  std::vector<std::string>& out_;
  int depth_ = 0;
};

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
    // A missing or null key leaves the default in out. contains comes first because j[key] would
    // add a missing key to the object.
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
  // All five calls run in the listed order before the loop starts, so with several bad fields the
  // first one listed is reported.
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

// Gives an error, a filled vocabulary, or an empty optional when neither file exists, which lets
// load go on to the separate vocabularies. The .json file wins when both exist.
tl::expected<std::optional<Vocabulary>, Error> Vocabulary::read(
    const std::filesystem::path& folder, const std::string& name, const std::string& unk_token) {
  Vocabulary v;
  std::error_code ec;
  const auto json_path = folder / (name + ".json");
  const auto txt_path = folder / (name + ".txt");
  if (std::filesystem::exists(json_path, ec)) {
    auto text = slurp(json_path);
    if (!text) return tl::unexpected(text.error());
    TokenList list(v.tokens_);
    const bool parsed = nlohmann::json::sax_parse(*text, &list, nlohmann::json::input_format_t::json,
                                                  /*strict=*/true);
    if (list.not_string) return fail(json_path.string() + " holds an entry that is not a string");
    if (!parsed || !list.complete) return fail(json_path.string() + " is not a JSON array of tokens");
  } else if (std::filesystem::exists(txt_path, ec)) {
    auto text = slurp(txt_path);
    if (!text) return tl::unexpected(text.error());
    std::istringstream in(*text);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // Blank lines stay as empty tokens, since dropping one would shift the id of each token
      // after it.
      v.tokens_.push_back(line);
    }
  } else {
    return std::optional<Vocabulary>{};
  }
  // Slots store the id plus one in 32 bits. Staying below UINT32_MAX leaves room for the unknown
  // token that may be added next.
  if (v.tokens_.size() >= UINT32_MAX) return fail(folder.string() + ": " + name + " has too many tokens");
  if (std::find(v.tokens_.begin(), v.tokens_.end(), unk_token) == v.tokens_.end()) {
    // Added at the end so that the ids of the tokens already read do not move.
    v.tokens_.push_back(unk_token);
  }
  v.index();
  v.unk_id_ = *v.find(unk_token);
  return std::optional<Vocabulary>{std::move(v)};
}

void Vocabulary::index() {
  // The size is a power of two so that slot_of can wrap with a mask, and at least twice the token
  // count so that a probe always meets an empty slot. Ten tokens need 20, which takes 16 up to 32.
  size_t size = 16;
  while (size < 2 * tokens_.size()) size *= 2;
  slots_.assign(size, 0);
  // The first occurrence of a token owns it.
  for (size_t i = 0; i < tokens_.size(); ++i) {
    uint32_t& slot = slots_[slot_of(tokens_[i])];
    // Zero marks an empty slot, so id 0 is stored as 1. If a token appears at positions 1 and 4,
    // find gives 1, while position 4 keeps its entry in tokens_.
    if (slot == 0) slot = static_cast<uint32_t>(i + 1);
  }
}

// The slot holding `token`, or the empty slot where it would go.
size_t Vocabulary::slot_of(std::string_view token) const {
  const size_t mask = slots_.size() - 1;
  // A slot taken by another token sends the search to the next one. With 32 slots the mask is 31,
  // which turns 31 + 1 back into 0.
  for (size_t at = std::hash<std::string_view>{}(token) & mask;; at = (at + 1) & mask) {
    const uint32_t s = slots_[at];
    if (s == 0 || tokens_[s - 1] == token) return at;
  }
}

std::optional<size_t> Vocabulary::find(std::string_view token) const {
  // slot_of needs at least one slot: with none, its mask would wrap around and the loop would read
  // past the table.
  if (slots_.empty()) return std::nullopt;
  const uint32_t s = slots_[slot_of(token)];
  if (s == 0) return std::nullopt;
  return s - 1;
}

}  // namespace nmt::internal
