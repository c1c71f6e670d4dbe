/*
 * Runs one input token of the active sequence through the whole forward pass and returns the
 * greedy next token. decode_token checks the arguments, the runtime phase, the context room and
 * the token range, and hands Gemma 4 to its own step. It then calls run_token, which queues
 * everything on the main stream: the embedding, each LayerPlan (norm or stream mix, attention or
 * DeltaNet mixer, routed, shared, host or dense FFN, residual), the final norm and the LM head.
 * Mixer and FFN blocks may be captured once into device graphs by run_graph_block and replayed on
 * later tokens. The host waits once, reads the argmax word and moves the sequence on; a throw
 * after device work empties a sequence with recurrent state.
 */
#include "runtime/forward/decode_token.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "backend/cpu/backend_select.h"
#include "backend/cpu/batch_products.h"
#include "backend/gpu/gpu_launch.h"
#include "backend/gpu/grid_blocks.h"
#include "errors/arguments.h"
#include "kernels/embedding_tokens.h"
#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "quant/weight_type_kernels.h"
#include "runtime/binders/binders.h"
#include "runtime/engine/image_prompts.h"
#include "runtime/expert_paging.h"
#include "runtime/experts/expert_prefetch.h"
#include "runtime/experts/moe_profile.h"
#include "runtime/forward/decode_blocks.h"
#include "runtime/forward/dense_projection.h"
#include "runtime/forward/family_attention.h"
#include "runtime/forward/gemma4_decode.h"
#include "runtime/forward/launch_wrappers.h"
#include "runtime/forward/mtp_draft.h"
#include "runtime/forward/qwen4exp_blocks.h"
#include "runtime/forward/routed_experts_token.h"
#include "runtime/ple_staging.h"
#include "runtime/slot_layouts.h"
#include "runtime/step_services.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

// Every failure in this file reaches the caller as a std::runtime_error carrying the given text.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Once-read switches of the step.
struct DecodeSwitches {
  bool graph_trace = env_switch_set("TEMBRISOL_CUDA_GRAPH_TRACE");
  // graph_delta gates capture of mixer blocks, graph_ffn gates capture of dense FFN blocks, and
  // graph_qwen4exp gates all capture on qwen4exp models, as run_token reads them.
  bool graph_delta = env_on_unless_zero("TEMBRISOL_CUDA_GRAPH_DELTA", true);
  bool graph_ffn = env_on_unless_zero("TEMBRISOL_CUDA_GRAPH_FFN", true);
  bool graph_qwen4exp = env_on_unless_zero("TEMBRISOL_CUDA_GRAPH_QWEN4EXP", true);
  bool wddm_flush = env_starts_with("TEMBRISOL_WDDM_FLUSH", '1');
};

// The function-local static reads the environment once, on the first call, so later changes to
// these variables have no effect for the rest of the process.
const DecodeSwitches& decode_switches() {
  static const DecodeSwitches switches;
  return switches;
}

// Process-wide diagnostic counters (one decoding thread at a time).
struct DiagCounters {
  // These cap how many lines of each diagnostic kind run_token prints per process: 2 embedding
  // lines, 8 layer lines, 2 LM-head lines and 60 token lines.
  uint64_t embed_lines = 0;
  uint64_t layer_lines = 0;
  uint64_t lm_lines = 0;
  uint64_t tok_lines = 0;
};
DiagCounters& diag_counters() {
  static DiagCounters counters;
  return counters;
}

// What this build cannot decode yet, refused before any device work.
void refuse_unbuilt_paths(const NativeRuntime& rt) {
  const RuntimeFamily& f = rt.family;
  if (f.is_gemma4) fail("native Qwen decode does not run Gemma 4 models in this build");
}

// The row count of the token embedding table is its second dimension; a table with fewer than two
// dimensions gives 0, which check_embedding_token then receives.
uint64_t embedding_rows(const NativeRuntime& rt) {
  const TensorRecord& table = rt.model->tensors.at(static_cast<size_t>(rt.weights.token_embedding));
  return table.dims.size() >= 2 ? table.dims[1] : 0;
}

// Every decode buffer is pointed into the one device workspace. A layout with fewer regions than
// kDecodeBufferCount, a missing workspace, or a workspace smaller than layout.total is refused.
void resolve_buffers(NativeRuntime& rt, DecodeBuffers& b) {
  const WorkspaceLayout& layout = rt.device.decode_layout;
  if (layout.regions.size() < static_cast<size_t>(kDecodeBufferCount) || rt.device.workspace == nullptr ||
      rt.device.workspace_bytes < layout.total) {
    fail("native Qwen workspace is too small");
  }
  uint8_t* base = static_cast<uint8_t*>(rt.device.workspace);
  point_decode_buffers(layout, base, b);
}

