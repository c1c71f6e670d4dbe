// Scalar row kernels: the reference results of the host row operations.
#include <cstring>
#include <stdexcept>
#include <string>

#include "quant/block_formats.h"
#include "quant/iq_tables.h"
#include "quant/row_kernels.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

// Throws with the type's numeric enum value in the message; being [[noreturn]] lets the
// dispatchers' default cases end without returning a value.
[[noreturn]] void unsupported(GgmlType t) {
  throw std::runtime_error("unsupported native CPU expert quantization: " + std::to_string(static_cast<int>(t)));
}

// Views row r of a matrix of type t and width n as an array of Block. weight_row_address does the
// row addressing, so every kernel below indexes blocks from the row's first byte.
template <typename Block>
const Block* row_blocks(const void* matrix, GgmlType t, int32_t n, uint64_t r) {
  return reinterpret_cast<const Block*>(weight_row_address(matrix, t, n, r));
}

// Takes byte k of a 64-bit grid entry as an unsigned magnitude from 0 to 255 and negates it when
// bit k of signs is set. For example, a byte of 25 with that bit set gives -25. k runs 0 to 7, one
// byte per value of an octet.
inline float signed_mag(unsigned long long entry, int k, int signs) {
  const float g = static_cast<float>(static_cast<uint8_t>(entry >> (8 * k)));
  return (signs >> k) & 1 ? -g : g;
}
// The 32-bit form, for grids that hold four values per entry, so k runs 0 to 3. Callers pre-shift
// signs so that bit k is the sign of that value.
inline float signed_mag32(unsigned int entry, int k, int signs) {
  const float g = static_cast<float>(static_cast<uint8_t>(entry >> (8 * k)));
  return (signs >> k) & 1 ? -g : g;
}
// Reads byte k of an IQ1_S grid entry as a signed int8. The sign lives in the grid itself, so
// unlike the IQ2 and IQ3 grids no sign bits are applied.
inline float iq1_grid(int index, int k) { return static_cast<float>(static_cast<int8_t>(kIq1sGrid[index] >> (8 * k))); }

using Reader = float (*)(const void*, uint64_t);

// Whole-block decoders of the types whose scalar paths go value by value:
// the element readers' arithmetic with each sub-block's scale products formed
// once, so every value is bit for bit the reader's.
void decode_block_q80(const uint8_t* p, float* out) {
  // Q8_0: one half-precision scale times each of the 32 stored codes.
  const auto& b = *reinterpret_cast<const BlockQ8_0*>(p);
  const float d = qwen_half_value(b.d);
  for (int j = 0; j < 32; ++j) out[j] = d * static_cast<float>(b.qs[j]);
}

void decode_block_q2k(const uint8_t* p, float* out) {
  const auto& b = *reinterpret_cast<const BlockQ2_K*>(p);
  // Q2_K: sixteen 16-value sub-blocks. The low nibble of each scale byte scales the codes, and the
  // high nibble scales the subtracted minimum.
  const float d = qwen_half_value(b.d), dmin = qwen_half_value(b.dmin);
  for (int s = 0; s < 16; ++s) {
    const float dl = d * static_cast<float>(b.scales[s] & 15), ml = dmin * static_cast<float>(b.scales[s] >> 4);
    for (int j = 16 * s; j < 16 * s + 16; ++j) {
      // Value j's two bits sit in byte 32*(j/128) + j%32 at bit pair (j/32)%4. For j = 200 that is
      // byte 40, bits 4-5, so each byte carries four values 32 apart.
      const int q = (b.qs[32 * (j / 128) + j % 32] >> (2 * ((j / 32) % 4))) & 3;
      out[j] = dl * static_cast<float>(q) - ml;
    }
  }
}

void decode_block_q3k(const uint8_t* p, float* out) {
  const auto& b = *reinterpret_cast<const BlockQ3_K*>(p);
  const float d = qwen_half_value(b.d);
  for (int s = 0; s < 16; ++s) {
    // Q3_K scales are read through q3k_scale, and subtracting 32 centres them on zero.
    const float dl = d * static_cast<float>(q3k_scale(b.scales, s) - 32);
    for (int j = 16 * s; j < 16 * s + 16; ++j) {
      int q = (b.qs[32 * (j / 128) + j % 32] >> (2 * ((j / 32) % 4))) & 3;
      // A clear hmask bit (bit j/32 of byte j%32) lowers the 2-bit code by 4, giving codes -4 to
      // -1. A set bit leaves the code at 0 to 3.
      if (((b.hmask[j % 32] >> (j / 32)) & 1) == 0) q -= 4;
      out[j] = dl * static_cast<float>(q);
    }
  }
}

