/*
 * Runs the routed experts of one layer over the bound block of rows, after the layer core has
 * written its routes. It waits for the route event, optionally filters the routes on the host, and
 * serves cached experts on the device by filling the route tables in ctx.bound_wide, bound_narrow
 * and bound_per_row and launching the swiglu and accumulate kernels into proj_d. It then passes
 * the routes with weight left to cpu_moe_rows. In the prompt phase with host-run experts it can
 * also stage expert bytes and compute them on the device, either entry by entry or through routed
 * MMQ tiles, in one of two scratch halves. A route served by the cache has its weight set to 0,
 * and range.device_routed_output tells the caller whether proj_d holds a device sum.
 */
#include "runtime/forward/prefill_routed_experts.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

#include "backend/gpu/grid_blocks.h"
#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "quant/weight_type_kernels.h"
#include "runtime/experts/cpu_moe_rows.h"
#include "runtime/experts/expert_admission.h"
#include "runtime/experts/expert_history.h"
#include "runtime/experts/expert_slices.h"
#include "runtime/experts/expert_streaming.h"
#include "runtime/experts/moe_profile.h"
#include "runtime/forward/prefill_layer.h"
#include "runtime/forward/routed_experts_token.h"
#include "runtime/forward/rows_launch.h"
#include "runtime/forward/rows_projection.h"
#include "runtime/kernel_program.h"
#include "runtime/tensor_types.h"
#include "runtime/workspace_layouts.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Every failure in this file becomes a std::runtime_error that carries the given text.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Device pointers are kept as 64-bit integers so that slice offsets can be added to them byte by
// byte.
uint64_t address_of(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

// The switch is read once per process, so later changes to the environment have no effect.
bool prefill_trace() {
  static const bool on = env_switch_set("TEMBRISOL_PREFILL_TRACE");
  return on;
}

// The trace level: '\0' off, else the value's first character (' ' when it
// is empty).
char stream_trace() {
  static const char c = [] {
    if (!env_switch_set("TEMBRISOL_STREAM_TRACE")) return '\0';
    const char* v = env_value("TEMBRISOL_STREAM_TRACE");
    // An empty value still turns tracing on as ' ', which matches neither level '2' nor level '3'
    // tested below.
    return v[0] == '\0' ? ' ' : v[0];
  }();
  return c;
}

bool routed_moe_enabled(const NativeRuntime& rt) {
  // The environment value is read once and overrides the runtime option: any value that does not
  // start with '1' turns routed MoE off.
  static const char* value = env_value("TEMBRISOL_ROUTED_MOE");
  if (value != nullptr) return value[0] == '1';
  return rt.options.routed_moe != 0;
}

// The block's scratch for streamed experts in its half of the stream
// workspace (regions in a fixed order, each rounded up to 256).
struct StreamScratch {
  float* gathered = nullptr;     // n x H
  float* down_out = nullptr;     // n x H
  int32_t* row_list = nullptr;   // k n
  float* weight_list = nullptr;  // k n
  int32_t* inverse = nullptr;    // k n: route -> padded slot
  float* route_weights = nullptr;  // k n
  void* input_scales = nullptr;  // n (H / 32 + 1) x 4
  void* act_scales = nullptr;    // n (F / 32 + 1) x 4
  float* gate_up = nullptr;      // 2 n F
  float* activations = nullptr;  // n F
  int8_t* act_values = nullptr;  // n F
  int8_t* input_values = nullptr;  // n H
  uint64_t* entry_addresses[3] = {};  // E each
  int32_t* row_map = nullptr;    // 31 E + k n
  // There is one entry per MMQ tile, naming the plan entry that owns the tile; it gets the last
  // region of the layout.
  int32_t* tile_experts = nullptr;
};

// Rebuilds the same layout on every call from max_step_rows, the hidden width, the FFN width, the
// experts used and the expert count, so every caller and both halves agree on offsets. Half 0 or 1
// selects the region that starts at half x stream_half_bytes. Example: with n = 512 rows and H =
// 2048, the first two regions each take 4 x 2048 x 512 = 4 MiB.
StreamScratch stream_scratch(const RowsForwardContext& ctx, int half) {
  const NativeRuntime& rt = *ctx.rt;
  const uint64_t n = rt.prefill.max_step_rows, h = static_cast<uint64_t>(ctx.hidden_width);
  const uint64_t F = rt.weights.ffn_width, k = static_cast<uint64_t>(ctx.experts_used);
  const uint64_t E = static_cast<uint64_t>(ctx.experts), m = 31 * E + k * n;
  // The sizes are listed in the same order as the at() indices below, so a change to one list
  // needs the matching change in the other.
  const WorkspaceLayout l = lay_out_regions({4 * h * n, 4 * h * n, 4 * k * n, 4 * k * n, 4 * k * n, 4 * k * n,
                                             4 * n * (h / 32 + 1), 4 * n * (F / 32 + 1), 8 * F * n, 4 * F * n, F * n,
                                             h * n, 8 * E, 8 * E, 8 * E, 4 * m, 4 * (m / 32 + 1)});
  uint8_t* base = static_cast<uint8_t*>(rt.expert_plan.stream_workspace) +
                  static_cast<uint64_t>(half) * rt.expert_plan.stream_half_bytes;
  const auto at = [&](size_t i) { return base + l.regions[i].offset; };
  StreamScratch s;
  s.gathered = reinterpret_cast<float*>(at(0));
  s.down_out = reinterpret_cast<float*>(at(1));
  s.row_list = reinterpret_cast<int32_t*>(at(2));
  s.weight_list = reinterpret_cast<float*>(at(3));
  s.inverse = reinterpret_cast<int32_t*>(at(4));
  s.route_weights = reinterpret_cast<float*>(at(5));
  s.input_scales = at(6);
  s.act_scales = at(7);
  s.gate_up = reinterpret_cast<float*>(at(8));
  s.activations = reinterpret_cast<float*>(at(9));
  s.act_values = reinterpret_cast<int8_t*>(at(10));
  s.input_values = reinterpret_cast<int8_t*>(at(11));
  for (int i = 0; i < 3; ++i) s.entry_addresses[i] = reinterpret_cast<uint64_t*>(at(12 + static_cast<size_t>(i)));
  s.row_map = reinterpret_cast<int32_t*>(at(15));
  s.tile_experts = reinterpret_cast<int32_t*>(at(16));
  return s;
}

// A zero-byte upload is skipped, so an empty list never reaches the device call. The copy goes on
// the main stream, in order with the launches, and any failure throws the given text.
void upload(const NativeRuntime& rt, void* device, const void* host, uint64_t bytes, const char* failure) {
  if (bytes != 0 && tembrisol_gpu_upload(device, host, bytes, rt.streams.main_stream) != 0) fail(failure);
}

// Uses one 256-thread block per 256 columns and one grid row per input row. The scale stride,
// (width / 32) x 2, is the same stride that the MMQ launches pass with these scales.
void quantize_rows_q8(RowsForwardContext& ctx, const float* input, int8_t* values, void* scales, int32_t width,
                      int32_t rows) {
  rows_launch(ctx, "quantize_q8_blocks_rows", blocks_of(width, 256), rows, 256, 0, input, values, scales, width,
              (width / 32) * 2);
}

// A type takes the int8 input path only when its kernel table row names a q8 MMQ kernel.
bool type_has_mmq(GgmlType t) {
  const WeightTypeKernels* row = weight_type_kernels(t);
  return row != nullptr && row->q8_mmq != nullptr;
}

// Whether a role of the layer can run from staged bytes on the device.
bool stream_role_supported(const NativeRuntime& rt, GgmlType type, int32_t width) {
  // NVFP4 has its own check: it streams whenever its row kernel is loaded.
  if (type == GgmlType::NVFP4) return tembrisol_gpu_kernel_available("nvfp4_matmul_rows") != 0;
  const WeightTypeKernels* row = weight_type_kernels(type);
  if (row == nullptr) return false;
  // This is the same test that makes project_expert_rows take the MMQ path, with width being that
  // role's input width (H for gate and up, F for down).
  if (row->q8_mmq != nullptr && rt.device.tensor_cores != 0 && width % 256 == 0) return true;
  return row->matmul != nullptr && row->matmul_kind != 1;
}

// The streamed entries of a block on the device, expert by expert.
void streamed_per_entry(RowsForwardContext& ctx, const RoutedExpertTensors& x, const StreamPlan& plan,
                        const StreamScratch& s, bool q8_gate, bool q8_down) {
  const int32_t H = x.hidden, F = x.width;
  uint64_t rows_done = 0, groups = 0;
  const double start = moe_profile_now_ms();
  for (const StagedExpert& e : plan.entries) {
    if (e.route_count == 0) continue;
    const int32_t count = e.route_count;
    const int32_t* rows = s.row_list + e.first_route;
    const float* weights = s.weight_list + e.first_route;
    rows_launch(ctx, "qwen_gather_rows", blocks_of(H, 256), count, 256, 0, static_cast<const float*>(ctx.bound.normed),
                rows, s.gathered, H, count);
    // The int8 copy of the input is built only when gate or up may take the MMQ path, which reads
    // it instead of the float rows.
    if (q8_gate) quantize_rows_q8(ctx, s.gathered, s.input_values, s.input_scales, H, count);
    // An entry's staged bytes hold the gate, up and down slices back to back, so up and down are
    // found by adding the sizes of the slices before them.
    const uint64_t gate = e.device_address;
    const uint64_t up = gate + x.slice_bytes[kExpertGate];
    const uint64_t down = up + x.slice_bytes[kExpertUp];
    const uint32_t id = static_cast<uint32_t>(e.expert);
    const float sg = expert_scale(*ctx.rt, x.scale[kExpertGate], id);
    // The down scale is folded into the up projection: silu(g) x u is linear in u, so this equals
    // scaling the down output, which then runs with 1.0. The gate scale stays separate because
    // silu is not linear in g.
    const float sud = expert_scale(*ctx.rt, x.scale[kExpertUp], id) * expert_scale(*ctx.rt, x.scale[kExpertDown], id);
    float* gate_out = s.gate_up;
    // gate_up holds count rows of gate output followed by count rows of up output, the layout that
    // silu_mul reads as one buffer.
    float* up_out = s.gate_up + static_cast<int64_t>(count) * F;
    project_expert_rows(ctx, x.type[kExpertGate], gate, s.gathered, s.input_values, s.input_scales, gate_out, H, F,
                        count, sg);
    project_expert_rows(ctx, x.type[kExpertUp], up, s.gathered, s.input_values, s.input_scales, up_out, H, F, count,
                        sud);
    rows_launch(ctx, "silu_mul", blocks_of(static_cast<int64_t>(count) * F, 256), 1, 256, 0,
                static_cast<const float*>(s.gate_up), s.activations, count * F);
    if (q8_down) quantize_rows_q8(ctx, s.activations, s.act_values, s.act_scales, F, count);
    project_expert_rows(ctx, x.type[kExpertDown], down, s.activations, s.act_values, s.act_scales, s.down_out, F, H,
                        count, 1.0f);
    // Each result row is scaled by its route weight and added into its original row of proj_d.
    // proj_d was cleared earlier, in step 11 or, in hybrid mode, just before this function runs.
    rows_launch(ctx, "qwen_scatter_add_rows", blocks_of(H, 256), count, 256, 0, static_cast<const float*>(s.down_out),
                rows, weights, ctx.bound.proj_d, H, count);
    rows_done += static_cast<uint64_t>(count);
    groups += 1;
  }
  if (moe_profile_enabled()) {
    MoeDecodeProfile& p = moe_decode_profile();
    p.prefill_group_ms += moe_profile_now_ms() - start;
    p.prefill_groups += groups;
    p.prefill_group_rows += rows_done;
  }
}

// The streamed entries through the routed MMQ kernels over an aligned route
// table; false when no tile results.
void streamed_routed_mmq(RowsForwardContext& ctx, const RoutedExpertTensors& x, const StreamPlan& plan,
                         const StreamScratch& s, const int32_t* ids, const std::vector<float>& weights_before,
                         int32_t rows, int32_t k) {
  NativeRuntime& rt = *ctx.rt;
  const int32_t H = x.hidden, F = x.width;
  const double start = moe_profile_now_ms();
  // Routes are indexed row-major, route a = row x k + j. A route whose weight was 0 before
  // planning keeps entry -1 and is left out of every tile.
  const int32_t routes = rows * k;
  std::vector<int32_t> entry_of_route(static_cast<size_t>(routes), -1);
  for (int32_t a = 0; a < routes; ++a) {
    if (weights_before[static_cast<size_t>(a)] != 0.0f) {
      entry_of_route[static_cast<size_t>(a)] = plan.entry_of_expert[static_cast<size_t>(ids[a])];
    }
  }
  // Groups the routes by staged entry and pads each group to whole tiles of kMmqBlockSize slots.
  ExpertTilePlan tiles;
  moe_align_routes(entry_of_route.data(), weights_before.data(), routes, static_cast<int32_t>(plan.entries.size()),
                   kMmqBlockSize, tiles);
  // With no tile there is nothing to compute, so the uploads and quantisation are skipped and
  // proj_d keeps what the earlier steps wrote.
  if (tiles.tile_experts.empty()) return;
  // inverse maps each route to its padded slot, or to -1 when the route is in no tile; the
  // accumulate launch reads it to find each route's down row.
  std::vector<int32_t> inverse(static_cast<size_t>(routes), -1);
  for (int32_t slot = 0; slot < tiles.padded_rows; ++slot) {
    const int32_t route = tiles.row_map[static_cast<size_t>(slot)];
    if (route >= 0) inverse[static_cast<size_t>(route)] = slot;
  }
  // Holds the device addresses of each entry's gate, up and down slices, in plan.entries order,
  // which is the entry index that the tiles carry.
  std::vector<uint64_t> addresses[3];
  for (const StagedExpert& e : plan.entries) {
    addresses[0].push_back(e.device_address);
    addresses[1].push_back(e.device_address + x.slice_bytes[kExpertGate]);
    addresses[2].push_back(e.device_address + x.slice_bytes[kExpertGate] + x.slice_bytes[kExpertUp]);
  }
  for (int role = 0; role < 3; ++role) {
    upload(rt, s.entry_addresses[role], addresses[role].data(), addresses[role].size() * 8,
           "native Qwen routed MoE pointer upload failed");
  }
  const char* table_failure = "native Qwen routed MoE table upload failed";
  upload(rt, s.tile_experts, tiles.tile_experts.data(), tiles.tile_experts.size() * 4, table_failure);
  upload(rt, s.row_map, tiles.row_map.data(), tiles.row_map.size() * 4, table_failure);
  upload(rt, s.inverse, inverse.data(), inverse.size() * 4, table_failure);
  upload(rt, s.route_weights, weights_before.data(), weights_before.size() * 4, table_failure);
  // The whole block's normed input is quantised once, and the tile kernels pick their rows through
  // row_map.
  quantize_rows_q8(ctx, ctx.bound.normed, s.input_values, s.input_scales, H, rows);
  // Tiles are launched in groups whose slots fit the scratch sized for max_step_rows rows. When
  // max_step_rows is smaller than one tile, one tile per launch is still used.
  const int32_t per_launch = std::max<int32_t>(1, static_cast<int32_t>(rt.prefill.max_step_rows) / kMmqBlockSize);
  const int32_t tile_count = static_cast<int32_t>(tiles.tile_experts.size());
  const auto launch_role = [&](int role, int32_t first, int32_t n, const int8_t* values, const void* scales,
                               float* out, int32_t in_width, int32_t out_width, int32_t top_k) {
    const std::string name = routed_mmq_kernel_name(x.type[role], in_width);
    const GgmlType t = x.type[role];
    // Q2_K, Q4_K and Q5_K take 64 output columns per block with 512 threads; other types take 128
    // with 256 threads.
    const bool wide = t == GgmlType::Q2_K || t == GgmlType::Q4_K || t == GgmlType::Q5_K;
    const int32_t r = wide ? 64 : 128;
    rows_launch(ctx, name.c_str(), blocks_of(out_width, r), n, wide ? 512 : 256, 0,
                static_cast<const unsigned long long*>(static_cast<const void*>(s.entry_addresses[role])),
                static_cast<const int32_t*>(s.tile_experts + first),
                static_cast<const int32_t*>(s.row_map + first * kMmqBlockSize),
                values, scales, out, in_width, out_width, top_k, (in_width / 32) * 2, n);
  };
  for (int32_t first = 0; first < tile_count; first += per_launch) {
    const int32_t n = std::min(per_launch, tile_count - first);
    const int32_t slots = n * kMmqBlockSize;
    float* gate_out = s.gate_up;
    float* up_out = s.gate_up + static_cast<int64_t>(slots) * F;
    // top_k is k for gate and up, which read the shared input rows, and 0 for down, whose input is
    // already laid out by slot.
    launch_role(kExpertGate, first, n, s.input_values, s.input_scales, gate_out, H, F, k);
    launch_role(kExpertUp, first, n, s.input_values, s.input_scales, up_out, H, F, k);
    rows_launch(ctx, "silu_mul", blocks_of(static_cast<int64_t>(slots) * F, 256), 1, 256, 0,
                static_cast<const float*>(s.gate_up), s.activations, slots * F);
    quantize_rows_q8(ctx, s.activations, s.act_values, s.act_scales, F, slots);
    launch_role(kExpertDown, first, n, s.act_values, s.act_scales, s.down_out, F, H, 0);
    // Adds this group's slot outputs into proj_d by route weight. The offset first x kMmqBlockSize
    // and the slot count limit the launch to this group's part of inverse.
    rows_launch(ctx, "qwen_slot_accumulate_rows", blocks_of(H, 256), rows, 256, 0,
                static_cast<const float*>(s.down_out), static_cast<const int32_t*>(s.inverse),
                static_cast<const float*>(s.route_weights), ctx.bound.proj_d, H, rows, k, first * kMmqBlockSize, slots);
  }
  if (moe_profile_enabled()) {
    MoeDecodeProfile& p = moe_decode_profile();
    p.prefill_group_ms += moe_profile_now_ms() - start;
    p.prefill_groups += static_cast<uint64_t>(tile_count);
  }
}

// Clears rows x hidden floats of proj_d, the sum that every device path adds into. The clear goes
// on the main stream, so it comes before the launches queued after it.
void zero_accumulator(RowsForwardContext& ctx) {
  const uint64_t bytes = static_cast<uint64_t>(ctx.rows) * static_cast<uint64_t>(ctx.hidden_width) * 4;
  if (tembrisol_gpu_memset(ctx.bound.proj_d, 0, bytes, ctx.rt->streams.main_stream) != 0) {
    fail("native Qwen rows forward GPU expert reset failed");
  }
}

// Profiling intervals of the layer core, added to the prefill totals.
void read_core_profile(RowsForwardContext& ctx) {
  NativeRuntime& rt = *ctx.rt;
  const auto& e = rt.streams.prefill_profile_events;
  // The three elapsed intervals between profile events 0-1, 1-2 and 0-2 are added, in nanoseconds,
  // to profile_ns slots 0, 1 and 2.
  const std::pair<int, int> intervals[3] = {{0, 1}, {1, 2}, {0, 2}};
  for (int i = 0; i < 3; ++i) {
    float ms = 0;
    if (tembrisol_gpu_event_elapsed(e[static_cast<size_t>(intervals[i].first)],
                                    e[static_cast<size_t>(intervals[i].second)], &ms) != 0) {
      fail("native Qwen prefill profiling measurement failed");
    }
    rt.counters.prefill.profile_ns[static_cast<size_t>(i)] += static_cast<uint64_t>(static_cast<double>(ms) * 1e6);
  }
  rt.counters.prefill.profiled_chunks += 1;
}

// TEMBRISOL_STREAM_TRACE=3: the staged bytes downloaded and compared with
// the mapped file, expert by expert.
void verify_staged_experts(const NativeRuntime& rt, const RoutedExpertTensors& x, const StreamPlan& plan,
                           size_t layer, uint32_t span) {
  // The prefetch stream is drained first, so the staging writes are finished before they are read
  // back.
  if (tembrisol_gpu_stream_sync(rt.streams.prefetch_stream) != 0) {
    fail("native Qwen prefill expert stream fence failed");
  }
  // A single buffer of one bundle's size is used: each entry's staged bytes are downloaded in
  // full, then compared slice by slice with the mapped source.
  std::vector<uint8_t> staged(static_cast<size_t>(x.bundle_bytes()));
  size_t bad_experts = 0, bad_bytes = 0;
  for (const StagedExpert& e : plan.entries) {
    if (tembrisol_gpu_download(staged.data(), reinterpret_cast<const void*>(e.device_address), staged.size(),
                               rt.streams.prefetch_stream) != 0 ||
        tembrisol_gpu_stream_sync(rt.streams.prefetch_stream) != 0) {
      fail("native Qwen prefill expert stream upload failed");
    }
    size_t bad = 0, at = 0;
    for (int role = 0; role < 3; ++role) {
      const uint8_t* source = x.slice(role, static_cast<uint32_t>(e.expert));
      for (uint64_t i = 0; i < x.slice_bytes[role]; ++i) bad += staged[at + i] != source[i];
      at += static_cast<size_t>(x.slice_bytes[role]);
    }
    bad_experts += bad != 0;
    bad_bytes += bad;
  }
  std::fprintf(stderr, "[verify] layer %u span %d staged %zu bad_experts %zu bad_bytes %zu\n",
               static_cast<unsigned>(layer), static_cast<int>(span), plan.entries.size(), bad_experts, bad_bytes);
}

// Sums in double, so checksums of large blocks lose less precision than a float sum would.
double sum_of_magnitudes(const float* v, int64_t n) {
  double s = 0.0;
  for (int64_t i = 0; i < n; ++i) s += std::fabs(static_cast<double>(v[i]));
  return s;
}

// TEMBRISOL_STREAM_TRACE=2: checksums of the block's input, routes, device
// sum and host sum.
void checksum_trace(RowsForwardContext& ctx, size_t layer, uint32_t span, bool routed, size_t entries,
                    const int32_t* ids, const float* host_output) {
  NativeRuntime& rt = *ctx.rt;
  const int64_t n = static_cast<int64_t>(ctx.rows) * ctx.hidden_width;
  std::vector<float> input(static_cast<size_t>(n)), accumulator(static_cast<size_t>(n));
  // Syncs before and after the downloads, so the host reads finished device values.
  if (tembrisol_gpu_stream_sync(rt.streams.main_stream) != 0 ||
      tembrisol_gpu_download(input.data(), ctx.bound.normed, static_cast<uint64_t>(n) * 4, rt.streams.main_stream) !=
          0 ||
      tembrisol_gpu_download(accumulator.data(), ctx.bound.proj_d, static_cast<uint64_t>(n) * 4,
                             rt.streams.main_stream) != 0 ||
      tembrisol_gpu_stream_sync(rt.streams.main_stream) != 0) {
    fail("native Qwen rows forward output transfer failed");
  }
  // Folds each route id plus 7 into the running hash, xor then multiply, so both the order and the
  // values of the ids change the result.
  uint64_t hash = kFingerprintStart;
  for (int64_t a = 0; a < static_cast<int64_t>(ctx.rows) * ctx.experts_used; ++a) {
    hash = (hash ^ static_cast<uint64_t>(static_cast<int64_t>(ids[a]) + 7)) * kFingerprintPrime;
  }
  std::fprintf(stderr,
               "[cksum] layer %u span %d rows %d routed %d groups %zu in %.9e routes %016llx gpu %.9e cpu %.9e\n",
               static_cast<unsigned>(layer), static_cast<int>(span), static_cast<int>(ctx.rows), routed ? 1 : 0,
               entries, sum_of_magnitudes(input.data(), n), static_cast<unsigned long long>(hash),
               sum_of_magnitudes(accumulator.data(), n), sum_of_magnitudes(host_output, n));
}

}  // namespace

