/*
 * Loads a tokenizer definition and converts between text and token ids. from_file and from_json
 * lead to Impl::load, which builds the stages and refuses component types it does not support.
 * encode cuts out added tokens that match the raw text, normalizes what lies between, cuts out
 * those that match the normalized text, and sends the rest through the pre-tokenizer and the
 * model; the template is applied last, to the finished sequence. decode looks the ids up and joins
 * their texts. After loading, encoding and decoding only read Impl.
 */
#include "nmt/tokenizer/tokenizer.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "base/utf8.h"
#include "nmt/tokenizer/internal/json_read.h"
#include "nmt/tokenizer/internal/metaspace.h"
#include "nmt/tokenizer/internal/normalizer.h"
#include "nmt/tokenizer/internal/template.h"
#include "nmt/tokenizer/internal/unigram.h"

namespace nmt {

using tok::Json;

// normalized picks the pass of encode in which the token is matched: false on the raw text, true
// on the normalizer's output. special marks it for removal when decode skips special tokens.
struct AddedToken {
  std::string content;
  std::uint32_t id = 0;
  bool special = false;
  bool normalized = false;
};

// After a successful load model is set, so the other methods use it without a test. The other
// optionals stay empty when their component is absent or null, and their users must check for
// that.
struct Tokenizer::Impl {
  tok::Normalizer normalizer;
  std::optional<tok::Metaspace> pre_tokenizer;
  std::optional<tok::Unigram> model;
  std::optional<tok::Template> post_processor;
  std::optional<tok::Metaspace> decoder;
  std::vector<AddedToken> added;  // in file order
  std::unordered_map<std::string, std::uint32_t> added_ids;
  std::unordered_map<std::uint32_t, std::string> added_by_id;
  // Holds texts, not ids: decode compares the looked-up text with this set.
  std::unordered_set<std::string> special;

  tl::expected<void, std::string> load(const Json& root);
  tl::expected<void, std::string> load_added(const Json& list);

