/*
 * Runs one greedy decode step for a batch of sequences, each in its own slot, so that every layer
 * is walked once for all of them. multi_decode_forward checks the arguments and the runtime, then
 * open_batch checks the workspaces and each slot before any device work. run_batch gives each
 * sequence a DecodeContext over its own device workspace row, plus a pinned host row when the
 * model has routed experts. It embeds each token, then runs each layer's mixing or norm, attention
 * or deltanet, and FFN, followed by the residual. Routed layers bring each sequence's routes to
 * the host and pick one of three expert roads. After the LM head, one stream sync brings down
 * every argmax word, and each slot's record advances by one token.
 */
#include "runtime/forward/multi_decode.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/gpu/grid_blocks.h"
#include "kernels/embedding_tokens.h"
#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "quant/cpu_features.h"
#include "quant/weight_type_kernels.h"
#include "runtime/binders/binders.h"
#include "runtime/expert_paging.h"
#include "runtime/experts/cpu_moe_rows.h"
#include "runtime/experts/cpu_moe_token.h"
#include "runtime/experts/expert_admission.h"
#include "runtime/experts/expert_prefetch.h"
#include "runtime/experts/expert_slices.h"
#include "runtime/forward/decode_blocks.h"
#include "runtime/forward/decode_token.h"
#include "runtime/forward/family_attention.h"
#include "runtime/forward/qwen4exp_blocks.h"
#include "runtime/forward/routed_experts_token.h"
#include "runtime/image_positions.h"
#include "runtime/ple_staging.h"
#include "runtime/slot_layouts.h"
#include "runtime/step_services.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

// Every failure in this file goes through here, so multi_decode_forward's catch sees it and can
// release the step's prefetch pins before rethrowing.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

bool batched_cpu_moe_enabled() {
  // Read once per process: later changes to the environment variable have no effect; only a value
  // starting with '1' turns the two-sequence batched CPU road on.
  static const bool on = env_starts_with("TEMBRISOL_BATCHED_CPU_MOE", '1');
  return on;
}

// The pinned host buffers of one sequence: its routes, their weights, the
// normalised input, the CPU expert scratch and output, and the argmax word.
// They sit behind the expert staging area, which the hybrid road keeps using.
struct SequenceHost {
  // Routed expert ids of this sequence for the current layer; route_preamble may compact and
  // shorten them in place.
  int32_t* ids = nullptr;
  float* weights = nullptr;
  float* input = nullptr;
  float* scratch = nullptr;
  // Size of the scratch region; check_scratch compares count * width floats against it before the
  // CPU road uses the scratch.
  uint64_t scratch_bytes = 0;
  float* output = nullptr;
  // Receives the argmax word when routed experts exist; otherwise run_batch downloads into a local
  // vector instead.
  uint64_t* argmax = nullptr;
};

// One sequence of the batch.
struct BatchSequence {
  uint64_t slot = 0;
  uint32_t token = 0;
  // The slot's cached_tokens when the batch opens: the new token's KV goes to this position, and
  // the record advances to position + 1 at the end.
  uint64_t position = 0;
  void* state = nullptr;  // the slot's state block
  DecodeContext ctx;
  SequenceHost host;
  // Event i of rt.streams.multi_decode_events for batch row i, recorded after this sequence's
  // route downloads.
  void* route_event = nullptr;
  // Route count left after the top-k / top-p filter; the roads read only this many ids and
  // weights.
  int32_t kept = 0;
};

// Batch row i owns the i-th stride of decode_layout.total bytes; for example, a total of 1 MiB
// puts row 2 at 2 MiB into the workspace. open_batch checks that n rows fit.
uint8_t* workspace_row(const NativeRuntime& rt, uint64_t row) {
  return static_cast<uint8_t*>(rt.device.workspace) + row * rt.device.decode_layout.total;
}

