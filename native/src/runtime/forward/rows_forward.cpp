/*
 * Runs a block of token rows through every layer of a prepared runtime and, on request, gives each
 * row's greedy next token and the device address of the block's final hidden rows. rows_forward
 * checks the arguments, the slot's context, the token range and the workspaces before any device
 * work, then fills a RowsForwardContext and binds the whole block. run_rows embeds the tokens and
 * steps each layer through prefill_layer_core. When that call returns true, the layer's routed
 * experts run and finish_routed_rows merges their output and swaps the hidden buffers. Prompt
 * blocks on a model whose routed experts run off the GPU may split into two halves whose layer
 * steps interleave, and the draft head's history carries one row from each prompt block to the
 * next in the runtime's speculative state.
 */
#include "runtime/forward/rows_forward.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/gpu/grid_blocks.h"
#include "kernels/embedding_tokens.h"
#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "quant/weight_type_kernels.h"
#include "runtime/binders/binders.h"
#include "runtime/engine/image_prompts.h"
#include "runtime/expert_paging.h"
#include "runtime/forward/decode_token.h"
#include "runtime/forward/mtp_draft.h"
#include "runtime/forward/prefill_layer.h"
#include "runtime/forward/prefill_routed_experts.h"
#include "runtime/forward/qwen4exp_rows.h"
#include "runtime/forward/rows_launch.h"
#include "runtime/slot_layouts.h"
#include "runtime/step_services.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Every refusal in this file is a std::runtime_error; those raised inside run_rows pass through
// rows_forward's handler, which cleans up and rethrows them.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

bool mtp_profile_requested() {
  // Read from the environment once per process; later changes to the variable have no effect.
  static const bool on = env_switch_set("TEMBRISOL_MTP_PROFILE");
  return on;
}

// What this build cannot run through the rows forward yet, refused before
// any device work.
void refuse_unbuilt_paths(const NativeRuntime& rt) {
  const RuntimeFamily& f = rt.family;
  // Only the Gemma 4 family is refused here; every other family goes on to the rows forward.
  if (f.is_gemma4) fail("native Qwen rows forward does not run Gemma 4 models in this build");
}

// The draft head pairs each prompt token with the hidden row before it: row
// 0 of the history is the carried row of the previous block (when there is
// one), rows 1 .. n this block's rows. Prompt blocks only.
bool mtp_history_due(const RowsForwardContext& ctx) {
  // All three must hold: a prompt block, an active draft head and a bound history buffer.
  // Verification blocks never preload the carry or write the history.
  return ctx.phase == kPhasePrefill && mtp_head_active(*ctx.rt) && ctx.device.mtp_hidden != nullptr;
}

void preload_mtp_carry(RowsForwardContext& ctx) {
  NativeRuntime& rt = *ctx.rt;
  // With no valid carry, history row 0 is not written and keeps whatever the buffer already held.
  if (!rt.speculative.carry_valid) return;
  const int32_t h = static_cast<int32_t>(mtp_row_width(rt));
  // Called before embed_rows, so this copy is queued on the main stream ahead of the block's own
  // work.
  rows_launch(ctx, "qwen_copy_vector", blocks_of(h, 256), 1, 256, 0, static_cast<const float*>(mtp_carry_row(rt)),
              ctx.device.mtp_hidden, h);
}

void keep_mtp_history(RowsForwardContext& ctx, const float* final_rows) {
  NativeRuntime& rt = *ctx.rt;
  const int32_t h = static_cast<int32_t>(mtp_row_width(rt));
  // The rows × h values of the final rows go to history rows 1 .. n, one row past the start so row
  // 0 keeps the carry. For example, 4 rows of h = 2048 write 8192 values from mtp_hidden + 2048.
  const int64_t values = static_cast<int64_t>(ctx.rows) * h;
  rows_launch(ctx, "qwen_copy_vector", blocks_of(values, 256), 1, 256, 0, final_rows, ctx.device.mtp_hidden + h,
              static_cast<int32_t>(values));
  // The block's last row, which starts at values − h (6144 in that example), becomes the carry;
  // setting carry_valid lets the next prompt block's preload_mtp_carry use it.
  rows_launch(ctx, "qwen_copy_vector", blocks_of(h, 256), 1, 256, 0, final_rows + values - h, mtp_carry_row(rt), h);
  rt.speculative.carry_valid = 1;
}

