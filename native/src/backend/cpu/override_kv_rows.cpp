// The rows of every KV cache type as floats, and the TurboQuant rotation,
// shared by the native attention kernels.
#include "backend/cpu/override_kv_rows.h"

#include <cmath>
#include <cstring>

#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {

// Codebooks for the turbo kinds. A decoded value is the block's f16 scale times levels[code].
// Codes index these tables directly, so Turbo3 codes run 0..7 and Turbo4 codes run 0..15.
static constexpr float kTurbo3Levels[8] = {TEMBRISOL_TURBO_CB3_LEVELS};
static constexpr float kTurbo4Levels[16] = {TEMBRISOL_TURBO_CB4_LEVELS};

bool kv_turbo(KvKind k) { return k == KvKind::Turbo3 || k == KvKind::Turbo4; }
// Every kind except Turbo3 answers 4, including the non-turbo kinds, so callers check kv_turbo
// before asking for bits.
int kv_turbo_bits(KvKind k) { return k == KvKind::Turbo3 ? 3 : 4; }
// A 2-byte f16 scale, then the packed codes of one block. For example, 3 bits gives 2 + 12 = 14
// bytes and 4 bits gives 2 + 16 = 18 bytes.
int kv_turbo_block_bytes(int bits) { return 2 + 4 * bits; }

// Bytes of one cached row.
std::int64_t kv_row_bytes(KvKind k, int head_dim) {
  switch (k) {
    case KvKind::F32: return 4LL * head_dim;
    case KvKind::F16:
    case KvKind::BF16: return 2LL * head_dim;
    // Whole blocks only: the division truncates, so any values past the last full block of
    // kKvBlockValues take no bytes. The decoders below skip those same values.
    case KvKind::Q8: return static_cast<std::int64_t>(head_dim / kKvBlockValues) * kKvQ8BlockBytes;
    default: return static_cast<std::int64_t>(head_dim / kKvBlockValues) * kv_turbo_block_bytes(kv_turbo_bits(k));
  }
}

// A power of two has one set bit, so dim & (dim - 1) is zero. For example, 128 & 127 = 0 passes,
// while 96 & 95 = 64 fails.
bool kv_turbo_dim(int dim) { return dim >= 32 && dim <= 512 && (dim & (dim - 1)) == 0; }

float kv_turbo_sign(int index, unsigned stream) {
  // Only the low bit of the hash chooses the sign. The result depends only on index and stream, so
  // encoding and decoding draw the same sign for a coordinate.
  return (turbo_sign_hash(static_cast<unsigned>(index), stream) & 1u) != 0 ? -1.0f : 1.0f;
}

// The device transform's butterflies (span 1, 2, 4, ..), then x 1 / sqrt(n).
void kv_fwht(float* v, int n) {
  // log2(n) stages, each pairing every element exactly once. For n = 8 and span = 2, i = 0..3
  // gives a = 0, 1, 4, 5 with b = 2, 3, 6, 7.
  for (int span = 1; span < n; span <<= 1) {
    for (int i = 0; i < n / 2; ++i) {
      const int a = (i / span) * 2 * span + i % span, b = a + span;
      const float x = v[a], y = v[b];
      v[a] = x + y;
      v[b] = x - y;
    }
  }
  // With this scaling the transform is orthonormal and its own inverse, up to rounding.
  const float norm = 1.0f / std::sqrt(static_cast<float>(n));
  for (int d = 0; d < n; ++d) v[d] *= norm;
}

// Code `slot` of a turbo block's code bytes, least significant bit first.
static int turbo_code(const std::uint8_t* p, int slot, int bits) {
  // The code starts at bit slot × bits. For 3 bits at slot 2: bit 6, byte 0, shift 6. Since 6 + 3
  // > 8, the top bit comes from byte 1. With 4 bits the shift is 0 or 4, so no code ever crosses a
  // byte.
  const int bit = slot * bits, byte = bit >> 3, shift = bit & 7;
  int v = p[byte] >> shift;
  if (shift + bits > 8) v |= p[byte + 1] << (8 - shift);
  return v & ((1 << bits) - 1);
}

