// The attention mixers of the Laguna, Muse Glimmer and V2-Avoziri layers,
// for the single-token decode and the multi-sequence decode alike. Each uses the layer's own geometry: projections of
// `normed`, the family's query/key preparation, the KV stores, attention over
// the cache, the family's output gate, the output projection, and
// next_hidden = output + hidden.
#pragma once

#include <cstddef>

#include "runtime/forward/decode_attention.h"
#include "runtime/forward/decode_blocks.h"

namespace tembrisol::v2 {

// The token's KV row at the layer's ring slot: the stores of `keys` and
// `values` (kv heads x head_dim each) into the layer's caches, and the
// attention arguments over the attended range (the window's, else every
// position so far); the caller sets the query and output.
DecodeAttentionArgs store_kv_and_range(DecodeContext& ctx, const LayerPlan& plan, size_t layer, const float* keys,
                                       const float* values);

// The attention mixer of the runtime's family (the Qwen gated attention for
// Qwen3, Qwen3.5 and qwen4exp) for every sequence of the batch.
void family_attention_step(DecodeBatch batch, size_t layer);

// Muse Glimmer: per-head norms and adjacent-pair rotation (none on the
// full-attention layers), the serial ring attention, the per-channel sigmoid
// gate, the block output normalised before the residual.
void muse_attention_step(DecodeBatch batch, size_t layer);

// Laguna: per-head norms and half-split rotation with the YaRN-corrected
// angle on full-attention layers, the serial ring attention, one softplus gate
// per head.
void laguna_attention_token_step(DecodeContext& ctx, size_t layer);

// V2-Avoziri: half-split rotation without norms, values from the V
// projection or from the value experts (each sequence's own), the decode
// attention path order, an optional per-channel base-2 softplus gate.
void k2_attention_step(DecodeBatch batch, size_t layer);

// The Muse Glimmer sandwich norms of a block's output (attention and FFN),
// in place, with a fixed epsilon: the rows forward uses the same, so a
// prompt chunk and token-by-token decoding agree.
inline constexpr float kMuseBlockNormEpsilon = 1e-8f;
void muse_norm_in_place(DecodeContext& ctx, float* buffer, int64_t weights);

// The residual norm over the hidden state: "rms_norm", or for V2-Avoziri the
// grouped "qwen4_group_rms" with the model's group count (4 when unset).
int32_t k2_norm_groups(const NativeRuntime& rt);

}  // namespace tembrisol::v2
