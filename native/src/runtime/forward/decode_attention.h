// Decode attention of one query token over one sequence's cache: the kernel
// names by cache type and head width, the split-size and cuBLAS gates, and
// the fixed orders in which the decode forwards try the paths (tensor-core
// and grouped-rows tiles per KV head, cuBLAS over a 16-bit cache, fused
// per-head tiles with a merge, and the two-kernel serial ring). A refused
// path is never an error: the order falls through to the next one.
#pragma once

#include <cstdint>

#include "runtime/forward/launch_wrappers.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The operands of one call. The score scratch holds heads x context floats;
// the tiled paths write their partial records into it.
struct DecodeAttentionArgs {
  const float* query = nullptr;      // heads x head_dim
  void* query_staging = nullptr;     // 16-bit copy for the cuBLAS paths
  const void* k_cache = nullptr;
  const void* v_cache = nullptr;
  float* scores = nullptr;
  float* output = nullptr;           // heads x head_dim
  int32_t heads = 0;
  int32_t kv_heads = 0;
  int32_t head_dim = 0;
  int32_t tokens = 0;    // attended tokens
  int32_t capacity = 0;  // ring rows per KV head
  int32_t first = 0;     // ring row of logical token 0
  float scale = 1.0f;
};

// Kernel-name selectors (null when the path has no kernel for the types).
const char* fused_tiles_kernel_name(const NativeRuntime& rt, int32_t width);
const char* fused_merge_kernel_name(const NativeRuntime& rt, int32_t width);
const char* gqa_mma_kernel_name(const NativeRuntime& rt, int32_t head_dim, int32_t heads,
                                int32_t kv_heads, int32_t split);
// The grouped-rows tiles of the single-token decode (head width 256, groups
// of 4 or 8; TEMBRISOL_GQA_ATTENTION "0" turns them off).
const char* gqa_rows_kernel_name(const NativeRuntime& rt, int32_t head_dim, int32_t heads,
                                 int32_t kv_heads, int32_t split);
const char* indexed_scores_kernel_name(const NativeRuntime& rt);
const char* indexed_values_kernel_name(const NativeRuntime& rt);
const char* ring_scores_kernel_name(const NativeRuntime& rt);
const char* ring_values_kernel_name(const NativeRuntime& rt);

// 256 or 512 tokens per tile when the tiles fit the score scratch, else 0.
int32_t attention_split_size(const NativeRuntime& rt, int32_t tokens);
bool cublas_attention_allowed(const NativeRuntime& rt, int32_t tokens, int32_t first, int32_t capacity);
int32_t cublas_attention_min_tokens();
// cuBLAS can run here: never on the CPU backend; on a GPU once it has loaded.
bool cublas_attention_available();
bool turbo_fused_attention_disabled();

// The path order of the V2-Avoziri attention layers: profiled (single token)
// and unprofiled (several sequences).
void dispatch_decode_attention(NativeRuntime& rt, StreamHolder& holder, const DecodeAttentionArgs& a);
void dispatch_batch_decode_attention(NativeRuntime& rt, const DecodeAttentionArgs& a);

// The order of the single-token decode's ordinary attention layers. With
// `selected` > 0 the indexed kernels attend the cache rows of `slots` only.
void single_token_decode_attention(NativeRuntime& rt, StreamHolder& holder, const DecodeAttentionArgs& a,
                                   const int32_t* slots = nullptr, int32_t selected = 0);
// The multi-sequence decode's order for one sequence: the same paths without
// the tensor-core step, unprofiled and without path lines.
void batch_decode_attention(NativeRuntime& rt, const DecodeAttentionArgs& a, const int32_t* slots = nullptr,
                            int32_t selected = 0);

}  // namespace tembrisol::v2
