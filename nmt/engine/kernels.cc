/*
 * Carries the float and int8 arithmetic of the engine. For int8 weights, quantize_rows turns each
 * input row into bytes, gemm_s8 sums products into int32, and dequantize_rows scales them back
 * with the same x scales and adds the bias; gemm_s8_dequantize joins the last two steps.
 * prepare_s8 has to run on a weight matrix first, since the product paths read its row sums and
 * its -128 flag. Two file-level variables choose the implementation: g_path for the int8 products,
 * g_vector for the other kernels that have an AVX-512 form. Both start from what the CPU offers
 * and change only in force_gemm_s8_path.
 */
#include "nmt/engine/internal/kernels.h"

#include "nmt/engine/internal/simd_kernels.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>
#include <string>

#include <cblas.h>
// GCC 12 flags the deliberately undefined lanes inside _mm512_reduce_add_epi32.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace nmt::internal {
namespace {

// The AVX-512 forms of the element-wise kernels; tests turn them off to
// compare with the portable loops.
bool g_vector = avx512_usable();

}  // namespace

// Each row is scaled so that its largest magnitude lands on 127. The row {0.5, -2, 1} has amax 2
// and scale 63.5, giving 31.75, -127 and 63.5, stored as 32, -127 and 64. The scale goes out
// through scales because dequantize_rows has to divide by the same value.
void quantize_rows(const float* x, size_t rows, size_t k, int8_t* xq, float* scales) {
  if (g_vector) return quantize_rows_avx512(x, rows, k, xq, scales);
  for (size_t r = 0; r < rows; ++r) {
    const float* row = x + r * k;
    float amax = 0.f;
    for (size_t i = 0; i < k; ++i) amax = std::max(amax, std::fabs(row[i]));
    // An overflowed row (inf) would give scale 0, which the products are
    // later divided by: it keeps scale 1 like an all-zero row.
    const float scale = amax != 0.f && amax <= FLT_MAX ? 127.f / amax : 1.f;
    scales[r] = scale;
    int8_t* out = xq + r * k;
    // nearbyint rounds half to even in the default rounding mode.
    for (size_t i = 0; i < k; ++i) {
      float v = std::nearbyint(row[i] * scale);
      // In a row that kept scale 1 because of an infinity, values can lie far outside int8, and
      // casting such a float is undefined. The clamp comes before the cast for that reason, and it
      // is symmetric, so -128 is not produced.
      v = std::min(127.f, std::max(-127.f, v));
      out[i] = static_cast<int8_t>(v);
    }
  }
}

void dequantize_rows(const int32_t* acc, size_t rows, size_t n, const float* x_scales,
                     const float* w_inverse_scale, const float* bias, float* y) {
  if (g_vector) return dequantize_rows_avx512(acc, rows, n, x_scales, w_inverse_scale, bias, y);
  for (size_t r = 0; r < rows; ++r) {
    // One division per row, then multiplications only. With acc 12700, x scale 127 and inverse
    // weight scale 0.01, the result is 12700 / 127 · 0.01 = 1 before the bias.
    const float inv_sx = 1.f / x_scales[r];
    const int32_t* a = acc + r * n;
    float* out = y + r * n;
    for (size_t j = 0; j < n; ++j) out[j] = static_cast<float>(a[j]) * inv_sx * w_inverse_scale[j];
    if (bias) {
      for (size_t j = 0; j < n; ++j) out[j] += bias[j];
    }
  }
}

// Plain triple loop that also serves as the fallback of gemm_s8 when no fast path fits the
// weights. With inputs in -127..127 a product is at most 127·128 = 16256 in size, so the sum fits
// int32 for k up to about 132,000.
void gemm_s8_reference(const int8_t* xq, const int8_t* w, size_t rows, size_t n, size_t k,
                       int32_t* acc) {
  for (size_t r = 0; r < rows; ++r) {
    const int8_t* x = xq + r * k;
    for (size_t j = 0; j < n; ++j) {
      const int8_t* wr = w + j * k;
      int32_t s = 0;
      for (size_t i = 0; i < k; ++i) s += int32_t{x[i]} * int32_t{wr[i]};
      acc[r * n + j] = s;
    }
  }
}