// run_token records runtime events 0 to 3 at four points: before the draft-head copy and final
// norm, after the final norm, after the LM head and after the argmax download. Nothing is recorded
// unless CUDA profiling is on.
void record_runtime_event(NativeRuntime& rt, int event) {
  if (!rt.streams.cuda_profile) return;
  if (tembrisol_gpu_event_record(rt.streams.runtime_profile_events[static_cast<size_t>(event)],
                                 rt.streams.main_stream) != 0) {
    fail("native Qwen CUDA profiling event failed");
  }
}

// A captured block: replayed on the main stream once captured, captured on
// its first use, run directly when capture is refused or its graph fails.
// Each key is captured at most once per prepared runtime.
template <typename Block>
void run_graph_block(DecodeContext& ctx, uint64_t& graph, uint8_t& attempted, bool count_begin_failure,
                     Block&& block) {
  // graph holds the captured graph's handle as an integer, 0 when there is none. attempted is set
  // at the first capture try and never cleared here, so a key whose capture or replay failed runs
  // directly from then on.
  NativeRuntime& rt = *ctx.rt;
  StreamsAndEvents& s = rt.streams;
  void* main = s.main_stream;
  // A graph replays its own quantisations; the host's record of what the Q8
  // buffers hold is stale after one.
  const auto launch_graph = [&]() {
    ctx.clear_q8_cache();
    if (tembrisol_gpu_graph_launch(reinterpret_cast<void*>(static_cast<uintptr_t>(graph)), main) == 0) {
      s.graph_replays += 1;
      return true;
    }
    // A graph that fails to launch is destroyed and forgotten; the caller counts a fallback and
    // runs the block directly.
    tembrisol_gpu_graph_destroy(reinterpret_cast<void*>(static_cast<uintptr_t>(graph)));
    graph = 0;
    return false;
  };
  if (graph != 0) {
    if (launch_graph()) return;
    s.graph_fallbacks += 1;
  } else if (!attempted) {
    attempted = 1;
    ctx.clear_q8_cache();
    // count_begin_failure decides whether a refused capture start counts as a fallback.
    if (tembrisol_gpu_graph_begin(s.capture_stream) != 0) {
      if (count_begin_failure) s.graph_fallbacks += 1;
    } else {
      bool enqueued = true;
      // While capturing, every launch the block makes through ctx.holder goes to the capture
      // stream, so it is recorded rather than run. The main stream is restored even when the block
      // throws.
      ctx.holder.stream = s.capture_stream;
      try {
        block();
      } catch (...) {
        // A throwing block still needs its capture ended below, and its partial graph is
        // destroyed.
        enqueued = false;
      }
      ctx.holder.stream = main;
      void* captured = nullptr;
      const bool ended = tembrisol_gpu_graph_end(s.capture_stream, &captured) == 0;
      // Nothing recorded ran: the direct run below must quantise again.
      ctx.clear_q8_cache();
      // Only a cleanly ended capture of a block that did not throw is kept. It is launched at
      // once, because the capture itself ran nothing for this token.
      if (ended && enqueued && captured != nullptr) {
        graph = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(captured));
        s.graph_builds += 1;
        if (launch_graph()) return;
      } else if (ended && captured != nullptr) {
        // The capture is ended but the block threw, so the recorded graph is discarded.
        tembrisol_gpu_graph_destroy(captured);
      }
      s.graph_fallbacks += 1;
    }
  }
  // This line is reached whenever no graph ran: capture was refused, already attempted, discarded,
  // or its launch failed.
  block();
}