uint64_t embedding_rows(const NativeRuntime& rt) {
  const TensorRecord& table = rt.model->tensors.at(static_cast<size_t>(rt.weights.token_embedding));
  // The table's second dimension is taken as its row count. A table with fewer than two dimensions
  // gives 0, and that is the bound check_embedding_tokens receives.
  return table.dims.size() >= 2 ? table.dims[1] : 0;
}

bool pipeline_switch() {
  // On by default; only a value that env_on_unless_zero reads as zero turns the prompt pipeline
  // off, and that value is read once per process.
  static const bool on = env_on_unless_zero("TEMBRISOL_PREFILL_PIPELINE", true);
  return on;
}

void embed_rows(RowsForwardContext& ctx, const uint32_t* tokens) {
  NativeRuntime& rt = *ctx.rt;
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  const int32_t h = ctx.hidden_width;
  // The token ids are uploaded at 4 bytes each on the main stream, whichever table the embedding
  // kernel then reads.
  if (tembrisol_gpu_upload(ctx.device.token_ids, tokens, static_cast<uint64_t>(rows) * 4, rt.streams.main_stream) !=
      0) {
    fail("native Qwen rows token upload failed");
  }
  const void* table = stage_embedding_rows(rt, tokens, static_cast<uint32_t>(rows));
  // The kernel reads the table that stage_embedding_rows returns. Its ids come from the staging
  // row index when the embedding stays on the host, and from the uploaded token ids otherwise.
  const uint32_t* ids = rt.weights.embedding_on_host ? static_cast<const uint32_t*>(rt.embedding_staging.row_index)
                                                     : ctx.device.token_ids;
  const char* kernel = embedding_kernel_name(effective_tensor_type(rt, rt.weights.token_embedding), true);
  // The grid's second dimension is the row count, so each token row gets its own line of
  // 256-thread blocks across the hidden width.
  rows_launch(ctx, kernel, blocks_of(h, 256), rows, 256, 0, table, ids, ctx.device.hidden, rows, h);
  // Image rows replace the placeholder tokens' rows of their span.
  overlay_image_rows(rt, ctx.device.hidden, ctx.position, static_cast<uint64_t>(rows), 0, false,
                     rt.streams.main_stream);
  if (rt.family.is_muse_glimmer) {
    // Each embedded row is normalised without weights (one "head" per row).
    rows_launch(ctx, "gemma_head_rms", rows, 1, 256, 0, static_cast<const float*>(ctx.device.hidden),
                ctx.device.hidden, rows, h, ctx.epsilon);
  }
  if (rt.family.is_qwen4exp) qwen4_init_rows(ctx, tokens);
}

