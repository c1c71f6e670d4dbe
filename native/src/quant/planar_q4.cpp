// PlanarQ4 matrix-vector kernels and the load-time choice among them.
#include "quant/planar_q4.h"

#include <algorithm>

#include "quant/cpu_features.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {

float planar_q4_value(const uint8_t* packed, const uint16_t* scales, uint64_t e) noexcept {
  const uint64_t b = e / kPlanarQ4BlockValues;
  const uint8_t byte = packed[kPlanarQ4BlockBytes * b + (e % kPlanarQ4BlockValues) / 2];
  const int nibble = (e & 1) ? (byte >> 4) : (byte & 15);
  return static_cast<float>(nibble - 8) * qwen_half_value(scales[b]);
}

namespace {

// Weights of flat indices e .. e + count - 1, block by block.
inline void planar_q4_decode(const uint8_t* packed, const uint16_t* scales, uint64_t e, int64_t count, float* out) {
  while (count > 0) {
    const uint64_t b = e / kPlanarQ4BlockValues;
    const int64_t k0 = static_cast<int64_t>(e % kPlanarQ4BlockValues);
    const int64_t n = std::min(kPlanarQ4BlockValues - k0, count);
    const float scale = qwen_half_value(scales[b]);
    const uint8_t* bytes = packed + kPlanarQ4BlockBytes * b;
    int64_t k = k0;
    const int64_t end = k0 + n;
    if (k & 1) *out++ = static_cast<float>((bytes[k++ / 2] >> 4) - 8) * scale;
    for (; k + 2 <= end; k += 2) {
      out[0] = static_cast<float>((bytes[k / 2] & 15) - 8) * scale;
      out[1] = static_cast<float>((bytes[k / 2] >> 4) - 8) * scale;
      out += 2;
    }
    if (k < end) *out++ = static_cast<float>((bytes[k / 2] & 15) - 8) * scale;
    e += static_cast<uint64_t>(n);
    count -= n;
  }
}

// R rows from row r0 side by side, in column chunks: each row adds its values
// in column order into its own float; the independent rows let one row's
// additions wait less on its previous one.
template <int R>
inline void planar_q4_rows_scalar(const uint8_t* packed, const uint16_t* scales, const float* vector, float* output,
                                  int64_t r0, int64_t columns) {
  constexpr int64_t kChunk = 256;
  float w[R][kChunk];
  float sum[R] = {};
  for (int64_t c0 = 0; c0 < columns; c0 += kChunk) {
    const int64_t count = std::min(kChunk, columns - c0);
    for (int i = 0; i < R; ++i)
      planar_q4_decode(packed, scales, static_cast<uint64_t>(r0 + i) * static_cast<uint64_t>(columns) + c0, count,
                       w[i]);
    for (int64_t k = 0; k < count; ++k) {
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) sum[i] = sum[i] + w[i][k] * vector[c0 + k];
    }
  }
  for (int i = 0; i < R; ++i) output[r0 + i] = sum[i];
}

}  // namespace

int32_t q4_matvec_scalar(const uint8_t* packed, const uint16_t* scales, const float* vector, float* output,
                         int32_t rows, int32_t columns) {
  int64_t r = 0;
  for (; r + 4 <= rows; r += 4) planar_q4_rows_scalar<4>(packed, scales, vector, output, r, columns);
  for (; r < rows; ++r) planar_q4_rows_scalar<1>(packed, scales, vector, output, r, columns);
  return 0;
}

namespace {

constexpr int64_t kPrefetchBytes = 2048;

// The 32 values of one block, in value order, as signed bytes nibble - 8:
// values 0-15 in *first, 16-31 in *second.
TEMBRISOL_AVX2 inline void planar_q4_block_bytes(const uint8_t* p, __m128i* first, __m128i* second) {
  // Rows are long sequential runs; asking for the bytes well ahead keeps a
  // matrix that does not fit the caches streaming at memory speed.
  _mm_prefetch(reinterpret_cast<const char*>(p) + kPrefetchBytes, _MM_HINT_T0);
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i low_mask = _mm_set1_epi8(0x0F);
  const __m128i eight = _mm_set1_epi8(8);
  const __m128i low = _mm_and_si128(bytes, low_mask);
  const __m128i high = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_mask);
  *first = _mm_sub_epi8(_mm_unpacklo_epi8(low, high), eight);
  *second = _mm_sub_epi8(_mm_unpackhi_epi8(low, high), eight);
}

// Block scales first .. first + count - 1 (count <= 8) to f32, by the hardware.
TEMBRISOL_AVX2 inline void planar_q4_scales(const uint16_t* scales, int64_t first, int64_t count, float* out) {
  _mm_prefetch(reinterpret_cast<const char*>(scales + first) + kPrefetchBytes / 8, _MM_HINT_T0);
  if (count == 8) {
    _mm256_storeu_ps(out, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scales + first))));
    return;
  }
  for (int64_t i = 0; i < count; ++i) out[i] = _mm_cvtss_f32(_mm_cvtph_ps(_mm_cvtsi32_si128(scales[first + i])));
}