// ---- Rows to floats.

static void decode_row_scalar(KvKind k, const std::uint8_t* row, int head_dim, float* out) {
  switch (k) {
    case KvKind::F32:
      std::memcpy(out, row, sizeof(float) * static_cast<std::size_t>(head_dim));
      return;
    case KvKind::F16:
      for (int d = 0; d < head_dim; ++d) out[d] = qwen_half_value(load_u16(row + 2 * d));
      return;
    case KvKind::BF16:
      for (int d = 0; d < head_dim; ++d) {
        // A bf16 value is the upper half of an f32. Shifting it left 16 and copying the bits gives
        // the exact float.
        const std::uint32_t bits = static_cast<std::uint32_t>(load_u16(row + 2 * d)) << 16;
        std::memcpy(out + d, &bits, 4);
      }
      return;
    case KvKind::Q8:
      // Each block is a 2-byte f16 scale followed by kKvBlockValues signed bytes. Values past the
      // last whole block are left unwritten.
      for (int b = 0; b < head_dim / kKvBlockValues; ++b) {
        const std::uint8_t* block = row + b * kKvQ8BlockBytes;
        const float scale = qwen_half_value(load_u16(block));
        for (int e = 0; e < kKvBlockValues; ++e) {
          out[b * kKvBlockValues + e] = scale * static_cast<float>(static_cast<std::int8_t>(block[2 + e]));
        }
      }
      return;
    default: {
      // Turbo3 and Turbo4 both land here. Each code is read bit by bit after the 2-byte scale.
      const int bits = kv_turbo_bits(k);
      const float* levels = bits == 3 ? kTurbo3Levels : kTurbo4Levels;
      for (int b = 0; b < head_dim / kKvBlockValues; ++b) {
        const std::uint8_t* block = row + b * kv_turbo_block_bytes(bits);
        const float scale = qwen_half_value(load_u16(block));
        for (int e = 0; e < kKvBlockValues; ++e) out[b * kKvBlockValues + e] = scale * levels[turbo_code(block + 2, e, bits)];
      }
    }
  }
}

