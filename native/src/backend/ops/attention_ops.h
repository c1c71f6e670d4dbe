// Attention operators over a KV cache in device memory: the portable f32
// exports (one launch of kv_attention or kv_append, either backend) and the
// cuBLAS forms over f16 or bf16 caches (GPU only), which turn the two
// products of attention into strided-batched GEMMs with one batch entry per
// KV head and small corpus glue kernels between them.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

int attention_portable(const float* query, const float* keys, const float* values, float* output, int heads,
                       int kv_heads, int head_dim, int tokens, int capacity, float scale);
int kv_append_portable(const float* current_keys, const float* current_values, float* cache_keys,
                       float* cache_values, int kv_heads, int head_dim, int position, int capacity);

// Element type 1 = f16, 2 = bf16. 0, or -1 bad type / CPU backend / bad
// argument / cuBLAS missing, -2 cublasSetStream failed, -3 glue kernel
// missing, -4 query conversion, -5 score GEMM, -6 softmax, -7 output GEMM.
int attention_16bit_cublas(int element_type, const float* query, void* query16, const void* keys,
                           const void* values, void* scores, float* output, void* stream, int heads,
                           int kv_heads, int head_dim, int tokens, int capacity, int first, float scale);

// Causal prefill in query tiles and key blocks with a running softmax.
// Codes as above up to -3, then -4 pack, -5 score GEMM, -6 block softmax,
// -7 rescale, -8 PV GEMM, -9 unpack.
int attention_prefill_cublas(int element_type, const float* queries, const float* gates, const void* keys,
                             const void* values, void* packed, float* scores, void* probabilities,
                             float* accumulator, float* state, float* output, void* stream, int heads,
                             int kv_heads, int head_dim, int rows, int capacity, int base_position,
                             int tile_rows, int key_block, float scale, int gate);

// Releases the prefill profile's events and forgets the profile (tests only).
void reset_attention_profile_for_testing();

}  // namespace tembrisol::v2
