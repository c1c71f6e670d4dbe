// The routed experts of a block of token rows on the host. Assignments
// (row, rank) are grouped by expert so that each expert's weight rows are
// read once for all the rows routed to it: a gate/up stage and a down stage
// over (expert, 16-row tile) items, then a combine of each row's weighted
// expert outputs:
//   out[r][i] = sum over ranks k with a weight that is not 0, in k order, of
//               sd_e x w(r, k) x (down_e row i . h(r, k)),
//   h(r, k)   = silu(sg_e (gate_e . x_r)) x (up_e . x_r) x su_e.
// A weight of 0 (or -0) marks a route served elsewhere: it is neither
// computed nor tested.
#pragma once

#include <cstdint>

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// ids, weights: rows x top_k, assignment a = row x top_k + k. x: rows x H.
// hidden: rows x top_k x F scratch; partial: rows x top_k x H scratch; out:
// rows x H, overwritten. Throws before any work "native CPU batched MoE shape
// is unsupported" (rows outside 1..4096, top_k outside 1..256),
// "unsupported native CPU expert quantization: <id>", "native CPU batched
// MoE selected an invalid expert".
void cpu_moe_rows(NativeRuntime& rt, const LayerPlan& plan, const int32_t* ids, const float* weights, int32_t rows,
                  int32_t top_k, const float* x, float* hidden, float* partial, float* out);

}  // namespace tembrisol::v2
