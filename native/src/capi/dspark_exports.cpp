// DSpark drafter exports: creation, release, reset and the cached-row read,
// feature fusion and injection, block attention and the two layer stages,
// the block decode and the token heads.
#include <cstdint>
#include <stdexcept>

#include "capi/guard.h"
#include "deepseek4/dspark_attention.h"
#include "deepseek4/dspark_decode.h"
#include "deepseek4/dspark_fusion.h"
#include "deepseek4/dspark_heads.h"
#include "deepseek4/dspark_runtime.h"
#include "errors/arguments.h"
#include "tembrisol.h"

using tembrisol::v2::capi_guard;

TEMBRISOL_API int tembrisol_v2_dspark_runtime_create(const TembrisolV2Model* sidecar, uint32_t context, DsparkRuntime** out) {
  return capi_guard([&] {
    // Only out is checked; sidecar and context go to create_dspark_runtime as given, and *out is
    // written only when that call returns.
    tembrisol::v2::check_arguments("DSpark model, context and output are required", {{out == nullptr, "out is null"}});
    *out = tembrisol::v2::create_dspark_runtime(sidecar, context);
    return 0;
  });
}

TEMBRISOL_API void tembrisol_v2_dspark_runtime_free(DsparkRuntime* runtime) {
  // Returns void, so the caller cannot learn whether the release failed.
  tembrisol::v2::capi_swallow([&] { tembrisol::v2::destroy_dspark_runtime(runtime); });
}

TEMBRISOL_API int tembrisol_v2_dspark_runtime_reset(DsparkRuntime* runtime) {
  return capi_guard([&] {
    // The runtime pointer is not checked here but is passed straight through.
    tembrisol::v2::reset_dspark_runtime(runtime);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_dspark_cached(const DsparkRuntime* runtime, int layer, int position, float* output, uint64_t count) {
  return capi_guard([&] {
    // No argument is checked here: runtime, layer, position and the float count of output all go
    // straight to read_dspark_cached.
    tembrisol::v2::read_dspark_cached(runtime, layer, position, output, count);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_dspark_encode(const TembrisolV2Model* sidecar, const float* features, uint64_t feature_count, float* output, uint64_t capacity) {
  return capi_guard([&] {
    // Works from the sidecar model alone, so it needs no runtime and touches no runtime state.
    tembrisol::v2::dspark_encode(sidecar, features, feature_count, output, capacity);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_dspark_inject(DsparkRuntime* runtime, const float* row, int width) {
  return capi_guard([&] {
    tembrisol::v2::dspark_inject(runtime, row, width);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_dspark_attention(DsparkRuntime* runtime, uint32_t layer, const float* queries, const float* block_kv, uint32_t block_length, float* output, uint64_t capacity) {
  return capi_guard([&] {
    // Takes an unsigned layer plus a separate block_kv buffer, whereas the two stage exports below
    // take a signed layer and only one input.
    tembrisol::v2::dspark_attention(runtime, layer, queries, block_kv, block_length, output, capacity);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_dspark_attention_stage(DsparkRuntime* runtime, int layer, const float* input, int block_length, float* output, uint64_t capacity) {
  return capi_guard([&] {
    tembrisol::v2::dspark_attention_stage(runtime, layer, input, block_length, output, capacity);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_dspark_ffn_stage(DsparkRuntime* runtime, int layer, const float* input, int block_length, float* output, uint64_t capacity) {
  return capi_guard([&] {
    tembrisol::v2::dspark_ffn_stage(runtime, layer, input, block_length, output, capacity);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_dspark_decode_hidden(DsparkRuntime* runtime, const float* hidden, int block_length, float* collapsed, float* normed, uint64_t capacity) {
  return capi_guard([&] {
    // A single capacity is passed for both output buffers, collapsed and normed.
    tembrisol::v2::dspark_decode_hidden(runtime, hidden, block_length, collapsed, normed, capacity);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_dspark_heads(const TembrisolV2Model* sidecar, const float* base_logits, const float* hidden, int block_length, int anchor, float* logits, float* confidences, int32_t* tokens) {
  return capi_guard([&] {
    // Unlike the other exports here, this one takes no capacity, so no size for logits,
    // confidences or tokens is passed through.
    tembrisol::v2::dspark_heads(sidecar, base_logits, hidden, block_length, anchor, logits, confidences, tokens);
    return 0;
  });
}
