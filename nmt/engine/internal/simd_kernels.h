#pragma once
// The x86 fast paths behind kernels.h. Each one gives what its portable
// counterpart gives: bit for bit where kernels.h says so (quantisation,
// dequantisation, the int8 products), to rounding otherwise (sums in another
// order, a polynomial exp). Callers check the CPU first.

#include <cstddef>
#include <cstdint>

namespace nmt::internal {

// AMX (tile) int8 products: the CPU has them and the kernel granted them.
bool amx_usable();
// acc[r,j] = sum_k xq[r,k] * w[j,k] from the packed weights; with
// `dequantize`, its y is written instead of acc (dequantize_rows' results).
struct AmxDequantize {
  const float* x_scales;
  const float* w_inverse_scale;
  const float* bias;  // or null
  float* y;
};
void gemm_s8_amx(const int8_t* xq, const int8_t* tiles, size_t rows, size_t n, size_t k,
                 int32_t* acc, const AmxDequantize* dequantize = nullptr);

bool avx512_usable();
void quantize_rows_avx512(const float* x, size_t rows, size_t k, int8_t* xq, float* scales);
void dequantize_rows_avx512(const int32_t* acc, size_t rows, size_t n, const float* x_scales,
                            const float* w_inverse_scale, const float* bias, float* y);
// pack_s8_tiles with 16-lane gathers: each tile row takes the same 4 bytes
// of 16 weight rows.
void pack_s8_tiles_avx512(const int8_t* w, size_t n, size_t k, int8_t* out);
void row_sums_avx512(const int8_t* w, size_t n, size_t k, int32_t* sums, bool& has_min);
void layer_norm_avx512(const float* x, size_t rows, size_t d, const float* gamma,
                       const float* beta, float eps, float* y);
void softmax_avx512(float* x, size_t n);
void add_avx512(float* y, const float* x, size_t n);
void scale_avx512(float* x, size_t n, float s);
// s[j] = dot(q, k + j·ld) for j < rows.
void dots_avx512(const float* q, const float* k, size_t rows, size_t ld, size_t n, float* s);
// dots_avx512 for several queries: the keys are turned once into columns,
// so 16 scores come from each run of products, without sums across lanes.
void head_scores_rows_avx512(const float* q, size_t q_rows, size_t ld_q, const float* k,
                             size_t rows, size_t ld, size_t n, float* s);
// out[c] = Σ_j p[j]·v[j·ld + c] for c < n.
void weighted_sum_avx512(const float* p, const float* v, size_t rows, size_t ld, size_t n,
                         float* out);
// x ← x / (1 + exp(-a·x)): Swish (a = 1) and the sigmoid GELU (a = 1.702).
void sigmoid_gate_avx512(float* x, size_t n, float a);

}  // namespace nmt::internal
