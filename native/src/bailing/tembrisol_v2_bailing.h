// The small host operations of the Bailing layers: the host halves of the
// corpus kernels bailing_partial_rope, bailing_head_gate, bailing_short_conv,
// bailing_swiglu, bailing_mla_attention, the KDA recurrence and the router,
// which compute the same formulas on the device. The layer functions that
// use them are in mla_host.h, kda_host.h, moe_host.h and layer_host.h.
#pragma once

#include <cstdint>

#include "bailing/kda_gate.h"

namespace tembrisol::v2 {

// Rotates the last rope_dim channels of a row of `width` in adjacent pairs
// (2i, 2i + 1) by angle position / theta^(2i / rope_dim). Nothing when
// rope_dim is 0 or above width.
void partial_rope_norm(float* row, uint64_t width, uint64_t rope_dim, int32_t position, float theta);

// Rows of head h multiplied by sigmoid(logits[h]).
void bailing_head_gate_host(const float* logits, uint64_t heads, uint64_t v_head_dim, float* rows);

// Per channel: SiLU of the window (oldest first) and x against the taps
// (channel-major, `width` each); then x enters the window as its newest
// entry. window holds width - 1 values per channel.
void bailing_short_conv_host(const float* x, const float* taps, uint64_t channels, uint64_t width, float* window,
                             float* out);

// out = silu(g) x u, with g and u clamped to +-limit when limit > 0.
void bailing_swiglu_host(const float* gate, const float* up, uint64_t n, float limit, float* out);

// Latent attention of one query over `positions` cached latents and rope
// keys, the key/value up-projection folded into query and output. kv_b holds
// per head qk_nope key rows then v_head_dim value rows of kv_lora values.
void mla_attention_absorbed(const float* query_nope, const float* query_rope, const float* kv_b,
                            const float* latents, const float* rope_keys, uint64_t positions, uint64_t heads,
                            uint64_t qk_nope, uint64_t qk_rope, uint64_t v_head_dim, uint64_t kv_lora, float* out);

// The gated delta rule over `rows` rows in order: per head L2-normalised
// query (scaled by 1/sqrt(head_dim)) and key, per-channel decay by the gate
// form, beta = sigmoid(beta logit); advances state [head][key][value].
void bailing_kda_recurrent_host(const float* query, const float* key, const float* value, const float* gate,
                                const float* beta_logits, const float* a_log, const float* dt_bias, uint64_t rows,
                                uint64_t heads, uint64_t head_dim, float epsilon, BailingKdaGate gate_form,
                                float* state, float* out);

// Grouped sigmoid routing of one row: top_k expert ids in rank order and
// their weights (plain sigmoid probabilities, renormalised when asked, times
// weight_scale). The bias only ranks.
void bailing_route_host(const float* logits, const float* bias, uint64_t experts, uint64_t top_k, uint64_t groups,
                        uint64_t groups_used, float weight_scale, bool normalize, int32_t* ids, float* weights);

}  // namespace tembrisol::v2
