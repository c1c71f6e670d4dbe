/*
 * Turns f32 runs into Q8_0, Q2_K, Q4_K and Q5_K blocks, one block at a time. The per-sub-block
 * scale and minimum come from search_scale_min, through the search forms chosen at load. They are
 * reduced to small integer codes under one or two f16 super-scales. The codes of the values are
 * then recomputed against the decoded scales, so they fit what a decoder rebuilds. Q4_K and Q5_K
 * share quantize_scale_min_superblock and differ only in how the codes are packed.
 */
#include "quant/quantize_kquants.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "quant/block_formats.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {

float store_half_scale(uint8_t* out, float value) {
  const uint16_t bits = half_from_float(value);
  out[0] = uint8_t(bits & 0xff);
  out[1] = uint8_t(bits >> 8);
  return qwen_half_value(bits);
}

namespace {

// Blocks are addressed as bytes (a destination need not be aligned); the
// field offsets come from the shared layouts.
constexpr uint64_t kQ80Values = 32;
constexpr uint64_t kQ80Bytes = sizeof(BlockQ8_0);
constexpr uint64_t kSuperValues = 256;
constexpr uint64_t kQ2kBytes = sizeof(BlockQ2_K);
constexpr uint64_t kQ4kBytes = sizeof(BlockQ4_K);
constexpr uint64_t kQ5kBytes = sizeof(BlockQ5_K);
// quantize_scale_min_superblock addresses Q5_K blocks through BlockQ4_K offsets, which relies on
// this equality of the scales field.
static_assert(offsetof(BlockQ4_K, scales) == offsetof(BlockQ5_K, scales));

// Q4_K and Q5_K share everything up to the packing of the codes.
void quantize_scale_min_superblock(const float* x, int nmax, float rmin, int nstep,
                                   uint8_t* block, uint8_t* codes) {
  float scales[8];
  float mins[8];
  kquant_scale_search()(x, nmax, rmin, nstep, scales, mins);

  float max_scale = 0.0f;
  float max_min = 0.0f;
  for (int j = 0; j < 8; ++j) {
    if (scales[j] > max_scale) max_scale = scales[j];
    if (mins[j] > max_min) max_min = mins[j];
  }
  // A zero maximum gives a zero inverse, so every 6-bit code becomes 0 instead of a division by
  // zero.
  const float inv_scale = max_scale > 0.0f ? 63.0f / max_scale : 0.0f;
  const float inv_min = max_min > 0.0f ? 63.0f / max_min : 0.0f;

  uint8_t* packed = block + offsetof(BlockQ4_K, scales);
  std::memset(packed, 0, 12);
  // Packing of 12 bytes: for j < 4, byte j holds the scale and byte j + 4 the min. For j >= 4,
  // byte j + 4 holds the low nibbles, and the top two bits go to bits 6-7 of bytes j - 4 and j.
  // Example: j = 5, sc = 45 puts 13 in byte 9's low nibble and 2 in byte 1's top bits.
  for (int j = 0; j < 8; ++j) {
    const int sc = clamp_code(nearest_even_int(inv_scale * scales[j]), 0, 63);
    const int m = clamp_code(nearest_even_int(inv_min * mins[j]), 0, 63);
    if (j < 4) {
      packed[j] = uint8_t(sc);
      packed[j + 4] = uint8_t(m);
    } else {
      packed[j + 4] = uint8_t((sc & 15) | ((m & 15) << 4));
      packed[j - 4] |= uint8_t((sc >> 4) << 6);
      packed[j] |= uint8_t((m >> 4) << 6);
    }
  }
  const float d = store_half_scale(block + offsetof(BlockQ4_K, d), max_scale / 63.0f);
  const float dmin = store_half_scale(block + offsetof(BlockQ4_K, dmin), max_min / 63.0f);

  // A value decodes as d*sc*code - dmin*m, so code = round((x + dm) / ds), using the 6-bit codes
  // read back rather than the searched floats. A zero ds leaves every code 0.
  for (int j = 0; j < 8; ++j) {
    int sc, m;
    kquant_scale_min(packed, j, &sc, &m);
    const float ds = d * float(sc);
    const float dm = dmin * float(m);
    for (int i = 0; i < 32; ++i) {
      codes[32 * j + i] =
          ds == 0.0f ? 0 : uint8_t(clamp_code(nearest_even_int((x[32 * j + i] + dm) / ds), 0, nmax));
    }
  }
}

// Q2_K: 16 non-negative sub-block values as 4-bit codes under one f16 scale
// of max / 15, ORed into the packed bytes at the shift. Returns the
// effective scale (0 when max is not positive).
float code_nibbles(const float* values, float max, int shift, uint8_t* packed, uint8_t* half_field) {
  // The negated test also sends NaN here. The packed bits stay as the caller zeroed them.
  if (!(max > 0.0f)) return store_half_scale(half_field, 0.0f);
  const float iscale = 15.0f / max;
  for (int j = 0; j < 16; ++j) {
    // Example: max 3.0 gives iscale 5, so a value of 1.0 becomes code 5.
    packed[j] |= uint8_t(clamp_code(nearest_even_int(iscale * values[j]), 0, 15) << shift);
  }
  return store_half_scale(half_field, max / 15.0f);
}

}  // namespace