// Q4_K and Q5_K share one layout of eight 32-value sub-blocks. kHighBit adds the fifth code bit,
// which only the Q5_K block carries in qh.
template <typename Block, bool kHighBit>
void decode_block_q45k(const uint8_t* p, float* out) {
  const auto& b = *reinterpret_cast<const Block*>(p);
  const float d = qwen_half_value(b.d), dmin = qwen_half_value(b.dmin);
  for (int sub = 0; sub < 8; ++sub) {
    int sc, m;
    // kquant_scale_min unpacks sub-block sub's packed scale and min into sc and m.
    kquant_scale_min(b.scales, sub, &sc, &m);
    const float ds = d * static_cast<float>(sc), dm = dmin * static_cast<float>(m);
    for (int j = 32 * sub; j < 32 * sub + 32; ++j) {
      // Each 64 values share 32 bytes: even sub-blocks take the low nibble and odd ones the high
      // nibble. For j = 100 (sub 3) that is the high nibble of byte 36.
      const uint8_t byte = b.qs[32 * (j / 64) + j % 32];
      int q = (sub & 1) ? (byte >> 4) : (byte & 15);
      // Bit sub of qh[j%32] becomes code bit 4, so Q5_K codes run 0 to 31.
      if constexpr (kHighBit) q |= ((b.qh[j % 32] >> sub) & 1) << 4;
      out[j] = ds * static_cast<float>(q) - dm;
    }
  }
}

void decode_block_q6k(const uint8_t* p, float* out) {
  const auto& b = *reinterpret_cast<const BlockQ6_K*>(p);
  const float d = qwen_half_value(b.d);
  for (int s = 0; s < 16; ++s) {
    const float dl = d * static_cast<float>(b.scales[s]);
    for (int j = 16 * s; j < 16 * s + 16; ++j) {
      // h picks the 128-value half, g the 32-value quarter within it, and l the lane. Quarters 0
      // and 1 take the low nibbles of two different 32-byte runs of ql; quarters 2 and 3 take the
      // high nibbles of the same runs.
      const int h = j / 128, g = (j / 32) % 4, l = j % 32;
      const uint8_t lo = b.ql[64 * h + 32 * (g % 2) + l];
      // The two high bits come from qh[32*h + l] at bit pair g, making a 6-bit code that the next
      // line centres to -32..31.
      const int q = (g < 2 ? (lo & 15) : (lo >> 4)) | (((b.qh[32 * h + l] >> (2 * g)) & 3) << 4);
      out[j] = dl * static_cast<float>(q - 32);
    }
  }
}

using BlockDecoder = void (*)(const uint8_t*, float*);

// Ties a whole-block decoder to how many values one block yields and how many bytes it occupies,
// so callers can step through a row without knowing the block layout.
struct BlockKind {
  BlockDecoder decode;
  int values, bytes;
};

// Unlisted types give a null decoder and zero sizes. Every caller in this file passes only one of
// the six listed types.
BlockKind block_kind(GgmlType t) {
  switch (t) {
    case GgmlType::Q8_0: return {decode_block_q80, 32, 34};
    case GgmlType::Q2_K: return {decode_block_q2k, 256, 84};
    case GgmlType::Q3_K: return {decode_block_q3k, 256, 110};
    case GgmlType::Q4_K: return {decode_block_q45k<BlockQ4_K, false>, 256, 144};
    case GgmlType::Q5_K: return {decode_block_q45k<BlockQ5_K, true>, 256, 176};
    case GgmlType::Q6_K: return {decode_block_q6k, 256, 210};
    default: return {nullptr, 0, 0};
  }
}

// Value times x added to one running sum, block after block.
float block_value_dot(GgmlType t, const uint8_t* row, const float* x, int32_t n) {
  // Each block is decoded into the stack buffer, sized for the largest (256-value) block, and each
  // value*x product is added straight to one running sum. Only whole blocks count: with Q8_0 and n
  // = 300, nine blocks cover 288 values and x[288..299] is never read.
  const BlockKind kind = block_kind(t);
  float values[256];
  float sum = 0.0f;
  for (int b = 0; b < n / kind.values; ++b, x += kind.values) {
    kind.decode(row + static_cast<size_t>(b) * kind.bytes, values);
    for (int j = 0; j < kind.values; ++j) sum += values[j] * x[j];
  }
  return sum;
}

}  // namespace

// ---- Scalar kernels with sub-block sums.

float q2k_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r) {
  // Q2_K goes through the whole-block decoder, so each weight is formed exactly as when decoding
  // and is then multiplied by x.
  return block_value_dot(GgmlType::Q2_K, weight_row_address(matrix, GgmlType::Q2_K, n, r), x, n);
}

