/*
 * Runs one token's routed mixture-of-experts layer during decode. route_step projects the router
 * logits and picks the top experts on the device. route_token_downloads then copies the ids (and,
 * outside GPU decode, the weights and the normed input) into host staging and records route_event.
 * routed_experts_token waits on that event, optionally filters the experts, and dispatches to one
 * of three roads by moe_mode. The CPU road computes everything on the host. The hybrid road
 * computes cached experts on the device while misses run on the host and are queued into the
 * cache. The GPU road computes every expert on the device, staging or uploading misses. The device
 * roads pack column tables of slice pointers and scales, place them at the tail of device staging,
 * and accumulate into scratch_v. The host staging layout from token_staging is shared by all the
 * steps.
 */
#include "runtime/forward/routed_experts_token.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>

#include "backend/cpu/backend_select.h"
#include "backend/cpu/batch_products.h"
#include "backend/gpu/gpu_launch.h"
#include "backend/gpu/grid_blocks.h"
#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "runtime/experts/cpu_moe_token.h"
#include "runtime/experts/expert_admission.h"
#include "runtime/experts/expert_prefetch.h"
#include "runtime/experts/expert_slices.h"
#include "runtime/experts/host_ffn.h"
#include "runtime/experts/moe_profile.h"
#include "runtime/step_services.h"
#include "runtime/tensor_types.h"
#include "runtime/workspace_layouts.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

bool nvfp4_tiled() {
  // Each switch reads its environment variable once, on first call. Later changes to the
  // environment have no effect for the life of the process.
  static const bool on = env_starts_with("TEMBRISOL_NVFP4_TILED", '1');
  return on;
}

bool nvfp4_persistent_switch() {
  static const bool on = env_starts_with("TEMBRISOL_NVFP4_PERSISTENT", '1');
  return on;
}

bool nvfp4_decode_tensor_cores() {
  static const bool on = env_starts_with("TEMBRISOL_NVFP4_DECODE_TENSOR_CORES", '1');
  return on;
}

bool nvfp4_trace() {
  static const bool on = env_switch_set("TEMBRISOL_NVFP4_TENSOR_CORE_TRACE");
  return on;
}

// Adds the time since the mark to a profile phase and moves the mark.
class PhaseClock {
 public:
  // When profiling is off at construction, add never touches the profile. The mark starts at
  // construction time.
  PhaseClock() : on_(moe_profile_enabled()), mark_(moe_profile_now_ms()) {}
  // The pointer to member picks which MoeDecodeProfile field receives the elapsed milliseconds.
  // The mark then moves so that consecutive adds split time into phases without overlap.
  void add(double MoeDecodeProfile::*phase) {
    if (!on_) return;
    const double now = moe_profile_now_ms();
    moe_decode_profile().*phase += now - mark_;
    mark_ = now;
  }
  void restart() { mark_ = moe_profile_now_ms(); }
  bool on() const { return on_; }

 private:
  bool on_;
  double mark_;
};

// The expert activations live in the ExpertHidden region of the decode workspace, at that region's
// byte offset from the workspace base.
float* expert_activations(const NativeRuntime& rt) {
  const WorkspaceRegion& r = rt.device.decode_layout[DecodeBuffer::ExpertHidden];
  return reinterpret_cast<float*>(static_cast<uint8_t*>(rt.device.workspace) + r.offset);
}

void require_activation_room(const NativeRuntime& rt, int32_t entries, int32_t width) {
  const WorkspaceRegion& r = rt.device.decode_layout[DecodeBuffer::ExpertHidden];
  // The product is taken in 64 bits. For example, 8 entries × 1536 width × 4 bytes = 49152 bytes
  // must fit the region.
  if (static_cast<uint64_t>(entries) * static_cast<uint64_t>(width) * sizeof(float) > r.bytes) {
    fail("native Qwen routed-expert activations exceed the decode workspace");
  }
}

uint64_t address_of(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }

void check_device_types(const RoutedExpertTensors& x) {
  // Only the gate and down types are checked. The swiglu kernel is chosen from the gate type alone
  // and also reads the up slices.
  const int32_t g = static_cast<int32_t>(x.type[kExpertGate]);
  const int32_t d = static_cast<int32_t>(x.type[kExpertDown]);
  if (!type_has_routed_expert_kernel(g) || !type_has_routed_expert_kernel(d)) {
    fail("native GPU expert quantization is unsupported: " + std::to_string(g) + "/" + std::to_string(d));
  }
}

std::string routed_accumulate_kernel(GgmlType type) {
  // A type with a routed-expert prefix takes precedence over the fixed names below. Any other type
  // throws through the no-return fail.
  if (const char* prefix = routed_expert_prefix(type)) return std::string(prefix) + "_grouped_accumulate";
  switch (type) {
    case GgmlType::Q8_0:
      return "q8_grouped_accumulate";
    case GgmlType::Q4_K:
      return "q4k_grouped_accumulate";
    case GgmlType::Q5_K:
      return "q5k_grouped_accumulate";
    case GgmlType::Q6_K:
      return "q6k_grouped_accumulate";
    case GgmlType::NVFP4:
      return "nvfp4_grouped_accumulate";
    default:
      fail(routed_expert_type_error(type));
  }
}

// The gate/up and down kernels over `entries` device entries whose columns
// start at the given device addresses.
void launch_grouped_experts(DecodeContext& ctx, const RoutedExpertTensors& x, uint64_t gate_col, uint64_t up_col,
                            uint64_t down_col, const float* weights, uint64_t gate_scales, uint64_t up_scales,
                            int32_t entries, const char* down_failure) {
  const int32_t H = x.hidden, F = x.width;
  require_activation_room(*ctx.rt, entries, F);
  float* activations = expert_activations(*ctx.rt);
  const GgmlType tg = x.type[kExpertGate];
  // The tiled NVFP4 swiglu kernel uses blocks_of(F, 8) blocks along x instead of one block per
  // output column. The y extent is the entry count in both cases.
  const bool tiled = tg == GgmlType::NVFP4 && nvfp4_tiled();
  const std::string swiglu = routed_swiglu_kernel_name(tg, tiled ? 1 : 0, false);
  const auto* gate = reinterpret_cast<const unsigned long long*>(gate_col);
  const auto* up = reinterpret_cast<const unsigned long long*>(up_col);
  launch_decode(ctx.holder, swiglu.c_str(), tiled ? blocks_of(F, 8) : F, entries, 256, 0, gate, up,
                static_cast<const float*>(ctx.buf.normed), activations, H, F, entries,
                reinterpret_cast<const float*>(gate_scales), reinterpret_cast<const float*>(up_scales));
  const std::string accumulate = routed_accumulate_kernel(x.type[kExpertDown]);
  const auto* down = reinterpret_cast<const unsigned long long*>(down_col);
  // Any exception from the down launch is replaced by the caller's message, so the error text
  // names the road that failed.
  try {
    launch_decode(ctx.holder, accumulate.c_str(), H, 1, 256, 0, down, static_cast<const float*>(activations),
                  ctx.buf.scratch_v, weights, F, H, entries);
  } catch (const std::exception&) {
    fail(down_failure);
  }
}

