#pragma once
// Numeric kernels of the transformer, single-threaded. The int8 path follows
// CTranslate2's CPU arithmetic: each input row is quantised with its own
// scale 127/max|x| (round half to even), products accumulate exactly in int32.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nmt::internal {

// xq[r,:] = round_half_even(x[r,:] * scales[r]), scales[r] = 127 / max|x[r,:]|
// (1 for an all-zero row or one holding an infinity).
void quantize_rows(const float* x, size_t rows, size_t k, int8_t* xq, float* scales);

// y[r,j] = acc[r,j] · (1 / x_scales[r]) · w_inverse_scale[j] + bias[j] (bias
// may be null): within a rounding of acc / (x_scale · w_scale).
void dequantize_rows(const int32_t* acc, size_t rows, size_t n, const float* x_scales,
                     const float* w_inverse_scale, const float* bias, float* y);

// What the fast paths need to know of a weight matrix, computed once at load.
struct S8Weights {
  const int8_t* w = nullptr;       // [n, k]
  const int32_t* row_sums = nullptr;  // [n]: sum_k w[j,k], for the unsigned-input path
  bool has_min = false;            // holds -128, which the AVX2 path cannot negate
  const int8_t* tiles = nullptr;   // w in the AMX tile layout, or null
};
void prepare_s8(const int8_t* w, size_t n, size_t k, std::vector<int32_t>& row_sums,
                bool& has_min);

// Bytes of w's AMX tile layout when this machine runs the tile path and the
// shape suits it (n a multiple of 16, k of 64); 0 otherwise. The tile path
// pays off for several input rows (the encoder), not for one (the decoder).
size_t s8_tiles_bytes(size_t n, size_t k);
void pack_s8_tiles(const int8_t* w, size_t n, size_t k, int8_t* out);

// acc[r,j] = sum_k xq[r,k] * w[j,k]: int8 inputs, exact int32 sums.
void gemm_s8(const int8_t* xq, const S8Weights& w, size_t rows, size_t n, size_t k,
             int32_t* acc);

// dequantize_rows of gemm_s8's products in one call, with the same results;
// the tile path dequantises each block as it leaves the tiles instead of
// writing acc and reading it back. acc is scratch of rows·n values.
void gemm_s8_dequantize(const int8_t* xq, const S8Weights& w, size_t rows, size_t n, size_t k,
                        const float* x_scales, const float* w_inverse_scale, const float* bias,
                        int32_t* acc, float* y);

// Which path gemm_s8 takes on this machine: "amx-int8", "avx512-vnni", "avx2"
// or "portable" (the tile path runs only with packed weights and several rows,
// VNNI or AVX2 the rest).
const char* gemm_s8_path();
// Forces a path (tests compare them); nullptr restores the automatic choice.
// "portable" also turns the vector kernels below to their portable loops.
void force_gemm_s8_path(const char* path);

// The portable path of gemm_s8, exposed for tests of the fast one.
void gemm_s8_reference(const int8_t* xq, const int8_t* w, size_t rows, size_t n, size_t k,
                       int32_t* acc);

// y[r,j] = sum_k x[r,k] * w[j,k] (OpenBLAS, one thread).
void sgemm_nt(const float* x, const float* w, size_t rows, size_t n, size_t k, float* y);

// Pins OpenBLAS to the calling thread; called once before the first product.
void pin_blas_threads();

// y = (x - mean) * rstd * gamma + beta per row, var = E[x^2] - mean^2 (>= 0).
void layer_norm(const float* x, size_t rows, size_t d, const float* gamma, const float* beta,
                float eps, float* y);

void softmax_inplace(float* x, size_t n);

// y += x, and x *= s.
void add_inplace(float* y, const float* x, size_t n);
void scale_inplace(float* x, size_t n, float s);

// Attention's products over one head: s[j] = Σ_c q[c]·k[j·ld + c] for
// j < rows, and out[c] = Σ_j p[j]·v[j·ld + c] for c < n.
void head_scores(const float* q, const float* k, size_t rows, size_t ld, size_t n, float* s);
void head_mix(const float* p, const float* v, size_t rows, size_t ld, size_t n, float* out);
// head_scores for q_rows queries (row stride ld_q) at once into s[i·rows + j].
void head_scores_rows(const float* q, size_t q_rows, size_t ld_q, const float* k, size_t rows,
                      size_t ld, size_t n, float* s);

enum class Activation { Relu, GeluTanh, Swish, Gelu, GeluSigmoid };
void activate_inplace(Activation a, float* x, size_t n);

}  // namespace nmt::internal