// Each layer has eight events: pair 0-1 times the mixer, 2-3 its inner core (attention core or
// DeltaNet recurrence), 4-5 the shared expert and 6-7 the routed experts. The printed total adds
// only the mixer, shared, expert and tail spans, because core, recurrent and lm lie inside them.
void print_cuda_profile(NativeRuntime& rt, uint64_t position) {
  const auto elapsed = [](void* a, void* b) {
    float ms = 0.0f;
    if (tembrisol_gpu_event_elapsed(a, b, &ms) != 0) fail("native Qwen CUDA profiling measurement failed");
    return static_cast<double>(ms);
  };
  double attention = 0, core = 0, delta = 0, recurrent = 0, shared = 0, expert = 0;
  uint32_t attention_layers = 0, delta_layers = 0;
  const auto& events = rt.streams.layer_profile_events;
  for (size_t l = 0; l < rt.layers.size() && l < events.size(); ++l) {
    const auto& e = events[l];
    const double mixer = elapsed(e[0], e[1]);
    const double inner = elapsed(e[2], e[3]);
    if (rt.layers[l].is_attention) {
      attention += mixer;
      core += inner;
      attention_layers += 1;
    } else {
      delta += mixer;
      recurrent += inner;
      delta_layers += 1;
    }
    shared += elapsed(e[4], e[5]);
    expert += elapsed(e[6], e[7]);
  }
  const auto& r = rt.streams.runtime_profile_events;
  // tail runs from event 0 to event 3 (after the download), while lm, from 1 to 2, covers the LM
  // head alone.
  const double tail = elapsed(r[0], r[3]);
  const double lm = elapsed(r[1], r[2]);
  std::fprintf(stderr,
               "[cuda-profile] position=%llu delta=%.3fms/%u (recurrent=%.3fms) attention=%.3fms/%u (core=%.3fms) "
               "shared=%.3fms expert=%.3fms tail=%.3fms (lm=%.3fms) total=%.3fms\n",
               static_cast<unsigned long long>(position), delta, delta_layers, recurrent, attention, attention_layers,
               core, shared, expert, tail, lm, attention + delta + shared + expert + tail);
}


