// The blocks one decoded layer is made of, apart from the routed experts:
// the norm and residual blocks, the CUDA-profile event block, the gated
// attention mixer of the Qwen families, the gated DeltaNet mixer and the
// dense FFN. A block serves a batch of sequences: the single-token decode's
// one context, or the multi-sequence decode's, whose weight products read
// each weight once for the batch while the per-sequence work (norms,
// convolution, recurrence, attention) runs sequence by sequence. Every block
// only queues device work on the stream the holders name, so a block of the
// single-token decode can be recorded into a graph.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "runtime/forward/decode_attention.h"
#include "runtime/forward/dense_projection.h"
#include "runtime/forward/launch_wrappers.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The decode workspace by role, read from the decode layout once per call.
struct DecodeBuffers {
  float* hidden = nullptr;       // the layer input
  float* next_hidden = nullptr;  // mixer output + residual, then the FFN's sum
  float* normed = nullptr;       // the current block input
  float* scratch_q = nullptr;    // query projection; later the DeltaNet read-out
  float* scratch_k = nullptr;    // key projection; later the attention output
  float* scratch_v = nullptr;    // value projection; later the gated output, ffn_out
  float* attn_scratch = nullptr; // roped queries then gates; the convolved row
  void* q8_values = nullptr;
  void* q8_scales = nullptr;
  float* router_logits = nullptr;
  int32_t* routed_ids = nullptr;
  float* routing_weights = nullptr;
  float* logits = nullptr;
  uint64_t* argmax = nullptr;
  float* scores = nullptr;  // heads x context
  // qwen4exp: the hyper-connection streams and their scratch, the staged
  // per-layer-embedding rows and the sparse-attention buffers.
  float* streams = nullptr;         // streams x hidden: the residual
  float* streams_normed = nullptr;  // streams x hidden
  float* mix_out = nullptr;         // streams x hidden
  float* mix = nullptr;             // the low-rank mix coefficients
  float* inject = nullptr;          // one inject logit (or PLE gate) per stream
  float* ple_rows = nullptr;        // the token's PLE rows
  float* qsa_query = nullptr;       // indexer heads x key length, then the raw key
  float* qsa_scores = nullptr;      // one score per complete block
  int32_t* qsa_slots = nullptr;     // the selected cache rows
};

// Points b at the roles of one decode workspace laid out by `layout` from
// `base` (the single decode's workspace, or one row of the multi-decode's).
void point_decode_buffers(const WorkspaceLayout& layout, uint8_t* base, DecodeBuffers& b);

struct DecodeContext {
  NativeRuntime* rt = nullptr;
  StreamHolder holder;
  ProjectionContext projection;
  DecodeBuffers buf;
  uint64_t position = 0;  // tokens already in the active slot
  // The sequence slot the step serves; -1: the active slot.
  int64_t slot = -1;
  // That slot's state block (every layer's state offsets are added to it)
  // and its image spans.
  void* state = nullptr;
  const std::vector<ImageSpan>* images = nullptr;
  int32_t hidden = 0;     // H
  float epsilon = 1e-6f;
  bool lm_diag = false;
  // A sequence of the multi-sequence decode: its launches unprofiled (the
  // holder says so), its products through multi_projection, its attention
  // in the multi-decode order, no profile events.
  bool batched = false;

  void* weights(int64_t tensor) const;
  void* state_at(uint64_t offset) const { return static_cast<uint8_t*>(state) + offset; }
  void clear_q8_cache() { projection.q8.cached = nullptr; }
};

// The sequences one step of a block serves.
using DecodeBatch = std::span<DecodeContext* const>;

// Each sequence's vector through one weight tensor: io(ctx) gives the
// sequence's (input, output). dense_projection for the single-token
// decode's context; one multi_projection call for a batch.
template <typename Io>
void project(DecodeBatch batch, int64_t tensor, int32_t cols, int32_t rows, Io&& io) {
  if (batch.size() == 1 && !batch[0]->batched) {
    const std::pair<const float*, float*> p = io(*batch[0]);
    dense_projection(batch[0]->projection, tensor, p.first, p.second, cols, rows);
    return;
  }
  ProjectionContext* contexts[kMaxBatchSequences];
  const float* inputs[kMaxBatchSequences];
  float* outputs[kMaxBatchSequences];
  const uint32_t count = static_cast<uint32_t>(batch.size() < kMaxBatchSequences ? batch.size() : kMaxBatchSequences);
  for (uint32_t i = 0; i < count; ++i) {
    const std::pair<const float*, float*> p = io(*batch[i]);
    contexts[i] = &batch[i]->projection;
    inputs[i] = p.first;
    outputs[i] = p.second;
  }
  multi_projection(contexts, inputs, outputs, static_cast<uint32_t>(batch.size()), tensor, cols, rows);
}