float q3k_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r) {
  // Q3_K instead sums code*x over each 16-value sub-block in float and scales that sum once by
  // d*(scale - 32). Its rounding can therefore differ from decoding first and then taking the dot.
  const auto* blocks = row_blocks<BlockQ3_K>(matrix, GgmlType::Q3_K, n, r);
  float total = 0.0f;
  for (int b = 0; b < n / 256; ++b, x += 256) {
    const BlockQ3_K& blk = blocks[b];
    const float d = qwen_half_value(blk.d);
    for (int s = 0; s < 16; ++s) {
      float sum = 0.0f;
      for (int j = 16 * s; j < 16 * s + 16; ++j) {
        int q = (blk.qs[32 * (j / 128) + j % 32] >> (2 * ((j / 32) % 4))) & 3;
        if (((blk.hmask[j % 32] >> (j / 32)) & 1) == 0) q -= 4;
        sum += static_cast<float>(q) * x[j];
      }
      total += (d * static_cast<float>(q3k_scale(blk.scales, s) - 32)) * sum;
    }
  }
  return total;
}

float iq2xxs_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r) {
  // IQ2_XXS: each 32 values use 8 bytes of qs. Four grid index bytes come first, followed by a
  // 32-bit word holding four 7-bit sign-pattern indices (one per octet) and a 4-bit scale in its
  // top bits.
  const auto* blocks = row_blocks<BlockIQ2_XXS>(matrix, GgmlType::IQ2_XXS, n, r);
  float total = 0.0f;
  for (int b = 0; b < n / 256; ++b) {
    const float d = qwen_half_value(blocks[b].d);
    const auto* q = reinterpret_cast<const uint8_t*>(blocks[b].qs);
    for (int ib = 0; ib < 8; ++ib, x += 32) {
      const uint32_t w = load_u32(q + 8 * ib + 4);
      float sum = 0.0f;
      for (int l = 0; l < 4; ++l) {
        const int signs = kIq2xxsSigns[(w >> (7 * l)) & 127];
        for (int k = 0; k < 8; ++k) sum += signed_mag(kIq2xxsGrid[q[8 * ib + l]], k, signs) * x[8 * l + k];
      }
      // The group factor is d*(s + 0.5)/4 with s = w >> 28, so s = 3 gives 0.875*d. It is applied
      // once to the octets' signed grid sum.
      total += ((d * (static_cast<float>(w >> 28) + 0.5f)) * 0.25f) * sum;
    }
  }
  return total;
}

float iq2xs_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r) {
  // IQ2_XS: sixteen 16-value groups, with two 4-bit group scales per byte (the even group takes
  // the low nibble). Each 16-bit word codes 8 values as a 9-bit grid index plus, in its top 7
  // bits, an index into the sign table that IQ2_XXS also uses.
  const auto* blocks = row_blocks<BlockIQ2_XS>(matrix, GgmlType::IQ2_XS, n, r);
  float total = 0.0f;
  for (int b = 0; b < n / 256; ++b) {
    const BlockIQ2_XS& blk = blocks[b];
    const float d = qwen_half_value(blk.d);
    for (int g = 0; g < 16; ++g, x += 16) {
      const int s = (g & 1) ? (blk.scales[g / 2] >> 4) : (blk.scales[g / 2] & 15);
      float sum = 0.0f;
      for (int e = 0; e < 2; ++e) {
        const uint16_t word = blk.qs[2 * g + e];
        for (int k = 0; k < 8; ++k) sum += signed_mag(kIq2xsGrid[word & 511], k, kIq2xxsSigns[word >> 9]) * x[8 * e + k];
      }
      total += ((d * (static_cast<float>(s) + 0.5f)) * 0.25f) * sum;
    }
  }
  return total;
}

float iq2s_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r) {
  // IQ2_S: grid indices have 10 bits, the low 8 from qs[o] and two more from qh[o/4] at bit pair
  // o%4; for o = 5 those are bits 2-3 of qh[1]. The sign byte for octet o is qs[32 + o] itself,
  // one bit per value, with no table.
  const auto* blocks = row_blocks<BlockIQ2_S>(matrix, GgmlType::IQ2_S, n, r);
  float total = 0.0f;
  for (int b = 0; b < n / 256; ++b) {
    const BlockIQ2_S& blk = blocks[b];
    const float d = qwen_half_value(blk.d);
    for (int g = 0; g < 16; ++g, x += 16) {
      const int s = (g & 1) ? (blk.scales[g / 2] >> 4) : (blk.scales[g / 2] & 15);
      float sum = 0.0f;
      for (int e = 0; e < 2; ++e) {
        const int o = 2 * g + e;  // 8-value octet within the block
        const int index = blk.qs[o] | (((blk.qh[o / 4] >> (2 * (o % 4))) & 3) << 8);
        for (int k = 0; k < 8; ++k) sum += signed_mag(kIq2sGrid[index], k, blk.qs[32 + o]) * x[8 * e + k];
      }
      total += ((d * (static_cast<float>(s) + 0.5f)) * 0.25f) * sum;
    }
  }
  return total;
}

