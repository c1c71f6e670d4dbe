/*
 * Runs one token through a Gemma 4 model on the GPU and returns the greedy next token.
 * gemma4_decode_step builds a Gemma4DecodeContext, checks weight types, maps the device workspace
 * into named regions and embeds the token into H0. For each layer it runs gemma4_attention_block
 * and then gemma4_decode_experts, which either finishes the layer itself or leaves gemma4_combine
 * to the step. Every launch goes through gemma4_launch on ctx.stream, so regions that are reused,
 * such as S0 holding the query and then the key, are kept in order by the stream alone. After the
 * final norm an argmax kernel picks the token, which is downloaded and decoded, and the sequence
 * advances one position.
 */
#include "runtime/forward/gemma4_decode.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>

#include "backend/gpu/gpu_launch.h"
#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "quant/ggml_types.h"
#include "runtime/forward/decode_attention.h"
#include "runtime/forward/decode_blocks.h"
#include "runtime/forward/launch_wrappers.h"
#include "runtime/tensor_types.h"
#include "runtime/workspace_layouts.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Ceiling division for grid sizes: blocks(1000, 256) is (1000 + 255) / 256 = 4.
int32_t blocks(int64_t count, int64_t per) { return static_cast<int32_t>((count + per - 1) / per); }

// Switches read once per process.
struct Gemma4Switches {
  // When the variable is set, it alone decides, and graphs are on only if it starts with '1'. When
  // it is unset, graphs follow tembrisol_gpu_wddm().
  bool graphs = env_value("TEMBRISOL_CUDA_GRAPH_GEMMA") != nullptr ? env_starts_with("TEMBRISOL_CUDA_GRAPH_GEMMA", '1')
                                                                   : tembrisol_gpu_wddm() != 0;
  bool fused_attention = env_on_unless_zero("TEMBRISOL_GEMMA_FUSED_ATTENTION", true);
  bool wddm_flush = env_starts_with("TEMBRISOL_WDDM_FLUSH", '1');
};
const Gemma4Switches& gemma4_switches() {
  // A function-local static is initialised once, on the first call, so environment changes after
  // the first decode have no effect.
  static const Gemma4Switches switches;
  return switches;
}

// Turns the layout's offsets into typed pointers into rt.device.workspace. It fails when the
// layout has fewer than kDecodeBufferCount regions, or when the workspace is missing or smaller
// than the layout's total. Nothing is allocated here.
void resolve_regions(NativeRuntime& rt, Gemma4DecodeRegions& r) {
  const WorkspaceLayout& layout = rt.device.decode_layout;
  if (layout.regions.size() < static_cast<size_t>(kDecodeBufferCount) || rt.device.workspace == nullptr ||
      rt.device.workspace_bytes < layout.total) {
    fail("native Gemma 4 workspace is too small");
  }
  uint8_t* base = static_cast<uint8_t*>(rt.device.workspace);
  const auto at = [&](DecodeBuffer which) { return base + layout[which].offset; };
  r.h0 = reinterpret_cast<float*>(at(DecodeBuffer::Hidden));
  r.h1 = reinterpret_cast<float*>(at(DecodeBuffer::HiddenAlt));
  r.h2 = reinterpret_cast<float*>(at(DecodeBuffer::Normed));
  r.s0 = reinterpret_cast<float*>(at(DecodeBuffer::ProjA));
  r.s1 = reinterpret_cast<float*>(at(DecodeBuffer::ProjB));
  r.s2 = reinterpret_cast<float*>(at(DecodeBuffer::ProjC));
  r.s3 = reinterpret_cast<float*>(at(DecodeBuffer::ProjD));
  r.expert_activations = reinterpret_cast<float*>(at(DecodeBuffer::ExpertHidden));
  r.router_logits = reinterpret_cast<float*>(at(DecodeBuffer::RouterLogits));
  r.selected = reinterpret_cast<int32_t*>(at(DecodeBuffer::ExpertIds));
  r.routing_weights = reinterpret_cast<float*>(at(DecodeBuffer::ExpertWeights));
  r.logits = reinterpret_cast<float*>(at(DecodeBuffer::Logits));
  r.winner = reinterpret_cast<uint64_t*>(at(DecodeBuffer::Argmax));
  r.scores = reinterpret_cast<float*>(at(DecodeBuffer::Scores));
}

