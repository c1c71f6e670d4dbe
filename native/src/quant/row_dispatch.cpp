// The weight-row dispatchers: choose a kernel family from the CPU feature
// word, the type and the width; everything else takes the scalar path.
#include <cstdlib>

#include "quant/cpu_features.h"
#include "quant/f32_dots.h"
#include "quant/row_kernels.h"
#include "quant/row_simd.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

// Relaxed order suffices: only the bits themselves are published, and nothing else is ordered
// against them.
std::atomic<uint64_t> scalar_decode_type_mask{0};

bool iq_avx512_enabled() noexcept {
  // A function-local static is initialised once even under concurrent first calls, so the
  // environment is read only at the first call. Unset, or any value not starting with '0',
  // enables.
  static const bool enabled = [] {
    const char* env = std::getenv("TEMBRISOL_IQ_AVX512");
    return !(env != nullptr && env[0] == '0');
  }();
  return enabled;
}

// The offset is r * (n / block_values) * block_bytes. With 32 values in 34 bytes and n = 4096, a
// row is 128 blocks and row 2 starts at byte 8704. An unknown type returns the base for every r,
// and a partial block at the end of n is not counted.
const uint8_t* weight_row_address(const void* matrix, GgmlType t, int32_t n, uint64_t r) noexcept {
  const GgmlTypeTraits* traits = ggml_type_traits(t);
  const auto* base = static_cast<const uint8_t*>(matrix);
  if (traits == nullptr) return base;
  const int64_t blocks = n / static_cast<int32_t>(traits->block_values);
  return base + r * static_cast<uint64_t>(blocks) * traits->block_bytes;
}

namespace {

// Relies on Q2_K through Q6_K being contiguous in GgmlType.
inline bool is_kquant(GgmlType t) { return t >= GgmlType::Q2_K && t <= GgmlType::Q6_K; }
inline bool is_q8_or_kquant_type(GgmlType t) { return t == GgmlType::Q8_0 || is_kquant(t); }
inline bool is_multi_vector_type(GgmlType t) {
  return t == GgmlType::Q8_0 || t == GgmlType::Q4_K || t == GgmlType::Q5_K || t == GgmlType::Q6_K;
}
inline bool iq_avx2_decodable(GgmlType t) {
  switch (t) {
    case GgmlType::IQ2_XXS: case GgmlType::IQ2_XS: case GgmlType::IQ3_XXS: case GgmlType::IQ1_S:
    case GgmlType::IQ3_S: case GgmlType::IQ2_S: case GgmlType::IQ4_XS: return true;
    default: return false;
  }
}

}  // namespace

// Tries the AVX-512 decoder, then the AVX-512 VNNI decoders (for IQ1_S and IQ3_S only), then AVX2,
// each only at widths its type allows. Anything not taken is decoded by the scalar path and
// recorded in scalar_decode_type_mask.
void decode_row_f32(const void* matrix, GgmlType t, int32_t n, uint64_t r, float* out) {
  const uint32_t features = tembrisol_cpu_features();
  const bool whole256 = n % 256 == 0;
  if ((features & kCpuAvx512) && is_q8_or_kquant_type(t) && whole256)
    return dequantize_row_avx512(matrix, t, n, r, out);
  if ((features & kCpuAvx512Vnni) && whole256) {
    if (t == GgmlType::IQ1_S) return iq1s_dequantize_row_avx512(matrix, n, r, out);
    if (t == GgmlType::IQ3_S) return iq3s_dequantize_row_avx512(matrix, n, r, out);
  }
  if (features & kCpuAvx2) {
    const bool take = (iq_avx2_decodable(t) && whole256) || (t == GgmlType::IQ4_NL && n % 32 == 0) ||
                      (t == GgmlType::Q8_0 && n % 32 == 0) || (is_kquant(t) && whole256) ||
                      ((t == GgmlType::Q2_0 || t == GgmlType::NVFP4) && n % 64 == 0);
    if (take) return dequantize_row_avx2(matrix, t, n, r, out);
  }
  const auto id = static_cast<uint32_t>(t);
  // Ids of 64 or more are not recorded, since the shift would exceed the 64-bit mask.
  if (id < 64) scalar_decode_type_mask.fetch_or(uint64_t{1} << id, std::memory_order_relaxed);
  decode_row_scalar(matrix, t, n, r, out);
}