// Does the device work of one token and the host bookkeeping after it; start is the caller's clock
// for forward_ns. The position is the count of cached tokens, so the first token of a sequence
// sits at position 0.
void run_token(NativeRuntime& rt, const DecodeBuffers& buffers, uint32_t token, int32_t* out,
               Clock::time_point start) {
  const ArchConfig& config = rt.model->config;
  const DecodeSwitches& sw = decode_switches();
  const bool lm_diag = lm_diag_enabled();
  const bool timing = timing_enabled();
  const uint64_t position = rt.sequence.cached_tokens;

  DecodeContext ctx;
  ctx.rt = &rt;
  ctx.holder.stream = rt.streams.main_stream;
  ctx.position = position;
  ctx.state = rt.slots.slot_state;
  ctx.images = &rt.sequence.slot_images;
  ctx.hidden = static_cast<int32_t>(config.embedding_length);
  // A model whose config gives an epsilon of 0 uses 1e-6 instead.
  ctx.epsilon = config.layer_norm_rms_epsilon != 0.0f ? config.layer_norm_rms_epsilon : 1e-6f;
  ctx.lm_diag = lm_diag;
  ctx.buf = buffers;
  DecodeBuffers& b = ctx.buf;
  ctx.projection.rt = &rt;
  ctx.projection.holder = &ctx.holder;
  // The Q8 activation state starts with no cached vector, so nothing in the Q8 buffers is yet
  // known to match b.normed.
  ctx.projection.q8.enabled = iq2_q8_decode_enabled();
  ctx.projection.q8.normed = b.normed;
  ctx.projection.q8.cached = nullptr;
  ctx.projection.q8.values = b.q8_values;
  ctx.projection.q8.scales = b.q8_scales;
  if (kernel_profile_enabled()) ensure_kernel_profile_events();
  const int32_t h = ctx.hidden;
  // one wraps this single context as a batch of one for the step functions that take batches.
  DecodeContext* self[] = {&ctx};
  const DecodeBatch one(self);

  // Embedding.
  void* table = stage_embedding_rows(rt, &token, 1);
  // With the embedding table on the host, stage_embedding_rows stages just this token's row, so
  // the kernel reads row 0; otherwise the kernel indexes the full device table by the token.
  const int32_t row = rt.weights.embedding_on_host ? 0 : static_cast<int32_t>(token);
  const char* embedding = embedding_kernel_name(effective_tensor_type(rt, rt.weights.token_embedding), false);
  launch_decode(ctx.holder, embedding, blocks_of(h, 256), 1, 256, 0, static_cast<const void*>(table), b.hidden, row, h);
  // A prompt's last tokens may be image tokens.
  overlay_image_rows(rt, b.hidden, position, 1, 0, false, ctx.holder.stream);
  if (rt.family.is_muse_glimmer) {
    // The embedding row is normalised without weights.
    launch_decode(ctx.holder, "gemma_head_rms", 1, 1, 256, 0, static_cast<const float*>(b.hidden), b.hidden, 1, h,
                  ctx.epsilon);
  }
  const bool qwen4exp = rt.family.is_qwen4exp;
  if (qwen4exp) {
    hc_init_block(ctx);
    // Per-layer token embedding rows are staged only when the family has that tensor and the
    // config names layers for it.
    if (rt.family.ple_token_embedding >= 0 && !config.ple_layers.empty()) {
      stage_ple_rows_token(rt, token, rt.sequence.slot_tokens, b.ple_rows);
    }
  }
  // When LM diagnostics are on, this prints the embeddings of at most the first two tokens.
  if (lm_diag && diag_counters().embed_lines < 2) {
    diag_counters().embed_lines += 1;
    print_diag_floats(ctx, "[diag] after_embed hidden", b.hidden, 8);
  }

  // Capture is off under CUDA profiling and under LM diagnostics, and on qwen4exp it also needs
  // graph_qwen4exp.
  const bool graphs =
      rt.streams.graphs_enabled && !rt.streams.cuda_profile && !lm_diag && (!qwen4exp || sw.graph_qwen4exp);
  const bool mixer_graphs = graphs && sw.graph_delta;
  const bool ffn_graphs = graphs && sw.graph_ffn;
  const uint64_t slot = rt.slots.active_slot;
  // Each slot keeps its own mixer graph, so the per-layer vectors grow to cover the active slot:
  // with 2 sequence slots and active slot 3, slot_count is 4.
  const size_t slot_count = std::max<size_t>(rt.slots.sequence_slots.size(), slot + 1);

  for (size_t l = 0; l < rt.layers.size(); ++l) {
    LayerPlan& plan = rt.layers[l];
    // n indexes the layer's FFN tensors in plan.tensors: the FFN norm is tensors[n] and the mixer
    // norm is tensors[0].
    const size_t n = layer_ffn_base(rt, plan);
    // A qwen4exp expert layer with a DeltaNet mixer is captured whole: both
    // stream mixes, the mixer, its inject and the router.
    const bool whole_block = qwen4exp && !plan.is_attention && !plan.dense_ffn && mixer_graphs;
    // These are the qwen4exp stream mixes, one feeding the mixer and one feeding the FFN.
    const HcMixTensors mixer_mix = qwen4exp ? layer_mix_tensors(rt, plan, false) : HcMixTensors{};
    const HcMixTensors ffn_mix = qwen4exp ? layer_mix_tensors(rt, plan, true) : HcMixTensors{};
    record_profile_event(ctx, l, 0);
    if (qwen4exp) {
      if (plan.role(LayerRole::PleConv) >= 0) ple_step(one, l);
      // In a whole block the mixer mix is part of the captured work, so it is not queued here.
      if (!whole_block) hc_mix_step(one, mixer_mix);
    } else {
      block_rms_norm(ctx, b.hidden, plan.tensors.at(0), b.normed);
    }
    if (plan.is_attention) {
      family_attention_step(one, l);
      if (qwen4exp) hc_inject_block(ctx, b.next_hidden);
    } else {
      // Host time spent queuing or replaying the mixer is summed, but only under graph trace.
      const Clock::time_point section = Clock::now();
      const auto mixer = [&] {
        if (!whole_block) {
          deltanet_step(one, l);
          return;
        }
        hc_mix_step(one, mixer_mix);
        deltanet_step(one, l);
        hc_inject_block(ctx, b.next_hidden);
        hc_mix_step(one, ffn_mix);
        route_token_launch(ctx, l, n);
      };
      if (mixer_graphs) {
        // Growing fills the new entries with 0, which means no graph and not yet attempted.
        if (plan.delta_graphs.size() < slot_count) plan.delta_graphs.resize(slot_count, 0);
        if (plan.delta_graph_tried.size() < slot_count) plan.delta_graph_tried.resize(slot_count, 0);
        // For mixer blocks, a refused capture start is not counted as a fallback.
        run_graph_block(ctx, plan.delta_graphs[slot], plan.delta_graph_tried[slot], false, mixer);
      } else {
        mixer();
      }
      if (sw.graph_trace) {
        rt.decode_outputs.graph_host_ns += elapsed_ns(section);
        rt.decode_outputs.graph_blocks += 1;
      }
      // The whole block quantised inside, so the host's record of the Q8 buffers is dropped before
      // the FFN; its inject already ran inside the block.
      if (whole_block) {
        ctx.clear_q8_cache();
      } else if (qwen4exp) {
        hc_inject_block(ctx, b.next_hidden);
      }
    }
    if (qwen4exp) {
      // Outside a whole block the FFN stream mix runs here; inside one it has already run.
      if (!whole_block) hc_mix_step(one, ffn_mix);
    } else {
      // The residual after the mixer sits in b.next_hidden, and its norm goes to b.normed for the
      // FFN.
      block_rms_norm(ctx, b.next_hidden, plan.tensors.at(n), b.normed);
    }
    if (lm_diag && l == 0) {
      print_diag_floats(ctx, "[diag] L0 after_rms normalized", b.normed, 4);
      print_diag_floats(ctx, "[diag] L0 after_rms residual", b.next_hidden, 4);
    }

    // Routed layers route first, then queue the shared expert, then the routed experts; the FFN
    // result ends in b.scratch_v.
    if (!plan.dense_ffn) {
      if (whole_block) {
        // A whole block has already launched the router, so only the route downloads remain.
        route_token_downloads(ctx, l);
      } else {
        route_token_experts(ctx, l, n);
      }
      for (int e : {1, 4}) record_profile_event(ctx, l, e);
      // The shared expert is queued before the host waits for the routes, so
      // the device computes it while they travel.
      const auto shared = [&] { shared_expert_token(ctx, l, n); };
      // The shared expert's capture follows graphs_enabled alone, not the profiling, diagnostic or
      // family switches that gate the other blocks.
      if (rt.streams.graphs_enabled) {
        run_graph_block(ctx, plan.shared_ffn_graph, plan.shared_ffn_graph_tried, true, shared);
      } else {
        shared();
      }
      record_profile_event(ctx, l, 5);
      routed_experts_token(ctx, l);
      if (lm_diag && l == 0) {
        print_diag_floats(ctx, "[diag] L0 before_final_add third", b.scratch_v, 4);
        print_diag_floats(ctx, "[diag] L0 before_final_add residual", b.next_hidden, 4);
      }
    } else if (plan.ffn_on_host) {
      host_ffn_decode(ctx, l);
      // Layers without routed experts record the remaining FFN marks back to back, so every event
      // the profile reads is recorded.
      for (int e : {1, 4, 5, 6}) record_profile_event(ctx, l, e);
    } else {
      // The width is computed outside the lambda, and the captured or direct block reads it by
      // reference.
      const int32_t width = dense_ffn_width(rt, plan, n);
      const auto ffn = [&] { dense_ffn_step(one, plan, n, width); };
      if (ffn_graphs) {
        run_graph_block(ctx, plan.dense_ffn_graph, plan.dense_ffn_graph_tried, true, ffn);
      } else {
        ffn();
      }
      for (int e : {1, 4, 5, 6}) record_profile_event(ctx, l, e);
    }

    // Muse Glimmer layers normalise the FFN output with tensors[13] before it joins the residual.
    if (rt.family.is_muse_glimmer) muse_norm_in_place(ctx, b.scratch_v, plan.tensors.at(13));
    // qwen4exp injects the FFN output into its streams, while other families add it to
    // b.next_hidden.
    if (qwen4exp) {
      hc_inject_block(ctx, b.scratch_v);
    } else {
      add_residual(ctx, b.next_hidden, b.scratch_v);
    }
    record_profile_event(ctx, l, 7);
    // After the swap, b.hidden holds this layer's output, which is the next layer's input, and
    // b.next_hidden is free to be overwritten.
    std::swap(b.hidden, b.next_hidden);
    // This prints the hidden rows of a few fixed layers, at most eight lines per process.
    if (lm_diag && (l == 0 || l == 3 || l == 33 || l == 39) && diag_counters().layer_lines < 8) {
      diag_counters().layer_lines += 1;
      const std::string prefix = "[diag] after_layer_" + std::to_string(l) + " hidden";
      print_diag_floats(ctx, prefix.c_str(), b.hidden, 4);
    }
    if (sw.wddm_flush && tembrisol_gpu_wddm()) tembrisol_gpu_stream_query(rt.streams.main_stream);
  }

  // Output.
  record_runtime_event(rt, 0);
  if (mtp_head_active(rt)) {
    // The draft head pairs the next token with this hidden row (the
    // streams on qwen4exp).
    const int32_t carried = static_cast<int32_t>(mtp_row_width(rt));
    // The copy width is mtp_row_width, and carry_valid tells the next decode_token call that the
    // carried row belongs to this step.
    launch_decode(ctx.holder, "qwen_copy_vector", blocks_of(carried, 256), 1, 256, 0,
                  static_cast<const float*>(qwen4exp ? b.streams : b.hidden), mtp_carry_row(rt), carried);
    rt.speculative.carry_valid = 1;
  }
  // The final norm is the output stream mix on qwen4exp and the final_norm RMS elsewhere; both
  // write into b.normed.
  if (qwen4exp) {
    hc_mix_step(one, output_mix_tensors(rt));
  } else {
    block_rms_norm(ctx, b.hidden, rt.weights.final_norm, b.normed);
  }
  record_runtime_event(rt, 1);
  // final_hidden and logits point into the workspace, so they hold this step's values only until
  // the next step reuses it.
  rt.decode_outputs.final_hidden = b.normed;
  rt.decode_outputs.logits = b.logits;
  if (lm_diag && diag_counters().lm_lines < 2) {
    diag_counters().lm_lines += 1;
    print_diag_floats(ctx, "[lm-diag] normalized", b.normed, 8);
    std::fprintf(stderr, "[lm-diag] lm_head_type=%u lm_head_tensor=%zu hidden_size=%d\n",
                 static_cast<unsigned>(effective_tensor_type(rt, rt.weights.lm_head)),
                 static_cast<size_t>(rt.weights.lm_head), h);
  }
  void* main = rt.streams.main_stream;
  // The argmax word is zeroed before the head runs, and the head writes its winner into it.
  if (tembrisol_gpu_memset(b.argmax, 0, sizeof(uint64_t), main) != 0) fail("native Qwen argmax reset failed");
  launch_lm_head(one);
  record_runtime_event(rt, 2);
  // The download is queued on the same stream, so after the sync below argmax_word holds the
  // head's result.
  if (tembrisol_gpu_download(&rt.decode_outputs.argmax_word, b.argmax, sizeof(uint64_t), main) != 0) {
    fail("native Qwen output transfer failed");
  }
  record_runtime_event(rt, 3);
  const Clock::time_point sync_start = Clock::now();
  // This is the only host wait of the step.
  if (tembrisol_gpu_stream_sync(main) != 0) fail("native Qwen output synchronization failed");
  if (timing) rt.counters.decode.token_sync_ns += elapsed_ns(sync_start);

  if (kernel_profile_enabled()) accumulate_kernel_profile();
  if (rt.streams.cuda_profile) print_cuda_profile(rt, position);

  // The low 32 bits hold the winning index complemented: a word whose low half is 0xFFFFFFFA gives
  // token 5.
  const uint32_t next = ~static_cast<uint32_t>(rt.decode_outputs.argmax_word & 0xFFFFFFFFull);
  *out = static_cast<int32_t>(next);
  // The environment is read here on every token, and at most 60 lines are printed.
  if (env_switch_set("TEMBRISOL_TOK_DEBUG") && diag_counters().tok_lines < 60) {
    diag_counters().tok_lines += 1;
    std::fprintf(stderr, "[tok-dbg] step=%d in=%u -> out=%u\n", static_cast<int>(diag_counters().tok_lines), token,
                 next);
  }

  // The input token joins the slot's history and the position moves on by one.
  ActiveSequence& live = rt.sequence;
  live.last_token = next;
  live.greedy = 1;
  live.slot_tokens.push_back(token);
  live.cached_tokens = position + 1;
  live.slot_empty = 0;

  RuntimeCounters::Decode& counters = rt.counters.decode;
  // This is checked before the increment, so lines print at tokens 0, 500, 1000 and so on. Host
  // time per token divides by forward_tokens, floored at 1.
  if (sw.graph_trace && counters.forward_tokens % 500 == 0) {
    const double host = rt.decode_outputs.graph_blocks != 0
                            ? static_cast<double>(rt.decode_outputs.graph_host_ns) / 1e6 /
                                  static_cast<double>(std::max<uint64_t>(counters.forward_tokens, 1))
                            : 0.0;
    std::fprintf(stderr, "[cuda-graphs] tok=%llu builds=%llu replays=%llu fallbacks=%llu delta_host=%.3f ms/token over %llu blocks\n",
                 static_cast<unsigned long long>(counters.forward_tokens),
                 static_cast<unsigned long long>(rt.streams.graph_builds),
                 static_cast<unsigned long long>(rt.streams.graph_replays),
                 static_cast<unsigned long long>(rt.streams.graph_fallbacks), host,
                 static_cast<unsigned long long>(rt.decode_outputs.graph_blocks));
  }
  counters.forward_tokens += 1;
  counters.forward_ns += elapsed_ns(start);
  // The kernel profile is reported every 50 tokens, counted after the increment.
  if (counters.forward_tokens % 50 == 0) report_kernel_profile();
  if (has_routed_experts(rt)) note_moe_profile_token(counters.forward_tokens);
}

}  // namespace