uint16_t half_from_float(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint16_t sign = uint16_t((bits >> 16) & 0x8000);
  const uint32_t magnitude = bits & 0x7fffffff;
  // Infinity gives 0x7c00; any NaN gives 0x7e00.
  if (magnitude >= 0x7f800000) return uint16_t(sign | (magnitude > 0x7f800000 ? 0x7e00 : 0x7c00));
  // 65520 and above round beyond the largest finite half (65504).
  if (magnitude >= 0x477ff000) return uint16_t(sign | 0x7c00);
  if (magnitude < 0x38800000) {
    // Below 2^-14: a subnormal half in units of 2^-24; 2^-25 and less give 0.
    if (magnitude <= 0x33000000) return sign;
    // The value is mantissa * 2^(exponent - 150), which in units of 2^-24 is mantissa >> (126 -
    // exponent). The shift runs from 14 up to 24. Example: 2^-15 gives 0x800000 >> 14 = 512.
    const uint32_t exponent = magnitude >> 23;
    const uint32_t mantissa = (magnitude & 0x7fffff) | 0x800000;
    const uint32_t shift = 126 - exponent;
    uint32_t result = mantissa >> shift;
    const uint32_t rest = mantissa & ((1u << shift) - 1);
    const uint32_t halfway = 1u << (shift - 1);
    if (rest > halfway || (rest == halfway && (result & 1))) ++result;
    return uint16_t(sign | result);
  }
  // Subtracting 112 << 23 rebiases the exponent from 127 to 15. A rounding carry out of the
  // mantissa moves into the exponent correctly. Example: 1.0 (0x3f800000) gives 0x3c00.
  uint32_t result = (magnitude - 0x38000000) >> 13;
  const uint32_t rest = magnitude & 0x1fff;
  if (rest > 0x1000 || (rest == 0x1000 && (result & 1))) ++result;
  return uint16_t(sign | result);
}