// Attention of one layer: S3 (rotated query) over the ring caches into S2.
void attend(Gemma4DecodeContext& ctx, const LayerPlan& plan, const void* k_cache, const void* v_cache,
            int32_t capacity, bool fused_allowed) {
  NativeRuntime& rt = *ctx.rt;
  const uint64_t pos = ctx.position;
  // The attended tokens are the last pos + 1, capped by the layer's window when it has one. Window
  // 512 at position 1000 gives n = 512; with no window n = 1001.
  const uint64_t n = plan.attention_window != 0 ? std::min<uint64_t>(plan.attention_window, pos + 1) : pos + 1;
  // Positions are stored at slot p % capacity, so this is the slot of the oldest attended token.
  // With n = 512, pos = 1000 and capacity 512, first = 489 % 512 = 489.
  const int32_t first = static_cast<int32_t>((pos + 1 - n) % static_cast<uint64_t>(capacity));
  const int32_t tokens = static_cast<int32_t>(n);
  const int32_t heads = static_cast<int32_t>(plan.head_count), kv = static_cast<int32_t>(plan.kv_head_count);
  const int32_t d = static_cast<int32_t>(plan.head_dim);
  const float scale = 1.0f;
  const float* query = ctx.r.s3;
  float* scores = ctx.r.scores;
  float* output = ctx.r.s2;
  // Fused tile kernels exist only for head widths 128, 256 and 512; any other width takes the
  // two-kernel path.
  const char* tiles = (d == 128 || d == 256 || d == 512) ? fused_tiles_kernel_name(rt, d) : nullptr;
  // Each tile covers 1024 tokens, so n = 3000 gives 3 tiles.
  const uint64_t tile_count = (n + 1023) / 1024;
  // Fusing also needs at least one KV head, which guards the division, and at most 8 query heads
  // per KV head. It needs at most 512 tiles, and tile_count * (d + 2) must fit within the
  // configured context length. Any failed condition silently falls back to the unfused path.
  const bool fused = fused_allowed && gemma4_switches().fused_attention && tiles != nullptr && kv > 0 && heads / kv <= 8 &&
                     tile_count <= 512 &&
                     tile_count * static_cast<uint64_t>(d + 2) <= static_cast<uint64_t>(rt.options.context);
  if (fused) {
    const int32_t t = static_cast<int32_t>(tile_count);
    // A heads × tiles grid writes per-tile partial results into the scores region. The merge
    // kernel then reduces the t tiles of each head into S2.
    gemma4_launch(ctx, tiles, heads, t, query, k_cache, v_cache, scores, heads, kv, d, tokens, capacity, first, scale);
    gemma4_launch(ctx, fused_merge_kernel_name(rt, d), heads, 1, static_cast<const float*>(scores), output, heads, d, t);
    return;
  }
  // In the unfused path, one kernel scores all n tokens per head on a heads × ceil(n / 256) grid.
  // A second kernel weights the value ring by those scores into S2.
  gemma4_launch(ctx, ring_scores_kernel_name(rt), heads, blocks(n, 256), query, k_cache, scores, heads, kv, d, tokens,
                capacity, first, scale);
  gemma4_launch(ctx, ring_values_kernel_name(rt), heads, 1, static_cast<const float*>(scores), v_cache, output, heads,
                kv, d, tokens, capacity, first);
}

}  // namespace