namespace {

__attribute__((target("avx2"))) inline __m256i dot32(__m256i x, __m256i w, __m256i ones) {
  // |x| * (w * sign(x)): pairs stay below 2*127*127, so maddubs never saturates.
  const __m256i ax = _mm256_sign_epi8(x, x);
  // Moves the sign of x onto w, because maddubs wants one unsigned operand: x = -3, w = 5 becomes
  // 3 · -5 = -15. A w of -128 cannot be negated in 8 bits and would stay -128, giving the wrong
  // sign; gemm_s8 keeps matrices holding it away from this path.
  const __m256i sw = _mm256_sign_epi8(w, x);
  // maddubs adds neighbouring products into 16-bit lanes, at most 32258 against a limit of 32767.
  // Multiplying by ones then adds those lanes in pairs into 32 bits, so the caller can accumulate
  // many steps without overflow.
  return _mm256_madd_epi16(_mm256_maddubs_epi16(ax, sw), ones);
}

// Folds eight int32 lanes to one by halving: upper 128 bits onto lower, then the upper 64-bit half
// onto the lower, then the two remaining neighbours.
__attribute__((target("avx2"))) inline int32_t hsum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// Scalar end of a row whose length is not a multiple of the vector width; from == k gives 0.
inline int32_t tail_dot(const int8_t* x, const int8_t* w, size_t from, size_t k) {
  int32_t s = 0;
  for (size_t i = from; i < k; ++i) s += int32_t{x[i]} * int32_t{w[i]};
  return s;
}

// Requires weights without -128 (see dot32). Weight rows are the outer loop and input rows the
// inner one, so acc is filled in vertical strips four columns wide, and the n % 4 last columns
// follow one by one.
__attribute__((target("avx2"))) void gemm_s8_avx2(const int8_t* xq, const int8_t* w,
                                                  size_t rows, size_t n, size_t k,
                                                  int32_t* acc) {
  const __m256i ones = _mm256_set1_epi16(1);
  // Part of k covered by whole 32-byte vectors; for k = 100 it is 96 and tail_dot adds the last 4
  // products.
  const size_t kv = k / 32 * 32;
  size_t j = 0;
  // Four weight rows at a time: each x load feeds four products, and for one
  // input row (the decoder) the weight stream is the only memory traffic.
  for (; j + 4 <= n; j += 4) {
    const int8_t* w0 = w + (j + 0) * k;
    const int8_t* w1 = w + (j + 1) * k;
    const int8_t* w2 = w + (j + 2) * k;
    const int8_t* w3 = w + (j + 3) * k;
    for (size_t r = 0; r < rows; ++r) {
      const int8_t* x = xq + r * k;
      __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
      for (size_t i = 0; i < kv; i += 32) {
        const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        // With a single input row each weight is read once, so the same position in the next group
        // of four rows is requested now, once per 64 bytes. With more rows the current group is
        // reused from cache instead. A prefetch beyond the end of w does not fault.
        if (rows == 1 && i % 64 == 0) {
          _mm_prefetch(reinterpret_cast<const char*>(w0 + i + 4 * k), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(w1 + i + 4 * k), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(w2 + i + 4 * k), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(w3 + i + 4 * k), _MM_HINT_T0);
        }
        a0 = _mm256_add_epi32(a0, dot32(xv, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w0 + i)), ones));
        a1 = _mm256_add_epi32(a1, dot32(xv, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w1 + i)), ones));
        a2 = _mm256_add_epi32(a2, dot32(xv, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w2 + i)), ones));
        a3 = _mm256_add_epi32(a3, dot32(xv, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w3 + i)), ones));
      }
      int32_t* out = acc + r * n + j;
      out[0] = hsum(a0) + tail_dot(x, w0, kv, k);
      out[1] = hsum(a1) + tail_dot(x, w1, kv, k);
      out[2] = hsum(a2) + tail_dot(x, w2, kv, k);
      out[3] = hsum(a3) + tail_dot(x, w3, kv, k);
    }
  }
  for (; j < n; ++j) {
    const int8_t* w0 = w + j * k;
    for (size_t r = 0; r < rows; ++r) {
      const int8_t* x = xq + r * k;
      __m256i a0 = _mm256_setzero_si256();
      for (size_t i = 0; i < kv; i += 32) {
        const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
        a0 = _mm256_add_epi32(a0, dot32(xv, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w0 + i)), ones));
      }
      acc[r * n + j] = hsum(a0) + tail_dot(x, w0, kv, k);
    }
  }
}

