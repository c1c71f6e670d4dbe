// Byte layouts of the GGML blocks the host decodes, and the element readers:
// the reference decoders that every row kernel must agree with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "quant/ggml_types.h"

namespace tembrisol::v2 {

// Block layouts (little-endian fields, no padding). f16 fields are raw bits.
struct BlockQ4_0 { uint16_t d; uint8_t qs[16]; };
struct BlockQ4_1 { uint16_t d, m; uint8_t qs[16]; };
struct BlockQ5_0 { uint16_t d; uint8_t qh[4]; uint8_t qs[16]; };
struct BlockQ5_1 { uint16_t d, m; uint8_t qh[4]; uint8_t qs[16]; };
struct BlockQ8_0 { uint16_t d; int8_t qs[32]; };
struct BlockQ2_K { uint8_t scales[16]; uint8_t qs[64]; uint16_t d, dmin; };
struct BlockQ3_K { uint8_t hmask[32]; uint8_t qs[64]; uint8_t scales[12]; uint16_t d; };
struct BlockQ4_K { uint16_t d, dmin; uint8_t scales[12]; uint8_t qs[128]; };
struct BlockQ5_K { uint16_t d, dmin; uint8_t scales[12]; uint8_t qh[32]; uint8_t qs[128]; };
struct BlockQ6_K { uint8_t ql[128]; uint8_t qh[64]; int8_t scales[16]; uint16_t d; };
struct BlockIQ2_XXS { uint16_t d; uint16_t qs[32]; };
struct BlockIQ2_XS { uint16_t d; uint16_t qs[32]; uint8_t scales[8]; };
struct BlockIQ2_S { uint16_t d; uint8_t qs[64]; uint8_t qh[8]; uint8_t scales[8]; };
struct BlockIQ3_XXS { uint16_t d; uint8_t qs[96]; };  // 64 grid indices, then 8 sign/scale words
struct BlockIQ3_S { uint16_t d; uint8_t qs[64]; uint8_t qh[8]; uint8_t signs[32]; uint8_t scales[4]; };
struct BlockIQ1_S { uint16_t d; uint8_t qs[32]; uint16_t qh[8]; };
struct BlockIQ1_M { uint8_t qs[32]; uint8_t qh[16]; uint8_t scales[8]; };
struct BlockIQ4_NL { uint16_t d; uint8_t qs[16]; };
struct BlockIQ4_XS { uint16_t d; uint16_t scales_h; uint8_t scales_l[4]; uint8_t qs[128]; };
struct BlockMXFP4 { uint8_t e; uint8_t qs[16]; };
struct BlockNVFP4 { uint8_t scales[4]; uint8_t qs[32]; };
struct BlockQ2_0 { uint16_t d; uint8_t qs[16]; };

static_assert(sizeof(BlockQ4_0) == 18 && sizeof(BlockQ4_1) == 20 && sizeof(BlockQ5_0) == 22 &&
              sizeof(BlockQ5_1) == 24 && sizeof(BlockQ8_0) == 34);
static_assert(sizeof(BlockQ2_K) == 84 && sizeof(BlockQ3_K) == 110 && sizeof(BlockQ4_K) == 144 &&
              sizeof(BlockQ5_K) == 176 && sizeof(BlockQ6_K) == 210);
static_assert(sizeof(BlockIQ2_XXS) == 66 && sizeof(BlockIQ2_XS) == 74 && sizeof(BlockIQ2_S) == 82 &&
              sizeof(BlockIQ3_XXS) == 98 && sizeof(BlockIQ3_S) == 110 && sizeof(BlockIQ1_S) == 50 &&
              sizeof(BlockIQ1_M) == 56 && sizeof(BlockIQ4_NL) == 18 && sizeof(BlockIQ4_XS) == 136);
static_assert(sizeof(BlockMXFP4) == 17 && sizeof(BlockNVFP4) == 36 && sizeof(BlockQ2_0) == 18);

// Reads a little-endian field from a possibly unaligned address.
inline uint16_t load_u16(const void* p) noexcept {
  uint16_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load_u32(const void* p) noexcept {
  uint32_t v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

// Sub-block scale and minimum of Q4_K and Q5_K (6 bits each, b in 0..7).
inline void kquant_scale_min(const uint8_t* scales, int b, int* sc, int* m) noexcept {
  if (b < 4) {
    *sc = scales[b] & 63;
    *m = scales[b + 4] & 63;
  } else {
    *sc = (scales[b + 4] & 15) | ((scales[b - 4] >> 6) << 4);
    *m = (scales[b + 4] >> 4) | ((scales[b] >> 6) << 4);
  }
}

// 6-bit scale of Q3_K sub-block s (0..15), before the -32 offset.
inline int q3k_scale(const uint8_t* scales, int s) noexcept {
  const int low = s < 8 ? (scales[s] & 15) : (scales[s - 8] >> 4);
  const int high = (scales[8 + (s & 3)] >> (2 * (s >> 2))) & 3;
  return low | (high << 4);
}

// 6-bit scale of IQ4_XS sub-block b (0..7), before the -32 offset.
inline int iq4xs_scale(const BlockIQ4_XS& blk, int b) noexcept {
  return ((blk.scales_l[b >> 1] >> (4 * (b & 1))) & 15) | (((blk.scales_h >> (2 * b)) & 3) << 4);
}

// f16 super-block scale of IQ1_M, assembled from the top nibbles of its four scale words.
inline uint16_t iq1m_scale_bits(const BlockIQ1_M& blk) noexcept {
  uint16_t w[4];
  __builtin_memcpy(w, blk.scales, sizeof w);
  return static_cast<uint16_t>((w[0] >> 12) | ((w[1] >> 8) & 0x00F0) | ((w[2] >> 4) & 0x0F00) | (w[3] & 0xF000));
}

// Element readers: value of element i (flat index) of a tensor starting at base.
// They read only the block that holds element i and check nothing.
float qwen_q4_1_value(const void* base, uint64_t i) noexcept;
float qwen_q5_0_value(const void* base, uint64_t i) noexcept;
float qwen_q5_1_value(const void* base, uint64_t i) noexcept;
float qwen_q8_0_value(const void* base, uint64_t i) noexcept;
float qwen_q2k_value(const void* base, uint64_t i) noexcept;
float qwen_q3k_value(const void* base, uint64_t i) noexcept;
float qwen_q4k_value(const void* base, uint64_t i) noexcept;
float qwen_q5k_value(const void* base, uint64_t i) noexcept;
float qwen_q6k_value(const void* base, uint64_t i) noexcept;
float qwen_iq2xxs_value(const void* base, uint64_t i) noexcept;
float qwen_iq2xs_value(const void* base, uint64_t i) noexcept;
float qwen_iq3xxs_value(const void* base, uint64_t i) noexcept;
float qwen_iq1s_value(const void* base, uint64_t i) noexcept;
float qwen_iq4nl_value(const void* base, uint64_t i) noexcept;
float qwen_iq3s_value(const void* base, uint64_t i) noexcept;
float qwen_iq2s_value(const void* base, uint64_t i) noexcept;
float qwen_iq4xs_value(const void* base, uint64_t i) noexcept;
float qwen_iq1m_value(const void* base, uint64_t i) noexcept;
float qwen_nvfp4_value(const void* base, uint64_t i) noexcept;
float qwen_q2_0_value(const void* base, uint64_t i) noexcept;
// The Bailing host path's NVFP4 reader; same values as qwen_nvfp4_value.
float bailing_nvfp4_value(const void* base, uint64_t i) noexcept;

// Value of element i for the types of kTensorValueTypes. Throws
// "unsupported Qwen CPU tensor type" for any other type.
float qwen_tensor_value(const void* base, GgmlType t, uint64_t i);

// The stored types qwen_tensor_value reads, for binders that hold a tensor
// it decodes to them at creation.
inline constexpr std::initializer_list<GgmlType> kTensorValueTypes = {
    GgmlType::F32,     GgmlType::F16,    GgmlType::BF16,    GgmlType::Q5_0,   GgmlType::Q8_0,
    GgmlType::Q2_K,    GgmlType::Q3_K,   GgmlType::Q4_K,    GgmlType::Q5_K,   GgmlType::Q6_K,
    GgmlType::IQ2_XXS, GgmlType::IQ2_XS, GgmlType::IQ3_XXS, GgmlType::IQ4_NL, GgmlType::IQ3_S,
    GgmlType::IQ2_S,   GgmlType::IQ4_XS, GgmlType::IQ1_M,   GgmlType::NVFP4,  GgmlType::Q2_0};

}  // namespace tembrisol::v2