void resolve_device_buffers(const NativeRuntime& rt, uint64_t row, DecodeBuffers& b) {
  const WorkspaceLayout& layout = rt.device.decode_layout;
  uint8_t* base = workspace_row(rt, row);
  point_decode_buffers(layout, base, b);
}

// The sequences' host rows begin at the staging size rounded up to 256 bytes, for example 1000
// bytes of staging gives 1024, so they never overlap the staging area that the hybrid road still
// fills.
uint64_t host_rows_start(const NativeRuntime& rt) { return round_up_256(rt.expert_plan.staging_bytes); }

// The host layout's named regions are reused under different roles: SlotA holds the ids, SlotB the
// weights, RowsA the input, ExpertHidden the scratch, RowsB the output and Flag the argmax word.
void resolve_host_buffers(const NativeRuntime& rt, uint64_t row, SequenceHost& h) {
  const WorkspaceLayout& layout = rt.device.host_sequence_layout;
  uint8_t* base = static_cast<uint8_t*>(rt.device.host_workspace) + host_rows_start(rt) + row * layout.total;
  const auto at = [&](HostSequenceBuffer which) { return base + layout[which].offset; };
  h.ids = reinterpret_cast<int32_t*>(at(HostSequenceBuffer::SlotA));
  h.weights = reinterpret_cast<float*>(at(HostSequenceBuffer::SlotB));
  h.input = reinterpret_cast<float*>(at(HostSequenceBuffer::RowsA));
  h.scratch = reinterpret_cast<float*>(at(HostSequenceBuffer::ExpertHidden));
  h.scratch_bytes = layout[HostSequenceBuffer::ExpertHidden].bytes;
  h.output = reinterpret_cast<float*>(at(HostSequenceBuffer::RowsB));
  h.argmax = reinterpret_cast<uint64_t*>(at(HostSequenceBuffer::Flag));
}

// Prepare keeps these runtimes at width 1; this guards direct callers.
void refuse_excluded_families(const NativeRuntime& rt) {
  if (const char* family = multi_decode_excluded_family(rt.family)) {
    fail(std::string("native Qwen multi-decode does not run ") + family + " models");
  }
}

// Row count of the token-embedding table, taken from its second dimension, or 0 when the tensor
// has fewer than two; check_embedding_token tests each token against it.
uint64_t embedding_rows(const NativeRuntime& rt) {
  const TensorRecord& table = rt.model->tensors.at(static_cast<size_t>(rt.weights.token_embedding));
  return table.dims.size() >= 2 ? table.dims[1] : 0;
}

// The events are kept on the runtime and only grow, so later steps with the same or fewer
// sequences reuse them without creating new ones.
void ensure_route_events(NativeRuntime& rt, uint32_t n) {
  std::vector<void*>& events = rt.streams.multi_decode_events;
  while (events.size() < n) {
    void* event = nullptr;
    if (tembrisol_gpu_event_create(&event) != 0) fail("native Qwen route event failed");
    events.push_back(event);
  }
}

