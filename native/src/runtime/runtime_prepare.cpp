// Preparation of a created runtime: backend and compile, streams and events,
// switches, state geometry and layouts, weight placement, the memory plan,
// allocations and uploads, expert placement and direct paging, in that
// order. From the events on, a failure releases everything before the error
// leaves.
#include "runtime/runtime_prepare.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/backend_select.h"
#include "backend/gpu/gpu_device.h"
#include "platform/cpu_topology.h"
#include "platform/environment.h"
#include "quant/weight_type_kernels.h"
#include "runtime/execution_mode.h"
#include "runtime/expert_cache_sizing.h"
#include "runtime/expert_paging.h"
#include "runtime/host_ffn_spill.h"
#include "runtime/kernel_program.h"
#include "runtime/memory_plan.h"
#include "runtime/runtime_release.h"
#include "runtime/slot_layouts.h"
#include "runtime/state_geometry.h"
#include "runtime/static_arena.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// One mebibyte (2^20 bytes). It sets the 768 MiB low-memory threshold and turns free bytes into
// whole MiB for the notice.
constexpr uint64_t kMiB = 1048576ull;

// Every preparation failure leaves as a std::runtime_error carrying this text. Being [[noreturn]]
// lets callers put it in conditions with no path after it.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Events created before the release guard release the runtime themselves.
void create_guarded_event(NativeRuntime& rt, void** out, bool timed, const char* failure) {
  // Profiling uses timed events; the others use plain events.
  const int status = timed ? tembrisol_gpu_timed_event_create(out) : tembrisol_gpu_event_create(out);
  if (status != 0) {
    // These events are created before the try block in prepare_native_runtime. So this failure has
    // to release the runtime itself; release sets each handle back to null, including the events
    // already made.
    release_native_runtime(rt);
    fail(failure);
  }
}

void create_profiling_event(NativeRuntime& rt, void** out) {
  create_guarded_event(rt, out, true, "failed to create native Qwen CUDA profiling event");
}

// The compiled flag is set only once the compile call has returned.
void compile_kernels(NativeRuntime& rt) {
  compile_program_text(kernel_program_source(), rt.options.device, "failed to compile native Qwen CUDA kernels");
  rt.phase.kernels_compiled = 1;
}

// Each switch changes its field only when its variable is present, so an unset variable leaves the
// field as it came in. Graphs and the two profiling flags are the exceptions: they are always
// assigned.
void read_switches(NativeRuntime& rt) {
  StreamsAndEvents& s = rt.streams;
  RuntimeSwitches& w = rt.switches;
  // Graph launch fails on the CPU backend, and a fallback that re-ran a
  // captured block would add its residual twice: no graphs there.
  s.graphs_enabled = env_on_unless_zero("TEMBRISOL_CUDA_GRAPHS", true) && !backend_is_cpu();
  s.prefill_profile = env_starts_with("TEMBRISOL_PREFILL_PROFILE", '1') ||
                      env_switch_set("TEMBRISOL_MTP_PROFILE");
  // TEMBRISOL_FUSED_ATTENTION wins over TEMBRISOL_FUSED_Q8_ATTENTION. The second is read only when
  // the first is absent.
  if (env_value("TEMBRISOL_FUSED_ATTENTION") != nullptr) {
    w.fused_attention = env_on_unless_zero("TEMBRISOL_FUSED_ATTENTION", true);
  } else if (env_value("TEMBRISOL_FUSED_Q8_ATTENTION") != nullptr) {
    w.fused_attention = env_on_unless_zero("TEMBRISOL_FUSED_Q8_ATTENTION", true);
  }
  if (env_value("TEMBRISOL_FUSED_MOE_GATE_UP") != nullptr) {
    w.fused_gate_up = env_on_unless_zero("TEMBRISOL_FUSED_MOE_GATE_UP", false);
  }
  w.qsa_enabled = env_starts_with("TEMBRISOL_QSA", '1');
  if (env_value("TEMBRISOL_EXPERT_CACHE_STRICT_ADMISSION") != nullptr) {
    w.strict_admission = env_on_unless_zero("TEMBRISOL_EXPERT_CACHE_STRICT_ADMISSION", true);
  }
  const char* profile = env_value("TEMBRISOL_CUDA_PROFILE");
  // Profiling is on when the value is non-empty and its first character is not '0'. For example,
  // "yes" turns it on, while "0" or "" leaves it off.
  s.cuda_profile = profile != nullptr && profile[0] != '\0' && profile[0] != '0';
  // The capture stream exists only while graphs are on. If it cannot be created, graphs are turned
  // off instead of failing the prepare.
  if (s.graphs_enabled && tembrisol_gpu_stream_create(&s.capture_stream) != 0) {
    s.capture_stream = nullptr;
    s.graphs_enabled = 0;
  }
}

