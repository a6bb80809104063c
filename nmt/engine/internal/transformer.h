#pragma once
// The Marian-shaped Transformer of a CTranslate2 TransformerSpec: post-norm
// encoder and decoder, fused QKV self-attention, cross-attention with fused
// K/V, stored position encodings, tied or separate output projection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "nmt/engine/internal/kernels.h"
#include "nmt/engine/internal/model_file.h"
#include "nmt/engine/nmt.h"

namespace nmt::internal {

// Scratch memory reused across calls; only grows.
struct Workspace {
  std::vector<int8_t> xq;
  std::vector<float> x_scales;
  std::vector<int32_t> acc;
};

// y = x·Wᵀ + b with W float32, or int8 with one scale per output row.
class Linear {
 public:
  // `batched`: it runs over many rows at once (the encoder's), so int8
  // weights also get the tile layout where the machine has tiles.
  static tl::expected<Linear, Error> bind(const ModelFile& m, const std::string& scope,
                                          bool batched = false);

  size_t in() const { return in_; }
  size_t out() const { return out_; }
  bool is_int8() const { return wq_ != nullptr; }
  // x [rows, in] → y [rows, out]
  void forward(const float* x, size_t rows, float* y, Workspace& ws) const;

 private:
  size_t in_ = 0, out_ = 0;
  const float* wf_ = nullptr;
  const int8_t* wq_ = nullptr;
  std::shared_ptr<const std::vector<float>> w_inverse_scale_;  // 1 / weight_scale per row
  const float* bias_ = nullptr;
  S8Weights s8_;
  std::shared_ptr<const std::vector<int32_t>> row_sums_;
  std::shared_ptr<const AlignedBuffer> tiles_;
};

struct LayerNorm {
  const float* gamma = nullptr;
  const float* beta = nullptr;
  static tl::expected<LayerNorm, Error> bind(const ModelFile& m, const std::string& scope,
                                             size_t d);
  static tl::expected<std::optional<LayerNorm>, Error> bind_optional(const ModelFile& m,
                                                                     const std::string& scope,
                                                                     size_t d);
};

class Embeddings {
 public:
  static tl::expected<Embeddings, Error> bind(const ModelFile& m, const std::string& scope,
                                              size_t d);
  size_t rows() const { return rows_; }
  // out[d] = row `id`, dequantised.
  void lookup(size_t id, float* out) const;

 private:
  size_t rows_ = 0, d_ = 0;
  const float* wf_ = nullptr;
  const int8_t* wq_ = nullptr;
  const float* scale_ = nullptr;
};

struct Attention {
  Linear linear_0, linear_1, linear_2;  // self: fused QKV + output; cross: Q, fused KV, output
  LayerNorm norm;
};

struct EncoderLayer {
  Attention self_attention;
  Linear ffn_0, ffn_1;
  LayerNorm ffn_norm;
};

struct DecoderLayer {
  Attention self_attention;
  Attention cross_attention;
  Linear ffn_0, ffn_1;
  LayerNorm ffn_norm;
};

struct StackSettings {
  size_t heads = 8;
  float embedding_scale = 1.f;
  Activation activation = Activation::Relu;
  const float* positions = nullptr;  // [position_rows, d]
  size_t position_rows = 0;
  std::optional<LayerNorm> embedding_norm;
  std::optional<LayerNorm> final_norm;
};

// Encoder output and the per-layer cross-attention keys and values, which
// depend on the source only.
struct DecoderState {
  size_t source_length = 0;
  std::vector<std::vector<float>> memory;  // per layer [S, 2d]: keys, then values, per row
  std::vector<std::vector<float>> self_keys, self_values;      // per layer [t, d]
  size_t step = 0;
};

class Transformer {
 public:
  static tl::expected<std::unique_ptr<Transformer>, Error> bind(const ModelFile& m,
                                                                float layer_norm_eps);

  size_t model_dim() const { return d_; }
  size_t heads() const { return encoder_.heads; }
  size_t encoder_layers() const { return encoder_layers_.size(); }
  size_t decoder_layers() const { return decoder_layers_.size(); }
  size_t source_vocabulary_rows() const { return source_embeddings_.rows(); }
  size_t target_vocabulary_rows() const { return projection_.out(); }
  bool is_int8() const { return projection_.is_int8(); }
  bool start_from_zero() const { return start_from_zero_; }

  // Encodes the source ids and prepares `state` for decoding.
  tl::expected<void, Error> encode(const std::vector<size_t>& ids, DecoderState& state);
  // One decoder step: feeds `previous` (ignored at step 0 when the decoder
  // starts from a zero vector) and writes the logits over the target vocabulary.
  tl::expected<void, Error> decode_step(size_t previous, DecoderState& state,
                                        std::vector<float>& logits);

 private:
  Transformer() = default;
  void attend(const float* q, size_t q_rows, const float* k, const float* v, size_t kv_rows,
              size_t ld_q, size_t ld_kv, size_t heads, float* out);

  size_t d_ = 0;
  float eps_ = 1e-5f;
  bool start_from_zero_ = true;
  StackSettings encoder_, decoder_;
  Embeddings source_embeddings_, target_embeddings_;
  std::vector<EncoderLayer> encoder_layers_;
  std::vector<DecoderLayer> decoder_layers_;
  Linear projection_;
  Workspace ws_;
  // Activations, kept between calls so steps do not allocate.
  std::vector<float> x_, a_, b_, c_, ffn_, qkv_, ctx_, scores_;
};

}  // namespace nmt::internal