// Checks and fills the batch before any device work.
std::vector<BatchSequence> open_batch(NativeRuntime& rt, uint32_t n, const uint64_t* slots, const uint32_t* tokens) {
  // Each sequence needs its own workspace row, and kMaxBatchSequences bounds the batch.
  if (n > kMaxBatchSequences) {
    fail("native Qwen multi-decode takes at most " + std::to_string(kMaxBatchSequences) + " sequences, not " +
         std::to_string(n));
  }
  const uint64_t stride = rt.device.decode_layout.total;
  const uint64_t host_stride = rt.device.host_sequence_layout.total;
  // The device workspace must hold n whole rows, and the layout must describe every decode buffer
  // that point_decode_buffers resolves.
  if (stride == 0 || rt.device.workspace == nullptr || rt.device.workspace_bytes / stride < n ||
      rt.device.decode_layout.regions.size() < static_cast<size_t>(kDecodeBufferCount)) {
    fail("native Qwen multi-decode workspace overflow");
  }
  // Host rows are needed only for routed experts, and they must fit past the staging area.
  if (has_routed_experts(rt) &&
      (host_stride == 0 || rt.device.host_workspace == nullptr ||
       rt.device.host_workspace_bytes < host_rows_start(rt) + static_cast<uint64_t>(n) * host_stride)) {
    fail("native Qwen multi-decode workspace overflow");
  }
  const ArchConfig& config = rt.model->config;
  const uint64_t table_rows = embedding_rows(rt);
  std::vector<BatchSequence> batch(n);
  for (uint32_t i = 0; i < n; ++i) {
    BatchSequence& s = batch[i];
    s.slot = slots[i];
    s.token = tokens[i];
    if (s.slot >= rt.slots.sequence_slots.size()) fail("native Qwen multi-decode slot is out of range");
    for (uint32_t j = 0; j < i; ++j) {
      // Two rows on one slot would write the same cache position twice.
      if (slots[j] == s.slot) fail("native Qwen multi-decode slot is repeated");
    }
    const SequenceSlot& record = rt.slots.sequence_slots[s.slot];
    if (record.layout != rt.slots.current_layout) fail("native Qwen multi-decode geometry mismatch");
    // Decoding resumes where the slot's cache ends.
    s.position = record.cached_tokens;
    s.state = record.state;
    // The position must leave room for one more cache entry in this slot's context.
    if (s.position >= slot_context_tokens(rt, s.slot)) fail("native Qwen context limit exceeded");
    if (s.token >= config.vocab_size) fail("native Qwen input token is out of range");
    check_embedding_token(s.token, table_rows);
    // The active slot keeps its images on rt.sequence; other slots keep them on their record.
    const std::vector<ImageSpan>& images =
        s.slot == rt.slots.active_slot ? rt.sequence.slot_images : record.images;
    // Batched sequences decode generated tokens; an image row has no task
    // here to come from.
    for (const ImageSpan& span : images) {
      if (image_span_covers(span, s.position)) fail("image row overlay failed");
    }
  }
  return batch;
}

// Row is the sequence's index in the batch, and it picks both its device and its host workspace
// rows. The context is marked batched and streams on the main stream without profiling; a zero RMS
// epsilon in the config falls back to 1e-6.
void init_context(NativeRuntime& rt, BatchSequence& s, uint64_t row, bool q8) {
  const ArchConfig& config = rt.model->config;
  DecodeContext& ctx = s.ctx;
  ctx.rt = &rt;
  ctx.holder.stream = rt.streams.main_stream;
  ctx.holder.unprofiled = true;
  ctx.batched = true;
  ctx.position = s.position;
  ctx.slot = static_cast<int64_t>(s.slot);
  ctx.state = s.state;
  ctx.images = s.slot == rt.slots.active_slot ? &rt.sequence.slot_images : &rt.slots.sequence_slots[s.slot].images;
  ctx.hidden = static_cast<int32_t>(config.embedding_length);
  ctx.epsilon = config.layer_norm_rms_epsilon != 0.0f ? config.layer_norm_rms_epsilon : 1e-6f;
  resolve_device_buffers(rt, row, ctx.buf);
  ctx.projection.rt = &rt;
  ctx.projection.holder = &ctx.holder;
  ctx.projection.q8.enabled = q8;
  ctx.projection.q8.normed = ctx.buf.normed;
  ctx.projection.q8.cached = nullptr;
  ctx.projection.q8.values = ctx.buf.q8_values;
  ctx.projection.q8.scales = ctx.buf.q8_scales;
  // Host rows are resolved only when routed experts exist, since open_batch checks the host
  // workspace only in that case.
  if (has_routed_experts(rt)) resolve_host_buffers(rt, row, s.host);
}