// Each failure below goes through create_guarded_event, so a partial set is released before the
// error leaves. The route event is timed only when prefill profiling is on.
void create_events(NativeRuntime& rt) {
  StreamsAndEvents& s = rt.streams;
  create_guarded_event(rt, &s.route_event, s.prefill_profile, "failed to create native Qwen route event");
  for (void*& e : s.pipeline_route_events) {
    create_guarded_event(rt, &e, false, "failed to create native Qwen pipeline route event");
  }
  for (void*& e : s.mirror_events) {
    create_guarded_event(rt, &e, false, "failed to create native Qwen stream mirror event");
  }
  if (s.prefill_profile) {
    for (void*& e : s.prefill_profile_events) {
      create_guarded_event(rt, &e, true, "failed to create native Qwen prefill profiling events");
    }
  }
  if (s.cuda_profile) {
    // Sized to one event set per layer before any is created, so release finds every slot, whether
    // it was created or not.
    s.layer_profile_events.assign(rt.layers.size(), {});
    for (auto& events : s.layer_profile_events) {
      for (void*& e : events) create_profiling_event(rt, &e);
    }
    for (void*& e : s.runtime_profile_events) create_profiling_event(rt, &e);
  }
}

// qwen4exp block selection: every selecting layer must share one ratio.
void collect_qsa(NativeRuntime& rt, WorkspaceInputs& in) {
  // The indexer inputs stay at their defaults for other families.
  if (!rt.family.is_qwen4exp) return;
  uint32_t ratio = 0;
  for (const LayerPlan& plan : rt.layers) {
    // Layers with ratio 0 or without an IndexerQProj tensor do not select. For example, ratios 0,
    // 4, 4 pass with ratio 4, while 4 then 8 fails.
    if (plan.qsa_compress_ratio == 0 || plan.role(LayerRole::IndexerQProj) < 0) continue;
    if (ratio != 0 && ratio != plan.qsa_compress_ratio) {
      fail("qwen4exp QSA layers disagree on the compress ratio");
    }
    ratio = plan.qsa_compress_ratio;
  }
  // No selecting layer was found, so the workspace inputs are left untouched.
  if (ratio == 0) return;
  const ArchConfig& c = rt.model->config;
  in.qsa_ratio = ratio;
  in.indexer_heads = c.indexer_head_count;
  in.indexer_key = c.indexer_key_length;
  in.indexer_top_k = c.indexer_top_k;
}

// The inputs arrive by value with the QSA fields already set by collect_qsa. Everything else is
// filled in here before each layout is planned.
void plan_workspaces(NativeRuntime& rt, WorkspaceInputs in) {
  const ArchConfig& c = rt.model->config;
  DevicePlan& d = rt.device;
  in.hidden = c.embedding_length;
  in.widest = rt.weights.max_matrix_rows;
  in.ffn = rt.weights.ffn_width;
  in.experts_used = c.expert_used_count;
  in.experts = c.expert_count;
  in.vocabulary = c.vocab_size;
  in.heads = c.head_count;
  in.context = rt.options.context;
  if (rt.family.is_qwen4exp) {
    in.hc_count = c.hyper_connection_count;
    in.hc_low_rank = c.hyper_connection_low_rank;
    in.ple = c.ple_layers.empty() ? 0 : 1;
  }
  in.speculation = drafting_enabled(rt) ? 1 : 0;
  d.decode_layout = plan_decode_workspace(in);
  // Step rows are never fewer than 9. A prefill of 4 rows plans for 9; a prefill of 512 plans for
  // 512.
  rt.prefill.max_step_rows = std::max<uint32_t>(rt.prefill.prefill_rows, 9);
  in.rows = rt.prefill.max_step_rows;
  d.delta_chunk_heads = 0;
  // Only the first non-attention layer is looked at, and the loop breaks after it whether or not
  // it matched. When its slot-9 tensor's first dimension is 128, the head count is taken from the
  // first dimension of its slot-8 tensor. Otherwise it stays 0.
  for (const LayerPlan& plan : rt.layers) {
    if (plan.is_attention) continue;
    const auto& tensors = rt.model->tensors;
    const TensorRecord& norm = tensors[static_cast<size_t>(plan.tensors[9])];
    const TensorRecord& a = tensors[static_cast<size_t>(plan.tensors[8])];
    if (!norm.dims.empty() && norm.dims[0] == 128 && !a.dims.empty()) {
      d.delta_chunk_heads = static_cast<uint32_t>(a.dims[0]);
    }
    break;
  }
  in.delta_heads = d.delta_chunk_heads;
  for (const LayerPlan& plan : rt.layers) {
    if (plan.is_attention) in.max_head_dim = std::max<uint64_t>(in.max_head_dim, plan.head_dim);
  }
  d.rows_layout = plan_rows_workspace(in);
  d.host_rows_layout = plan_host_rows_workspace(in.rows, in.hidden, in.experts_used, in.ffn);
  d.host_sequence_layout = plan_host_sequence_workspace(in.hidden, in.experts_used, in.ffn);
  // widest_rows was set to the vocabulary size in prepare_guarded before this call.
  d.workspace_bytes = workspace_size(d.widest_rows, d.decode_layout.total, d.rows_layout.total);
}