TEMBRISOL_AVX2 inline __m256 planar_q4_block_avx2(const uint8_t* packed, float block_scale, const float* x,
                                                  int64_t b, __m256 acc) {
  __m128i first, second;
  planar_q4_block_bytes(packed + kPlanarQ4BlockBytes * b, &first, &second);
  const __m256 scale = _mm256_set1_ps(block_scale);
  const __m256 w0 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(first)), scale);
  const __m256 w1 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(first, 8))), scale);
  const __m256 w2 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(second)), scale);
  const __m256 w3 = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(second, 8))), scale);
  acc = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x), acc);
  acc = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + 8), acc);
  acc = _mm256_fmadd_ps(w2, _mm256_loadu_ps(x + 16), acc);
  return _mm256_fmadd_ps(w3, _mm256_loadu_ps(x + 24), acc);
}

TEMBRISOL_AVX512 inline void planar_q4_block_avx512(const uint8_t* packed, float block_scale, const float* x,
                                                    int64_t b, __m512* acc0, __m512* acc1) {
  __m128i first, second;
  planar_q4_block_bytes(packed + kPlanarQ4BlockBytes * b, &first, &second);
  const __m512 scale = _mm512_set1_ps(block_scale);
  const __m512 w0 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(first)), scale);
  const __m512 w1 = _mm512_mul_ps(_mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(second)), scale);
  *acc0 = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x), *acc0);
  *acc1 = _mm512_fmadd_ps(w1, _mm512_loadu_ps(x + 16), *acc1);
}

// R rows from row r0 at once: each row keeps its own accumulator and adds its
// blocks in the same order as alone, so results do not depend on R; the
// independent chains hide the latency of the single accumulator. Scales are
// converted eight at a time.
template <int R>
TEMBRISOL_AVX2 inline void planar_q4_rows_avx2(const uint8_t* packed, const uint16_t* scales, const float* vector,
                                               float* output, int64_t r0, int64_t nb) {
  __m256 acc[R];
  for (int i = 0; i < R; ++i) acc[i] = _mm256_setzero_ps();
  float sc[R][8];
  for (int64_t j0 = 0; j0 < nb; j0 += 8) {
    const int64_t count = std::min<int64_t>(8, nb - j0);
    for (int i = 0; i < R; ++i) planar_q4_scales(scales, (r0 + i) * nb + j0, count, sc[i]);
    for (int64_t j = j0; j < j0 + count; ++j)
      for (int i = 0; i < R; ++i)
        acc[i] = planar_q4_block_avx2(packed, sc[i][j - j0], vector + 32 * j, (r0 + i) * nb + j, acc[i]);
  }
  for (int i = 0; i < R; ++i) output[r0 + i] = hsum8(acc[i]);
}

}  // namespace

TEMBRISOL_AVX2 int32_t q4_matvec_avx2(const uint8_t* packed, const uint16_t* scales, const float* vector,
                                      float* output, int32_t rows, int32_t columns) {
  if (columns % kPlanarQ4BlockValues != 0) return q4_matvec_scalar(packed, scales, vector, output, rows, columns);
  const int64_t nb = columns / kPlanarQ4BlockValues;
  int64_t r = 0;
  for (; r + 4 <= rows; r += 4) planar_q4_rows_avx2<4>(packed, scales, vector, output, r, nb);
  for (; r < rows; ++r) planar_q4_rows_avx2<1>(packed, scales, vector, output, r, nb);
  return 0;
}

// Two accumulators per row already give enough independent work here.
TEMBRISOL_AVX512 int32_t q4_matvec_avx512(const uint8_t* packed, const uint16_t* scales, const float* vector,
                                          float* output, int32_t rows, int32_t columns) {
  if (columns % kPlanarQ4BlockValues != 0) return q4_matvec_scalar(packed, scales, vector, output, rows, columns);
  const int64_t nb = columns / kPlanarQ4BlockValues;
  float sc[8];
  for (int64_t r = 0; r < rows; ++r) {
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    for (int64_t j0 = 0; j0 < nb; j0 += 8) {
      const int64_t count = std::min<int64_t>(8, nb - j0);
      planar_q4_scales(scales, r * nb + j0, count, sc);
      for (int64_t j = j0; j < j0 + count; ++j)
        planar_q4_block_avx512(packed, sc[j - j0], vector + 32 * j, r * nb + j, &acc0, &acc1);
    }
    output[r] = hsum16(_mm512_add_ps(acc0, acc1));
  }
  return 0;
}

Q4MatvecFn q4_matvec_for_features(uint32_t features) noexcept {
  if (features & kCpuAvx512) return q4_matvec_avx512;
  if (features & kCpuAvx2) return q4_matvec_avx2;
  return q4_matvec_scalar;
}

namespace {
// select_q4_matvec: fixed once from the effective feature word.
Q4MatvecFn select_q4_matvec() noexcept { return q4_matvec_for_features(cpu_features()); }
}  // namespace

Q4MatvecFn q4_matvec_kernel() noexcept {
  static const Q4MatvecFn kernel = select_q4_matvec();
  return kernel;
}

namespace {
// Chosen while the library loads, before any export runs.
[[maybe_unused]] const Q4MatvecFn kLoadTimeQ4Kernel = q4_matvec_kernel();
}  // namespace

int32_t q4_matvec(const uint8_t* packed, const uint16_t* scales, const float* vector, float* output, int32_t rows,
                  int32_t columns) noexcept {
  if (packed == nullptr || scales == nullptr || vector == nullptr || output == nullptr || rows < 1 || columns < 1)
    return -1;
  return q4_matvec_kernel()(packed, scales, vector, output, rows, columns);
}

}  // namespace tembrisol::v2