// Starts from codes spreading [min, max] over 0..nmax. It then tries nstep + 1 inverse scales and
// fits scale and offset to each trial's codes by weighted least squares, keeping the lowest error.
// n must not exceed 32, the size of trial.
float search_scale_min(int n, int nmax, const float* x, const float* weights, uint8_t* codes,
                       float* negated_min, float rmin, float rdelta, int nstep, bool absolute_error) {
  // Starting outside every finite value keeps a NaN from becoming an extreme.
  float min = INFINITY;
  float max = -INFINITY;
  float sum_w = 0.0f;
  float sum_x = 0.0f;
  for (int i = 0; i < n; ++i) {
    if (x[i] < min) min = x[i];
    if (x[i] > max) max = x[i];
    sum_w += weights[i];
    sum_x += weights[i] * x[i];
  }
  // The offset is never positive. Example: sixteen equal values of -2 end flat with scale 0 and
  // negated_min 2, which decodes back to -2.
  if (min > 0.0f) min = 0.0f;
  if (max == min) {
    std::memset(codes, 0, std::size_t(n));
    *negated_min = -min;
    return 0.0f;
  }
  const auto error_of = [&](float scale, float offset, const uint8_t* l) {
    float total = 0.0f;
    for (int i = 0; i < n; ++i) {
      float diff = scale * float(l[i]) + offset - x[i];
      diff = absolute_error ? std::fabs(diff) : diff * diff;
      total += diff * weights[i];
    }
    return total;
  };

  float iscale = float(nmax) / (max - min);
  float scale = 1.0f / iscale;
  for (int i = 0; i < n; ++i) {
    codes[i] = uint8_t(clamp_code(nearest_even_int((x[i] - min) * iscale), 0, nmax));
  }
  float best = error_of(scale, min, codes);

  uint8_t trial[32];
  for (int k = 0; k <= nstep; ++k) {
    // The divisor uses the current min, which moves when a trial is taken. Example: nmax 15, rmin
    // -1, rdelta 0.1 and nstep 20 try numerators 14.0 to 16.0.
    iscale = (float(k) * rdelta + rmin + float(nmax)) / (max - min);
    float sum_l = 0.0f, sum_l2 = 0.0f, sum_xl = 0.0f;
    for (int i = 0; i < n; ++i) {
      const int l = clamp_code(nearest_even_int((x[i] - min) * iscale), 0, nmax);
      trial[i] = uint8_t(l);
      const float fl = float(l);
      sum_l += weights[i] * fl;
      sum_l2 += weights[i] * (fl * fl);
      sum_xl += weights[i] * fl * x[i];
    }
    // These are the normal equations for x ≈ scale*l + min. det is not positive when all weighted
    // codes are equal, so the trial is skipped.
    const float det = sum_w * sum_l2 - sum_l * sum_l;
    if (!(det > 0.0f)) continue;
    float this_min = (sum_l2 * sum_x - sum_l * sum_xl) / det;
    float this_scale;
    // A positive fitted min is pinned to 0, and the scale is refitted through the origin as Σwxl /
    // Σwl².
    if (this_min > 0.0f) {
      this_min = 0.0f;
      this_scale = sum_l2 > 0.0f ? sum_xl / sum_l2 : 0.0f;
    } else {
      this_scale = (sum_w * sum_xl - sum_x * sum_l) / det;
    }
    const float error = error_of(this_scale, this_min, trial);
    if (error < best) {
      std::memcpy(codes, trial, std::size_t(n));
      best = error;
      scale = this_scale;
      min = this_min;
    }
  }
  *negated_min = -min;
  return scale;
}

void kquant_scale_search_scalar(const float* x, int nmax, float rmin, int nstep, float* scales,
                                float* negated_mins) {
  float weights[32];
  uint8_t codes[32];
  for (int j = 0; j < 8; ++j) {
    const float* sub = x + 32 * j;
    float sum_x2 = 0.0f;
    for (int i = 0; i < 32; ++i) sum_x2 += sub[i] * sub[i];
    const float av = std::sqrt(sum_x2 * (1.0f / 32.0f));
    // Each weight is the sub-block's RMS plus the value's magnitude.
    for (int i = 0; i < 32; ++i) weights[i] = av + std::fabs(sub[i]);
    scales[j] = search_scale_min(32, nmax, sub, weights, codes, &negated_mins[j], rmin, 0.1f, nstep,
                                 false);
  }
}

void q2k_scale_search_scalar(const float* x, float* scales, float* negated_mins) {
  float weights[16];
  uint8_t codes[16];
  for (int j = 0; j < 16; ++j) {
    for (int i = 0; i < 16; ++i) weights[i] = std::fabs(x[16 * j + i]);
    // nmax 3 with rmin -0.5 and 15 steps tries numerators 2.5 to 4.0, scoring absolute error.
    scales[j] = search_scale_min(16, 3, x + 16 * j, weights, codes, &negated_mins[j], -0.5f, 0.1f,
                                 15, true);
  }
}

void pack_2bit_levels(const uint8_t* codes, uint8_t* out) {
  for (int h = 0; h < 2; ++h) {
    for (int l = 0; l < 32; ++l) {
      const uint8_t* c = codes + 128 * h + l;
      // Byte 32h + l holds codes 128h + l, +32, +64 and +96 at bits 0, 2, 4 and 6. Example: byte
      // 33 holds codes 129, 161, 193 and 225.
      out[32 * h + l] = uint8_t(c[0] | (c[32] << 2) | (c[64] << 4) | (c[96] << 6));
    }
  }
}

void quantize_to_q80(const float* source, uint64_t count, uint8_t* destination) {
  // Values past the last whole block of 32 are neither read nor written.
  for (uint64_t b = 0; b < count / kQ80Values; ++b) {
    const float* x = source + b * kQ80Values;
    uint8_t* block = destination + b * kQ80Bytes;
    float amax = 0.0f;
    for (uint64_t i = 0; i < kQ80Values; ++i) {
      const float a = std::fabs(x[i]);
      if (a > amax) amax = a;
    }
    const float d = store_half_scale(block + offsetof(BlockQ8_0, d), amax / 127.0f);
    const float id = d > 0.0f ? 1.0f / d : 0.0f;
    for (uint64_t i = 0; i < kQ80Values; ++i) {
      const long q = std::lroundf(id * x[i]);
      // lroundf rounds ties away from zero. The clamp keeps every code within ±127.
      block[offsetof(BlockQ8_0, qs) + i] = uint8_t(int8_t(q < -127 ? -127 : (q > 127 ? 127 : q)));
    }
  }
}

