// Attention operator exports. Unguarded: GpuStatus codes, nothing escapes,
// the thread's text is left alone.
#include "backend/ops/attention_ops.h"
#include "capi/guard.h"
#include "tembrisol.h"

using namespace tembrisol::v2;

TEMBRISOL_API int tembrisol_gpu_attention(const float* query, const float* keys, const float* values, float* output,
                                          int heads, int kv_heads, int head_dim, int tokens, float scale) {
  // Passes tokens as the capacity too, so the keys and values span exactly tokens positions.
  // capi_status turns the operator's outcome into the returned code.
  return capi_status([&] {
    return attention_portable(query, keys, values, output, heads, kv_heads, head_dim, tokens, tokens, scale);
  });
}

TEMBRISOL_API int tembrisol_gpu_attention_cache(const float* query, const float* keys, const float* values,
                                                float* output, int heads, int kv_heads, int head_dim, int tokens,
                                                int capacity, float scale) {
  // Same operator with a separate capacity, so the cache buffers may hold more positions than the
  // tokens attended to.
  return capi_status([&] {
    return attention_portable(query, keys, values, output, heads, kv_heads, head_dim, tokens, capacity, scale);
  });
}

TEMBRISOL_API int tembrisol_gpu_kv_append(const float* current_keys, const float* current_values, float* cache_keys,
                                          float* cache_values, int kv_heads, int head_dim, int position,
                                          int capacity) {
  // The keys, values, cache buffers, position and capacity all pass unchanged to
  // kv_append_portable.
  return capi_status([&] {
    return kv_append_portable(current_keys, current_values, cache_keys, cache_values, kv_heads, head_dim, position,
                              capacity);
  });
}

TEMBRISOL_API int tembrisol_gpu_attention_16bit_cublas(int element_type, const float* query, void* query16,
                                                       const void* keys, const void* values, void* scores,
                                                       float* output, void* stream, int heads, int kv_heads,
                                                       int head_dim, int tokens, int capacity, int first,
                                                       float scale) {
  // element_type names the 16-bit element format used by query16, keys and values; the F16 export
  // below fixes it at 1. stream crosses as an untyped pointer.
  return capi_status([&] {
    return attention_16bit_cublas(element_type, query, query16, keys, values, scores, output, stream, heads,
                                  kv_heads, head_dim, tokens, capacity, first, scale);
  });
}

TEMBRISOL_API int tembrisol_gpu_attention_f16_cublas(const float* query, void* query16, const void* keys,
                                                     const void* values, void* scores, float* output, void* stream,
                                                     int heads, int kv_heads, int head_dim, int tokens, int capacity,
                                                     int first, float scale) {
  // Calls the general export directly rather than the operator, so the status is produced once, by
  // that export's capi_status.
  return tembrisol_gpu_attention_16bit_cublas(1, query, query16, keys, values, scores, output, stream, heads,
                                              kv_heads, head_dim, tokens, capacity, first, scale);
}

TEMBRISOL_API int tembrisol_gpu_attention_prefill_cublas(int element_type, const float* queries, const float* gates,
                                                         const void* keys, const void* values, void* packed,
                                                         float* scores, void* probabilities, float* accumulator,
                                                         float* state, float* output, void* stream, int heads,
                                                         int kv_heads, int head_dim, int rows, int capacity,
                                                         int base_position, int tile_rows, int key_block,
                                                         float scale, int gate) {
  // Every argument passes unchanged to attention_prefill_cublas. That includes the caller's work
  // buffers packed, scores, probabilities, accumulator and state, and the gates pointer with its
  // gate argument.
  return capi_status([&] {
    return attention_prefill_cublas(element_type, queries, gates, keys, values, packed, scores, probabilities,
                                    accumulator, state, output, stream, heads, kv_heads, head_dim, rows, capacity,
                                    base_position, tile_rows, key_block, scale, gate);
  });
}
