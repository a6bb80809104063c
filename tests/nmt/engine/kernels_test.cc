/*
 * Checks the numeric kernels of the engine by running the same input along different code paths
 * and comparing the results. The int8 product is held to a plain reference and must match exactly
 * on each named path, both as raw sums and when dequantised in the same call. The float kernels
 * are compared between the portable loops and the path chosen by default, with a small tolerance
 * where rounding may differ. The choice made by force_gemm_s8_path outlives the call, so the
 * fixtures reset it with nullptr after each test. Random inputs come from fixed seeds, so a
 * failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <random>
#include <vector>

#include "nmt/engine/internal/kernels.h"

namespace {

using namespace nmt::internal;

// Rounding halves away from zero would give 3 for 2.5 and 1 for 0.5; the expected 2 and 0, next to
// 4 for 3.5, show that ties go to the even neighbour. The second row is all zeros, where a scale
// of 127 / amax would divide by zero.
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

// Sizes of one product: `rows` input rows times `n` weight rows, each `k` values long. `with_min`
// asks for a -128 among the weights.
struct Shape {
  size_t rows, n, k;
  bool with_min;
};

class GemmS8 : public ::testing::TestWithParam<const char*> {
 protected:
  // Runs even when an assertion ends the test early, so a forced path does not leak into later
  // tests.
  void TearDown() override { force_gemm_s8_path(nullptr); }
};

TEST_P(GemmS8, EveryPathSumsExactly) {
  // Odd sizes exercise the row blocks' remainders and the vector tails.
  // Shapes with n a multiple of 16 and k of 64 also take the tile path: whole
  // and partial blocks of 16 rows, one and two column blocks.
  const Shape shapes[] = {{1, 1, 1, false},    {1, 7, 33, false},   {2, 9, 64, false},
                          {3, 5, 100, false},  {5, 13, 512, false}, {1, 65, 48, false},
                          {4, 8, 130, true},   {1, 6, 2048, false}, {30, 64, 128, false},
                          {17, 48, 64, true},  {4, 16, 64, false},  {33, 96, 192, false},
                          {16, 32, 512, false}, {48, 80, 2048, false}};
  std::mt19937 rng(7);
  // The range leaves out -128, so has_min can be true only for the shapes that plant one below.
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
    // Index k + 1 lies in the second weight row, so the known sum of the first row is untouched.
    // This needs n of at least 2 and k of at least 2.
    if (s.with_min) w[s.k + 1] = -128;
    std::vector<int32_t> sums;
    S8Weights sw{w.data(), nullptr, false};
    // Fills `sums` and sets has_min through the reference; the pointer to the sums is taken only
    // afterwards, since filling the vector may move its storage.
    prepare_s8(w.data(), s.n, s.k, sums, sw.has_min);
    sw.row_sums = sums.data();
    EXPECT_EQ(sw.has_min, s.with_min);
    // A size of 0 means that this shape has no tile form, and `tiles` then stays null.
    std::vector<int8_t> tiles(s8_tiles_bytes(s.n, s.k));
    if (!tiles.empty()) {
      pack_s8_tiles(w.data(), s.n, s.k, tiles.data());
      sw.tiles = tiles.data();
    }

    // The -1 filling makes a cell that the kernel fails to write show up as a difference.
    std::vector<int32_t> want(s.rows * s.n), got(s.rows * s.n, -1);
    gemm_s8_reference(x.data(), w.data(), s.rows, s.n, s.k, want.data());
    force_gemm_s8_path(GetParam());
    gemm_s8(x.data(), sw, s.rows, s.n, s.k, got.data());
    EXPECT_EQ(got, want);
    // The first rows of x and w carry the same alternating signs, so each product is 127 * 127 =
    // 16129. For k = 2048 the sum is 33032192, far beyond 16 bits but well within int32.
    EXPECT_EQ(want[0], static_cast<int32_t>(s.k) * 127 * 127);

    // Dequantised in the same call: the same floats as the two steps.
    std::vector<float> x_scales(s.rows), w_inverse(s.n), bias(s.n);
    // Scales differ for each row and column, and neighbouring biases differ too, so a mixed-up
    // index changes the result.
    for (size_t r = 0; r < s.rows; ++r) x_scales[r] = 1.5f + static_cast<float>(r);
    for (size_t j = 0; j < s.n; ++j) {
      w_inverse[j] = 0.001f * static_cast<float>(j + 1);
      bias[j] = 0.25f * static_cast<float>(j % 5);
    }
    std::vector<float> two_steps(s.rows * s.n), fused(s.rows * s.n, -1.f);
    dequantize_rows(want.data(), s.rows, s.n, x_scales.data(), w_inverse.data(), bias.data(),
                    two_steps.data());
    std::vector<int32_t> scratch(s.rows * s.n);
    gemm_s8_dequantize(x.data(), sw, s.rows, s.n, s.k, x_scales.data(), w_inverse.data(), bias.data(),
                       scratch.data(), fused.data());
    // Compared without tolerance: the fused call has to do the same float operations as the
    // separate steps.
    EXPECT_EQ(fused, two_steps);
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, GemmS8, ::testing::Values("amx-int8", "avx512-vnni", "avx2", "portable"),
                         [](const auto& info) {
                           std::string n = info.param;
                           for (auto& c : n)
                             if (c == '-') c = '_';
                           return n;
                         });

// The vector forms of the element-wise kernels against the portable loops:
// quantisation and dequantisation bit for bit (they feed exact int8
// products), the others to rounding.
class VectorKernels : public ::testing::Test {
 protected:
  void TearDown() override { force_gemm_s8_path(nullptr); }
  template <class F>
  auto both(F f) {
    force_gemm_s8_path("portable");
    auto portable = f();
    force_gemm_s8_path(nullptr);
    return std::make_pair(portable, f());
  }
  // Each call moves rng_ on, so successive vectors differ, while a new fixture object starts again
  // from the same seed.
  std::vector<float> random(size_t n, float scale) {
    std::uniform_real_distribution<float> u(-scale, scale);
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng_);
    return v;
  }
  std::mt19937 rng_{11};
};

void expect_near(const std::vector<float>& a, const std::vector<float>& b, float tol) {
  ASSERT_EQ(a.size(), b.size());
  // The allowance mixes absolute and relative error: with tol 1e-4 it is 1e-4 around 0 and 1e-3
  // around 9.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol * (1.f + std::fabs(a[i]))) << i;
}

TEST_F(VectorKernels, QuantiseAndDequantiseBitForBit) {
  for (size_t k : {1u, 15u, 16u, 17u, 64u, 100u, 512u}) {
    SCOPED_TRACE(k);
    // Three rows with one special case each: halves and a NaN, an infinity, and zeros. With k = 1
    // the NaN takes the place of the half, as both land on x[0].
    auto x = random(3 * k, 4.f);
    x[0] = 0.5f / 127.f * 4.f;  // halves appear once scaled
    x[k - 1] = std::numeric_limits<float>::quiet_NaN();  // becomes -127 on every path
    x[k] = std::numeric_limits<float>::infinity();         // an overflowed row keeps scale 1
    std::fill(x.begin() + 2 * k, x.end(), 0.f);            // an all-zero row
    auto [p, v] = both([&] {
      std::vector<int8_t> q(3 * k);
      std::vector<float> scales(3);
      quantize_rows(x.data(), 3, k, q.data(), scales.data());
      return std::make_pair(q, scales);
    });
    EXPECT_EQ(p.first, v.first);
    // Exact equality also rules out a NaN scale, since NaN does not compare equal to itself.
    EXPECT_EQ(p.second, v.second);
    EXPECT_EQ(v.second[1], 1.f);

    std::vector<int32_t> acc(2 * k);
    // Spreads the sums over -100000 to 100000 without a generator: i = 0 gives -100000, i = 1
    // gives -92081, and i = 26 wraps round to -94107.
    for (size_t i = 0; i < acc.size(); ++i) acc[i] = static_cast<int32_t>(i * 7919 % 200001) - 100000;
    const auto w_inverse_scale = random(k, 0.01f), bias = random(k, 1.f);
    const float x_scales[2] = {3.5f, 0.25f};
    // A null bias is valid input and means that nothing is added, so both forms are run.
    for (const float* b : {bias.data(), static_cast<const float*>(nullptr)}) {
      auto [pd, vd] = both([&] {
        std::vector<float> y(2 * k);
        dequantize_rows(acc.data(), 2, k, x_scales, w_inverse_scale.data(), b, y.data());
        return y;
      });
      EXPECT_EQ(pd, vd);
    }
  }
}

TEST_F(VectorKernels, FloatKernelsMatchToRounding) {
  for (size_t n : {1u, 7u, 16u, 30u, 64u, 100u, 512u}) {
    SCOPED_TRACE(n);
    const auto x = random(2 * n, 3.f), gamma = random(n, 1.f), beta = random(n, 1.f);
    auto [pl, vl] = both([&] {
      std::vector<float> y(2 * n);
      layer_norm(x.data(), 2, n, gamma.data(), beta.data(), 1e-5f, y.data());
      return y;
    });
    expect_near(pl, vl, 1e-4f);

    auto [ps, vs] = both([&] {
      auto y = random(n, 30.f);
      // both() calls this lambda twice and rng_ moves with each draw; without the reseeding the
      // two paths would get different numbers.
      rng_.seed(5);
      y = random(n, 30.f);
      softmax_inplace(y.data(), n);
      return y;
    });
    expect_near(ps, vs, 1e-5f);

    for (auto a : {Activation::Swish, Activation::GeluSigmoid, Activation::Relu}) {
      auto [pa, va] = both([&] {
        auto y = x;
        // The vector has 2 * n values, so index 1 exists even for n = 1.
        y[0] = -100.f;  // exp overflows towards 0
        y[1] = 100.f;
        activate_inplace(a, y.data(), y.size());
        return y;
      });
      expect_near(pa, va, 1e-5f);
    }

    // Three rows of keys or values with a row stride past n.
    const auto q = random(n, 1.f), kv = random(3 * (n + 5), 1.f);
    const std::vector<float> p = {0.2f, 0.5f, 0.3f};
    auto [ph, vh] = both([&] {
      std::vector<float> s(3), out(n);
      head_scores(q.data(), kv.data(), 3, n + 5, n, s.data());
      head_mix(p.data(), kv.data(), 3, n + 5, n, out.data());
      s.insert(s.end(), out.begin(), out.end());
      return s;
    });
    expect_near(ph, vh, 1e-5f);

    // Several queries at once give each query's scores; 5 queries cover
    // the blocks of four and the rest, 19 keys a partial block of 16.
    const auto queries = random(5 * (n + 3), 1.f), keys = random(19 * (n + 5), 1.f);
    auto [pr, vr] = both([&] {
      std::vector<float> s(5 * 19);
      head_scores_rows(queries.data(), 5, n + 3, keys.data(), 19, n + 5, n, s.data());
      return s;
    });
    expect_near(pr, vr, 1e-5f);
    std::vector<float> one(19);
    // Query 4 starts at 4 * (n + 3), and its scores are the last 19 of the 95. Taking the last one
    // checks the query left over after the block of four.
    head_scores(queries.data() + 4 * (n + 3), keys.data(), 19, n + 5, n, one.data());
    expect_near(std::vector<float>(vr.end() - 19, vr.end()), one, 1e-5f);
  }
}

}  // namespace