// Writes the token's embedding row into ctx.buf.hidden, applying a weightless norm for
// muse_glimmer and the hyper-connection setup for qwen4exp.
void embed(NativeRuntime& rt, BatchSequence& s) {
  DecodeContext& ctx = s.ctx;
  void* table = stage_embedding_rows(rt, &s.token, 1);
  // With the table on the host, the one staged row sits at index 0; otherwise the device table is
  // indexed by the token itself.
  const int32_t row = rt.weights.embedding_on_host ? 0 : static_cast<int32_t>(s.token);
  const char* kernel = embedding_kernel_name(effective_tensor_type(rt, rt.weights.token_embedding), false);
  launch_decode(ctx.holder, kernel, blocks_of(ctx.hidden, 256), 1, 256, 0, static_cast<const void*>(table),
                ctx.buf.hidden, row, ctx.hidden);
  if (rt.family.is_muse_glimmer) {
    // The embedding row is normalised without weights.
    launch_decode(ctx.holder, "gemma_head_rms", 1, 1, 256, 0, static_cast<const float*>(ctx.buf.hidden),
                  ctx.buf.hidden, 1, ctx.hidden, ctx.epsilon);
  }
  if (rt.family.is_qwen4exp) {
    hc_init_block(ctx);
    // The per-layer embedding hashes the token with the slot's own history.
    if (rt.family.ple_token_embedding >= 0 && !rt.model->config.ple_layers.empty()) {
      stage_ple_rows_token(rt, s.token, rt.slots.sequence_slots[s.slot].tokens, ctx.buf.ple_rows);
    }
  }
}

// The routes, weights and normalised input of one routed sequence down to
// its host buffers, then its route event.
void route_downloads(NativeRuntime& rt, BatchSequence& s) {
  DecodeBuffers& b = s.ctx.buf;
  const int32_t k = routed_count(rt);
  const int32_t H = s.ctx.hidden;
  void* main = rt.streams.main_stream;
  if (tembrisol_gpu_download(s.host.ids, b.routed_ids, static_cast<uint64_t>(k) * 4, main) != 0 ||
      tembrisol_gpu_download(s.host.weights, b.routing_weights, static_cast<uint64_t>(k) * 4, main) != 0 ||
      tembrisol_gpu_download(s.host.input, b.normed, static_cast<uint64_t>(H) * 4, main) != 0) {
    fail("native Qwen route transfer failed");
  }
  if (tembrisol_gpu_event_record(s.route_event, main) != 0) fail("native Qwen route event failed");
}

// The common preamble of every road: the routes are on the host, pruned by
// the options, counted and handed to the prefetcher.
void route_preamble(NativeRuntime& rt, BatchSequence& s, size_t layer, bool timing) {
  const Clock::time_point wait_start = Clock::now();
  if (tembrisol_gpu_event_sync(s.route_event) != 0) fail("native Qwen route event failed");
  if (timing) rt.counters.decode.route_wait_ns += elapsed_ns(wait_start);
  const int32_t k = routed_count(rt);
  s.kept = k;
  const float top_p = rt.options.expert_top_p;
  if (rt.options.expert_top_k != 0 || (top_p > 0.0f && top_p < 1.0f)) {
    s.kept = filter_top_k_top_p(s.host.ids, s.host.weights, k, static_cast<int32_t>(rt.options.expert_top_k), top_p);
  }
  rt.counters.decode.experts_kept_by_filter += static_cast<uint64_t>(s.kept);
  SequenceSlot& record = rt.slots.sequence_slots[s.slot];
  // Prefetch for later layers starts from this layer's kept ids, so an exception after this point
  // leaves pins that multi_decode_forward releases.
  prefetch_next_layer_experts(rt, record.routing.prefetch, static_cast<int32_t>(layer), s.host.ids, s.kept);
}

// Adds a host output row into the sequence's FFN output.
void add_host_output(BatchSequence& s, const float* output, const char* failure) {
  DecodeContext& ctx = s.ctx;
  if (tembrisol_gpu_upload(ctx.buf.attn_scratch, output, static_cast<uint64_t>(ctx.hidden) * sizeof(float),
                           ctx.rt->streams.main_stream) != 0) {
    fail(failure);
  }
  add_residual(ctx, ctx.buf.scratch_v, ctx.buf.attn_scratch);
}