// The device address of an expert's bundle in a cache slot.
uint64_t slot_address(const NativeRuntime& rt, uint64_t slot) {
  // Slots are packed back to back. For example, slot 3 starts 3 × slot_bytes past the cache base.
  return address_of(rt.expert_plan.cache) + slot * rt.expert_plan.slot_bytes;
}

// Where a cache slot's persistent NVFP4 layout lives: the mirror of the
// cache at the slot's offset; 0 without a mirror.
uint64_t persistent_address(const NativeRuntime& rt, uint64_t slot) {
  const void* mirror = rt.expert_plan.cache_mirror;
  return mirror == nullptr ? 0 : address_of(mirror) + slot * rt.expert_plan.slot_bytes;
}

// Builds a filled slot's persistent NVFP4 layout once its bytes are queued;
// false without a mirror. The caller marks the slot once it is published.
bool build_persistent_layout(NativeRuntime& rt, const RoutedExpertTensors& x, uint64_t slot) {
  const uint64_t layout = persistent_address(rt, slot);
  if (layout == 0) return false;
  // A slot holds the gate, up and down slices back to back. That is the order upload_slices and
  // stage_slices write and the order entry_at reads.
  const uint64_t gate = slot_address(rt, slot);
  const uint64_t up = gate + x.slice_bytes[kExpertGate];
  const uint64_t down = up + x.slice_bytes[kExpertUp];
  if (tembrisol_gpu_nvfp4_prepare_expert(reinterpret_cast<const void*>(gate), reinterpret_cast<const void*>(up),
                                         reinterpret_cast<const void*>(down), reinterpret_cast<void*>(layout),
                                         rt.streams.main_stream, x.hidden, x.width) != 0) {
    fail("persistent NVFP4 expert preparation failed");
  }
  return true;
}

// Counts the result of an NVFP4 fast path; true when it computed the
// routed experts, else a fallback (traced under the switch).
bool nvfp4_path_result(NativeRuntime& rt, int status, const char* trace, int32_t entries) {
  RuntimeCounters::Decode& k = rt.counters.decode;
  // The signed status is stored through int64 so that negative codes keep their bit pattern in the
  // counter.
  k.nvfp4_last_status = static_cast<uint64_t>(static_cast<int64_t>(status));
  if (status == 0) {
    k.nvfp4_launches += 1;
    return true;
  }
  k.nvfp4_failures += 1;
  // The message is printed only under the trace switch. The format takes the status and the entry
  // count.
  if (nvfp4_trace()) std::fprintf(stderr, trace, status, static_cast<int>(entries));
  return false;
}

bool nvfp4_experts(const RoutedExpertTensors& x) {
  return x.type[kExpertGate] == GgmlType::NVFP4 && x.type[kExpertDown] == GgmlType::NVFP4;
}

// The device columns of a step's table: pointers, routing weights (hybrid
// tables only) and the three scale factors.
struct ExpertColumns {
  // gate, up and down are device addresses of 8-byte pointer columns. The three scale fields are
  // addresses of 4-byte float columns.
  uint64_t gate = 0, up = 0, down = 0;
  const float* weights = nullptr;
  uint64_t gate_scale = 0, up_down_scale = 0, down_scale = 0;
};

// The cuBLASLt NVFP4 products over the columns; true when they ran.
bool nvfp4_tensor_core_experts(DecodeContext& ctx, const RoutedExpertTensors& x, const ExpertColumns& c,
                               int32_t entries, const char* trace) {
  // Returns false without touching the counters unless both gate and down are NVFP4 and the
  // tensor-core switch is on. The caller then launches the grouped kernels.
  if (!nvfp4_experts(x) || !nvfp4_decode_tensor_cores()) return false;
  require_activation_room(*ctx.rt, entries, x.width);
  const auto table = [](uint64_t column) { return reinterpret_cast<const unsigned long long*>(column); };
  const auto scales = [](uint64_t column) { return reinterpret_cast<const float*>(column); };
  const int status = tembrisol_gpu_nvfp4_moe_cublas(
      table(c.gate), table(c.up), table(c.down), ctx.buf.normed, expert_activations(*ctx.rt), ctx.buf.scratch_v,
      c.weights, scales(c.gate_scale), scales(c.up_down_scale), scales(c.down_scale), ctx.rt->streams.main_stream,
      x.hidden, x.width, entries);
  return nvfp4_path_result(*ctx.rt, status, trace, entries);
}

DeviceExpertEntry entry_at(const NativeRuntime& rt, const RoutedExpertTensors& x, uint64_t gate, uint32_t expert,
                           float weight) {
  DeviceExpertEntry e;
  e.gate = gate;
  e.up = gate + x.slice_bytes[kExpertGate];
  e.down = e.up + x.slice_bytes[kExpertUp];
  e.weight = weight;
  e.gate_scale = expert_scale(rt, x.scale[kExpertGate], expert);
  e.down_scale = expert_scale(rt, x.scale[kExpertDown], expert);
  // The up-side scale is pre-multiplied by the down scale. The entry therefore carries up × down
  // alongside the separate gate and down scales.
  e.up_down_scale = expert_scale(rt, x.scale[kExpertUp], expert) * e.down_scale;
  return e;
}

// The three slices straight from the mapped file into a slot.
void upload_slices(const NativeRuntime& rt, const RoutedExpertTensors& x, uint32_t expert, uint64_t device,
                   const char* failure) {
  for (int role = 0; role < 3; ++role) {
    // Each slice goes straight from the mapped file into consecutive device bytes, in role order
    // 0, 1, 2. An upload failure throws after earlier slices may already have been written.
    if (tembrisol_gpu_upload(reinterpret_cast<void*>(device), x.slice(role, expert), x.slice_bytes[role],
                             rt.streams.main_stream) != 0) {
      fail(failure);
    }
    device += x.slice_bytes[role];
  }
}

