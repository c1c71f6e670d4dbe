/*
 * Quantizes float rows into int16 codes in blocks of 256 with one float scale per block, and dots
 * packed int16 rows against gathered ones using VNNI 16-bit pair multiply-adds.
 * quantize_i16_blocks256 chooses each scale so the block's largest magnitude maps to 16383, while
 * quantize_rows_i16 applies caller-given per-block multipliers and stores no scales.
 * rows_i16_dot_vnni takes packed rows four at a time against gathered pairs when the packed count
 * is a multiple of four, and otherwise one row at a time against 8, 4 and single gathered rows.
 * Each block's int32 sums are turned into floats and scaled by the product of the two block
 * scales. Values past the last whole block of n are ignored.
 */
#include "quant/rows_i16_vnni.h"

#include "quant/simd_common.h"

namespace tembrisol::v2 {
namespace {

constexpr int kBlock = 256;
constexpr float kI16Limit = 16383.0f;

TEMBRISOL_AVX512_VNNI inline float block_max_abs(const float* v) {
  // Clearing the sign bit gives the absolute value of each lane.
  const __m512 sign_off = _mm512_castsi512_ps(_mm512_set1_epi32(0x7FFFFFFF));
  __m512 m = _mm512_setzero_ps();
  for (int i = 0; i < kBlock; i += 16) m = _mm512_max_ps(m, _mm512_and_ps(_mm512_loadu_ps(v + i), sign_off));
  return _mm512_reduce_max_ps(m);
}

TEMBRISOL_AVX512_VNNI inline __m512 scaled_add(__m512 acc, __m512i lanes, float scale) {
  return _mm512_fmadd_ps(_mm512_cvtepi32_ps(lanes), _mm512_set1_ps(scale), acc);
}

// A packed row against `count` gathered rows, each block of the packed row
// loaded once for all of them. Lane L of a block's integer dot holds the
// products of code positions 32c + 2L and 32c + 2L + 1 for c = 0 .. 7.
template <int count>
TEMBRISOL_AVX512_VNNI void dot_one_by(const int16_t* row, const float* row_scales, const int16_t* const* gathered,
                                      const float* const* gathered_scales, int blocks, float* out) {
  // Float totals carried across blocks, one per gathered row.
  __m512 acc[count];
  for (int g = 0; g < count; ++g) acc[g] = _mm512_setzero_ps();
  for (int b = 0; b < blocks; ++b) {
    const int16_t* a = row + b * kBlock;
    __m512i lanes[count];
    // The integer sums restart every block, because each block has its own pair of scales.
    for (int g = 0; g < count; ++g) lanes[g] = _mm512_setzero_si512();
    for (int c = 0; c < kBlock; c += 32) {
      const __m512i codes = _mm512_loadu_si512(a + c);
      for (int g = 0; g < count; ++g)
        lanes[g] = _mm512_dpwssd_epi32(lanes[g], codes, _mm512_loadu_si512(gathered[g] + b * kBlock + c));
    }
    // Codes are value / scale, so the integer dot times the two scales gives the block's float
    // dot. Codes 100 and 200 with scales 0.01 and 0.02 give 20000 * 0.0002 = 4, which is 1.0 *
    // 4.0.
    for (int g = 0; g < count; ++g) acc[g] = scaled_add(acc[g], lanes[g], row_scales[b] * gathered_scales[g][b]);
  }
  for (int g = 0; g < count; ++g) out[g] = hsum16(acc[g]);
}

// Four packed rows by two gathered rows: every block of the six rows is
// loaded once. out[p * stride + g].
TEMBRISOL_AVX512_VNNI void dot_four_by_two(const int16_t* rows, const float* scales, int n,
                                           const int16_t* const* gathered, const float* const* gathered_scales,
                                           int blocks, float* out, int stride) {
  __m512 acc[4][2];
  for (auto& row : acc) row[0] = row[1] = _mm512_setzero_ps();
  for (int b = 0; b < blocks; ++b) {
    __m512i lanes[4][2];
    for (auto& row : lanes) row[0] = row[1] = _mm512_setzero_si512();
    for (int c = 0; c < kBlock; c += 32) {
      const __m512i g0 = _mm512_loadu_si512(gathered[0] + b * kBlock + c);
      const __m512i g1 = _mm512_loadu_si512(gathered[1] + b * kBlock + c);
      for (int p = 0; p < 4; ++p) {
        // Packed rows lie n codes apart, and their scales lie n / kBlock apart.
        const __m512i codes = _mm512_loadu_si512(rows + static_cast<int64_t>(p) * n + b * kBlock + c);
        lanes[p][0] = _mm512_dpwssd_epi32(lanes[p][0], codes, g0);
        lanes[p][1] = _mm512_dpwssd_epi32(lanes[p][1], codes, g1);
      }
    }
    for (int p = 0; p < 4; ++p) {
      const float ps = scales[static_cast<int64_t>(p) * (n / kBlock) + b];
      acc[p][0] = scaled_add(acc[p][0], lanes[p][0], ps * gathered_scales[0][b]);
      acc[p][1] = scaled_add(acc[p][1], lanes[p][1], ps * gathered_scales[1][b]);
    }
  }
  for (int p = 0; p < 4; ++p) {
    // stride is the caller's gathered count, so results land row-major as [packed row][gathered
    // row].
    out[static_cast<int64_t>(p) * stride] = hsum16(acc[p][0]);
    out[static_cast<int64_t>(p) * stride + 1] = hsum16(acc[p][1]);
  }
}

}  // namespace

TEMBRISOL_AVX512_VNNI void quantize_i16_blocks256(const float* x, int n, int16_t* out, float* scales) {
  const __m512i limit = _mm512_set1_epi32(16383);
  const __m512i neg_limit = _mm512_set1_epi32(-16383);
  for (int b = 0; b < n / kBlock; ++b) {
    const float* v = x + static_cast<int64_t>(b) * kBlock;
    int16_t* q = out + static_cast<int64_t>(b) * kBlock;
    const float amax = block_max_abs(v);
    // An all-zero block stores scale 0 and zero codes, which also keeps 1 / s from dividing by
    // zero.
    if (amax == 0.0f) {
      scales[b] = 0.0f;
      for (int i = 0; i < kBlock; i += 32) _mm512_storeu_si512(q + i, _mm512_setzero_si512());
      continue;
    }
    const float s = amax / kI16Limit;
    scales[b] = s;
    // The inverse of the stored scale, not 16383 / amax.
    const __m512 inv = _mm512_set1_ps(1.0f / s);
    for (int i = 0; i < kBlock; i += 16) {
      // Round to nearest even (the default rounding mode), then clamp.
      __m512i r = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(v + i), inv));
      // Rounding v * (1 / s) can land just past 16383, and the clamp keeps every code within plus
      // or minus 16383.
      r = _mm512_max_epi32(_mm512_min_epi32(r, limit), neg_limit);
      // The narrowing keeps the low 16 bits, which hold the whole value once clamped.
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i), _mm512_cvtepi32_epi16(r));
    }
  }
}