// A negative count counts as 0. For example, 8 kept routes at width 768 need 8 * 768 * 4 = 24576
// bytes.
void check_scratch(const BatchSequence& s, int32_t count, int32_t width) {
  if (static_cast<uint64_t>(std::max(count, 0)) * static_cast<uint64_t>(width) * sizeof(float) >
      s.host.scratch_bytes) {
    fail("native CPU MoE workspace overflow");
  }
}

// Road 1: two sequences share one pass over each routed expert's weights.
void batched_cpu_road(NativeRuntime& rt, std::vector<BatchSequence>& batch, size_t layer, bool timing) {
  const LayerPlan& plan = rt.layers[layer];
  const int32_t k = routed_count(rt);
  const int32_t H = static_cast<int32_t>(rt.model->config.embedding_length);
  const RoutedExpertTensors x = routed_expert_tensors(rt, plan);
  thread_local std::vector<int32_t> ids;
  thread_local std::vector<float> weights, inputs, hidden, partial, outputs;
  ids.assign(static_cast<size_t>(2 * k), 0);
  weights.assign(static_cast<size_t>(2 * k), 0.0f);
  inputs.resize(static_cast<size_t>(2 * H));
  hidden.resize(static_cast<size_t>(2 * k) * static_cast<size_t>(x.width));
  partial.resize(static_cast<size_t>(2 * k) * static_cast<size_t>(H));
  outputs.resize(static_cast<size_t>(2 * H));
  for (size_t i = 0; i < 2; ++i) {
    BatchSequence& s = batch[i];
    route_preamble(rt, s, layer, timing);
    std::copy(s.host.ids, s.host.ids + s.kept, ids.begin() + static_cast<std::ptrdiff_t>(i * k));
    std::copy(s.host.weights, s.host.weights + s.kept, weights.begin() + static_cast<std::ptrdiff_t>(i * k));
    std::copy(s.host.input, s.host.input + H, inputs.begin() + static_cast<std::ptrdiff_t>(i * H));
  }
  const Clock::time_point start = Clock::now();
  cpu_moe_rows(rt, plan, ids.data(), weights.data(), 2, k, inputs.data(), hidden.data(), partial.data(),
               outputs.data());
  if (timing) rt.counters.decode.cpu_expert_ns += elapsed_ns(start);
  for (size_t i = 0; i < 2; ++i) {
    add_host_output(batch[i], outputs.data() + i * static_cast<size_t>(H), "native CPU MoE output upload failed");
  }
}

// Road 2: every sequence's routed experts in one host job, an expert that
// several sequences picked read once for all of them; each sequence's output
// is the one the single-token decode gives it.
void cpu_road(NativeRuntime& rt, std::vector<BatchSequence>& batch, size_t layer, bool timing) {
  // The preamble, scratch check, begin_expert_step and fold_down_scales run for one sequence at a
  // time, before the single cpu_moe_tokens job receives all tokens. Each CpuMoeToken points into
  // its sequence's own host row, so the outputs do not collide.
  const LayerPlan& plan = rt.layers[layer];
  const RoutedExpertTensors x = routed_expert_tensors(rt, plan);
  std::vector<CpuMoeToken> tokens(batch.size());
  for (size_t i = 0; i < batch.size(); ++i) {
    BatchSequence& s = batch[i];
    route_preamble(rt, s, layer, timing);
    check_scratch(s, s.kept, x.width);
    begin_expert_step(rt);
    fold_down_scales(rt, plan, s.host.ids, s.host.weights, s.kept);
    tokens[i] = CpuMoeToken{s.host.ids, s.host.weights, s.kept, s.host.input, s.host.scratch, s.host.output};
  }
  const Clock::time_point start = Clock::now();
  cpu_moe_tokens(rt, plan, tokens.data(), static_cast<int32_t>(tokens.size()));
  if (timing) rt.counters.decode.cpu_expert_ns += elapsed_ns(start);
  for (BatchSequence& s : batch) add_host_output(s, s.host.output, "native CPU MoE output upload failed");
}