// Copies the three slices into the host staging at the cursor.
void stage_slices(const RoutedExpertTensors& x, uint32_t expert, const TokenStaging& s, uint64_t& cursor,
                  const char* overflow) {
  for (int role = 0; role < 3; ++role) {
    // The bound is checked before each copy. An overflow on the second or third slice throws with
    // the cursor already past the earlier slices.
    if (cursor + x.slice_bytes[role] > s.capacity) fail(overflow);
    std::memcpy(s.host + cursor, x.slice(role, expert), x.slice_bytes[role]);
    cursor += x.slice_bytes[role];
  }
}

void note_hit(NativeRuntime& rt, ExpertCacheSlot& slot, size_t layer, uint32_t expert) {
  ExpertUsage& usage = note_expert_access(rt, static_cast<uint32_t>(layer), expert);
  // The slot's tick takes the access tick only in decode and only while residency is not latched.
  // The hit counter and the used flag are updated in every phase.
  if (rt.phase.decode_phase && !rt.phase.residency_latched) slot.tick = usage.tick;
  rt.counters.experts.hits += 1;
  slot.used = 1;
  if (rt.phase.decode_phase && slot.seeded) {
    rt.counters.cache_seed.seeded_hits += 1;
    rt.counters.cache_seed.seeded_hits_all_paths += 1;
  }
}

void add_cpu_output(DecodeContext& ctx, const TokenStaging& s, const char* failure) {
  NativeRuntime& rt = *ctx.rt;
  const int32_t H = ctx.hidden;
  // Uploads the host output (H floats) into attn_scratch, then adds it into scratch_v on the
  // device, on top of whatever the device side already accumulated there.
  if (tembrisol_gpu_upload(ctx.buf.attn_scratch, s.host_output(), static_cast<uint64_t>(H) * sizeof(float),
                           rt.streams.main_stream) != 0) {
    fail(failure);
  }
  add_residual(ctx, ctx.buf.scratch_v, ctx.buf.attn_scratch);
}

void timed_cpu_moe(NativeRuntime& rt, const LayerPlan& plan, const int32_t* ids, const float* weights, int32_t count,
                   const TokenStaging& s) {
  const Clock::time_point start = Clock::now();
  cpu_moe_token(rt, plan, ids, weights, count, s.host_input(), s.host_scratch(), s.host_output());
  if (timing_enabled()) rt.counters.decode.cpu_expert_ns += elapsed_ns(start);
}

// Road 1: every routed expert on the host.
void cpu_road(DecodeContext& ctx, size_t layer, const TokenStaging& s, int32_t kept) {
  NativeRuntime& rt = *ctx.rt;
  const LayerPlan& plan = rt.layers[layer];
  int32_t* ids = s.host_ids();
  float* weights = s.host_weights();
  // Outside decode, each valid id is recorded as an expert access. Ids outside [0, expert_count)
  // are skipped rather than rejected.
  if (!rt.phase.decode_phase) {
    const int64_t E = rt.model->config.expert_count;
    for (int32_t j = 0; j < kept; ++j) {
      if (ids[j] >= 0 && ids[j] < E)
        note_expert_access(rt, static_cast<uint32_t>(layer), static_cast<uint32_t>(ids[j]));
    }
  }
  // The staging must hold every region token_staging laid out, up to s.end, before the host MoE
  // writes into it.
  if (s.capacity < s.end) fail("native CPU MoE workspace overflow");
  // The batched and device roads weigh each expert by its down scale; so
  // does this one, so that decode and prefill agree.
  fold_down_scales(rt, plan, ids, weights, kept);
  timed_cpu_moe(rt, plan, ids, weights, kept, s);
  add_cpu_output(ctx, s, "native CPU MoE output upload failed");
}

// The NVFP4 fast paths of the hybrid road's device entries: the persistent
// layouts when every entry has one, else the tensor-core products; true
// when one of them computed the entries.
bool hybrid_nvfp4_experts(DecodeContext& ctx, const RoutedExpertTensors& x, const HybridPlan& step,
                          const ExpertColumns& c, bool batch) {
  NativeRuntime& rt = *ctx.rt;
  if (!nvfp4_experts(x)) return false;
  // The device entries are the cache hits. hybrid_road calls this only when there is at least one.
  const int32_t h = static_cast<int32_t>(step.device.size());
  const bool prepared = std::all_of(step.device.begin(), step.device.end(),
                                    [](const DeviceExpertEntry& e) { return e.persistent != 0; });
  // The persistent kernel runs only when the switch is on, a cache mirror exists and every hit
  // slot has a prepared layout. A single unprepared hit sends the whole step to the tensor-core
  // path.
  if (nvfp4_persistent_switch() && rt.expert_plan.cache_mirror != nullptr && prepared) {
    require_activation_room(rt, h, x.width);
    std::vector<unsigned long long> layouts;
    for (const DeviceExpertEntry& e : step.device) layouts.push_back(e.persistent);
    const int status = tembrisol_gpu_nvfp4_moe_persistent(
        layouts.data(), c.weights, reinterpret_cast<const float*>(c.gate_scale),
        reinterpret_cast<const float*>(c.up_down_scale), reinterpret_cast<const float*>(c.down_scale),
        ctx.buf.normed, expert_activations(rt), ctx.buf.scratch_v, rt.streams.main_stream, x.hidden, x.width, h);
    if (nvfp4_path_result(rt, status,
                          batch ? "[nvfp4-persistent] fallback status=%d experts=%d\n"
                                : "[nvfp4-persistent] hybrid fallback status=%d experts=%d\n",
                          h)) {
      return true;
    }
  }
  return nvfp4_tensor_core_experts(ctx, x, c, h,
                                   batch ? "[nvfp4-tc] multi-decode fallback status=%d experts=%d\n"
                                         : "[nvfp4-tc] hybrid fallback status=%d experts=%d\n");
}

