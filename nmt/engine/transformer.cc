/*
 * Runs a post-norm encoder-decoder transformer on weights found in a ModelFile.
 * Transformer::bind() looks up the variables and checks their types, shapes and scales, so the
 * forward passes can work on bare pointers and check little more than the position limit. encode()
 * must run first for each sentence: it resets the DecoderState and stores the source's keys and
 * values there. Each decode_step() then adds one token to that state and returns its logits. Both
 * use the same scratch buffers in the Transformer, so calls must not overlap, and the model's
 * buffers must outlive the layers bound to them.
 */
#include "nmt/engine/internal/transformer.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

namespace nmt::internal {
namespace {

tl::unexpected<Error> fail(std::string text) { return tl::unexpected(Error{std::move(text)}); }

std::string shape_text(const Variable& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.shape.size(); ++i) s += (i ? "," : "") + std::to_string(v.shape[i]);
  return s + "]";
}

// Nine significant digits are enough to tell any two floats apart, so a bad value shows up in the
// message as it was stored.
std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// Scales are divided by (weights dequantise as q / scale): each must be a
// positive finite number.
tl::expected<void, Error> check_scales(const std::string& name, const float* s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // along with zero, negative numbers and infinity.
    if (!(s[i] > 0.f && s[i] <= FLT_MAX)) {
      return fail("variable " + name + " holds " + number_text(s[i]) + " at row " + std::to_string(i) +
                  "; scales must be positive finite numbers");
    }
  }
  return {};
}

// Compares the number of elements and not the shape, so [1,n] passes as well as [n]. The pointer
// returned is into the model's own storage; nothing is copied.
tl::expected<const float*, Error> f32_vector(const ModelFile& m, const std::string& name,
                                             size_t n) {
  const Variable* v = m.find(name);
  if (!v) return fail("model.bin has no variable " + name);
  if (v->dtype != DType::F32) {
    return fail("variable " + name + " is " + dtype_name(v->dtype) +
                "; this engine runs int8 and float32 models");
  }
  if (v->elements() != n) {
    return fail("variable " + name + " has shape " + shape_text(*v) + ", expected " +
                std::to_string(n) + " values");
  }
  return v->as<float>();
}

// A scoped attribute ("encoder/num_heads"), or the unscoped one older
// revisions wrote.
std::optional<double> attribute(const ModelFile& m, const std::string& scope,
                                const std::string& name) {
  if (auto v = m.scalar(scope + "/" + name)) return v;
  return m.scalar(name);
}


// An attribute that becomes an integer. Files may store it as a float, so a
// NaN, a fraction or a value out of range is refused before the conversion,
// which would be undefined for them.
tl::expected<long, Error> whole_attribute(const ModelFile& m, const std::string& scope,
                                          const std::string& name, long fallback, long lo,
                                          long hi) {
  const auto v = attribute(m, scope, name);
  if (!v) return fallback;
  // The range test is negated so that NaN fails it. The trunc() comparison refuses fractions such
  // as 2.5, and only then is the cast below well defined.
  if (!(*v >= static_cast<double>(lo) && *v <= static_cast<double>(hi)) || std::trunc(*v) != *v) {
    return fail(scope + "/" + name + " is " + number_text(*v) + "; expected a whole number from " +
                std::to_string(lo) + " to " + std::to_string(hi));
  }
  return static_cast<long>(*v);
}

}  // namespace