// Road 3, hybrid: the single-token hybrid road over the shared staging; the
// stream is drained before the next sequence reuses the staging area.
void hybrid_road(NativeRuntime& rt, BatchSequence& s, size_t layer, bool timing) {
  // One sequence at a time, because every sequence writes into the same staging area.
  route_preamble(rt, s, layer, timing);
  const int32_t k = routed_count(rt);
  const RoutedExpertTensors x = routed_expert_tensors(rt, rt.layers[layer]);
  TokenStaging staging = token_staging(rt, k, s.ctx.hidden, x.width);
  // The sequences' own host buffers start where the staging area ends.
  staging.capacity = std::min(staging.capacity, host_rows_start(rt));
  if (staging.capacity < staging.end) fail("native CPU MoE workspace overflow");
  std::copy(s.host.ids, s.host.ids + s.kept, staging.host_ids());
  std::copy(s.host.weights, s.host.weights + s.kept, staging.host_weights());
  std::copy(s.host.input, s.host.input + s.ctx.hidden, staging.host_input());
  begin_expert_step(rt);
  run_routed_road(s.ctx, layer, staging, s.kept, true);
  // The sync keeps the next sequence's copies into staging from overwriting data that this
  // sequence's queued work still reads.
  if (tembrisol_gpu_stream_sync(rt.streams.main_stream) != 0) fail("native Qwen staging event failed");
}

// Road choice: the batched road needs CPU mode, exactly two sequences, AVX-512 and the environment
// flag; any other CPU-mode batch takes cpu_road; every other mode runs the hybrid road one
// sequence after another. The measured time includes the route waits.
void routed_stage(NativeRuntime& rt, std::vector<BatchSequence>& batch, size_t layer, bool timing) {
  const Clock::time_point start = Clock::now();
  if (rt.moe_mode == kMoeCpu && batch.size() == 2 && (cpu_features() & kCpuAvx512) != 0 &&
      batched_cpu_moe_enabled()) {
    batched_cpu_road(rt, batch, layer, timing);
  } else if (rt.moe_mode == kMoeCpu) {
    cpu_road(rt, batch, layer, timing);
  } else {
    for (BatchSequence& s : batch) hybrid_road(rt, s, layer, timing);
  }
  if (timing) rt.counters.decode.expert_stage_ns += elapsed_ns(start);
}

// multi_decode[0] counts steps and multi_decode[1] counts tokens; an empty call adds one step with
// zero tokens.
void count_step(NativeRuntime& rt, uint32_t n, Clock::time_point start) {
  RuntimeCounters::Decode& k = rt.counters.decode;
  k.forward_tokens += n;
  k.multi_decode[0] += 1;
  k.multi_decode[1] += n;
  k.forward_ns += elapsed_ns(start);
}

void run_batch(NativeRuntime& rt, std::vector<BatchSequence>& batch, uint32_t* outputs, Clock::time_point start);

}  // namespace

