// The qwen4exp blocks of the decode (one sequence or a batch). The residual of a qwen4exp
// model is a set of hyper-connection streams: a mixer reads them into the
// block input of each token mixer and FFN (hc_mix_step), each block's output
// is injected back into every stream with its own weight (hc_inject_block),
// and layers with a per-layer embedding add the gated, convolved table rows
// of the token to the streams first (ple_step). Global attention
// layers may attend only to the cache rows of the best-scoring blocks
// (qsa_token_selection).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/forward/decode_blocks.h"

namespace tembrisol::v2 {

// The three tensors of one hyper-connection mixer; inject is -1 for the
// output mixer.
struct HcMixTensors {
  int64_t norm = -1;
  int64_t down = -1;
  int64_t up = -1;
  int64_t inject = -1;
};

// The mixer before a layer's token mixer (second = false) or before its FFN.
HcMixTensors layer_mix_tensors(const NativeRuntime& rt, const LayerPlan& plan, bool ffn);
// The output mixer that stands for the final norm.
HcMixTensors output_mix_tensors(const NativeRuntime& rt);

// Streams normalised per stream, projected down to the mix coefficients,
// SiLU(x / streams), projected up; normed = the mean over the streams of
// sigmoid(up) x normalised stream; the inject logits when the mixer has them.
void hc_mix_step(DecodeBatch batch, const HcMixTensors& t);
// stream s += 2 sigmoid(inject_s / streams) x block output.
void hc_inject_block(DecodeContext& ctx, const float* block_output);
// The per-layer embedding of the token (its staged rows in ple_rows) added
// to the streams: a gated value and the dilated causal convolution of it.
void ple_step(DecodeBatch batch, size_t layer);
// The copy of the embedded token into every stream.
void hc_init_block(DecodeContext& ctx);

// The sparse-attention indexer of one eligible layer at the context's
// position: stores the token's index key (and a completed block's key), and,
// when the budget no longer holds every complete block, scores the blocks
// and uploads the selected cache rows to ctx.buf.qsa_slots. Returns their
// count; 0 keeps the dense attention.
int32_t qsa_token_selection(DecodeContext& ctx, size_t layer);

// The width of the mix coefficients and the stream count, checked against
// the model's tensors; throws naming the tensor on a mismatch.
void check_qwen4exp_geometry(const NativeRuntime& rt);

}  // namespace tembrisol::v2