// Picks the first path that applies. NVFP4 goes through cuBLAS when the row count reaches the
// tensor-core threshold and the call succeeds, else through the NVFP4 row kernel. Other types use
// their MMQ kernel on q8_values and q8_scales when tensor cores are present and n is a multiple of
// 256, else the float matmul. A type with no table row or no usable kernel throws.
void project_expert_rows(RowsForwardContext& ctx, GgmlType type, uint64_t weights, const float* input,
                         const int8_t* q8_values, const void* q8_scales, float* output, int32_t n, int32_t m,
                         int32_t rows, float scale) {
  NativeRuntime& rt = *ctx.rt;
  const void* w = reinterpret_cast<const void*>(weights);
  if (type == GgmlType::NVFP4) {
    const int32_t tc = nvfp4_prefill_tc_rows(rt);
    // A threshold of 0 or below turns cuBLAS off. A nonzero status falls through to the row
    // kernel, so a failed cuBLAS call is not an error here.
    if (tc > 0 && rows >= tc) {
      const int status = tembrisol_gpu_nvfp4_matmul_cublas(w, input, output, rt.streams.main_stream, n, m, rows, scale);
      if (env_switch_set("TEMBRISOL_NVFP4_TENSOR_CORE_TRACE")) {
        std::fprintf(stderr, "[nvfp4-prefill-tc] %dx%d rows=%d status=%d\n", n, m, rows, status);
      }
      if (status == 0) return;
    }
    rows_launch(ctx, "nvfp4_matmul_rows", m, rows, 256, 0, w, input, output, n, m, rows, scale);
    return;
  }
  const WeightTypeKernels* row = weight_type_kernels(type);
  if (row == nullptr) fail(routed_expert_type_error(type));
  if (row->q8_mmq != nullptr && rt.device.tensor_cores != 0 && n % 256 == 0) {
    const MmqLaunchPlan plan = plan_mmq_launch(rows, row->mmq_min_shape != 0, row->mmq_single_scale != 0, false);
    // This stride matches the one quantize_rows_q8 uses when it writes the scales.
    const int32_t stride = (n / 32) * 2;
    // One launch covers every chunk of rows (the grid's second dimension),
    // so the line names the whole group as its one chunk.
    if (mmq_trace_enabled()) {
      std::fprintf(stderr, "[mmq] expert %s %dx%d count=%d start=%d batch=%d pos=%llu\n", row->q8_mmq, n, m, rows, 0,
                   rows, static_cast<unsigned long long>(ctx.position + ctx.first_row));
    }
    rows_launch(ctx, row->q8_mmq, blocks_of(m, plan.row_tile), blocks_of(rows, plan.token_tile), plan.block,
                plan.main_shared, w, q8_values, q8_scales, output, n, m, rows, stride);
    return;
  }
  if (row->matmul == nullptr) fail(routed_expert_type_error(type));
  // Kind 2 covers 32 output columns by 32 rows per block; other kinds launch one block per output
  // column and group the rows by 4.
  if (row->matmul_kind == 2) {
    rows_launch(ctx, row->matmul, blocks_of(m, 32), blocks_of(rows, 32), 256, 0, w, input, output, n, m, rows);
  } else {
    rows_launch(ctx, row->matmul, m, blocks_of(rows, 4), 256, 0, w, input, output, n, m, rows);
  }
}