#define NMT_VNNI __attribute__((target("avx512f,avx512bw,avx512vnni")))

// Flipping the top bit adds 128: -3 becomes 125. Bytes outside the mask load as 0 and turn into
// 128, which is harmless only because the callers load the weights under the same mask, making
// those products 0.
NMT_VNNI inline __m512i load_x(const int8_t* p, __mmask64 m) {
  // x + 128 as unsigned bytes; the row sums take the 128·Σw back out.
  return _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, p), _mm512_set1_epi8(char(0x80)));
}

// Unsigned × signed byte products (vpdpbusd) sum exactly into int32 lanes.
NMT_VNNI void gemm_s8_vnni(const int8_t* xq, const int8_t* w, const int32_t* row_sums,
                           size_t rows, size_t n, size_t k, int32_t* acc) {
  // Rounds up, so a partial last chunk is handled by masking instead of a scalar tail: k = 100
  // gives 2 chunks, the second with its low 36 bits set. Masked-out bytes are not read from
  // memory, so rows may end right at the end of a buffer.
  const size_t chunks = (k + 63) / 64;
  // A multiple of 64 needs the full mask spelled out, since the shift formula would give 0 there
  // and drop the last chunk.
  const __mmask64 tail = (k % 64) ? ((__mmask64{1} << (k % 64)) - 1) : ~__mmask64{0};
  auto mask = [&](size_t c) { return c + 1 == chunks ? tail : ~__mmask64{0}; };
  size_t j = 0;
  for (; j + 4 <= n; j += 4) {
    const int8_t* w0 = w + (j + 0) * k;
    const int8_t* w1 = w + (j + 1) * k;
    const int8_t* w2 = w + (j + 2) * k;
    const int8_t* w3 = w + (j + 3) * k;
    size_t r = 0;
    // Two input rows per pass share each weight load (the encoder); the
    // decoder's single row streams the weights once.
    for (; r + 2 <= rows; r += 2) {
      const int8_t* x0 = xq + r * k;
      const int8_t* x1 = x0 + k;
      // The first digit is the input row, the second the weight row: a13 gathers x1 · w3.
      __m512i a00 = _mm512_setzero_si512(), a01 = a00, a02 = a00, a03 = a00;
      __m512i a10 = a00, a11 = a00, a12 = a00, a13 = a00;
      for (size_t c = 0; c < chunks; ++c) {
        const __mmask64 m = mask(c);
        const size_t i = c * 64;
        const __m512i v0 = _mm512_maskz_loadu_epi8(m, w0 + i);
        const __m512i v1 = _mm512_maskz_loadu_epi8(m, w1 + i);
        const __m512i v2 = _mm512_maskz_loadu_epi8(m, w2 + i);
        const __m512i v3 = _mm512_maskz_loadu_epi8(m, w3 + i);
        const __m512i u0 = load_x(x0 + i, m);
        const __m512i u1 = load_x(x1 + i, m);
        a00 = _mm512_dpbusd_epi32(a00, u0, v0);
        a01 = _mm512_dpbusd_epi32(a01, u0, v1);
        a02 = _mm512_dpbusd_epi32(a02, u0, v2);
        a03 = _mm512_dpbusd_epi32(a03, u0, v3);
        a10 = _mm512_dpbusd_epi32(a10, u1, v0);
        a11 = _mm512_dpbusd_epi32(a11, u1, v1);
        a12 = _mm512_dpbusd_epi32(a12, u1, v2);
        a13 = _mm512_dpbusd_epi32(a13, u1, v3);
      }
      int32_t* o0 = acc + r * n + j;
      int32_t* o1 = o0 + n;
      // The lanes hold Σ(x+128)·w = Σx·w + 128·Σw, so the second term is removed with the
      // precomputed row sum. For x = -3, w = 5: 125·5 - 128·5 = 625 - 640 = -15. Row sums that do
      // not match w would shift every output of that column.
      o0[0] = _mm512_reduce_add_epi32(a00) - 128 * row_sums[j + 0];
      o0[1] = _mm512_reduce_add_epi32(a01) - 128 * row_sums[j + 1];
      o0[2] = _mm512_reduce_add_epi32(a02) - 128 * row_sums[j + 2];
      o0[3] = _mm512_reduce_add_epi32(a03) - 128 * row_sums[j + 3];
      o1[0] = _mm512_reduce_add_epi32(a10) - 128 * row_sums[j + 0];
      o1[1] = _mm512_reduce_add_epi32(a11) - 128 * row_sums[j + 1];
      o1[2] = _mm512_reduce_add_epi32(a12) - 128 * row_sums[j + 2];
      o1[3] = _mm512_reduce_add_epi32(a13) - 128 * row_sums[j + 3];
    }
    // Takes the odd input row left by the pairs, or the only one when rows is 1.
    for (; r < rows; ++r) {
      const int8_t* x0 = xq + r * k;
      __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
      for (size_t c = 0; c < chunks; ++c) {
        const __mmask64 m = mask(c);
        const size_t i = c * 64;
        const __m512i u0 = load_x(x0 + i, m);
        // The next block of rows, requested early: one input row leaves the
        // loop waiting on memory, not on arithmetic.
        _mm_prefetch(reinterpret_cast<const char*>(w0 + i + 4 * k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(w1 + i + 4 * k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(w2 + i + 4 * k), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(w3 + i + 4 * k), _MM_HINT_T0);
        a0 = _mm512_dpbusd_epi32(a0, u0, _mm512_maskz_loadu_epi8(m, w0 + i));
        a1 = _mm512_dpbusd_epi32(a1, u0, _mm512_maskz_loadu_epi8(m, w1 + i));
        a2 = _mm512_dpbusd_epi32(a2, u0, _mm512_maskz_loadu_epi8(m, w2 + i));
        a3 = _mm512_dpbusd_epi32(a3, u0, _mm512_maskz_loadu_epi8(m, w3 + i));
      }
      int32_t* o = acc + r * n + j;
      o[0] = _mm512_reduce_add_epi32(a0) - 128 * row_sums[j + 0];
      o[1] = _mm512_reduce_add_epi32(a1) - 128 * row_sums[j + 1];
      o[2] = _mm512_reduce_add_epi32(a2) - 128 * row_sums[j + 2];
      o[3] = _mm512_reduce_add_epi32(a3) - 128 * row_sums[j + 3];
    }
  }
  // The last n % 4 weight rows, one at a time, with the same masks and the same correction.
  for (; j < n; ++j) {
    const int8_t* w0 = w + j * k;
    for (size_t r = 0; r < rows; ++r) {
      const int8_t* x0 = xq + r * k;
      __m512i a0 = _mm512_setzero_si512();
      for (size_t c = 0; c < chunks; ++c) {
        const __mmask64 m = mask(c);
        a0 = _mm512_dpbusd_epi32(a0, load_x(x0 + c * 64, m),
                                 _mm512_maskz_loadu_epi8(m, w0 + c * 64));
      }
      acc[r * n + j] = _mm512_reduce_add_epi32(a0) - 128 * row_sums[j];
    }
  }
}

enum class Path { Amx, Vnni, Avx2, Portable };

// All three features are checked because gemm_s8_vnni is compiled for all three. This runs during
// static initialisation, hence the explicit __builtin_cpu_init, which may be repeated freely.
bool has_vnni() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vnni");
}

Path detect_path() {
  __builtin_cpu_init();
  // AMX is chosen only where VNNI exists too, because gemm_s8 hands small batches and unpacked
  // weights from the AMX case to the VNNI one.
  if (amx_usable() && has_vnni()) return Path::Amx;
  if (has_vnni()) return Path::Vnni;
  if (__builtin_cpu_supports("avx2")) return Path::Avx2;
  return Path::Portable;
}

// kDetected stays as the limit of the machine, against which forced paths are checked; g_path is
// the current choice. It is initialised from kDetected, so their order here matters.
const Path kDetected = detect_path();
Path g_path = kDetected;

// Below this many input rows a tile product wastes most of its 16 rows and
// the VNNI path is as fast.
constexpr size_t kAmxMinRows = 4;

}  // namespace