  struct Segment {
    std::string text;
    std::size_t offset = 0;                 // where it starts in the raw input
    std::optional<std::uint32_t> token;     // an added token matched here
  };
  // base is added to each offset. encode passes 0 in both passes, so in the second one offsets
  // count within the normalized stretch.
  std::vector<Segment> split_added(std::string_view text, std::size_t base, bool normalized) const;
  void model_pieces(std::string_view text, bool at_origin, Encoding& out) const;
};

namespace {

TokenizerError err(std::string text) { return TokenizerError{std::move(text)}; }

// Accepts the component as an object with a supported "type", or null.
tl::expected<std::string, std::string> component_type(const Json& root, const char* key) {
  // Absent and null both give an empty string, which load takes as no such component.
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return std::string();
  return tok::json_type(*it, key);
}

}  // namespace

// The model must be read before added_tokens, because load_added needs the vocabulary to assign
// ids. On error the Impl is left half filled, and from_json drops it.
tl::expected<void, std::string> Tokenizer::Impl::load(const Json& root) {
  if (!root.is_object()) return tl::unexpected(std::string("tokenizer.json must hold an object"));
  for (const char* key : {"truncation", "padding"}) {
    auto it = root.find(key);
    if (it != root.end() && !it->is_null()) {
      return tl::unexpected(std::string(key) + " is not supported (it must be null)");
    }
  }

  auto model_it = root.find("model");
  if (model_it == root.end() || model_it->is_null()) return tl::unexpected(std::string("model is missing"));
  auto model_type = tok::json_type(*model_it, "model");
  if (!model_type) return tl::unexpected(model_type.error());
  if (*model_type != "Unigram") {
    return tl::unexpected("model \"" + *model_type + "\" is not supported (supported: Unigram)");
  }
  auto unigram = tok::Unigram::from_json(*model_it);
  if (!unigram) return tl::unexpected(unigram.error());
  model = std::move(*unigram);

  if (auto it = root.find("normalizer"); it != root.end()) {
    auto n = tok::Normalizer::from_json(*it);
    if (!n) return tl::unexpected(n.error());
    normalizer = std::move(*n);
  }

  auto pre = component_type(root, "pre_tokenizer");
  if (!pre) return tl::unexpected(pre.error());
  if (*pre == "Metaspace") {
    // A non-empty type proves that the key exists, which operator[] on a const object requires.
    auto m = tok::Metaspace::from_json(root["pre_tokenizer"], "pre_tokenizer");
    if (!m) return tl::unexpected(m.error());
    pre_tokenizer = *m;
  } else if (!pre->empty()) {
    return tl::unexpected("pre_tokenizer \"" + *pre + "\" is not supported (supported: Metaspace)");
  }

  auto post = component_type(root, "post_processor");
  if (!post) return tl::unexpected(post.error());
  if (*post == "TemplateProcessing") {
    auto t = tok::Template::from_json(root["post_processor"]);
    if (!t) return tl::unexpected(t.error());
    post_processor = std::move(*t);
  } else if (!post->empty()) {
    return tl::unexpected("post_processor \"" + *post +
                          "\" is not supported (supported: TemplateProcessing)");
  }

  auto dec = component_type(root, "decoder");
  if (!dec) return tl::unexpected(dec.error());
  if (*dec == "Metaspace") {
    auto m = tok::Metaspace::from_json(root["decoder"], "decoder");
    if (!m) return tl::unexpected(m.error());
    decoder = *m;
  } else if (!dec->empty()) {
    return tl::unexpected("decoder \"" + *dec + "\" is not supported (supported: Metaspace)");
  }

  if (auto it = root.find("added_tokens"); it != root.end() && !it->is_null()) {
    if (auto r = load_added(*it); !r) return r;
  }
  return {};
}

tl::expected<void, std::string> Tokenizer::Impl::load_added(const Json& list) {
  constexpr std::string_view kWhat = "added_tokens";
  if (!list.is_array()) return tl::unexpected(std::string("added_tokens must be a list"));
  // The last id given to a token outside the vocabulary; empty until there is one.
  std::optional<std::uint32_t> max_new;
  const auto vocab = static_cast<std::uint32_t>(model->size());
  for (const auto& t : list) {
    if (!t.is_object()) return tl::unexpected(std::string("added_tokens: each entry must be an object"));
    auto content = tok::json_string(t, "content", kWhat);
    if (!content) return tl::unexpected(content.error());
    if (content->empty() || !base::utf8::valid(*content)) {
      return tl::unexpected(std::string("added_tokens: content is empty or not UTF-8"));
    }
    for (const char* flag : {"single_word", "lstrip", "rstrip"}) {
      auto v = tok::json_bool_or(t, flag, false, kWhat);
      if (!v) return tl::unexpected(v.error());
      if (*v) {
        return tl::unexpected("added_tokens: \"" + *content + "\" uses " + flag + ", which is not supported");
      }
    }
    auto special = tok::json_bool_or(t, "special", false, kWhat);
    if (!special) return tl::unexpected(special.error());
    // When absent, normalized is the opposite of special, so special tokens match the raw text by
    // default.
    auto normalized = tok::json_bool_or(t, "normalized", !*special, kWhat);
    if (!normalized) return tl::unexpected(normalized.error());
    // The first entry with a given text wins. Later ones are still checked above, but their flags
    // have no effect.
    if (added_ids.count(*content)) continue;
    // As the reference library does: a token of the model's vocabulary keeps
    // its model id; others are numbered after the vocabulary, in order.
    std::uint32_t id;
    if (auto mid = model->token_to_id(*content)) {
      id = *mid;
    } else {
      // With 100 vocabulary entries, two new tokens get 100 and 101, and a token found in the
      // vocabulary between them uses up no number. The entry's own id field is not read.
      id = max_new ? (*max_new >= vocab ? *max_new + 1 : vocab) : vocab;
      max_new = id;
    }
    added.push_back({*content, id, *special, *normalized});
    added_ids.emplace(*content, id);
    added_by_id.emplace(id, *content);
    if (*special) this->special.insert(*content);
  }
  return {};
}

// Cuts text into plain stretches and added tokens, in order and without gaps. With [X] added,
// hi[X]yo gives hi at 0, [X] at 2 and yo at 5, and empty text gives no segments. The scan over
// added runs at each position tried, so the cost grows with both text and token count.
std::vector<Tokenizer::Impl::Segment> Tokenizer::Impl::split_added(std::string_view text, std::size_t base,
                                                                   bool normalized) const {
  std::vector<Segment> out;
  std::size_t plain = 0;
  for (std::size_t i = 0; i < text.size();) {
    const AddedToken* best = nullptr;
    for (const auto& t : added) {
      if (t.normalized != normalized) continue;
      // The longest match at a position wins, so a token that is a prefix of another does not hide
      // it.
      if (text.compare(i, t.content.size(), t.content) == 0 &&
          (!best || t.content.size() > best->content.size())) {
        best = &t;
      }
    }
    if (!best) {
      // Moves by whole characters, so a token is only looked for where a character starts.
      i += base::utf8::decode(text, i).length;
      continue;
    }
    if (i > plain) out.push_back({std::string(text.substr(plain, i - plain)), base + plain, std::nullopt});
    out.push_back({best->content, base + i, best->id});
    // load_added refuses empty content, so i is sure to move forward here.
    i += best->content.size();
    plain = i;
  }
  if (plain < text.size()) out.push_back({std::string(text.substr(plain)), base + plain, std::nullopt});
  return out;
}

// Appends to out, so calls must come in text order; ids and tokens grow together and stay
// parallel. Without a pre-tokenizer the whole stretch goes to the model as one word.
void Tokenizer::Impl::model_pieces(std::string_view text, bool at_origin, Encoding& out) const {
  auto run = [&](std::string_view word) {
    for (auto& p : model->tokenize(word)) {
      out.ids.push_back(p.id);
      out.tokens.push_back(std::move(p.text));
    }
  };
  if (!pre_tokenizer) {
    run(text);
    return;
  }
  for (const auto& word : pre_tokenizer->pre_tokenize(text, at_origin)) run(word);
}

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is complete, as unique_ptr needs
// that to delete it. A moved-from Tokenizer has no Impl and may only be assigned to or destroyed.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

tl::expected<Tokenizer, TokenizerError> Tokenizer::from_json(std::string_view json_text) {
  // With exceptions off, bad JSON comes back as a discarded value instead of a throw.
  Json root = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (root.is_discarded()) return tl::unexpected(err("tokenizer.json is not valid JSON"));
  auto impl = std::make_unique<Impl>();
  if (auto r = impl->load(root); !r) return tl::unexpected(err(r.error()));
  return Tokenizer(std::move(impl));
}

tl::expected<Tokenizer, TokenizerError> Tokenizer::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return tl::unexpected(err("cannot open " + path.string()));
  std::ostringstream buf;
  // An empty file leaves buf empty, and from_json then reports invalid JSON.
  buf << in.rdbuf();
  if (in.bad()) return tl::unexpected(err("cannot read " + path.string()));
  return from_json(buf.str());
}

