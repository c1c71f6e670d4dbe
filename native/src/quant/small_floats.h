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

// f32 to IEEE half bits, to nearest with ties to even. NaN gives 0x7E00 (payload
// dropped) and infinity 0x7C00, each with the sign; magnitudes from 65,520 up
// round to infinity; below 2^-25 (inclusive) to signed zero.
inline uint16_t f32_to_half_bits(float f) noexcept {
  const uint32_t bits = f32_bits(f);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t e = (bits >> 23) & 0xFFu;
  const uint32_t m = bits & 0x7FFFFFu;
  if (e == 255) return static_cast<uint16_t>(sign | (m != 0 ? 0x7E00u : 0x7C00u));
  if (e >= 143) return static_cast<uint16_t>(sign | 0x7C00u);
  if (e >= 113) {
    uint32_t half = ((e - 112) << 10) | (m >> 13);
    const uint32_t rest = m & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (half & 1u) != 0)) ++half;  // a carry raises the exponent
    return static_cast<uint16_t>(sign | half);
  }
  if (e >= 102) {
    const uint32_t full = m | 0x800000u;
    const uint32_t shift = 126 - e;
    uint32_t half = full >> shift;
    const uint32_t rest = full & ((1u << shift) - 1u);
    const uint32_t midpoint = 1u << (shift - 1);
    if (rest > midpoint || (rest == midpoint && (half & 1u) != 0)) ++half;
    return static_cast<uint16_t>(sign | half);
  }
  return sign;
}

// f32 to bfloat16 bits, to nearest with ties to even. A NaN stays a NaN (the
// canonical 0x7FFF), where plain rounding of its bits could give infinity or
// even zero.
inline uint16_t f32_to_bf16_bits(float f) noexcept {
  const uint32_t bits = f32_bits(f);
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return 0x7FFFu;
  return static_cast<uint16_t>((bits + 0x7FFFu + ((bits >> 16) & 1u)) >> 16);
}

// f32 to FP8 E4M3 "FN": NaN gives 0x7F; magnitudes from 448 up (infinity
// included) saturate to 0x7E; otherwise the nearest of codes 0 .. 126, ties to
// the even code; the sign bit follows the input's (so -0 gives 0x80).
inline uint8_t f32_to_e4m3(float f) noexcept {
  const uint32_t bits = f32_bits(f);
  const uint8_t sign = static_cast<uint8_t>((bits >> 24) & 0x80u);
  if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return 0x7F;
  const float a = f32_from_bits(bits & 0x7FFFFFFFu);
  if (a >= 448.0f) return static_cast<uint8_t>(sign | 0x7Eu);
  uint32_t code;
  if (a < 0.015625f) {
    // Subnormal steps of 2^-9; code 8 (2^-6) continues as the first normal.
    code = static_cast<uint32_t>(__builtin_nearbyintf(a * 512.0f));
  } else {
    const int exponent = static_cast<int>((f32_bits(a) >> 23) & 0xFFu) - 127;  // -6 .. 8
    const float mantissa = f32_from_bits((f32_bits(a) & 0x7FFFFFu) | 0x3F800000u) - 1.0f;
    const uint32_t steps = static_cast<uint32_t>(__builtin_nearbyintf(mantissa * 8.0f));  // 0 .. 8
    code = (static_cast<uint32_t>(exponent + 7) << 3) + steps;
  }
  return static_cast<uint8_t>(sign | code);
}

}  // namespace tembrisol::v2
