// Element readers. Each forms its value in single precision, multiplying left
// to right as the layout's formula is written (scale product first, then the
// code; a K-quant minimum is subtracted last), so the SIMD kernels can match
// them to the bit where they keep the same order.
#include "quant/block_formats.h"

#include <stdexcept>

#include "quant/iq_tables.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

// Every block holds a fixed number of values, so element i lives in block i / values; with 32
// values, i = 70 is in block 2 at position 6.
template <typename Block>
const Block& block_of(const void* base, uint64_t i, uint64_t values) noexcept {
  return static_cast<const Block*>(base)[i / values];
}

// 4-bit code of value j (0..31) in the split-halves layout of Q4_0 and kin.
inline int nibble32(const uint8_t* qs, int j) noexcept { return j < 16 ? (qs[j] & 15) : (qs[j - 16] >> 4); }

// Returns byte k of a grid entry, counting from the low byte; the grids pack one magnitude per
// byte, 8 to a 64-bit entry or 4 to a 32-bit one.
inline uint8_t grid_byte(unsigned long long entry, int k) noexcept { return static_cast<uint8_t>(entry >> (8 * k)); }
inline uint8_t grid_byte32(unsigned int entry, int k) noexcept { return static_cast<uint8_t>(entry >> (8 * k)); }

}  // namespace

// The unsigned code is multiplied by the scale and the stored minimum m is added, so values span m
// to m + 15d.
float qwen_q4_1_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockQ4_1>(base, i, 32);
  return qwen_half_value(b.d) * static_cast<float>(nibble32(b.qs, static_cast<int>(i % 32))) + qwen_half_value(b.m);
}

float qwen_q5_0_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockQ5_0>(base, i, 32);
  const int j = static_cast<int>(i % 32);
  // The fifth bit of value j is bit j of the 32-bit qh word, and subtracting 16 centers the code
  // on -16..15.
  const int q = nibble32(b.qs, j) | static_cast<int>(((load_u32(b.qh) >> j) & 1u) << 4);
  return qwen_half_value(b.d) * static_cast<float>(q - 16);
}

float qwen_q5_1_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockQ5_1>(base, i, 32);
  const int j = static_cast<int>(i % 32);
  const int q = nibble32(b.qs, j) | static_cast<int>(((load_u32(b.qh) >> j) & 1u) << 4);
  return qwen_half_value(b.d) * static_cast<float>(q) + qwen_half_value(b.m);
}

float qwen_q8_0_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockQ8_0>(base, i, 32);
  return qwen_half_value(b.d) * static_cast<float>(b.qs[i % 32]);
}

float qwen_q2k_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockQ2_K>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  // Each 16-value sub-block's byte carries its scale in the low nibble and its minimum in the high
  // nibble.
  const int sc = b.scales[j / 16];
  // Each 128-value half uses 32 bytes, each holding four 2-bit fields, one per 32-value group; j =
  // 100 reads byte 4 shifted right by 6.
  const int q = (b.qs[32 * (j / 128) + j % 32] >> (2 * ((j / 32) % 4))) & 3;
  return (qwen_half_value(b.d) * static_cast<float>(sc & 15)) * static_cast<float>(q) -
         qwen_half_value(b.dmin) * static_cast<float>(sc >> 4);
}

float qwen_q3k_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockQ3_K>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  const int s = q3k_scale(b.scales, j / 16);
  int q = (b.qs[32 * (j / 128) + j % 32] >> (2 * ((j / 32) % 4))) & 3;
  // A clear hmask bit lowers the 2-bit code by 4, giving -4..3; hmask byte j % 32 holds one bit
  // for each of the eight 32-value groups.
  if (((b.hmask[j % 32] >> (j / 32)) & 1) == 0) q -= 4;
  return (qwen_half_value(b.d) * static_cast<float>(s - 32)) * static_cast<float>(q);
}