void place_embedding(NativeRuntime& rt) {
  StaticWeights& w = rt.weights;
  const TensorRecord& table = rt.model->tensors[static_cast<size_t>(w.token_embedding)];
  const uint64_t vocabulary = rt.model->config.vocab_size;
  // Row size is the table size divided by the vocabulary, and only when that divides exactly. For
  // example, 151936 rows in 151936×2048 bytes gives 2048. A remainder or a zero vocabulary gives
  // 0, which keeps the table on the device.
  w.embedding_row_bytes = vocabulary != 0 && table.size % vocabulary == 0 ? table.size / vocabulary : 0;
  bool host = !has_routed_experts(rt);
  // When set, the variable overrides the default: exactly "1" means host, and any other value
  // means device.
  if (const char* env = env_value("TEMBRISOL_EMBED_HOST")) host = std::string(env) == "1";
  const WeightTypeKernels* row = weight_type_kernels(table.type);
  // Host placement needs all of these: a row size, a table not shared with the LM head, a
  // non-Gemma4 family, and an embedding kernel for the table's type.
  w.embedding_on_host = w.embedding_row_bytes != 0 && w.lm_head != w.token_embedding &&
                        !rt.family.is_gemma4 && row != nullptr && row->embedding != nullptr && host;
  // A host table no longer counts toward static device bytes. The subtraction is clamped so it
  // cannot wrap below zero.
  if (w.embedding_on_host) w.static_bytes -= std::min(w.static_bytes, table.size);
}

void plan_expert_staging(NativeRuntime& rt) {
  ExpertPlan& x = rt.expert_plan;
  DevicePlan& d = rt.device;
  const ArchConfig& c = rt.model->config;
  // Reset first, so a runtime without routed experts plans no host workspace here.
  d.host_workspace_bytes = 0;
  if (!has_routed_experts(rt)) return;
  uint64_t bundle = 0;
  // The bundle is the largest per-layer sum of one expert's slices across that layer's expert
  // tensors. Dense-FFN layers are skipped.
  for (const LayerPlan& plan : rt.layers) {
    if (plan.dense_ffn) continue;
    uint64_t sum = 0;
    for (int64_t index : plan.expert_tensors) {
      sum += expert_slice_bytes(rt.model->tensors[static_cast<size_t>(index)], c.expert_count);
    }
    bundle = std::max(bundle, sum);
  }
  x.bundle_bytes = bundle;
  // Staging holds two bundles for each used expert. For example, a 3 MiB bundle with 8 experts
  // used gives 48 MiB, rounded up to 256 bytes.
  x.staging_bytes = round_up_256(bundle * c.expert_used_count * 2);
  d.host_workspace_bytes = std::max(x.staging_bytes, round_up_256(d.host_rows_layout.total));
  x.slot_bytes = round_up_256(bundle);
}

