/*
 * Runs one layer's attention mixer for every sequence of a decode batch, choosing the family's
 * variant from the runtime. Each variant projects `normed` into scratch_q, scratch_k, scratch_v
 * and, where present, gates stored after the queries in attn_scratch. It then rotates queries into
 * attn_scratch and keys back into scratch_q, and stores the keys and values into the layer's ring
 * caches through store_kv_and_range. Attention writes into scratch_k, which the keys have already
 * left; the gate writes into scratch_v, which the value store has already read. The output
 * projection fills next_hidden, and the residual adds hidden to it.
 */
#include "runtime/forward/family_attention.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "backend/gpu/grid_blocks.h"
#include "runtime/experts/value_experts.h"
#include "runtime/forward/decode_attention.h"
#include "runtime/step_services.h"
#include "runtime/workspace_layouts.h"

namespace tembrisol::v2 {

namespace {

// The attention scratch holds the roped queries followed by the gates.
uint64_t attention_scratch_floats(const NativeRuntime& rt) {
  // The ProjD region's byte size divided by four; for example, 8192 bytes gives room for 2048
  // floats.
  const WorkspaceLayout& layout = rt.device.decode_layout;
  return layout[DecodeBuffer::ProjD].bytes / sizeof(float);
}

// Per-layer attention shape copied out of the plan. width is heads x head_dim, for example 16 x
// 128 = 2048 query channels; kv_width is the same for the key/value heads.
struct LayerGeometry {
  int32_t heads = 0, kv = 0, d = 0, rotary = 0;
  float theta = 0.0f;
  int32_t width() const { return heads * d; }
  int32_t kv_width() const { return kv * d; }
};

LayerGeometry layer_geometry(const LayerPlan& plan) {
  LayerGeometry g;
  g.heads = static_cast<int32_t>(plan.head_count);
  g.kv = static_cast<int32_t>(plan.kv_head_count);
  g.d = static_cast<int32_t>(plan.head_dim);
  g.rotary = static_cast<int32_t>(plan.rope_dims);
  g.theta = plan.rope_base;
  return g;
}

// The serial ring kernels of the cache types, between the core events.
void serial_ring_attention(DecodeContext& ctx, size_t layer, const DecodeAttentionArgs& a) {
  NativeRuntime& rt = *ctx.rt;
  // Profile events 2 and 3 bracket the attention core, so a profile separates it from the
  // projections and stores.
  record_profile_event(ctx, layer, 2);
  // The first launch writes one score per head and attended token into a.scores, and the second
  // launch reads those scores. Both go through the same holder, so the values kernel runs after
  // the scores are complete.
  launch_decode(ctx.holder, ring_scores_kernel_name(rt), a.heads, blocks_of(a.tokens, 256), 256, 0, a.query,
                a.k_cache, a.scores, a.heads, a.kv_heads, a.head_dim, a.tokens, a.capacity, a.first, a.scale);
  launch_decode(ctx.holder, ring_values_kernel_name(rt), a.heads, 1, 256, 0, static_cast<const float*>(a.scores),
                a.v_cache, a.output, a.heads, a.kv_heads, a.head_dim, a.tokens, a.capacity, a.first);
  record_profile_event(ctx, layer, 3);
}

}  // namespace

DecodeAttentionArgs store_kv_and_range(DecodeContext& ctx, const LayerPlan& plan, size_t layer, const float* keys,
                                       const float* values) {
  NativeRuntime& rt = *ctx.rt;
  const LayerGeometry g = layer_geometry(plan);
  const uint64_t capacity = plan.kv_capacity;
  // The kernels take the capacity as an int32, so a zero capacity or one above INT32_MAX is
  // refused here.
  if (capacity == 0 || capacity > INT32_MAX) {
    throw std::runtime_error("native Qwen attention layer " + std::to_string(layer) + " has no KV capacity");
  }
  // Ring slot of this token: at capacity 4096, position 5000 lands in slot 904.
  const int32_t slot = static_cast<int32_t>(ctx.position % capacity);
  const int32_t cap = static_cast<int32_t>(capacity);
  void* k_cache = ctx.state_at(plan.state_k);
  void* v_cache = ctx.state_at(plan.state_v);
  launch_decode(ctx.holder, k_store_kernel(cache_type_k(rt)), g.kv, 1, 256, 0, keys, k_cache, g.kv, g.d, slot, cap);
  launch_decode(ctx.holder, v_store_kernel(cache_type_v(rt)), g.kv, 1, 256, 0, values, v_cache, g.kv, g.d, slot, cap);
  // With a window of 1024 at position 5000, 1024 tokens are attended. Without a window, every
  // position up to and including this one is attended.
  const uint64_t attended = plan.attention_window != 0
                                ? std::min<uint64_t>(plan.attention_window, ctx.position + 1)
                                : ctx.position + 1;
  DecodeAttentionArgs a;
  a.k_cache = k_cache;
  a.v_cache = v_cache;
  a.scores = ctx.buf.scores;
  a.heads = g.heads;
  a.kv_heads = g.kv;
  a.head_dim = g.d;
  a.tokens = static_cast<int32_t>(attended);
  a.capacity = cap;
  // Slot of the oldest attended token: (5001 - 1024) % 4096 = 3977. That slot holds position 3977,
  // the first of the 1024. Without a window this is always 0.
  a.first = static_cast<int32_t>((ctx.position + 1 - attended) % capacity);
  // Scale is 1/sqrt(head_dim), about 0.0884 for a head_dim of 128.
  a.scale = 1.0f / std::sqrt(static_cast<float>(g.d));
  return a;
}

void muse_norm_in_place(DecodeContext& ctx, float* buffer, int64_t weights) {
  // Drops the remembered Q8 activation, so a later projection quantises its input anew instead of
  // reusing stale blocks.
  ctx.clear_q8_cache();
  // One block of 1024 threads normalises the whole hidden vector, reading and writing the same
  // buffer.
  launch_decode(ctx.holder, "rms_norm", 1, 1, 1024, 0, static_cast<const float*>(buffer),
                static_cast<const float*>(ctx.weights(weights)), buffer, ctx.hidden, kMuseBlockNormEpsilon, int32_t{0});
}

int32_t k2_norm_groups(const NativeRuntime& rt) {
  const uint32_t groups = rt.model->config.group_norm_groups;
  // A group count of zero in the config falls back to 4.
  return groups != 0 ? static_cast<int32_t>(groups) : 4;
}

// Laguna has no batch form, so each of its sequences runs alone. Every family not flagged falls
// back to the Qwen step.
void family_attention_step(DecodeBatch batch, size_t layer) {
  const RuntimeFamily& f = batch[0]->rt->family;
  if (f.is_muse_glimmer) {
    muse_attention_step(batch, layer);
  } else if (f.is_laguna) {
    for (DecodeContext* ctx : batch) laguna_attention_token_step(*ctx, layer);
  } else if (f.is_k2_horizon) {
    k2_attention_step(batch, layer);
  } else {
    qwen_attention_step(batch, layer);
  }
}

void muse_attention_step(DecodeBatch batch, size_t layer) {
  NativeRuntime& rt = *batch[0]->rt;
  const LayerPlan& plan = rt.layers.at(layer);
  const auto& t = plan.tensors;
  const LayerGeometry g = layer_geometry(plan);
  // Queries and per-channel gates both live in the attention scratch, so it must hold 2 x width
  // floats.
  if (attention_scratch_floats(rt) < 2ull * static_cast<uint64_t>(g.width())) {
    throw std::runtime_error("native Muse Glimmer attention scratch is too small");
  }
  const int32_t h = batch[0]->hidden;
  using Io = std::pair<const float*, float*>;
  // One grouped projection of `normed` fills q, k and v, and sends tensor 7 straight into the gate
  // half of attn_scratch.
  project_group(batch, h, normed_input,
                {{t.at(1), g.width(), [](DecodeContext& c) { return c.buf.scratch_q; }},
                 {t.at(2), g.kv_width(), [](DecodeContext& c) { return c.buf.scratch_k; }},
                 {t.at(3), g.kv_width(), [](DecodeContext& c) { return c.buf.scratch_v; }},
                 {t.at(7), g.width(), [&](DecodeContext& c) { return c.buf.attn_scratch + g.width(); }}});

  for (DecodeContext* sequence : batch) {
    DecodeContext& ctx = *sequence;
    DecodeBuffers& b = ctx.buf;
    float* queries = b.attn_scratch;
    float* gates = b.attn_scratch + g.width();
    // The position is truncated to 32 bits through uint32 before it is passed as an int32.
    const int32_t position = static_cast<int32_t>(static_cast<uint32_t>(ctx.position));
    // Queries move from scratch_q to the front of attn_scratch, which frees scratch_q for the
    // rotated keys below.
    launch_decode(ctx.holder, "muse_head_norm_rope", g.heads, 1, 256, 0, static_cast<const float*>(b.scratch_q),
                  static_cast<const float*>(ctx.weights(t.at(5))), queries, g.heads, g.d, g.rotary, position, g.theta,
                  ctx.epsilon);
    launch_decode(ctx.holder, "muse_head_norm_rope", g.kv, 1, 256, 0, static_cast<const float*>(b.scratch_k),
                  static_cast<const float*>(ctx.weights(t.at(6))), b.scratch_q, g.kv, g.d, g.rotary, position,
                  g.theta, ctx.epsilon);

    // Reads the keys from scratch_q and the values from scratch_v. This must come before the gate
    // launch overwrites scratch_v.
    DecodeAttentionArgs a = store_kv_and_range(ctx, plan, layer, b.scratch_q, b.scratch_v);
    a.query = queries;
    a.output = b.scratch_k;
    serial_ring_attention(ctx, layer, a);

    // Attention output times the gates, channel by channel, written into scratch_v.
    launch_decode(ctx.holder, "qwen_attention_gate", blocks_of(g.width(), 256), 1, 256, 0,
                  static_cast<const float*>(b.scratch_k), static_cast<const float*>(gates), b.scratch_v, g.width());
  }
  project(batch, t.at(4), g.width(), h, [](DecodeContext& c) { return Io(c.buf.scratch_v, c.buf.next_hidden); });
  for (DecodeContext* sequence : batch) {
    DecodeContext& ctx = *sequence;
    // next_hidden is normalised before the residual, so next_hidden = norm(attention output) +
    // hidden.
    muse_norm_in_place(ctx, ctx.buf.next_hidden, t.at(8));
    add_residual(ctx, ctx.buf.next_hidden, ctx.buf.hidden);
  }
}

void laguna_attention_token_step(DecodeContext& ctx, size_t layer) {
  NativeRuntime& rt = *ctx.rt;
  const LayerPlan& plan = rt.layers.at(layer);
  const auto& t = plan.tensors;
  DecodeBuffers& b = ctx.buf;
  const LayerGeometry g = layer_geometry(plan);
  // Laguna stores one gate per head, so the scratch needs width + heads floats rather than twice
  // the width.
  if (attention_scratch_floats(rt) < static_cast<uint64_t>(g.heads) + static_cast<uint64_t>(g.width())) {
    throw std::runtime_error("native Laguna attention scratch is too small");
  }
  const int32_t h = ctx.hidden;
  float* queries = b.attn_scratch;
  float* gates = b.attn_scratch + g.width();
  // Four separate projections of `normed`. The gate tensor produces only `heads` values, written
  // after the queries.
  project_one(ctx, t.at(1), b.normed, b.scratch_q, h, g.width());
  project_one(ctx, t.at(2), b.normed, b.scratch_k, h, g.kv_width());
  project_one(ctx, t.at(3), b.normed, b.scratch_v, h, g.kv_width());
  project_one(ctx, t.at(7), b.normed, gates, h, g.heads);

  // low and high stay zero unless the layer has a nonzero YaRN extension factor.
  float low = 0.0f, high = 0.0f;
  if (plan.yarn_ext_factor != 0.0f) {
    yarn_correction_range(g.rotary, plan.yarn_orig_context, g.theta, plan.yarn_beta_fast, plan.yarn_beta_slow, &low,
                          &high);
  }
  const int32_t position = static_cast<int32_t>(static_cast<uint32_t>(ctx.position));
  const float freq_scale = plan.rope_freq_scale, ext = plan.yarn_ext_factor, mscale = plan.yarn_attn_factor;
  launch_decode(ctx.holder, "laguna_head_norm_rope", g.heads, 1, 256, 0, static_cast<const float*>(b.scratch_q),
                static_cast<const float*>(ctx.weights(t.at(5))), queries, g.heads, g.d, g.rotary, position, g.theta,
                ctx.epsilon, freq_scale, ext, mscale, low, high);
  launch_decode(ctx.holder, "laguna_head_norm_rope", g.kv, 1, 256, 0, static_cast<const float*>(b.scratch_k),
                static_cast<const float*>(ctx.weights(t.at(6))), b.scratch_q, g.kv, g.d, g.rotary, position, g.theta,
                ctx.epsilon, freq_scale, ext, mscale, low, high);

  DecodeAttentionArgs a = store_kv_and_range(ctx, plan, layer, b.scratch_q, b.scratch_v);
  a.query = queries;
  a.output = b.scratch_k;
  serial_ring_attention(ctx, layer, a);

  // Takes heads and head_dim so that each head's single gate covers its head_dim channels of the
  // attention output.
  launch_decode(ctx.holder, "laguna_attention_gate", blocks_of(g.width(), 256), 1, 256, 0,
                static_cast<const float*>(b.scratch_k), static_cast<const float*>(gates), b.scratch_v, g.heads, g.d);
  project_one(ctx, t.at(4), b.scratch_v, b.next_hidden, g.width(), h);
  add_residual(ctx, b.next_hidden, b.hidden);
}

namespace {

// The value projection of a V2-Avoziri layer whose values come from its
// value experts: the value router's logits, then the routed experts of the
// sequence's own slot.
void k2_value_experts(DecodeContext& ctx, const LayerPlan& plan, size_t layer) {
  NativeRuntime& rt = *ctx.rt;
  DecodeBuffers& b = ctx.buf;
  const WorkspaceLayout& layout = rt.device.value_expert_layout;
  // A missing device scratch or an empty layout leaves nowhere to put the router logits.
  if (rt.value_experts.device_scratch == nullptr || layout.regions.empty()) {
    throw std::runtime_error("native V2-Avoziri MoVA row batch exceeds its workspace");
  }
  // The router logits sit at region 0 of the value-expert scratch.
  float* logits = reinterpret_cast<float*>(static_cast<uint8_t*>(rt.value_experts.device_scratch) +
                                           layout.regions.at(0).offset);
  // One logit for each value expert in the config.
  project_one(ctx, plan.role(LayerRole::ValueGate), b.normed, logits, ctx.hidden,
              static_cast<int32_t>(rt.model->config.value_expert_count));
  // Experts are admitted to residency only while residency is not latched.
  const bool admit = rt.phase.residency_latched == 0;
  SlotState& slots = rt.slots;
  // A negative ctx.slot means the runtime's active slot. A slot past the table passes no prefetch
  // state.
  const uint64_t slot = ctx.slot >= 0 ? static_cast<uint64_t>(ctx.slot) : slots.active_slot;
  ExpertPrefetchState* prefetch =
      slot < slots.sequence_slots.size() ? &slots.sequence_slots[slot].value_routing.prefetch : nullptr;
  // Writes this single row's expert values into scratch_v, where the V projection would otherwise
  // have put them.
  mova_value_experts_gpu(rt, plan, static_cast<int32_t>(layer), b.normed, b.scratch_v, 1, rt.streams.route_event,
                         admit, true, prefetch);
}

}  // namespace

void k2_attention_step(DecodeBatch batch, size_t layer) {
  NativeRuntime& rt = *batch[0]->rt;
  const LayerPlan& plan = rt.layers.at(layer);
  const auto& t = plan.tensors;
  const LayerGeometry g = layer_geometry(plan);
  const int32_t h = batch[0]->hidden;
  const int64_t gate = plan.role(LayerRole::AttnGate);
  // The scratch check applies only with a gate, since only the gates sit past the queries.
  if (gate >= 0 && attention_scratch_floats(rt) < 2ull * static_cast<uint64_t>(g.width())) {
    throw std::runtime_error("native V2-Avoziri attention scratch is too small");
  }
  using Io = std::pair<const float*, float*>;
  // Query and key always take part. V joins only when values do not come from experts, and the
  // gate joins only when present.
  std::vector<GroupMember> inputs = {{t.at(1), g.width(), [](DecodeContext& c) { return c.buf.scratch_q; }},
                                     {t.at(2), g.kv_width(), [](DecodeContext& c) { return c.buf.scratch_k; }}};
  const bool value_experts = plan.role(LayerRole::ValueExperts) >= 0;
  if (!value_experts) inputs.push_back({t.at(3), g.kv_width(), [](DecodeContext& c) { return c.buf.scratch_v; }});
  if (gate >= 0) inputs.push_back({gate, g.width(), [&](DecodeContext& c) { return c.buf.attn_scratch + g.width(); }});
  project_group(batch, h, normed_input, inputs);
  // Runs after the grouped projection, so each sequence's scratch_v is filled before the store
  // reads it.
  if (value_experts) {
    for (DecodeContext* ctx : batch) k2_value_experts(*ctx, plan, layer);
  }

  for (DecodeContext* sequence : batch) {
    DecodeContext& ctx = *sequence;
    DecodeBuffers& b = ctx.buf;
    float* queries = b.attn_scratch;
    float* gates = b.attn_scratch + g.width();
    const int32_t position = static_cast<int32_t>(static_cast<uint32_t>(ctx.position));
    launch_decode(ctx.holder, "k2_half_split_rope", g.heads, 1, 256, 0, static_cast<const float*>(b.scratch_q),
                  queries, g.heads, g.d, g.rotary, position, g.theta);
    launch_decode(ctx.holder, "k2_half_split_rope", g.kv, 1, 256, 0, static_cast<const float*>(b.scratch_k),
                  b.scratch_q, g.kv, g.d, g.rotary, position, g.theta);

    DecodeAttentionArgs a = store_kv_and_range(ctx, plan, layer, b.scratch_q, b.scratch_v);
    a.query = queries;
    // scratch_q, already consumed by the store, doubles as query staging for the dispatch.
    a.query_staging = b.scratch_q;
    a.output = b.scratch_k;
    record_profile_event(ctx, layer, 2);
    // Batched contexts take the batch attention dispatch; the others launch through their own
    // holder.
    if (ctx.batched) {
      dispatch_batch_decode_attention(rt, a);
    } else {
      dispatch_decode_attention(rt, ctx.holder, a);
    }
    record_profile_event(ctx, layer, 3);
    // With a gate, the gated output lands in scratch_v; otherwise the result stays in scratch_k.
    if (gate >= 0) {
      launch_decode(ctx.holder, "k2_attention_gate", blocks_of(g.width(), 256), 1, 256, 0,
                    static_cast<const float*>(b.scratch_k), static_cast<const float*>(gates), b.scratch_v, g.width());
    }
  }
  // Without a gate the attention output itself is projected.
  project(batch, t.at(4), g.width(), h,
          [&](DecodeContext& c) { return Io(gate >= 0 ? c.buf.scratch_v : c.buf.scratch_k, c.buf.next_hidden); });
  // next_hidden = projected output + hidden for each sequence.
  for (DecodeContext* sequence : batch) add_residual(*sequence, sequence->buf.next_hidden, sequence->buf.hidden);
}

}  // namespace tembrisol::v2