// Computes the greedy argmax over vocab_size rows for each context. count is capped at
// kMaxBatchSequences, and only the first count contexts get entries in winners.
void launch_lm_head(DecodeBatch batch) {
  NativeRuntime& rt = *batch[0]->rt;
  const int64_t head = rt.weights.lm_head;
  const int32_t type = effective_tensor_type(rt, head);
  const int32_t h = batch[0]->hidden;
  const int32_t vocabulary = static_cast<int32_t>(rt.model->config.vocab_size);
  const void* weights = batch[0]->weights(head);
  const int count = static_cast<int>(std::min<size_t>(batch.size(), kMaxBatchSequences));
  // A batch's products of the CPU backend, one pass over the head.
  const auto together = [&](const char* kernel, auto&& body) {
    if (!batch[0]->batched || !backend_is_cpu() || count < 2) return false;
    try {
      return static_cast<bool>(body());
    } catch (const std::exception& e) {
      fail(launch_failure_text("native Qwen CUDA kernel failed: ", kernel, e.what()));
    }
  };
  unsigned long long* winners[kMaxBatchSequences];
  for (int i = 0; i < count; ++i) winners[i] = reinterpret_cast<unsigned long long*>(batch[static_cast<size_t>(i)]->buf.argmax);
  const char* q8 = q8_lm_head_argmax_kernel(static_cast<GgmlType>(type));
  // The Q8 head needs a hidden width divisible by 256 and Q8 enabled with both buffers in every
  // context: h 4096 qualifies, h 4000 does not.
  bool q8_path = q8 != nullptr && h % 256 == 0;
  for (DecodeContext* ctx : batch) {
    const Q8ActivationState& state = ctx->projection.q8;
    q8_path = q8_path && state.enabled && state.values != nullptr && state.scales != nullptr;
  }
  if (q8_path) {
    const std::int8_t* codes[kMaxBatchSequences];
    const void* scales[kMaxBatchSequences];
    for (size_t i = 0; i < batch.size(); ++i) {
      DecodeContext& ctx = *batch[i];
      Q8ActivationState& state = ctx.projection.q8;
      // normed is quantised only when the Q8 buffers do not already hold it, and the buffers are
      // then marked as holding it.
      if (state.cached != ctx.buf.normed) {
        launch_decode(ctx.holder, "quantize_q8_blocks", blocks_of(h, 32), 1, 32, 0,
                      static_cast<const float*>(ctx.buf.normed), state.values, state.scales, h);
        state.cached = ctx.buf.normed;
      }
      // Contexts past the cap are still quantised but left out of the batched arrays.
      if (i < kMaxBatchSequences) {
        codes[i] = static_cast<const std::int8_t*>(state.values);
        scales[i] = state.scales;
      }
    }
    if (together(q8, [&] { return batch_q8_lm_head(q8, type, weights, codes, scales, winners, count, h, vocabulary); })) {
      return;
    }
    // The per-sequence fallback launches each context's head on that context's own stream.
    for (DecodeContext* ctx : batch) {
      const Q8ActivationState& state = ctx->projection.q8;
      launch_decode(ctx->holder, q8, blocks_of(vocabulary, 8), 1, 256, 0, weights,
                    static_cast<const void*>(state.values), static_cast<const void*>(state.scales), ctx->buf.argmax, h,
                    vocabulary);
    }
    return;
  }
  const char* kernel = lm_head_argmax_kernel(static_cast<GgmlType>(type));
  // Only this float-activation kernel has a CPU batch form here.
  if (std::strcmp(kernel, "q8_lm_head_argmax_warp") == 0) {
    const float* inputs[kMaxBatchSequences];
    for (int i = 0; i < count; ++i) inputs[i] = batch[static_cast<size_t>(i)]->buf.normed;
    if (together(kernel, [&] { return batch_q8_float_lm_head(weights, inputs, winners, count, h, vocabulary); })) {
      return;
    }
  }
  for (DecodeContext* ctx : batch) {
    launch_decode(ctx->holder, kernel, blocks_of(vocabulary, 8), 1, 256, 0, weights,
                  static_cast<const float*>(ctx->buf.normed), ctx->buf.argmax, h, vocabulary);
  }
}

