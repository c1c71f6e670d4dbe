/*
 * Repacks Q4_0 rows into eight-row groups, quantizes activations into int8 blocks with a scale and
 * an 8 × sum correction, and runs the VNNI product between the two. repack_q40_x8 and
 * quantize_q8_split fill the buffers that q40x8_gemm_vnni reads. The gemm splits tokens into fours
 * plus a remainder and hands group_tokens one eight-row group at a time. Each token keeps its own
 * float accumulator across blocks, so the grouping changes no result.
 */
#include "quant/q40_x8_vnni.h"

#include <cmath>
#include <cstring>

#include "quant/block_formats.h"
#include "quant/simd_common.h"

namespace tembrisol::v2 {
namespace {

constexpr int kBlockBytes = 18;  // Q4_0
// Prefetches eight groups (1152 bytes) ahead of the group in use.
constexpr int kPrefetchAhead = 8 * kQ40x8GroupBytes;

// One row group against `count` tokens: per token eight row accumulators,
// each held twice (the two 32-bit lanes of the row's 64-bit lane).
template <int count>
TEMBRISOL_AVX512_VNNI void group_tokens(const uint8_t* group_base, int blocks, int row0, const int8_t* const* codes,
                                        const float* const* act_scales, const int32_t* const* act_sums,
                                        float* const* outputs) {
  const __m512i low_mask = _mm512_set1_epi8(15);
  __m512 acc[count];
  for (int t = 0; t < count; ++t) acc[t] = _mm512_setzero_ps();
  for (int j = 0; j < blocks; ++j) {
    const uint8_t* g = group_base + static_cast<int64_t>(j) * kQ40x8GroupBytes;
    _mm_prefetch(reinterpret_cast<const char*>(g + kPrefetchAhead), _MM_HINT_T0);
    // Row k's scale in lanes 2k and 2k + 1.
    const __m256 d = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g)));
    const __m512 d_pairs =
        _mm512_permutexvar_ps(_mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7), _mm512_castps256_ps512(d));
    const __m512i first = _mm512_loadu_si512(g + 16);
    const __m512i second = _mm512_loadu_si512(g + 80);
    // Columns 0-7, 8-15, 16-23 and 24-31 of the eight rows, 0 .. 15.
    const __m512i nibbles[4] = {_mm512_and_si512(first, low_mask), _mm512_and_si512(second, low_mask),
                                _mm512_and_si512(_mm512_srli_epi16(first, 4), low_mask),
                                _mm512_and_si512(_mm512_srli_epi16(second, 4), low_mask)};
    for (int t = 0; t < count; ++t) {
      const int8_t* q = codes[t] + static_cast<int64_t>(j) * 32;
      __m512i lanes = _mm512_setzero_si512();
      for (int piece = 0; piece < 4; ++piece) {
        int64_t eight;
        std::memcpy(&eight, q + 8 * piece, 8);
        // The piece's eight codes go to every 64-bit lane, so row k's low lane adds codes 0-3
        // times its nibbles and its high lane adds codes 4-7; four pieces cover the 32 columns.
        lanes = _mm512_dpbusd_epi32(lanes, nibbles[piece], _mm512_set1_epi64(eight));
      }
      // Both lanes of a row take the row's whole sum, then lose the offset.
      const __m512i sums = _mm512_add_epi32(lanes, _mm512_shuffle_epi32(lanes, _MM_PERM_CDAB));
      // With nibbles 0 .. 15 the sum is Σ nibble × code; subtracting 8 × Σ code leaves Σ (nibble -
      // 8) × code, exact in 32 bits.
      const __m512i exact = _mm512_sub_epi32(sums, _mm512_set1_epi32(act_sums[t][j]));
      acc[t] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(exact), _mm512_mul_ps(d_pairs, _mm512_set1_ps(act_scales[t][j])),
                               acc[t]);
    }
  }
  // The even lanes hold the results of rows 0 .. 7 of the group; the permute gathers them into the
  // eight floats stored at row0.
  const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 0, 0, 0, 0, 0, 0, 0);
  for (int t = 0; t < count; ++t)
    _mm256_storeu_ps(outputs[t] + row0, _mm512_castps512_ps256(_mm512_permutexvar_ps(even, acc[t])));
}

}  // namespace

void repack_q40_x8(const uint8_t* src, int rows, int n, uint8_t* dst) {
  const int blocks = n / 32;
  for (int g = 0; g < rows / 8; ++g) {
    for (int j = 0; j < blocks; ++j) {
      uint8_t* out = dst + (static_cast<int64_t>(g) * blocks + j) * kQ40x8GroupBytes;
      for (int k = 0; k < 8; ++k) {
        // Block j of row 8g + k in the source is 18 bytes: the f16 d, then 16 qs bytes. Row 8g +
        // 3, for example, lands at bytes 6, 40 and 104 of the group.
        const uint8_t* block = src + ((static_cast<int64_t>(8 * g + k)) * blocks + j) * kBlockBytes;
        std::memcpy(out + 2 * k, block, 2);
        std::memcpy(out + 16 + 8 * k, block + 2, 8);
        std::memcpy(out + 80 + 8 * k, block + 10, 8);
      }
    }
  }
}

void quantize_q8_split(const float* x, int n, int8_t* codes, float* scales, int32_t* sums) {
  for (int b = 0; b < n / 32; ++b) {
    const float* v = x + static_cast<int64_t>(b) * 32;
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(v[i]));
    // An all-zero block gets scale 0 and codes 0 instead of a division by zero. amax 2.54, for
    // example, gives scale 0.02 and maps 1.0 to code 50.
    const float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
    scales[b] = amax / 127.0f;
    int32_t sum = 0;
    for (int i = 0; i < 32; ++i) {
      const int q = static_cast<int>(std::lrintf(v[i] * inv));
      codes[static_cast<int64_t>(b) * 32 + i] = static_cast<int8_t>(q);
      sum += q;
    }
    // The factor 8 lets the gemm remove the Q4_0 offset with one subtraction per block.
    sums[b] = 8 * sum;
  }
}

TEMBRISOL_AVX512_VNNI void q40x8_gemm_vnni(const uint8_t* packed, int rows, int n, const int8_t* const* codes,
                                           const float* const* act_scales, const int32_t* const* act_sums,
                                           int tokens, float* const* outputs) {
  const int blocks = n / 32;
  for (int g = 0; g < rows / 8; ++g) {
    const uint8_t* base = packed + static_cast<int64_t>(g) * blocks * kQ40x8GroupBytes;
    int t = 0;
    for (; t + 4 <= tokens; t += 4)
      group_tokens<4>(base, blocks, 8 * g, codes + t, act_scales + t, act_sums + t, outputs + t);
    // Up to three leftover tokens share one call: 7 tokens run as 4 then 3, and 0 tokens do
    // nothing.
    switch (tokens - t) {
      case 3: group_tokens<3>(base, blocks, 8 * g, codes + t, act_scales + t, act_sums + t, outputs + t); break;
      case 2: group_tokens<2>(base, blocks, 8 * g, codes + t, act_scales + t, act_sums + t, outputs + t); break;
      case 1: group_tokens<1>(base, blocks, 8 * g, codes + t, act_scales + t, act_sums + t, outputs + t); break;
      default: break;
    }
  }
}

}  // namespace tembrisol::v2