// Tensor slots are read by position: 0 is the attention norm, 1 to 3 the Q, K and V matrices, 4
// the output projection, 5 and 6 the query and key head-norm weights, and 7 the post-attention
// norm. Q goes to S0, K to S1 and V to S2, each projected from the normed H2.
void gemma4_attention_block(Gemma4DecodeContext& ctx, const LayerPlan& plan, uint32_t layer, bool fused_allowed) {
  NativeRuntime& rt = *ctx.rt;
  Gemma4DecodeRegions& r = ctx.r;
  const auto& t = plan.tensors;
  const int32_t h = ctx.hidden;
  const int32_t heads = static_cast<int32_t>(plan.head_count), kv = static_cast<int32_t>(plan.kv_head_count);
  const int32_t d = static_cast<int32_t>(plan.head_dim), rotary = static_cast<int32_t>(plan.rope_dims);
  const int32_t q_rows = heads * d, kv_rows = kv * d;
  gemma4_rms_norm(ctx, r.h0, t.at(0), r.h2);
  // Each block of the Q4_0 matvec covers 8 output rows, so the grid is ceil(rows / 8). The
  // arguments are the input width, then the output rows.
  gemma4_launch(ctx, "gemma_q4_0_matvec", blocks(q_rows, 8), 1, ctx.weights(t.at(1)), static_cast<const float*>(r.h2),
                r.s0, h, q_rows);
  gemma4_launch(ctx, "gemma_q4_0_matvec", blocks(kv_rows, 8), 1, ctx.weights(t.at(2)), static_cast<const float*>(r.h2),
                r.s1, h, kv_rows);
  gemma4_launch(ctx, "gemma_q4_0_matvec", blocks(kv_rows, 8), 1, ctx.weights(t.at(3)), static_cast<const float*>(r.h2),
                r.s2, h, kv_rows);

  const int32_t position = static_cast<int32_t>(ctx.position);
  const float theta = plan.rope_base;
  // Frequency factors apply only to layers without an attention window, and only when the model
  // has a rope_freqs tensor (index 0 or more). Windowed layers rotate with null factors.
  const float* freq = plan.attention_window == 0 && rt.weights.rope_freqs >= 0
                          ? static_cast<const float*>(ctx.weights(rt.weights.rope_freqs))
                          : nullptr;
  // The rotated query goes to S3 for attend. The key then overwrites S0, which is safe because the
  // query kernel before it on the same stream has already read S0.
  gemma4_launch(ctx, "gemma_head_norm_rope", heads, 1, static_cast<const float*>(r.s0),
                static_cast<const float*>(ctx.weights(t.at(5))), r.s3, heads, d, rotary, position, theta, ctx.eps, freq);
  gemma4_launch(ctx, "gemma_head_norm_rope", kv, 1, static_cast<const float*>(r.s1),
                static_cast<const float*>(ctx.weights(t.at(6))), r.s0, kv, d, rotary, position, theta, ctx.eps, freq);
  // Value heads get an unweighted RMS norm from S2 into S1, which frees S2 for the attention
  // output.
  gemma4_launch(ctx, "gemma_head_rms", kv, 1, static_cast<const float*>(r.s2), r.s1, kv, d, ctx.eps);

  const uint64_t capacity = plan.kv_capacity;
  // A zero capacity would make the modulo below divide by zero. A capacity above INT32_MAX cannot
  // be passed as the kernels' int32 argument.
  if (capacity == 0 || capacity > INT32_MAX) {
    fail("native Gemma 4 attention layer " + std::to_string(layer) + " has no KV capacity");
  }
  const int32_t cap = static_cast<int32_t>(capacity);
  // The ring slot overwrites the oldest entry: capacity 1024 at position 1500 writes slot 476.
  const int32_t slot = static_cast<int32_t>(ctx.position % capacity);
  void* k_cache = slot_state_at(rt, plan.state_k);
  void* v_cache = slot_state_at(rt, plan.state_v);
  // The store kernel is chosen by each cache's element type, so K and V may be stored in different
  // formats.
  gemma4_launch(ctx, k_store_kernel(cache_type_k(rt)), kv, 1, static_cast<const float*>(r.s0), k_cache, kv, d, slot,
                cap);
  gemma4_launch(ctx, v_store_kernel(cache_type_v(rt)), kv, 1, static_cast<const float*>(r.s1), v_cache, kv, d, slot,
                cap);
  // Attention runs after both stores so that the current token is among the n attended.
  attend(ctx, plan, k_cache, v_cache, cap, fused_allowed);

  // The output projection maps heads × d values back to hidden width in H1.
  gemma4_launch(ctx, "gemma_q4_0_matvec", blocks(h, 8), 1, ctx.weights(t.at(4)), static_cast<const float*>(r.s2), r.h1,
                q_rows, h);
  gemma4_rms_norm(ctx, r.h1, t.at(7), r.h2);
  gemma4_add(ctx, r.h0, r.h2);
}

namespace {

// Matrices the gemma_ kernels read as Q4_0 blocks, by tensor-list slot.
constexpr int kQ4Slots[] = {1, 2, 3, 4, 9, 10, 11};
// Vectors read as f32.
constexpr int kF32Slots[] = {0, 5, 6, 7, 8, 12, 13, 14, 15, 16, 17, 18};

}  // namespace

