// Native CPU forms of the corpus's tiled float GEMM pair,
// "vision_f32_gemm_rows" and "vision_bf16_gemm_rows": output[m][n] = the sum
// over k of input[m][k] x matrix[n][k], plus bias[n]. They carry the vision
// encoder's products and the diffusion towers' unquantized ones.
//
// A work item is 128 output columns over a range of rows. Per block of 256
// k values it packs its matrix rows transposed (panel[k][column] in two
// panels of 64 columns, bf16 widened to f32, columns past the matrix zero;
// 64 KiB each, held in L2), then runs register tiles of 6 rows x 64 columns
// over them, a tile's input rows serving both panels from L1: per k, four
// panel vectors and one broadcast input value per row, 24 accumulators. The
// input rows, which come from L2 or beyond, are prefetched two lines ahead.
// Partial sums wait in the output between blocks, so every
// output is one chain over k in order, then the bias: the corpus kernel's
// order. The fast form fuses each multiply-add; the exact form rounds the
// product and the sum apart, as the corpus kernel does, and gives its bits
// (taken while the launching thread asks for exact arithmetic). Neither
// depends on the thread that runs an item or on how rows are split.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "quant/simd_common.h"

namespace tembrisol::v2 {
namespace {

constexpr int kItemColumns = 64;  // columns of a packed panel and of a register tile
constexpr int kItemPanels = 2;    // panels of a work item
constexpr int kTileRows = 6;
constexpr int kDepthBlock = 256;

struct GemmShape {
  const void* matrix = nullptr;
  bool bf16 = false;
  const float* bias = nullptr;
  const float* input = nullptr;
  float* output = nullptr;
  int k = 0, n = 0, m = 0;
  bool exact = false;
};

inline float bf16_value(std::uint16_t word) {
  const std::uint32_t bits = static_cast<std::uint32_t>(word) << 16;
  float v;
  std::memcpy(&v, &bits, 4);
  return v;
}

// panel[k][j] = matrix[n0 + j][k0 + k] for depth values of k; columns past
// the matrix are zero.
void pack_panel(const GemmShape& s, int n0, int k0, int depth, float* panel) {
  const int columns = std::min(kItemColumns, s.n - n0);
  for (int j = 0; j < columns; ++j) {
    const std::int64_t start = static_cast<std::int64_t>(n0 + j) * s.k + k0;
    if (s.bf16) {
      const std::uint16_t* row = static_cast<const std::uint16_t*>(s.matrix) + start;
      for (int k = 0; k < depth; ++k) panel[k * kItemColumns + j] = bf16_value(row[k]);
    } else {
      const float* row = static_cast<const float*>(s.matrix) + start;
      for (int k = 0; k < depth; ++k) panel[k * kItemColumns + j] = row[k];
    }
  }
  for (int j = columns; j < kItemColumns; ++j) {
    for (int k = 0; k < depth; ++k) panel[k * kItemColumns + j] = 0.0f;
  }
}

// One tile's place: rows m0 .. m0 + R - 1, the item's columns from n0, the
// depth block [k0, k0 + depth), whether it is the first block (start from
// zero) and the last (add the bias and leave the final value).
struct TileStep {
  int m0, n0, k0, depth;
  bool first, last;
};

template <int R, bool Exact>
TEMBRISOL_AVX512 void tile_avx512(const GemmShape& s, const float* panel, const TileStep& t) {
  const int columns = std::min(kItemColumns, s.n - t.n0);
  __mmask16 mask[4];
#pragma GCC unroll 4
  for (int v = 0; v < 4; ++v) {
    const int left = std::clamp(columns - 16 * v, 0, 16);
    mask[v] = static_cast<__mmask16>((1u << left) - 1u);
  }
  float* out[R];
  const float* a[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    out[r] = s.output + static_cast<std::int64_t>(t.m0 + r) * s.n + t.n0;
    a[r] = s.input + static_cast<std::int64_t>(t.m0 + r) * s.k + t.k0;
  }
  __m512 acc[R][4];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
      acc[r][v] = t.first ? _mm512_setzero_ps() : _mm512_maskz_loadu_ps(mask[v], out[r] + 16 * v);
    }
  }
  for (int k = 0; k < t.depth; ++k) {
    if ((k & 15) == 0) {
      // The input rows come from L2 or beyond: ask for each row's line two
      // ahead, and at the end of the block for the next tile's rows.
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        _mm_prefetch(reinterpret_cast<const char*>(k + 32 < t.depth ? a[r] + k + 32 : a[r] + R * s.k + k + 32 - t.depth),
                     _MM_HINT_T0);
      }
    }
    const float* row = panel + k * kItemColumns;
    const __m512 b0 = _mm512_load_ps(row), b1 = _mm512_load_ps(row + 16), b2 = _mm512_load_ps(row + 32),
                 b3 = _mm512_load_ps(row + 48);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m512 x = _mm512_set1_ps(a[r][k]);
      if (Exact) {
        acc[r][0] = _mm512_add_ps(acc[r][0], _mm512_mul_ps(x, b0));
        acc[r][1] = _mm512_add_ps(acc[r][1], _mm512_mul_ps(x, b1));
        acc[r][2] = _mm512_add_ps(acc[r][2], _mm512_mul_ps(x, b2));
        acc[r][3] = _mm512_add_ps(acc[r][3], _mm512_mul_ps(x, b3));
      } else {
        acc[r][0] = _mm512_fmadd_ps(x, b0, acc[r][0]);
        acc[r][1] = _mm512_fmadd_ps(x, b1, acc[r][1]);
        acc[r][2] = _mm512_fmadd_ps(x, b2, acc[r][2]);
        acc[r][3] = _mm512_fmadd_ps(x, b3, acc[r][3]);
      }
    }
  }
  if (t.last) {
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) {
      const __m512 b = s.bias != nullptr ? _mm512_maskz_loadu_ps(mask[v], s.bias + t.n0 + 16 * v) : _mm512_setzero_ps();
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) acc[r][v] = _mm512_add_ps(acc[r][v], b);
    }
  }
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 4
    for (int v = 0; v < 4; ++v) _mm512_mask_storeu_ps(out[r] + 16 * v, mask[v], acc[r][v]);
  }
}

