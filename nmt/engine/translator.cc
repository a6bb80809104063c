/*
 * Loads a translation model from a folder and runs it on tokenized text with greedy decoding,
 * taking the best-scoring token at each step. load reads the config, vocabularies and weights,
 * checks that they fit together and hands them to a translator that takes them over. translate
 * turns tokens into ids, encodes them once, then feeds each chosen id back into the decoder until
 * the end token or the length limit. The decoder state and logits are members reused between
 * calls, so calls on one translator must not overlap.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "nmt/engine/internal/kernels.h"
#include "nmt/engine/internal/model_file.h"
#include "nmt/engine/internal/transformer.h"
#include "nmt/engine/internal/vocabulary.h"
#include "nmt/engine/nmt.h"

namespace nmt {
namespace {

using internal::DecoderState;
using internal::ModelConfig;
using internal::ModelFile;
using internal::Transformer;
using internal::Vocabulary;

tl::unexpected<Error> fail(std::string text) { return tl::unexpected(Error{std::move(text)}); }

class TransformerTranslator final : public Translator {
 public:
  // The body reads config_, source_ and target_ because the parameters have been moved from by
  // then.
  TransformerTranslator(ModelFile file, std::unique_ptr<Transformer> model, ModelConfig config,
                        std::shared_ptr<Vocabulary> source, std::shared_ptr<Vocabulary> target,
                        ModelInfo info)
      : file_(std::move(file)),
        model_(std::move(model)),
        config_(std::move(config)),
        source_(std::move(source)),
        target_(std::move(target)),
        info_(std::move(info)) {
    source_eos_ = source_->find(config_.eos_token);
    source_bos_ = source_->find(config_.bos_token);
    target_eos_ = target_->find(config_.eos_token).value_or(target_->size());
    const std::string& start = config_.decoder_start_token.value_or(config_.bos_token);
    // The end token stands in for a missing start token, a case load lets through only when
    // start_from_zero() is true.
    target_start_ = target_->find(start).value_or(target_eos_);
  }

  tl::expected<std::vector<std::string>, Error> translate(
      const std::vector<std::string>& source_tokens, const TranslateOptions& options) override {
    std::vector<size_t> ids;
    ids.reserve(source_tokens.size() + 2);
    if (config_.add_source_bos && source_bos_) ids.push_back(*source_bos_);
    for (const auto& token : source_tokens) ids.push_back(source_->find(token).value_or(source_->unk_id()));
    if (config_.add_source_eos && source_eos_) ids.push_back(*source_eos_);

    // Nothing but start and end tokens: nothing to translate.
    const bool only_special = std::all_of(ids.begin(), ids.end(), [&](size_t id) {
      return id == source_eos_ || id == source_bos_;
    });
    if (only_special) return std::vector<std::string>{};

    // A limit of 0 means no limit, and the added special tokens count towards it. Cutting drops
    // ids from the end, so the end token is written back over the last one kept: with a limit of
    // 3, a b c d eos becomes a b c, then a b eos.
    if (options.max_input_length > 0 && ids.size() > options.max_input_length) {
      const bool ends_with_eos = ids.back() == source_eos_;
      ids.resize(options.max_input_length);
      if (ends_with_eos && !ids.empty()) ids.back() = *source_eos_;
    }
    if (ids.empty()) return std::vector<std::string>{};

    // encode runs once per input and must come before the first decode_step, which works on the
    // same state_.
    auto encoded = model_->encode(ids, state_);
    if (!encoded) return tl::unexpected(encoded.error());

    std::vector<std::string> out;
    size_t previous = target_start_;
    for (size_t step = 0; step < options.max_decoding_length; ++step) {
      auto stepped = model_->decode_step(previous, state_, logits_);
      if (!stepped) return tl::unexpected(stepped.error());
      // The lowest float keeps the end token from winning while another token scores higher. With
      // min_decoding_length 2 this covers steps 0 and 1, so the loop can first stop at step 2,
      // with two tokens in out.
      if (step < options.min_decoding_length && target_eos_ < logits_.size()) {
        logits_[target_eos_] = std::numeric_limits<float>::lowest();
      }
      // The first maximum wins, so ties go to the lowest id.
      const size_t best = static_cast<size_t>(
          std::max_element(logits_.begin(), logits_.end()) - logits_.begin());
      if (best == target_eos_) break;
      out.push_back(target_->token(best));
      previous = best;
    }
    return out;
  }

  const ModelInfo& info() const override { return info_; }

 private:
  // Declared before model_ because members are destroyed in reverse order, so the weights outlast
  // the model. load binds the model before moving the file in here, so moving a ModelFile must
  // leave the weights at the same address.
  ModelFile file_;  // owns the weights the model points into
  std::unique_ptr<Transformer> model_;
  ModelConfig config_;
  std::shared_ptr<Vocabulary> source_, target_;
  ModelInfo info_;
  std::optional<size_t> source_eos_, source_bos_;
  size_t target_eos_ = 0, target_start_ = 0;
  DecoderState state_;
  std::vector<float> logits_;
};

}  // namespace

// The config is read first because the vocabularies need its unk_token. The vocabularies come
// before model.bin, so a missing one fails without reading the weights.
tl::expected<std::unique_ptr<Translator>, Error> Translator::load(
    const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) {
    return fail("model folder " + folder.string() + " does not exist");
  }
  auto config = ModelConfig::read(folder);
  if (!config) return tl::unexpected(config.error());

  std::shared_ptr<Vocabulary> source, target;
  auto shared = Vocabulary::read(folder, "shared_vocabulary", config->unk_token);
  if (!shared) return tl::unexpected(shared.error());
  // The outer result reports a read error, the inner optional whether a file was found. A shared
  // vocabulary serves both sides as one object.
  if (*shared) {
    source = target = std::make_shared<Vocabulary>(std::move(**shared));
  } else {
    auto src = Vocabulary::read(folder, "source_vocabulary", config->unk_token);
    if (!src) return tl::unexpected(src.error());
    auto tgt = Vocabulary::read(folder, "target_vocabulary", config->unk_token);
    if (!tgt) return tl::unexpected(tgt.error());
    if (!*src || !*tgt) {
      return fail("model folder " + folder.string() +
                  " has no vocabulary (shared_vocabulary.json, or source_vocabulary.json and "
                  "target_vocabulary.json)");
    }
    source = std::make_shared<Vocabulary>(std::move(**src));
    target = std::make_shared<Vocabulary>(std::move(**tgt));
  }

  auto file = ModelFile::read(folder / "model.bin");
  if (!file) return tl::unexpected(file.error());
  if (file->spec() != "TransformerSpec") {
    return fail("model.bin holds a " + (file->spec().empty() ? "unnamed" : file->spec()) +
                " model; this engine runs TransformerSpec (Marian / OPUS-MT) models");
  }
  internal::pin_blas_threads();
  auto model = Transformer::bind(*file, config->layer_norm_epsilon);
  if (!model) return tl::unexpected(Error{"model.bin: " + model.error().text});

  // Source ids pick embedding rows, so the counts must match: 100 tokens against 90 rows would let
  // ids 90 to 99 point past the table.
  if (source->size() != (*model)->source_vocabulary_rows()) {
    return fail("the source vocabulary has " + std::to_string(source->size()) +
                " tokens but the model's source embeddings have " +
                std::to_string((*model)->source_vocabulary_rows()) + " rows");
  }
  if (target->size() != (*model)->target_vocabulary_rows()) {
    return fail("the target vocabulary has " + std::to_string(target->size()) +
                " tokens but the model's output layer has " +
                std::to_string((*model)->target_vocabulary_rows()) + " rows");
  }
  if (!target->find(config->eos_token)) {
    return fail("the target vocabulary has no end token " + config->eos_token);
  }
  // This must pick the same start token as the constructor does, so change the two together.
  if (!(*model)->start_from_zero()) {
    const std::string& start = config->decoder_start_token.value_or(config->bos_token);
    if (!target->find(start)) {
      return fail("the target vocabulary has no decoder start token " + start);
    }
  }

  // Filled in before the call below moves the file, model and vocabularies away.
  ModelInfo info;
  info.spec = file->spec();
  info.revision = file->revision();
  info.compute_type = (*model)->is_int8() ? "int8" : "float32";
  info.encoder_layers = (*model)->encoder_layers();
  info.decoder_layers = (*model)->decoder_layers();
  info.model_dim = (*model)->model_dim();
  info.num_heads = (*model)->heads();
  info.source_vocabulary_size = source->size();
  info.target_vocabulary_size = target->size();
  return std::unique_ptr<Translator>(new TransformerTranslator(
      std::move(*file), std::move(*model), std::move(*config), std::move(source),
      std::move(target), std::move(info)));
}

// Translates the inputs one after another, so results[i] belongs to sources[i]. The first failure
// returns its error and drops the results already made.
tl::expected<std::vector<Translator::Result>, Error> Translator::translate_batch(
    const std::vector<std::vector<std::string>>& sources, const TranslateOptions& options) {
  std::vector<Result> results;
  results.reserve(sources.size());
  for (const auto& source : sources) {
    auto tokens = translate(source, options);
    if (!tokens) return tl::unexpected(tokens.error());
    results.push_back(Result{{std::move(*tokens)}});
  }
  return results;
}

}  // namespace nmt