// fn(ctx) for every sequence of the batch, for per-sequence work that only
// launches kernels on the sequence's own buffers and state. On the CPU
// backend a batch of at least half the pool's size runs its sequences side
// by side on the pool, each one's launches in order on one thread (a launch
// from inside a pool job runs its chunks there): the same kernels and bits,
// one pool hand-off for the batch instead of one per launch and sequence.
bool sequences_side_by_side(DecodeBatch batch);
template <typename Fn>
void for_each_sequence(DecodeBatch batch, Fn&& fn) {
  if (!sequences_side_by_side(batch)) {
    for (DecodeContext* ctx : batch) fn(*ctx);
    return;
  }
  parallel_items(static_cast<int64_t>(batch.size()), [&](int64_t i) { fn(*batch[static_cast<size_t>(i)]); }, 1);
}

// Several tensors on each sequence's same input (input(ctx)): member k's
// rows into its output(ctx). A batch takes one grouped multi-sequence
// projection; the single-token decode on the CPU backend one grouped pass
// too where it applies (same bits, one pool job), else it projects them in
// turn.
struct GroupMember {
  int64_t tensor = -1;
  int32_t rows = 0;
  std::function<float*(DecodeContext&)> output;
};
void project_group(DecodeBatch batch, int32_t cols, const std::function<const float*(DecodeContext&)>& input,
                   const std::vector<GroupMember>& members);
// The block input, the usual input of a group.
inline const float* normed_input(DecodeContext& ctx) { return ctx.buf.normed; }

// The same for one sequence's own vector (a batch of one of its kind).
void project_one(DecodeContext& ctx, int64_t tensor, const float* input, float* output, int32_t cols, int32_t rows);

// The widths of a DeltaNet layer, from its tensors.
struct DeltaShape {
  int32_t channels = 0;     // C: rows of the QKV projection
  int32_t value_heads = 0;  // V
  int32_t head_dim = 0;     // Dv
  int32_t key_heads = 0;    // K
  int32_t kernel = 0;       // convolution taps
  int32_t value_width() const { return value_heads * head_dim; }
};

// Throws naming the layer when its tensors disagree on the shape.
DeltaShape delta_shape(const NativeRuntime& rt, const LayerPlan& plan, size_t layer);

// The one-token store kernels of a cache type ("kv_store_f16", "kv_store_q8",
// "kv_store_turbo4_k", ...); V uses the turbo "_v" forms.
const char* k_store_kernel(KvCacheType t);
const char* v_store_kernel(KvCacheType t);

// The layer's state block in the active slot (the rows forward's).
void* slot_state_at(const NativeRuntime& rt, uint64_t offset);

// "rms_norm" of hidden-wide input into output (clears the Q8 cache).
void block_rms_norm(DecodeContext& ctx, const float* input, int64_t weights, float* output);
void rms_norm_in_place(DecodeContext& ctx, float* buffer, int64_t weights);
// target += source over the hidden width.
void add_residual(DecodeContext& ctx, float* target, const float* source);
// Records the layer's CUDA-profile event i (layer start, mixer end, core
// start, core end, shared start, shared end, expert start, layer end) when
// the profile is on.
void record_profile_event(DecodeContext& ctx, size_t layer, int event);

// Gated attention of the Qwen families: projections of `normed`, per-head
// norm and rotary embedding of query and key, the KV stores, decode
// attention, the output gate and projection, next_hidden = output + hidden.
void qwen_attention_step(DecodeBatch batch, size_t layer);

// Decode attention of one sequence over its cache in its decode's order:
// the single-token order, or the multi-sequence decode's (unprofiled, no
// diagnostic lines). With `selected` > 0 the indexed kernels attend the
// cache rows of `slots` only.
void attend(DecodeContext& ctx, const DecodeAttentionArgs& a, const int32_t* slots = nullptr, int32_t selected = 0);

// The width of a layer's dense FFN: the runtime's FFN width, except that
// Laguna and V2-Avoziri dense layers have their own (the runtime's is the
// experts'), which the gate's rows give.
int32_t dense_ffn_width(const NativeRuntime& rt, const LayerPlan& plan, size_t n);
// The dense SwiGLU FFN of `normed` into ffn_out (scratch_v); n is the
// layer's FFN-norm position.
void dense_ffn_step(DecodeBatch batch, const LayerPlan& plan, size_t n, int32_t width);

// One token of the gated DeltaNet mixer: projections, convolution, the delta
// rule, the output projection, next_hidden = output + hidden.
void deltanet_step(DecodeBatch batch, size_t layer);

// "<prefix>[0..n-1]= % .6e ..." after a synchronous download of n floats.
void print_diag_floats(DecodeContext& ctx, const char* prefix, const float* device, int count);

}  // namespace tembrisol::v2