// Replaces the contents of row_sums, whatever its size was. S8Weights keeps a bare pointer to the
// sums, so the vector has to outlive it and must not be resized meanwhile.
void prepare_s8(const int8_t* w, size_t n, size_t k, std::vector<int32_t>& row_sums,
                bool& has_min) {
  row_sums.assign(n, 0);
  has_min = false;
  // Asks the CPU rather than g_vector, so a forced portable path does not change how weights are
  // prepared.
  if (avx512_usable()) return row_sums_avx512(w, n, k, row_sums.data(), has_min);
  for (size_t j = 0; j < n; ++j) {
    const int8_t* row = w + j * k;
    int32_t s = 0;
    bool min = false;
    for (size_t i = 0; i < k; ++i) {
      s += row[i];
      min |= row[i] == -128;
    }
    row_sums[j] = s;
    has_min |= min;
  }
}

void gemm_s8(const int8_t* xq, const S8Weights& w, size_t rows, size_t n, size_t k,
             int32_t* acc) {
  // Each case tests what its path needs and otherwise moves on. On an AMX machine 4 rows with
  // packed tiles use the tiles, while 1 row falls through to VNNI. Missing row sums, or a -128
  // under AVX2, end in the portable loop after the switch.
  switch (g_path) {
    case Path::Amx:
      if (w.tiles && rows >= kAmxMinRows) return gemm_s8_amx(xq, w.tiles, rows, n, k, acc);
      [[fallthrough]];
    case Path::Vnni:
      // No has_min test here: vpdpbusd takes w as signed bytes without negating it, so -128 is
      // multiplied correctly.
      if (w.row_sums) return gemm_s8_vnni(xq, w.w, w.row_sums, rows, n, k, acc);
      break;
    case Path::Avx2:
      if (!w.has_min) return gemm_s8_avx2(xq, w.w, rows, n, k, acc);
      break;
    case Path::Portable:
      break;
  }
  gemm_s8_reference(xq, w.w, rows, n, k, acc);
}

