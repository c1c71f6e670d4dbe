/*
 * Implements the decode blocks declared in the header: it maps the workspace roles, sizes DeltaNet
 * layers from their tensors, picks KV store kernels, and runs the Qwen gated-attention, DeltaNet
 * and dense FFN steps. Each mixer step runs in three phases. First, grouped weight products of the
 * block input for every sequence. Then per-sequence kernels on that sequence's own buffers and
 * state. Last, one output projection and the residual. Scratch buffers are reused across roles
 * within a step, so the launches must keep the order shown.
 */
#include "runtime/forward/decode_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "backend/cpu/backend_select.h"
#include "backend/gpu/grid_blocks.h"
#include "platform/environment.h"
#include "runtime/forward/decode_attention.h"
#include "runtime/forward/family_attention.h"
#include "runtime/forward/qsa_selection.h"
#include "runtime/forward/qwen4exp_blocks.h"
#include "runtime/image_positions.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

// Each role is base plus that buffer's offset in the layout, with no size check. It must run
// before any block reads ctx.buf; the DecodeBuffers field comments describe the roles.
void point_decode_buffers(const WorkspaceLayout& layout, uint8_t* base, DecodeBuffers& b) {
  const auto at = [&](DecodeBuffer which) { return base + layout[which].offset; };
  b.hidden = reinterpret_cast<float*>(at(DecodeBuffer::Hidden));
  b.next_hidden = reinterpret_cast<float*>(at(DecodeBuffer::HiddenAlt));
  b.normed = reinterpret_cast<float*>(at(DecodeBuffer::Normed));
  b.scratch_q = reinterpret_cast<float*>(at(DecodeBuffer::ProjA));
  b.scratch_k = reinterpret_cast<float*>(at(DecodeBuffer::ProjB));
  b.scratch_v = reinterpret_cast<float*>(at(DecodeBuffer::ProjC));
  b.attn_scratch = reinterpret_cast<float*>(at(DecodeBuffer::ProjD));
  b.q8_values = at(DecodeBuffer::Q8Values);
  b.q8_scales = at(DecodeBuffer::Q8Scales);
  b.router_logits = reinterpret_cast<float*>(at(DecodeBuffer::RouterLogits));
  b.routed_ids = reinterpret_cast<int32_t*>(at(DecodeBuffer::ExpertIds));
  b.routing_weights = reinterpret_cast<float*>(at(DecodeBuffer::ExpertWeights));
  b.logits = reinterpret_cast<float*>(at(DecodeBuffer::Logits));
  b.argmax = reinterpret_cast<uint64_t*>(at(DecodeBuffer::Argmax));
  b.scores = reinterpret_cast<float*>(at(DecodeBuffer::Scores));
  b.streams = reinterpret_cast<float*>(at(DecodeBuffer::HcStreamA));
  b.streams_normed = reinterpret_cast<float*>(at(DecodeBuffer::HcStreamB));
  b.mix_out = reinterpret_cast<float*>(at(DecodeBuffer::HcStreamC));
  b.mix = reinterpret_cast<float*>(at(DecodeBuffer::HcLowRank));
  b.inject = reinterpret_cast<float*>(at(DecodeBuffer::HcWeights));
  b.ple_rows = reinterpret_cast<float*>(at(DecodeBuffer::PleInput));
  b.qsa_query = reinterpret_cast<float*>(at(DecodeBuffer::QsaQueries));
  b.qsa_scores = reinterpret_cast<float*>(at(DecodeBuffer::QsaScores));
  b.qsa_slots = reinterpret_cast<int32_t*>(at(DecodeBuffer::QsaPositions));
}