void plan_batch_width(NativeRuntime& rt) {
  DevicePlan& d = rt.device;
  d.decode_batch_width = 1;
  const uint32_t requested = rt.slots.slot_count;
  // Width stays 1 in any of these cases: drafting, fewer than two slots, a mode that forbids
  // batching, an excluded family, or an empty decode layout. The empty-layout check also keeps the
  // division below from dividing by zero.
  if (drafting_enabled(rt) || requested < 2 || !exec_mode_allows_batch(make_expert_exec_mode(rt, kPhasePrepare)) ||
      multi_decode_excluded_family(rt.family) != nullptr || d.decode_layout.total == 0) {
    return;
  }
  uint64_t width = 0;
  if (backend_is_cpu()) {
    // On the CPU backend a batch gives each sequence exactly the tokens it
    // gets alone and reads each weight once for all of them: dense and MoE
    // runtimes alike take one as wide as their slots, the workspace holding
    // a decode row per sequence.
    width = std::min<uint64_t>(requested, kMaxBatchSequences);
    d.workspace_bytes = std::max(d.workspace_bytes, width * d.decode_layout.total);
  } else {
    if (!has_routed_experts(rt)) return;
    // On the GPU only routed-expert runtimes batch. Width is capped by the slots, by how many
    // decode layouts fit in the workspace already planned, and by 4. For example, 8 slots and room
    // for 3 layouts gives 3.
    width = std::min<uint64_t>({requested, d.workspace_bytes / d.decode_layout.total, 4});
  }
  // A workspace smaller than one decode layout gives width 0, which is raised to 1.
  d.decode_batch_width = static_cast<uint32_t>(std::max<uint64_t>(width, 1));
  if (width > 1 && has_routed_experts(rt)) {
    // Each batched sequence gets its own host sequence layout, on top of the expert staging.
    d.host_workspace_bytes = std::max(d.host_workspace_bytes,
                                      width * d.host_sequence_layout.total + rt.expert_plan.staging_bytes);
  }
}

void create_slots(NativeRuntime& rt) {
  SlotState& s = rt.slots;
  const uint32_t requested = s.slot_count;
  // Drafting always keeps a single slot. Otherwise a request of 0 still gets one slot.
  const uint32_t count = drafting_enabled(rt) ? 1 : std::max<uint32_t>(1, requested);
  if (drafting_enabled(rt) && requested >= 2) {
    std::fprintf(stderr, "[tembrisol] --mtp-draft keeps a single sequence slot; --parallel %u is reduced to 1\n",
                 requested);
  }
  s.sequence_slots.assign(count, SequenceSlot{});
  for (uint32_t i = 0; i < count; ++i) s.sequence_slots[i].layout = slot_layout_index(rt, i);
  s.slot_owners.assign(count, -1);
  // Filled with nulls before any event is created, so after a failed create the rest stay null for
  // release.
  s.slot_events.assign(count, nullptr);
  for (void*& e : s.slot_events) {
    if (tembrisol_gpu_event_create(&e) != 0) fail("failed to create native Qwen slot events");
  }
}

void create_runtime_events(NativeRuntime& rt) {
  StreamsAndEvents& s = rt.streams;
  // Each failure nulls the handles it destroyed. The release that follows in the catch block then
  // sees null instead of a handle already given back.
  if (tembrisol_gpu_event_create(&s.staging_event) != 0) {
    s.staging_event = nullptr;
    fail("failed to create native Qwen staging event");
  }
  if (tembrisol_gpu_event_create(&s.prefetch_event) != 0) {
    tembrisol_gpu_event_destroy(s.staging_event);
    s.staging_event = nullptr;
    s.prefetch_event = nullptr;
    fail("failed to create native Qwen prefetch event");
  }
  // The value-expert prefetch event is made only when there are value-expert layers.
  if (rt.value_experts.layers != 0 && tembrisol_gpu_event_create(&rt.value_experts.prefetch_event) != 0) {
    tembrisol_gpu_event_destroy(s.staging_event);
    tembrisol_gpu_event_destroy(s.prefetch_event);
    s.staging_event = nullptr;
    s.prefetch_event = nullptr;
    rt.value_experts.prefetch_event = nullptr;
    fail("failed to create native V2-Avoziri prefetch event");
  }
}

