#include "internal/kernels.h"
#include "internal/simd_kernels.h"

#include <cpuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <immintrin.h>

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
  int32_t* c;       // 16 writable rows of ldc int32
};

// `rows_blocks` (1 or 2) row blocks against `col_blocks` (1 or 2) column
// blocks of the packed weights `b`.
template <int row_blocks, int col_blocks>
NMT_AMX void block(const RowBlock* r, size_t k, const int8_t* b, size_t column_block_bytes,
                   size_t ldc) {
  _tile_zero(0);
  if constexpr (col_blocks == 2) _tile_zero(1);
  if constexpr (row_blocks == 2) _tile_zero(2);
  if constexpr (row_blocks == 2 && col_blocks == 2) _tile_zero(3);
  for (size_t kc = 0; kc < k; kc += kTileBytes) {
    const int8_t* bk = b + kc / kTileBytes * kTile;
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
                     size_t ldc) {
  const size_t column_block_bytes = k * kTileRows;
  const int8_t* b = tiles + n0 * k;
  size_t i = 0;
  for (; i + 2 <= rows.size(); i += 2) {
    const RowBlock pair[2] = {{rows[i].x, rows[i].c + n0}, {rows[i + 1].x, rows[i + 1].c + n0}};
    block<2, col_blocks>(pair, k, b, column_block_bytes, ldc);
  }
  if (i < rows.size()) {
    const RowBlock last{rows[i].x, rows[i].c + n0};
    block<1, col_blocks>(&last, k, b, column_block_bytes, ldc);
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
    // The kernel hands out the tile state only on request (Linux 5.16+); a
    // refusal leaves the other paths.
    constexpr long kReqXcompPerm = 0x1023, kXfeatureXtiledata = 18;
    return syscall(SYS_arch_prctl, kReqXcompPerm, kXfeatureXtiledata) == 0;
  }();
  return usable;
}

size_t s8_tiles_bytes(size_t n, size_t k) {
  if (!amx_usable() || n == 0 || k == 0 || n % kTileRows != 0 || k % kTileBytes != 0) return 0;
  return n * k;
}

void pack_s8_tiles(const int8_t* w, size_t n, size_t k, int8_t* out) {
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
                         int32_t* acc) {
  // A last block of fewer than 16 rows reads a zero-padded copy of them and
  // writes through a scratch block: tiles always read and write 16 rows.
  thread_local std::vector<int8_t> padded;
  thread_local std::vector<int32_t> scratch;
  thread_local std::vector<RowBlock> blocks;
  const size_t full = rows / kTileRows * kTileRows;
  const size_t tail = rows - full;
  blocks.clear();
  for (size_t m0 = 0; m0 < full; m0 += kTileRows) blocks.push_back({xq + m0 * k, acc + m0 * n});
  if (tail) {
    padded.assign(kTileRows * k, 0);
    std::memcpy(padded.data(), xq + full * k, tail * k);
    scratch.resize(kTileRows * n);
    blocks.push_back({padded.data(), scratch.data()});
  }
  configure();
  size_t n0 = 0;
  for (; n0 + 2 * kTileRows <= n; n0 += 2 * kTileRows) columns<2>(blocks, k, tiles, n0, n);
  if (n0 < n) columns<1>(blocks, k, tiles, n0, n);
  _tile_release();
  if (tail) std::memcpy(acc + full * n, scratch.data(), tail * n * sizeof(int32_t));
}

}  // namespace nmt::internal