namespace {

// The serial recurrent kernel: TEMBRISOL_DELTA_SERIAL "1" in the
// single-token decode, set at all in the multi-sequence decode.
bool delta_serial(bool batched) {
  // Both flags are read once per process, so later changes to the variable are ignored. With the
  // value "0", the single-token decode stays split while the batched decode goes serial.
  static const bool single = env_starts_with("TEMBRISOL_DELTA_SERIAL", '1');
  static const bool present = env_value("TEMBRISOL_DELTA_SERIAL") != nullptr;
  return batched ? present : single;
}

// Both .at calls throw std::out_of_range when the plan position or the tensor index is out of
// range.
const TensorRecord& tensor_at(const NativeRuntime& rt, const LayerPlan& plan, size_t position) {
  return rt.model->tensors.at(static_cast<size_t>(plan.tensors.at(position)));
}

// A missing dimension reads as 0, which delta_shape's checks then reject through v != 0 and d !=
// 0.
uint64_t dim(const TensorRecord& t, size_t i) { return i < t.dims.size() ? t.dims[i] : 0; }

// The residual of a mixer: qwen4exp runtimes inject into their streams
// instead, which the caller does.
void mixer_residual(DecodeContext& ctx) {
  // On qwen4exp, next_hidden is left without hidden added; the caller injects it into the streams.
  if (ctx.rt->family.is_qwen4exp) return;
  add_residual(ctx, ctx.buf.next_hidden, ctx.buf.hidden);
}

}  // namespace

// The default case covers F32 and any type not listed, which all use the f32 store.
const char* k_store_kernel(KvCacheType t) {
  switch (t) {
    case KvCacheType::F16: return "kv_store_f16";
    case KvCacheType::BF16: return "kv_store_bf16";
    case KvCacheType::Q8_0: return "kv_store_q8";
    case KvCacheType::Turbo3: return "kv_store_turbo3_k";
    case KvCacheType::Turbo4: return "kv_store_turbo4_k";
    default: return "kv_store_f32";
  }
}

// Only the turbo types store V differently from K.
const char* v_store_kernel(KvCacheType t) {
  switch (t) {
    case KvCacheType::Turbo3: return "kv_store_turbo3_v";
    case KvCacheType::Turbo4: return "kv_store_turbo4_v";
    default: return k_store_kernel(t);
  }
}

// Example: with v=32 value heads and d=128, values is 4096. With c=8192 QKV rows, (8192-4096)%256
// is 0, which gives 16 key heads.
DeltaShape delta_shape(const NativeRuntime& rt, const LayerPlan& plan, size_t layer) {
  const uint64_t c = dim(tensor_at(rt, plan, 1), 1);
  const uint64_t v = dim(tensor_at(rt, plan, 8), 0);
  const uint64_t d = dim(tensor_at(rt, plan, 9), 0);
  const TensorRecord& conv = tensor_at(rt, plan, 6);
  const uint64_t values = v * d;
  // c <= INT32_MAX keeps the int32 casts below exact. The remaining checks tie the conv rows, the
  // gate rows (tensor 2) and tensor 7's heads to the same c, values and v.
  const bool sound = v != 0 && d != 0 && c > values && (c - values) % (2 * d) == 0 && c <= INT32_MAX &&
                     dim(conv, 1) == c && dim(conv, 0) != 0 && dim(tensor_at(rt, plan, 2), 1) == values &&
                     dim(tensor_at(rt, plan, 7), 0) == v;
  if (!sound) {
    throw std::runtime_error("native Qwen DeltaNet layer " + std::to_string(layer) +
                             " has inconsistent tensor shapes (qkv rows " + std::to_string(c) + ", value heads " +
                             std::to_string(v) + ", head width " + std::to_string(d) + ")");
  }
  DeltaShape s;
  s.channels = static_cast<int32_t>(c);
  s.value_heads = static_cast<int32_t>(v);
  s.head_dim = static_cast<int32_t>(d);
  s.key_heads = static_cast<int32_t>((c - values) / (2 * d));
  s.kernel = static_cast<int32_t>(dim(conv, 0));
  return s;
}