// The weight is stored as [outputs, inputs], which gives out_ and in_. batched asks for an extra
// tiled copy of int8 weights and is meant for layers that run over many rows at once; layers used
// for one token at a time leave it off and save the memory.
tl::expected<Linear, Error> Linear::bind(const ModelFile& m, const std::string& scope,
                                         bool batched) {
  Linear l;
  const std::string wname = scope + "/weight";
  const Variable* w = m.find(wname);
  if (!w) return fail("model.bin has no variable " + wname);
  if (w->shape.size() != 2) return fail("variable " + wname + " has shape " + shape_text(*w));
  l.out_ = w->shape[0];
  l.in_ = w->shape[1];
  if (w->dtype == DType::F32) {
    l.wf_ = w->as<float>();
  } else if (w->dtype == DType::I8) {
    l.wq_ = w->as<int8_t>();
    // There is one scale per output row. When the weight was reached through an alias, find()
    // resolves the "_scale" name through the same alias.
    auto scale = f32_vector(m, wname + "_scale", l.out_);
    if (!scale) return tl::unexpected(scale.error());
    if (auto ok = check_scales(wname + "_scale", *scale, l.out_); !ok) return tl::unexpected(ok.error());
    // Divisions are slow in the vector units: each product is scaled by
    // two reciprocals instead, as the reference engine multiplies by the
    // input's.
    auto inverse = std::make_shared<std::vector<float>>(l.out_);
    for (size_t j = 0; j < l.out_; ++j) (*inverse)[j] = 1.f / (*scale)[j];
    l.w_inverse_scale_ = std::move(inverse);
    // The reader has already summed the rows of a non-empty int8 matrix, so its vector is shared
    // here. The other branch covers a matrix that came without sums, such as an empty one.
    if (w->row_sums) {
      l.row_sums_ = w->row_sums;
      l.s8_.has_min = w->has_min;
    } else {
      auto sums = std::make_shared<std::vector<int32_t>>();
      prepare_s8(l.wq_, l.out_, l.in_, *sums, l.s8_.has_min);
      l.row_sums_ = std::move(sums);
    }
    l.s8_.w = l.wq_;
    // s8_ holds raw pointers, while row_sums_ and tiles_ own the memory. Because that ownership is
    // shared, a copied Linear still points at live data, which bind() relies on when it copies
    // layers into place.
    l.s8_.row_sums = l.row_sums_->data();
    // A size of 0 means there is nothing to pack, and the plain row-by-row weights are used alone.
    if (const size_t bytes = batched ? s8_tiles_bytes(l.out_, l.in_) : 0) {
      auto tiles = std::make_shared<AlignedBuffer>(AlignedBuffer::allocate(bytes));
      pack_s8_tiles(l.wq_, l.out_, l.in_, static_cast<int8_t*>(tiles->data.get()));
      l.s8_.tiles = static_cast<const int8_t*>(tiles->data.get());
      l.tiles_ = std::move(tiles);
    }
  } else {
    return fail("variable " + wname + " is " + dtype_name(w->dtype) +
                "; this engine runs int8 and float32 models");
  }
  // The bias is optional: without one bias_ is not set and forward() adds nothing. One that is
  // present must have out_ values.
  if (m.has(scope + "/bias")) {
    auto bias = f32_vector(m, scope + "/bias", l.out_);
    if (!bias) return tl::unexpected(bias.error());
    l.bias_ = *bias;
  }
  return l;
}

// Takes rows * in_ floats and writes rows * out_ floats to y, which the caller must have sized.
// Float weights are multiplied directly. With int8 weights each input row is first quantised with
// a scale of its own, and the product is brought back to float using that scale and the weight
// row's reciprocal.
void Linear::forward(const float* x, size_t rows, float* y, Workspace& ws) const {
  if (wf_) {
    sgemm_nt(x, wf_, rows, out_, in_, y);
    if (bias_) {
      for (size_t r = 0; r < rows; ++r)
        for (size_t j = 0; j < out_; ++j) y[r * out_ + j] += bias_[j];
    }
    return;
  }
  // The workspace only grows, so layers of different sizes can take turns without allocating each
  // time. Its size says nothing about how much of it is in use; the counts passed to the kernels
  // do.
  if (ws.xq.size() < rows * in_) ws.xq.resize(rows * in_);
  if (ws.x_scales.size() < rows) ws.x_scales.resize(rows);
  if (ws.acc.size() < rows * out_) ws.acc.resize(rows * out_);
  quantize_rows(x, rows, in_, ws.xq.data(), ws.x_scales.data());
  gemm_s8_dequantize(ws.xq.data(), s8_, rows, out_, in_, ws.x_scales.data(), w_inverse_scale_->data(),
                     bias_, ws.acc.data(), y);
}

tl::expected<LayerNorm, Error> LayerNorm::bind(const ModelFile& m, const std::string& scope,
                                               size_t d) {
  auto gamma = f32_vector(m, scope + "/gamma", d);
  if (!gamma) return tl::unexpected(gamma.error());
  auto beta = f32_vector(m, scope + "/beta", d);
  if (!beta) return tl::unexpected(beta.error());
  return LayerNorm{*gamma, *beta};
}

