#pragma once
// Reader of HuggingFace `tokenizer.json` files as the OPUS-MT (Marian)
// conversions write them: a Unigram model over SentencePiece pieces.
//
//   auto tok = nmt::Tokenizer::from_file(dir / "source-tokenizer.json");
//   if (!tok) return fail(tok.error().text);
//   auto enc = tok->encode("Hello world");        // tokens "▁Hello", "▁world", …
//   auto text = tok->decode_tokens(out_tokens);     // the decoder only
//
// Supported, and nothing else (anything else is refused at load with a text
// naming the component):
//   normalizer      Sequence, Precompiled (SentencePiece charsmap), Replace
//                   (literal or Oniguruma regex, Ruby syntax), Strip, or null
//   pre_tokenizer   Metaspace (prepend scheme always/first/never, split), or null
//   model           Unigram (Viterbi, unknown pieces fused, byte fallback);
//                   its unk_id must name "<unk>" (a vocabulary holding "<unk>"
//                   elsewhere is re-pointed to it)
//   post_processor  TemplateProcessing (single sequences), or null
//   decoder         Metaspace, or null
//   added_tokens    literal tokens (single_word, lstrip and rstrip off)
//   truncation, padding  null
//
// Thread-safety: a loaded Tokenizer is immutable; encode and decode may run on
// any number of threads at once.
// Errors: TokenizerError with an English text (the library's own words).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace nmt {

struct TokenizerError {
  std::string text;
};

struct Encoding {
  std::vector<std::uint32_t> ids;
  std::vector<std::string> tokens;  // same length as ids
};

class Tokenizer {
 public:
  static tl::expected<Tokenizer, TokenizerError> from_file(const std::filesystem::path& path);
  static tl::expected<Tokenizer, TokenizerError> from_json(std::string_view json_text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Text (UTF-8) → pieces; with add_special_tokens the post-processor's
  // template is applied. Invalid UTF-8 is an error.
  tl::expected<Encoding, TokenizerError> encode(std::string_view text,
                                                bool add_special_tokens = true) const;

  // Ids → text through the vocabulary and the decoder (pieces joined by a
  // space when there is no decoder). Unknown ids are skipped.
  std::string decode(std::span<const std::uint32_t> ids, bool skip_special_tokens = true) const;

  // Pieces → text through the decoder alone; an error when there is none.
  tl::expected<std::string, TokenizerError> decode_tokens(std::span<const std::string> tokens) const;

  // Added tokens first, then the model's vocabulary (last duplicate wins).
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(std::uint32_t id) const;

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nmt
