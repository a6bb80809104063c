/*
 * Vector kernels for int8 quantisation and for the float steps of a neural network: normalisation,
 * softmax, dot products, weighted sums and a sigmoid gate. They work on plain row-major arrays
 * owned by the caller, mostly 16 floats at a time, and handle a short last step with a lane mask
 * instead of a scalar loop. Quantising yields one scale per row, which dequantising later divides
 * out again. A caller must see avx512_usable() return true before it enters any of the kernels.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

// GCC 12 flags the deliberately undefined lanes inside the _mm512_reduce_*
// helpers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "nmt/engine/internal/simd_kernels.h"

namespace nmt::internal {
namespace {

// Enables the instruction sets per function, so that avx512_usable(), which lacks the attribute,
// can run on a CPU without them.
#define NMT_AVX512 __attribute__((target("avx512f,avx512bw")))

// Selects the lanes still to be processed: left = 5 gives 0x1F, and 16 or more gives a full mask.
// Masked-off lanes are neither read nor written, so arrays need no padding.
NMT_AVX512 inline __mmask16 tail_mask16(size_t left) {
  return left >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << left) - 1);
}

// The branch is needed because shifting a 64-bit value by 64 is undefined.
NMT_AVX512 inline __mmask64 tail_mask64(size_t left) {
  return left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
}

// exp(x) to about 2 ulp: 2^n · p(r) with r = x − n·ln 2 split in two parts.
// Inputs are clamped to [-88.38, 88]: the result stays finite, so callers
// may take its reciprocal.
NMT_AVX512 inline __m512 exp512(__m512 x) {
  // With a NaN, max returns its second operand, so a NaN input is treated as the lower bound.
  x = _mm512_min_ps(_mm512_max_ps(x, _mm512_set1_ps(-88.3762626647949f)), _mm512_set1_ps(88.f));
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                        _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // The first part of ln 2 has so few significant bits that n times it is exact; the second
  // restores the remainder. For x = 1, n is 1 and r is about 0.30685, p(r) about 1.35914, and
  // doubling that gives 2.71828.
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.f)));
  // Scales by 2^n directly, so n = -127, where 2^n is below the normal float range, needs no
  // special case.
  return _mm512_scalef_ps(p, n);
}

// Two accumulators let the products overlap instead of each waiting for the last. For n = 40 the
// first loop takes 32 values and one masked step the other 8; n = 0 gives 0.
NMT_AVX512 inline float dot_avx512(const float* a, const float* b, size_t n) {
  __m512 s0 = _mm512_setzero_ps(), s1 = s0;
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
  }
  for (; i < n; i += 16) {
    const __mmask16 mask = tail_mask16(n - i);
    s0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i), s0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
}

}  // namespace

bool avx512_usable() {
  static const bool usable = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }();
  return usable;
}

// Maps each row to [-127, 127] by its own largest magnitude. For {0.5, -2, 1} the scale is 127 / 2
// = 63.5 and the result {32, -127, 64}.
NMT_AVX512 void quantize_rows_avx512(const float* x, size_t rows, size_t k, int8_t* xq,
                                     float* scales) {
  for (size_t r = 0; r < rows; ++r) {
    const float* row = x + r * k;
    // max(|x|, acc) in this order keeps acc on a NaN, as the portable loop does.
    __m512 amax = _mm512_setzero_ps();
    for (size_t i = 0; i < k; i += 16) {
      const __m512 v = _mm512_maskz_loadu_ps(tail_mask16(k - i), row + i);
      amax = _mm512_max_ps(_mm512_abs_ps(v), amax);
    }
    const float m = _mm512_reduce_max_ps(amax);
    // A row of zeros or one holding an infinity gets scale 1, which keeps the later reciprocal
    // finite.
    const float scale = m != 0.f && m <= FLT_MAX ? 127.f / m : 1.f;
    scales[r] = scale;
    const __m512 s = _mm512_set1_ps(scale);
    const __m512 lo = _mm512_set1_ps(-127.f), hi = _mm512_set1_ps(127.f);
    int8_t* out = xq + r * k;
    for (size_t i = 0; i < k; i += 16) {
      const __mmask16 mask = tail_mask16(k - i);
      __m512 v = _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, row + i), s);
      // Clamped before rounding (the same, the bounds being whole): max(v, lo)
      // turns a NaN into -127 as the portable std::max(-127, v) does.
      v = _mm512_min_ps(_mm512_max_ps(v, lo), hi);
      // Half to even, as nearbyint in the default rounding mode.
      const __m512i q = _mm512_cvt_roundps_epi32(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
      // The narrowing keeps just the low byte of a lane, which is exact only because of the clamp
      // above.
      _mm512_mask_cvtepi32_storeu_epi8(out + i, mask, q);
    }
  }
}

// Undoes both scales: acc = 6350 with x_scale = 63.5 and w_inverse_scale = 0.01 gives 100, then 1,
// plus the bias if there is one. The order of operations matches dequantize_block in the AMX path;
// change the two together.
NMT_AVX512 void dequantize_rows_avx512(const int32_t* acc, size_t rows, size_t n,
                                       const float* x_scales, const float* w_inverse_scale,
                                       const float* bias, float* y) {
  for (size_t r = 0; r < rows; ++r) {
    const __m512 inv_sx = _mm512_set1_ps(1.f / x_scales[r]);
    const int32_t* a = acc + r * n;
    float* out = y + r * n;
    for (size_t j = 0; j < n; j += 16) {
      const __mmask16 mask = tail_mask16(n - j);
      const __m512 v = _mm512_cvtepi32_ps(_mm512_maskz_loadu_epi32(mask, a + j));
      // The same two roundings as the portable loop, in its order.
      __m512 o = _mm512_mul_ps(_mm512_mul_ps(v, inv_sx), _mm512_maskz_loadu_ps(mask, w_inverse_scale + j));
      if (bias) o = _mm512_add_ps(o, _mm512_maskz_loadu_ps(mask, bias + j));
      _mm512_mask_storeu_ps(out + j, mask, o);
    }
  }
}

// Builds the same layout as the scalar loop in pack_s8_tiles: 4 neighbouring k values of one
// weight row fill a 32-bit lane, as the tile dot product expects. n must be a multiple of 16 and k
// of 64, since remainders are not packed.
NMT_AVX512 void pack_s8_tiles_avx512(const int8_t* w, size_t n, size_t k, int8_t* out) {
  const size_t slices = k / 64;
  // Byte offsets of the 16 weight rows from the first: for k = 128 they are 0, 128, up to 1920.
  const __m512i rows = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                          _mm512_set1_epi32(static_cast<int>(k)));
  for (size_t nb = 0; nb < n / 16; ++nb) {
    for (size_t s = 0; s < slices; ++s) {
      const int8_t* from = w + nb * 16 * k + s * 64;
      int8_t* tile = out + (nb * slices + s) * 1024;
      for (size_t g = 0; g < 16; ++g) {
        _mm512_storeu_si512(tile + g * 64, _mm512_i32gather_epi32(rows, from + g * 4, 1));
      }
    }
  }
}

// Sums each weight row and reports whether any weight is -128. has_min is overwritten, not
// combined with its earlier value.
NMT_AVX512 void row_sums_avx512(const int8_t* w, size_t n, size_t k, int32_t* sums,
                                bool& has_min) {
  const __m512i min = _mm512_set1_epi8(-128);
  const __m512i ones = _mm512_set1_epi16(1);
  __mmask64 seen = 0;
  for (size_t j = 0; j < n; ++j) {
    const int8_t* row = w + j * k;
    __m512i s = _mm512_setzero_si512();
    for (size_t i = 0; i < k; i += 64) {
      const __mmask64 mask = tail_mask64(k - i);
      const __m512i v = _mm512_maskz_loadu_epi8(mask, row + i);
      seen |= _mm512_mask_cmpeq_epi8_mask(mask, v, min);
      // Bytes widened to 16 bits, pairs added into 32-bit lanes.
      const __m512i lo = _mm512_cvtepi8_epi16(_mm512_castsi512_si256(v));
      const __m512i hi = _mm512_cvtepi8_epi16(_mm512_extracti64x4_epi64(v, 1));
      // Multiplying by ones turns madd into a plain pairwise add: bytes 100 and 100 become 200 in
      // a 32-bit lane, where a byte would overflow.
      s = _mm512_add_epi32(s, _mm512_madd_epi16(lo, ones));
      s = _mm512_add_epi32(s, _mm512_madd_epi16(hi, ones));
    }
    sums[j] = _mm512_reduce_add_epi32(s);
  }
  has_min = seen != 0;
}

// Normalises each row to mean 0 and variance 1, then applies gamma and beta. For {1, 3} the mean
// is 2, the mean square 5 and the variance 5 - 4 = 1, giving about -1 and 1. y may be x itself,
// since a row's statistics are complete before its first store.
NMT_AVX512 void layer_norm_avx512(const float* x, size_t rows, size_t d, const float* gamma,
                                  const float* beta, float eps, float* y) {
  for (size_t r = 0; r < rows; ++r) {
    const float* in = x + r * d;
    float* out = y + r * d;
    __m512 sum = _mm512_setzero_ps(), sum_sq = sum;
    for (size_t i = 0; i < d; i += 16) {
      const __m512 v = _mm512_maskz_loadu_ps(tail_mask16(d - i), in + i);
      sum = _mm512_add_ps(sum, v);
      sum_sq = _mm512_fmadd_ps(v, v, sum_sq);
    }
    const float mean = _mm512_reduce_add_ps(sum) / static_cast<float>(d);
    // Rounding can push the difference slightly below zero for a nearly constant row, and the
    // square root would then be at risk of a NaN.
    const float var = std::max(_mm512_reduce_add_ps(sum_sq) / static_cast<float>(d) - mean * mean, 0.f);
    const __m512 m = _mm512_set1_ps(mean);
    const __m512 rstd = _mm512_set1_ps(1.f / std::sqrt(var + eps));
    for (size_t i = 0; i < d; i += 16) {
      const __mmask16 mask = tail_mask16(d - i);
      const __m512 v = _mm512_sub_ps(_mm512_maskz_loadu_ps(mask, in + i), m);
      const __m512 o = _mm512_add_ps(_mm512_mul_ps(_mm512_mul_ps(v, rstd), _mm512_maskz_loadu_ps(mask, gamma + i)),
                                     _mm512_maskz_loadu_ps(mask, beta + i));
      _mm512_mask_storeu_ps(out + i, mask, o);
    }
  }
}

NMT_AVX512 void add_avx512(float* y, const float* x, size_t n) {
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 mask = tail_mask16(n - i);
    _mm512_mask_storeu_ps(y + i, mask, _mm512_add_ps(_mm512_maskz_loadu_ps(mask, y + i), _mm512_maskz_loadu_ps(mask, x + i)));
  }
}

NMT_AVX512 void scale_avx512(float* x, size_t n, float s) {
  const __m512 sv = _mm512_set1_ps(s);
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 mask = tail_mask16(n - i);
    _mm512_mask_storeu_ps(x + i, mask, _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, x + i), sv));
  }
}

NMT_AVX512 void softmax_avx512(float* x, size_t n) {
  // The maximum below starts from x[0], which an empty array does not have.
  if (n == 0) return;
  __m512 mx = _mm512_set1_ps(x[0]);
  for (size_t i = 0; i < n; i += 16) {
    // Masked-off lanes keep the running maximum. Filled with zero instead, they would win over an
    // input such as {-3, -1}.
    mx = _mm512_max_ps(mx, _mm512_mask_loadu_ps(mx, tail_mask16(n - i), x + i));
  }
  // Subtracting the maximum makes the largest exponent 0. Without it {100, 101} would both hit the
  // upper clamp of exp512 and come out as equal halves.
  const __m512 m = _mm512_set1_ps(_mm512_reduce_max_ps(mx));
  __m512 sum = _mm512_setzero_ps();
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 mask = tail_mask16(n - i);
    const __m512 e = exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, x + i), m));
    // Unused lanes hold exp(0 - m), not zero, so they must be cleared before they reach the sum.
    sum = _mm512_add_ps(sum, _mm512_maskz_mov_ps(mask, e));
    _mm512_mask_storeu_ps(x + i, mask, e);
  }
  const __m512 inv = _mm512_set1_ps(1.f / _mm512_reduce_add_ps(sum));
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 mask = tail_mask16(n - i);
    _mm512_mask_storeu_ps(x + i, mask, _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, x + i), inv));
  }
}

// Writes the dot product of q with each row of k, rows lying ld floats apart. With 6 rows, four go
// through the shared loop and two through dot_avx512, which adds in another order, so the last
// bits can depend on a row's position.
NMT_AVX512 void dots_avx512(const float* q, const float* k, size_t rows, size_t ld, size_t n,
                            float* s) {
  // Four rows at a time share each load of q.
  size_t j = 0;
  for (; j + 4 <= rows; j += 4) {
    const float* k0 = k + j * ld;
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t i = 0; i < n; i += 16) {
      const __mmask16 mask = tail_mask16(n - i);
      const __m512 qv = _mm512_maskz_loadu_ps(mask, q + i);
      a0 = _mm512_fmadd_ps(qv, _mm512_maskz_loadu_ps(mask, k0 + i), a0);
      a1 = _mm512_fmadd_ps(qv, _mm512_maskz_loadu_ps(mask, k0 + ld + i), a1);
      a2 = _mm512_fmadd_ps(qv, _mm512_maskz_loadu_ps(mask, k0 + 2 * ld + i), a2);
      a3 = _mm512_fmadd_ps(qv, _mm512_maskz_loadu_ps(mask, k0 + 3 * ld + i), a3);
    }
    s[j] = _mm512_reduce_add_ps(a0);
    s[j + 1] = _mm512_reduce_add_ps(a1);
    s[j + 2] = _mm512_reduce_add_ps(a2);
    s[j + 3] = _mm512_reduce_add_ps(a3);
  }
  for (; j < rows; ++j) s[j] = dot_avx512(q, k + j * ld, n);
}

// Fills s, q_rows by rows without gaps, with the dot product of each query and key. The keys are
// transposed first, so one vector holds component c of 16 keys and each lane builds one score,
// with no sum across lanes.
NMT_AVX512 void head_scores_rows_avx512(const float* q, size_t q_rows, size_t ld_q, const float* k,
                                        size_t rows, size_t ld, size_t n, float* s) {
  // The width is rounded up to whole vectors: 20 keys give 2 blocks and a width of 32. The zero
  // fill below backs the full-width loads of the last block.
  const size_t blocks = (rows + 15) / 16, width = blocks * 16;
  thread_local std::vector<float> kt;
  kt.assign(n * width, 0.f);
  for (size_t j = 0; j < rows; ++j) {
    for (size_t c = 0; c < n; ++c) kt[c * width + j] = k[j * ld + c];
  }
  for (size_t b = 0; b < blocks; ++b) {
    const __mmask16 mask = tail_mask16(rows - b * 16);
    const float* col = kt.data() + b * 16;
    size_t i = 0;
    // Four queries at a time keep four independent chains of products.
    for (; i + 4 <= q_rows; i += 4) {
      const float* q0 = q + i * ld_q;
      __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (size_t c = 0; c < n; ++c) {
        const __m512 kv = _mm512_loadu_ps(col + c * width);
        a0 = _mm512_fmadd_ps(_mm512_set1_ps(q0[c]), kv, a0);
        a1 = _mm512_fmadd_ps(_mm512_set1_ps(q0[ld_q + c]), kv, a1);
        a2 = _mm512_fmadd_ps(_mm512_set1_ps(q0[2 * ld_q + c]), kv, a2);
        a3 = _mm512_fmadd_ps(_mm512_set1_ps(q0[3 * ld_q + c]), kv, a3);
      }
      // With 20 keys the second block stores 4 lanes; an unmasked store would run into the next
      // query's scores.
      _mm512_mask_storeu_ps(s + i * rows + b * 16, mask, a0);
      _mm512_mask_storeu_ps(s + (i + 1) * rows + b * 16, mask, a1);
      _mm512_mask_storeu_ps(s + (i + 2) * rows + b * 16, mask, a2);
      _mm512_mask_storeu_ps(s + (i + 3) * rows + b * 16, mask, a3);
    }
    for (; i < q_rows; ++i) {
      const float* qi = q + i * ld_q;
      __m512 a0 = _mm512_setzero_ps();
      for (size_t c = 0; c < n; ++c) a0 = _mm512_fmadd_ps(_mm512_set1_ps(qi[c]), _mm512_loadu_ps(col + c * width), a0);
      _mm512_mask_storeu_ps(s + i * rows + b * 16, mask, a0);
    }
  }
}

// Adds up the rows of v, each weighted by its p[j], into out. With no rows, out is set to zeros.
NMT_AVX512 void weighted_sum_avx512(const float* p, const float* v, size_t rows, size_t ld,
                                    size_t n, float* out) {
  // 64 columns at a time stay in registers over all the rows.
  for (size_t c = 0; c < n; c += 64) {
    const __mmask16 m0 = tail_mask16(n - c);
    // The test comes before the subtraction because size_t would wrap around and yield a full
    // mask. For n = 40 the four masks cover 16, 16, 8 and 0 lanes.
    const __mmask16 m1 = n > c + 16 ? tail_mask16(n - c - 16) : 0;
    const __mmask16 m2 = n > c + 32 ? tail_mask16(n - c - 32) : 0;
    const __mmask16 m3 = n > c + 48 ? tail_mask16(n - c - 48) : 0;
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (size_t j = 0; j < rows; ++j) {
      const float* row = v + j * ld + c;
      const __m512 pj = _mm512_set1_ps(p[j]);
      a0 = _mm512_fmadd_ps(pj, _mm512_maskz_loadu_ps(m0, row), a0);
      a1 = _mm512_fmadd_ps(pj, _mm512_maskz_loadu_ps(m1, row + 16), a1);
      a2 = _mm512_fmadd_ps(pj, _mm512_maskz_loadu_ps(m2, row + 32), a2);
      a3 = _mm512_fmadd_ps(pj, _mm512_maskz_loadu_ps(m3, row + 48), a3);
    }
    _mm512_mask_storeu_ps(out + c, m0, a0);
    _mm512_mask_storeu_ps(out + c + 16, m1, a1);
    _mm512_mask_storeu_ps(out + c + 32, m2, a2);
    _mm512_mask_storeu_ps(out + c + 48, m3, a3);
  }
}

// Replaces each x by x / (1 + exp(-a·x)), in place.
NMT_AVX512 void sigmoid_gate_avx512(float* x, size_t n, float a) {
  const __m512 neg_a = _mm512_set1_ps(-a), one = _mm512_set1_ps(1.f), two = _mm512_set1_ps(2.f);
  for (size_t i = 0; i < n; i += 16) {
    const __mmask16 mask = tail_mask16(n - i);
    const __m512 v = _mm512_maskz_loadu_ps(mask, x + i);
    // exp512 stays finite, so d is finite and at least 1, and the reciprocal step below meets
    // neither a zero nor an infinity.
    const __m512 d = _mm512_add_ps(one, exp512(_mm512_mul_ps(v, neg_a)));
    // 1/d from the 14-bit estimate and one Newton step, cheaper than a division.
    __m512 r = _mm512_rcp14_ps(d);
    // The step r·(2 - d·r) squares the relative error, taking it from about 2^-14 to near float
    // precision.
    r = _mm512_mul_ps(r, _mm512_fnmadd_ps(d, r, two));
    _mm512_mask_storeu_ps(x + i, mask, _mm512_mul_ps(v, r));
  }
}

}  // namespace nmt::internal