// Must give the same floats as decode_row_scalar: the same f16 scale times the same code or level,
// one multiply each.
static TEMBRISOL_AVX2 void decode_row_avx2(KvKind k, const std::uint8_t* row, int head_dim, float* out) {
  switch (k) {
    case KvKind::F32:
      std::memcpy(out, row, sizeof(float) * static_cast<std::size_t>(head_dim));
      return;
    case KvKind::F16:
    case KvKind::BF16: {
      // 16-bit rows may have any width: whole vectors, then the rest one by one.
      const int whole = head_dim / 8 * 8;
      for (int d = 0; d < whole; d += 8) {
        const __m128i bits = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 2 * d));
        // F16 uses the hardware half-to-float conversion. BF16 zero-extends each half to 32 bits
        // and shifts it into the upper half, as the scalar path does.
        _mm256_storeu_ps(out + d, k == KvKind::F16 ? _mm256_cvtph_ps(bits)
                                                   : _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(bits), 16)));
      }
      // The scalar call is offset to the tail, and each pointer is advanced by that format's
      // element size.
      if (whole < head_dim) decode_row_scalar(k, row + 2 * whole, head_dim - whole, out + whole);
      return;
    }
    case KvKind::Q8:
      for (int b = 0; b < head_dim / kKvBlockValues; ++b) {
        const std::uint8_t* block = row + b * kKvQ8BlockBytes;
        const __m256 scale = _mm256_set1_ps(qwen_half_value(load_u16(block)));
        // Steps of 8 cover a block in whole vectors only when kKvBlockValues is a multiple of 8.
        for (int e = 0; e < kKvBlockValues; e += 8) {
          const __m256i codes = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + 2 + e)));
          _mm256_storeu_ps(out + b * kKvBlockValues + e, _mm256_mul_ps(scale, _mm256_cvtepi32_ps(codes)));
        }
      }
      return;
    case KvKind::Turbo4: {
      // permutevar8x32 selects among 8 lanes only, so the 16 levels are split into two 8-level
      // tables.
      const __m256 low = _mm256_loadu_ps(kTurbo4Levels), high = _mm256_loadu_ps(kTurbo4Levels + 8);
      for (int b = 0; b < head_dim / kKvBlockValues; ++b) {
        const std::uint8_t* block = row + b * kv_turbo_block_bytes(4);
        const __m256 scale = _mm256_set1_ps(qwen_half_value(load_u16(block)));
        for (int e = 0; e < kKvBlockValues; e += 8) {
          std::uint32_t packed;
          // Eight 4-bit codes fill four bytes, two codes per byte, so the byte offset is e / 2.
          std::memcpy(&packed, block + 2 + e / 2, 4);
          // Deposits each nibble into its own byte, low nibble first, which matches turbo_code's
          // order. For example, byte 0x3A gives codes 0x0A then 0x03.
          const std::uint64_t nibbles = _pdep_u64(packed, 0x0f0f0f0f0f0f0f0full);
          const __m256i index = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(nibbles)));
          // The permutes use only index & 7. Shifting bit 3 into the sign bit makes blendv choose
          // the high table. For example, code 11 takes lane 3 of the high table, which is
          // levels[11].
          const __m256 level = _mm256_blendv_ps(_mm256_permutevar8x32_ps(low, index), _mm256_permutevar8x32_ps(high, index),
                                                _mm256_castsi256_ps(_mm256_slli_epi32(index, 28)));
          _mm256_storeu_ps(out + b * kKvBlockValues + e, _mm256_mul_ps(scale, level));
        }
      }
      return;
    }
    default: {
      const __m256 table = _mm256_loadu_ps(kTurbo3Levels);
      for (int b = 0; b < head_dim / kKvBlockValues; ++b) {
        const std::uint8_t* block = row + b * kv_turbo_block_bytes(3);
        const __m256 scale = _mm256_set1_ps(qwen_half_value(load_u16(block)));
        // The 96 code bits as two words read inside the block; eight codes
        // are the 24 bits from bit 3e.
        std::uint64_t low;
        std::uint32_t high;
        std::memcpy(&low, block + 2, 8);
        std::memcpy(&high, block + 10, 4);
        // Codes 0-7 sit in bits 0..23 and codes 8-15 in bits 24..47. Codes 16-23 span the top 16
        // bits of low and the bottom 8 bits of high. Codes 24-31 are the upper 24 bits of high.
        const std::uint64_t fields[4] = {low, low >> 24, (low >> 48) | (static_cast<std::uint64_t>(high) << 16),
                                         static_cast<std::uint64_t>(high) >> 8};
        for (int e = 0; e < kKvBlockValues; e += 8) {
          // Masks one group of eight 3-bit codes, then spreads them into eight bytes so each
          // becomes a lane index.
          const std::uint64_t codes = _pdep_u64(fields[e / 8] & 0xffffff, 0x0707070707070707ull);
          const __m256i index = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(codes)));
          _mm256_storeu_ps(out + b * kKvBlockValues + e, _mm256_mul_ps(scale, _mm256_permutevar8x32_ps(table, index)));
        }
      }
    }
  }
}

static bool avx2_level() {
  // The feature test runs once, on first use. After that every call reuses the cached answer.
  static const bool on = (cpu_features() & kCpuAvx2) != 0;
  return on;
}

void kv_decode_row(KvKind k, const std::uint8_t* row, int head_dim, float* out) {
  if (avx2_level()) {
    decode_row_avx2(k, row, head_dim, out);
  } else {
    decode_row_scalar(k, row, head_dim, out);
  }
}

// Any bits other than 3 returns the 16-level table.
const float* kv_turbo_levels(int bits) { return bits == 3 ? kTurbo3Levels : kTurbo4Levels; }

}  // namespace tembrisol::v2