// The greedy token of every row: final norm, then the LM head's argmax.
void verify_rows(RowsForwardContext& ctx, int32_t* verify_tokens) {
  NativeRuntime& rt = *ctx.rt;
  RowsDeviceRegions& b = ctx.bound;
  const int32_t rows = static_cast<int32_t>(ctx.rows);
  const int32_t h = ctx.hidden_width;
  // The LM head reads b.normed. qwen4exp mixes its rows with the output mix tensors, while every
  // other family takes an RMS norm with the final norm weight.
  if (rt.family.is_qwen4exp) {
    qwen4_mix_rows(ctx, output_mix_tensors(rt));
  } else {
    rms_rows_norm(ctx, b.hidden, rt.weights.final_norm, b.normed);
  }
  void* stream = rt.streams.main_stream;
  uint64_t* winners = ctx.device.argmax_winners;
  // Each row's winner is a single 64-bit word (8 bytes per row), zeroed before any argmax kernel
  // writes to it.
  if (tembrisol_gpu_memset(winners, 0, static_cast<uint64_t>(rows) * 8, stream) != 0) {
    fail("native Qwen rows forward argmax reset failed");
  }
  const int64_t head = rt.weights.lm_head;
  const int32_t type = effective_tensor_type(rt, head);
  const int32_t vocabulary = static_cast<int32_t>(rt.model->config.vocab_size);
  const void* weights = ctx.weights(head);
  const int32_t grid = blocks_of(vocabulary, 8);
  // Q8_0 and BF16 heads have kernels that take all rows in one launch, with the row count as the
  // grid's second dimension.
  if (type == static_cast<int32_t>(GgmlType::Q8_0) || type == static_cast<int32_t>(GgmlType::BF16)) {
    rows_launch(ctx, type == static_cast<int32_t>(GgmlType::Q8_0) ? "qwen_q8_lm_head_argmax_rows"
                                                                 : "qwen_bf16_lm_head_argmax_rows",
                grid, rows, 256, 0, weights, static_cast<const float*>(b.normed), winners, h, vocabulary, rows);
  } else if (const char* q8 = q8_lm_head_argmax_kernel(static_cast<GgmlType>(type));
             q8 != nullptr && iq2_q8_decode_enabled() && h % 256 == 0) {
    // This road needs a Q8 argmax kernel for the type, Q8 decode enabled and h a multiple of 256.
    // Each row is quantized into the shared Q8 buffers and gets its own argmax launch.
    for (int32_t i = 0; i < rows; ++i) {
      int8_t* values = b.q8_values + static_cast<int64_t>(i) * h;
      // Each row's scales take (h / 32) × 4 bytes: for h = 4096 that is 512 bytes, so row 2 starts
      // at byte 1024.
      uint8_t* scales = b.q8_scales + static_cast<int64_t>(i) * (h / 32) * 4;
      rows_launch(ctx, "quantize_q8_blocks", blocks_of(h, 32), 1, 32, 0,
                  static_cast<const float*>(b.normed + static_cast<int64_t>(i) * h), values,
                  static_cast<void*>(scales), h);
      rows_launch(ctx, q8, grid, 1, 256, 0, weights, static_cast<const int8_t*>(values),
                  static_cast<const void*>(scales), winners + i, h, vocabulary);
    }
    // The per-row quantization overwrote the Q8 buffers that quantize_rows reuses by input
    // address, so the context's record of their contents is cleared.
    ctx.clear_q8_cache();
  } else {
    // Every other type runs its float argmax kernel on each normed row in turn.
    const char* kernel = lm_head_argmax_kernel(static_cast<GgmlType>(type));
    for (int32_t i = 0; i < rows; ++i) {
      rows_launch(ctx, kernel, grid, 1, 256, 0, weights,
                  static_cast<const float*>(b.normed + static_cast<int64_t>(i) * h), winners + i, h, vocabulary);
    }
  }
  std::vector<uint64_t> host(static_cast<size_t>(rows));
  // Both the download and the stream sync must succeed before the winners are read; the sync is
  // what makes the host copy complete.
  if (tembrisol_gpu_download(host.data(), winners, static_cast<uint64_t>(rows) * 8, stream) != 0 ||
      tembrisol_gpu_stream_sync(stream) != 0) {
    fail("native Qwen rows forward output transfer failed");
  }
  for (int32_t i = 0; i < rows; ++i) {
    // The low 32 bits hold the bitwise complement of the token id: a low word of 0xFFFFFFFA
    // decodes to 5.
    verify_tokens[i] = static_cast<int32_t>(~static_cast<uint32_t>(host[static_cast<size_t>(i)] & 0xFFFFFFFFull));
  }
}

// Rows of the first pipeline half, 0 without the pipeline: prompt rows of at
// least 128 on a model with routed experts placed on the host, split at a
// multiple of 64.
uint32_t pipeline_rows(const RowsForwardContext& ctx) {
  // Half the rows, rounded down to a multiple of 64. For example, 300 rows give 300 / 128 × 64 =
  // 128 rows for the first half and 172 for the second, while any block under 128 rows gives 0.
  const uint32_t half = ctx.rows / 128 * 64;
  if (!pipeline_switch() || half == 0 || ctx.experts < 1 || ctx.phase != kPhasePrefill ||
      ctx.rt->moe_mode == kMoeGpu) {
    return 0;
  }
  return half;
}