float iq3xxs_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r) {
  // IQ3_XXS: the first 64 bytes of qs hold eight grid indices per 32 values, and the per-32 sign
  // and scale words follow from byte 64.
  const auto* blocks = row_blocks<BlockIQ3_XXS>(matrix, GgmlType::IQ3_XXS, n, r);
  float total = 0.0f;
  for (int b = 0; b < n / 256; ++b) {
    const BlockIQ3_XXS& blk = blocks[b];
    const float d = qwen_half_value(blk.d);
    for (int ib = 0; ib < 8; ++ib, x += 32) {
      const uint32_t w = load_u32(blk.qs + 64 + 4 * ib);
      float sum = 0.0f;
      for (int l = 0; l < 4; ++l) {
        const int signs = kIq2xxsSigns[(w >> (7 * l)) & 127];
        // Each octet spans two 4-value grid entries: k/4 picks the entry and k%4 its byte, and the
        // sign bits for the second entry are shifted down by 4.
        for (int k = 0; k < 8; ++k)
          sum += signed_mag32(kIq3xxsGrid[blk.qs[8 * ib + 2 * l + k / 4]], k % 4, signs >> (4 * (k / 4))) * x[8 * l + k];
      }
      // The same scale rule as IQ2_XXS, but halved rather than quartered: d*(s + 0.5)/2.
      total += ((d * (static_cast<float>(w >> 28) + 0.5f)) * 0.5f) * sum;
    }
  }
  return total;
}

float iq3s_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r) {
  // IQ3_S: eight 32-value sub-blocks with 4-bit scales. Each 4-value grid entry is addressed by 9
  // bits (a qs byte plus bit q of qh[ib]) and signed by one nibble of the signs bytes.
  const auto* blocks = row_blocks<BlockIQ3_S>(matrix, GgmlType::IQ3_S, n, r);
  float total = 0.0f;
  for (int b = 0; b < n / 256; ++b) {
    const BlockIQ3_S& blk = blocks[b];
    const float d = qwen_half_value(blk.d);
    for (int ib = 0; ib < 8; ++ib, x += 32) {
      const int s = (ib & 1) ? (blk.scales[ib / 2] >> 4) : (blk.scales[ib / 2] & 15);
      float sum = 0.0f;
      for (int q = 0; q < 8; ++q) {
        const int index = blk.qs[8 * ib + q] | (((blk.qh[ib] >> q) & 1) << 8);
        const int signs = blk.signs[4 * ib + q / 2] >> (4 * (q % 2));
        for (int k = 0; k < 4; ++k) sum += signed_mag32(kIq3sGrid[index], k, signs) * x[4 * q + k];
      }
      // The factor d*(1 + 2s) takes only odd multiples, from d for s = 0 up to 31*d for s = 15.
      total += (d * static_cast<float>(1 + 2 * s)) * sum;
    }
  }
  return total;
}

float iq1s_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r) {
  // IQ1_S: per 32 values, one 16-bit qh word carries three high index bits per octet (bits 3l to
  // 3l+2) and a 3-bit scale in bits 12-14. Its bit 15 gives the sign of a ±0.125 offset added to
  // every grid value.
  const auto* blocks = row_blocks<BlockIQ1_S>(matrix, GgmlType::IQ1_S, n, r);
  float total = 0.0f;
  for (int b = 0; b < n / 256; ++b) {
    const BlockIQ1_S& blk = blocks[b];
    const float d = qwen_half_value(blk.d);
    for (int ib = 0; ib < 8; ++ib, x += 32) {
      const uint16_t h = blk.qh[ib];
      // For h = 0x9000, bit 15 gives delta -0.125 and bits 12-14 hold 1, so the factor below is
      // 3*d.
      const float delta = (h & 0x8000) ? -0.125f : 0.125f;
      float sum = 0.0f;
      for (int l = 0; l < 4; ++l) {
        const int index = blk.qs[4 * ib + l] | (((h >> (3 * l)) & 7) << 8);
        for (int k = 0; k < 8; ++k) sum += (iq1_grid(index, k) + delta) * x[8 * l + k];
      }
      total += (d * static_cast<float>(2 * ((h >> 12) & 7) + 1)) * sum;
    }
  }
  return total;
}

