/*
 * Turns a runtime's sizes into a device memory budget check, then into allocations.
 * plan_stream_arena sizes the prefill expert streaming arena first. plan_device_memory then sums
 * PlanFigures and takes the budget from --gpu-cache-mib or from a device probe. It may shrink or
 * drop an automatic arena, may shorten an automatic context, refuses when the plan still exceeds
 * the budget, and records budget and total in expert_plan. allocate_device_memory then allocates
 * group by group and throws std::runtime_error with that group's message on the first failure.
 */
#include "runtime/memory_plan.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/backend_select.h"
#include "backend/gpu/cuda_loader.h"
#include "errors/memory_need.h"
#include "platform/cpu_topology.h"
#include "platform/environment.h"
#include "runtime/execution_mode.h"
#include "runtime/numeric_settings.h"
#include "runtime/slot_layouts.h"
#include "runtime/state_geometry.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

constexpr uint64_t kMiB = 1048576ull;
constexpr uint64_t kGiB = 1073741824ull;

// Function-local statics give the hook and its mutex one instance each, built on first use. The
// mutex guards both reading and replacing the hook.
std::mutex& probe_mutex() {
  static std::mutex m;
  return m;
}
DeviceProbeHook& probe_hook() {
  static DeviceProbeHook hook;
  return hook;
}

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

double mib(uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(kMiB); }

PlanFigures plan_figures(const NativeRuntime& rt, uint64_t mova) {
  PlanFigures f;
  f.static_bytes = rt.device.arena_bytes;
  f.workspace = rt.device.workspace_bytes;
  f.slots = rt.slots.slot_state_total;
  f.staging = rt.expert_plan.staging_bytes;
  // One snapshot list per sequence slot: rt.prefill's list plus a list for each slot from index 1,
  // as allocate_device_memory makes them. E.g. 2 snapshots, 4 slots and 8 MiB each count 64 MiB.
  f.snapshots = rt.prefill.snapshots.size() * rt.slots.sequence_slots.size() * rt.prefill.snapshot_bytes;
  f.host_ffn_stage = rt.host_ffn.staging_bytes;
  f.stream = rt.expert_plan.stream_arena_bytes + rt.expert_plan.stream_workspace_bytes;
  f.mova = mova;
  f.vision = rt.device.vision_workspace_bytes;
  return f;
}

// The refusal text. Callers pass total > budget, so the shortfall does not wrap. With fewer than
// two layouts every slot is reported at slot_state_bytes. Otherwise one slot is reported at layout
// 0's size and the rest at layout 1's size.
std::string base_check_text(const NativeRuntime& rt, const PlanFigures& f, uint64_t total,
                            uint64_t budget, bool explicit_budget) {
  const SlotState& s = rt.slots;
  std::string slot_part;
  if (s.slot_layouts.size() < 2) {
    slot_part = std::to_string(s.sequence_slots.size()) + "x KV slot " +
                mib_floor_text(s.slot_state_bytes) + " (";
  } else {
    slot_part = "1x KV slot " + mib_floor_text(s.slot_layouts[0].state_bytes) + " + " +
                std::to_string(s.sequence_slots.size() - 1) + "x scratch slot " +
                mib_floor_text(s.slot_layouts[1].state_bytes) + " (";
  }
  const std::string vision = f.vision != 0 ? " + vision " + mib_floor_text(f.vision) : "";
  return "native Qwen base CUDA allocations (" + mib_floor_text(total) + " MiB = static weights " +
         mib_floor_text(f.static_bytes) + " + workspace " + mib_floor_text(f.workspace) + vision +
         " + " + slot_part + mib_floor_text(f.slots) + ") + staging " + mib_floor_text(f.staging) +
         ") exceed the " +
         (explicit_budget ? "--gpu-cache-mib budget (" : "VRAM this device has free (") +
         mib_floor_text(budget) + " MiB), before any expert cache. Short by " +
         mib_floor_text(total - budget) +
         " MiB. Lower --parallel or --context-window, shrink the side slots with --scratch-context" +
         (explicit_budget ? ", or raise --gpu-cache-mib." : ", or free VRAM on this device.");
}