// Road 2: cache hits on the device, misses on the host and into the cache.
void hybrid_road(DecodeContext& ctx, size_t layer, const TokenStaging& s, int32_t kept, bool batch) {
  NativeRuntime& rt = *ctx.rt;
  const LayerPlan& plan = rt.layers[layer];
  // Each road copies the routed tensor description by value, so the planning and launches below
  // read a fixed snapshot.
  const RoutedExpertTensors x = routed_expert_tensors(rt, plan);
  HybridPlan step = plan_hybrid_step(rt, layer, s.host_ids(), s.host_weights(), kept, s);
  PhaseClock clock;
  const int32_t h = static_cast<int32_t>(step.device.size());
  if (h > 0) try {
      const std::vector<uint8_t> table = pack_hybrid_table(step.device);
      // The host copy of the table sits past the staged miss bundles, rounded up to 256. The
      // device copy sits at the tail of device staging, so it never overlaps the staged bytes that
      // the queued uploads read.
      const uint64_t at = round_up_256(step.cursor);
      if (at + table.size() > s.capacity) fail("native hybrid MoE pointer staging overflow");
      std::memcpy(s.host + at, table.data(), table.size());
      const uint64_t device_at = s.capacity - round_up_256(table.size());
      uint8_t* device_table = s.device + device_at;
      if (tembrisol_gpu_upload(device_table, s.host + at, table.size(), rt.streams.main_stream) != 0) {
        fail("native hybrid MoE table upload failed");
      }
      check_device_types(x);
      clock.add(&MoeDecodeProfile::pointer_tables_ms);
      const uint64_t base = address_of(device_table);
      const uint64_t n = static_cast<uint64_t>(h);
      // These offsets follow pack_hybrid_table. For example, with 4 entries the pointers start at
      // base, +32 and +64, the weights at +96, and the scales at +112, +128 and +144.
      const ExpertColumns c{base,          base + 8 * n,  base + 16 * n, reinterpret_cast<const float*>(base + 24 * n),
                            base + 28 * n, base + 32 * n, base + 36 * n};
      if (!hybrid_nvfp4_experts(ctx, x, step, c, batch)) {
        launch_grouped_experts(ctx, x, c.gate, c.up, c.down, c.weights, c.gate_scale, c.up_down_scale, h,
                               "native hybrid MoE down projection failed");
      }
    } catch (...) {
      // Admitted slots whose bytes never went out stay free.
      for (const QueuedSlotUpload& u : step.uploads) abandon_expert_slot(rt, u.slot);
      throw;
    }
  // Queued misses go into the cache only after the device launches for the hits are queued. Those
  // misses are computed on the host this step, so the cache serves them on later steps.
  for (size_t i = 0; i < step.uploads.size(); ++i) {
    const QueuedSlotUpload& u = step.uploads[i];
    if (tembrisol_gpu_upload(reinterpret_cast<void*>(u.device), s.host + u.staging, u.bytes, rt.streams.main_stream) !=
        0) {
      // Releases the failed slot and every later one still queued. Earlier slots in the list are
      // already published.
      for (size_t rest = i; rest < step.uploads.size(); ++rest) abandon_expert_slot(rt, step.uploads[rest].slot);
      fail("native hybrid MoE cache upload failed");
    }
    bool layout = false;
    try {
      layout = build_persistent_layout(rt, x, u.slot);
    } catch (...) {
      for (size_t rest = i; rest < step.uploads.size(); ++rest) abandon_expert_slot(rt, step.uploads[rest].slot);
      throw;
    }
    publish_expert_slot(rt, u.slot, static_cast<uint32_t>(layer), u.expert);
    // The prepared flag records whether a persistent layout was built. hybrid_nvfp4_experts uses
    // it on later hits.
    rt.expert_cache.slots[static_cast<size_t>(u.slot)].nvfp4_prepared = layout ? 1 : 0;
  }
  clock.add(&MoeDecodeProfile::launch_uploads_ms);
  // The host misses run after the device work is queued. Their result is added to scratch_v
  // through add_cpu_output.
  if (!step.host_ids.empty()) {
    timed_cpu_moe(rt, plan, step.host_ids.data(), step.host_weights.data(), static_cast<int32_t>(step.host_ids.size()),
                  s);
    add_cpu_output(ctx, s, "native hybrid MoE output upload failed");
  }
}

// Road 3: every routed expert on the device.
void gpu_road(DecodeContext& ctx, size_t layer, const TokenStaging& s, int32_t k) {
  NativeRuntime& rt = *ctx.rt;
  const LayerPlan& plan = rt.layers[layer];
  const RoutedExpertTensors x = routed_expert_tensors(rt, plan);
  const int32_t* ids = s.host_ids();
  const uint32_t L = static_cast<uint32_t>(layer);
  PhaseClock clock;
  MoeDecodeProfile& profile = moe_decode_profile();
  std::vector<DeviceExpertEntry> entries;
  entries.reserve(static_cast<size_t>(k));
  // Miss bundles are staged starting right after the ids region, over the host weights, input and
  // later regions that token_staging laid out.
  uint64_t cursor = round_up_256(static_cast<uint64_t>(k) * 4);
  bool staged = false;
  const auto stage = [&](uint32_t e) {
    const uint64_t at = cursor;
    stage_slices(x, e, s, cursor, "native Qwen expert staging overflow");
    staged = true;
    if (clock.on()) profile.staged_bytes += x.bundle_bytes();
    // A staged bundle is addressed inside device staging, at the same offset it has in host
    // staging. The upload of the staged prefix below makes those bytes valid.
    return address_of(s.device) + at;
  };
  for (int32_t j = 0; j < k; ++j) {
    const int32_t id = ids[j];
    // An id outside [0, experts) throws before any slot is admitted for this entry.
    if (id < 0 || static_cast<uint32_t>(id) >= x.experts) fail("native Qwen router selected an invalid expert");
    const uint32_t e = static_cast<uint32_t>(id);
    uint64_t gate = 0;
    // Without a cache, every expert is a miss and is staged for this step only.
    if (rt.expert_cache.slots.empty()) {
      rt.counters.experts.misses += 1;
      gate = stage(e);
    } else {
      const int64_t found = find_expert_slot(rt, L, e);
      if (clock.on()) profile.expert_lookups += 1;
      if (found < 0) {
        rt.counters.experts.misses += 1;
        if (clock.on()) profile.expert_admissions += 1;
        // When admission yields no slot, the miss is staged exactly as in the cacheless case.
        const int64_t slot = admit_expert(rt, L, e, true, true);
        if (slot < 0) {
          gate = stage(e);
        } else {
          const uint64_t target = slot_address(rt, static_cast<uint64_t>(slot));
          try {
            // With registered experts the slices go straight into the slot. Otherwise they are
            // staged first and then copied from staging into the slot.
            if (plan.experts_registered) {
              upload_slices(rt, x, e, target, "native Qwen cached expert DMA upload failed");
            } else {
              const uint64_t at = cursor;
              stage_slices(x, e, s, cursor, "native Qwen expert staging overflow");
              if (tembrisol_gpu_upload(reinterpret_cast<void*>(target), s.host + at, cursor - at,
                                       rt.streams.main_stream) != 0) {
                fail("native Qwen cached expert upload failed");
              }
            }
          } catch (...) {
            abandon_expert_slot(rt, static_cast<uint64_t>(slot));
            throw;
          }
          publish_expert_slot(rt, static_cast<uint64_t>(slot), L, e);
          gate = target;
        }
      } else {
        ExpertCacheSlot& slot = rt.expert_cache.slots[static_cast<size_t>(found)];
        mark_expert_slot_referenced(rt, static_cast<uint64_t>(found));
        note_hit(rt, slot, layer, e);
        gate = slot_address(rt, static_cast<uint64_t>(found));
      }
    }
    // The weight is 0 here because the GPU road reads the routing weights from
    // ctx.buf.routing_weights on the device.
    entries.push_back(entry_at(rt, x, gate, e, 0.0f));
  }
  const std::vector<uint8_t> columns = pack_gpu_columns(entries);
  const uint64_t at = round_up_256(cursor);
  if (at + columns.size() > s.capacity) fail("native Qwen expert staging overflow");
  // One upload copies the whole host prefix, from byte 0 to the cursor, into device staging. It
  // runs only when at least one bundle was staged.
  if (staged && tembrisol_gpu_upload(s.device, s.host, cursor, rt.streams.main_stream) != 0) {
    fail("native Qwen expert upload failed");
  }
  std::memcpy(s.host + at, columns.data(), columns.size());
  uint8_t* device_table = s.device + (s.capacity - round_up_256(columns.size()));
  if (tembrisol_gpu_upload(device_table, s.host + at, columns.size(), rt.streams.main_stream) != 0) {
    fail("native Qwen expert pointer upload failed");
  }
  clock.add(&MoeDecodeProfile::pointer_tables_ms);
  check_device_types(x);
  const uint64_t base = address_of(device_table);
  const uint64_t n = static_cast<uint64_t>(k);
  // Unlike the hybrid table, there is no weights column. For example, with k = 8 the pointers take
  // 192 bytes and the scales sit at +192, +224 and +256.
  const ExpertColumns c{base, base + 8 * n, base + 16 * n, ctx.buf.routing_weights, base + 24 * n, base + 28 * n,
                        base + 32 * n};
  // The GPU road has no persistent-layout path. It tries the tensor-core products and otherwise
  // runs the grouped kernels.
  if (!nvfp4_tensor_core_experts(ctx, x, c, k, "[nvfp4-tc] decode fallback status=%d experts=%d\n")) {
    launch_grouped_experts(ctx, x, c.gate, c.up, c.down, c.weights, c.gate_scale, c.up_down_scale, k,
                           "native Qwen expert down projection failed");
  }
  clock.add(&MoeDecodeProfile::launch_uploads_ms);
}

}  // namespace

