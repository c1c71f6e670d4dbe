// The first half of a DeepSeek4 layer for one token: hyper-connection mixing,
// the low-rank query, the KV row and its window cache, the KV and indexer
// compressors, block selection, attention with sinks over window rows and
// compressed blocks, the grouped output projection, the expansion back into
// the residual copies, the feed-forward mixing and the router.
#pragma once

#include <cstdint>

#include "deepseek4/norm_rope.h"
#include "deepseek4/runtime.h"

namespace tembrisol::v2 {

// Updates layer `index`'s window cache, compressor states, compressed blocks
// and indexer keys (not its position: the caller advances that), writes
// streams_next, and leaves in `act` the feed-forward mixing weights (pre,
// post, comb), its input (normed) and the routing (expert_ids,
// expert_weights).
void deepseek4_layer_forward(Deepseek4Runtime& rt, uint32_t index, uint32_t position, uint32_t token,
                             const float* streams, float* streams_next, Deepseek4Activations& act);

// Pools compressor block `block` of a layer's ring of state rows into one row
// of `width` halves at row `block` of output: a per-column softmax over the
// block's rows (for ratio 4 also the previous block's), RMS norm times
// `norm`, the rotary tail turned at the block's first token position.
void deepseek4_compress_block(const Deepseek4Runtime& rt, const Deepseek4Layer& layer, uint32_t block,
                              uint32_t width, uint32_t state_width, const float* kv_state, const float* score_state,
                              int64_t norm, uint16_t* output);

// The rotary settings of a layer: plain for ratio 0, YaRN for compressed ones.
struct Deepseek4Rotation {
  float base = 0.0f;
  float freq_scale = 1.0f;
  RopeYarnParams yarn;
};
Deepseek4Rotation deepseek4_layer_rotation(const Deepseek4Runtime& rt, const Deepseek4Layer& layer);

}  // namespace tembrisol::v2