// Binary search of the largest context whose slots fit what the rest of the
// plan leaves; the requested context stays when not even 2048 tokens fit.
void search_context(NativeRuntime& rt, uint64_t budget, uint64_t& total, uint64_t slots) {
  const uint64_t requested = rt.options.context;
  // rest is everything but the slots. The caller only searches when budget > rest, so available is
  // the positive room left for slot state.
  const uint64_t rest = total - slots;
  const uint64_t available = budget - rest;
  uint64_t lo = 2048, hi = requested, found = 0;
  while (lo <= hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    // Each probe resizes the slots through set_context_tokens and overwrites slot_state_total,
    // which is why the context is set once more after the loop.
    set_context_tokens(rt, mid);
    if (rt.slots.slot_state_total <= available) {
      found = mid;
      lo = mid + 1;
    } else {
      // When not even 2048 tokens fit, the search ends here with found still 0.
      if (mid == 2048) break;
      hi = mid - 1;
    }
  }
  // The last probe may have been a size that did not fit, so the chosen context is reapplied, or
  // the requested one when nothing fit.
  set_context_tokens(rt, found != 0 ? found : requested);
  // With no fit, total keeps the requested context's slots and the base check in
  // plan_device_memory refuses.
  if (found == 0) return;
  const uint64_t old_total = total;
  // total is rebuilt from rest and the shortened slots so that the base check and the recorded
  // plan total see the new context.
  total = rest + rt.slots.slot_state_total;
  const size_t count = rt.slots.sequence_slots.size();
  std::fprintf(stderr,
               "[tembrisol] context %llu -> %llu tokens: %llu slot%s of the requested context need "
               "%llu MiB more than this device has free. Pass --context-window to choose the trade "
               "yourself.\n",
               static_cast<unsigned long long>(requested), static_cast<unsigned long long>(found),
               static_cast<unsigned long long>(count), count == 1 ? "" : "s",
               static_cast<unsigned long long>((old_total - budget) / kMiB));
}

// What the slots' state blocks are for: "16 slots of 1000000 tokens", or
// "1 slot of 4096 tokens and 3 slots of 512 tokens" with a scratch layout.
std::string slot_states_text(const SlotState& s, uint64_t context) {
  // There is always at least one counter. When there are no layouts every slot is counted under
  // the runtime's context length. A slot whose layout index is out of range is counted under
  // layout 0.
  std::vector<uint64_t> counts(std::max<size_t>(s.slot_layouts.size(), 1), 0);
  for (const SequenceSlot& slot : s.sequence_slots) {
    counts[slot.layout < s.slot_layouts.size() ? slot.layout : 0] += 1;
  }
  std::string text;
  for (size_t j = 0; j < counts.size(); ++j) {
    if (counts[j] == 0) continue;
    const uint64_t tokens = j < s.slot_layouts.size() ? s.slot_layouts[j].tokens : context;
    text += (text.empty() ? "" : " and ") + std::to_string(counts[j]) + (counts[j] == 1 ? " slot of " : " slots of ") +
            std::to_string(tokens) + " tokens";
  }
  return text;
}

// A zero status with a null pointer also counts as a failure, so each caller either gets a
// non-null pointer or an exception.
void alloc_device(uint64_t bytes, void** out, const char* failure) {
  if (tembrisol_gpu_alloc(bytes, out) != 0 || *out == nullptr) fail(failure);
}
void alloc_pinned(uint64_t bytes, void** out, const char* failure) {
  if (tembrisol_gpu_host_alloc(bytes, out) != 0 || *out == nullptr) fail(failure);
}
// Only the status is checked here, not the event pointer.
void create_event(void** out, const char* failure) {
  if (tembrisol_gpu_event_create(out) != 0) fail(failure);
}

}  // namespace