// Lays out offsets, each region rounded up to 256 bytes: ids, weights, input, scratch (K × width
// floats) and output. For example, K = 8, H = 2048 and width 768 give 0, 256, 512, 8704 and 33280,
// with end at 41472. Capacity is 0 without a host workspace, and is capped by device staging when
// there is one.
TokenStaging token_staging(const NativeRuntime& rt, int32_t k, int32_t hidden, int32_t width) {
  TokenStaging s;
  s.host = static_cast<uint8_t*>(rt.device.host_workspace);
  s.device = static_cast<uint8_t*>(rt.expert_plan.staging);
  s.capacity = s.host == nullptr ? 0 : rt.device.host_workspace_bytes;
  if (s.device != nullptr) s.capacity = std::min(s.capacity, rt.expert_plan.staging_bytes);
  const uint64_t K = static_cast<uint64_t>(std::max(k, 0));
  const uint64_t H = static_cast<uint64_t>(std::max(hidden, 0));
  s.ids = 0;
  s.weights = round_up_256(K * 4);
  s.input = s.weights + round_up_256(K * 4);
  s.scratch = s.input + round_up_256(H * 4);
  s.output = s.scratch + round_up_256(K * static_cast<uint64_t>(std::max(width, 0)) * 4);
  s.end = s.output + H * 4;
  return s;
}

int32_t routed_count(const NativeRuntime& rt) {
  int32_t k = static_cast<int32_t>(rt.model->config.expert_used_count);
  const uint32_t top_k = rt.options.expert_top_k;
  // The top_k option only narrows the count. For example, with 8 experts used, top_k 4 gives 4,
  // while top_k 0 or 12 keeps 8.
  if (top_k != 0 && top_k < static_cast<uint32_t>(k)) k = static_cast<int32_t>(top_k);
  return k;
}

int32_t filter_top_k_top_p(int32_t* ids, float* weights, int32_t count, int32_t top_k, float top_p) {
  if (count <= 0) return count;
  // At most 256 entries take part, and only the first top_k of them when top_k is smaller. Those
  // entries are then stable-sorted by weight, largest first.
  int32_t n = std::min(count, 256);
  if (top_k > 0 && top_k < n) n = top_k;
  int32_t order[256];
  std::iota(order, order + n, 0);
  std::stable_sort(order, order + n, [&](int32_t a, int32_t b) { return weights[a] > weights[b]; });
  int32_t sorted_ids[256];
  float sorted_weights[256];
  float total = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    sorted_ids[i] = ids[order[i]];
    sorted_weights[i] = weights[order[i]];
    total += sorted_weights[i];
  }
  if (total <= 0.0f) total = 1.0f;
  int32_t kept = n;
  // Keeps the shortest sorted prefix whose share of the total reaches top_p. For example, weights
  // 0.5, 0.4 and 0.1 with top_p 0.8 keep two, which renormalise to about 0.556 and 0.444.
  if (top_p > 0.0f && top_p < 1.0f) {
    float running = 0.0f;
    kept = 0;
    while (kept < n) {
      running += sorted_weights[kept];
      kept += 1;
      if (running / total >= top_p) break;
    }
  }
  float sum = 0.0f;
  for (int32_t i = 0; i < kept; ++i) sum += sorted_weights[i];
  // A non-positive total or sum is treated as 1, so the divisions never divide by zero.
  if (sum <= 0.0f) sum = 1.0f;
  for (int32_t i = 0; i < kept; ++i) {
    ids[i] = sorted_ids[i];
    weights[i] = sorted_weights[i] / sum;
  }
  return kept;
}

