// The feed-forward half of a DeepSeek4 layer: the routed experts chosen by
// the attention half (from the device expert cache when one serves them,
// else on the host), the shared expert, and the expansion back into the
// residual copies. Routed experts stay in the model's mapping and are read
// in place.
#pragma once

#include <cstdint>
#include <vector>

#include "deepseek4/runtime.h"

namespace tembrisol::v2 {

enum class Deepseek4FfnMode { PerToken = 0, Batched = 1 };

// Per token: prefetch, cached experts, the host routed experts, then the
// shared expert and the expansion. Batched: the routed part was done by
// deepseek4_group_prefill_experts; only the shared expert and the expansion
// run. streams_next is updated in place.
void deepseek4_layer_ffn(Deepseek4Runtime& rt, uint32_t index, float* streams_next, Deepseek4Activations& act,
                         Deepseek4FfnMode mode);

// The host schedules of one token's routed experts (both add the chosen
// experts not marked in expert_done into ffn_out in k order, with the same
// row dots, so they agree bit for bit). The first spreads every chosen
// expert's rows over one team per stage; the second runs expert by expert.
void deepseek4_routed_experts_batched(Deepseek4Runtime& rt, uint32_t index, Deepseek4Activations& act);
void deepseek4_routed_experts_one_by_one(Deepseek4Runtime& rt, uint32_t index, Deepseek4Activations& act);

// For every row of a prefill chunk: ffn_out = the weighted sum of its routed
// experts, reading each active expert's rows once for all rows that chose it.
void deepseek4_group_prefill_experts(Deepseek4Runtime& rt, uint32_t index, std::vector<Deepseek4Activations>& rows,
                                     uint32_t count);

// Bytes of one expert's slice of each of the layer's three expert tensors.
uint64_t deepseek4_expert_bytes(const Deepseek4Runtime& rt, const Deepseek4Layer& layer);

// Pins the calling pool worker k to processor k of the process's list
// (modulo its length) when TEMBRISOL_DS4_AFFINITY is exactly "on" (read
// once); a thread that is not a pool worker (index 0) and threads already
// pinned are left alone.
void pin_deepseek4_expert_thread();

// The processors 0 to 63 of the process's affinity mask, ascending.
std::vector<int> list_process_cpus();

}  // namespace tembrisol::v2