// gamma alone decides whether the layer exists. Without it the result is an empty optional and no
// error; with gamma but no beta, bind() fails.
tl::expected<std::optional<LayerNorm>, Error> LayerNorm::bind_optional(const ModelFile& m,
                                                                       const std::string& scope,
                                                                       size_t d) {
  if (!m.has(scope + "/gamma")) return std::optional<LayerNorm>{};
  auto n = bind(m, scope, d);
  if (!n) return tl::unexpected(n.error());
  return std::optional<LayerNorm>{*n};
}

tl::expected<Embeddings, Error> Embeddings::bind(const ModelFile& m, const std::string& scope,
                                                 size_t d) {
  Embeddings e;
  const std::string wname = scope + "/weight";
  const Variable* w = m.find(wname);
  if (!w) return fail("model.bin has no variable " + wname);
  if (w->shape.size() != 2 || w->shape[1] != d) {
    return fail("variable " + wname + " has shape " + shape_text(*w) + ", expected [*," +
                std::to_string(d) + "]");
  }
  e.rows_ = w->shape[0];
  e.d_ = d;
  if (w->dtype == DType::F32) {
    e.wf_ = w->as<float>();
  } else if (w->dtype == DType::I8) {
    e.wq_ = w->as<int8_t>();
    auto scale = f32_vector(m, wname + "_scale", e.rows_);
    if (!scale) return tl::unexpected(scale.error());
    if (auto ok = check_scales(wname + "_scale", *scale, e.rows_); !ok) return tl::unexpected(ok.error());
    e.scale_ = *scale;
  } else {
    return fail("variable " + wname + " is " + dtype_name(w->dtype) +
                "; this engine runs int8 and float32 models");
  }
  return e;
}

// id must be below rows(); it is not checked here. An int8 row is turned back into floats by its
// own scale: with scale 64, a stored 32 becomes 0.5.
void Embeddings::lookup(size_t id, float* out) const {
  if (wf_) {
    std::memcpy(out, wf_ + id * d_, d_ * sizeof(float));
    return;
  }
  const int8_t* q = wq_ + id * d_;
  const float inv = 1.f / scale_[id];
  for (size_t i = 0; i < d_; ++i) out[i] = static_cast<float>(q[i]) * inv;
}