// Width rules differ by type: whole 256 for K-quants, Q8_0 and most IQ types, 32 for Q4_0 and
// IQ4_NL, 64 for NVFP4, and none for F16, BF16 and Q2_0. Every case that is not taken ends at the
// scalar dot.
float weight_row_dot(const void* matrix, GgmlType t, const float* x, int32_t n, uint64_t r) {
  const uint32_t features = tembrisol_cpu_features();
  const bool avx512 = (features & kCpuAvx512) != 0, avx2 = (features & kCpuAvx2) != 0;
  const bool whole256 = (n & 255) == 0, whole32 = n % 32 == 0;
  switch (t) {
    case GgmlType::Q8_0: case GgmlType::Q2_K: case GgmlType::Q3_K: case GgmlType::Q4_K: case GgmlType::Q5_K:
    case GgmlType::Q6_K:
      if (avx512 && whole256) return row_dot_avx512(matrix, t, x, n, r);
      if (avx2 && whole256) return row_dot_avx2(matrix, t, x, n, r);
      break;
    case GgmlType::IQ2_XS:
      // IQ2_XS and IQ4_NL use AVX-512 only while iq_avx512_enabled() holds; otherwise they can
      // still take AVX2.
      if (avx512 && n % 256 == 0 && iq_avx512_enabled()) return row_dot_avx512(matrix, t, x, n, r);
      if (avx2 && n % 256 == 0) return row_dot_avx2(matrix, t, x, n, r);
      break;
    case GgmlType::Q4_0:
      if (avx512 && whole32) return row_dot_avx512(matrix, t, x, n, r);
      if (avx2 && whole32) return row_dot_avx2(matrix, t, x, n, r);
      break;
    case GgmlType::IQ4_NL:
      if (avx512 && whole32 && iq_avx512_enabled()) return row_dot_avx512(matrix, t, x, n, r);
      if (avx2 && whole32) return row_dot_avx2(matrix, t, x, n, r);
      break;
    case GgmlType::IQ2_XXS: case GgmlType::IQ3_XXS: case GgmlType::IQ1_S: case GgmlType::IQ3_S:
    case GgmlType::IQ2_S: case GgmlType::IQ4_XS:
      if (avx2 && n % 256 == 0) return row_dot_avx2(matrix, t, x, n, r);
      break;
    case GgmlType::NVFP4:
      if (avx2 && n % 64 == 0) return row_dot_avx2(matrix, t, x, n, r);
      break;
    case GgmlType::F16: case GgmlType::BF16: case GgmlType::Q2_0:
      if (avx512) return row_dot_avx512(matrix, t, x, n, r);
      if (avx2) return row_dot_avx2(matrix, t, x, n, r);
      break;
    case GgmlType::F32: {
      // F32 rows are dotted here as a single vector (count 1). The AVX-512 kernel needs a multiple
      // of 32, the AVX2 kernel a multiple of 16.
      const float* row = reinterpret_cast<const float*>(weight_row_address(matrix, t, n, r));
      float out = 0.0f;
      if (avx512 && whole32) {
        f32_dot_vectors_avx512(row, &x, 1, n, &out);
        return out;
      }
      if (avx2 && n % 16 == 0) {
        f32_dot_vectors_avx2(row, &x, 1, n, &out);
        return out;
      }
      break;
    }
    default: break;
  }
  return weight_row_dot_scalar(matrix, t, x, n, r);
}

// The AVX-512 two-vector kernel covers both vectors in one call. Every other case makes two
// independent single-vector dots.
void weight_row_dot_x2(const void* matrix, GgmlType t, const float* x0, const float* x1, int32_t n, uint64_t r,
                       float* out0, float* out1) {
  const uint32_t features = tembrisol_cpu_features();
  if ((features & kCpuAvx512) && n % 256 == 0 &&
      (is_multi_vector_type(t) || (t == GgmlType::IQ2_XS && iq_avx512_enabled())))
    return row_dot_x2_avx512(matrix, t, x0, x1, n, r, out0, out1);
  *out0 = weight_row_dot(matrix, t, x0, n, r);
  *out1 = weight_row_dot(matrix, t, x1, n, r);
}

void weight_row_dot_x4(const void* matrix, GgmlType t, const float* const* x, int32_t n, uint64_t r, float* out) {
  const uint32_t features = tembrisol_cpu_features();
  if ((features & kCpuAvx512) && n % 256 == 0 && is_multi_vector_type(t))
    return row_dot_x4_avx512(matrix, t, x, n, r, out);
  if ((features & kCpuAvx2) && ((n % 256 == 0 && is_multi_vector_type(t)) || (t == GgmlType::NVFP4 && n % 64 == 0)))
    return row_dot_x4_avx2(matrix, t, x, n, r, out);
  // iq_row_dot_multi_avx2 returns false for cases it does not take, which then fall to two pairs.
  if ((features & kCpuAvx2) && iq_row_dot_multi_avx2(matrix, t, x, 4, n, r, out)) return;
  weight_row_dot_x2(matrix, t, x[0], x[1], n, r, &out[0], &out[1]);
  weight_row_dot_x2(matrix, t, x[2], x[3], n, r, &out[2], &out[3]);
}

void weight_row_dot_x8(const void* matrix, GgmlType t, const float* const* x, int32_t n, uint64_t r, float* out) {
  const uint32_t features = tembrisol_cpu_features();
  if ((features & kCpuAvx512) && n % 256 == 0 && is_multi_vector_type(t))
    return row_dot_x8_avx512(matrix, t, x, n, r, out);
  if ((features & kCpuAvx2) && iq_row_dot_multi_avx2(matrix, t, x, 8, n, r, out)) return;
  weight_row_dot_x4(matrix, t, x, n, r, out);
  weight_row_dot_x4(matrix, t, x + 4, n, r, out + 4);
}