float qwen_q4k_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockQ4_K>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  const int sub = j / 32;
  int sc, m;
  kquant_scale_min(b.scales, sub, &sc, &m);
  // Every 64 values share 32 bytes, with even sub-blocks in the low nibbles and odd ones in the
  // high nibbles; j = 40 is sub-block 1 and reads the high nibble of byte 8.
  const uint8_t byte = b.qs[32 * (j / 64) + j % 32];
  const int q = (sub & 1) ? (byte >> 4) : (byte & 15);
  return (qwen_half_value(b.d) * static_cast<float>(sc)) * static_cast<float>(q) -
         qwen_half_value(b.dmin) * static_cast<float>(m);
}

float qwen_q5k_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockQ5_K>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  const int sub = j / 32;
  int sc, m;
  kquant_scale_min(b.scales, sub, &sc, &m);
  const uint8_t byte = b.qs[32 * (j / 64) + j % 32];
  // The fifth bit comes from qh[j % 32], which holds one bit per sub-block.
  const int q = ((sub & 1) ? (byte >> 4) : (byte & 15)) | (((b.qh[j % 32] >> sub) & 1) << 4);
  return (qwen_half_value(b.d) * static_cast<float>(sc)) * static_cast<float>(q) -
         qwen_half_value(b.dmin) * static_cast<float>(m);
}

float qwen_q6k_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockQ6_K>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  // h picks the 128-value half, g the 32-value group within it and l the position. For j = 200
  // this gives h = 1, g = 2, l = 8, so the low four bits are the high nibble of ql[72] and the top
  // two are bits 4 and 5 of qh[40].
  const int h = j / 128, g = (j / 32) % 4, l = j % 32;
  const uint8_t lo = b.ql[64 * h + 32 * (g % 2) + l];
  const int q = (g < 2 ? (lo & 15) : (lo >> 4)) | (((b.qh[32 * h + l] >> (2 * g)) & 3) << 4);
  return (qwen_half_value(b.d) * static_cast<float>(b.scales[j / 16])) * static_cast<float>(q - 32);
}

float qwen_iq2xxs_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockIQ2_XXS>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  // Every 32 values take 8 bytes: four grid indices, one per 8 values, then a word whose top 4
  // bits are the group scale and whose low 28 bits are four 7-bit sign indices.
  const uint8_t* group = reinterpret_cast<const uint8_t*>(b.qs) + 8 * (j / 32);
  const uint32_t w = load_u32(group + 4);
  const int sub = (j / 8) % 4;
  // The 4-bit scale s becomes d * (s + 0.5) / 4, so s = 0 still gives d / 8.
  const float db = (qwen_half_value(b.d) * (static_cast<float>(w >> 28) + 0.5f)) * 0.25f;
  const float mag = static_cast<float>(grid_byte(kIq2xxsGrid[group[sub]], j % 8));
  // The 7-bit index picks a sign byte from the table, and bit j % 8 of that byte negates the
  // value. For j = 45 the group is bytes 8..15, sub is 1, and the sign index is bits 7..13 of the
  // word.
  const uint8_t signs = kIq2xxsSigns[(w >> (7 * sub)) & 127];
  const float v = db * mag;
  return (signs >> (j % 8)) & 1 ? -v : v;
}

float qwen_iq2xs_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockIQ2_XS>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  // Each 16-bit word covers 8 values: its low 9 bits index the grid and its high 7 bits index the
  // sign table.
  const uint16_t word = b.qs[j / 8];
  // There is one scale byte per 32 values; the first 16 values use its low nibble and the next 16
  // its high nibble.
  const int s = (j & 16) ? (b.scales[j / 32] >> 4) : (b.scales[j / 32] & 15);
  const float db = (qwen_half_value(b.d) * (static_cast<float>(s) + 0.5f)) * 0.25f;
  const float v = db * static_cast<float>(grid_byte(kIq2xsGrid[word & 511], j % 8));
  return (kIq2xxsSigns[word >> 9] >> (j % 8)) & 1 ? -v : v;
}