float iq1m_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r) {
  // IQ1_M: the block scale d is assembled by iq1m_scale_bits rather than read from one field.
  // Sixteen 16-value groups follow.
  const auto* blocks = row_blocks<BlockIQ1_M>(matrix, GgmlType::IQ1_M, n, r);
  float total = 0.0f;
  for (int b = 0; b < n / 256; ++b) {
    const BlockIQ1_M& blk = blocks[b];
    const float d = qwen_half_value(iq1m_scale_bits(blk));
    for (int g = 0; g < 16; ++g, x += 16) {
      // Four 3-bit group scales are packed per 16-bit word: group g uses word g/4 at bit 3*(g%4).
      // Group 5 therefore reads bits 3-5 of the second word.
      const int s = (load_u16(blk.scales + 2 * (g / 4)) >> (3 * (g % 4))) & 7;
      float sum = 0.0f;
      for (int e = 0; e < 2; ++e) {
        // qh[g] holds one nibble per octet, the low nibble for the first. Each nibble has three
        // high index bits and, in bit 3, the sign of the ±0.125 offset.
        const int bits = blk.qh[g] >> (4 * e);
        const int index = blk.qs[2 * g + e] | ((bits & 7) << 8);
        const float delta = (bits & 8) ? -0.125f : 0.125f;
        for (int k = 0; k < 8; ++k) sum += (iq1_grid(index, k) + delta) * x[8 * e + k];
      }
      total += (d * static_cast<float>(2 * s + 1)) * sum;
    }
  }
  return total;
}

float iq4nl_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r) {
  // IQ4_NL: 32-value blocks whose 16 bytes give values 0-15 from low nibbles and 16-31 from high
  // nibbles, each mapped through kIq4nlValues. d scales the block sum once.
  const auto* blocks = row_blocks<BlockIQ4_NL>(matrix, GgmlType::IQ4_NL, n, r);
  float total = 0.0f;
  for (int b = 0; b < n / 32; ++b, x += 32) {
    float sum = 0.0f;
    for (int j = 0; j < 16; ++j) sum += static_cast<float>(kIq4nlValues[blocks[b].qs[j] & 15]) * x[j];
    for (int j = 0; j < 16; ++j) sum += static_cast<float>(kIq4nlValues[blocks[b].qs[j] >> 4]) * x[16 + j];
    total += qwen_half_value(blocks[b].d) * sum;
  }
  return total;
}

float iq4xs_row_dot_scalar(const void* matrix, const float* x, int32_t n, uint64_t r) {
  // IQ4_XS: the same nibble layout per 32-value sub-block, 16 bytes each, scaled by d*(iq4xs_scale
  // - 32).
  const auto* blocks = row_blocks<BlockIQ4_XS>(matrix, GgmlType::IQ4_XS, n, r);
  float total = 0.0f;
  for (int b = 0; b < n / 256; ++b) {
    const BlockIQ4_XS& blk = blocks[b];
    const float d = qwen_half_value(blk.d);
    for (int ib = 0; ib < 8; ++ib, x += 32) {
      const uint8_t* q = blk.qs + 16 * ib;
      float sum = 0.0f;
      for (int j = 0; j < 16; ++j) sum += static_cast<float>(kIq4nlValues[q[j] & 15]) * x[j];
      for (int j = 0; j < 16; ++j) sum += static_cast<float>(kIq4nlValues[q[j] >> 4]) * x[16 + j];
      total += (d * static_cast<float>(iq4xs_scale(blk, ib) - 32)) * sum;
    }
  }
  return total;
}

// ---- The scalar paths of the dispatchers.