TEMBRISOL_AVX512_VNNI void quantize_rows_i16(const float* x, const float* multipliers, int rows, int n,
                                             int16_t* out) {
  const int blocks = n / kBlock;
  for (int r = 0; r < rows; ++r) {
    for (int b = 0; b < blocks; ++b) {
      const int64_t at = static_cast<int64_t>(r) * n + static_cast<int64_t>(b) * kBlock;
      // Multipliers are indexed per row and block, like the scales of the dot.
      const __m512 m = _mm512_set1_ps(multipliers[static_cast<int64_t>(r) * blocks + b]);
      for (int i = 0; i < kBlock; i += 16) {
        const __m512i q = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(x + at + i), m));
        // With no clamp here, the narrowing keeps only the low 16 bits of each rounded product, so
        // the multipliers are expected to keep products within int16.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at + i), _mm512_cvtepi32_epi16(q));
      }
    }
  }
}

TEMBRISOL_AVX512_VNNI void rows_i16_dot_vnni(const int16_t* packed, const float* packed_scales, int packed_count,
                                             const int16_t* const* gathered, const float* const* gathered_scales,
                                             int gathered_count, int n, float* out) {
  const int blocks = n / kBlock;
  const auto row = [&](int p) { return packed + static_cast<int64_t>(p) * n; };
  const auto row_scales = [&](int p) { return packed_scales + static_cast<int64_t>(p) * blocks; };
  const auto result = [&](int p, int g) { return out + static_cast<int64_t>(p) * gathered_count + g; };
  // An empty count on either side leaves out untouched.
  if (packed_count <= 0 || gathered_count <= 0) return;
  // A packed count that is not a multiple of four sends every row down the one-row path. Six rows
  // all go there, and 13 gathered rows split into 8, 4 and 1.
  if (packed_count % 4 != 0) {
    for (int p = 0; p < packed_count; ++p) {
      int g = 0;
      for (; g + 8 <= gathered_count; g += 8)
        dot_one_by<8>(row(p), row_scales(p), gathered + g, gathered_scales + g, blocks, result(p, g));
      for (; g + 4 <= gathered_count; g += 4)
        dot_one_by<4>(row(p), row_scales(p), gathered + g, gathered_scales + g, blocks, result(p, g));
      for (; g < gathered_count; ++g)
        dot_one_by<1>(row(p), row_scales(p), gathered + g, gathered_scales + g, blocks, result(p, g));
    }
    return;
  }
  for (int p = 0; p < packed_count; p += 4) {
    int g = 0;
    for (; g + 2 <= gathered_count; g += 2)
      dot_four_by_two(row(p), row_scales(p), n, gathered + g, gathered_scales + g, blocks, result(p, g),
                      gathered_count);
    // An odd gathered count leaves one last column, which is done for each of the four rows
    // separately.
    if (g < gathered_count) {
      for (int k = 0; k < 4; ++k)
        dot_one_by<1>(row(p + k), row_scales(p + k), gathered + g, gathered_scales + g, blocks, result(p + k, g));
    }
  }
}

}  // namespace tembrisol::v2