void gemm_s8_dequantize(const int8_t* xq, const S8Weights& w, size_t rows, size_t n, size_t k,
                        const float* x_scales, const float* w_inverse_scale, const float* bias,
                        int32_t* acc, float* y) {
  // The same condition as the AMX case of gemm_s8; keep the two in step. On this branch the
  // results are in y and acc should not be read afterwards.
  if (g_path == Path::Amx && w.tiles && rows >= kAmxMinRows) {
    const AmxDequantize d{x_scales, w_inverse_scale, bias, y};
    return gemm_s8_amx(xq, w.tiles, rows, n, k, acc, &d);
  }
  gemm_s8(xq, w, rows, n, k, acc);
  dequantize_rows(acc, rows, n, x_scales, w_inverse_scale, bias, y);
}

// Names the selected path, not the one a given product took: it says "amx-int8" even if a
// single-row call went through VNNI.
const char* gemm_s8_path() {
  switch (g_path) {
    case Path::Amx: return "amx-int8";
    case Path::Vnni: return "avx512-vnni";
    case Path::Avx2: return "avx2";
    case Path::Portable: return "portable";
  }
  return "portable";
}

// A path the CPU lacks is not an error: "avx512-vnni" on an AVX2-only machine selects kDetected,
// so a test should confirm the choice with gemm_s8_path. The variables are not synchronised, so no
// kernel may be running in another thread during the switch.
void force_gemm_s8_path(const char* path) {
  const std::string p = path ? path : "";
  // Set separately from the int8 path: forcing "avx2" leaves the AVX-512 element-wise kernels on
  // where the CPU has them.
  g_vector = p != "portable" && avx512_usable();
  if (p == "amx-int8" && kDetected == Path::Amx) {
    g_path = Path::Amx;
  } else if (p == "avx512-vnni" && (kDetected == Path::Amx || kDetected == Path::Vnni)) {
    g_path = Path::Vnni;
  } else if (p == "avx2" && kDetected != Path::Portable) {
    g_path = Path::Avx2;
  } else if (p == "portable") {
    g_path = Path::Portable;
  } else {
    g_path = kDetected;
  }
}

