// The cuBLAS detour of decode attention over a TurboQuant cache: the window's
// K and V rows are widened into contiguous f16 copies in the turbo staging
// area, the query is rotated into the cache's domain, a 16-bit cuBLAS
// attention runs over the copies and the output is rotated back. It pays off
// only on long windows; anywhere it does not fit it declines with a reason
// before launching or rotating anything, and the fused turbo tiles or the
// turbo ring kernels take the step.
#pragma once

#include "runtime/forward/decode_attention.h"

namespace tembrisol::v2 {

// The reason the detour cannot serve this call (a constant text), or null
// when it can. Nothing is launched.
const char* turbo_cublas_decline(const NativeRuntime& rt, const DecodeAttentionArgs& a);

// True when it computed the attention output (the query is then left
// rotated); false when it declined, with nothing launched. TEMBRISOL_TURBO_DIAG
// prints a changed decline reason and the first engagement.
bool turbo_cublas_attention(NativeRuntime& rt, const DecodeAttentionArgs& a);

}  // namespace tembrisol::v2
