// Value experts (MoVA) of the V2-Avoziri attention layers: the value
// projection is a routed mixture. Per row, a sigmoid router (ranked with the
// layer's value-gate bias) picks K of E stacked H x D matrices, and
//   v[t][c] = sum over the row's experts e, in rank order, of
//             w(t, e) x silu(W_e row c . x_t).
// Experts resident in the value-expert cache run in one device kernel; the
// misses run on the host and are added in; missed experts are admitted for
// later calls (once per expert per call).
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/experts/routing_state.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// One (row, rank) whose expert is not resident, in (row, rank) order.
struct ValueExpertMiss {
  int32_t row = 0;
  int32_t expert = 0;
  float weight = 0.0f;
};

// "q8_value_experts", "q4k_value_experts", "q5k_value_experts",
// "q6k_value_experts" (with "_rows" when `rows`), null for other types.
const char* value_experts_kernel_name(int32_t type, bool rows);

// v of `rows` rows of x (rows x H f32, device) into out (rows x D f32,
// device), D the layer's KV heads x head width. The caller has written the
// router logits into the value-expert workspace. admit: misses may enter
// the cache; count: usage statistics are kept; prefetch: the sequence's
// value-expert prefetch state (null for none), used for a single row to
// bring the next layer's likely value experts in. Throws the MoVA texts.
void mova_value_experts_gpu(NativeRuntime& rt, const LayerPlan& plan, int32_t layer, const float* x, float* out,
                            int32_t rows, void* route_event, bool admit, bool count,
                            ExpertPrefetchState* prefetch = nullptr);

// The host part: partial (rows x D, every value written) = the misses' sum
// over the host input rows. Refuses a value-expert type the host rows cannot
// decode before any worker starts.
void mova_value_experts_cpu(const NativeRuntime& rt, const LayerPlan& plan, const std::vector<ValueExpertMiss>& misses,
                            const float* inputs, float* partial, int32_t rows, int32_t width);

}  // namespace tembrisol::v2