// Later calls do nothing, and concurrent first callers wait until the setting is made. It applies
// to OpenBLAS in the whole process, not just to this engine.
void pin_blas_threads() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

void sgemm_nt(const float* x, const float* w, size_t rows, size_t n, size_t k, float* y) {
  // With beta 0 both calls overwrite y, so it needs no initial values. The sizes are narrowed to
  // blasint and have to fit it.
  if (rows == 1) {
    // One decoder row: a matrix-vector product streams the weights once.
    cblas_sgemv(CblasRowMajor, CblasNoTrans, static_cast<blasint>(n), static_cast<blasint>(k),
                1.f, w, static_cast<blasint>(k), x, 1, 0.f, y, 1);
    return;
  }
  // w is stored as [n, k] and transposed by the call, which is why its leading dimension is k
  // while that of y is n.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows),
              static_cast<blasint>(n), static_cast<blasint>(k), 1.f, x, static_cast<blasint>(k),
              w, static_cast<blasint>(k), 0.f, y, static_cast<blasint>(n));
}

void layer_norm(const float* x, size_t rows, size_t d, const float* gamma, const float* beta,
                float eps, float* y) {
  if (g_vector) return layer_norm_avx512(x, rows, d, gamma, beta, eps, y);
  for (size_t r = 0; r < rows; ++r) {
    const float* in = x + r * d;
    float* out = y + r * d;
    float sum = 0.f, sum_sq = 0.f;
    for (size_t i = 0; i < d; ++i) {
      sum += in[i];
      sum_sq += in[i] * in[i];
    }
    const float mean = sum / static_cast<float>(d);
    // For a nearly constant row, rounding can push E[x²] - mean² slightly below 0, and the square
    // root would then give NaN. The row {1, 3} has mean 2 and variance 10/2 - 4 = 1, so it becomes
    // about {-1, 1} before gamma and beta.
    const float var = std::max(sum_sq / static_cast<float>(d) - mean * mean, 0.f);
    // eps keeps the divisor above 0 for a constant row, whose output is then about beta.
    const float rstd = 1.f / std::sqrt(var + eps);
    for (size_t i = 0; i < d; ++i) out[i] = (in[i] - mean) * rstd * gamma[i] + beta[i];
  }
}