DeviceFigures probe_device(int32_t device) {
  {
    std::lock_guard<std::mutex> lock(probe_mutex());
    if (probe_hook()) return probe_hook()(device);
  }
  DeviceFigures f;
  // On the CPU backend the default figures come back with available false, and
  // automatic_device_budget then gives 0, which means no known budget.
  if (backend_is_cpu()) return f;
  CudaDeviceProbe probe{};
  probe_cuda_device(&probe, device);
  f.available = probe.available != 0;
  f.cc_major = probe.cc_major;
  f.cc_minor = probe.cc_minor;
  f.total_bytes = probe.total_bytes;
  f.free_bytes = probe.free_bytes;
  return f;
}

void set_device_probe_for_testing(DeviceProbeHook hook) {
  std::lock_guard<std::mutex> lock(probe_mutex());
  probe_hook() = std::move(hook);
}

uint64_t automatic_device_budget(const DeviceFigures& device) {
  if (!device.available) return 0;
  // E.g. 24 GiB total and 20 GiB free: the reserve is max(2, 3) = 3 GiB, leaving a 17 GiB budget.
  // With 8 GiB total and 1.5 GiB free, the 2 GiB reserve leaves 0.
  const uint64_t reserve = std::max<uint64_t>(2 * kGiB, device.total_bytes / 8);
  return device.free_bytes > reserve ? device.free_bytes - reserve : 0;
}

std::string mib_floor_text(uint64_t bytes) { return std::to_string(bytes / kMiB); }
std::string mib_round_up_text(uint64_t bytes) { return std::to_string((bytes + kMiB - 1) / kMiB); }

uint64_t stream_workspace_half(uint64_t n, uint64_t h, uint64_t F, uint64_t k, uint64_t E) {
  // Each buffer is rounded to 256 bytes on its own, so the sum can exceed the raw byte count by up
  // to 255 per term. m is a shared element count that sizes the last two terms.
  const uint64_t m = 31 * E + k * n;
  return 2 * round_up_256(4 * h * n) + 4 * round_up_256(4 * k * n) +
         round_up_256(4 * n * (h / 32 + 1)) + round_up_256(4 * n * (F / 32 + 1)) +
         round_up_256(8 * F * n) + round_up_256(4 * F * n) + round_up_256(F * n) +
         round_up_256(h * n) + 3 * round_up_256(8 * E) + round_up_256(4 * m) +
         round_up_256(4 * (m / 32 + 1));
}

uint64_t fit_stream_arena(uint64_t arena, uint64_t workspace, uint64_t budget, uint64_t& total,
                          bool& disabled) {
  disabled = false;
  // total minus arena and workspace is the plan without streaming. If even that exceeds the
  // budget, dropping the arena could not help, so it is left as it is.
  if (total - arena - workspace > budget) return arena;
  // Callers only come here with total > budget. E.g. a 256 MiB arena and a 100 MiB shortfall: 128
  // MiB saves 128 and is chosen. A 200 MiB shortfall passes over 128 and 64 and takes 48, which
  // saves 208. A 250 MiB shortfall disables the arena.
  const uint64_t shortfall = total - budget;
  for (uint64_t size : {128 * kMiB, 64 * kMiB, 48 * kMiB}) {
    if (size < arena && arena - size >= shortfall) {
      total -= arena - size;
      return size;
    }
  }
  // Only disabling gives up the workspace as well; the smaller sizes keep the full workspace.
  total -= arena + workspace;
  disabled = true;
  return 0;
}