// at() throws std::out_of_range for an index past the list; a negative index converts to a huge
// size_t and throws as well.
const void* Gemma4DecodeContext::weights(int64_t tensor) const {
  return rt->weights.device_tensors.at(static_cast<size_t>(tensor));
}

// Prefill launches go through launch_gemma4_kernel with the runtime and do not use ctx.stream.
// Decode launches use ctx.stream, 256-thread blocks and no dynamic shared memory, and throw on any
// nonzero status.
void gemma4_launch_args(Gemma4DecodeContext& ctx, const char* name, int32_t grid_x, int32_t grid_y,
                        void** arguments) {
  if (ctx.prefill) {
    launch_gemma4_kernel(*ctx.rt, name, grid_x, grid_y, 256, arguments, 0);
    return;
  }
  if (tembrisol_gpu_launch_named(name, static_cast<uint32_t>(grid_x), static_cast<uint32_t>(grid_y), 256, 0, ctx.stream,
                                 arguments) != 0) {
    fail(launch_failure_text("native Gemma 4 CUDA kernel failed: ", name));
  }
}

// Example with top_k 8, hidden 1000 and expert_width 100: e = 256, input = 512, scratch = 512 +
// 4096 = 4608, output = 4608 + 3328 = 7936, and end = 7936 + 4000 = 11936.
Gemma4Staging gemma4_staging_layout(void* base, uint64_t bytes, int32_t top_k, int32_t hidden, int32_t expert_width) {
  Gemma4Staging s;
  s.base = static_cast<uint8_t*>(base);
  s.bytes = bytes;
  const uint64_t e = round_up_256(static_cast<uint64_t>(top_k) * 4);
  const uint64_t input = 2 * e;
  const uint64_t scratch = input + round_up_256(static_cast<uint64_t>(hidden) * 4);
  const uint64_t output = scratch + round_up_256(static_cast<uint64_t>(top_k) * expert_width * 4);
  s.end = output + static_cast<uint64_t>(hidden) * 4;
  // A null base still yields end, so callers can size a workspace. bytes is only recorded here;
  // gemma4_decode_step compares end against it.
  if (s.base != nullptr) {
    s.ids = reinterpret_cast<int32_t*>(s.base);
    s.weights = reinterpret_cast<float*>(s.base + e);
    s.input = reinterpret_cast<float*>(s.base + input);
    s.scratch = reinterpret_cast<float*>(s.base + scratch);
    s.output = reinterpret_cast<float*>(s.base + output);
  }
  return s;
}

void gemma4_rms_norm(Gemma4DecodeContext& ctx, const float* input, int64_t weights, float* output) {
  gemma4_launch(ctx, "rms_norm", 1, 1, input, static_cast<const float*>(ctx.weights(weights)), output, ctx.hidden,
                ctx.eps, 0);
}

void gemma4_add(Gemma4DecodeContext& ctx, float* target, const float* source) {
  gemma4_launch(ctx, "scaled_add", blocks(ctx.hidden, 256), 1, target, source, 1.0f, ctx.hidden);
}

// Slots used: 8 is the pre-dense norm, and 9 and 10 are the gate and up matrices, fused in one
// GeGLU kernel into S0 at dense width. 11 is the down matrix back to hidden width in S1, 12 the
// post-dense norm into S2, 13 the router-input weights, 14 the f32 router matrix and 15 the
// pre-expert norm.
void gemma4_dense_and_router(Gemma4DecodeContext& ctx, const LayerPlan& plan) {
  Gemma4DecodeRegions& r = ctx.r;
  const auto& t = plan.tensors;
  const int32_t h = ctx.hidden, dense = ctx.dense_width;
  gemma4_rms_norm(ctx, r.h0, t.at(8), r.h2);
  gemma4_launch(ctx, "gemma_q4_0_geglu", blocks(dense, 8), 1, ctx.weights(t.at(9)), ctx.weights(t.at(10)),
                static_cast<const float*>(r.h2), r.s0, h, dense);
  gemma4_launch(ctx, "gemma_q4_0_matvec", blocks(h, 8), 1, ctx.weights(t.at(11)), static_cast<const float*>(r.s0),
                r.s1, dense, h);
  gemma4_rms_norm(ctx, r.s1, t.at(12), r.s2);
  // The router reads the raw residual H0, not the normed H2. It writes its input into H2,
  // replacing the dense-branch input that has already been consumed.
  gemma4_launch(ctx, "gemma_router_input", 1, 1, static_cast<const float*>(r.h0),
                static_cast<const float*>(ctx.weights(t.at(13))), r.h2, h, ctx.eps);
  gemma4_launch(ctx, "qwen_f32_matvec_warp", blocks(ctx.experts, 8), 1, static_cast<const float*>(ctx.weights(t.at(14))),
                static_cast<const float*>(r.h2), r.router_logits, h, ctx.experts);
  // Top-k runs on ctx.stream, so during graph capture it is recorded together with the kernels
  // around it.
  if (tembrisol_gpu_route_topk(r.router_logits, r.selected, r.routing_weights, ctx.experts, ctx.top_k, ctx.stream) !=
      0) {
    fail("native Gemma 4 routing failed");
  }
  // H2 is overwritten with the expert input only after the router matvec has been enqueued, so
  // stream order keeps the router input intact.
  gemma4_rms_norm(ctx, r.h0, t.at(15), r.h2);
}

