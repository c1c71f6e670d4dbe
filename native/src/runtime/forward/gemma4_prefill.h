// The Gemma 4 prefill: a chunk of consecutive prompt tokens through every
// layer at once, with the decode step's arithmetic batched over rows: the
// rows twins of the per-token kernels, an int8 tile product for the Q4_0
// projections, one attention launch per chunk on global layers, and the
// routed experts of the whole chunk on the CPU. It stores every row's keys
// and values and advances the position; it produces no logits.
//
// Switches (each read once): TEMBRISOL_GEMMA_ROWS_KERNELS "0" runs every
// kernel once per row (then neither the tile product nor chunk attention),
// TEMBRISOL_GEMMA_MMQ "0" keeps the f32 row products,
// TEMBRISOL_GEMMA_PREFILL_ATTENTION "0" attends row by row through the ring
// kernels; TEMBRISOL_KERNEL_PROFILE "1" prints a per-kernel report of every
// chunk.
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Runs `rows` tokens at the live position; appends them to the live
// sequence and updates the token, forward-time and prefill counters. Throws
// with a "native Gemma 4 ..." text; after a throw the position and the live
// token list are unchanged.
void gemma4_prefill_rows(NativeRuntime& rt, const uint32_t* tokens, int32_t rows);

// Whether a layer of the runtime attends a chunk in one launch, and with
// which kernel (null: row by row through the ring kernels).
const char* gemma4_chunk_attention_kernel(const NativeRuntime& rt, const LayerPlan& plan);

}  // namespace tembrisol::v2