// AVX2: the item's columns as four sub-panels of 16 (two vectors of 8),
// 12 accumulators each; the same order of arithmetic per output.
template <int R, bool Exact>
TEMBRISOL_AVX2 void tile_avx2(const GemmShape& s, const float* panel, const TileStep& t) {
  const int columns = std::min(kItemColumns, s.n - t.n0);
  for (int c0 = 0; c0 < columns; c0 += 16) {
    __m256i mask[2];
    for (int v = 0; v < 2; ++v) {
      alignas(32) int lanes[8];
      for (int lane = 0; lane < 8; ++lane) lanes[lane] = c0 + 8 * v + lane < columns ? -1 : 0;
      mask[v] = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes));
    }
    float* out[R];
    const float* a[R];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      out[r] = s.output + static_cast<std::int64_t>(t.m0 + r) * s.n + t.n0 + c0;
      a[r] = s.input + static_cast<std::int64_t>(t.m0 + r) * s.k + t.k0;
    }
    __m256 acc[R][2];
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      acc[r][0] = t.first ? _mm256_setzero_ps() : _mm256_maskload_ps(out[r], mask[0]);
      acc[r][1] = t.first ? _mm256_setzero_ps() : _mm256_maskload_ps(out[r] + 8, mask[1]);
    }
    for (int k = 0; k < t.depth; ++k) {
      const float* row = panel + k * kItemColumns + c0;
      const __m256 b0 = _mm256_load_ps(row), b1 = _mm256_load_ps(row + 8);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        const __m256 x = _mm256_broadcast_ss(a[r] + k);
        if (Exact) {
          acc[r][0] = _mm256_add_ps(acc[r][0], _mm256_mul_ps(x, b0));
          acc[r][1] = _mm256_add_ps(acc[r][1], _mm256_mul_ps(x, b1));
        } else {
          acc[r][0] = _mm256_fmadd_ps(x, b0, acc[r][0]);
          acc[r][1] = _mm256_fmadd_ps(x, b1, acc[r][1]);
        }
      }
    }
    if (t.last) {
      for (int v = 0; v < 2; ++v) {
        const __m256 b =
            s.bias != nullptr ? _mm256_maskload_ps(s.bias + t.n0 + c0 + 8 * v, mask[v]) : _mm256_setzero_ps();
#pragma GCC unroll 6
        for (int r = 0; r < R; ++r) acc[r][v] = _mm256_add_ps(acc[r][v], b);
      }
    }
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      _mm256_maskstore_ps(out[r], mask[0], acc[r][0]);
      _mm256_maskstore_ps(out[r] + 8, mask[1], acc[r][1]);
    }
  }
}

// No SIMD: product and sum rounded apart, one output at a time.
void tile_scalar(const GemmShape& s, const float* panel, const TileStep& t, int rows) {
  const int columns = std::min(kItemColumns, s.n - t.n0);
  for (int r = 0; r < rows; ++r) {
    float* out = s.output + static_cast<std::int64_t>(t.m0 + r) * s.n + t.n0;
    const float* a = s.input + static_cast<std::int64_t>(t.m0 + r) * s.k + t.k0;
    for (int j = 0; j < columns; ++j) {
      float acc = t.first ? 0.0f : out[j];
      for (int k = 0; k < t.depth; ++k) acc += a[k] * panel[k * kItemColumns + j];
      if (t.last) acc += s.bias != nullptr ? s.bias[t.n0 + j] : 0.0f;
      out[j] = acc;
    }
  }
}

