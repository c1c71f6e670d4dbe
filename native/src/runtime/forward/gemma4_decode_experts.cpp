// The routed-expert branch of one Gemma 4 decode layer. Three roads: a layer
// whose experts sit whole in the device cache runs the resident-expert
// kernels with no host round trip (optionally replayed with its dense branch
// and combine as one graph); with hybrid placement resident experts run on
// the device from per-token pointer tables while misses run on the CPU and
// are admitted for later tokens; with CPU placement every selected expert
// runs on the CPU.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "runtime/experts/expert_admission.h"
#include "runtime/experts/gemma4_cpu_experts.h"
#include "runtime/forward/gemma4_decode.h"
#include "runtime/tensor_types.h"
#include "runtime/workspace_layouts.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

// A token may route to at most this many experts (the bookkeeping arrays).
constexpr int32_t kMaxRoutes = 256;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

int32_t blocks(int64_t count, int64_t per) { return static_cast<int32_t>((count + per - 1) / per); }

// Device pointers become integers so that slot addresses can be built by arithmetic and passed to
// kernels as 64-bit values.
uint64_t address_of(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// One expert's slices in the model mapping and their sizes.
struct ExpertSlices {
  const uint8_t* gate_up = nullptr;
  const uint8_t* down = nullptr;
  const float* scale = nullptr;
  uint64_t gate_up_bytes = 0;
  uint64_t down_bytes = 0;
  // A cache slot holds gate_up, then down, then one 4-byte float scale, so total() is the bytes
  // one expert copy needs.
  uint64_t total() const { return gate_up_bytes + down_bytes + 4; }
};

// Expert e's slice of each stacked tensor starts at base + e × slice bytes in the host-side model
// mapping. The scale tensor holds one float per expert.
ExpertSlices expert_slices(const NativeRuntime& rt, const LayerPlan& plan) {
  const TembrisolV2Model& model = *rt.model;
  const uint64_t experts = model.config.expert_count;
  const TensorRecord& gu = model.tensors.at(static_cast<size_t>(plan.expert_tensors[0]));
  const TensorRecord& down = model.tensors.at(static_cast<size_t>(plan.expert_tensors[1]));
  const TensorRecord& scale = model.tensors.at(static_cast<size_t>(plan.expert_tensors[2]));
  ExpertSlices s;
  s.gate_up = tensor_data(model, gu);
  s.down = tensor_data(model, down);
  s.scale = reinterpret_cast<const float*>(tensor_data(model, scale));
  s.gate_up_bytes = expert_slice_bytes(gu, experts);
  s.down_bytes = expert_slice_bytes(down, experts);
  return s;
}

// Copies the route ids and weights (top_k × 4 bytes each) and the expert input from H2 to host
// staging on the main stream. It then records and waits on route_event, so the host reads them
// only after the router, top-k, norm and copies have finished.
void download_routes(Gemma4DecodeContext& ctx) {
  NativeRuntime& rt = *ctx.rt;
  void* main = rt.streams.main_stream;
  const uint64_t k = static_cast<uint64_t>(ctx.top_k);
  if (tembrisol_gpu_download(ctx.staging.ids, ctx.r.selected, k * 4, main) != 0 ||
      tembrisol_gpu_download(ctx.staging.weights, ctx.r.routing_weights, k * 4, main) != 0 ||
      tembrisol_gpu_download(ctx.staging.input, ctx.r.h2, static_cast<uint64_t>(ctx.hidden) * 4, main) != 0) {
    fail("native Gemma 4 CPU MoE input transfer failed");
  }
  if (tembrisol_gpu_event_record(rt.streams.route_event, main) != 0 ||
      tembrisol_gpu_event_sync(rt.streams.route_event) != 0) {
    fail("native Gemma 4 route synchronization failed");
  }
}

// Every selected expert runs on the CPU from the staged inputs, and the result goes to S3, where
// gemma4_combine reads the expert output.
void cpu_path(Gemma4DecodeContext& ctx, LayerPlan& plan) {
  NativeRuntime& rt = *ctx.rt;
  const Clock::time_point start = Clock::now();
  gemma4_cpu_moe_token(rt, plan, ctx.staging.ids, ctx.staging.weights, ctx.top_k, ctx.staging.input,
                       ctx.staging.scratch, ctx.staging.output);
  rt.counters.decode.cpu_expert_ns += elapsed_ns(start);
  if (tembrisol_gpu_upload(ctx.r.s3, ctx.staging.output, static_cast<uint64_t>(ctx.hidden) * 4,
                           rt.streams.main_stream) != 0) {
    fail("native Gemma 4 CPU MoE output upload failed");
  }
}

// Resident experts on the device from pointer tables, misses on the CPU
// (and admitted into the cache for later tokens).
void cache_path(Gemma4DecodeContext& ctx, LayerPlan& plan, uint32_t layer) {
  // Hits build per-token device address and weight tables for the grouped kernels. Misses are
  // collected for the CPU and, when the cache has slots, admitted by copying their slices into a
  // slot. A miss runs on the CPU for this token even when admitted; the new copy serves later
  // tokens.
  NativeRuntime& rt = *ctx.rt;
  const Clock::time_point start = Clock::now();
  const ExpertSlices x = expert_slices(rt, plan);
  Gemma4Staging& s = ctx.staging;
  uint8_t* staging = s.base;
  // Paging copies start past the staging layout, 256-byte aligned, so they never overlap the ids,
  // input, scratch or output.
  uint64_t cursor = round_up_256(s.end);
  // These arrays are fixed at kMaxRoutes; gemma4_decode_experts rejects any top_k above it before
  // this runs.
  int32_t cpu_ids[kMaxRoutes];
  float cpu_weights[kMaxRoutes], device_weights[kMaxRoutes];
  uint64_t device_gate_up[kMaxRoutes], device_down[kMaxRoutes];
  int32_t n = 0, m = 0;
  void* main = rt.streams.main_stream;
  uint8_t* cache = static_cast<uint8_t*>(rt.expert_plan.cache);
  const uint64_t slot_bytes = rt.expert_plan.slot_bytes;
  begin_expert_step(rt);
  for (int32_t rank = 0; rank < ctx.top_k; ++rank) {
    const int32_t e = s.ids[rank];
    // Out-of-range ids from the downloaded top-k throw before any slot lookup.
    if (e < 0 || e >= ctx.experts) fail("native Gemma 4 selected an invalid expert");
    const uint32_t expert = static_cast<uint32_t>(e);
    const int64_t found = find_expert_slot(rt, layer, expert);
    if (found >= 0) {
      ExpertUsage& usage = note_expert_access(rt, layer, expert);
      ExpertCacheSlot& slot = rt.expert_cache.slots[static_cast<size_t>(found)];
      // The slot's tick follows the usage tick only during decode and only while residency is not
      // latched.
      if (ctx.mode.decode_phase && !ctx.mode.residency_latched) slot.tick = usage.tick;
      mark_expert_slot_referenced(rt, static_cast<uint64_t>(found));
      // Within a slot, gate_up starts at the slot start and down follows gate_up_bytes later.
      const uint64_t address = address_of(cache) + static_cast<uint64_t>(found) * slot_bytes;
      device_gate_up[n] = address;
      device_down[n] = address + x.gate_up_bytes;
      // The expert's scale is folded into its routing weight on the host: weight 0.5 with scale 2
      // gives 1.0.
      device_weights[n] = s.weights[rank] * x.scale[e];
      n += 1;
      rt.counters.experts.hits += 1;
      slot.used = 1;
      if (ctx.mode.decode_phase && slot.seeded) {
        rt.counters.cache_seed.seeded_hits += 1;
        rt.counters.cache_seed.seeded_hits_all_paths += 1;
      }
      continue;
    }
    rt.counters.experts.misses += 1;
    // CPU misses keep the raw routing weight, with no scale folded in here.
    cpu_ids[m] = e;
    cpu_weights[m] = s.weights[rank];
    m += 1;
    // With no cache slots, every miss stays CPU-only.
    if (rt.expert_cache.slots.empty()) continue;
    const int64_t slot = admit_expert(rt, layer, expert, true, true);
    if (slot < 0) continue;
    // On any failure between admission and publishing, the slot is abandoned and the error
    // rethrown. A slot is therefore published only after its copy and upload call succeed.
    try {
      if (cursor + x.total() > s.bytes) fail("native Gemma 4 hybrid paging workspace overflow");
      std::memcpy(staging + cursor, x.gate_up + expert * x.gate_up_bytes, x.gate_up_bytes);
      std::memcpy(staging + cursor + x.gate_up_bytes, x.down + expert * x.down_bytes, x.down_bytes);
      std::memcpy(staging + cursor + x.gate_up_bytes + x.down_bytes, x.scale + e, 4);
      if (tembrisol_gpu_upload(cache + static_cast<uint64_t>(slot) * slot_bytes, staging + cursor, x.total(), main) !=
          0) {
        fail("native Gemma 4 hybrid expert upload failed");
      }
    } catch (...) {
      abandon_expert_slot(rt, static_cast<uint64_t>(slot));
      throw;
    }
    // Each admitted expert advances the cursor by its 256-aligned size, so several admissions in
    // one token use separate staging regions.
    publish_expert_slot(rt, static_cast<uint64_t>(slot), layer, expert);
    cursor += round_up_256(x.total());
  }
  // S3 is cleared because the grouped accumulate and the CPU result both add into it.
  if (tembrisol_gpu_memset(ctx.r.s3, 0, static_cast<uint64_t>(ctx.hidden) * 4, main) != 0) {
    fail("native Gemma 4 hybrid output reset failed");
  }
  if (n > 0) {
    // Each hit needs 20 table bytes: two 8-byte addresses and one 4-byte weight, so n = 3 needs
    // 60, rounded to 256. Gate_up addresses come first, down addresses start at 8n and weights at
    // 16n.
    const uint64_t table = round_up_256(static_cast<uint64_t>(n) * 20);
    const uint64_t at = round_up_256(cursor);
    // The table must fit both in host staging after the paging copies and in the device staging
    // area.
    if (at + table > s.bytes || table > rt.expert_plan.staging_bytes || rt.expert_plan.staging == nullptr) {
      fail("native Gemma 4 hybrid pointer workspace overflow");
    }
    uint8_t* host_table = staging + at;
    std::memcpy(host_table, device_gate_up, static_cast<size_t>(n) * 8);
    std::memcpy(host_table + 8 * n, device_down, static_cast<size_t>(n) * 8);
    std::memcpy(host_table + 16 * n, device_weights, static_cast<size_t>(n) * 4);
    // The device copy sits at the tail of the device staging area.
    uint8_t* device_table = static_cast<uint8_t*>(rt.expert_plan.staging) + (rt.expert_plan.staging_bytes - table);
    if (tembrisol_gpu_upload(device_table, host_table, table, main) != 0) {
      fail("native Gemma 4 hybrid pointer upload failed");
    }
    const auto* gate_up_table = reinterpret_cast<const unsigned long long*>(device_table);
    const auto* down_table = reinterpret_cast<const unsigned long long*>(device_table + 8 * n);
    const auto* weights = reinterpret_cast<const float*>(device_table + 16 * n);
    // GeGLU runs for all n hit experts on a ceil(width / 8) × n grid, writing n × expert_width
    // activations. The accumulate kernel then sums the weighted down projections into S3.
    gemma4_launch(ctx, "gemma_q4_0_grouped_geglu", blocks(ctx.expert_width, 8), n, gate_up_table,
                  static_cast<const float*>(ctx.r.h2), ctx.r.expert_activations, ctx.hidden, ctx.expert_width, n);
    gemma4_launch(ctx, "gemma_q4_0_grouped_accumulate", blocks(ctx.hidden, 8), 1, down_table,
                  static_cast<const float*>(ctx.r.expert_activations), ctx.r.s3, weights, ctx.expert_width,
                  ctx.hidden, n);
  }
  // The CPU result passes through S0 and is added into S3, which already holds the device experts'
  // sum.
  if (m > 0) {
    const Clock::time_point cpu = Clock::now();
    gemma4_cpu_moe_token(rt, plan, cpu_ids, cpu_weights, m, s.input, s.scratch, s.output);
    rt.counters.decode.cpu_expert_ns += elapsed_ns(cpu);
    if (tembrisol_gpu_upload(ctx.r.s0, s.output, static_cast<uint64_t>(ctx.hidden) * 4, main) != 0) {
      fail("native Gemma 4 hybrid CPU output upload failed");
    }
    gemma4_add(ctx, ctx.r.s3, ctx.r.s0);
  }
  rt.counters.decode.expert_stage_ns += elapsed_ns(start);
}

// The dense branch, router, resident experts and combine of a layer placed
// whole in the cache: no host round trip.
void whole_layer_work(Gemma4DecodeContext& ctx, LayerPlan& plan, uint64_t layer_base) {
  // Experts are addressed from layer_base by slot size and the device-side selected ids, with down
  // and scale at the same slot offsets as in the hybrid path. The accumulate kernel receives
  // scale_offset, so routing weights are passed unscaled. Every call uses ctx.stream, so during
  // capture all of it is recorded.
  NativeRuntime& rt = *ctx.rt;
  const ExpertSlices x = expert_slices(rt, plan);
  const unsigned long long base = layer_base;
  const unsigned long long slot = rt.expert_plan.slot_bytes;
  const unsigned long long down_offset = x.gate_up_bytes;
  const unsigned long long scale_offset = x.gate_up_bytes + x.down_bytes;
  gemma4_dense_and_router(ctx, plan);
  // The memset uses ctx.stream rather than the main stream, so the reset is part of a captured
  // graph and is replayed with it.
  if (tembrisol_gpu_memset(ctx.r.s3, 0, static_cast<uint64_t>(ctx.hidden) * 4, ctx.stream) != 0) {
    fail("native Gemma 4 pinned output reset failed");
  }
  gemma4_launch(ctx, "gemma_q4_0_pinned_geglu", blocks(ctx.expert_width, 8), ctx.top_k, base, slot,
                static_cast<const int32_t*>(ctx.r.selected), static_cast<const float*>(ctx.r.h2),
                ctx.r.expert_activations, ctx.hidden, ctx.expert_width, ctx.top_k);
  gemma4_launch(ctx, "gemma_q4_0_pinned_accumulate", blocks(ctx.hidden, 8), 1, base, slot, down_offset, scale_offset,
                static_cast<const int32_t*>(ctx.r.selected), static_cast<const float*>(ctx.r.expert_activations),
                ctx.r.s3, static_cast<const float*>(ctx.r.routing_weights), ctx.expert_width, ctx.hidden, ctx.top_k);
  gemma4_combine(ctx, plan);
}

// The switch is read on every call rather than cached.
bool graph_trace() { return env_switch_set("TEMBRISOL_CUDA_GRAPH_TRACE"); }

// The whole-layer work replayed from the layer's graph, captured on first
// use; true when a graph launch did the work.
bool run_layer_graph(Gemma4DecodeContext& ctx, LayerPlan& plan, uint32_t layer, uint64_t layer_base) {
  // gemma_ffn_graph_tried is set before capture and never cleared here. After a failed capture, or
  // a failed replay that destroys the graph, the layer is not recaptured.
  NativeRuntime& rt = *ctx.rt;
  StreamsAndEvents& s = rt.streams;
  void* main = s.main_stream;
  const auto launch = [&]() {
    void* graph = reinterpret_cast<void*>(static_cast<uintptr_t>(plan.gemma_ffn_graph));
    // A failed replay destroys the graph and returns false, and the caller then runs the work
    // directly.
    if (tembrisol_gpu_graph_launch(graph, main) == 0) {
      s.graph_replays += 1;
      return true;
    }
    tembrisol_gpu_graph_destroy(graph);
    plan.gemma_ffn_graph = 0;
    s.graph_fallbacks += 1;
    return false;
  };
  if (plan.gemma_ffn_graph != 0) return launch();
  if (plan.gemma_ffn_graph_tried) return false;
  plan.gemma_ffn_graph_tried = 1;
  if (tembrisol_gpu_graph_begin(s.capture_stream) != 0) return false;
  bool enqueued = true;
  // While capturing, every launch in whole_layer_work goes to the capture stream; ctx.stream is
  // restored whether or not the work threw.
  ctx.stream = s.capture_stream;
  try {
    whole_layer_work(ctx, plan, layer_base);
  } catch (...) {
    enqueued = false;
  }
  ctx.stream = main;
  void* captured = nullptr;
  const int status = tembrisol_gpu_graph_end(s.capture_stream, &captured);
  if (status == 0 && enqueued && captured != nullptr) {
    plan.gemma_ffn_graph = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(captured));
    s.graph_builds += 1;
    if (graph_trace()) std::fprintf(stderr, "[cuda-graphs] gemma layer %u FFN captured\n", layer);
    // Capture records work without running it, so the new graph is launched once now to do this
    // token's work.
    return launch();
  }
  // A partial graph is destroyed, and returning false makes the caller run whole_layer_work
  // itself.
  if (captured != nullptr) tembrisol_gpu_graph_destroy(captured);
  s.graph_fallbacks += 1;
  if (graph_trace()) {
    std::fprintf(stderr, "[cuda-graphs] gemma layer %u FFN capture failed (enqueued=%d status=%d)\n", layer,
                 enqueued ? 1 : 0, status);
  }
  return false;
}

}  // namespace