tl::expected<Encoding, TokenizerError> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  // Checked up front because split_added and the normalizer step through the text by decoded
  // character length.
  if (!base::utf8::valid(text)) return tl::unexpected(err("input is not valid UTF-8"));
  const Impl& m = *impl_;
  Encoding seq;
  for (auto& raw : m.split_added(text, 0, /*normalized=*/false)) {
    if (raw.token) {
      seq.ids.push_back(*raw.token);
      seq.tokens.push_back(std::move(raw.text));
      continue;
    }
    // Runs per stretch between raw added tokens, so those tokens are not rewritten and the growth
    // limit applies to each stretch by itself. One refusal fails the entire call.
    auto normalized = m.normalizer.apply(raw.text);
    if (!normalized) return tl::unexpected(err(normalized.error()));
    const auto& norm = *normalized;
    for (auto& part : m.split_added(norm.text, 0, /*normalized=*/true)) {
      if (part.token) {
        seq.ids.push_back(*part.token);
        seq.tokens.push_back(std::move(part.text));
        continue;
      }
      // raw.offset counts in the input and part.offset in the normalized stretch, so both must be
      // 0. In [X]hi with [X] matched raw, hi has raw.offset 3, so First adds no marker while
      // Always still does.
      const bool at_origin = raw.offset == 0 && part.offset == 0 && !norm.dropped_front;
      m.model_pieces(part.text, at_origin, seq);
    }
  }
  // The flag governs only the template; added tokens found in the text itself are kept either way.
  if (!add_special_tokens || !m.post_processor) return seq;
  Encoding out;
  for (const auto& item : m.post_processor->single) {
    if (std::holds_alternative<std::monostate>(item)) {
      out.ids.insert(out.ids.end(), seq.ids.begin(), seq.ids.end());
      out.tokens.insert(out.tokens.end(), seq.tokens.begin(), seq.tokens.end());
    } else {
      const auto& sp = std::get<tok::TemplateSpecial>(item);
      out.ids.insert(out.ids.end(), sp.ids.begin(), sp.ids.end());
      out.tokens.insert(out.tokens.end(), sp.tokens.begin(), sp.tokens.end());
    }
  }
  return out;
}

std::string Tokenizer::decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const {
  std::vector<std::string> tokens;
  for (auto id : ids) {
    auto t = id_to_token(id);
    // Ids with no known text are left out without an error.
    if (!t) continue;
    // Filtering must come before the decoder, which treats the first token it gets differently.
    // For a special [X] followed by ▁a under Always, skipping gives "a" and keeping gives "[X] a".
    if (skip_special_tokens && impl_->special.count(*t)) continue;
    tokens.push_back(std::move(*t));
  }
  if (impl_->decoder) return impl_->decoder->decode(tokens);
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out.push_back(' ');
    out += tokens[i];
  }
  return out;
}

// Unlike decode, this has no space-joined fallback and does not filter out special tokens.
tl::expected<std::string, TokenizerError> Tokenizer::decode_tokens(std::span<const std::string> tokens) const {
  if (!impl_->decoder) return tl::unexpected(err("tokenizer.json has no decoder"));
  return impl_->decoder->decode(std::vector<std::string>(tokens.begin(), tokens.end()));
}

std::optional<std::uint32_t> Tokenizer::token_to_id(std::string_view token) const {
  // Added tokens are looked up first; those the model also knows carry the model's id, so the two
  // sources agree.
  if (auto it = impl_->added_ids.find(std::string(token)); it != impl_->added_ids.end()) return it->second;
  return impl_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(std::uint32_t id) const {
  if (auto it = impl_->added_by_id.find(id); it != impl_->added_by_id.end()) return it->second;
  if (const auto* t = impl_->model->id_to_token(id)) return *t;
  return std::nullopt;
}

}  // namespace nmt