void route_step(DecodeBatch batch, size_t layer, size_t n) {
  NativeRuntime& rt = *batch[0]->rt;
  const LayerPlan& plan = rt.layers[layer];
  const ArchConfig& c = rt.model->config;
  const int32_t E = static_cast<int32_t>(c.expert_count);
  const int32_t k = routed_count(rt);
  const int32_t H = batch[0]->hidden;
  // k must lie between 1 and the expert count and be at most 256. Any other value throws before
  // the router projection.
  if (k < 1 || k > E || k > 256) fail("native Qwen routing failed");
  using Io = std::pair<const float*, float*>;
  project(batch, plan.tensors.at(n + 1), H, E, [](DecodeContext& x) { return Io(x.buf.normed, x.buf.router_logits); });
  for_each_sequence(batch, [&](DecodeContext& ctx) {
    DecodeBuffers& b = ctx.buf;
    // Laguna and K2-horizon use sigmoid routing with an optional bias, given 8 bytes of shared
    // memory per expert. Other families use route_topk with 4 bytes per expert.
    if (rt.family.is_laguna || rt.family.is_k2_horizon) {
      const int64_t bias = plan.role(LayerRole::RouterBias);
      const float* bias_values = bias >= 0 ? static_cast<const float*>(ctx.weights(bias)) : nullptr;
      launch_decode(ctx.holder, "route_topk_sigmoid_bias", 1, 1, 256, E * 8,
                    static_cast<const float*>(b.router_logits), bias_values, b.routed_ids, b.routing_weights, E, k,
                    c.expert_weights_norm != 0 ? 1 : 0, c.expert_weights_scale);
    } else {
      launch_decode(ctx.holder, "route_topk", 1, 1, 256, E * 4, static_cast<const float*>(b.router_logits),
                    b.routed_ids, b.routing_weights, E, k);
    }
  });
}

void route_token_launch(DecodeContext& ctx, size_t layer, size_t n) {
  DecodeContext* one[] = {&ctx};
  route_step(DecodeBatch(one), layer, n);
}

void route_token_downloads(DecodeContext& ctx, size_t layer) {
  NativeRuntime& rt = *ctx.rt;
  const LayerPlan& plan = rt.layers[layer];
  DecodeBuffers& b = ctx.buf;
  const int32_t k = routed_count(rt);
  const int32_t H = ctx.hidden;
  const RoutedExpertTensors x = routed_expert_tensors(rt, plan);
  const TokenStaging s = token_staging(rt, k, H, x.width);
  if (s.capacity < s.end) fail("native CPU MoE workspace overflow");
  void* main = rt.streams.main_stream;
  if (tembrisol_gpu_download(s.host_ids(), b.routed_ids, static_cast<uint64_t>(k) * 4, main) != 0) {
    fail("native Qwen route transfer failed");
  }
  // In GPU decode only the ids are needed on the host. The weights and input stay on the device
  // for gpu_road.
  if (!(rt.moe_mode == kMoeGpu && rt.phase.decode_phase)) {
    if (tembrisol_gpu_download(s.host_weights(), b.routing_weights, static_cast<uint64_t>(k) * 4, main) != 0 ||
        tembrisol_gpu_download(s.host_input(), b.normed, static_cast<uint64_t>(H) * 4, main) != 0) {
      fail("native Qwen CPU MoE input transfer failed");
    }
  }
  // The recorded event lets routed_experts_token wait for exactly these downloads, after other
  // work has been queued on the main stream.
  if (tembrisol_gpu_event_record(rt.streams.route_event, main) != 0) fail("native Qwen route event failed");
}

void route_token_experts(DecodeContext& ctx, size_t layer, size_t n) {
  route_token_launch(ctx, layer, n);
  route_token_downloads(ctx, layer);
}

void shared_expert_step(DecodeBatch batch, size_t layer, size_t n) {
  NativeRuntime& rt = *batch[0]->rt;
  const LayerPlan& plan = rt.layers[layer];
  const auto& t = plan.tensors;
  const int32_t H = batch[0]->hidden;
  const int32_t F = static_cast<int32_t>(rt.weights.ffn_width);
  const int32_t type = effective_tensor_type(rt, t.at(n + 2));
  using Io = std::pair<const float*, float*>;
  // The shared expert's tensors come from the plan at n + 2 (gate), n + 3 (up), n + 4 (down) and n
  // + 5 (gate scalar). The gate tensor's type picks one of three paths.
  if (type == static_cast<int32_t>(GgmlType::NVFP4)) {
    for (DecodeContext* ctx : batch) {
      DecodeBuffers& b = ctx->buf;
      launch_decode(ctx->holder, "nvfp4_swiglu_transposed", F, 1, 256, 0,
                    static_cast<const void*>(ctx->weights(t.at(n + 2))),
                    static_cast<const void*>(ctx->weights(t.at(n + 3))), static_cast<const float*>(b.normed),
                    b.scratch_k, H, F, plan.shared_gate_scale, plan.shared_up_scale);
      launch_decode(ctx->holder, "nvfp4_matvec_transposed", H, 1, 256, 0,
                    static_cast<const void*>(ctx->weights(t.at(n + 4))), static_cast<const float*>(b.scratch_k),
                    b.scratch_v, F, H, plan.shared_down_scale);
    }
  } else if (type == static_cast<int32_t>(GgmlType::Q8_0)) {
    const void* gate = batch[0]->weights(t.at(n + 2));
    const void* up = batch[0]->weights(t.at(n + 3));
    const float* inputs[kMaxBatchSequences];
    float* outputs[kMaxBatchSequences];
    const int count = static_cast<int>(std::min<size_t>(batch.size(), kMaxBatchSequences));
    for (int i = 0; i < count; ++i) {
      inputs[i] = batch[static_cast<size_t>(i)]->buf.normed;
      outputs[i] = batch[static_cast<size_t>(i)]->buf.scratch_k;
    }
    // A batch reads the gate and up rows once for all its sequences.
    const bool together = batch[0]->batched && backend_is_cpu() && count > 1 && [&] {
      try {
        return batch_q8_swiglu(gate, up, inputs, outputs, count, H, F);
      } catch (const std::exception& e) {
        fail(launch_failure_text("native Qwen CUDA kernel failed: ", "q8_swiglu_transposed_warp", e.what()));
      }
    }();
    for (size_t i = 0; !together && i < batch.size(); ++i) {
      DecodeContext& ctx = *batch[i];
      launch_decode(ctx.holder, "q8_swiglu_transposed_warp", blocks_of(F, 8), 1, 256, 0, gate, up,
                    static_cast<const float*>(ctx.buf.normed), ctx.buf.scratch_k, H, F);
    }
    project(batch, t.at(n + 4), F, H, [](DecodeContext& x) { return Io(x.buf.scratch_k, x.buf.scratch_v); });
  } else {
    // Gate and up are projected into the two halves of scratch_q. silu_mul combines them into
    // scratch_k for the down projection.
    project_group(batch, H, normed_input, {{t.at(n + 2), F, [](DecodeContext& x) { return x.buf.scratch_q; }},
                                           {t.at(n + 3), F, [&](DecodeContext& x) { return x.buf.scratch_q + F; }}});
    for_each_sequence(batch, [&](DecodeContext& ctx) {
      launch_decode(ctx.holder, "silu_mul", blocks_of(F, 256), 1, 256, 0, static_cast<const float*>(ctx.buf.scratch_q),
                    ctx.buf.scratch_k, F);
    });
    project(batch, t.at(n + 4), F, H, [](DecodeContext& x) { return Io(x.buf.scratch_k, x.buf.scratch_v); });
  }
  // These two families have no shared-expert gate, so scratch_v is left unscaled.
  if (rt.family.is_laguna || rt.family.is_k2_horizon) return;
  const int64_t gate = t.at(n + 5);
  const int32_t gate_type = effective_tensor_type(rt, gate);
  if (gate_type != static_cast<int32_t>(GgmlType::BF16) && gate_type != static_cast<int32_t>(GgmlType::F32)) {
    fail("native Qwen shared-expert gate type is unsupported: " + ggml_type_id_text(gate_type));
  }
  for_each_sequence(batch, [&](DecodeContext& ctx) {
    DecodeBuffers& b = ctx.buf;
    if (gate_type == static_cast<int32_t>(GgmlType::BF16)) {
      launch_decode(ctx.holder, "qwen_shared_scale_bf16", 1, 1, 256, 0, static_cast<const float*>(b.normed),
                    static_cast<const unsigned short*>(ctx.weights(gate)), b.scratch_v, H);
    } else {
      launch_decode(ctx.holder, "qwen_shared_scale", 1, 1, 256, 0, static_cast<const float*>(b.normed),
                    static_cast<const float*>(ctx.weights(gate)), b.scratch_v, H);
    }
  });
}

