// The tiled GPU prefill of a Bailing slot: a prompt in chunks of up to
// prefill_rows tokens, each layer as rows kernels over the whole chunk, with
// routing on the device; only the last position's logits come back.
#pragma once

#include <cstdint>

#include "bailing/gpu_state.h"

namespace tembrisol::v2 {

// Whether a multi-token eval may take the tiled prefill: every routed
// layer's experts are Q6_K and every projection it runs has a rows kernel
// (else the eval goes token by token or to the host).
bool bailing_tiled_prefill_applies(const BailingRuntime& runtime);

// The rows kernel of one projection type, or null when the tiled prefill has
// none for it.
const char* bailing_prefill_rows_kernel(GgmlType type) noexcept;

}  // namespace tembrisol::v2
