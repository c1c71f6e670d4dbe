// The weight-row dispatchers: choose a kernel family from the CPU feature
// word, the type and the width; everything else takes the scalar path.
#include <cstdlib>

#include "quant/cpu_features.h"
#include "quant/f32_dots.h"
#include "quant/row_kernels.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

std::atomic<uint64_t> scalar_decode_type_mask{0};

bool iq_avx512_enabled() noexcept {
  static const bool enabled = [] {
    const char* env = std::getenv("TEMBRISOL_IQ_AVX512");
    return !(env != nullptr && env[0] == '0');
  }();
  return enabled;
}

const uint8_t* weight_row_address(const void* matrix, GgmlType t, int32_t n, uint64_t r) noexcept {
  const GgmlTypeTraits* traits = ggml_type_traits(t);
  const auto* base = static_cast<const uint8_t*>(matrix);
  if (traits == nullptr) return base;
  const int64_t blocks = n / static_cast<int32_t>(traits->block_values);
  return base + r * static_cast<uint64_t>(blocks) * traits->block_bytes;
}

void decode_row_f32(const void* matrix, GgmlType t, int32_t n, uint64_t r, float* out) {
  const auto id = static_cast<uint32_t>(t);
  if (id < 64) scalar_decode_type_mask.fetch_or(uint64_t{1} << id, std::memory_order_relaxed);
  decode_row_scalar(matrix, t, n, r, out);
}

float weight_row_dot(const void* matrix, GgmlType t, const float* x, int32_t n, uint64_t r) {
  const uint32_t features = tembrisol_cpu_features();
  if (t == GgmlType::F32) {
    const float* row = reinterpret_cast<const float*>(weight_row_address(matrix, t, n, r));
    float out = 0.0f;
    if ((features & kCpuAvx512) && n % 32 == 0) {
      f32_dot_vectors_avx512(row, &x, 1, n, &out);
      return out;
    }
    if ((features & kCpuAvx2) && n % 16 == 0) {
      f32_dot_vectors_avx2(row, &x, 1, n, &out);
      return out;
    }
  }
  return weight_row_dot_scalar(matrix, t, x, n, r);
}

void weight_row_dot_x2(const void* matrix, GgmlType t, const float* x0, const float* x1, int32_t n, uint64_t r,
                       float* out0, float* out1) {
  *out0 = weight_row_dot(matrix, t, x0, n, r);
  *out1 = weight_row_dot(matrix, t, x1, n, r);
}

void weight_row_dot_x4(const void* matrix, GgmlType t, const float* const* x, int32_t n, uint64_t r, float* out) {
  weight_row_dot_x2(matrix, t, x[0], x[1], n, r, &out[0], &out[1]);
  weight_row_dot_x2(matrix, t, x[2], x[3], n, r, &out[2], &out[3]);
}

void weight_row_dot_x8(const void* matrix, GgmlType t, const float* const* x, int32_t n, uint64_t r, float* out) {
  weight_row_dot_x4(matrix, t, x, n, r, out);
  weight_row_dot_x4(matrix, t, x + 4, n, r, out + 4);
}

void weight_rows_dot(const void* matrix, GgmlType t, const float* x, int32_t n, uint64_t r, int32_t count,
                     float* out) {
  for (int32_t i = 0; i < count; ++i) out[i] = weight_row_dot(matrix, t, x, n, r + static_cast<uint64_t>(i));
}

void weight_row_pair_dot(const void* gate, const void* up, GgmlType t, const float* x, int32_t n, uint64_t r,
                         float* out_gate, float* out_up) {
  *out_gate = weight_row_dot(gate, t, x, n, r);
  *out_up = weight_row_dot(up, t, x, n, r);
}

void f32_rows_dot_vectors(const float* rows, int32_t m, const float* const* vectors, int32_t k, int32_t n,
                          float* out) {
  if (m >= 5 && m % 4 == 0) {
    for (int32_t g = 0; g < m; g += 4)
      f32_rows_dot_vectors(rows + static_cast<int64_t>(g) * n, 4, vectors, k, n, out + static_cast<int64_t>(g) * k);
    return;
  }
  const uint32_t features = tembrisol_cpu_features();
  if ((features & kCpuAvx512) && n % 32 == 0) return f32_rows_dot_vectors_avx512(rows, m, vectors, k, n, out);
  if ((features & kCpuAvx2) && n % 16 == 0) return f32_rows_dot_vectors_avx2(rows, m, vectors, k, n, out);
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