namespace {

tl::expected<StackSettings, Error> bind_stack(const ModelFile& m, const std::string& scope,
                                              size_t d) {
  StackSettings s;
  // Without the attribute 8 heads are assumed. The upper limit d follows from each head needing at
  // least one column.
  auto heads = whole_attribute(m, scope, "num_heads", 8, 1, static_cast<long>(d));
  if (!heads) return tl::unexpected(heads.error());
  s.heads = static_cast<size_t>(*heads);
  // attend() gives each head d / heads columns, for example 512 / 8 = 64. A remainder would leave
  // output columns that no head writes.
  if (d % s.heads != 0) {
    return fail(scope + ": " + std::to_string(s.heads) + " attention heads do not divide " +
                "the model dimension " + std::to_string(d));
  }
  // A missing flag counts as 0, so models that do not mention pre-norm are accepted as post-norm.
  if (attribute(m, scope, "pre_norm").value_or(0) != 0) {
    return fail(scope + " uses pre-norm layers; this engine runs post-norm (Marian) models");
  }
  for (const char* flag : {"multi_query_attention", "alibi"}) {
    if (attribute(m, scope, flag).value_or(0) != 0) {
      return fail(scope + " uses " + std::string(flag) + ", which this engine does not run");
    }
  }
  // A missing attribute means Relu. The range is checked to be 0 to 4, so the default branch below
  // stands for exactly 4.
  auto activation = whole_attribute(m, scope, "activation", 0, 0, 4);
  if (!activation) return tl::unexpected(activation.error());
  switch (*activation) {
    case 0: s.activation = Activation::Relu; break;
    case 1: s.activation = Activation::GeluTanh; break;
    case 2: s.activation = Activation::Swish; break;
    case 3: s.activation = Activation::Gelu; break;
    default: s.activation = Activation::GeluSigmoid; break;
  }
  // A float scale is the factor itself; an integer flag means "multiply by sqrt(d)".
  const float sqrt_d = std::sqrt(static_cast<float>(d));
  if (const Variable* v = m.find(scope + "/scale_embeddings"); v && v->elements() == 1) {
    if (v->dtype == DType::F32) {
      s.embedding_scale = *v->as<float>();
      if (!std::isfinite(s.embedding_scale)) {
        return fail(scope + "/scale_embeddings is " + number_text(s.embedding_scale) +
                    "; expected a finite number");
      }
    } else {
      s.embedding_scale = m.scalar(scope + "/scale_embeddings").value_or(1) != 0 ? sqrt_d : 1.f;
    }
  } else if (auto flag = m.scalar(scope + "/embeddings/multiply_by_sqrt_depth")) {
    s.embedding_scale = *flag != 0 ? sqrt_d : 1.f;
  } else {
    // With neither attribute present the embeddings are scaled by sqrt(d), about 22.6 for d = 512.
    s.embedding_scale = sqrt_d;
  }
  const std::string pname = scope + "/position_encodings/encodings";
  const Variable* p = m.find(pname);
  if (!p) {
    return fail("model.bin has no variable " + pname +
                "; this engine runs models with stored position encodings");
  }
  if (p->dtype != DType::F32 || p->shape.size() != 2 || p->shape[1] != d) {
    return fail("variable " + pname + " is " + dtype_name(p->dtype) + " " + shape_text(*p) +
                ", expected float32 [*," + std::to_string(d) + "]");
  }
  s.positions = p->as<float>();
  // The number of stored rows is the longest sequence this stack can take; encode() and
  // decode_step() check it before reading a row.
  s.position_rows = p->shape[0];
  // Both norms are optional and are skipped at run time when the model has none.
  auto emb_norm = LayerNorm::bind_optional(m, scope + "/layernorm_embedding", d);
  if (!emb_norm) return tl::unexpected(emb_norm.error());
  s.embedding_norm = *emb_norm;
  auto final_norm = LayerNorm::bind_optional(m, scope + "/layer_norm", d);
  if (!final_norm) return tl::unexpected(final_norm.error());
  s.final_norm = *final_norm;
  return s;
}

// Finds the layers from the variable names: "encoder/layer_10/ffn/linear_0/weight" yields 10. The
// result is the highest number plus one, not the number of distinct layers seen. names() leaves
// out aliases, so a layer made only of aliases is not noticed here.
size_t count_layers(const ModelFile& m, const std::string& scope) {
  const std::string prefix = scope + "/layer_";
  std::set<size_t> seen;
  for (const auto& name : m.names()) {
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    size_t i = prefix.size(), n = 0;
    bool digits = false;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9') {
      n = n * 10 + static_cast<size_t>(name[i] - '0');
      ++i;
      digits = true;
    }
    // Both a digit and a following slash are required, which keeps "encoder/layer_norm/gamma" from
    // being taken for a numbered layer.
    if (digits && i < name.size() && name[i] == '/') seen.insert(n);
  }
  // Layers are numbered 0..n-1; a gap makes the missing layer fail to bind.
  return seen.empty() ? 0 : *seen.rbegin() + 1;
}

tl::expected<void, Error> check_linear(const Linear& l, const std::string& scope, size_t out,
                                       size_t in) {
  if (l.out() != out || l.in() != in) {
    return fail("variable " + scope + "/weight has shape [" + std::to_string(l.out()) + "," +
                std::to_string(l.in()) + "], expected [" + std::to_string(out) + "," +
                std::to_string(in) + "]");
  }
  return {};
}

}  // namespace