void run_rows(RowsForwardContext& ctx, const uint32_t* tokens, int32_t* verify_tokens, float** final_hidden) {
  NativeRuntime& rt = *ctx.rt;
  const bool history = mtp_history_due(ctx);
  // The carry row is queued before the embedding, so it is in history row 0 before any of this
  // block's work runs.
  if (history) preload_mtp_carry(ctx);
  embed_rows(ctx, tokens);
  start_prefill_marks(ctx);

  RowRange range;
  range.first_row = 0;
  range.rows = ctx.rows;
  range.hidden = ctx.device.hidden;
  range.hidden_next = ctx.device.hidden_next;
  // The unsplit range signals route_event. In the pipeline, the second half takes its own event so
  // the two halves' expert waits stay separate.
  range.event = rt.streams.route_event;
  range.host_staging = static_cast<uint8_t*>(rt.device.host_workspace);
  const uint32_t first_half = pipeline_rows(ctx);
  if (first_half == 0) {
    for (size_t l = 0; l < rt.layers.size(); ++l) {
      // prefill_layer_core returns true when the layer still needs its routed experts. Only then
      // do the experts run and finish_routed_rows fold them into the residual and swap the
      // buffers.
      if (prefill_layer_core(ctx, range, l)) {
        prefill_routed_experts(ctx, range, l);
        finish_routed_rows(ctx, range);
      }
    }
  } else {
    // Two halves whose layer steps interleave: each half's routed experts
    // run while the other half's dense work is queued.
    RowRange a = range, b = range;
    a.rows = first_half;
    b.first_row = first_half;
    b.rows = ctx.rows - first_half;
    b.event = rt.streams.pipeline_route_events[0];
    const size_t layers = rt.layers.size();
    // Each half tracks the next layer to queue, the layer whose routed experts it waits on, and
    // whether it is waiting at all.
    struct Half {
      RowRange* range;
      size_t next = 0;
      size_t pending = 0;
      bool waiting = false;
    } halves[2] = {{&a}, {&b}};
    // advance queues a half's dense layer steps until one of them needs routed experts, then
    // records that layer as pending. A half that runs out of layers ends with waiting false.
    const auto advance = [&](Half& h) {
      h.waiting = false;
      while (h.next < layers) {
        const size_t l = h.next++;
        if (prefill_layer_core(ctx, *h.range, l)) {
          h.pending = l;
          h.waiting = true;
          return;
        }
      }
    };
    advance(halves[0]);
    advance(halves[1]);
    // The halves take turns. Each waiting half runs its pending experts, merges them and advances
    // to its next routed layer, until both halves have passed the last layer.
    while (halves[0].waiting || halves[1].waiting) {
      for (Half& h : halves) {
        if (!h.waiting) continue;
        prefill_routed_experts(ctx, *h.range, h.pending);
        finish_routed_rows(ctx, *h.range);
        advance(h);
      }
    }
    // Each half swaps its own hidden pointers at every merge. Both must end on the same buffer
    // before one range can stand for the whole block.
    if (a.hidden != b.hidden) fail("native Qwen prefill pipeline halves diverged");
    range.hidden = a.hidden;
    range.hidden_next = a.hidden_next;
  }
  // Rebinding the whole block makes ctx.bound point at the final rows, which verify_rows, the
  // history copy and final_hidden then read.
  bind_rows_range(ctx, range);

  if (verify_tokens != nullptr) verify_rows(ctx, verify_tokens);
  // Verification runs before the history copy. qwen4exp's history takes its stream rows, and every
  // other family takes the final hidden rows.
  if (history) keep_mtp_history(ctx, rt.family.is_qwen4exp ? ctx.bound.streams : ctx.bound.hidden);
  // qwen4exp hands over its stream rows.
  if (final_hidden != nullptr) *final_hidden = rt.family.is_qwen4exp ? ctx.bound.streams : ctx.bound.hidden;
  // The routed-expert step joins its worker before it returns.
  if (ctx.stream_worker.joinable()) ctx.stream_worker.join();
}

}  // namespace

