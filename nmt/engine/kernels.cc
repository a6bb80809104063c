#include "internal/kernels.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <cblas.h>
#include <immintrin.h>

namespace nmt::internal {

void quantize_rows(const float* x, size_t rows, size_t k, int8_t* xq, float* scales) {
  for (size_t r = 0; r < rows; ++r) {
    const float* row = x + r * k;
    float amax = 0.f;
    for (size_t i = 0; i < k; ++i) amax = std::max(amax, std::fabs(row[i]));
    const float scale = amax != 0.f ? 127.f / amax : 1.f;
    scales[r] = scale;
    int8_t* out = xq + r * k;
    // nearbyint rounds half to even in the default rounding mode.
    for (size_t i = 0; i < k; ++i) {
      float v = std::nearbyint(row[i] * scale);
      v = std::min(127.f, std::max(-127.f, v));
      out[i] = static_cast<int8_t>(v);
    }
  }
}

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
  const __m256i sw = _mm256_sign_epi8(w, x);
  return _mm256_madd_epi16(_mm256_maddubs_epi16(ax, sw), ones);
}

__attribute__((target("avx2"))) inline int32_t hsum(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

inline int32_t tail_dot(const int8_t* x, const int8_t* w, size_t from, size_t k) {
  int32_t s = 0;
  for (size_t i = from; i < k; ++i) s += int32_t{x[i]} * int32_t{w[i]};
  return s;
}

__attribute__((target("avx2"))) void gemm_s8_avx2(const int8_t* xq, const int8_t* w,
                                                  size_t rows, size_t n, size_t k,
                                                  int32_t* acc) {
  const __m256i ones = _mm256_set1_epi16(1);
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

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

void gemm_s8(const int8_t* xq, const int8_t* w, size_t rows, size_t n, size_t k,
             bool w_has_min, int32_t* acc) {
  if (!w_has_min && has_avx2()) {
    gemm_s8_avx2(xq, w, rows, n, k, acc);
  } else {
    gemm_s8_reference(xq, w, rows, n, k, acc);
  }
}

void pin_blas_threads() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

void sgemm_nt(const float* x, const float* w, size_t rows, size_t n, size_t k, float* y) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(rows),
              static_cast<blasint>(n), static_cast<blasint>(k), 1.f, x, static_cast<blasint>(k),
              w, static_cast<blasint>(k), 0.f, y, static_cast<blasint>(n));
}

void layer_norm(const float* x, size_t rows, size_t d, const float* gamma, const float* beta,
                float eps, float* y) {
  for (size_t r = 0; r < rows; ++r) {
    const float* in = x + r * d;
    float* out = y + r * d;
    float sum = 0.f, sum_sq = 0.f;
    for (size_t i = 0; i < d; ++i) {
      sum += in[i];
      sum_sq += in[i] * in[i];
    }
    const float mean = sum / static_cast<float>(d);
    const float var = std::max(sum_sq / static_cast<float>(d) - mean * mean, 0.f);
    const float rstd = 1.f / std::sqrt(var + eps);
    for (size_t i = 0; i < d; ++i) out[i] = (in[i] - mean) * rstd * gamma[i] + beta[i];
  }
}

void softmax_inplace(float* x, size_t n) {
  if (n == 0) return;
  float mx = x[0];
  for (size_t i = 1; i < n; ++i) mx = std::max(mx, x[i]);
  float sum = 0.f;
  for (size_t i = 0; i < n; ++i) {
    x[i] = std::exp(x[i] - mx);
    sum += x[i];
  }
  const float inv = 1.f / sum;
  for (size_t i = 0; i < n; ++i) x[i] *= inv;
}

void activate_inplace(Activation a, float* x, size_t n) {
  switch (a) {
    case Activation::Relu:
      for (size_t i = 0; i < n; ++i) x[i] = std::max(x[i], 0.f);
      break;
    case Activation::Swish:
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
      for (size_t i = 0; i < n; ++i) x[i] = x[i] / (1.f + std::exp(-1.702f * x[i]));
      break;
  }
}

}  // namespace nmt::internal
