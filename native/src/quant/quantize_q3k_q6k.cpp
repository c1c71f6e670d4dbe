// Q3_K and Q6_K: signed sub-block scales searched with x^2 weights, coded
// under one f16 super-block scale, no minimum.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "quant/block_formats.h"
#include "quant/small_floats.h"
#include "quant/quantize_kquants.h"

namespace tembrisol::v2 {

namespace {

// Values per super-block: 16 sub-blocks of 16. Only count / 256 whole blocks are written, so any
// tail past the last multiple of 256 produces no output.
constexpr uint64_t kSuperValues = 256;
constexpr uint64_t kQ3kBytes = sizeof(BlockQ3_K);
constexpr uint64_t kQ6kBytes = sizeof(BlockQ6_K);
// Magnitudes below this count as zero: such a sub-block gets scale 0 and codes 0, and such a
// super-block gets an all-zero block.
constexpr float kZeroThreshold = 1e-30f;

// Largest magnitude and the signed value that first reaches it.
float signed_absmax(const float* x, int n, float& amax) {
  amax = 0.0f;
  float max = 0.0f;
  for (int i = 0; i < n; ++i) {
    const float a = std::fabs(x[i]);
    // The strict comparison keeps the first of several equal magnitudes. All-zero input returns 0
    // with amax 0.
    if (a > amax) {
      amax = a;
      max = x[i];
    }
  }
  return max;
}

// Levels of 16 values at one inverse scale, with their x^2-weighted sums.
void signed_levels(const float* x, float iscale, int nmax, int* levels, float& sumlx, float& suml2) {
  sumlx = 0.0f;
  suml2 = 0.0f;
  for (int i = 0; i < 16; ++i) {
    // Levels fall in [-nmax, nmax - 1]. The x^2 weight lets large values dominate, and sumlx /
    // suml2 is the weighted least-squares scale for these levels.
    const int l = clamp_code(nearest_even_int(iscale * x[i]), -nmax, nmax - 1);
    levels[i] = l;
    const float w = x[i] * x[i];
    const float fl = float(l);
    sumlx += w * x[i] * fl;
    suml2 += w * (fl * fl);
  }
}

// The start both searches share: false, with codes 0, for a sub-block below
// the zero threshold; else the levels at -nmax / max, max being the signed
// value of largest magnitude.
bool start_signed_search(const float* x, int nmax, uint8_t* codes, int* levels, float& sumlx,
                         float& suml2, float& max) {
  float amax;
  max = signed_absmax(x, 16, amax);
  if (amax < kZeroThreshold) {
    std::memset(codes, 0, 16);
    return false;
  }
  // The inverse scale -nmax / max sends the largest-magnitude value to -nmax, the end of the
  // asymmetric range that is reached exactly. For nmax 4 and max 2.0 the inverse scale is -2: x =
  // 2 gives level -4, while x = -2 would give 4 and is clamped to 3.
  signed_levels(x, -float(nmax) / max, nmax, levels, sumlx, suml2);
  return true;
}

// The reference scale of a super-block: the sub-block scale of largest
// magnitude (the first on ties), with that magnitude in amax.
float reference_scale(const float* scales, float& amax) {
  amax = 0.0f;
  float reference = 0.0f;
  for (int j = 0; j < 16; ++j) {
    const float a = std::fabs(scales[j]);
    if (a > amax) {
      amax = a;
      reference = scales[j];
    }
  }
  return reference;
}

}  // namespace

// Starts from the levels at -4 / max, then runs up to five coordinate-descent passes. Each value's
// term is removed, the level nearest x * sl2 / slx (the value over the scale fitted to the rest)
// is proposed, and it is kept only if sumlx^2 / suml2 grows. Returns the fitted scale; codes are
// levels + 4, in 0..7.
float search_q3k_scale(const float* x, uint8_t* codes) {
  constexpr int nmax = 4;
  int levels[16];
  float sumlx, suml2, max;
  if (!start_signed_search(x, nmax, codes, levels, sumlx, suml2, max)) return 0.0f;
  for (int pass = 0; pass < 5; ++pass) {
    int changed = 0;
    for (int i = 0; i < 16; ++i) {
      const float w = x[i] * x[i];
      const float fl = float(levels[i]);
      float slx = sumlx - w * x[i] * fl;
      // Without a positive remaining correlation the proposed level would divide by zero or flip
      // sign, so the value keeps its level.
      if (!(slx > 0.0f)) continue;
      float sl2 = suml2 - w * (fl * fl);
      const int fresh = clamp_code(nearest_even_int(x[i] * sl2 / slx), -nmax, nmax - 1);
      if (fresh == levels[i]) continue;
      const float ff = float(fresh);
      slx += w * x[i] * ff;
      sl2 += w * (ff * ff);
      // This is sl^2 / sl2 > sumlx^2 / suml2 cross-multiplied to avoid a division. A larger ratio
      // means a smaller weighted squared error at the best scale.
      if (slx * slx * suml2 > sumlx * sumlx * sl2) {
        levels[i] = fresh;
        sumlx = slx;
        suml2 = sl2;
        ++changed;
      }
    }
    // A pass with no accepted change cannot change anything in the next pass, so the search stops.
    if (!changed) break;
  }
  for (int i = 0; i < 16; ++i) codes[i] = uint8_t(levels[i] + nmax);
  // suml2 is zero only when every level is zero.
  return suml2 > 0.0f ? sumlx / suml2 : 0.0f;
}

// Tries the inverse scale -32 / max and 18 neighbours -(32 + 0.1k) / max for k = ±1..±9, keeping
// the levels with the largest sumlx^2 / suml2. Codes are levels + 32, in 0..63.
float search_q6k_scale(const float* x, uint8_t* codes) {
  constexpr int nmax = 32;
  int levels[16];
  float sumlx, suml2, max;
  if (!start_signed_search(x, nmax, codes, levels, sumlx, suml2, max)) return 0.0f;
  for (int i = 0; i < 16; ++i) codes[i] = uint8_t(levels[i] + nmax);
  float scale = suml2 > 0.0f ? sumlx / suml2 : 0.0f;
  // best holds sumlx^2 / suml2, the quantity the candidates are compared on.
  float best = scale * sumlx;
  for (int k = -9; k <= 9; ++k) {
    if (k == 0) continue;
    const float iscale = -(0.1f * float(k) + float(nmax)) / max;
    signed_levels(x, iscale, nmax, levels, sumlx, suml2);
    if (suml2 > 0.0f && sumlx * sumlx > best * suml2) {
      for (int i = 0; i < 16; ++i) codes[i] = uint8_t(levels[i] + nmax);
      scale = sumlx / suml2;
      best = scale * sumlx;
    }
  }
  return scale;
}

void q3k_scale_search_scalar(const float* x, float* scales) {
  uint8_t codes[16];
  for (int j = 0; j < 16; ++j) scales[j] = search_q3k_scale(x + 16 * j, codes);
}

void q6k_scale_search_scalar(const float* x, float* scales) {
  uint8_t codes[16];
  for (int j = 0; j < 16; ++j) scales[j] = search_q6k_scale(x + 16 * j, codes);
}

// For each super-block, searches 16 sub-block scales and codes them as 6-bit values against the
// reference scale under one f16 d. Each value is then requantized with the scale the stored bits
// decode to, so the value codes fit what is stored.
void quantize_to_q3k(const float* source, uint64_t count, uint8_t* destination) {
  for (uint64_t b = 0; b < count / kSuperValues; ++b) {
    const float* x = source + b * kSuperValues;
    uint8_t* block = destination + b * kQ3kBytes;
    uint8_t codes[256];
    float scales[16];
    q3k_scale_search()(x, scales);
    float amax;
    const float reference = reference_scale(scales, amax);
    // Zeroing is required: the high scale bits, the high nibbles and hmask are all written with
    // |=.
    std::memset(block, 0, kQ3kBytes);
    uint8_t* hmask = block + offsetof(BlockQ3_K, hmask);
    uint8_t* qs = block + offsetof(BlockQ3_K, qs);
    uint8_t* packed = block + offsetof(BlockQ3_K, scales);
    float d = 0.0f;
    if (amax >= kZeroThreshold) {
      // The reference scale maps to code -32 (stored as 0). For reference 0.5 the inverse scale is
      // -64, so a sub-block scale of -0.25 gives 16 + 32 = 48.
      const float iscale = -32.0f / reference;
      for (int j = 0; j < 16; ++j) {
        const int l = clamp_code(nearest_even_int(iscale * scales[j]), -32, 31) + 32;
        // The low 4 bits go to nibbles (sub-blocks 0..7 in the low nibble of packed[j], 8..15 in
        // the high nibble of packed[j - 8]). The top 2 bits go to packed[8 + j % 4] at bit 2 * (j
        // / 4). For j = 5 and code 48: low nibble 0, high bits 3 in bits 2..3 of packed[9].
        if (j < 8) {
          packed[j] = uint8_t(l & 15);
        } else {
          packed[j - 8] |= uint8_t((l & 15) << 4);
        }
        packed[8 + j % 4] |= uint8_t((l >> 4) << (2 * (j / 4)));
      }
      // d is the value after rounding to half, not 1 / iscale, so the sub-block scales below match
      // the decoder.
      d = store_half_scale(block + offsetof(BlockQ3_K, d), 1.0f / iscale);
    }
    for (int j = 0; j < 16; ++j) {
      // The sub-block scale is rebuilt from the packed code and the stored d rather than from l.
      const int code = q3k_scale(packed, j);
      const float ds = d * float(code - 32);
      for (int i = 0; i < 16; ++i) {
        codes[16 * j + i] =
            ds == 0.0f ? 4 : uint8_t(clamp_code(nearest_even_int(x[16 * j + i] / ds), -4, 3) + 4);
      }
    }
    // Codes 4..7 (levels 0..3) set bit l / 32 of hmask byte l % 32 and keep their low 2 bits. For
    // example, l = 70 sets bit 2 of byte 6.
    for (int l = 0; l < 256; ++l) {
      if (codes[l] > 3) {
        hmask[l % 32] |= uint8_t(1 << (l / 32));
        codes[l] = uint8_t(codes[l] - 4);
      }
    }
    pack_2bit_levels(codes, qs);
  }
}

// Same flow as quantize_to_q3k with 8-bit signed sub-block scales and 6-bit value codes. A
// super-block whose scales are all near zero is written as zeros and skipped.
void quantize_to_q6k(const float* source, uint64_t count, uint8_t* destination) {
  for (uint64_t b = 0; b < count / kSuperValues; ++b) {
    const float* x = source + b * kSuperValues;
    uint8_t* block = destination + b * kQ6kBytes;
    uint8_t codes[256];
    float scales[16];
    q6k_scale_search()(x, scales);
    float amax;
    const float reference = reference_scale(scales, amax);
    if (amax < kZeroThreshold) {
      std::memset(block, 0, kQ6kBytes);
      continue;
    }
    uint8_t* ql = block + offsetof(BlockQ6_K, ql);
    uint8_t* qh = block + offsetof(BlockQ6_K, qh);
    int8_t* packed = reinterpret_cast<int8_t*>(block + offsetof(BlockQ6_K, scales));
    // The reference scale maps to -128, the exact end of the int8 range.
    const float iscale = -128.0f / reference;
    const float d = store_half_scale(block + offsetof(BlockQ6_K, d), 1.0f / iscale);
    for (int j = 0; j < 16; ++j) {
      packed[j] = int8_t(clamp_code(nearest_even_int(iscale * scales[j]), -128, 127));
      const float ds = d * float(packed[j]);
      for (int i = 0; i < 16; ++i) {
        codes[16 * j + i] =
            ds == 0.0f ? 32 : uint8_t(clamp_code(nearest_even_int(x[16 * j + i] / ds), -32, 31) + 32);
      }
    }
    // Each half h covers 128 values. ql byte l holds the low nibbles of values l and l + 64, byte
    // l + 32 those of l + 32 and l + 96, and qh byte l holds the top 2 bits of all four at bits 0,
    // 2, 4, 6. For h = 1 and l = 3 these are values 131, 163, 195 and 227.
    for (int h = 0; h < 2; ++h) {
      for (int l = 0; l < 32; ++l) {
        const uint8_t* c = codes + 128 * h + l;
        const int a = c[0], bb = c[32], cc = c[64], e = c[96];
        ql[64 * h + l] = uint8_t((a & 15) | ((cc & 15) << 4));
        ql[64 * h + l + 32] = uint8_t((bb & 15) | ((e & 15) << 4));
        qh[32 * h + l] = uint8_t((a >> 4) | ((bb >> 4) << 2) | ((cc >> 4) << 4) | ((e >> 4) << 6));
      }
    }
  }
}

}  // namespace tembrisol::v2