void plan_stream_arena(NativeRuntime& rt) {
  ExpertPlan& x = rt.expert_plan;
  // All three sizes are cleared first, so an early return leaves no arena for the plan or the
  // allocations.
  x.stream_arena_bytes = 0;
  x.stream_workspace_bytes = 0;
  x.stream_half_bytes = 0;
  int64_t mib_value = rt.options.prefill_expert_stream_mib;
  // The setting read by prefill_expert_stream_mib_setting overrides the option. A negative value
  // means automatic sizing.
  if (const auto mib = prefill_expert_stream_mib_setting()) mib_value = *mib;
  x.stream_auto = mib_value < 0 ? 1 : 0;
  if (mib_value < 0) {
    const char* routed = env_value("TEMBRISOL_ROUTED_MOE");
    // TEMBRISOL_ROUTED_MOE, when set, decides the preference by its first character being '1';
    // otherwise the routed_moe option decides. The automatic size is 256 MiB only when routed MMQ
    // is also usable, else 48 MiB.
    const bool prefer = routed != nullptr ? routed[0] == '1' : rt.options.routed_moe != 0;
    mib_value = prefer && routed_mmq_usable(rt) ? 256 : 48;
  }
  const bool usable = has_routed_experts(rt) && !backend_is_cpu() &&
                      exec_mode_uses_gpu_experts(make_expert_exec_mode(rt, kPhasePrepare));
  // A size of 0 or an unusable path leaves every size 0 and clears stream_auto, so
  // plan_device_memory has nothing to fit.
  if (mib_value < 1 || !usable) {
    x.stream_auto = 0;
    return;
  }
  x.stream_arena_bytes = static_cast<uint64_t>(mib_value) * kMiB;
  const ArchConfig& c = rt.model->config;
  // Each half is sized for max_step_rows rows, and the workspace holds two halves.
  x.stream_half_bytes = stream_workspace_half(rt.prefill.max_step_rows, c.embedding_length,
                                              rt.weights.ffn_width, c.expert_used_count,
                                              c.expert_count);
  x.stream_workspace_bytes = 2 * x.stream_half_bytes;
}

void plan_device_memory(NativeRuntime& rt, uint64_t mova_scratch_bytes) {
  ExpertPlan& x = rt.expert_plan;
  PlanFigures f = plan_figures(rt, mova_scratch_bytes);
  uint64_t total = f.total();
  const bool explicit_budget = rt.options.gpu_budget_bytes != 0;
  uint64_t budget = rt.options.gpu_budget_bytes;
  // A budget of 0 means unknown. It skips the arena fitting, the context search and the base check
  // below, which all test budget != 0.
  if (!explicit_budget) budget = automatic_device_budget(probe_device(rt.options.device));

  // Only automatic arenas are shrunk; an explicit size is charged as given.
  if (x.stream_auto && budget != 0 && budget < total) {
    bool disabled = false;
    const uint64_t arena = x.stream_arena_bytes;
    const uint64_t size = fit_stream_arena(arena, x.stream_workspace_bytes, budget, total, disabled);
    if (disabled) {
      x.stream_arena_bytes = 0;
      x.stream_workspace_bytes = 0;
      x.stream_half_bytes = 0;
      std::fprintf(stderr,
                   "[tembrisol] prefill expert streaming disabled: the GPU budget cannot carry the "
                   "arena\n");
    } else if (size != arena) {
      x.stream_arena_bytes = size;
      std::fprintf(stderr,
                   "[tembrisol] prefill expert streaming arena reduced to %llu MiB: the GPU budget "
                   "cannot carry the auto size\n",
                   static_cast<unsigned long long>(size / kMiB));
    }
    // total was already lowered inside fit_stream_arena. f.stream is refreshed so the plan line
    // prints the fitted figure.
    f.stream = x.stream_arena_bytes + x.stream_workspace_bytes;
  }

  if (env_starts_with("TEMBRISOL_GPU_PLAN", '1')) {
    // A second probe reports free memory at the moment of printing. The printed parts leave out
    // mova and vision, which total still includes.
    const DeviceFigures now = probe_device(rt.options.device);
    std::fprintf(stderr,
                 "[tembrisol] gpu plan: static %.0f + workspace %.0f + slots %.0f + staging %.0f + "
                 "snapshots %.0f + host-ffn stage %.0f + stream %.0f = %.0f MiB; budget %.0f MiB "
                 "(%s); free now %.0f MiB\n",
                 mib(f.static_bytes), mib(f.workspace), mib(f.slots), mib(f.staging),
                 mib(f.snapshots), mib(f.host_ffn_stage), mib(f.stream), mib(total), mib(budget),
                 explicit_budget ? "explicit" : "auto", mib(now.free_bytes));
  }

  const uint64_t slots = rt.slots.slot_state_total;
  // The context is only shortened when the budget is automatic and known, the context was not
  // given explicitly, the run is not strict-resident, and the plan is over budget. The slots must
  // be what tips it over (the rest fits on its own), and the context must exceed the 2048-token
  // floor.
  if (!explicit_budget && budget != 0 && rt.options.context_explicit == 0 &&
      rt.options.strict_resident == 0 && total > budget && slots != 0 && budget > total - slots &&
      rt.options.context > 2048) {
    search_context(rt, budget, total, slots);
    f.slots = rt.slots.slot_state_total;
  }

  // Strict-resident runs skip this refusal.
  if (rt.options.strict_resident == 0 && budget != 0 && budget < total) {
    fail(base_check_text(rt, f, total, budget, explicit_budget));
  }
  // The CPU backend's device memory is the machine's.
  if (backend_is_cpu()) {
    // Before sequence_slots is filled, the configured slot_count is used for the message.
    const uint64_t slots = rt.slots.sequence_slots.empty() ? rt.slots.slot_count : rt.slots.sequence_slots.size();
    // On the CPU backend the whole planned total is compared with the machine's physical memory.
    check_memory_need("native Qwen runtime",
                      "the prepared runtime (weights, workspace and " + std::to_string(slots) +
                          (slots == 1 ? " slot" : " slots") + " of " + std::to_string(rt.options.context) +
                          " tokens)",
                      total, physical_memory());
  }
  x.budget = budget;
  x.budget_explicit = explicit_budget ? 1 : 0;
  x.plan_total = total;
}

