// Random weight rows of every host type, with scales kept finite and small so
// that sums stay far from overflow, for the row kernel tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "quant/block_formats.h"
#include "quant/ggml_types.h"

namespace tembrisol::test {

using v2::GgmlType;

// Small positive or negative f16 (or bf16) scale bits: magnitude in [2^-8, 2^-3).
inline uint16_t random_scale_f16(std::mt19937& rng, bool allow_negative = true) {
  // Builds weight rows and input vectors for the row kernel tests. random_weight_rows first fills
  // every byte from a seeded mt19937 and then overwrites only the scale fields of each block, with
  // random_scale_f16 and put16, so codes stay random while scales stay finite and bounded; F32,
  // F16 and BF16 values are drawn directly. Each buffer carries 64 spare bytes, and random_vector
  // 64 spare floats. Equal seeds give equal data.
  const uint16_t exponent = static_cast<uint16_t>(std::uniform_int_distribution<int>(7, 11)(rng));
  const uint16_t mantissa = static_cast<uint16_t>(rng() & 0x3FF);
  const uint16_t sign = allow_negative && (rng() & 1) ? 0x8000 : 0;
  // With the half-precision bias of 15, exponents 7 to 11 give 2^-8 up to just under 2^-3;
  // exponent 7 with mantissa 0, for example, is 2^-8.
  return static_cast<uint16_t>(sign | (exponent << 10) | mantissa);
}

inline void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// rows x n values of type t (n a whole number of blocks unless the caller
// wants a tail), random codes and sane scales.
inline std::vector<uint8_t> random_weight_rows(GgmlType t, int rows, int n, uint32_t seed) {
  std::mt19937 rng(seed);
  const v2::GgmlTypeTraits* traits = v2::ggml_type_traits(t);
  // Integer division, so a partial trailing block adds no block count.
  const int per_row = n / static_cast<int>(traits->block_values);
  const size_t blocks = static_cast<size_t>(rows) * per_row;
  const size_t bytes = t == GgmlType::F32 || t == GgmlType::F16 || t == GgmlType::BF16
                           ? static_cast<size_t>(rows) * n * traits->block_bytes
                           : blocks * traits->block_bytes;
  // 64 spare bytes follow the rows, and they are random too.
  std::vector<uint8_t> data(bytes + 64);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const size_t S = traits->block_bytes;
  auto each_block = [&](auto&& fix) {
    for (size_t b = 0; b < blocks; ++b) fix(data.data() + b * S);
  };
  switch (t) {
    case GgmlType::F32: {
      std::normal_distribution<float> dist(0.0f, 1.0f);
      for (size_t i = 0; i < static_cast<size_t>(rows) * n; ++i) {
        const float v = dist(rng);
        std::memcpy(data.data() + 4 * i, &v, 4);
      }
      break;
    }
    case GgmlType::F16:
      for (size_t i = 0; i < static_cast<size_t>(rows) * n; ++i) {
        // Any finite half, subnormals included.
        uint16_t h = static_cast<uint16_t>(rng());
        // Exponent fields of 20 or more, including the all-ones inf/NaN field, are reset to 14, so
        // each value stays finite and below 32 in magnitude; subnormals (field 0) are kept.
        if (((h >> 10) & 31) >= 20) h = static_cast<uint16_t>((h & ~(uint16_t{0x1F} << 10)) | (uint16_t{14} << 10));
        put16(data.data() + 2 * i, h);
      }
      break;
    case GgmlType::BF16:
      for (size_t i = 0; i < static_cast<size_t>(rows) * n; ++i) {
        uint16_t h = static_cast<uint16_t>(rng());
        // Sign and the seven mantissa bits are kept, and the exponent is drawn from 110 to 130,
        // which with bias 127 is 2^-17 to 2^3.
        h = static_cast<uint16_t>((h & 0x807F) | (static_cast<uint16_t>(std::uniform_int_distribution<int>(110, 130)(rng)) << 7));
        put16(data.data() + 2 * i, h);
      }
      break;
    case GgmlType::Q4_0: case GgmlType::Q8_0: case GgmlType::IQ4_NL: case GgmlType::IQ2_XXS:
    case GgmlType::IQ2_XS: case GgmlType::IQ3_XXS: case GgmlType::IQ3_S: case GgmlType::IQ2_S:
    case GgmlType::IQ4_XS: case GgmlType::IQ1_S: case GgmlType::Q2_0: case GgmlType::Q5_0:
      // One signed f16 scale at the start of each block.
      each_block([&](uint8_t* p) { put16(p, random_scale_f16(rng)); });
      break;
    case GgmlType::Q4_1: case GgmlType::Q5_1:  // a scale and a minimum
      each_block([&](uint8_t* p) {
        put16(p, random_scale_f16(rng));
        put16(p + 2, random_scale_f16(rng));
      });
      break;
    case GgmlType::Q4_K: case GgmlType::Q5_K:
      each_block([&](uint8_t* p) {
        // Both leading fields are drawn non-negative for these types.
        put16(p, random_scale_f16(rng, false));
        put16(p + 2, random_scale_f16(rng, false));
      });
      break;
    case GgmlType::Q2_K:
      each_block([&](uint8_t* p) {
        // These types keep their scales at fixed offsets, 80 and 82 here, and 108 and 208 below,
        // so the code bytes before them stay random.
        put16(p + 80, random_scale_f16(rng, false));
        put16(p + 82, random_scale_f16(rng, false));
      });
      break;
    case GgmlType::Q3_K: each_block([&](uint8_t* p) { put16(p + 108, random_scale_f16(rng)); }); break;
    case GgmlType::Q6_K: each_block([&](uint8_t* p) { put16(p + 208, random_scale_f16(rng)); }); break;
    case GgmlType::IQ1_M:
      each_block([&](uint8_t* p) {
        const uint16_t d = random_scale_f16(rng);
        for (int k = 0; k < 4; ++k) {
          uint16_t w;
          std::memcpy(&w, p + 48 + 2 * k, 2);
          // The 16-bit scale is split into four 4-bit pieces; piece k, bits 4k to 4k+3 of d,
          // replaces the top four bits of the k-th 16-bit word at byte 48 + 2k.
          w = static_cast<uint16_t>((w & 0x0FFF) | (((d >> (4 * k)) & 15) << 12));
          std::memcpy(p + 48 + 2 * k, &w, 2);
        }
      });
      break;
    case GgmlType::MXFP4:
      each_block([&](uint8_t* p) { p[0] = static_cast<uint8_t>(std::uniform_int_distribution<int>(118, 130)(rng)); });
      break;
    case GgmlType::NVFP4:
      each_block([&](uint8_t* p) {
        // Four scale bytes per block, each 0x01 to 0x50 with a random top bit; a magnitude of 0 is
        // never drawn.
        for (int s = 0; s < 4; ++s) p[s] = static_cast<uint8_t>(std::uniform_int_distribution<int>(0x01, 0x50)(rng) | (rng() & 0x80));
      });
      break;
    // Other types keep fully random bytes.
    default: break;
  }
  return data;
}

inline std::vector<float> random_vector(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  // n + 64 values, all drawn from the normal distribution.
  std::vector<float> x(static_cast<size_t>(n) + 64);
  for (auto& v : x) v = dist(rng);
  return x;
}

}  // namespace tembrisol::test