void gemma4_combine(Gemma4DecodeContext& ctx, const LayerPlan& plan) {
  Gemma4DecodeRegions& r = ctx.r;
  const auto& t = plan.tensors;
  // S3 holds the expert output and S2 the normed dense output. H1 receives their normed sum before
  // it is added to H0.
  gemma4_rms_norm(ctx, r.s3, t.at(16), r.s0);
  gemma4_add(ctx, r.s2, r.s0);
  gemma4_rms_norm(ctx, r.s2, t.at(17), r.h1);
  gemma4_add(ctx, r.h0, r.h1);
  gemma4_launch(ctx, "gemma_scale_vector", blocks(ctx.hidden, 256), 1, r.h0,
                static_cast<const float*>(ctx.weights(t.at(18))), ctx.hidden);
}

// This runs on every decode step. Types come from effective_tensor_type, so the check follows the
// type the runtime resolved for each tensor.
void check_gemma4_weight_types(const NativeRuntime& rt) {
  const TembrisolV2Model& model = *rt.model;
  const auto check = [&](int64_t index, GgmlType want) {
    const TensorRecord& record = model.tensors.at(static_cast<size_t>(index));
    const int32_t type = effective_tensor_type(rt, index);
    if (type != static_cast<int32_t>(want)) {
      fail("native Gemma 4 expects " + std::string(want == GgmlType::Q4_0 ? "Q4_0" : "f32") + " weights: " +
           record.name + " has type " + ggml_type_id_text(type));
    }
  };
  check(rt.weights.token_embedding, GgmlType::Q4_0);
  check(rt.weights.final_norm, GgmlType::F32);
  // A negative rope_freqs index means the model has no such tensor, so the check is skipped.
  if (rt.weights.rope_freqs >= 0) check(rt.weights.rope_freqs, GgmlType::F32);
  for (const LayerPlan& plan : rt.layers) {
    // at() throws if a layer's tensor list is shorter than the highest slot named.
    for (int slot : kQ4Slots) check(plan.tensors.at(static_cast<size_t>(slot)), GgmlType::Q4_0);
    for (int slot : kF32Slots) check(plan.tensors.at(static_cast<size_t>(slot)), GgmlType::F32);
    // The fused gate-up and down stacks, and the per-expert scales.
    check(plan.expert_tensors[0], GgmlType::Q4_0);
    check(plan.expert_tensors[1], GgmlType::Q4_0);
    check(plan.expert_tensors[2], GgmlType::F32);
  }
}