void quantize_to_q2k(const float* source, uint64_t count, uint8_t* destination) {
  for (uint64_t b = 0; b < count / kSuperValues; ++b) {
    const float* x = source + b * kSuperValues;
    uint8_t* block = destination + b * kQ2kBytes;
    uint8_t codes[256];
    float scales[16];
    float mins[16];
    q2k_scale_search()(x, scales, mins);
    float max_scale = 0.0f;
    float max_min = 0.0f;
    for (int j = 0; j < 16; ++j) {
      if (scales[j] > max_scale) max_scale = scales[j];
      if (mins[j] > max_min) max_min = mins[j];
    }
    uint8_t* packed = block + offsetof(BlockQ2_K, scales);
    // code_nibbles ORs into these bytes: the low nibble holds the scale and the high nibble the
    // min, so both must start at zero.
    std::memset(packed, 0, 16);
    const float d = code_nibbles(scales, max_scale, 0, packed, block + offsetof(BlockQ2_K, d));
    const float dmin = code_nibbles(mins, max_min, 4, packed, block + offsetof(BlockQ2_K, dmin));
    // Codes are rebuilt from the stored nibbles and the decoded d and dmin.
    for (int j = 0; j < 16; ++j) {
      const float ds = d * float(packed[j] & 15);
      if (ds == 0.0f) {
        std::memset(codes + 16 * j, 0, 16);
        continue;
      }
      const float dm = dmin * float(packed[j] >> 4);
      for (int i = 0; i < 16; ++i) {
        codes[16 * j + i] =
            uint8_t(clamp_code(nearest_even_int((x[16 * j + i] + dm) / ds), 0, 3));
      }
    }
    pack_2bit_levels(codes, block + offsetof(BlockQ2_K, qs));
  }
}

void quantize_to_q4k(const float* source, uint64_t count, uint8_t* destination) {
  for (uint64_t b = 0; b < count / kSuperValues; ++b) {
    const float* x = source + b * kSuperValues;
    uint8_t* block = destination + b * kQ4kBytes;
    uint8_t codes[256];
    // nmax 15, trying numerators 14.0 to 16.0.
    quantize_scale_min_superblock(x, 15, -1.0f, 20, block, codes);
    uint8_t* qs = block + offsetof(BlockQ4_K, qs);
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < 32; ++i) {
        // Byte 32k + i holds code 64k + i in the low nibble and code 64k + 32 + i in the high
        // nibble.
        qs[32 * k + i] = uint8_t(codes[64 * k + i] | (codes[64 * k + 32 + i] << 4));
      }
    }
  }
}

void quantize_to_q5k(const float* source, uint64_t count, uint8_t* destination) {
  for (uint64_t b = 0; b < count / kSuperValues; ++b) {
    const float* x = source + b * kSuperValues;
    uint8_t* block = destination + b * kQ5kBytes;
    uint8_t codes[256];
    // nmax 31 with rmin -0.5 and 15 steps tries numerators 30.5 to 32.0.
    quantize_scale_min_superblock(x, 31, -0.5f, 15, block, codes);
    uint8_t* qh = block + offsetof(BlockQ5_K, qh);
    uint8_t* qs = block + offsetof(BlockQ5_K, qs);
    // qh must start at zero because the high bits are ORed in.
    std::memset(qh, 0, 32);
    for (int k = 0; k < 4; ++k) {
      for (int i = 0; i < 32; ++i) {
        int a = codes[64 * k + i];
        int c = codes[64 * k + 32 + i];
        // Bit 4 of a code goes to qh[i] bit 2k, or bit 2k + 1 for the second code. Example: code
        // 20 sets the bit and keeps 4 in its nibble.
        if (a > 15) {
          qh[i] |= uint8_t(1 << (2 * k));
          a -= 16;
        }
        if (c > 15) {
          qh[i] |= uint8_t(1 << (2 * k + 1));
          c -= 16;
        }
        qs[32 * k + i] = uint8_t(a | (c << 4));
      }
    }
  }
}

}  // namespace tembrisol::v2