// V2-Avoziri value experts: bundle size and the two workspace layouts.
uint64_t plan_value_experts(NativeRuntime& rt) {
  ValueExperts& v = rt.value_experts;
  // Without value-expert layers no scratch is planned, and 0 goes to the device memory plan.
  if (v.layers == 0) return 0;
  const ArchConfig& c = rt.model->config;
  uint64_t width = 0, bundle = 0;
  for (const LayerPlan& plan : rt.layers) {
    const int64_t t = plan.role(LayerRole::ValueExperts);
    if (t < 0) continue;
    // Width is the widest head_dim × kv_head_count among value-expert layers. For example, 128 × 8
    // gives 1024.
    width = std::max<uint64_t>(width, static_cast<uint64_t>(plan.head_dim) * plan.kv_head_count);
    // A zero expert count leaves the bundle at 0 instead of dividing by zero.
    if (c.value_expert_count != 0) {
      bundle = std::max<uint64_t>(bundle, rt.model->tensors[static_cast<size_t>(t)].size / c.value_expert_count);
    }
  }
  v.bundle_bytes = round_up_256(bundle);
  const uint64_t rows = std::max<uint32_t>(rt.prefill.max_step_rows, 1);
  DevicePlan& d = rt.device;
  d.value_expert_layout = plan_value_expert_workspace(rows, c.value_expert_count, c.value_expert_used_count, width);
  d.value_expert_host_layout = plan_value_expert_host_workspace(rows, c.embedding_length, c.value_expert_count,
                                                                c.value_expert_used_count, width);
  v.device_scratch_bytes = round_up_256(d.value_expert_layout.total);
  v.host_scratch_bytes = round_up_256(d.value_expert_host_layout.total);
  // This device scratch size is what prepare_guarded passes on to plan_device_memory.
  return v.device_scratch_bytes;
}

void zero_arenas(NativeRuntime& rt) {
  const char* failure = "failed to initialize native Qwen CUDA arenas";
  void* stream = rt.streams.main_stream;
  // Both memsets are queued on the main stream. The sync below makes their failures show up here,
  // before the runtime is marked prepared.
  if (tembrisol_gpu_memset(rt.device.workspace, 0, rt.device.workspace_bytes, stream) != 0) fail(failure);
  if (rt.slots.slot_state != nullptr && rt.slots.slot_state_bytes != 0 &&
      tembrisol_gpu_memset(rt.slots.slot_state, 0, rt.slots.slot_state_bytes, stream) != 0) {
    fail(failure);
  }
  if (tembrisol_gpu_stream_sync(stream) != 0) fail(failure);
}

// Steps 10 to 31, under the release guard.
void prepare_guarded(NativeRuntime& rt) {
  // Must be set before plan_workspaces, whose workspace_size call reads it.
  rt.device.widest_rows = rt.model->config.vocab_size;
  set_context_tokens(rt, rt.options.context);
  // Speculative rounds fold rejected drafts only where the slot layout keeps
  // the verify pass's DeltaNet inputs.
  rt.speculative.fold_capture_ready = rt.slots.speculative.has_gate_rows;

  // QSA inputs are collected before the workspaces are planned, because plan_workspaces copies
  // them in. Embedding placement and the FFN spill change static bytes before plan_static_tensors
  // runs.
  WorkspaceInputs inputs;
  collect_qsa(rt, inputs);
  plan_workspaces(rt, inputs);
  place_embedding(rt);
  spill_host_ffn(rt);

  plan_static_tensors(rt);
  const DeviceFigures device = probe_device(rt.options.device);
  if (device.available) {
    // Tensor cores are flagged from compute capability 8.0 up; for example, 8.6 gives 86 ≥ 80.
    // When the probe is unavailable, both flags keep their earlier values.
    rt.device.tensor_cores = device.cc_major * 10 + device.cc_minor >= 80;
    rt.device.cc10 = device.cc_major >= 10;
  }

  // Expert staging is planned before the batch width, which adds staging_bytes. The sampling
  // maximum comes after both so it cannot be lowered.
  plan_expert_staging(rt);
  plan_batch_width(rt);
  // The sampler reads its candidates or the logits row back through the
  // same pinned buffer, between forward passes.
  rt.device.host_workspace_bytes =
      std::max(rt.device.host_workspace_bytes, sampling_staging_bytes(rt.model->config.vocab_size));
  rt.prefill.snapshot_bytes = snapshot_bytes_per_sequence(rt);
  // Slots and their events exist before the runtime events and the stream arena are planned.
  create_slots(rt);
  create_runtime_events(rt);
  plan_stream_arena(rt);
  const uint64_t mova = plan_value_experts(rt);
  const TembrisolV2Model* tower = rt.model->vision_model.get();
  // A vision workspace is planned only when a vision tower is loaded and images are allowed at
  // least one token.
  rt.device.vision_workspace_bytes =
      tower != nullptr && rt.options.image_max_tokens != 0
          ? vision_workspace_bytes(tower->vision, rt.options.image_max_tokens)
          : 0;

  // The cache is sized between the memory plan and the allocation, and finished after it. Uploads
  // and zeroing need the allocated blocks.
  plan_device_memory(rt, mova);
  size_expert_cache(rt);
  allocate_device_memory(rt);
  finish_expert_cache(rt);
  upload_static_tensors(rt);
  upload_pinned_experts(rt);
  zero_arenas(rt);

  // Available host memory is read just before direct paging is planned from it.
  rt.registration.available_host_bytes = available_physical_memory();
  plan_direct_paging(rt);
  load_vision_tower(rt.vision, rt.model != nullptr ? rt.model->vision_model.get() : nullptr,
                    rt.device.vision_workspace_bytes);
  // Set last, so release writes expert histories only for a runtime that got through every step.
  rt.phase.prepared = 1;
}