void multi_decode_forward(NativeRuntime& rt, uint32_t n, const uint64_t* slots, const uint32_t* tokens,
                          uint32_t* outputs) {
  // Null pointers are accepted only when n is 0.
  if (n != 0 && (slots == nullptr || tokens == nullptr || outputs == nullptr)) {
    fail("invalid native Qwen multi-decode arguments");
  }
  if (!rt.phase.prepared) fail("native Qwen runtime is not prepared for decode");
  apply_registered_ranges(rt);
  const Clock::time_point start = Clock::now();
  void* main = rt.streams.main_stream;
  // An empty batch only drains the main stream, then counts the step.
  if (n == 0) {
    if (tembrisol_gpu_stream_sync(main) != 0) fail("native Qwen output synchronization failed");
    count_step(rt, 0, start);
    return;
  }
  refuse_excluded_families(rt);
  check_lm_head_shape(rt);
  if (rt.family.is_qwen4exp) check_qwen4exp_geometry(rt);
  std::vector<BatchSequence> batch = open_batch(rt, n, slots, tokens);
  try {
    run_batch(rt, batch, outputs, start);
  } catch (...) {
    // Pins placed for this step's next layers would otherwise outlive it.
    for (const BatchSequence& s : batch) release_prefetch_pins(rt, rt.slots.sequence_slots[s.slot].routing.prefetch);
    throw;
  }
}