// Admission of a missed expert into the device cache needs a non-CPU MoE mode, phase 2 or the
// verify phase, a set decode phase and no latched residency.
bool expert_admission_allowed(const ExpertExecMode& mode) {
  if (mode.moe_mode == kMoeCpu) return false;
  if (mode.phase != 2 && mode.phase != kPhaseVerify) return false;
  return mode.decode_phase != 0 && mode.residency_latched == 0;
}

// Counting sort of routes by expert. It counts each expert's routes, turns the counts into offsets
// rounded up to whole tiles, then places each counted route at its expert's next slot in route
// order. Padding slots stay -1, and a route with an out-of-range expert or zero weight is dropped.
// Example: tile 4, three experts, routes to 1,0,1,1,1 give tile_experts {0,1}, padded_rows 8 and
// row_map {1,-1,-1,-1,0,2,3,4}.
void moe_align_routes(const int32_t* experts_of_routes, const float* weights, int32_t routes, int32_t experts,
                      int32_t tile, ExpertTilePlan& plan) {
  // The plan is reset first, so an early return leaves it empty.
  plan = ExpertTilePlan{};
  if (experts_of_routes == nullptr || routes <= 0 || experts <= 0 || tile <= 0) return;
  const auto counted = [&](int32_t r) {
    const int32_t e = experts_of_routes[r];
    return e >= 0 && e < experts && (weights == nullptr || weights[r] != 0.0f);
  };
  std::vector<int32_t> counts(static_cast<size_t>(experts), 0), next(static_cast<size_t>(experts), 0);
  for (int32_t r = 0; r < routes; ++r) {
    if (counted(r)) counts[static_cast<size_t>(experts_of_routes[r])] += 1;
  }
  int32_t total = 0;
  for (int32_t e = 0; e < experts; ++e) {
    next[static_cast<size_t>(e)] = total;
    const int32_t c = counts[static_cast<size_t>(e)];
    if (c == 0) continue;
    const int32_t tiles = (c + tile - 1) / tile;
    plan.tile_experts.insert(plan.tile_experts.end(), static_cast<size_t>(tiles), e);
    total += tiles * tile;
  }
  plan.padded_rows = total;
  plan.row_map.assign(static_cast<size_t>(total), -1);
  for (int32_t r = 0; r < routes; ++r) {
    if (counted(r)) plan.row_map[static_cast<size_t>(next[static_cast<size_t>(experts_of_routes[r])]++)] = r;
  }
}