void shared_expert_token(DecodeContext& ctx, size_t layer, size_t n) {
  DecodeContext* one[] = {&ctx};
  shared_expert_step(DecodeBatch(one), layer, n);
}

void routed_experts_token(DecodeContext& ctx, size_t layer) {
  NativeRuntime& rt = *ctx.rt;
  const bool timing = timing_enabled();
  const Clock::time_point wait_start = Clock::now();
  // Blocks on route_event until the host ids are ready. When timing is on, the wait is counted
  // separately from staging.
  if (tembrisol_gpu_event_sync(rt.streams.route_event) != 0) fail("native Qwen route event failed");
  if (timing) rt.counters.decode.route_wait_ns += elapsed_ns(wait_start);
  record_profile_event(ctx, layer, 6);
  const Clock::time_point stage_start = Clock::now();

  const int32_t k = routed_count(rt);
  const RoutedExpertTensors x = routed_expert_tensors(rt, rt.layers[layer]);
  const TokenStaging s = token_staging(rt, k, ctx.hidden, x.width);
  int32_t kept = k;
  const float top_p = rt.options.expert_top_p;
  // The filter applies only outside GPU mode, and only when a top-k or a top-p in (0, 1) is set.
  // It edits the host ids and weights in place.
  if (rt.moe_mode != kMoeGpu && (rt.options.expert_top_k != 0 || (top_p > 0.0f && top_p < 1.0f))) {
    kept = filter_top_k_top_p(s.host_ids(), s.host_weights(), k, static_cast<int32_t>(rt.options.expert_top_k), top_p);
  }
  rt.counters.decode.experts_kept_by_filter += static_cast<uint64_t>(kept);
  // Route recurrence and next-layer prefetch are recorded only when the active slot index is
  // valid.
  if (rt.slots.active_slot < rt.slots.sequence_slots.size()) {
    SlotRoutingState& routing = rt.slots.sequence_slots[rt.slots.active_slot].routing;
    record_route_recurrence(rt, routing.recurrence, static_cast<int32_t>(layer), s.host_ids(), kept);
    prefetch_next_layer_experts(rt, routing.prefetch, static_cast<int32_t>(layer), s.host_ids(), kept);
  }
  wait_layer_prefetch(rt, static_cast<int32_t>(layer));
  begin_expert_step(rt);
  switch (rt.moe_mode) {
    case kMoeCpu:
      cpu_road(ctx, layer, s, kept);
      break;
    case kMoeHybrid:
      hybrid_road(ctx, layer, s, kept, false);
      break;
    default:
      // The GPU road gets the unfiltered k, since no filter ran in GPU mode.
      gpu_road(ctx, layer, s, k);
      break;
  }
  if (timing) rt.counters.decode.expert_stage_ns += elapsed_ns(stage_start);
}

// Dispatches the same way as routed_experts_token, for callers that have already staged and
// filtered. The GPU road gets kept here.
void run_routed_road(DecodeContext& ctx, size_t layer, const TokenStaging& s, int32_t kept, bool batch) {
  switch (ctx.rt->moe_mode) {
    case kMoeCpu:
      cpu_road(ctx, layer, s, kept);
      break;
    case kMoeHybrid:
      hybrid_road(ctx, layer, s, kept, batch);
      break;
    default:
      gpu_road(ctx, layer, s, kept);
      break;
  }
}

void host_ffn_decode(DecodeContext& ctx, size_t layer) {
  NativeRuntime& rt = *ctx.rt;
  const int32_t H = ctx.hidden;
  // Holds H input floats followed by H output floats. The stream is synchronised so that the host
  // reads the downloaded input only after it has landed.
  float* input = static_cast<float*>(rt.device.dense_host_scratch);
  if (input == nullptr) fail("native dense host FFN input transfer failed");
  void* main = rt.streams.main_stream;
  if (tembrisol_gpu_download(input, ctx.buf.normed, static_cast<uint64_t>(H) * 4, main) != 0 ||
      tembrisol_gpu_stream_sync(main) != 0) {
    fail("native dense host FFN input transfer failed");
  }
  const Clock::time_point start = Clock::now();
  host_ffn_token(rt, rt.layers[layer], input, input + H);
  if (timing_enabled()) rt.counters.decode.host_ffn_ns += elapsed_ns(start);
  if (tembrisol_gpu_upload(ctx.buf.scratch_v, input + H, static_cast<uint64_t>(H) * 4, main) != 0) {
    fail("native dense host FFN output transfer failed");
  }
}