void decode_row_scalar(const void* matrix, GgmlType t, int32_t n, uint64_t r, float* out) {
  // Writes n floats for row r. F32, F16 and BF16 convert element by element. Block types decode
  // block by block, and only types without a whole-block decoder use the per-element readers.
  const uint8_t* row = weight_row_address(matrix, t, n, r);
  Reader reader = nullptr;
  switch (t) {
    case GgmlType::F32:
      // When n <= 0 nothing is copied; without the guard, a negative n would become a huge size_t
      // length.
      if (n > 0) std::memcpy(out, row, sizeof(float) * static_cast<size_t>(n));
      return;
    case GgmlType::F16:
      // F16 and BF16 have no blocks, so all n values are written.
      for (int32_t c = 0; c < n; ++c) out[c] = qwen_half_value(load_u16(row + 2 * c));
      return;
    case GgmlType::BF16:
      for (int32_t c = 0; c < n; ++c) out[c] = bf16_to_f32(load_u16(row + 2 * c));
      return;
    case GgmlType::Q4_0: {
      const auto* blocks = reinterpret_cast<const BlockQ4_0*>(row);
      for (int b = 0; b < n / 32; ++b) {
        const float d = qwen_half_value(blocks[b].d);
        for (int j = 0; j < 16; ++j) {
          // Q4_0: byte j's low nibble is value j and its high nibble is value j+16. Each code is
          // offset by -8, giving -8..7, and multiplied by d.
          out[32 * b + j] = static_cast<float>((blocks[b].qs[j] & 15) - 8) * d;
          out[32 * b + j + 16] = static_cast<float>((blocks[b].qs[j] >> 4) - 8) * d;
        }
      }
      return;
    }
    case GgmlType::MXFP4: {
      const auto* blocks = reinterpret_cast<const BlockMXFP4*>(row);
      for (int b = 0; b < n / 32; ++b) {
        // MXFP4: the block's single e8m0 byte gives the scale. It multiplies the doubled E2M1
        // table entry for each nibble, with nibbles split low/high as in Q4_0.
        const float scale = e8m0_half_scale(blocks[b].e);
        for (int j = 0; j < 16; ++j) {
          out[32 * b + j] = scale * static_cast<float>(kE2m1Doubled[blocks[b].qs[j] & 15]);
          out[32 * b + j + 16] = scale * static_cast<float>(kE2m1Doubled[blocks[b].qs[j] >> 4]);
        }
      }
      return;
    }
    case GgmlType::Q8_0: case GgmlType::Q2_K: case GgmlType::Q3_K: case GgmlType::Q4_K: case GgmlType::Q5_K:
    case GgmlType::Q6_K: {
      // The six types with whole-block decoders write each block straight into out, and values
      // past the last whole block are zeroed. For example, Q2_K with n = 300 decodes 256 values
      // and zeroes 44.
      const BlockKind kind = block_kind(t);
      const int32_t whole = n / kind.values;
      for (int32_t b = 0; b < whole; ++b)
        kind.decode(row + static_cast<size_t>(b) * kind.bytes, out + static_cast<size_t>(b) * kind.values);
      for (int32_t c = whole * kind.values; c < n; ++c) out[c] = 0.0f;
      return;
    }
    // The remaining supported types use per-element readers, each taking the row address and a
    // value index.
    case GgmlType::IQ2_XXS: reader = qwen_iq2xxs_value; break;
    case GgmlType::IQ2_XS: reader = qwen_iq2xs_value; break;
    case GgmlType::IQ3_XXS: reader = qwen_iq3xxs_value; break;
    case GgmlType::IQ1_S: reader = qwen_iq1s_value; break;
    case GgmlType::IQ4_NL: reader = qwen_iq4nl_value; break;
    case GgmlType::IQ3_S: reader = qwen_iq3s_value; break;
    case GgmlType::IQ2_S: reader = qwen_iq2s_value; break;
    case GgmlType::IQ4_XS: reader = qwen_iq4xs_value; break;
    case GgmlType::IQ1_M: reader = qwen_iq1m_value; break;
    case GgmlType::NVFP4: reader = qwen_nvfp4_value; break;
    case GgmlType::Q2_0: reader = qwen_q2_0_value; break;
    // unsupported throws, so reader is always set when control reaches the loop below.
    default: unsupported(t);
  }
  // Whole blocks of this row only: values of a partial tail block have no
  // bytes in the row and read as zero.
  const uint32_t block = ggml_type_traits(t)->block_values;
  // With a 32-value block and n = 70, whole is 64: values 0-63 are read and 64-69 are set to zero.
  const int32_t whole = n / static_cast<int32_t>(block) * static_cast<int32_t>(block);
  for (int32_t c = 0; c < whole; ++c) out[c] = reader(row, static_cast<uint64_t>(c));
  for (int32_t c = whole; c < n; ++c) out[c] = 0.0f;
}