// Serves the block's routes in a fixed order: cache hits are written into the route tables and
// their weights set to 0, then cpu_moe_rows receives the same ids and weights, then the streamed
// routes run on the device. The bound range must already hold the routes written by
// prefill_layer_core.
void prefill_routed_experts(RowsForwardContext& ctx, RowRange& range, size_t layer) {
  NativeRuntime& rt = *ctx.rt;
  bind_rows_range(ctx, range);
  const LayerPlan& plan = rt.layers.at(layer);
  const RoutedExpertTensors x = routed_expert_tensors(rt, plan);
  const int32_t R = static_cast<int32_t>(ctx.rows), k = ctx.experts_used, H = x.hidden, F = x.width;
  const int32_t E = static_cast<int32_t>(x.experts);
  const ExpertExecMode& mode = ctx.mode;
  const bool prompt = ctx.phase == kPhasePrefill;
  RowsHostRegions& host = ctx.bound_host;
  // Every host region is required, because the cache, host and trace steps all read or write these
  // buffers.
  if (host.expert_ids == nullptr || host.expert_weights == nullptr || host.normed == nullptr ||
      host.expert_hidden == nullptr || host.route_outputs == nullptr || host.routed_output == nullptr) {
    fail("native Qwen rows forward host workspace overflow");
  }
  // The host rows layout is sized for the runtime's FFN width.
  if (static_cast<uint64_t>(F) > rt.weights.ffn_width) fail("native Qwen rows forward host workspace overflow");

  // 1-2: the routes on the host.
  const uint64_t wait_start = steady_now_ns();
  // Blocks until the layer core's routes, recorded on range.event, are readable on the host. The
  // wait is counted as route wait time, and range.timestamp is set once it ends.
  if (tembrisol_gpu_event_sync(range.event) != 0) fail("native Qwen rows forward route synchronization failed");
  if (ctx.profiling) read_core_profile(ctx);
  const uint64_t waited = steady_now_ns() - wait_start;
  rt.counters.prefill.route_wait_ns += waited;
  range.timestamp = steady_now_ns();
  if (prefill_trace()) {
    std::fprintf(stderr, "[trace] layer %2u %s rows=%d sync=%.1fms\n", static_cast<unsigned>(layer),
                 plan.is_attention ? "attn " : "delta", R, static_cast<double>(waited) / 1e6);
  }
  int32_t* ids = host.expert_ids;
  float* weights = host.expert_weights;

  // 3: route filtering.
  if (ctx.selection_override) {
    uint64_t kept_total = 0;
    for (int32_t r = 0; r < R; ++r) {
      int32_t* row_ids = ids + static_cast<int64_t>(r) * k;
      float* row_weights = weights + static_cast<int64_t>(r) * k;
      // A negative kept value is clamped to 0, which clears every weight of that row. Entries past
      // kept are zeroed rather than removed, so each row keeps its k slots.
      const int32_t kept = filter_top_k_top_p(row_ids, row_weights, k, static_cast<int32_t>(rt.options.expert_top_k),
                                              rt.options.expert_top_p);
      for (int32_t j = std::max(kept, 0); j < k; ++j) row_weights[j] = 0.0f;
      kept_total += static_cast<uint64_t>(std::max(kept, 0));
    }
    rt.counters.prefill.expert_counter_2 += kept_total;
  } else {
    // Without the selection override, every one of the R x k routes counts as kept.
    rt.counters.prefill.expert_counter_2 += static_cast<uint64_t>(R) * static_cast<uint64_t>(k);
  }

  // 4: accesses of host-run experts.
  const bool hybrid_cpu = mode.moe_mode == kMoeHybrid && prompt && mode.hybrid_prefill_cpu != 0;
  // Accesses are noted here only for host-run modes; the cache loop below notes its own accesses,
  // in the prompt phase.
  if ((mode.moe_mode == kMoeCpu && prompt) || hybrid_cpu) {
    for (int32_t a = 0; a < R * k; ++a) {
      if (weights[a] != 0.0f && ids[a] >= 0 && ids[a] < E) {
        note_expert_access(rt, static_cast<uint32_t>(layer), static_cast<uint32_t>(ids[a]));
      }
    }
  }

  // 5-8: which executors serve the block.
  const bool cache_executor = mode.moe_mode != kMoeCpu && !hybrid_cpu && !rt.expert_cache.slots.empty();
  const bool admission = expert_admission_allowed(mode);
  // Parity picks one of two event pairs, so neighbouring layers never share a staging or compute
  // event.
  const int parity = static_cast<int>(layer & 1);
  const StreamGeometry geometry = stream_geometry(rt);
  const bool host_experts = mode.moe_mode == kMoeCpu || hybrid_cpu;
  // Streaming applies only in the prompt phase with host-run experts, and only when stream bytes,
  // a usable geometry and the stream workspace all exist.
  const bool streaming = ctx.expert_stream_bytes != 0 && geometry.usable() && prompt && host_experts &&
                         rt.expert_plan.stream_workspace != nullptr;
  if (stream_trace() != '\0') {
    // The counter is static, so only the first three calls in the process print.
    static int printed = 0;
    if (printed < 3) {
      printed += 1;
      std::fprintf(stderr,
                   "[stream-gate] stream_bytes=%llu mirror=%d phase_prefill=%d hybrid_prefill_cpu=%d "
                   "routed_gpu_allowed=%d => %d\n",
                   static_cast<unsigned long long>(ctx.expert_stream_bytes), geometry.mirror != nullptr ? 1 : 0,
                   prompt ? 1 : 0, hybrid_cpu ? 1 : 0, cache_executor ? 1 : 0, streaming ? 1 : 0);
    }
  }
  const bool device_result = !hybrid_cpu;
  if (device_result) {
    for (int i = 0; i < 3; ++i) {
      // Weight lists are reset to 0 and the two scale lists to the bit pattern of 1.0f; per-row
      // counts are reset to 0, so unused table entries contribute nothing.
      std::fill(ctx.bound_narrow[i], ctx.bound_narrow[i] + static_cast<int64_t>(R) * k, i == 0 ? 0u : 0x3F800000u);
    }
    std::fill(ctx.bound_per_row, ctx.bound_per_row + R, 0u);
  }
  range.device_routed_output = device_result ? 1 : 0;

  // 9: the device expert cache.
  bool cached_routes = false;
  // Each route with nonzero weight is looked up in the cache. A hit is marked used and referenced;
  // a miss is admitted and uploaded only when admission is allowed and the layer's experts are
  // registered, otherwise it stays for the host.
  if (cache_executor) {
    begin_expert_step(rt);
    for (int32_t r = 0; r < R; ++r) {
      for (int32_t j = 0; j < k; ++j) {
        const int64_t a = static_cast<int64_t>(r) * k + j;
        if (weights[a] == 0.0f) continue;
        const int32_t id = ids[a];
        // An out-of-range id is an error here, whereas the host-access loop above simply skips it.
        if (id < 0 || id >= E) fail("native Qwen rows forward selected an invalid expert");
        const uint32_t e = static_cast<uint32_t>(id);
        if (prompt) note_expert_access(rt, static_cast<uint32_t>(layer), e);
        int64_t slot = find_expert_slot(rt, static_cast<uint32_t>(layer), e);
        if (slot >= 0) {
          ExpertCacheSlot& s = rt.expert_cache.slots[static_cast<size_t>(slot)];
          rt.counters.experts.hits += 1;
          s.used = 1;
          if (rt.phase.decode_phase && s.seeded) {
            rt.counters.cache_seed.seeded_hits += 1;
            rt.counters.cache_seed.seeded_hits_all_paths += 1;
          }
          mark_expert_slot_referenced(rt, static_cast<uint64_t>(slot));
        } else {
          rt.counters.experts.misses += 1;
          if (!admission || !plan.experts_registered) continue;
          slot = admit_expert(rt, static_cast<uint32_t>(layer), e, true, true);
          if (slot < 0) continue;
          uint64_t device = address_of(rt.expert_plan.cache) + static_cast<uint64_t>(slot) * rt.expert_plan.slot_bytes;
          // The gate, up and down slices are copied back to back into the slot, matching the
          // address offsets written below. On any throw the slot is abandoned before rethrowing,
          // so a partly filled slot is never published.
          try {
            for (int role = 0; role < 3; ++role) {
              if (tembrisol_gpu_upload(reinterpret_cast<void*>(device), x.slice(role, e), x.slice_bytes[role],
                                       rt.streams.main_stream) != 0) {
                fail("native Qwen rows forward expert DMA upload failed");
              }
              device += x.slice_bytes[role];
            }
          } catch (...) {
            abandon_expert_slot(rt, static_cast<uint64_t>(slot));
            throw;
          }
          publish_expert_slot(rt, static_cast<uint64_t>(slot), static_cast<uint32_t>(layer), e);
        }
        ExpertCacheSlot& s = rt.expert_cache.slots[static_cast<size_t>(slot)];
        // A fresh clock value marks the slot as most recently used.
        s.tick = ++rt.expert_cache.clock;
        const uint64_t gate =
            address_of(rt.expert_plan.cache) + static_cast<uint64_t>(slot) * rt.expert_plan.slot_bytes;
        // Served routes are packed at the front of each row: entry r x k + at holds the row's
        // at-th served route, not necessarily route slot j.
        const uint32_t at = ctx.bound_per_row[r]++;
        const int64_t entry = static_cast<int64_t>(r) * k + at;
        ctx.bound_wide[0][entry] = gate;
        ctx.bound_wide[1][entry] = gate + x.slice_bytes[kExpertGate];
        ctx.bound_wide[2][entry] = gate + x.slice_bytes[kExpertGate] + x.slice_bytes[kExpertUp];
        const float sg = expert_scale(rt, x.scale[kExpertGate], e);
        const float su = expert_scale(rt, x.scale[kExpertUp], e) * expert_scale(rt, x.scale[kExpertDown], e);
        // The floats are copied bit for bit into the uint32 lists that are uploaded as float
        // tables.
        std::memcpy(&ctx.bound_narrow[0][entry], &weights[a], 4);
        std::memcpy(&ctx.bound_narrow[1][entry], &sg, 4);
        std::memcpy(&ctx.bound_narrow[2][entry], &su, 4);
        // The zero weight marks the route as served for the steps below that read weights.
        weights[a] = 0.0f;
        cached_routes = true;
      }
    }
  }

  // 10: streaming plan and uploads.
  StreamedRoutes streamed;
  const bool streamable = streaming && stream_role_supported(rt, x.type[kExpertGate], H) &&
                          stream_role_supported(rt, x.type[kExpertUp], H) &&
                          stream_role_supported(rt, x.type[kExpertDown], F);
  bool staged_here = false;
  if (streamable) {
    // When the stream plan already belongs to this layer, its bytes were staged by an earlier
    // call, so the verify trace runs only for newly staged bytes.
    const bool reuse = ctx.stream_plan.layer == static_cast<int32_t>(layer);
    plan_streamed_experts(rt, ctx.stream_plan, x, layer, ids, weights, R, k, ctx.position + ctx.first_row,
                          ctx.stream_worker, ctx.stream_error, streamed);
    staged_here = !reuse;
    if (!streamed.rows.empty()) {
      // The half depends on whether the range starts at row 0, so the two ranges of one layer use
      // separate scratch.
      const StreamScratch s = stream_scratch(ctx, range.first_row == 0 ? 0 : 1);
      upload(rt, s.row_list, streamed.rows.data(), streamed.rows.size() * 4,
             "native Qwen prefill expert stream index upload failed");
      upload(rt, s.weight_list, streamed.weights.data(), streamed.weights.size() * 4,
             "native Qwen prefill expert stream index upload failed");
    }
  }

  // 11: the device-cache kernels.
  if (device_result) {
    // The tables are uploaded whether or not any route was served; the kernels run only when at
    // least one was.
    zero_accumulator(ctx);
    const uint64_t routes = static_cast<uint64_t>(R) * static_cast<uint64_t>(k);
    const char* failure = "native Qwen rows forward pointer upload failed";
    for (int i = 0; i < 3; ++i) {
      upload(rt, ctx.bound.route_pairs[i], ctx.bound_wide[i], routes * 8, failure);
      upload(rt, ctx.bound.route_lists[i], ctx.bound_narrow[i], routes * 4, failure);
    }
    upload(rt, ctx.bound.route_rows, ctx.bound_per_row, static_cast<uint64_t>(R) * 4, failure);
    if (cached_routes) {
      // The swiglu launch reads the gate and up addresses and their scale lists and writes
      // expert_hidden. The accumulate launch applies the down slices and adds the rows into proj_d
      // by route weight.
      const std::string swiglu = routed_swiglu_kernel_name(x.type[kExpertGate], 0, true);
      const unsigned long long* pairs[3];
      for (int i = 0; i < 3; ++i) pairs[i] = reinterpret_cast<const unsigned long long*>(ctx.bound.route_pairs[i]);
      rows_launch(ctx, swiglu.c_str(), F, k * R, 256, 0, pairs[0], pairs[1],
                  reinterpret_cast<const int32_t*>(ctx.bound.route_rows), static_cast<const float*>(ctx.bound.normed),
                  ctx.bound.expert_hidden, H, F, k, R, reinterpret_cast<const float*>(ctx.bound.route_lists[1]),
                  reinterpret_cast<const float*>(ctx.bound.route_lists[2]));
      const std::string accumulate = grouped_accumulate_rows_kernel(static_cast<int32_t>(x.type[kExpertDown]));
      rows_launch(ctx, accumulate.c_str(), H, R, 256, 0, pairs[2], static_cast<const float*>(ctx.bound.expert_hidden),
                  ctx.bound.proj_d, reinterpret_cast<const float*>(ctx.bound.route_lists[0]),
                  reinterpret_cast<const int32_t*>(ctx.bound.route_rows), F, H, k, R);
    }
  }

  // 12: every route left, on the host.
  const uint64_t cpu_start = steady_now_ns();
  cpu_moe_rows(rt, plan, ids, weights, R, k, host.normed, host.expert_hidden, host.route_outputs, host.routed_output);
  // Host expert time is counted only in the prompt phase.
  if (prompt) rt.counters.prefill.expert_counter_7 += steady_now_ns() - cpu_start;

  // 13: join the upload of this layer's staging.
  if (ctx.stream_worker.joinable()) {
    // The staging worker is joined after the host pass, so the two overlap. Its error is rethrown
    // and cleared, then the main stream waits on the parity event before it reads the staged
    // bytes.
    ctx.stream_worker.join();
    if (ctx.stream_error) std::rethrow_exception(std::exchange(ctx.stream_error, nullptr));
    if (tembrisol_gpu_stream_wait_event(rt.streams.main_stream, rt.streams.pipeline_route_events[1 + parity]) != 0) {
      fail("native Qwen prefill expert stream fence failed");
    }
  }
  if (staged_here && stream_trace() == '3' && !ctx.stream_plan.entries.empty()) {
    verify_staged_experts(rt, x, ctx.stream_plan, layer, range.first_row);
  }

  // 15-18: the streamed compute.
  const StreamPlan& sp = ctx.stream_plan;
  if (streamable && !sp.entries.empty() && !streamed.rows.empty()) {
    // In hybrid mode step 11 did not clear proj_d, so it is cleared here before the streamed sums
    // are added.
    if (hybrid_cpu) zero_accumulator(ctx);
    const StreamScratch s = stream_scratch(ctx, range.first_row == 0 ? 0 : 1);
    const bool mma = rt.device.tensor_cores != 0;
    // The int8 copies are built only when some role of that input can take MMQ, which needs tensor
    // cores and a width that is a multiple of 256.
    const bool q8_gate = (type_has_mmq(x.type[kExpertGate]) || type_has_mmq(x.type[kExpertUp])) && mma && H % 256 == 0;
    const bool q8_down = type_has_mmq(x.type[kExpertDown]) && mma && F % 256 == 0;
    // Routed MMQ needs the switch, tensor cores and a kernel name for all three roles; otherwise
    // the per-entry path runs.
    const bool routed = routed_moe_enabled(rt) && mma && !routed_mmq_kernel_name(x.type[kExpertGate], H).empty() &&
                        !routed_mmq_kernel_name(x.type[kExpertUp], H).empty() &&
                        !routed_mmq_kernel_name(x.type[kExpertDown], F).empty();
    if (routed) {
      streamed_routed_mmq(ctx, x, sp, s, ids, streamed.weights_before, R, k);
    } else {
      streamed_per_entry(ctx, x, sp, s, q8_gate, q8_down);
    }
    // Records the end of the streamed compute on the main stream in this layer's parity event.
    if (tembrisol_gpu_event_record(rt.streams.pipeline_route_events[3 + parity], rt.streams.main_stream) != 0) {
      fail("native Qwen prefill expert stream fence failed");
    }
    // proj_d now holds a device sum even in hybrid mode, where step 8 had set this flag to 0.
    range.device_routed_output = 1;
    if (stream_trace() == '2') {
      checksum_trace(ctx, layer, range.first_row, routed, sp.entries.size(), ids, host.routed_output);
    }
  }
}

}  // namespace tembrisol::v2