// count 8 takes the eight-vector dot, while any other count goes by fours. For count 7: one four
// (0..3), a pair (4, 5), then a single (6); count 16 makes four fours, and count 0 writes nothing.
void weight_row_dot_multi(const void* matrix, GgmlType t, const float* const* inputs, int32_t first, int32_t count,
                          int32_t n, uint64_t r, float* outputs) {
  const float* const* x = inputs + first;
  if (count == 8) return weight_row_dot_x8(matrix, t, x, n, r, outputs);
  int32_t i = 0;
  for (; i + 4 <= count; i += 4) weight_row_dot_x4(matrix, t, x + i, n, r, outputs + i);
  if (i + 2 <= count) {
    weight_row_dot_x2(matrix, t, x[i], x[i + 1], n, r, &outputs[i], &outputs[i + 1]);
    i += 2;
  }
  if (i < count) outputs[i] = weight_row_dot(matrix, t, x[i], n, r);
}

void weight_rows_dot(const void* matrix, GgmlType t, const float* x, int32_t n, uint64_t r, int32_t count,
                     float* out) {
  // One to four rows gather their addresses for weight_rows_dot_at; other counts dot row by row,
  // and zero or negative counts write nothing.
  if (count >= 1 && count <= 4) {
    const uint8_t* rows[4];
    for (int32_t i = 0; i < count; ++i) rows[i] = weight_row_address(matrix, t, n, r + static_cast<uint64_t>(i));
    return weight_rows_dot_at(rows, t, x, n, count, out);
  }
  for (int32_t i = 0; i < count; ++i) out[i] = weight_row_dot(matrix, t, x, n, r + static_cast<uint64_t>(i));
}

void weight_rows_dot_at(const uint8_t* const* rows, GgmlType t, const float* x, int32_t n, int32_t count,
                        float* out) {
  // The same kernels and conditions as weight_row_dot, several rows a pass.
  if (is_multi_vector_type(t) && n % 256 == 0 && count >= 1 && count <= 4) {
    const uint32_t features = tembrisol_cpu_features();
    if (features & kCpuAvx512) return rows_at_dot_avx512(rows, t, x, n, count, out);
    if (features & kCpuAvx2) return rows_at_dot_avx2(rows, t, x, n, count, out);
  }
  // rows[i] already points at its row start, hence row index 0.
  for (int32_t i = 0; i < count; ++i) out[i] = weight_row_dot(rows[i], t, x, n, 0);
}

void weight_row_pair_dot(const void* gate, const void* up, GgmlType t, const float* x, int32_t n, uint64_t r,
                         float* out_gate, float* out_up) {
  // On AVX-512, with the type and width matching, the pair kernel receives both row addresses in
  // one call; every other case makes two single-row dots.
  if (tembrisol_cpu_features() & kCpuAvx512) {
    const bool take = (t == GgmlType::Q8_0 && n % 32 == 0) ||
                      ((t == GgmlType::Q4_K || t == GgmlType::Q5_K || t == GgmlType::Q6_K) && n % 256 == 0) ||
                      (t == GgmlType::IQ2_XS && n % 256 == 0 && iq_avx512_enabled());
    if (take) {
      return row_pair_dot_avx512(weight_row_address(gate, t, n, r), weight_row_address(up, t, n, r), t, x, n,
                                 out_gate, out_up);
    }
  }
  *out_gate = weight_row_dot(gate, t, x, n, r);
  *out_up = weight_row_dot(up, t, x, n, r);
}

void f32_rows_dot_vectors(const float* rows, int32_t m, const float* const* vectors, int32_t k, int32_t n,
                          float* out) {
  // Sizes of 5 or more that are multiples of 4 split into groups of 4 rows with outputs offset by
  // g * k. The inner calls, with m = 4, do not split again. For m = 8 this gives two calls; m = 6
  // is not split.
  if (m >= 5 && m % 4 == 0) {
    for (int32_t g = 0; g < m; g += 4)
      f32_rows_dot_vectors(rows + static_cast<int64_t>(g) * n, 4, vectors, k, n, out + static_cast<int64_t>(g) * k);
    return;
  }
  const uint32_t features = tembrisol_cpu_features();
  if ((features & kCpuAvx512) && n % 32 == 0) return f32_rows_dot_vectors_avx512(rows, m, vectors, k, n, out);
  if ((features & kCpuAvx2) && n % 16 == 0) return f32_rows_dot_vectors_avx2(rows, m, vectors, k, n, out);
  // Scalar path: out is row-major, row i holding its k dots.
  for (int32_t i = 0; i < m; ++i) {
    const float* row = rows + static_cast<int64_t>(i) * n;
    for (int32_t j = 0; j < k; ++j) {
      float sum = 0.0f;
      for (int32_t c = 0; c < n; ++c) sum += row[c] * vectors[j][c];
      out[static_cast<int64_t>(i) * k + j] = sum;
    }
  }
}

}  // namespace tembrisol::v2