float weight_row_dot_scalar(const void* matrix, GgmlType t, const float* x, int32_t n, uint64_t r) {
  // Returns row r dotted with x[0..n). Most block types sum per block or sub-block and scale once.
  // The exceptions are those routed through block_value_dot and Q4_0, which form each weight
  // first.
  const uint8_t* row = weight_row_address(matrix, t, n, r);
  switch (t) {
    case GgmlType::F32:
    case GgmlType::BF16: {
      float sum = 0.0f;
      for (int32_t c = 0; c < n; ++c) {
        float w;
        // memcpy reads the 4-byte float from a possibly unaligned row position without breaking
        // type aliasing.
        if (t == GgmlType::F32) std::memcpy(&w, row + 4 * static_cast<size_t>(c), sizeof w);
        else w = bf16_to_f32(load_u16(row + 2 * static_cast<size_t>(c)));
        sum += w * x[c];
      }
      return sum;
    }
    case GgmlType::F16: {
      float sum = 0.0f;
      for (int32_t c = 0; c < n; ++c) sum += qwen_half_value(load_u16(row + 2 * c)) * x[c];
      return sum;
    }
    case GgmlType::Q4_0: {
      const auto* blocks = reinterpret_cast<const BlockQ4_0*>(row);
      float sum = 0.0f;
      for (int b = 0; b < n / 32; ++b, x += 32) {
        const float d = qwen_half_value(blocks[b].d);
        // Each weight is formed as (code - 8)*d before the multiply by x, the same value
        // decode_row_scalar writes. j < 16 reads low nibbles, and j >= 16 reads the high nibbles
        // of the same 16 bytes.
        for (int j = 0; j < 32; ++j) sum += (static_cast<float>(((j < 16 ? blocks[b].qs[j] : blocks[b].qs[j - 16] >> 4) & 15) - 8) * d) * x[j];
      }
      return sum;
    }
    // These four reuse the whole-block decoders, so each weight has the same bits
    // decode_row_scalar gives it.
    case GgmlType::Q8_0: case GgmlType::Q4_K: case GgmlType::Q5_K: case GgmlType::Q6_K:
      return block_value_dot(t, row, x, n);
    // The sub-block-sum kernels above address the row themselves from matrix and r.
    case GgmlType::Q2_K: return q2k_row_dot_scalar(matrix, x, n, r);
    case GgmlType::Q3_K: return q3k_row_dot_scalar(matrix, x, n, r);
    case GgmlType::IQ2_XXS: return iq2xxs_row_dot_scalar(matrix, x, n, r);
    case GgmlType::IQ2_XS: return iq2xs_row_dot_scalar(matrix, x, n, r);
    case GgmlType::IQ3_XXS: return iq3xxs_row_dot_scalar(matrix, x, n, r);
    case GgmlType::IQ1_S: return iq1s_row_dot_scalar(matrix, x, n, r);
    case GgmlType::IQ4_NL: return iq4nl_row_dot_scalar(matrix, x, n, r);
    case GgmlType::IQ3_S: return iq3s_row_dot_scalar(matrix, x, n, r);
    case GgmlType::IQ2_S: return iq2s_row_dot_scalar(matrix, x, n, r);
    case GgmlType::IQ4_XS: return iq4xs_row_dot_scalar(matrix, x, n, r);
    case GgmlType::IQ1_M: return iq1m_row_dot_scalar(matrix, x, n, r);
    case GgmlType::MXFP4: {
      const auto* blocks = reinterpret_cast<const BlockMXFP4*>(row);
      float total = 0.0f;
      for (int b = 0; b < n / 32; ++b, x += 32) {
        float sum = 0.0f;
        for (int j = 0; j < 32; ++j) {
          const int code = j < 16 ? (blocks[b].qs[j] & 15) : (blocks[b].qs[j - 16] >> 4);
          sum += static_cast<float>(kE2m1Doubled[code]) * x[j];
        }
        // The e8m0 scale multiplies each 32-value sum once, after the table values times x have
        // been summed.
        total += sum * e8m0_half_scale(blocks[b].e);
      }
      return total;
    }
    case GgmlType::NVFP4: {
      const auto* blocks = reinterpret_cast<const BlockNVFP4*>(row);
      float total = 0.0f;
      // NVFP4: 64-value blocks made of four 16-value sub-blocks. Each sub-block's 8 bytes give 8
      // values from low nibbles, then 8 from high nibbles, and one e4m3 byte scales its sum. x
      // advances 16 per sub-block.
      for (int b = 0; b < n / 64; ++b) {
        for (int s = 0; s < 4; ++s, x += 16) {
          float sum = 0.0f;
          for (int k = 0; k < 8; ++k) sum += kE2m1Values[blocks[b].qs[8 * s + k] & 15] * x[k];
          for (int k = 0; k < 8; ++k) sum += kE2m1Values[blocks[b].qs[8 * s + k] >> 4] * x[8 + k];
          total += sum * e4m3_to_f32(blocks[b].scales[s]);
        }
      }
      return total;
    }
    case GgmlType::Q2_0: {
      const auto* blocks = reinterpret_cast<const BlockQ2_0*>(row);
      float total = 0.0f;
      for (int b = 0; b < n / 64; ++b, x += 64) {
        float sum = 0.0f;
        // Q2_0: four 2-bit codes per byte, taken from the low bits up, minus 1 to give values -1
        // to 2, with one half scale per 64-value block.
        for (int j = 0; j < 64; ++j) sum += static_cast<float>(((blocks[b].qs[j / 4] >> (2 * (j % 4))) & 3) - 1) * x[j];
        total += sum * qwen_half_value(blocks[b].d);
      }
      return total;
    }
    // Any other type throws.
    default: unsupported(t);
  }
}

// ---- Double-accumulating dots of the Bailing host path.