// Throws std::out_of_range for a tensor index past the uploaded weights.
void* DecodeContext::weights(int64_t tensor) const {
  return rt->weights.device_tensors.at(static_cast<size_t>(tensor));
}

void* slot_state_at(const NativeRuntime& rt, uint64_t offset) {
  return static_cast<uint8_t*>(rt.slots.slot_state) + offset;
}

void block_rms_norm(DecodeContext& ctx, const float* input, int64_t weights, float* output) {
  // The norm produces a new projection input, so the cached Q8 pointer is dropped first. The next
  // projection then cannot reuse the previous input's quantisation.
  ctx.clear_q8_cache();
  if (ctx.rt->family.is_k2_horizon) {
    // V2-Avoziri normalises its hidden state in groups (4 when unset).
    const uint32_t configured = ctx.rt->model->config.group_norm_groups;
    // There is one block per group, and each block normalises hidden/groups values. For example,
    // hidden 4096 with 4 groups gives 1024 values per group.
    const int32_t groups = configured != 0 ? static_cast<int32_t>(configured) : 4;
    launch_decode(ctx.holder, "qwen4_group_rms", groups, 1, 256, 0, input,
                  static_cast<const float*>(ctx.weights(weights)), output, ctx.hidden / groups, ctx.epsilon);
    return;
  }
  // A single block of 1024 threads normalises the whole hidden vector.
  launch_decode(ctx.holder, "rms_norm", 1, 1, 1024, 0, input, static_cast<const float*>(ctx.weights(weights)), output,
                ctx.hidden, ctx.epsilon, int32_t{0});
}

void rms_norm_in_place(DecodeContext& ctx, float* buffer, int64_t weights) {
  // Input and output are the same buffer here, so the Q8 cache is stale for the same reason as
  // above.
  ctx.clear_q8_cache();
  launch_decode(ctx.holder, "rms_norm", 1, 1, 1024, 0, static_cast<const float*>(buffer),
                static_cast<const float*>(ctx.weights(weights)), buffer, ctx.hidden, ctx.epsilon, int32_t{0});
}

void add_residual(DecodeContext& ctx, float* target, const float* source) {
  // A scale of 1.0 makes scaled_add a plain target += source.
  launch_decode(ctx.holder, "scaled_add", blocks_of(ctx.hidden, 256), 1, 256, 0, target, source, 1.0f, ctx.hidden);
}

void record_profile_event(DecodeContext& ctx, size_t layer, int event) {
  NativeRuntime& rt = *ctx.rt;
  // Returns silently for batched sequences, when the profile is off, or for layers without events;
  // only a failed record throws.
  if (ctx.batched || !rt.streams.cuda_profile || layer >= rt.streams.layer_profile_events.size()) return;
  void* e = rt.streams.layer_profile_events[layer][static_cast<size_t>(event)];
  if (tembrisol_gpu_event_record(e, rt.streams.main_stream) != 0) {
    throw std::runtime_error("native Qwen CUDA profiling event failed");
  }
}

