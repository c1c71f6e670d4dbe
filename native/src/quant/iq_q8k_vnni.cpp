// Each block is one integer accumulation (byte dot products of grid values and
// activation codes, times the 32-value group scales) and one or two float
// steps; nothing is decoded to floats.
#include "quant/iq_q8k_vnni.h"

#include "quant/block_formats.h"
#include "quant/iq_tables.h"
#include "quant/q8_activations.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {

// Per pair of IQ1_S block b and Q8_K block b: an integer sum of (grid value + 1) × code × group
// scale, a float correction for that shift and for the delta, then × the block's f16 d × the
// activation d.
TEMBRISOL_AVX512_VNNI float iq1s_row_dot_q8k_vnni(const void* matrix, const BlockQ8K* activations, int n,
                                                  uint64_t row) {
  const int blocks = n / 256;
  const auto* w = reinterpret_cast<const BlockIQ1_S*>(static_cast<const uint8_t*>(matrix) +
                                                       row * static_cast<uint64_t>(blocks) * sizeof(BlockIQ1_S));
  const __m512i one = _mm512_set1_epi8(1);
  const auto* grid = reinterpret_cast<const long long*>(kIq1sGrid);
  float sum = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    const BlockIQ1_S& blk = w[b];
    const BlockQ8K& a = activations[b];
    int ls[8];
    // Bits 12-14 of qh[g] give the odd scale of 32-value group g, 1 .. 15; bits 011 give 7.
    for (int g = 0; g < 8; ++g) ls[g] = 2 * ((blk.qh[g] >> 12) & 7) + 1;
    __m512i total = _mm512_setzero_si512();
    for (int quarter = 0; quarter < 4; ++quarter) {
      // Grid indices of the eight 8-value groups of this 64-value quarter.
      alignas(32) int idx[8];
      for (int k = 0; k < 8; ++k) {
        const int m = 8 * quarter + k;
        // An 11-bit index into the 2048-entry grid: qs[m] is the low byte and three bits of qh[m /
        // 4] go on top; m = 5 takes bits 3-5 of qh[1].
        idx[k] = blk.qs[m] | (((blk.qh[m / 4] >> (3 * (m % 4))) & 7) << 8);
      }
      const __m512i g = _mm512_i32gather_epi64(_mm256_load_si256(reinterpret_cast<const __m256i*>(idx)), grid, 8);
      // Grid values shifted from -1..1 to 0..2: the unsigned operand.
      const __m512i codes = _mm512_loadu_si512(a.qs + 64 * quarter);
      // Each 32-bit lane sums four products, so lanes 0-7 hold the quarter's first 32 values
      // (group 2 × quarter) and lanes 8-15 the second 32.
      const __m512i dots = _mm512_dpbusd_epi32(_mm512_setzero_si512(), _mm512_add_epi8(g, one), codes);
      const __m512i scales = _mm512_inserti64x4(_mm512_set1_epi32(ls[2 * quarter]),
                                                _mm256_set1_epi32(ls[2 * quarter + 1]), 1);
      total = _mm512_add_epi32(total, _mm512_mullo_epi32(dots, scales));
    }
    const int integer = _mm512_reduce_add_epi32(total);
    // The +1 shift removed again, with the delta, through the code sums.
    float p[8];
    for (int g = 0; g < 8; ++g) {
      // Each bsums entry covers 16 codes, so two give group g's sum. The factor is -1 (for the
      // shift) plus the delta, which is -0.125 with bit 15 set and +0.125 otherwise: ls 3, s 40
      // and bit 15 clear give 3 × 40 × -0.875 = -105.
      const int s = a.bsums[2 * g] + a.bsums[2 * g + 1];
      p[g] = static_cast<float>(ls[g] * s) * ((blk.qh[g] & 0x8000) ? -1.125f : -0.875f);
    }
    const float f = ((p[0] + p[4]) + (p[1] + p[5])) + ((p[2] + p[6]) + (p[3] + p[7]));
    sum += (static_cast<float>(integer) + f) * (qwen_half_value(blk.d) * a.d);
  }
  return sum;
}

// Works like the IQ1_S dot, but grid entries are unsigned magnitudes and the signs move onto the
// codes, so no float correction follows the integer sum.
TEMBRISOL_AVX512_VNNI float iq3s_row_dot_q8k_vnni(const void* matrix, const BlockQ8K* activations, int n,
                                                  uint64_t row) {
  const int blocks = n / 256;
  const auto* w = reinterpret_cast<const BlockIQ3_S*>(static_cast<const uint8_t*>(matrix) +
                                                       row * static_cast<uint64_t>(blocks) * sizeof(BlockIQ3_S));
  const auto* grid = reinterpret_cast<const int*>(kIq3sGrid);
  float sum = 0.0f;
  for (int b = 0; b < blocks; ++b) {
    const BlockIQ3_S& blk = w[b];
    const BlockQ8K& a = activations[b];
    __m512i total = _mm512_setzero_si512();
    for (int quarter = 0; quarter < 4; ++quarter) {
      alignas(64) int idx[16];
      for (int k = 0; k < 16; ++k) {
        const int m = 16 * quarter + k;
        // A 9-bit index into the 512-entry grid, made of qs[m] plus bit m % 8 of qh[m / 8]; each
        // entry holds four values.
        idx[k] = blk.qs[m] | (((blk.qh[m / 8] >> (m % 8)) & 1) << 8);
      }
      const __m512i g = _mm512_i32gather_epi32(_mm512_load_si512(idx), grid, 4);
      uint64_t sign_bits;
      __builtin_memcpy(&sign_bits, blk.signs + 8 * quarter, 8);
      const __m512i codes = _mm512_loadu_si512(a.qs + 64 * quarter);
      // Each set bit of the quarter's 64 sign bits negates the matching code.
      const __m512i signed_codes = _mm512_mask_sub_epi8(codes, sign_bits, _mm512_setzero_si512(), codes);
      const __m512i dots = _mm512_dpbusd_epi32(_mm512_setzero_si512(), g, signed_codes);
      // The low nibble scales the first 32 values (lanes 0-7) and the high nibble the second 32,
      // each as an odd scale 1 .. 31.
      const int s0 = (blk.scales[quarter] & 15), s1 = (blk.scales[quarter] >> 4);
      const __m512i scales = _mm512_inserti64x4(_mm512_set1_epi32(2 * s0 + 1), _mm256_set1_epi32(2 * s1 + 1), 1);
      total = _mm512_add_epi32(total, _mm512_mullo_epi32(dots, scales));
    }
    sum += static_cast<float>(_mm512_reduce_add_epi32(total)) * (qwen_half_value(blk.d) * a.d);
  }
  return sum;
}

}  // namespace tembrisol::v2