namespace {
inline int values_in_block(uint64_t n, uint64_t b, int block) {
  // Counts block b's values within n: the full block size, except for a short final block. Callers
  // only pass b with b*block < n, so left never underflows; n = 600, block 256, b = 2 gives 88.
  const uint64_t left = n - b * static_cast<uint64_t>(block);
  return left < static_cast<uint64_t>(block) ? static_cast<int>(left) : block;
}
}  // namespace

namespace {
// Q4_K and Q5_K: per 32-value sub-block t = sum q*x and u = sum x in float,
// then total += sc*d*t - m*dmin*u in double.
template <typename Block, typename Code>
float kquant_min_double_dot(const Block* blocks, const float* x, uint64_t n, Code code) {
  // Unlike the float kernels above, these also walk a short final block, stopping at count. t and
  // u stay in float per 32 values, but d and dmin are doubles. The scale and min terms are
  // therefore formed and summed in double and rounded to float once, at the end.
  double total = 0.0;
  for (uint64_t b = 0; b * 256 < n; ++b) {
    const int count = values_in_block(n, b, 256);
    const double d = qwen_half_value(blocks[b].d), dmin = qwen_half_value(blocks[b].dmin);
    // For n = 300, block 1 has count 44, so sub-blocks 0 and 1 run, the second with 12 values.
    for (int sub = 0; sub * 32 < count; ++sub) {
      int sc, m;
      kquant_scale_min(blocks[b].scales, sub, &sc, &m);
      float t = 0.0f, u = 0.0f;
      for (int j = sub * 32; j < sub * 32 + 32 && j < count; ++j) {
        const float xv = x[b * 256 + j];
        t += static_cast<float>(code(blocks[b], sub, j)) * xv;
        u += xv;
      }
      // The min term uses u, the plain sum of x, because every code in the sub-block shares the
      // same subtracted m*dmin.
      total += sc * d * t - m * dmin * u;
    }
  }
  return static_cast<float>(total);
}
}  // namespace

float q4k_row_dot_double(const void* row, const float* x, uint64_t n) {
  // The code callback returns the raw 4-bit code using Q4_K's nibble layout; scales and mins come
  // from the shared template.
  return kquant_min_double_dot(static_cast<const BlockQ4_K*>(row), x, n, [](const BlockQ4_K& blk, int sub, int j) {
    const uint8_t byte = blk.qs[32 * (j / 64) + j % 32];
    return (sub & 1) ? (byte >> 4) : (byte & 15);
  });
}

float q5k_row_dot_double(const void* row, const float* x, uint64_t n) {
  // As for Q4_K, plus bit sub of qh[j%32] as the fifth code bit.
  return kquant_min_double_dot(static_cast<const BlockQ5_K*>(row), x, n, [](const BlockQ5_K& blk, int sub, int j) {
    const uint8_t byte = blk.qs[32 * (j / 64) + j % 32];
    return ((sub & 1) ? (byte >> 4) : (byte & 15)) | (((blk.qh[j % 32] >> sub) & 1) << 4);
  });
}

float q6k_row_dot_double(const void* row, const float* x, uint64_t n) {
  // Q6_K in the same style: per 16-value sub-block, a float sum of centred 6-bit codes times x,
  // scaled by scales[s]*d in double.
  const auto* blocks = static_cast<const BlockQ6_K*>(row);
  double total = 0.0;
  for (uint64_t b = 0; b * 256 < n; ++b) {
    const int count = values_in_block(n, b, 256);
    const double d = qwen_half_value(blocks[b].d);
    for (int s = 0; s * 16 < count; ++s) {
      float t = 0.0f;
      for (int j = s * 16; j < s * 16 + 16 && j < count; ++j) {
        const int h = j / 128, g = (j / 32) % 4, l = j % 32;
        const uint8_t lo = blocks[b].ql[64 * h + 32 * (g % 2) + l];
        const int q = (g < 2 ? (lo & 15) : (lo >> 4)) | (((blocks[b].qh[32 * h + l] >> (2 * g)) & 3) << 4);
        t += static_cast<float>(q - 32) * x[b * 256 + j];
      }
      total += blocks[b].scales[s] * d * t;
    }
  }
  return static_cast<float>(total);
}

float q80_row_dot_double(const void* row, const float* x, uint64_t n) {
  // Q8_0 per 32-value block: a float sum of code*x, multiplied by d widened to double. The last
  // block may be short.
  const auto* blocks = static_cast<const BlockQ8_0*>(row);
  double total = 0.0;
  for (uint64_t b = 0; b * 32 < n; ++b) {
    const int count = values_in_block(n, b, 32);
    float t = 0.0f;
    for (int j = 0; j < count; ++j) t += static_cast<float>(blocks[b].qs[j]) * x[b * 32 + j];
    total += static_cast<double>(qwen_half_value(blocks[b].d)) * t;
  }
  return static_cast<float>(total);
}

}  // namespace tembrisol::v2