void print_diag_floats(DecodeContext& ctx, const char* prefix, const float* device, int count) {
  float values[8] = {};
  // At most 8 values are shown, which matches the stack array.
  count = count > 8 ? 8 : count;
  void* stream = ctx.holder.stream;
  // The download and sync block the host; on either failure nothing is printed.
  if (tembrisol_gpu_download(values, device, sizeof(float) * static_cast<uint64_t>(count), stream) != 0 ||
      tembrisol_gpu_stream_sync(stream) != 0) {
    return;
  }
  std::string line = std::string(prefix) + "[0.." + std::to_string(count - 1) + "]=";
  char number[32];
  for (int i = 0; i < count; ++i) {
    // "% .6e" leaves a space where a positive sign would go, so the columns line up.
    std::snprintf(number, sizeof number, i == 0 ? "% .6e" : " % .6e", static_cast<double>(values[i]));
    line += number;
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

bool sequences_side_by_side(DecodeBatch batch) {
  // Example: with a pool of 8 workers, a batch of 4 runs side by side (8 >= 8), while a batch of 3
  // does not (6 < 8).
  return batch.size() >= 2 && batch[0]->batched && backend_is_cpu() &&
         2 * batch.size() >= static_cast<size_t>(cpu_pool_size());
}

void project_group(DecodeBatch batch, int32_t cols, const std::function<const float*(DecodeContext&)>& input,
                   const std::vector<GroupMember>& members) {
  // The single-token decode computes input(ctx) once for all members.
  if (batch.size() == 1 && !batch[0]->batched) {
    DecodeContext& ctx = *batch[0];
    const float* in = input(ctx);
    if (members.size() > 1 && backend_is_cpu()) {
      std::vector<float*> outputs(members.size());
      std::vector<GroupedTensor> tensors(members.size());
      for (size_t k = 0; k < members.size(); ++k) {
        outputs[k] = members[k].output(ctx);
        tensors[k] = GroupedTensor{members[k].tensor, members[k].rows, &outputs[k]};
      }
      // When the grouped CPU pass returns false, the members fall through to one dense_projection
      // each.
      if (single_projection_group(ctx.projection, in, tensors.data(), static_cast<int>(tensors.size()), cols)) return;
    }
    for (const GroupMember& m : members) dense_projection(ctx.projection, m.tensor, in, m.output(ctx), cols, m.rows);
    return;
  }
  // At most kMaxBatchSequences contexts are gathered.
  const size_t n = std::min<size_t>(batch.size(), kMaxBatchSequences);
  ProjectionContext* contexts[kMaxBatchSequences];
  const float* inputs[kMaxBatchSequences];
  for (size_t i = 0; i < n; ++i) {
    contexts[i] = &batch[i]->projection;
    inputs[i] = input(*batch[i]);
  }
  // tensors[k] keeps a pointer into outputs[k], so these vectors must live until
  // multi_projection_group returns.
  std::vector<std::vector<float*>> outputs(members.size(), std::vector<float*>(n));
  std::vector<GroupedTensor> tensors(members.size());
  for (size_t k = 0; k < members.size(); ++k) {
    for (size_t i = 0; i < n; ++i) outputs[k][i] = members[k].output(*batch[i]);
    tensors[k] = GroupedTensor{members[k].tensor, members[k].rows, outputs[k].data()};
  }
  multi_projection_group(contexts, inputs, static_cast<uint32_t>(batch.size()), tensors.data(),
                         static_cast<int>(tensors.size()), cols);
}

void project_one(DecodeContext& ctx, int64_t tensor, const float* input, float* output, int32_t cols, int32_t rows) {
  DecodeContext* one[] = {&ctx};
  // A one-element array wrapped as the span lets project choose the path by the context's batched
  // flag.
  project(DecodeBatch(one), tensor, cols, rows, [&](DecodeContext&) { return std::pair<const float*, float*>(input, output); });
}

// The batched flag alone picks the multi-sequence order or the single-token order.
void attend(DecodeContext& ctx, const DecodeAttentionArgs& a, const int32_t* slots, int32_t selected) {
  if (ctx.batched) {
    batch_decode_attention(*ctx.rt, a, slots, selected);
  } else {
    single_token_decode_attention(*ctx.rt, ctx.holder, a, slots, selected);
  }
}

void qwen_attention_step(DecodeBatch batch, size_t layer) {
  NativeRuntime& rt = *batch[0]->rt;
  const LayerPlan& plan = rt.layers.at(layer);
  const auto& t = plan.tensors;
  const int32_t heads = static_cast<int32_t>(plan.head_count);
  const int32_t kv = static_cast<int32_t>(plan.kv_head_count);
  const int32_t d = static_cast<int32_t>(plan.head_dim);
  const int32_t rotary = static_cast<int32_t>(plan.rope_dims);
  const float theta = plan.rope_base;
  const int32_t h = batch[0]->hidden;

  using Io = std::pair<const float*, float*>;
  // The query tensor has 2*heads*d rows: the query and the gate together. The query kernel below
  // splits them.
  project_group(batch, h, normed_input, {{t.at(1), 2 * heads * d, [](DecodeContext& c) { return c.buf.scratch_q; }},
                                      {t.at(2), kv * d, [](DecodeContext& c) { return c.buf.scratch_k; }},
                                      {t.at(3), kv * d, [](DecodeContext& c) { return c.buf.scratch_v; }}});

  // The sparse-attention selection does host work on the runtime: those
  // layers take their sequences one after another.
  const bool qsa = qsa_layer_eligible(rt, layer);
  const auto sequence_step = [&](DecodeContext& ctx) {
    DecodeBuffers& b = ctx.buf;
    const MropePosition m = mrope_positions(rt.model->config.rope_dimension_sections, *ctx.images,
                                            ctx.position);
    const int32_t position = static_cast<int32_t>(static_cast<uint32_t>(m.temporal));
    const int32_t row = static_cast<int32_t>(m.row), column = static_cast<int32_t>(m.column);
    const int32_t s0 = static_cast<int32_t>(m.sections[0]), s1 = static_cast<int32_t>(m.sections[1]),
                  s2 = static_cast<int32_t>(m.sections[2]), s3 = static_cast<int32_t>(m.sections[3]);
    // Queries take the first heads*d floats of attn_scratch and gates the next heads*d, so
    // attn_scratch must hold 2*heads*d floats.
    float* queries = b.attn_scratch;
    float* gates = b.attn_scratch + static_cast<int64_t>(heads) * d;
    launch_decode(ctx.holder, "qwen_attention_query_mrope", heads, 1, 256, 0, static_cast<const float*>(b.scratch_q),
                  static_cast<const float*>(ctx.weights(t.at(5))), queries, gates, heads, d, rotary, position, theta,
                  ctx.epsilon, row, column, s0, s1, s2, s3);
    // The roped keys overwrite scratch_q, which is free once the query kernel has moved queries
    // and gates to attn_scratch.
    launch_decode(ctx.holder, "qwen_attention_key_mrope", kv, 1, 256, 0, static_cast<const float*>(b.scratch_k),
                  static_cast<const float*>(ctx.weights(t.at(6))), b.scratch_q, kv, d, rotary, position, theta,
                  ctx.epsilon, row, column, s0, s1, s2, s3);

    // The roped keys in scratch_q and the values in scratch_v go into the cache here. After that,
    // scratch_q is reused as the 16-bit query staging and scratch_k receives the attention output.
    DecodeAttentionArgs a = store_kv_and_range(ctx, plan, layer, b.scratch_q, b.scratch_v);
    a.query = queries;
    a.query_staging = b.scratch_q;
    a.output = b.scratch_k;
    // Sparse attention reads only the selected cache rows once the budget no
    // longer holds every complete block.
    const int32_t selected = qsa ? qsa_token_selection(ctx, layer) : 0;
    // Events 2 and 3 bracket the attention core.
    record_profile_event(ctx, layer, 2);
    attend(ctx, a, b.qsa_slots, selected);
    record_profile_event(ctx, layer, 3);

    const int32_t width = heads * d;
    // The gated attention output goes into scratch_v, which the output projection reads.
    launch_decode(ctx.holder, "qwen_attention_gate", blocks_of(width, 256), 1, 256, 0,
                  static_cast<const float*>(b.scratch_k), static_cast<const float*>(gates), b.scratch_v, width);
  };
  // QSA layers always run their sequences in a plain loop, never side by side, because the
  // selection does host work on the shared runtime.
  if (qsa) {
    for (DecodeContext* ctx : batch) sequence_step(*ctx);
  } else {
    for_each_sequence(batch, sequence_step);
  }
  // The output projection runs only after every sequence's attention and gate have finished.
  project(batch, t.at(4), heads * d, h, [](DecodeContext& c) { return Io(c.buf.scratch_v, c.buf.next_hidden); });
  for_each_sequence(batch, [](DecodeContext& ctx) { mixer_residual(ctx); });
}

// Families other than Laguna and V2-Avoziri use the runtime's FFN width unchanged.
int32_t dense_ffn_width(const NativeRuntime& rt, const LayerPlan& plan, size_t n) {
  if (!rt.family.is_laguna && !rt.family.is_k2_horizon) return static_cast<int32_t>(rt.weights.ffn_width);
  const TensorRecord& gate = rt.model->tensors.at(static_cast<size_t>(plan.tensors.at(n + 1)));
  // Throws when the gate is not a matrix or when its width would not fit int32.
  if (gate.dims.size() < 2 || gate.dims[1] > INT32_MAX) {
    throw std::runtime_error("native Qwen FFN gate " + gate.name + " is not a matrix, so the FFN width is unknown");
  }
  return static_cast<int32_t>(gate.dims[1]);
}

void dense_ffn_step(DecodeBatch batch, const LayerPlan& plan, size_t n, int32_t width) {
  const auto& t = plan.tensors;
  const int32_t h = batch[0]->hidden;
  using Io = std::pair<const float*, float*>;
  // The two projections fill scratch_q back to back: tensor n+1 goes into [0, width) and tensor
  // n+2 into [width, 2*width). silu_mul reads both halves and writes width values into scratch_k.
  project_group(batch, h, normed_input, {{t.at(n + 1), width, [](DecodeContext& c) { return c.buf.scratch_q; }},
                                      {t.at(n + 2), width, [&](DecodeContext& c) { return c.buf.scratch_q + width; }}});
  for_each_sequence(batch, [&](DecodeContext& ctx) {
    launch_decode(ctx.holder, "silu_mul", blocks_of(width, 256), 1, 256, 0,
                  static_cast<const float*>(ctx.buf.scratch_q), ctx.buf.scratch_k, width);
  });
  // The down projection n+3 reads scratch_k and writes ffn_out into scratch_v.
  project(batch, t.at(n + 3), width, h, [](DecodeContext& c) { return Io(c.buf.scratch_k, c.buf.scratch_v); });
}

void deltanet_step(DecodeBatch batch, size_t layer) {
  NativeRuntime& rt = *batch[0]->rt;
  const LayerPlan& plan = rt.layers.at(layer);
  const auto& t = plan.tensors;
  const DeltaShape s = delta_shape(rt, plan, layer);
  const int32_t h = batch[0]->hidden;
  const int32_t v = s.value_heads;
  // Diagnostics only print for a one-sequence batch at layer 0 with lm_diag set.
  const bool diag = batch.size() == 1 && batch[0]->lm_diag && layer == 0;

  // The decay logits and beta logits share scratch_v, one half each.
  using Io = std::pair<const float*, float*>;
  // The QKV rows go into scratch_q and the value-width rows of tensor 2 into scratch_k. Tensor 4
  // fills the decay half of scratch_v and tensor 5 the beta half.
  project_group(batch, h, normed_input, {{t.at(1), s.channels, [](DecodeContext& c) { return c.buf.scratch_q; }},
                                      {t.at(2), s.value_width(), [](DecodeContext& c) { return c.buf.scratch_k; }},
                                      {t.at(4), v, [](DecodeContext& c) { return c.buf.scratch_v; }},
                                      {t.at(5), v, [&](DecodeContext& c) { return c.buf.scratch_v + v; }}});

  const int32_t dv = s.head_dim;
  for_each_sequence(batch, [&](DecodeContext& ctx) {
    DecodeBuffers& b = ctx.buf;
    const float* decay_logits = b.scratch_v;
    const float* beta_logits = b.scratch_v + v;
    if (diag) {
      print_diag_floats(ctx, "[diag] L0 after_qkv first", b.scratch_q, 4);
      print_diag_floats(ctx, "[diag] L0 after_gate second", b.scratch_k, 4);
    }
    float* convolved = b.attn_scratch;
    // The step advances the convolution state at state_k and writes the convolved channels into
    // attn_scratch.
    launch_decode(ctx.holder, "delta_conv_step", blocks_of(s.channels, 256), 1, 256, 0,
                  static_cast<const float*>(b.scratch_q), static_cast<const float*>(ctx.weights(t.at(6))),
                  static_cast<float*>(ctx.state_at(plan.state_k)), convolved, s.channels, s.kernel);

    record_profile_event(ctx, layer, 2);
    // The split kernel needs dv <= 1024 so that at least one row fits a 1024-thread block;
    // otherwise, or when the serial kernel is requested, it falls back to the serial kernel.
    const bool split = dv > 0 && !delta_serial(ctx.batched) && 1024 / dv >= 1;
    // For example, dv=128 gives min(4, 8) = 4 rows, a 512-thread block and 4*128*8 = 4096 bytes of
    // shared memory. dv=512 gives 2 rows, 1024 threads and 12288 bytes.
    const int32_t rows = split ? std::min(4, 1024 / dv) : 0;
    const char* kernel = split ? "qwen_delta_recurrent_split" : "qwen_delta_recurrent";
    const int32_t block = split ? rows * dv : 256;
    const int32_t shared = split ? 4 * dv * (rows + 4) : 0;
    // There is one block per value head. The kernel updates the recurrent state at state_v and
    // writes the read-out into scratch_q. The final flag is 1 only on qwen4exp runtimes.
    launch_decode(ctx.holder, kernel, v, 1, block, shared, static_cast<const float*>(convolved),
                  static_cast<const float*>(b.scratch_k), beta_logits, decay_logits,
                  static_cast<const float*>(ctx.weights(t.at(8))), static_cast<const float*>(ctx.weights(t.at(7))),
                  static_cast<const float*>(ctx.weights(t.at(9))), static_cast<float*>(ctx.state_at(plan.state_v)),
                  b.scratch_q, s.key_heads, v, dv, ctx.epsilon, int32_t{rt.family.is_qwen4exp ? 1 : 0});
    record_profile_event(ctx, layer, 3);
    if (diag) {
      print_diag_floats(ctx, "[diag] L0 after_recur fourth", convolved, 4);
      print_diag_floats(ctx, "[diag] L0 after_recur first", b.scratch_q, 4);
    }
  });

  // The output projection reads the DeltaNet read-out from scratch_q into next_hidden.
  project(batch, t.at(3), s.value_width(), h, [](DecodeContext& c) { return Io(c.buf.scratch_q, c.buf.next_hidden); });
  if (diag) {
    DecodeContext& ctx = *batch[0];
    print_diag_floats(ctx, "[diag] L0 after_ssm_out residual", ctx.buf.next_hidden, 4);
    std::fprintf(stderr, "[diag] L0 value_dim=%d hidden_size=%d\n", s.value_width(), h);
    const TensorRecord& out = tensor_at(rt, plan, 3);
    const uint8_t* bytes = tensor_data(*rt.model, out);
    // The raw bytes are only printed when the tensor holds at least six bytes.
    if (out.size >= 6) {
      std::fprintf(stderr, "[diag] L0 ssm_out bytes[0..33]: %02x %02x %02x %02x %02x %02x\n", bytes[0], bytes[1],
                   bytes[2], bytes[3], bytes[4], bytes[5]);
    }
  }
  // The residual comes after the output projection, so next_hidden holds output + hidden, except
  // on qwen4exp.
  for_each_sequence(batch, [](DecodeContext& ctx) { mixer_residual(ctx); });
}

}  // namespace tembrisol::v2