// Resets the live sequence to empty at position 0, resets the draft head, marks the active slot
// empty when it exists, and zeroes the whole slot state block. A failed memset skips the sync, and
// no status is raised because the function is noexcept.
void invalidate_live_sequence(NativeRuntime& rt) noexcept {
  ActiveSequence& live = rt.sequence;
  live.cached_tokens = 0;
  live.last_token = 0;
  live.greedy = 1;
  live.slot_empty = 1;
  live.slot_tokens.clear();
  live.slot_images.clear();
  reset_mtp_head(rt);
  SlotState& slots = rt.slots;
  if (slots.active_slot < slots.sequence_slots.size()) {
    SequenceSlot& slot = slots.sequence_slots[slots.active_slot];
    slot.cached_tokens = 0;
    slot.empty = 1;
  }
  if (slots.slot_state != nullptr && slots.slot_state_bytes != 0) {
    void* stream = rt.streams.main_stream;
    if (tembrisol_gpu_memset(slots.slot_state, 0, slots.slot_state_bytes, stream) == 0) {
      tembrisol_gpu_stream_sync(stream);
    }
  }
}

int decode_token(NativeRuntime* runtime, uint32_t token, int32_t* out) {
  check_arguments("invalid native Qwen decode arguments",
                  {{runtime == nullptr, "the runtime is null"}, {out == nullptr, "next_token is null"}});
  NativeRuntime& rt = *runtime;
  // A failed token keeps no prefetch pins of the active slot behind.
  struct PinRelease {
    NativeRuntime& rt;
    bool done = false;
    // This runs on every exit that did not reach done = true, including throws from the checks
    // below.
    ~PinRelease() {
      if (!done && rt.slots.active_slot < rt.slots.sequence_slots.size()) {
        release_prefetch_pins(rt, rt.slots.sequence_slots[rt.slots.active_slot].routing.prefetch);
      }
    }
  } pins{rt};
  if (!rt.phase.prepared) fail("native Qwen runtime is not prepared for decode");
  if (rt.phase.cancelled.load()) fail("native Qwen runtime is cancelled");
  // A side slot may hold fewer tokens than the runtime's context.
  const uint64_t context = std::min<uint64_t>(rt.options.context, slot_context_tokens(rt, rt.slots.active_slot));
  if (rt.sequence.cached_tokens >= context) {
    fail("native Qwen context limit exceeded: " + std::to_string(rt.sequence.cached_tokens) +
         " tokens cached, context " + std::to_string(context));
  }
  // Tokens must be below vocab_size: with 1000 entries, token 999 passes and token 1000 throws.
  if (token >= rt.model->config.vocab_size) {
    fail("native Qwen input token is out of range: token " + std::to_string(token) +
         " is not below the vocabulary size " + std::to_string(rt.model->config.vocab_size));
  }
  check_embedding_token(token, embedding_rows(rt));
  // Gemma 4 runs its own step and returns its status. Because done stays false, the guard still
  // releases the active slot's pins on that return.
  if (rt.family.is_gemma4) return gemma4_decode_step(rt, token, out);
  refuse_unbuilt_paths(rt);
  ensure_image_rows(rt, rt.sequence.cached_tokens, 1);
  check_lm_head_shape(rt);
  if (rt.family.is_qwen4exp) check_qwen4exp_geometry(rt);

  if (rt.phase.decode_phase) latch_hybrid_residency(rt);
  apply_registered_ranges(rt);
  // The draft head takes this token with the hidden row the previous step
  // left, before the workspace is reused.
  if (mtp_head_active(rt) && rt.speculative.carry_valid) mtp_draft_kv_step(rt, token, mtp_carry_row(rt));
  // Timing starts after the draft step, so forward_ns covers only run_token.
  const Clock::time_point start = Clock::now();
  DecodeBuffers buffers;
  resolve_buffers(rt, buffers);
  try {
    run_token(rt, buffers, token, out, start);
  } catch (...) {
    // Recurrent state of this token may already be written while the
    // position did not move: no later step may continue from it.
    if (rt.prefill.snapshot_bytes != 0) invalidate_live_sequence(rt);
    throw;
  }
  // On success the prefetch pins of the active slot are left in place.
  pins.done = true;
  return 0;
}

}  // namespace tembrisol::v2
