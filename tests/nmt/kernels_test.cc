/*
 * Checks the int8 matrix kernels: the rounding and row scales of quantize_rows, and the exact
 * int32 sums of gemm_s8. The second test runs once per named code path, forces that path and
 * compares its output with gemm_s8_reference on the same data. A forced path stays set after the
 * call, so the fixture clears it after each test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "internal/kernels.h"

namespace {

using namespace nmt::internal;

TEST(Quantize, RoundsHalfToEvenWithTheRowScale) {
  // amax 127 gives scale 1, so the halves show the rounding rule directly.
  const std::vector<float> x = {127.f, 2.5f, -2.5f, 3.5f, 0.5f, -0.5f, 1.49f, -127.f,
                                0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
  std::vector<int8_t> q(16);
  std::vector<float> scales(2);
  quantize_rows(x.data(), 2, 8, q.data(), scales.data());
  EXPECT_EQ(std::vector<int8_t>(q.begin(), q.begin() + 8),
            (std::vector<int8_t>{127, 2, -2, 4, 0, 0, 1, -127}));
  EXPECT_FLOAT_EQ(scales[0], 1.f);
  EXPECT_FLOAT_EQ(scales[1], 1.f) << "an all-zero row keeps scale 1";
  EXPECT_EQ(std::vector<int8_t>(q.begin() + 8, q.end()), std::vector<int8_t>(8, 0));
}

struct Shape {
  size_t rows, n, k;
  bool with_min;
};

class GemmS8 : public ::testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { force_gemm_s8_path(nullptr); }
};

TEST_P(GemmS8, EveryPathSumsExactly) {
  // Odd sizes exercise the row blocks' remainders and the vector tails.
  const Shape shapes[] = {{1, 1, 1, false},   {1, 7, 33, false},  {2, 9, 64, false},
                          {3, 5, 100, false}, {5, 13, 512, false}, {1, 65, 48, false},
                          {4, 8, 130, true},  {1, 6, 2048, false}};
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(-127, 127);
  for (const auto& s : shapes) {
    SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.n) + "x" + std::to_string(s.k));
    std::vector<int8_t> x(s.rows * s.k), w(s.n * s.k);
    for (auto& v : x) v = static_cast<int8_t>(byte(rng));
    for (auto& v : w) v = static_cast<int8_t>(byte(rng));
    // Extremes: the largest products must not saturate any intermediate.
    for (size_t i = 0; i < s.k; ++i) {
      x[i] = (i % 2) ? -127 : 127;
      w[i] = (i % 2) ? -127 : 127;
    }
    // The random range stops at -127, so -128 appears only here and has_min must follow with_min.
    // Index k + 1 lies in the second row of w, which leaves row 0 and the known want[0] untouched.
    if (s.with_min) w[s.k + 1] = -128;
    std::vector<int32_t> sums;
    S8Weights sw{w.data(), nullptr, false};
    prepare_s8(w.data(), s.n, s.k, sums, sw.has_min);
    // sums starts empty and prepare_s8 fills it, so its address is taken only afterwards.
    sw.row_sums = sums.data();
    EXPECT_EQ(sw.has_min, s.with_min);

    std::vector<int32_t> want(s.rows * s.n), got(s.rows * s.n, -1);
    gemm_s8_reference(x.data(), w.data(), s.rows, s.n, s.k, want.data());
    force_gemm_s8_path(GetParam());
    gemm_s8(x.data(), sw, s.rows, s.n, s.k, got.data());
    EXPECT_EQ(got, want);
    // Row 0 of x and of w have the same alternating signs, so each product is 127 * 127 = 16129; k
    // = 2048 gives 33032192, which fits int32_t.
    EXPECT_EQ(want[0], static_cast<int32_t>(s.k) * 127 * 127);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GemmS8, ::testing::Values("avx512-vnni", "avx2", "portable"),
                         [](const auto& info) {
                           // Test names may not contain dashes: "avx512-vnni" becomes
                           // "avx512_vnni".
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