void finish_routed_rows(RowsForwardContext& ctx, RowRange& range) {
  NativeRuntime& rt = *ctx.rt;
  // Binding the range first points ctx.bound at this range's own regions, so every buffer used
  // below belongs to it.
  bind_rows_range(ctx, range);
  RowsDeviceRegions& b = ctx.bound;
  const int64_t elements = static_cast<int64_t>(ctx.rows) * ctx.hidden_width;
  // A missing host routed output is refused just like a failed upload. The upload fills proj_a
  // with rows × width floats at 4 bytes each.
  if (ctx.bound_host.routed_output == nullptr ||
      tembrisol_gpu_upload(b.proj_a, ctx.bound_host.routed_output, static_cast<uint64_t>(elements) * 4,
                           rt.streams.main_stream) != 0) {
    fail("native Qwen rows forward expert upload failed");
  }
  // When the range carries a start stamp, the time elapsed since that stamp is added to the
  // prefill route-wait counter.
  if (range.timestamp != 0) rt.counters.prefill.route_wait_ns += steady_now_ns() - range.timestamp;
  const int32_t grid = blocks_of(elements, 256);
  const int32_t count = static_cast<int32_t>(elements);
  float* routed = b.proj_a;
  // When part of the experts ran on the device, the host part is added into proj_d, and that sum
  // is what joins proj_c.
  if (range.device_routed_output) {
    rows_launch(ctx, "scaled_add", grid, 1, 256, 0, b.proj_d, static_cast<const float*>(b.proj_a), 1.0f, count);
    routed = b.proj_d;
  }
  // proj_c takes the routed sum and then joins hidden_next; for qwen4exp it is passed to
  // qwen4_inject_rows instead.
  rows_launch(ctx, "scaled_add", grid, 1, 256, 0, b.proj_c, static_cast<const float*>(routed), 1.0f, count);
  if (rt.family.is_qwen4exp) {
    qwen4_inject_rows(ctx, b.proj_c);
  } else {
    rows_launch(ctx, "scaled_add", grid, 1, 256, 0, b.hidden_next, static_cast<const float*>(b.proj_c), 1.0f, count);
  }
  // After the swap, range.hidden names the rows the sum was just added to, so the next layer reads
  // the updated residual.
  std::swap(range.hidden, range.hidden_next);
}

