// Model-level forms of single operators and three block steps chained from
// them (norm and Q4 projection, the same with a residual, a whole attention
// step over an f32 cache). Unguarded: they return the first failing
// operator's GpuStatus, -3 for a geometry that cannot work, and never touch
// the thread's text.
#include <climits>
#include <cmath>
#include <cstdint>

#include "capi/guard.h"
#include "tembrisol.h"

namespace {

// normed is both the output of the norm and the input of the projection; the norm covers columns
// elements, and the projection gives rows outputs.
int norm_and_project(const float* input, const float* norm_weights, float* normed, const void* nibbles,
                     const uint16_t* scales, float* output, int rows, int columns, float epsilon,
                     int one_centered) {
  const int status = tembrisol_gpu_rms_norm(input, norm_weights, normed, columns, epsilon, one_centered);
  if (status != 0) return status;
  // A null stream is passed, so the projection is not tied to any stream the caller created.
  return tembrisol_gpu_q4_matvec(nibbles, scales, normed, output, nullptr, rows, columns);
}

}  // namespace

TEMBRISOL_API int tembrisol_v2_gpu_attention(const float* query, const float* keys, const float* values,
                                             float* output, int heads, int kv_heads, int head_dim, int tokens,
                                             float scale) {
  // A direct pass-through, like the two exports below, so its status is the operator's own status.
  return tembrisol_gpu_attention(query, keys, values, output, heads, kv_heads, head_dim, tokens, scale);
}

TEMBRISOL_API int tembrisol_v2_gpu_q4_matvec(const void* nibbles, const uint16_t* scales, const float* vector,
                                             float* output, void* stream, int rows, int columns) {
  return tembrisol_gpu_q4_matvec(nibbles, scales, vector, output, stream, rows, columns);
}

TEMBRISOL_API int tembrisol_v2_gpu_rms_norm(const float* input, const float* weights, float* output, int elements,
                                            float epsilon, int one_centered) {
  return tembrisol_gpu_rms_norm(input, weights, output, elements, epsilon, one_centered);
}

TEMBRISOL_API int tembrisol_v2_gpu_dense_projection(const float* input, const float* norm_weights, float* normed,
                                                    const void* nibbles, const uint16_t* scales, float* output,
                                                    int rows, int columns, float epsilon, int one_centered) {
  return norm_and_project(input, norm_weights, normed, nibbles, scales, output, rows, columns, epsilon,
                          one_centered);
}

TEMBRISOL_API int tembrisol_v2_gpu_dense_residual(const float* input, const float* norm_weights, float* normed,
                                                  const void* nibbles, const uint16_t* scales, float* output,
                                                  int rows, int columns, float epsilon, int one_centered) {
  // The residual adds input, which has columns elements, to output, which has rows; for example,
  // 4096 by 4096 goes ahead, while 4096 rows by 11008 columns returns -3 before any work is done.
  if (rows != columns) return -3;
  const int status =
      norm_and_project(input, norm_weights, normed, nibbles, scales, output, rows, columns, epsilon, one_centered);
  if (status != 0) return status;
  // output becomes output plus 1.0 times input over rows elements.
  return tembrisol_gpu_scaled_add(output, input, 1.0f, rows);
}

TEMBRISOL_API int tembrisol_v2_gpu_decoder_attention_step(
    const float* input, const float* norm_weights, float* normed, const void* qkv_nibbles,
    const uint16_t* qkv_scales, float* qkv, float* cache_keys, float* cache_values, float* attention_output,
    const void* output_nibbles, const uint16_t* output_scales, float* output, int hidden, int heads, int kv_heads,
    int head_dim, int position, int capacity, float epsilon, int one_centered) {
  // heads must be a whole multiple of kv_heads so that each KV head serves the same number of
  // query heads, and position must be below capacity so the append stays inside the cache.
  if (heads <= 0 || kv_heads <= 0 || heads % kv_heads != 0 || head_dim <= 0 || position < 0 ||
      position >= capacity) {
    return -3;
  }
  // The fused QKV width must fit the operators' int sizes.
  const int64_t query_width = static_cast<int64_t>(heads) * head_dim;
  const int64_t kv_width = static_cast<int64_t>(kv_heads) * head_dim;
  const int64_t qkv_rows = query_width + 2 * kv_width;
  if (qkv_rows > INT_MAX) return -3;

  int status = tembrisol_gpu_rms_norm(input, norm_weights, normed, hidden, epsilon, one_centered);
  if (status != 0) return status;
  status = tembrisol_gpu_q4_matvec(qkv_nibbles, qkv_scales, normed, qkv, nullptr, static_cast<int>(qkv_rows), hidden);
  if (status != 0) return status;
  // qkv holds the query, then the key, then the value.
  const float* query = qkv;
  // With a null qkv, key and value stay null instead of being offset from a null pointer.
  const float* key = qkv == nullptr ? nullptr : qkv + query_width;
  const float* value = qkv == nullptr ? nullptr : qkv + query_width + kv_width;
  // The new key and value are written into cache slot position before attention reads the cache.
  status = tembrisol_gpu_kv_append(key, value, cache_keys, cache_values, kv_heads, head_dim, position, capacity);
  if (status != 0) return status;
  // For a head_dim of 128, this scale is about 0.0884.
  const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  // position + 1 tokens are attended, so the entry appended just above is included.
  status = tembrisol_gpu_attention_cache(query, cache_keys, cache_values, attention_output, heads, kv_heads,
                                         head_dim, position + 1, capacity, scale);
  if (status != 0) return status;
  // The output projection maps query_width inputs back to hidden outputs.
  status = tembrisol_gpu_q4_matvec(output_nibbles, output_scales, attention_output, output, nullptr, hidden,
                                   static_cast<int>(query_width));
  if (status != 0) return status;
  // Adds the step's input back onto the projected output as the residual.
  return tembrisol_gpu_scaled_add(output, input, 1.0f, hidden);
}