template <bool Exact>
void run_tile(int level, const GemmShape& s, const float* panel, const TileStep& t, int rows) {
  if (level == 2) {
    switch (rows) {
      case 6: return tile_avx512<6, Exact>(s, panel, t);
      case 5: return tile_avx512<5, Exact>(s, panel, t);
      case 4: return tile_avx512<4, Exact>(s, panel, t);
      case 3: return tile_avx512<3, Exact>(s, panel, t);
      case 2: return tile_avx512<2, Exact>(s, panel, t);
      default: return tile_avx512<1, Exact>(s, panel, t);
    }
  }
  if (level == 1) {
    switch (rows) {
      case 6: return tile_avx2<6, Exact>(s, panel, t);
      case 5: return tile_avx2<5, Exact>(s, panel, t);
      case 4: return tile_avx2<4, Exact>(s, panel, t);
      case 3: return tile_avx2<3, Exact>(s, panel, t);
      case 2: return tile_avx2<2, Exact>(s, panel, t);
      default: return tile_avx2<1, Exact>(s, panel, t);
    }
  }
  tile_scalar(s, panel, t, rows);
}

// The packed panels of the calling thread (64-byte aligned).
float* panel_buffer() {
  alignas(64) thread_local float panels[kItemPanels * kDepthBlock * kItemColumns];
  return panels;
}

// Rows [m_begin, m_end) of the item's panels from n0, every depth block:
// each tile's input rows serve both panels while they are in L1.
void gemm_item(const GemmShape& s, int level, int n0, int m_begin, int m_end) {
  float* panels = panel_buffer();
  const int count = std::min(kItemPanels, (s.n - n0 + kItemColumns - 1) / kItemColumns);
  for (int k0 = 0; k0 < s.k; k0 += kDepthBlock) {
    const int depth = std::min(kDepthBlock, s.k - k0);
    for (int p = 0; p < count; ++p) {
      pack_panel(s, n0 + p * kItemColumns, k0, depth, panels + p * kDepthBlock * kItemColumns);
    }
    for (int m0 = m_begin; m0 < m_end; m0 += kTileRows) {
      const int rows = std::min(kTileRows, m_end - m0);
      for (int p = 0; p < count; ++p) {
        const TileStep t{m0, n0 + p * kItemColumns, k0, depth, k0 == 0, k0 + depth >= s.k};
        const float* panel = panels + p * kDepthBlock * kItemColumns;
        if (s.exact) {
          run_tile<true>(level, s, panel, t, rows);
        } else {
          run_tile<false>(level, s, panel, t, rows);
        }
      }
    }
  }
}

void run_gemm(void** args, bool bf16) {
  GemmShape s;
  s.matrix = launch_arg<const void*>(args, 0);
  s.bf16 = bf16;
  s.bias = launch_arg<const float*>(args, 1);
  s.input = launch_arg<const float*>(args, 2);
  s.output = launch_arg<float*>(args, 3);
  s.k = launch_arg<int>(args, 4);
  s.n = launch_arg<int>(args, 5);
  s.m = launch_arg<int>(args, 6);
  s.exact = cpu_exact_arithmetic();
  if (s.m <= 0 || s.n <= 0) return;
  if (s.k <= 0) {
    // No products: the bias alone, as the corpus kernel writes it.
    for (int r = 0; r < s.m; ++r) {
      for (int j = 0; j < s.n; ++j) {
        s.output[static_cast<std::int64_t>(r) * s.n + j] = 0.0f + (s.bias != nullptr ? s.bias[j] : 0.0f);
      }
    }
    return;
  }
  const int level = q8_dot_level();
  const std::int64_t column_items = (s.n + kItemPanels * kItemColumns - 1) / (kItemPanels * kItemColumns);
  // Narrow products split their rows too, so that every thread gets a few
  // items; a split keeps whole tiles and at least 8 of them.
  static const std::int64_t participants = std::max<std::int64_t>(1, std::thread::hardware_concurrency());
  const std::int64_t tiles = (s.m + kTileRows - 1) / kTileRows;
  const std::int64_t splits =
      std::clamp<std::int64_t>((4 * participants + column_items - 1) / column_items, 1, std::max<std::int64_t>(1, tiles / 8));
  const std::int64_t split_rows = (tiles + splits - 1) / splits * kTileRows;
  const std::int64_t items = column_items * splits;
  const std::int64_t touched = (static_cast<std::int64_t>(s.m) + s.n) * s.k + static_cast<std::int64_t>(s.m) * s.n;
  for_each_chunk(items, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t index = begin; index < end; ++index) {
      const int n0 = static_cast<int>(index % column_items) * kItemPanels * kItemColumns;
      const std::int64_t m_begin = index / column_items * split_rows;
      if (m_begin >= s.m) continue;
      gemm_item(s, level, n0, static_cast<int>(m_begin), static_cast<int>(std::min<std::int64_t>(s.m, m_begin + split_rows)));
    }
  }, worth_the_pool(touched));
}

}  // namespace

void native_vision_f32_gemm_rows(const LaunchGeometry*, void** args) { run_gemm(args, false); }
void native_vision_bf16_gemm_rows(const LaunchGeometry*, void** args) { run_gemm(args, true); }

}  // namespace tembrisol::v2