// rt.sequence.cached_tokens is this token's position. Any throw happens before the sequence fields
// are updated at the end, so a failed step leaves the position unchanged.
int gemma4_decode_step(NativeRuntime& rt, uint32_t token, int32_t* out) {
  const Clock::time_point start = Clock::now();
  const ArchConfig& c = rt.model->config;
  Gemma4DecodeContext ctx;
  ctx.rt = &rt;
  ctx.stream = rt.streams.main_stream;
  ctx.position = rt.sequence.cached_tokens;
  ctx.hidden = static_cast<int32_t>(c.embedding_length);
  ctx.experts = static_cast<int32_t>(c.expert_count);
  ctx.top_k = static_cast<int32_t>(c.expert_used_count);
  ctx.dense_width = static_cast<int32_t>(c.feed_forward_length);
  ctx.expert_width = static_cast<int32_t>(rt.weights.ffn_width);
  ctx.vocab = static_cast<int32_t>(c.vocab_size);
  // A zero epsilon in the config falls back to 1e-6.
  ctx.eps = c.layer_norm_rms_epsilon != 0.0f ? c.layer_norm_rms_epsilon : 1e-6f;
  ctx.mode = make_expert_exec_mode(rt, 2);
  check_gemma4_weight_types(rt);
  resolve_regions(rt, ctx.r);
  ctx.staging = gemma4_staging_layout(rt.device.host_workspace, rt.device.host_workspace_bytes, ctx.top_k, ctx.hidden,
                                      ctx.expert_width);
  // This is checked before any launch, so a null or short host workspace fails before the download
  // below could use it.
  if (rt.device.host_workspace == nullptr || ctx.staging.end > rt.device.host_workspace_bytes) {
    fail("native Gemma 4 CPU MoE workspace overflow");
  }
  const Gemma4Switches& sw = gemma4_switches();
  // Graphs need both the process switch and the runtime's streams to allow them.
  ctx.graphs = sw.graphs && rt.streams.graphs_enabled;
  Gemma4DecodeRegions& r = ctx.r;
  const int32_t h = ctx.hidden;

  // The embedding row of the token is scaled by sqrt(hidden): hidden 1024 gives a factor of 32.
  gemma4_launch(ctx, "gemma_q4_0_embedding", blocks(h, 256), 1, ctx.weights(rt.weights.token_embedding), r.h0,
                static_cast<int32_t>(token), h, std::sqrt(static_cast<float>(h)));
  for (size_t l = 0; l < rt.layers.size(); ++l) {
    LayerPlan& plan = rt.layers[l];
    gemma4_attention_block(ctx, plan, static_cast<uint32_t>(l), true);
    // A true return means the layer already ran its dense branch, router and combine, so calling
    // combine here would apply them twice. The continue also skips the flush below.
    if (gemma4_decode_experts(ctx, plan, static_cast<uint32_t>(l))) continue;
    gemma4_combine(ctx, plan);
    // With the flush switch on a WDDM device, the main stream is queried after each layer that is
    // combined here.
    if (sw.wddm_flush && tembrisol_gpu_wddm()) tembrisol_gpu_stream_query(rt.streams.main_stream);
  }

  // The final normed H2 is also published as the final hidden state.
  gemma4_rms_norm(ctx, r.h0, rt.weights.final_norm, r.h2);
  rt.decode_outputs.final_hidden = r.h2;
  rt.decode_outputs.logits = r.logits;
  void* main = rt.streams.main_stream;
  // The winner word is cleared before each argmax so that no value from an earlier step survives
  // into this one.
  if (tembrisol_gpu_memset(r.winner, 0, sizeof(uint64_t), main) != 0) fail("native Gemma 4 argmax reset failed");
  gemma4_launch(ctx, "gemma_q4_0_lm_argmax", blocks(ctx.vocab, 8), 1, ctx.weights(rt.weights.lm_head),
                static_cast<const float*>(r.h2), r.winner, h, ctx.vocab);
  // The first 8 bytes of host staging, the route ids area, receive the word; the workspace check
  // above guarantees base is non-null.
  uint64_t* word = reinterpret_cast<uint64_t*>(ctx.staging.base);
  // The stream sync makes the download and all earlier work complete before the host reads the
  // word.
  if (tembrisol_gpu_download(word, r.winner, sizeof(uint64_t), main) != 0 || tembrisol_gpu_stream_sync(main) != 0) {
    fail("native Gemma 4 output synchronization failed");
  }
  rt.decode_outputs.argmax_word = *word;
  // The token is the bitwise complement of the word's low 32 bits: a low half of 0xFFFFFFF0 gives
  // token 15.
  const uint32_t next = ~static_cast<uint32_t>(*word & 0xFFFFFFFFull);
  *out = static_cast<int32_t>(next);

  ActiveSequence& live = rt.sequence;
  live.last_token = next;
  live.greedy = 1;
  live.slot_tokens.push_back(token);
  // Advancing cached_tokens moves the next call's position, and with it the ring slot, forward by
  // one.
  live.cached_tokens = ctx.position + 1;
  live.slot_empty = 0;
  RuntimeCounters::Decode& counters = rt.counters.decode;
  counters.forward_tokens += 1;
  counters.forward_ns += elapsed_ns(start);
  return 0;
}

}  // namespace tembrisol::v2
