// The 16-bit detour of prompt attention over a q8_0 or TurboQuant cache: the
// layer's K and V rows of positions 0 .. end - 1 are widened into contiguous
// f16 copies ([kv head][token][head_dim], first 0, capacity = tokens) in the
// runtime's turbo staging area, so that a 16-bit attention can read them. A
// TurboQuant cache stays in its rotated domain: the query rows are rotated
// into it here and the caller rotates the attention output back.
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// 0 declined (nothing launched); 1 a q8_0 cache was widened; 2 a turbo cache
// was widened and the rows x heads query vectors rotated in place. On 1 and
// 2 the staging addresses of the K and V copies are written out. A q8_0 cache
// is taken only with `q8_allowed`.
int turbo_prefill_attention(NativeRuntime& rt, const LayerPlan& plan, float* queries, const void* k_cache,
                            const void* v_cache, int32_t heads, int32_t kv_heads, int32_t head_dim, int32_t rows,
                            uint64_t past_tokens, bool q8_allowed, void** k_copy, void** v_copy);

}  // namespace tembrisol::v2