// The allocation order fixes which message a failure reports. Each helper throws on the first
// failed allocation and leaves earlier allocations in place on rt.
void allocate_device_memory(NativeRuntime& rt) {
  DevicePlan& d = rt.device;
  ExpertPlan& x = rt.expert_plan;
  const char* arenas = "failed to allocate native Qwen CUDA arenas";
  // The arena and the workspace exist after every prepare, even when every
  // static tensor is used in place.
  alloc_device(round_up_256(std::max<uint64_t>(d.arena_bytes, 1)), &d.static_arena, arenas);
  alloc_device(d.workspace_bytes, &d.workspace, arenas);
  if (x.staging_bytes != 0) alloc_device(x.staging_bytes, &x.staging, arenas);
  if (x.stream_arena_bytes != 0) {
    alloc_device(x.stream_arena_bytes, &x.stream_arena, arenas);
    alloc_pinned(2 * x.stream_arena_bytes, &x.stream_arena_host, arenas);
  }
  if (x.stream_workspace_bytes != 0) alloc_device(x.stream_workspace_bytes, &x.stream_workspace, arenas);
  if (d.host_workspace_bytes != 0) alloc_pinned(d.host_workspace_bytes, &d.host_workspace, arenas);

  // Block KV types get one staging buffer holding a K half and a V half, each sized from the
  // largest attention layer. E.g. 8 KV heads x 128 dims x 4096 capacity = 4194304, so half =
  // 8388608 bytes and 16 MiB in all.
  if (is_block_kv_type(cache_type_k(rt)) || is_block_kv_type(cache_type_v(rt))) {
    uint64_t largest = 0;
    for (const LayerPlan& plan : rt.layers) {
      if (!plan.is_attention) continue;
      largest = std::max<uint64_t>(largest, static_cast<uint64_t>(plan.kv_head_count) *
                                                plan.head_dim * plan.kv_capacity);
    }
    if (largest != 0) {
      const uint64_t half = round_up_256(2 * largest);
      alloc_device(2 * half, &d.turbo_kv_staging, "failed to allocate native Qwen turbo KV staging");
      d.turbo_kv_half_bytes = half;
    }
  }

  const char* imatrix = env_value("TEMBRISOL_IMATRIX");
  // Any TEMBRISOL_IMATRIX value except an empty one or "0" turns accumulation on.
  if (imatrix != nullptr && imatrix[0] != '\0' && std::string(imatrix) != "0") {
    ImatrixState& im = rt.imatrix;
    const auto& tensors = rt.model->tensors;
    im.offsets.assign(tensors.size(), -1);
    uint64_t count = 0;
    // Only 2-D and 3-D tensors are tracked; each gets a float offset into one shared arena. E.g.
    // [4096, 11008] takes 4096 floats, and [2048, 768, 64] takes 2048 x 64 = 131072. All other
    // tensors keep offset -1.
    for (size_t i = 0; i < tensors.size(); ++i) {
      const auto& dims = tensors[i].dims;
      if (dims.size() != 2 && dims.size() != 3) continue;
      im.offsets[i] = static_cast<int64_t>(count);
      count += dims[0] * (dims.size() == 3 ? dims[2] : 1);
    }
    im.host_sums.assign(count, 0.0f);
    im.calls.assign(tensors.size(), 0);
    const char* failure = "failed to allocate the native Qwen imatrix arena";
    // A count of 0 still allocates one float's worth. The arena is only zeroed when it holds sums,
    // and the stream is synced so the zeroing is done before any use.
    alloc_device(std::max<uint64_t>(count * 4, 1), &im.arena, failure);
    if (count != 0 && (tembrisol_gpu_memset(im.arena, 0, count * 4, rt.streams.main_stream) != 0 ||
                       tembrisol_gpu_stream_sync(rt.streams.main_stream) != 0)) {
      fail(failure);
    }
  }

  if (rt.weights.embedding_on_host) {
    EmbeddingStaging& e = rt.embedding_staging;
    // At least one row is staged even when max_step_rows is 0.
    const uint64_t rows = std::max<uint32_t>(1, rt.prefill.max_step_rows);
    const char* failure = "failed to allocate native Qwen embedding staging";
    const uint64_t bytes = round_up_256(rows * rt.weights.embedding_row_bytes);
    alloc_device(bytes, &e.rows, failure);
    alloc_pinned(bytes, &e.host_rows, failure);
    alloc_device(round_up_256(rows * 4), &e.row_index, failure);
    create_event(&e.event, failure);
    // The row index holds 0 .. rows - 1 and is uploaded once, synchronously, here.
    std::vector<int32_t> index(rows);
    for (uint64_t i = 0; i < rows; ++i) index[i] = static_cast<int32_t>(i);
    if (tembrisol_gpu_upload_sync(e.row_index, index.data(), rows * 4) != 0) {
      fail("failed to seed native Qwen embedding row index");
    }
  }

  if (rt.host_ffn.blocks != 0) {
    // The pinned scratch holds 8 bytes per hidden element for each prefill row.
    const uint64_t bytes = round_up_256(static_cast<uint64_t>(std::max<uint32_t>(1, rt.prefill.max_step_rows)) *
                                        rt.model->config.embedding_length * 8);
    alloc_pinned(bytes, &d.dense_host_scratch, "failed to allocate native Qwen dense host scratch");
    if (rt.host_ffn.staging_bytes != 0) {
      alloc_device(rt.host_ffn.staging_bytes, &rt.host_ffn.staging,
                   "failed to allocate native Qwen host feed-forward staging");
    }
  }

  ValueExperts& v = rt.value_experts;
  if (v.layers != 0) {
    const char* failure = "failed to allocate native V2-Avoziri MoVA scratch";
    // Every MoVA buffer is at least 1 byte. The pinned staging area holds value_expert_used_count
    // bundles.
    alloc_device(std::max<uint64_t>(v.device_scratch_bytes, 1), &v.device_scratch, failure);
    alloc_pinned(std::max<uint64_t>(v.host_scratch_bytes, 1), &v.host_scratch, failure);
    const uint64_t staging = static_cast<uint64_t>(rt.model->config.value_expert_used_count) * v.bundle_bytes;
    alloc_pinned(std::max<uint64_t>(staging, 1), &v.staging, failure);
    create_event(&v.event, failure);
    if (v.cache_bytes != 0) {
      alloc_device(v.cache_bytes, &v.cache, "failed to allocate native V2-Avoziri value-expert cache");
      // The cache holds whole bundles only. E.g. 1 GiB of cache with 24 MiB bundles makes 42
      // slots, and the remainder goes unused. A zero bundle size gives no slots.
      const uint64_t slots = v.bundle_bytes == 0 ? 0 : v.cache_bytes / v.bundle_bytes;
      v.slots.assign(slots, ExpertCacheSlot{});
      std::fprintf(stderr, "[tembrisol] value-expert cache: %zu slots (%llu MiB) across %u MoVA layers\n",
                   static_cast<size_t>(slots), static_cast<unsigned long long>(v.cache_bytes / kMiB),
                   v.layers);
    }
  }

  SlotState& s = rt.slots;
  uint64_t state_total = 0;
  // The whole state need is summed before any allocation, so a failure message can report the
  // total and not just the failed slot.
  for (const SequenceSlot& slot : s.sequence_slots) {
    state_total = bytes_sum({state_total, slot.layout < s.slot_layouts.size() ? s.slot_layouts[slot.layout].state_bytes
                                                                             : s.slot_state_bytes});
  }
  for (size_t i = 0; i < s.sequence_slots.size(); ++i) {
    SequenceSlot& slot = s.sequence_slots[i];
    const uint64_t bytes = slot.layout < s.slot_layouts.size() ? s.slot_layouts[slot.layout].state_bytes
                                                               : s.slot_state_bytes;
    if (tembrisol_gpu_alloc(std::max<uint64_t>(bytes, 1), &slot.state) != 0 || slot.state == nullptr) {
      fail(allocation_need_text("failed to allocate native Qwen sequence state",
                                "the state of " + slot_states_text(s, rt.options.context), state_total) +
           " (slot " + std::to_string(i) + "'s " + std::to_string(bytes) + " bytes could not be allocated)");
    }
  }
  // Once every state exists, slot 0 becomes the active slot and its layout is selected.
  if (!s.sequence_slots.empty()) {
    s.slot_state = s.sequence_slots[0].state;
    s.active_slot = 0;
    select_slot_state(rt, s.sequence_slots[0].layout);
  }

  if (x.cache_bytes != 0) {
    alloc_device(x.cache_bytes, &x.cache, "failed to allocate native Qwen expert cache");
    // The NVFP4 mirror takes a second block of the same size as the cache.
    if (x.nvfp4_mirror) {
      alloc_device(x.cache_bytes, &x.cache_mirror, "failed to allocate persistent NVFP4 expert cache");
    }
  }

  const uint64_t snapshot = rt.prefill.snapshot_bytes;
  if (snapshot != 0) {
    const char* failure = "failed to allocate native Qwen prefill snapshots";
    // rt.prefill's list is allocated first; each slot from index 1 then gets a list of the same
    // length. This matches the snapshot count in plan_figures.
    for (PrefixSnapshot& p : rt.prefill.snapshots) alloc_device(snapshot, &p.buffer, failure);
    for (size_t i = 1; i < s.sequence_slots.size(); ++i) {
      auto& list = s.sequence_slots[i].snapshots;
      list.resize(rt.prefill.snapshots.size());
      for (PrefixSnapshot& p : list) alloc_device(snapshot, &p.buffer, failure);
    }
  }
}

}  // namespace tembrisol::v2
