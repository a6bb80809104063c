#pragma once
// nmt: a translator for models in the CTranslate2 format (model.bin +
// config.json + vocabularies), as converted from Marian / OPUS-MT.
//
//   auto t = nmt::Translator::load("/models/mt-base/en-zh");
//   if (!t) return fail(t.error().text);
//   auto out = (*t)->translate({"▁Hello", "▁world", "</s>"});
//   if (!out) return fail(out.error().text);
//   // *out: target tokens, without the end token
//
// What it does: CPU, compute type as stored in the model (int8 weights with
// per-row scales, or float32), one thread, greedy decoding of one sentence.
// The arithmetic follows CTranslate2's CPU path (int8 GEMM with per-row input
// quantisation, round half to even, int32 accumulation), so tokens match it.
//
// Threads: a Translator is not shared; one thread at a time calls translate().
// load() may run on any thread. Nothing here starts threads of its own.
//
// Errors are values: Error::text is a plain English sentence naming the file,
// variable or option at fault; callers wrap it into their own message.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace nmt {

struct Error {
  std::string text;
};

// Decoding options; the defaults are what the application uses.
struct TranslateOptions {
  size_t max_input_length = 1024;   // source tokens kept (the end token stays last); 0: all
  size_t max_decoding_length = 256; // target tokens at most, end token included
  size_t min_decoding_length = 1;   // the end token is refused before this step
};

// What load() found in the folder, for logs.
struct ModelInfo {
  std::string spec;          // "TransformerSpec"
  unsigned revision = 0;
  std::string compute_type;  // "int8" or "float32"
  size_t encoder_layers = 0;
  size_t decoder_layers = 0;
  size_t model_dim = 0;
  size_t num_heads = 0;
  size_t source_vocabulary_size = 0;
  size_t target_vocabulary_size = 0;
};

class Translator {
 public:
  // Reads <folder>/model.bin, config.json and the vocabularies
  // (shared_vocabulary.json, or source_ + target_vocabulary.json; .txt too).
  static tl::expected<std::unique_ptr<Translator>, Error> load(
      const std::filesystem::path& folder);

  virtual ~Translator() = default;

  // Translates one tokenised sentence. Unknown source tokens become the
  // model's unknown token; a source of only end/start tokens gives an empty
  // result without running the model.
  virtual tl::expected<std::vector<std::string>, Error> translate(
      const std::vector<std::string>& source_tokens,
      const TranslateOptions& options = {}) = 0;

  // The same, shaped like a batch translation: one result per source, each
  // with its hypotheses (greedy search gives exactly one).
  struct Result {
    std::vector<std::vector<std::string>> hypotheses;
  };
  tl::expected<std::vector<Result>, Error> translate_batch(
      const std::vector<std::vector<std::string>>& sources,
      const TranslateOptions& options = {});

  virtual const ModelInfo& info() const = 0;
};

}  // namespace nmt