// The whole-layer road needs a non-CPU mode, a base slot for this layer and a device cache. It
// counts all top_k routes as hits at once and returns true after running the dense branch, router
// and combine. Otherwise the dense branch and router run, routes are downloaded, the CPU or hybrid
// path runs, and false tells the caller to run gemma4_combine.
bool gemma4_decode_experts(Gemma4DecodeContext& ctx, LayerPlan& plan, uint32_t layer) {
  NativeRuntime& rt = *ctx.rt;
  if (ctx.top_k > kMaxRoutes) fail("native Gemma 4 routes more experts per token than it can track");
  const std::vector<int32_t>& bases = rt.expert_plan.whole_layer_bases;
  // Layers past the end of the bases list, or with a negative base, are not whole-layer resident.
  const int32_t s0 = layer < bases.size() ? bases[layer] : -1;
  if (rt.moe_mode != kMoeCpu && s0 >= 0 && rt.expert_plan.cache != nullptr) {
    rt.counters.experts.hits += static_cast<uint64_t>(ctx.top_k);
    // layer_base is the device address of the layer's first slot: base 3 with 1 MiB slots gives
    // the cache address plus 3 MiB.
    const uint64_t layer_base =
        static_cast<uint64_t>(s0) * rt.expert_plan.slot_bytes + address_of(rt.expert_plan.cache);
    // A false from the graph path, from either a failed capture or a failed replay, falls through
    // to running the work directly.
    if (ctx.graphs && run_layer_graph(ctx, plan, layer, layer_base)) return true;
    whole_layer_work(ctx, plan, layer_base);
    return true;
  }
  gemma4_dense_and_router(ctx, plan);
  download_routes(ctx);
  if (rt.moe_mode == kMoeCpu) {
    cpu_path(ctx, plan);
  } else {
    cache_path(ctx, plan, layer);
  }
  return false;
}

}  // namespace tembrisol::v2