HybridPlan plan_hybrid_step(NativeRuntime& rt, size_t layer, const int32_t* ids, const float* weights, int32_t kept,
                            const TokenStaging& staging) {
  // The hybrid road needs cache slots. With none, it throws before any planning.
  if (rt.expert_cache.slots.empty()) fail("native hybrid MoE requires an expert cache budget");
  const LayerPlan& plan = rt.layers[layer];
  const RoutedExpertTensors x = routed_expert_tensors(rt, plan);
  const uint32_t L = static_cast<uint32_t>(layer);
  const bool down_scale = x.scale[kExpertDown] >= 0;
  HybridPlan step;
  // Queued miss bundles are staged past the token's own staging regions, starting at s.end rounded
  // up to 256.
  step.cursor = round_up_256(staging.end);
  PhaseClock clock;
  MoeDecodeProfile& profile = moe_decode_profile();
  for (int32_t j = 0; j < kept; ++j) {
    const int32_t id = ids[j];
    if (id < 0 || static_cast<uint32_t>(id) >= x.experts) fail("native hybrid MoE selected an invalid expert");
    const uint32_t e = static_cast<uint32_t>(id);
    clock.restart();
    const int64_t found = find_expert_slot(rt, L, e);
    if (clock.on()) profile.expert_lookups += 1;
    clock.add(&MoeDecodeProfile::residency_lookup_ms);
    if (found < 0) {
      rt.counters.experts.misses += 1;
      step.host_ids.push_back(id);
      // A host miss has its down scale folded into its weight. A device hit instead carries the
      // down scale in its entry.
      step.host_weights.push_back(down_scale ? weights[j] * expert_scale(rt, x.scale[kExpertDown], e) : weights[j]);
      if (clock.on()) profile.expert_admissions += 1;
      const int64_t slot = admit_expert(rt, L, e, true, true);
      clock.add(&MoeDecodeProfile::admission_scan_ms);
      // Without a slot, the miss runs on the host only and is not cached.
      if (slot < 0) continue;
      const uint64_t target = slot_address(rt, static_cast<uint64_t>(slot));
      // With registered experts the slot is filled, prepared and published at once. Otherwise the
      // bundle is staged and queued for hybrid_road to upload after the device launches.
      if (plan.experts_registered) {
        bool layout = false;
        try {
          upload_slices(rt, x, e, target, "native hybrid MoE DMA cache upload failed");
          layout = build_persistent_layout(rt, x, static_cast<uint64_t>(slot));
        } catch (...) {
          abandon_expert_slot(rt, static_cast<uint64_t>(slot));
          throw;
        }
        publish_expert_slot(rt, static_cast<uint64_t>(slot), L, e);
        rt.expert_cache.slots[static_cast<size_t>(slot)].nvfp4_prepared = layout ? 1 : 0;
      } else {
        const uint64_t at = step.cursor;
        try {
          stage_slices(x, e, staging, step.cursor, "native hybrid MoE staging overflow");
        } catch (...) {
          abandon_expert_slot(rt, static_cast<uint64_t>(slot));
          // A staging overflow releases this slot and every slot already queued, so no admitted
          // slot is left unfilled.
          for (const QueuedSlotUpload& u : step.uploads) abandon_expert_slot(rt, u.slot);
          throw;
        }
        step.uploads.push_back({target, at, step.cursor - at, static_cast<uint64_t>(slot), e});
        if (clock.on()) profile.staged_bytes += step.cursor - at;
        clock.add(&MoeDecodeProfile::bundle_staging_ms);
      }
      continue;
    }
    ExpertCacheSlot& slot = rt.expert_cache.slots[static_cast<size_t>(found)];
    mark_expert_slot_referenced(rt, static_cast<uint64_t>(found));
    note_hit(rt, slot, layer, e);
    clock.add(&MoeDecodeProfile::access_bookkeeping_ms);
    step.device.push_back(entry_at(rt, x, slot_address(rt, static_cast<uint64_t>(found)), e, weights[j]));
    // The persistent address is set only for slots whose layout was built. Other entries keep the
    // default held in DeviceExpertEntry.
    if (slot.nvfp4_prepared) step.device.back().persistent = persistent_address(rt, static_cast<uint64_t>(found));
    clock.add(&MoeDecodeProfile::role_scales_ms);
  }
  return step;
}

std::vector<uint8_t> pack_hybrid_table(const std::vector<DeviceExpertEntry>& entries) {
  const size_t n = entries.size();
  // The table is laid out column by column, 40 bytes per entry. There are three 8-byte pointer
  // columns, then four 4-byte columns: weight, gate scale, up × down scale and down scale. For
  // example, 2 entries place the weights at byte 48.
  std::vector<uint8_t> table(40 * n);
  for (size_t i = 0; i < n; ++i) {
    const DeviceExpertEntry& e = entries[i];
    std::memcpy(table.data() + 8 * i, &e.gate, 8);
    std::memcpy(table.data() + 8 * (n + i), &e.up, 8);
    std::memcpy(table.data() + 8 * (2 * n + i), &e.down, 8);
    std::memcpy(table.data() + 24 * n + 4 * i, &e.weight, 4);
    std::memcpy(table.data() + 28 * n + 4 * i, &e.gate_scale, 4);
    std::memcpy(table.data() + 32 * n + 4 * i, &e.up_down_scale, 4);
    std::memcpy(table.data() + 36 * n + 4 * i, &e.down_scale, 4);
  }
  return table;
}

std::vector<uint8_t> pack_gpu_columns(const std::vector<DeviceExpertEntry>& entries) {
  const size_t n = entries.size();
  // Same layout as the hybrid table but without the weights column, so 36 bytes per entry. For
  // example, 2 entries place the gate scales at byte 48.
  std::vector<uint8_t> table(36 * n);
  for (size_t i = 0; i < n; ++i) {
    const DeviceExpertEntry& e = entries[i];
    std::memcpy(table.data() + 8 * i, &e.gate, 8);
    std::memcpy(table.data() + 8 * (n + i), &e.up, 8);
    std::memcpy(table.data() + 8 * (2 * n + i), &e.down, 8);
    std::memcpy(table.data() + 24 * n + 4 * i, &e.gate_scale, 4);
    std::memcpy(table.data() + 28 * n + 4 * i, &e.up_down_scale, 4);
    std::memcpy(table.data() + 32 * n + 4 * i, &e.down_scale, 4);
  }
  return table;
}

}  // namespace tembrisol::v2