void rows_forward(NativeRuntime& rt, const uint32_t* tokens, int32_t rows, int32_t* verify_tokens,
                  float** final_hidden) {
  if (tokens == nullptr) fail("invalid native Qwen rows forward arguments");
  if (!rt.phase.prepared) fail("native Qwen runtime is not prepared for the rows forward");
  apply_registered_ranges(rt);
  // Rows must lie in 1 .. max_step_rows. The unsigned cast is reached only when rows < 1 is false,
  // so a negative count never wraps into range.
  if (rows < 1 || static_cast<uint32_t>(rows) > rt.prefill.max_step_rows) {
    fail("native Qwen rows forward batch exceeds the prepared capacity: " + std::to_string(rows) +
         " rows, capacity " + std::to_string(rt.prefill.max_step_rows));
  }
  if (rt.phase.cancelled.load()) fail("native Qwen runtime is cancelled");
  // A side slot may hold fewer tokens than the runtime's context; rows past
  // it would wrap over the oldest keys of a full-attention cache.
  const uint64_t context = std::min<uint64_t>(rt.options.context, slot_context_tokens(rt, rt.slots.active_slot));
  if (rt.sequence.cached_tokens + static_cast<uint64_t>(rows) > context) {
    fail("native Qwen context limit exceeded: " + std::to_string(rt.sequence.cached_tokens) + " tokens cached and " +
         std::to_string(rows) + " rows need more than the context of " + std::to_string(context));
  }
  refuse_unbuilt_paths(rt);
  const ArchConfig& config = rt.model->config;
  // Every token is checked against the vocabulary first, and only then against the embedding
  // table's own row count in check_embedding_tokens.
  for (int32_t i = 0; i < rows; ++i) {
    if (tokens[i] >= config.vocab_size) {
      fail("native Qwen input token is out of range: token " + std::to_string(tokens[i]) + " at row " +
           std::to_string(i) + " is not below the vocabulary size " + std::to_string(config.vocab_size));
    }
  }
  check_embedding_tokens(tokens, static_cast<size_t>(rows), embedding_rows(rt));
  // Only verification reads the LM head, so its shape is checked only for verification blocks.
  if (verify_tokens != nullptr) check_lm_head_shape(rt);
  // A prompt's images are encoded before the block touches the sequence, so
  // a failed encode leaves it as it was.
  ensure_image_rows(rt, rt.sequence.cached_tokens, static_cast<uint64_t>(rows));
  const bool experts = has_routed_experts(rt);
  // The device workspace must hold the whole rows layout, while the host regions are checked only
  // for models with routed experts.
  if (rt.device.workspace == nullptr || rt.device.workspace_bytes < rt.device.rows_layout.total) {
    fail("native Qwen rows forward workspace is too small");
  }
  // Only the routed-expert step uses the host regions.
  if (experts && (rt.device.host_workspace == nullptr ||
                  rt.device.host_workspace_bytes < rt.device.host_rows_layout.total)) {
    fail("native Qwen rows forward host workspace overflow");
  }

  RowsForwardContext ctx;
  ctx.rt = &rt;
  // Passing verify tokens makes this a verification block; otherwise it is a prompt block. That
  // choice decides the history, the profiling and the pipeline.
  ctx.phase = verify_tokens != nullptr ? kPhaseVerify : kPhasePrefill;
  ctx.position = rt.sequence.cached_tokens;
  ctx.hidden_width = static_cast<int32_t>(config.embedding_length);
  ctx.experts = static_cast<int32_t>(config.expert_count);
  ctx.experts_used = static_cast<int32_t>(config.expert_used_count);
  ctx.ffn_width = static_cast<int32_t>(rt.weights.ffn_width);
  ctx.projection_stride = static_cast<int32_t>(rt.weights.max_matrix_rows);
  if (rt.family.is_qwen4exp) {
    check_qwen4exp_geometry(rt);
    ctx.streams = static_cast<int32_t>(config.hyper_connection_count);
    ctx.mix_rank = static_cast<int32_t>(config.hyper_connection_low_rank);
    ctx.indexer_key = static_cast<int32_t>(config.indexer_key_length);
    // The indexer width is the head count times the key length: for example, 8 heads of 128 give
    // 1024.
    ctx.indexer_width = static_cast<int32_t>(config.indexer_head_count) * ctx.indexer_key;
  }
  // A zero epsilon in the config falls back to 1e-6.
  ctx.epsilon = config.layer_norm_rms_epsilon != 0.0f ? config.layer_norm_rms_epsilon : 1e-6f;
  ctx.mode = make_expert_exec_mode(rt, ctx.phase);
  // Expert selection is overridden only outside the all-GPU MoE mode, and only when top-k is
  // positive or top-p lies strictly between 0 and 1.
  ctx.selection_override =
      rt.moe_mode != kMoeGpu &&
      (rt.options.expert_top_k > 0 || (rt.options.expert_top_p > 0.0f && rt.options.expert_top_p < 1.0f));
  // Prompt blocks follow the runtime's prefill profile switch, and verification blocks follow the
  // MTP profile variable.
  ctx.profiling = (rt.streams.prefill_profile && ctx.phase == kPhasePrefill) ||
                  (mtp_profile_requested() && ctx.phase == kPhaseVerify);
  // ctx.rows must be set before pipeline_rows reads it on the next line; a pipelined block then
  // runs without profiling.
  ctx.rows = static_cast<uint32_t>(rows);
  if (experts && pipeline_rows(ctx) != 0) ctx.profiling = false;
  // Half the stream arena, rounded down to a multiple of 256 bytes: for example, 1,000,000 gives
  // 499,968.
  ctx.expert_stream_bytes = rt.expert_plan.stream_arena_bytes / 2 / 256 * 256;
  resolve_rows_regions(ctx, static_cast<uint32_t>(rows), experts);
  RowRange whole;
  whole.rows = static_cast<uint32_t>(rows);
  whole.hidden = ctx.device.hidden;
  whole.hidden_next = ctx.device.hidden_next;
  // The whole block is bound before run_rows, so the embedding and the first layer steps see every
  // row.
  bind_rows_range(ctx, whole);
  rt.counters.prefill.rows_forward += 1;

  try {
    run_rows(ctx, tokens, verify_tokens, final_hidden);
  } catch (...) {
    // The worker is joined before the exception leaves, so the context never goes out of scope
    // while the worker is still running.
    if (ctx.stream_worker.joinable()) ctx.stream_worker.join();
    // Recurrent state may already hold part of this block while the
    // position did not move: no later step may continue from it.
    if (rt.prefill.snapshot_bytes != 0) invalidate_live_sequence(rt);
    throw;
  }
}

}  // namespace tembrisol::v2
