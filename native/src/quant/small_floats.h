// Small float formats of the block layouts: IEEE half, bfloat16, FP8 E4M3
// (OCP "FN"), FP4 E2M1 and the E8M0 exponent byte. Integer decodes, exact.
#pragma once

#include <cstdint>
#include <cstring>

namespace tembrisol::v2 {

inline float f32_from_bits(uint32_t bits) noexcept {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

inline uint32_t f32_bits(float f) noexcept {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

// IEEE half to f32 in integer arithmetic (NaN payloads are kept).
inline float qwen_half_value(uint16_t h) noexcept {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 31u;
  uint32_t mantissa = h & 0x3FFu;
  if (exponent == 31) return f32_from_bits(sign | 0x7F800000u | (mantissa << 13));
  if (exponent != 0) return f32_from_bits(sign | ((static_cast<uint32_t>(h & 0x7FFFu) << 13) + (112u << 23)));
  if (mantissa == 0) return f32_from_bits(sign);
  uint32_t shifts = 0;
  while ((mantissa & 0x200u) == 0) {
    mantissa <<= 1;
    ++shifts;
  }
  return f32_from_bits(sign | ((112u - shifts) << 23) | ((mantissa & 0x1FFu) << 14));
}

inline float bf16_to_f32(uint16_t h) noexcept { return f32_from_bits(static_cast<uint32_t>(h) << 16); }

// FP8 E4M3 "FN": no infinities; 0x7F and 0xFF are NaN.
inline float e4m3_to_f32(uint8_t b) noexcept {
  const uint32_t sign = static_cast<uint32_t>(b & 0x80u) << 24;
  const uint32_t e = (b >> 3) & 15u;
  const uint32_t m = b & 7u;
  if (e == 15 && m == 7) return f32_from_bits(sign | 0x7FC00000u);
  float v;
  if (e == 0) {
    v = static_cast<float>(m) * 0.001953125f;  // (m / 8) * 2^-6
  } else {
    v = f32_from_bits(((e + 120u) << 23) | (m << 20));  // (1 + m/8) * 2^(e-7)
  }
  return f32_from_bits(f32_bits(v) | sign);
}

// E8M0 exponent byte: exactly 2^(e - 128), subnormal for e = 0 and 1.
inline float e8m0_half_scale(uint8_t e) noexcept {
  if (e >= 2) return f32_from_bits(static_cast<uint32_t>(e - 1) << 23);
  return f32_from_bits(e == 0 ? 0x00200000u : 0x00400000u);
}

// FP4 E2M1 codes: eight magnitudes, then +0 for code 8 and the negations.
inline constexpr float kE2m1Values[16] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f,
                                          0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

// Twice the E2M1 value of each code: the MXFP4 levels (with the E8M0 scale
// taken at half) and the NVFP4 lookup of the SIMD kernels (times half the scale).
inline constexpr int8_t kE2m1Doubled[16] = {0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12};

}  // namespace tembrisol::v2
