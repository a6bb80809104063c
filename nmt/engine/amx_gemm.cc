#include "nmt/engine/internal/kernels.h"
#include "nmt/engine/internal/simd_kernels.h"
#include "platform/os/os.h"

#include <cpuid.h>

#include <cstring>
#include <vector>

// GCC 12 flags the deliberately undefined lanes inside some AVX-512 helpers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

namespace nmt::internal {
namespace {

constexpr size_t kTileRows = 16;   // rows of a tile, and int32 columns of a result tile
constexpr size_t kTileBytes = 64;  // bytes per tile row: 64 int8 values of k
constexpr size_t kTile = kTileRows * kTileBytes;

// The layout ldtilecfg reads (palette 1).
struct alignas(64) TileConfig {
  uint8_t palette = 1;
  uint8_t start_row = 0;
  uint8_t reserved[14] = {};
  uint16_t colsb[16] = {};
  uint8_t rows[16] = {};
};

#define NMT_AMX __attribute__((target("amx-tile,amx-int8,avx512f")))

// Tiles 0-3 accumulate a 2×2 grid of 16×16 results, tiles 4 and 5 hold two
// blocks of 16 input rows and 6 and 7 two blocks of 16 weight rows, all over
// one 64-wide slice of k: four products per four loads, none waiting for a
// tile another product still reads.
NMT_AMX void configure() {
  TileConfig c;
  for (int t = 0; t < 8; ++t) {
    c.colsb[t] = kTileBytes;
    c.rows[t] = kTileRows;
  }
  _tile_loadconfig(&c);
}

// Where one tile row of inputs comes from and its results go.
struct RowBlock {
  const int8_t* x;  // 16 readable rows of k bytes
  int32_t* c;       // 16 writable rows of ldc int32 (without an epilogue)
  size_t row0;      // its first row in the whole product
  size_t valid;     // rows that are real (the rest is padding)
};

// Results dequantised as they leave the tiles (see gemm_s8_dequantize):
// y[r,j] = (acc · inv_x[r]) · w_inverse_scale[j] + bias[j].
struct Epilogue {
  const float* inv_x;
  const float* w_inverse_scale;
  const float* bias;  // or null
  float* y;
  size_t n;
};

// The 16×(16·col_blocks) results of one row block, from `out` (row stride 32).
template <int col_blocks>
NMT_AMX void dequantize_block(const int32_t* out, const RowBlock& r, size_t n0, const Epilogue& e) {
  for (size_t row = 0; row < r.valid; ++row) {
    const __m512 inv_x = _mm512_set1_ps(e.inv_x[r.row0 + row]);
    float* y = e.y + (r.row0 + row) * e.n + n0;
    for (int c = 0; c < 16 * col_blocks; c += 16) {
      const __m512 v = _mm512_cvtepi32_ps(_mm512_loadu_si512(out + row * 32 + c));
      __m512 o = _mm512_mul_ps(_mm512_mul_ps(v, inv_x), _mm512_loadu_ps(e.w_inverse_scale + n0 + c));
      if (e.bias) o = _mm512_add_ps(o, _mm512_loadu_ps(e.bias + n0 + c));
      _mm512_storeu_ps(y + c, o);
    }
  }
}

// `rows_blocks` (1 or 2) row blocks against `col_blocks` (1 or 2) column
// blocks of the packed weights `b`.
template <int row_blocks, int col_blocks>
NMT_AMX void block(const RowBlock* r, size_t k, const int8_t* b, size_t column_block_bytes,
                   size_t ldc, const int8_t* prefetch, size_t n0, const Epilogue* e) {
  _tile_zero(0);
  if constexpr (col_blocks == 2) _tile_zero(1);
  if constexpr (row_blocks == 2) _tile_zero(2);
  if constexpr (row_blocks == 2 && col_blocks == 2) _tile_zero(3);
  for (size_t kc = 0; kc < k; kc += kTileBytes) {
    const int8_t* bk = b + kc / kTileBytes * kTile;
    if (prefetch) {
      // The next column blocks' weights, one slice ahead of their use: the
      // encoder's weights come from memory, not from cache.
      const int8_t* p = prefetch + kc / kTileBytes * kTile;
      for (size_t line = 0; line < kTile; line += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(p + line), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p + column_block_bytes + line), _MM_HINT_T0);
      }
    }
    _tile_loadd(4, r[0].x + kc, k);
    _tile_loadd(6, bk, kTileBytes);
    _tile_dpbssd(0, 4, 6);
    if constexpr (col_blocks == 2) {
      _tile_loadd(7, bk + column_block_bytes, kTileBytes);
      _tile_dpbssd(1, 4, 7);
    }
    if constexpr (row_blocks == 2) {
      _tile_loadd(5, r[1].x + kc, k);
      _tile_dpbssd(2, 5, 6);
      if constexpr (col_blocks == 2) _tile_dpbssd(3, 5, 7);
    }
  }
  if (e) {
    // Through a small block that stays in the first-level cache, straight
    // into the float results.
    alignas(64) int32_t out[2][kTileRows * 32];
    constexpr size_t stride = 32 * sizeof(int32_t);
    _tile_stored(0, out[0], stride);
    if constexpr (col_blocks == 2) _tile_stored(1, out[0] + kTileRows, stride);
    if constexpr (row_blocks == 2) _tile_stored(2, out[1], stride);
    if constexpr (row_blocks == 2 && col_blocks == 2) _tile_stored(3, out[1] + kTileRows, stride);
    dequantize_block<col_blocks>(out[0], r[0], n0, *e);
    if constexpr (row_blocks == 2) dequantize_block<col_blocks>(out[1], r[1], n0, *e);
    return;
  }
  const size_t stride = ldc * sizeof(int32_t);
  _tile_stored(0, r[0].c, stride);
  if constexpr (col_blocks == 2) _tile_stored(1, r[0].c + kTileRows, stride);
  if constexpr (row_blocks == 2) _tile_stored(2, r[1].c, stride);
  if constexpr (row_blocks == 2 && col_blocks == 2) _tile_stored(3, r[1].c + kTileRows, stride);
}