// ld is the distance between key rows and may exceed n, so one head can be read inside wider rows:
// with 8 heads of 64 in rows of 512, the head at index 2 starts at k + 128 with ld 512.
void head_scores(const float* q, const float* k, size_t rows, size_t ld, size_t n, float* s) {
  if (g_vector) return dots_avx512(q, k, rows, ld, n, s);
  for (size_t j = 0; j < rows; ++j) {
    const float* kj = k + j * ld;
    float sum = 0.f;
    for (size_t c = 0; c < n; ++c) sum += q[c] * kj[c];
    s[j] = sum;
  }
}

void head_scores_rows(const float* q, size_t q_rows, size_t ld_q, const float* k, size_t rows,
                      size_t ld, size_t n, float* s) {
  // A single query goes through head_scores instead, because turning the keys into columns is
  // worth its cost only when several queries share it.
  if (g_vector && q_rows > 1) return head_scores_rows_avx512(q, q_rows, ld_q, k, rows, ld, n, s);
  for (size_t i = 0; i < q_rows; ++i) head_scores(q + i * ld_q, k, rows, ld, n, s + i * rows);
}

void head_mix(const float* p, const float* v, size_t rows, size_t ld, size_t n, float* out) {
  if (g_vector) return weighted_sum_avx512(p, v, rows, ld, n, out);
  // The loop below accumulates, so out is cleared first; with rows 0 it stays all zeros. Taking v
  // row by row reads it in memory order.
  std::fill(out, out + n, 0.f);
  for (size_t j = 0; j < rows; ++j) {
    const float* vj = v + j * ld;
    for (size_t c = 0; c < n; ++c) out[c] += p[j] * vj[c];
  }
}

void add_inplace(float* y, const float* x, size_t n) {
  if (g_vector) return add_avx512(y, x, n);
  for (size_t i = 0; i < n; ++i) y[i] += x[i];
}

void scale_inplace(float* x, size_t n, float s) {
  if (g_vector) return scale_avx512(x, n, s);
  for (size_t i = 0; i < n; ++i) x[i] *= s;
}

void softmax_inplace(float* x, size_t n) {
  if (g_vector) return softmax_avx512(x, n);
  // Guards the read of x[0] below.
  if (n == 0) return;
  float mx = x[0];
  for (size_t i = 1; i < n; ++i) mx = std::max(mx, x[i]);
  float sum = 0.f;
  for (size_t i = 0; i < n; ++i) {
    // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and sum is at
    // least 1 for finite input. {1000, 1000} becomes {1, 1} and then {0.5, 0.5}, where exp(1000)
    // itself would be infinite.
    x[i] = std::exp(x[i] - mx);
    sum += x[i];
  }
  const float inv = 1.f / sum;
  for (size_t i = 0; i < n; ++i) x[i] *= inv;
}

// Only Swish and GeluSigmoid have a vector form; the other three run these loops whatever g_vector
// says.
void activate_inplace(Activation a, float* x, size_t n) {
  switch (a) {
    case Activation::Relu:
      for (size_t i = 0; i < n; ++i) x[i] = std::max(x[i], 0.f);
      break;
    case Activation::Swish:
      if (g_vector) return sigmoid_gate_avx512(x, n, 1.f);
      // For a large negative x the exponential overflows to infinity and the quotient becomes -0,
      // the right limit: x = -100 gives -100 / inf.
      for (size_t i = 0; i < n; ++i) x[i] = x[i] / (1.f + std::exp(-x[i]));
      break;
    case Activation::Gelu:
      for (size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.f + std::erf(x[i] * 0.70710678f));
      break;
    case Activation::GeluTanh:
      for (size_t i = 0; i < n; ++i) {
        const float v = x[i];
        x[i] = 0.5f * v * (1.f + std::tanh(0.7978845608f * (v + 0.044715f * v * v * v)));
      }
      break;
    case Activation::GeluSigmoid:
      if (g_vector) return sigmoid_gate_avx512(x, n, 1.702f);
      for (size_t i = 0; i < n; ++i) x[i] = x[i] / (1.f + std::exp(-1.702f * x[i]));
      break;
  }
}

}  // namespace nmt::internal