float qwen_iq2s_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockIQ2_S>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  // The 10-bit grid index is the qs byte plus two bits from qh, one pair per 8-value group.
  const int index = b.qs[j / 8] | (((b.qh[j / 32] >> (2 * ((j / 8) % 4))) & 3) << 8);
  const int s = (j & 16) ? (b.scales[j / 32] >> 4) : (b.scales[j / 32] & 15);
  const float db = (qwen_half_value(b.d) * (static_cast<float>(s) + 0.5f)) * 0.25f;
  const float v = db * static_cast<float>(grid_byte(kIq2sGrid[index], j % 8));
  // The second half of qs holds explicit signs, one byte per 8 values.
  return (b.qs[32 + j / 8] >> (j % 8)) & 1 ? -v : v;
}

float qwen_iq3xxs_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockIQ3_XXS>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  // The first 64 qs bytes are grid indices, one per 4 values. Each of the 8 words after them
  // serves 32 values like the IQ2_XXS word, here with a factor of 1/2.
  const uint32_t w = load_u32(b.qs + 64 + 4 * (j / 32));
  const float db = (qwen_half_value(b.d) * (static_cast<float>(w >> 28) + 0.5f)) * 0.5f;
  const float v = db * static_cast<float>(grid_byte32(kIq3xxsGrid[b.qs[j / 4]], j % 4));
  const uint8_t signs = kIq2xxsSigns[(w >> (7 * ((j / 8) % 4))) & 127];
  return (signs >> (j % 8)) & 1 ? -v : v;
}

float qwen_iq3s_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockIQ3_S>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  // The 9-bit index takes one high bit per 4-value group from qh.
  const int index = b.qs[j / 4] | (((b.qh[j / 32] >> ((j / 4) % 8)) & 1) << 8);
  const int s = (j & 32) ? (b.scales[j / 64] >> 4) : (b.scales[j / 64] & 15);
  // There is one scale nibble per 32 values, two to a byte covering 64 values. The multiplier 1 +
  // 2s is always odd, from 1 to 31.
  const float db = qwen_half_value(b.d) * static_cast<float>(1 + 2 * s);
  const float v = db * static_cast<float>(grid_byte32(kIq3sGrid[index], j % 4));
  return (b.signs[j / 8] >> (j % 8)) & 1 ? -v : v;
}

float qwen_iq1s_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockIQ1_S>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  const uint16_t h = b.qh[j / 32];
  // The qh word of every 32 values holds four 3-bit index extensions, the 3-bit scale in bits
  // 12..14, and in bit 15 the sign of a ±1/8 shift added to each grid value.
  const int index = b.qs[j / 8] | (((h >> (3 * ((j / 8) % 4))) & 7) << 8);
  const float delta = (h & 0x8000) ? -0.125f : 0.125f;
  const float dl = qwen_half_value(b.d) * static_cast<float>(2 * ((h >> 12) & 7) + 1);
  // Grid entries pack 8 signed bytes, and the cast reads byte j % 8 as signed.
  const auto g = static_cast<int8_t>(kIq1sGrid[index] >> (8 * (j % 8)));
  return dl * (static_cast<float>(g) + delta);
}

float qwen_iq1m_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockIQ1_M>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  // The f16 super-block scale is spread over the top nibbles of the four scale words, which also
  // hold the 3-bit sub-block scales.
  const float d = qwen_half_value(iq1m_scale_bits(b));
  const uint16_t word = load_u16(b.scales + 2 * (j / 64));
  // Each scale word serves 64 values, with one 3-bit scale per 16 values.
  const int s = (word >> (3 * ((j / 16) % 4))) & 7;
  const uint8_t qh = b.qh[j / 16];
  // Each qh byte serves 16 values with a nibble per 8: the nibble's low 3 bits extend the grid
  // index and its bit 3 picks the sign of the shift.
  const int bits = (j & 8) ? (qh >> 4) : qh;
  const int index = b.qs[j / 8] | ((bits & 7) << 8);
  const float delta = (bits & 8) ? -0.125f : 0.125f;
  const auto g = static_cast<int8_t>(kIq1sGrid[index] >> (8 * (j % 8)));
  return (d * static_cast<float>(2 * s + 1)) * (static_cast<float>(g) + delta);
}