// Every row block against the column blocks starting at n0. Column blocks
// outside, rows inside: their weights stay in cache while the rows pass.
template <int col_blocks>
NMT_AMX void columns(const std::vector<RowBlock>& rows, size_t k, const int8_t* tiles, size_t n0,
                     size_t n, size_t ldc, const Epilogue* e) {
  const size_t column_block_bytes = k * kTileRows;
  const int8_t* b = tiles + n0 * k;
  // While the first rows pass, the next two column blocks are fetched.
  const int8_t* next = n0 + 4 * kTileRows <= n ? b + 2 * column_block_bytes : nullptr;
  size_t i = 0;
  for (; i + 2 <= rows.size(); i += 2) {
    RowBlock pair[2] = {rows[i], rows[i + 1]};
    pair[0].c += n0;
    pair[1].c += n0;
    block<2, col_blocks>(pair, k, b, column_block_bytes, ldc, i == 0 ? next : nullptr, n0, e);
  }
  if (i < rows.size()) {
    RowBlock last = rows[i];
    last.c += n0;
    block<1, col_blocks>(&last, k, b, column_block_bytes, ldc, i == 0 ? next : nullptr, n0, e);
  }
}

}  // namespace

bool amx_usable() {
  static const bool usable = [] {
    __builtin_cpu_init();
    if (!__builtin_cpu_supports("avx512f")) return false;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    // CPUID leaf 7: EDX bit 24 AMX-TILE, bit 25 AMX-INT8.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || ((edx >> 24) & 3) != 3) return false;
    // A refusal leaves the other paths.
    return os::request_matrix_tile_state();
  }();
  return usable;
}

size_t s8_tiles_bytes(size_t n, size_t k) {
  if (!amx_usable() || n == 0 || k == 0 || n % kTileRows != 0 || k % kTileBytes != 0) return 0;
  return n * k;
}

void pack_s8_tiles(const int8_t* w, size_t n, size_t k, int8_t* out) {
  if (avx512_usable()) return pack_s8_tiles_avx512(w, n, k, out);
  // Per block of 16 weight rows, per 64-wide slice of k, one tile: row g
  // holds, for each of the 16 weight rows, its 4 values at k = 4g..4g+3.
  const size_t slices = k / kTileBytes;
  for (size_t nb = 0; nb < n / kTileRows; ++nb) {
    for (size_t s = 0; s < slices; ++s) {
      int8_t* tile = out + (nb * slices + s) * kTile;
      for (size_t col = 0; col < kTileRows; ++col) {
        const int8_t* row = w + (nb * kTileRows + col) * k + s * kTileBytes;
        for (size_t g = 0; g < kTileRows; ++g) std::memcpy(tile + g * kTileBytes + col * 4, row + g * 4, 4);
      }
    }
  }
}

NMT_AMX void gemm_s8_amx(const int8_t* xq, const int8_t* tiles, size_t rows, size_t n, size_t k,
                         int32_t* acc, const AmxDequantize* dequantize) {
  // A last block of fewer than 16 rows reads a zero-padded copy of them and
  // writes through a scratch block: tiles always read and write 16 rows.
  thread_local std::vector<int8_t> padded;
  thread_local std::vector<int32_t> scratch;
  thread_local std::vector<RowBlock> blocks;
  const size_t full = rows / kTileRows * kTileRows;
  const size_t tail = rows - full;
  thread_local std::vector<float> inv_x;
  blocks.clear();
  for (size_t m0 = 0; m0 < full; m0 += kTileRows) {
    blocks.push_back({xq + m0 * k, acc + m0 * n, m0, kTileRows});
  }
  if (tail) {
    padded.resize(kTileRows * k);
    std::memcpy(padded.data(), xq + full * k, tail * k);
    std::memset(padded.data() + tail * k, 0, (kTileRows - tail) * k);
    scratch.resize(kTileRows * n);
    blocks.push_back({padded.data(), scratch.data(), full, tail});
  }
  Epilogue e{};
  if (dequantize) {
    inv_x.resize(rows);
    for (size_t r = 0; r < rows; ++r) inv_x[r] = 1.f / dequantize->x_scales[r];
    e = {inv_x.data(), dequantize->w_inverse_scale, dequantize->bias, dequantize->y, n};
  }
  const Epilogue* ep = dequantize ? &e : nullptr;
  configure();
  size_t n0 = 0;
  for (; n0 + 2 * kTileRows <= n; n0 += 2 * kTileRows) columns<2>(blocks, k, tiles, n0, n, n, ep);
  if (n0 < n) columns<1>(blocks, k, tiles, n0, n, n, ep);
  _tile_release();
  if (tail && !dequantize) std::memcpy(acc + full * n, scratch.data(), tail * n * sizeof(int32_t));
}

}  // namespace nmt::internal