// Leaves the enclosing function on error, otherwise declares var in the current scope. It expands
// to several statements, so it cannot be the unbraced body of an if, and a name can be used only
// once per scope.
#define NMT_TRY(var, expr)                                   \
  auto var##_r = (expr);                                     \
  if (!var##_r) return tl::unexpected(var##_r.error());      \
  auto var = std::move(*var##_r)

// For results whose value is not needed. The do-while makes it one statement, and check_r stays
// local, so it can be repeated in the same scope.
#define NMT_CHECK(expr)                                      \
  do {                                                       \
    auto check_r = (expr);                                   \
    if (!check_r) return tl::unexpected(check_r.error());    \
  } while (0)

tl::expected<std::unique_ptr<Transformer>, Error> Transformer::bind(const ModelFile& m,
                                                                    float layer_norm_eps) {
  std::unique_ptr<Transformer> t(new Transformer());
  t->eps_ = layer_norm_eps;
  if (m.has("encoder/embeddings_1/weight")) {
    return fail("the model has several source features; this engine reads one");
  }
  const std::string src_emb = m.has("encoder/embeddings_0/weight") ? "encoder/embeddings_0"
                                                                   : "encoder/embeddings";
  const Variable* dec_emb = m.find("decoder/embeddings/weight");
  if (!dec_emb || dec_emb->shape.size() != 2) {
    return fail("model.bin has no variable decoder/embeddings/weight");
  }
  // The width of the target embeddings sets the model dimension; the other tables and layers are
  // checked against it, so a mismatch is reported with the name of the variable that differs.
  const size_t d = t->d_ = dec_emb->shape[1];
  if (d == 0) return fail("variable decoder/embeddings/weight has no columns");

  NMT_TRY(enc_settings, bind_stack(m, "encoder", d));
  NMT_TRY(dec_settings, bind_stack(m, "decoder", d));
  t->encoder_ = std::move(enc_settings);
  t->decoder_ = std::move(dec_settings);
  t->start_from_zero_ = m.scalar("decoder/start_from_zero_embedding").value_or(0) != 0;
  NMT_TRY(source_embeddings, Embeddings::bind(m, src_emb, d));
  NMT_TRY(target_embeddings, Embeddings::bind(m, "decoder/embeddings", d));
  t->source_embeddings_ = source_embeddings;
  t->target_embeddings_ = target_embeddings;

  const size_t enc_layers = count_layers(m, "encoder");
  const size_t dec_layers = count_layers(m, "decoder");
  if (enc_layers == 0) return fail("model.bin has no encoder layers");
  if (dec_layers == 0) return fail("model.bin has no decoder layers");

  size_t ffn_dim = 0;
  for (size_t i = 0; i < enc_layers; ++i) {
    const std::string s = "encoder/layer_" + std::to_string(i);
    EncoderLayer layer;
    // Encoder layers run over all source tokens at once, so each asks for the batched form.
    NMT_TRY(qkv, Linear::bind(m, s + "/self_attention/linear_0", true));
    NMT_CHECK(check_linear(qkv, s + "/self_attention/linear_0", 3 * d, d));
    NMT_TRY(out, Linear::bind(m, s + "/self_attention/linear_1", true));
    NMT_CHECK(check_linear(out, s + "/self_attention/linear_1", d, d));
    NMT_TRY(norm, LayerNorm::bind(m, s + "/self_attention/layer_norm", d));
    NMT_TRY(ffn0, Linear::bind(m, s + "/ffn/linear_0", true));
    // The output size is compared with itself, so only the input width is tested: the inner width
    // is whatever the file has and may differ between layers. linear_1 must then accept that same
    // width.
    NMT_CHECK(check_linear(ffn0, s + "/ffn/linear_0", ffn0.out(), d));
    NMT_TRY(ffn1, Linear::bind(m, s + "/ffn/linear_1", true));
    NMT_CHECK(check_linear(ffn1, s + "/ffn/linear_1", d, ffn0.out()));
    NMT_TRY(ffn_norm, LayerNorm::bind(m, s + "/ffn/layer_norm", d));
    // Self-attention needs two projections, the fused one and the output, so the third slot stays
    // empty.
    layer.self_attention = Attention{qkv, out, {}, norm};
    layer.ffn_0 = ffn0;
    layer.ffn_1 = ffn1;
    layer.ffn_norm = ffn_norm;
    ffn_dim = std::max(ffn_dim, ffn0.out());
    t->encoder_layers_.push_back(layer);
  }
  for (size_t i = 0; i < dec_layers; ++i) {
    const std::string s = "decoder/layer_" + std::to_string(i);
    DecoderLayer layer;
    // Decoder layers see one token per step and skip the tiled copy, except for the projection of
    // the source below.
    NMT_TRY(qkv, Linear::bind(m, s + "/self_attention/linear_0"));
    NMT_CHECK(check_linear(qkv, s + "/self_attention/linear_0", 3 * d, d));
    NMT_TRY(out, Linear::bind(m, s + "/self_attention/linear_1"));
    NMT_CHECK(check_linear(out, s + "/self_attention/linear_1", d, d));
    NMT_TRY(norm, LayerNorm::bind(m, s + "/self_attention/layer_norm", d));
    NMT_TRY(cq, Linear::bind(m, s + "/attention/linear_0"));
    NMT_CHECK(check_linear(cq, s + "/attention/linear_0", d, d));
    NMT_TRY(ckv, Linear::bind(m, s + "/attention/linear_1", true));  // over the source
    NMT_CHECK(check_linear(ckv, s + "/attention/linear_1", 2 * d, d));
    NMT_TRY(cout, Linear::bind(m, s + "/attention/linear_2"));
    NMT_CHECK(check_linear(cout, s + "/attention/linear_2", d, d));
    NMT_TRY(cnorm, LayerNorm::bind(m, s + "/attention/layer_norm", d));
    NMT_TRY(ffn0, Linear::bind(m, s + "/ffn/linear_0"));
    NMT_CHECK(check_linear(ffn0, s + "/ffn/linear_0", ffn0.out(), d));
    NMT_TRY(ffn1, Linear::bind(m, s + "/ffn/linear_1"));
    NMT_CHECK(check_linear(ffn1, s + "/ffn/linear_1", d, ffn0.out()));
    NMT_TRY(ffn_norm, LayerNorm::bind(m, s + "/ffn/layer_norm", d));
    layer.self_attention = Attention{qkv, out, {}, norm};
    // The order matters to decode_step(): queries from the target, keys and values from the
    // source, then the output projection.
    layer.cross_attention = Attention{cq, ckv, cout, cnorm};
    layer.ffn_0 = ffn0;
    layer.ffn_1 = ffn1;
    layer.ffn_norm = ffn_norm;
    ffn_dim = std::max(ffn_dim, ffn0.out());
    t->decoder_layers_.push_back(layer);
  }
  // Without a projection of its own the decoder scores tokens with the target embedding table,
  // using each token's row as its output weights.
  const std::string proj = m.has("decoder/projection/weight") ? "decoder/projection"
                                                              : "decoder/embeddings";
  NMT_TRY(projection, Linear::bind(m, proj));
  NMT_CHECK(check_linear(projection, proj, projection.out(), d));
  // The index of a logit is a token id, and the chosen id goes back into the target embeddings on
  // the next step. With more outputs than rows, lookup() would read past the table.
  if (projection.out() != t->target_embeddings_.rows()) {
    return fail("the output projection has " + std::to_string(projection.out()) +
                " rows but the target embeddings have " +
                std::to_string(t->target_embeddings_.rows()));
  }
  t->projection_ = projection;
  // Reserves one row of the widest layer, enough for a decoding step. encode() needs a row per
  // source token and may still grow it.
  t->ffn_.reserve(ffn_dim);
  return t;
}

#undef NMT_TRY
#undef NMT_CHECK

// Multi-head attention for queries that have already been scaled. ld_q and ld_kv are the distances
// in floats between rows, which lets q, k and v point into one fused buffer. No mask is applied:
// each query sees all kv_rows keys, so the caller limits what is visible by the rows it passes.
void Transformer::attend(const float* q, size_t q_rows, const float* k, const float* v,
                         size_t kv_rows, size_t ld_q, size_t ld_kv, size_t heads,
                         float* out) {
  const size_t dh = d_ / heads;
  if (scores_.size() < q_rows * kv_rows) scores_.resize(q_rows * kv_rows);
  for (size_t h = 0; h < heads; ++h) {
    // Each head works on its own band of columns: with d = 512 and 8 heads, head 3 takes columns
    // 192 to 255. The scores are overwritten for each head, so they must be used up before the
    // next one starts.
    head_scores_rows(q + h * dh, q_rows, ld_q, k + h * dh, kv_rows, ld_kv, dh, scores_.data());
    for (size_t i = 0; i < q_rows; ++i) {
      float* p = scores_.data() + i * kv_rows;
      softmax_inplace(p, kv_rows);
      // The head's mix goes into the same band of the output row, so after the last head each of
      // the d columns has been written, without a separate joining step.
      head_mix(p, v + h * dh, kv_rows, ld_kv, dh, out + i * d_ + h * dh);
    }
  }
}

namespace {

// Queries are scaled before the product, as the reference implementation does.
void scale_queries(float* q, size_t rows, size_t ld, size_t d, size_t heads) {
  // The factor is one over the square root of the head width: 64 columns give 0.125. Scaling the
  // queries has the same effect as scaling each score, with fewer multiplications when there are
  // many keys.
  const float s = 1.f / std::sqrt(static_cast<float>(d / heads));
  // Only the first d columns of each row are touched. In a fused row the keys and values lie after
  // them and must stay unscaled.
  for (size_t r = 0; r < rows; ++r) scale_inplace(q + r * ld, d, s);
}

}  // namespace

tl::expected<void, Error> Transformer::encode(const std::vector<size_t>& ids,
                                              DecoderState& state) {
  const size_t T = ids.size(), d = d_;
  // Checked before anything is written, so a source that is too long leaves both the buffers and
  // the caller's state as they were.
  if (T > encoder_.position_rows) {
    return fail("the source has " + std::to_string(T) + " tokens but the model encodes at most " +
                std::to_string(encoder_.position_rows));
  }
  x_.resize(T * d);
  for (size_t t = 0; t < T; ++t) {
    float* row = x_.data() + t * d;
    source_embeddings_.lookup(ids[t], row);
    const float* pe = encoder_.positions + t * d;
    // The scale applies to the embedding only; the position values are added as stored.
    for (size_t c = 0; c < d; ++c) row[c] = row[c] * encoder_.embedding_scale + pe[c];
  }
  if (encoder_.embedding_norm) {
    layer_norm(x_.data(), T, d, encoder_.embedding_norm->gamma, encoder_.embedding_norm->beta,
               eps_, x_.data());
  }
  a_.resize(T * d);
  ctx_.resize(T * d);
  for (const auto& layer : encoder_layers_) {
    const auto& sa = layer.self_attention;
    // Each row holds d query, d key and d value columns side by side. This is why keys start at
    // offset d, values at 2 * d, and all three are read with a stride of 3 * d.
    qkv_.resize(T * 3 * d);
    sa.linear_0.forward(x_.data(), T, qkv_.data(), ws_);
    scale_queries(qkv_.data(), T, 3 * d, d, encoder_.heads);
    attend(qkv_.data(), T, qkv_.data() + d, qkv_.data() + 2 * d, T, 3 * d, 3 * d,
           encoder_.heads, ctx_.data());
    sa.linear_1.forward(ctx_.data(), T, a_.data(), ws_);
    // x_ still holds the input of the sublayer here and is added as the residual. The normalised
    // sum then replaces x_, so the order of these two calls cannot change.
    add_inplace(a_.data(), x_.data(), T * d);
    layer_norm(a_.data(), T, d, sa.norm.gamma, sa.norm.beta, eps_, x_.data());

    // Sized exactly, not just grown, because the activation below runs over ffn_.size() values.
    // Leftovers from a wider layer would otherwise be processed too.
    ffn_.resize(T * layer.ffn_0.out());
    layer.ffn_0.forward(x_.data(), T, ffn_.data(), ws_);
    activate_inplace(encoder_.activation, ffn_.data(), ffn_.size());
    layer.ffn_1.forward(ffn_.data(), T, a_.data(), ws_);
    add_inplace(a_.data(), x_.data(), T * d);
    layer_norm(a_.data(), T, d, layer.ffn_norm.gamma, layer.ffn_norm.beta, eps_, x_.data());
  }
  if (encoder_.final_norm) {
    layer_norm(x_.data(), T, d, encoder_.final_norm->gamma, encoder_.final_norm->beta, eps_,
               x_.data());
  }

  const size_t L = decoder_layers_.size();
  // The state is tied to this sentence from here on; step 0 must go with empty key and value
  // caches, as decode_step() derives the number of cached rows from it.
  state.source_length = T;
  state.step = 0;
  state.memory.resize(L);
  state.self_keys.resize(L);
  state.self_values.resize(L);
  for (size_t l = 0; l < L; ++l) {
    // Cleared, not freed: the next sentence reuses the capacity.
    state.self_keys[l].clear();
    state.self_values[l].clear();
  }
  for (size_t l = 0; l < L; ++l) {
    // Kept as the fused projection leaves them; attention reads keys and
    // values with a row stride of 2d.
    state.memory[l].resize(T * 2 * d);
    // The source does not change while decoding, so its keys and values are computed once per
    // decoder layer and read again at each step.
    decoder_layers_[l].cross_attention.linear_1.forward(x_.data(), T, state.memory[l].data(), ws_);
  }
  return {};
}

// previous is the id of the token chosen in the last step. Only this token is run through the
// layers; earlier ones take part through their cached keys and values. On error the state is
// unchanged.
tl::expected<void, Error> Transformer::decode_step(size_t previous, DecoderState& state,
                                                   std::vector<float>& logits) {
  const size_t d = d_, t = state.step, S = state.source_length;
  if (t >= decoder_.position_rows) {
    return fail("decoding reached " + std::to_string(t + 1) +
                " tokens but the model's position table has " +
                std::to_string(decoder_.position_rows) + " rows");
  }
  x_.resize(d);
  // Such models start from a zero vector, so previous is ignored on the first step. The position
  // values of row 0 are still added below.
  if (t == 0 && start_from_zero_) {
    std::fill(x_.begin(), x_.end(), 0.f);
  } else {
    target_embeddings_.lookup(previous, x_.data());
    for (size_t c = 0; c < d; ++c) x_[c] *= decoder_.embedding_scale;
  }
  const float* pe = decoder_.positions + t * d;
  for (size_t c = 0; c < d; ++c) x_[c] += pe[c];
  if (decoder_.embedding_norm) {
    layer_norm(x_.data(), 1, d, decoder_.embedding_norm->gamma, decoder_.embedding_norm->beta,
               eps_, x_.data());
  }
  a_.resize(d);
  ctx_.resize(d);
  qkv_.resize(3 * d);
  for (size_t l = 0; l < decoder_layers_.size(); ++l) {
    const auto& layer = decoder_layers_[l];
    const auto& sa = layer.self_attention;
    sa.linear_0.forward(x_.data(), 1, qkv_.data(), ws_);
    scale_queries(qkv_.data(), 1, 3 * d, d, decoder_.heads);
    auto& keys = state.self_keys[l];
    auto& values = state.self_values[l];
    // Appended before attending, so the token also sees itself: at step t the cache has t + 1 rows
    // of d floats, which is the count passed to attend(). Later tokens are not in the cache yet,
    // which takes the place of a causal mask.
    keys.insert(keys.end(), qkv_.begin() + d, qkv_.begin() + 2 * d);
    values.insert(values.end(), qkv_.begin() + 2 * d, qkv_.begin() + 3 * d);
    attend(qkv_.data(), 1, keys.data(), values.data(), t + 1, 3 * d, d, decoder_.heads,
           ctx_.data());
    sa.linear_1.forward(ctx_.data(), 1, a_.data(), ws_);
    add_inplace(a_.data(), x_.data(), d);
    layer_norm(a_.data(), 1, d, sa.norm.gamma, sa.norm.beta, eps_, x_.data());

    const auto& ca = layer.cross_attention;
    // Reuses the front of qkv_ for the new queries. This is possible because the keys and values
    // of this token were copied into the cache above.
    ca.linear_0.forward(x_.data(), 1, qkv_.data(), ws_);
    scale_queries(qkv_.data(), 1, d, d, decoder_.heads);
    // A row of the stored source has d key columns followed by d value columns, hence the offset d
    // for values and the stride of 2 * d.
    attend(qkv_.data(), 1, state.memory[l].data(), state.memory[l].data() + d, S, d, 2 * d,
           decoder_.heads, ctx_.data());
    ca.linear_2.forward(ctx_.data(), 1, a_.data(), ws_);
    add_inplace(a_.data(), x_.data(), d);
    layer_norm(a_.data(), 1, d, ca.norm.gamma, ca.norm.beta, eps_, x_.data());

    ffn_.resize(layer.ffn_0.out());
    layer.ffn_0.forward(x_.data(), 1, ffn_.data(), ws_);
    activate_inplace(decoder_.activation, ffn_.data(), ffn_.size());
    layer.ffn_1.forward(ffn_.data(), 1, a_.data(), ws_);
    add_inplace(a_.data(), x_.data(), d);
    layer_norm(a_.data(), 1, d, layer.ffn_norm.gamma, layer.ffn_norm.beta, eps_, x_.data());
  }
  if (decoder_.final_norm) {
    layer_norm(x_.data(), 1, d, decoder_.final_norm->gamma, decoder_.final_norm->beta, eps_,
               x_.data());
  }
  // One raw score per target token, with no softmax applied.
  logits.resize(projection_.out());
  projection_.forward(x_.data(), 1, logits.data(), ws_);
  // Advanced only after all layers have stored their row, so step again equals the number of
  // cached rows in each of them.
  ++state.step;
  return {};
}

}  // namespace nmt::internal