void low_memory_notice(const NativeRuntime& rt) {
  // The notice is skipped in CPU MoE mode.
  if (rt.moe_mode == kMoeCpu) return;
  const DeviceFigures device = probe_device(rt.options.device);
  // Warns when free memory is known, non-zero and under 768 MiB. A reported 500.7 MiB prints as
  // 500, because the division floors.
  if (device.available && device.free_bytes >= 1 && device.free_bytes < 768 * kMiB) {
    std::fprintf(stderr,
                 "[tembrisol] only %llu MiB of VRAM is free after loading. If this GPU also drives "
                 "your display, the desktop and browser draw from the same memory and will render "
                 "corrupted rather than fail; lower --gpu-cache-mib, --context-window or --parallel "
                 "if you see that.\n",
                 static_cast<unsigned long long>(device.free_bytes / kMiB));
  }
}

}  // namespace

void prepare_native_runtime(NativeRuntime* runtime) {
  if (runtime == nullptr) fail("invalid Qwen runtime handle");
  NativeRuntime& rt = *runtime;
  // A non-null static arena marks a prepared runtime. Release frees it and sets it back to null,
  // which makes a later prepare run again.
  if (rt.device.static_arena != nullptr) return;

  StaticWeights& w = rt.weights;
  // The first prepare records the static byte count. Later prepares restore it, so placement
  // subtractions do not pile up across prepare and release cycles.
  if (w.static_bytes_saved == -1) {
    w.static_bytes_saved = static_cast<int64_t>(w.static_bytes);
  } else {
    w.static_bytes = static_cast<uint64_t>(w.static_bytes_saved);
  }
  // Per-prepare counters and host placements start from zero each time. The placement steps then
  // set them again.
  rt.device.requant_count = 0;
  rt.device.requant_freed_bytes = 0;
  rt.host_ffn.blocks = 0;
  rt.host_ffn.spilled_bytes = 0;
  w.embedding_on_host = 0;
  for (LayerPlan& plan : rt.layers) plan.ffn_on_host = 0;

  if (const int status = tembrisol_gpu_init(rt.options.device); status != 0) {
    // GPU is the default backend: a host without one needs to know the way out.
    fail("failed to initialize native CUDA runtime: " + gpu_init_refusal(status, rt.options.device));
  }
  compile_kernels(rt);

  StreamsAndEvents& s = rt.streams;
  // Streams are created only when missing. If the prefetch stream fails, the main stream is
  // destroyed too, because no release guard covers this point.
  if (s.main_stream == nullptr && tembrisol_gpu_stream_create(&s.main_stream) != 0) {
    s.main_stream = nullptr;
    fail("failed to create native CUDA stream");
  }
  if (s.prefetch_stream == nullptr && tembrisol_gpu_stream_create(&s.prefetch_stream) != 0) {
    s.prefetch_stream = nullptr;
    tembrisol_gpu_stream_destroy(s.main_stream);
    s.main_stream = nullptr;
    fail("failed to create native Qwen prefetch stream");
  }
  read_switches(rt);
  // From here on every failure releases the runtime: first through create_guarded_event, then
  // through the catch block below.
  create_events(rt);

  try {
    prepare_guarded(rt);
  } catch (...) {
    // Release runs before the same exception is rethrown to the caller.
    release_native_runtime(rt);
    throw;
  }
  // The notice is printed only after a preparation that succeeded.
  low_memory_notice(rt);
}

}  // namespace tembrisol::v2