namespace {

// Queues the whole step on the main stream and syncs only at two kinds of point: the route events
// inside routed stages, and the final output sync.
void run_batch(NativeRuntime& rt, std::vector<BatchSequence>& batch, uint32_t* outputs, Clock::time_point start) {
  const uint32_t n = static_cast<uint32_t>(batch.size());
  void* main = rt.streams.main_stream;
  const bool moe = has_routed_experts(rt);
  if (moe) ensure_route_events(rt, n);
  const bool q8 = iq2_q8_decode_enabled();
  const bool timing = timing_enabled();
  std::vector<DecodeContext*> contexts(n);
  for (uint32_t i = 0; i < n; ++i) {
    init_context(rt, batch[i], i, q8);
    contexts[i] = &batch[i].ctx;
    if (moe) batch[i].route_event = rt.streams.multi_decode_events[i];
    embed(rt, batch[i]);
  }
  // The batch view over all contexts that the step functions and for_each_sequence walk together.
  const DecodeBatch all(contexts);

  const bool qwen4exp = rt.family.is_qwen4exp;
  for (size_t l = 0; l < rt.layers.size(); ++l) {
    const LayerPlan& plan = rt.layers[l];
    const size_t n_ffn = layer_ffn_base(rt, plan);
    // The streams stand for the hidden state of qwen4exp: their mixers give
    // each block its input, and each block output is injected back.
    // (The norm of a later layer's input comes with the residual before it.)
    if (qwen4exp) {
      if (plan.role(LayerRole::PleConv) >= 0) ple_step(all, l);
      hc_mix_step(all, layer_mix_tensors(rt, plan, false));
    } else if (l == 0) {
      for_each_sequence(all, [&](DecodeContext& ctx) {
        block_rms_norm(ctx, ctx.buf.hidden, plan.tensors.at(0), ctx.buf.normed);
      });
    }
    if (plan.is_attention) {
      family_attention_step(all, l);
    } else {
      deltanet_step(all, l);
    }
    if (qwen4exp) {
      for_each_sequence(all, [](DecodeContext& ctx) { hc_inject_block(ctx, ctx.buf.next_hidden); });
      hc_mix_step(all, layer_mix_tensors(rt, plan, true));
    } else {
      // next_hidden holds the block's result row; its FFN norm becomes the FFN input.
      for_each_sequence(all, [&](DecodeContext& ctx) {
        block_rms_norm(ctx, ctx.buf.next_hidden, plan.tensors.at(n_ffn), ctx.buf.normed);
      });
    }
    if (!plan.dense_ffn) {
      // Downloads are queued right after routing and before the shared expert, so the host can
      // start on routes while the device runs the shared expert.
      route_step(all, l, n_ffn);
      for (BatchSequence& s : batch) route_downloads(rt, s);
      shared_expert_step(all, l, n_ffn);
    } else if (plan.ffn_on_host) {
      for (DecodeContext* ctx : all) host_ffn_decode(*ctx, l);
    } else {
      dense_ffn_step(all, plan, n_ffn, dense_ffn_width(rt, plan, n_ffn));
    }
    // The prefetch for this layer must finish before the routed stage reads expert weights.
    wait_layer_prefetch(rt, static_cast<int32_t>(l));
    if (!plan.dense_ffn) routed_stage(rt, batch, l, timing);
    // The residual, then the next layer's input norm (the final norm after
    // the last layer) in the same pass over the sequences.
    const int64_t next_norm = l + 1 < rt.layers.size() ? rt.layers[l + 1].tensors.at(0) : rt.weights.final_norm;
    for_each_sequence(all, [&](DecodeContext& ctx) {
      DecodeBuffers& b = ctx.buf;
      if (rt.family.is_muse_glimmer) muse_norm_in_place(ctx, b.scratch_v, plan.tensors.at(13));
      if (qwen4exp) {
        hc_inject_block(ctx, b.scratch_v);
      } else {
        add_residual(ctx, b.next_hidden, b.scratch_v);
      }
      // The swap makes the summed row the next layer's input without a copy; the old input buffer
      // becomes the next layer's output buffer.
      std::swap(b.hidden, b.next_hidden);
      if (!qwen4exp) block_rms_norm(ctx, b.hidden, next_norm, b.normed);
    });
  }

  if (qwen4exp) hc_mix_step(all, output_mix_tensors(rt));
  for (DecodeContext* ctx : all) {
    // Each sequence's argmax word is cleared before the LM head is queued.
    if (tembrisol_gpu_memset(ctx->buf.argmax, 0, sizeof(uint64_t), main) != 0) fail("native Qwen argmax reset failed");
  }
  launch_lm_head(all);
  // The argmax words come down after every head has been queued.
  std::vector<uint64_t> words(n, 0);
  for (uint32_t i = 0; i < n; ++i) {
    // With routed experts the word goes to the sequence's pinned host row; otherwise it goes to
    // the local vector.
    uint64_t* target = moe ? batch[i].host.argmax : &words[i];
    if (tembrisol_gpu_download(target, batch[i].ctx.buf.argmax, sizeof(uint64_t), main) != 0) {
      fail("native Qwen output transfer failed");
    }
  }
  const Clock::time_point sync_start = Clock::now();
  // One sync covers every queued head and download in the batch.
  if (tembrisol_gpu_stream_sync(main) != 0) fail("native Qwen output synchronization failed");
  if (timing) rt.counters.decode.token_sync_ns += elapsed_ns(sync_start);

  for (uint32_t i = 0; i < n; ++i) {
    BatchSequence& s = batch[i];
    const uint64_t word = moe ? *s.host.argmax : words[i];
    // The token is the bitwise inverse of the word's low 32 bits; for example, a low word of
    // 0xFFFFFFF0 gives token 15.
    const uint32_t next = ~static_cast<uint32_t>(word & 0xFFFFFFFFull);
    outputs[i] = next;
    SequenceSlot& record = rt.slots.sequence_slots[s.slot];
    record.last_token = next;
    record.greedy = 1;
    // The input token joins the slot's history, and the cache now covers position + 1 tokens; the
    // drafted output becomes last_token, marked greedy.
    record.tokens.push_back(s.token);
    record.cached_tokens = s.position + 1;
    record.empty = 0;
  }
  count_step(rt, n, start);
}

}  // namespace

// Points the runtime's decode outputs at batch row `row`'s normed and logits buffers, so sampling
// reads that sequence's result.
void point_sampling_at_batch_row(NativeRuntime& rt, uint32_t row) {
  if (rt.device.workspace == nullptr || rt.device.decode_layout.regions.size() < static_cast<size_t>(kDecodeBufferCount) ||
      rt.device.decode_layout.total == 0 ||
      rt.device.workspace_bytes / rt.device.decode_layout.total <= row) {
    fail("native Qwen multi-decode workspace overflow");
  }
  DecodeBuffers b;
  resolve_device_buffers(rt, row, b);
  rt.decode_outputs.final_hidden = b.normed;
  rt.decode_outputs.logits = b.logits;
}

}  // namespace tembrisol::v2