float qwen_iq4nl_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockIQ4_NL>(base, i, 32);
  // The 4-bit code indexes a nonlinear value table instead of being used as a number.
  return qwen_half_value(b.d) * static_cast<float>(kIq4nlValues[nibble32(b.qs, static_cast<int>(i % 32))]);
}

float qwen_iq4xs_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockIQ4_XS>(base, i, 256);
  const int j = static_cast<int>(i % 256);
  const int ls = iq4xs_scale(b, j / 32);
  // There are 16 bytes per 32 values, with the first 16 values in the low nibbles; the 6-bit scale
  // is centered by -32.
  const uint8_t byte = b.qs[16 * (j / 32) + j % 16];
  const int q = (j % 32 >= 16) ? (byte >> 4) : (byte & 15);
  return (qwen_half_value(b.d) * static_cast<float>(ls - 32)) * static_cast<float>(kIq4nlValues[q]);
}

float qwen_nvfp4_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockNVFP4>(base, i, 64);
  // A 64-value block holds four 16-value sub-blocks, each with an E4M3 scale and 8 bytes of E2M1
  // codes. i = 27 is sub-block 1, byte 11, high nibble because bit 3 of i is set.
  const int s = static_cast<int>((i / 16) % 4);
  const float scale = e4m3_to_f32(b.scales[s]);
  const uint8_t byte = b.qs[8 * s + i % 8];
  const int code = (i & 8) ? (byte >> 4) : (byte & 15);
  return scale * kE2m1Values[code];
}

float bailing_nvfp4_value(const void* base, uint64_t i) noexcept { return qwen_nvfp4_value(base, i); }

float qwen_q2_0_value(const void* base, uint64_t i) noexcept {
  const auto& b = block_of<BlockQ2_0>(base, i, 64);
  // Four 2-bit codes fit per byte and 16 bytes per 64 values; code - 1 gives -1..2. i = 70 reads
  // byte 1 of block 1 at shift 4.
  const int code = (b.qs[(i / 4) % 16] >> (2 * (i % 4))) & 3;
  return qwen_half_value(b.d) * static_cast<float>(code - 1);
}

float qwen_tensor_value(const void* base, GgmlType t, uint64_t i) {
  switch (t) {
    case GgmlType::F32: {
      float v;
      // memcpy reads the float whatever the alignment of base.
      __builtin_memcpy(&v, static_cast<const uint8_t*>(base) + 4 * i, sizeof v);
      return v;
    }
    case GgmlType::F16: return qwen_half_value(load_u16(static_cast<const uint8_t*>(base) + 2 * i));
    case GgmlType::BF16: return bf16_to_f32(load_u16(static_cast<const uint8_t*>(base) + 2 * i));
    case GgmlType::Q5_0: return qwen_q5_0_value(base, i);
    case GgmlType::Q8_0: return qwen_q8_0_value(base, i);
    case GgmlType::Q2_K: return qwen_q2k_value(base, i);
    case GgmlType::Q3_K: return qwen_q3k_value(base, i);
    case GgmlType::Q4_K: return qwen_q4k_value(base, i);
    case GgmlType::Q5_K: return qwen_q5k_value(base, i);
    case GgmlType::Q6_K: return qwen_q6k_value(base, i);
    case GgmlType::IQ2_XXS: return qwen_iq2xxs_value(base, i);
    case GgmlType::IQ2_XS: return qwen_iq2xs_value(base, i);
    case GgmlType::IQ3_XXS: return qwen_iq3xxs_value(base, i);
    case GgmlType::IQ4_NL: return qwen_iq4nl_value(base, i);
    case GgmlType::IQ3_S: return qwen_iq3s_value(base, i);
    case GgmlType::IQ2_S: return qwen_iq2s_value(base, i);
    case GgmlType::IQ4_XS: return qwen_iq4xs_value(base, i);
    case GgmlType::IQ1_M: return qwen_iq1m_value(base, i);
    case GgmlType::NVFP4: return qwen_nvfp4_value(base, i);
    case GgmlType::Q2_0: return qwen_q2_0_value(base, i);
    // Any type without a case here throws.
    default: throw std::runtime_error("unsupported Qwen CPU tensor type");
  }
}

}  // namespace tembrisol::v2
