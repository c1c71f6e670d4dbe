// The Qwen-family runtime object behind every handle of
// tembrisol_v2_qwen_runtime_create: the model it reads, the options it was
// made with, the layer plans its binder filled, and every device buffer,
// stream, event, cache and counter the later stages use. Members are kept in
// named groups, one per concern, so that the state a stage owns sits in one
// place.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "model/model.h"
#include "runtime/engine/engine_task.h"
#include "runtime/engine/sequence_records.h"
#include "runtime/experts/expert_records.h"
#include "runtime/layer_plan.h"
#include "runtime/slot_layouts.h"
#include "runtime/workspace_layouts.h"
#include "tembrisol.h"
#include "vision/vision_tower.h"

namespace tembrisol::v2 {

// KvCacheType codes of RuntimeOptions::cache_type_k / cache_type_v.
enum class KvCacheType : uint32_t { F32 = 0, F16 = 1, BF16 = 2, Q8_0 = 3, Turbo3 = 4, Turbo4 = 5, Auto = 6 };

// MoE placement codes of moe_mode and RuntimeOptions::moe_device.
inline constexpr uint32_t kMoeGpu = 0;
inline constexpr uint32_t kMoeCpu = 1;
inline constexpr uint32_t kMoeHybrid = 2;

struct RuntimeFamily {
  uint8_t is_gemma4 = 0;
  uint8_t is_laguna = 0;
  uint8_t is_muse_glimmer = 0;
  uint8_t is_k2_horizon = 0;  // V2-Avoziri
  uint8_t is_qwen4exp = 0;
  int64_t hc_output_norm = -1;  // qwen4exp output mixer
  int64_t hc_output_down = -1;
  int64_t hc_output_up = -1;
  int64_t ple_token_embedding = -1;
};

// The MTP draft block (the GGUF "nextn" layer).
struct DraftBlock {
  LayerPlan plan;
  int64_t eh_proj = -1;
  int64_t enorm = -1;
  int64_t hnorm = -1;
  int64_t output_norm = -1;  // the norm before the draft head
  uint8_t present = 0;       // has_draft_block
};

// Embedding, head and the static (non-expert) weights.
struct StaticWeights {
  int64_t token_embedding = -1;
  uint8_t embedding_on_host = 0;  // rows staged per step from the mapping
  uint64_t embedding_row_bytes = 0;
  int64_t final_norm = -1;
  int64_t lm_head = -1;  // token_embedding when tied
  uint32_t lm_head_type = 2;
  int64_t rope_freqs = -1;  // Gemma 4 rotary frequency factors
  uint64_t static_bytes = 0;
  int64_t static_bytes_saved = -1;  // the binder's figure, restored by each prepare
  uint64_t expert_bytes = 0;        // routed experts of the main layers
  uint64_t draft_bytes = 0;         // everything bound for the draft block
  uint32_t max_matrix_rows = 0;
  uint32_t ffn_width = 0;
  std::vector<void*> device_tensors;   // by tensor index; null: not on the device
  std::vector<int32_t> type_overrides; // by tensor index: the type computed with
};

// Host-resident embedding rows staged onto the device per step.
struct EmbeddingStaging {
  void* rows = nullptr;       // device, max_step_rows rows
  void* row_index = nullptr;  // device, 0 .. rows - 1 as int32
  void* host_rows = nullptr;  // pinned
  void* event = nullptr;      // recorded after each staged upload
  uint8_t registered = 0;     // the table's pages are registered for device reads
};

// Device capability, arena, workspace and its layouts (written by prepare).
struct DevicePlan {
  uint8_t tensor_cores = 0;  // compute capability >= 8.0
  uint8_t cc10 = 0;          // compute capability major >= 10
  uint64_t requant_count = 0;
  uint64_t requant_freed_bytes = 0;
  std::vector<uint8_t> static_tensors;  // by tensor index: lives on the device
  uint64_t inplace_tensors = 0;  // static tensors used from the mapping
  uint64_t inplace_bytes = 0;
  void* static_arena = nullptr;
  uint64_t arena_bytes = 0;
  void* workspace = nullptr;
  uint64_t workspace_bytes = 0;
  uint64_t vision_workspace_bytes = 0;  // the vision reservation (image_max_tokens)
  uint64_t widest_rows = 0;  // vocabulary or widest layer matrix, from the geometry pass
  WorkspaceLayout decode_layout;
  WorkspaceLayout rows_layout;
  WorkspaceLayout host_sequence_layout;
  WorkspaceLayout host_rows_layout;
  WorkspaceLayout value_expert_layout;
  WorkspaceLayout value_expert_host_layout;
  void* host_workspace = nullptr;  // pinned
  uint64_t host_workspace_bytes = 0;
  void* dense_host_scratch = nullptr;  // pinned, with host FFN blocks
  void* turbo_kv_staging = nullptr;
  uint64_t turbo_kv_half_bytes = 0;  // the K copy, then the V copy at this offset
  uint32_t delta_chunk_heads = 0;
  uint32_t decode_batch_width = 1;  // sequences one decode step serves
};

// Routed-expert placement sizes and buffers (prepare, expert residency).
struct ExpertPlan {
  uint64_t bundle_bytes = 0;   // largest gate + up + down of one expert
  uint64_t staging_bytes = 0;
  uint64_t slot_bytes = 0;     // bundle rounded up to 256
  void* staging = nullptr;     // device
  uint64_t stream_arena_bytes = 0;  // prefill expert streaming
  uint64_t stream_workspace_bytes = 0;
  uint64_t stream_half_bytes = 0;
  uint8_t stream_auto = 0;
  void* stream_arena = nullptr;
  void* stream_arena_host = nullptr;  // pinned mirror, twice the arena
  void* stream_workspace = nullptr;
  std::array<uint64_t, 2> stream_uploads{};  // per parity
  uint64_t streamed_expert_bytes = 0;
  uint64_t cache_bytes = 0;
  void* cache = nullptr;
  void* cache_mirror = nullptr;  // persistent NVFP4 mirror
  uint8_t nvfp4_mirror = 0;
  std::vector<int32_t> whole_layer_bases;  // per layer: first slot, -1 not pinned
  uint64_t whole_layer_bytes = 0;
  uint64_t budget = 0;        // the plan's budget (0 unknown)
  uint8_t budget_explicit = 0;
  uint64_t plan_total = 0;    // planned device bytes before the cache
};

// Value experts (MoVA, V2-Avoziri).
struct ValueExperts {
  uint32_t layers = 0;  // counted by the V2-Avoziri binder
  uint64_t bundle_bytes = 0;
  void* device_scratch = nullptr;
  uint64_t device_scratch_bytes = 0;
  void* host_scratch = nullptr;
  uint64_t host_scratch_bytes = 0;
  void* staging = nullptr;  // pinned
  uint64_t cache_bytes = 0;
  void* cache = nullptr;
  void* event = nullptr;
  std::vector<ExpertCacheSlot> slots;
  std::unordered_map<uint64_t, uint64_t> slot_map;
  std::vector<ExpertUsage> usage;
  std::string history_path;
  std::vector<uint16_t> coactivation;
  void* prefetch_event = nullptr;
  uint8_t prefetch_pending = 0;
  int32_t prefetch_layer = -1;
};

// Dense FFN blocks kept in host memory.
struct HostFfnSpill {
  uint32_t blocks = 0;
  uint64_t spilled_bytes = 0;
  uint64_t staging_bytes = 0;
  void* staging = nullptr;  // device
  std::map<int64_t, std::vector<uint8_t>> buffers;  // re-encoded rows by tensor index
  uint64_t reencoded_bytes = 0;
  uint32_t format = 11;  // Q3_K
  std::vector<float> scratch;  // host FFN inputs and hidden rows, grown on demand
};

// Offsets of the speculative copies inside a slot's state.
struct SpeculativeOffsets {
  uint64_t draft_hidden_a_offset = 0;
  uint64_t draft_hidden_b_offset = 0;
  uint64_t draft_hidden_rows_offset = 0;
  uint64_t state_copy_offset = 0;
  uint64_t state_copy_bytes = 0;
  uint8_t has_gate_rows = 0;
};

// Sequence slots, their layouts and the active slot's state.
struct SlotState {
  void* slot_state = nullptr;  // the active slot's state block
  uint64_t slot_state_bytes = 0;
  std::vector<SequenceSlot> sequence_slots;
  uint64_t active_slot = 0;
  uint32_t slot_count = 1;
  std::vector<SlotLayout> slot_layouts;  // 0 main, 1 scratch
  uint64_t current_layout = 0;
  uint64_t slot_state_total = 0;
  SpeculativeOffsets speculative;
  std::vector<int64_t> slot_owners;  // task id per slot, negative = free
  std::vector<void*> slot_events;
  uint64_t slot_clock = 0;  // advanced each time a slot is chosen for a prompt
};

// The live fields of the selected sequence slot.
struct ActiveSequence {
  uint64_t cached_tokens = 0;
  uint32_t last_token = 0;
  uint8_t slot_empty = 1;
  uint8_t greedy = 1;  // the last token is the argmax of its logits
  std::vector<uint32_t> slot_tokens;
  std::vector<ImageSpan> slot_images;
  std::vector<ImageSpan> prompt_images;
  uint64_t snapshot_clock = 0;  // the active slot's clock of snapshot stamps
};

// Importance-matrix accumulation (TEMBRISOL_IMATRIX).
struct ImatrixState {
  void* arena = nullptr;           // device float sums
  std::vector<int64_t> offsets;    // per tensor, in floats; -1 untracked
  std::vector<float> host_sums;
  std::vector<uint64_t> calls;     // per tensor
};

// The device expert cache (admission and history live with the residency).
struct ExpertCache {
  std::vector<ExpertCacheSlot> slots;
  std::vector<ExpertUsage> usage;
  std::string history_path;
  std::vector<uint16_t> coactivation;  // (layers - 1) x E x E saturating counters
  std::unordered_map<uint64_t, uint64_t> slot_map;  // layer << 32 | expert -> slot
  uint64_t clock = 0;
  uint64_t step = 0;  // expert steps begun; a step's referenced slots stay put
  uint64_t history_fingerprint = 0;
};

// Counters that RuntimeInfo reports, by the stage that keeps them.
struct RuntimeCounters {
  struct Decode {
    uint64_t forward_tokens = 0;
    uint64_t forward_ns = 0;
    uint64_t route_wait_ns = 0;
    uint64_t expert_stage_ns = 0;
    uint64_t token_sync_ns = 0;
    uint64_t experts_kept_by_filter = 0;
    uint64_t cpu_expert_ns = 0;
    // Routed experts the host expert stages read: an expert a batch's
    // sequences share counts once per layer and step.
    uint64_t routed_expert_reads = 0;
    uint64_t host_ffn_ns = 0;
    std::array<uint64_t, 2> multi_decode{};
    uint64_t nvfp4_launches = 0;
    uint64_t nvfp4_failures = 0;
    uint64_t nvfp4_last_status = 0;
  } decode;
  struct Prefill {
    uint64_t chunks = 0;
    uint64_t rows = 0;
    uint64_t ns = 0;
    uint64_t route_wait_ns = 0;
    uint64_t expert_counter_2 = 0;
    uint64_t expert_counter_7 = 0;
    std::array<uint64_t, 3> profile_ns{};
    uint64_t profiled_chunks = 0;
    uint64_t rows_forward = 0;
  } prefill;
  struct Speculation {
    uint64_t proposed = 0;
    uint64_t accepted = 0;
    uint64_t rejected_rounds = 0;
    uint64_t draft_ns = 0;
    uint64_t verify_ns = 0;
    uint64_t rejected_round_ns = 0;
    uint64_t lookup_rounds = 0;
  } speculation;
  struct Prompts {
    uint64_t reusing_cache = 0;
    uint64_t begun = 0;
    uint64_t prefix_tokens_reused = 0;
    uint64_t reprefilled_tokens = 0;
    uint64_t last_tokens = 0;
    uint64_t last_reused = 0;
    uint64_t last_live_prefix = 0;
    uint64_t last_snapshot_prefix = 0;
    uint64_t donations = 0;
    uint64_t donated_tokens = 0;
    uint64_t last_slot = 0;
    uint64_t last_slot_tokens = 0;
    std::array<uint32_t, 32> live_head{};
    uint64_t live_head_count = 0;
    std::array<uint32_t, 32> prompt_head{};
    uint64_t prompt_head_count = 0;
  } prompts;
  struct Experts {
    uint64_t hits = 0;
    uint64_t misses = 0;
    uint64_t evictions = 0;
    uint64_t admissions = 0;
    uint64_t refused = 0;
    uint64_t skipped = 0;
    uint64_t evicted_unused = 0;
    uint64_t history_loads = 0;
    uint64_t history_saves = 0;
    uint64_t prefetch_rounds = 0;
    uint64_t prefetched_used = 0;
    uint64_t prefetch_bytes = 0;
    uint64_t coactivation_updates = 0;
    uint64_t admissions_while_latched = 0;
    uint64_t residency_latches = 0;
    std::array<uint64_t, 8> route_recurrence{};
  } experts;
  struct CacheSeed {
    uint64_t experts = 0;
    uint64_t ns = 0;
    uint64_t bytes = 0;
    uint64_t seeded_slots = 0;
    uint64_t seeded_hits = 0;
    uint64_t seeded_hits_all_paths = 0;
    std::array<uint64_t, 2> counters{};
  } cache_seed;
  struct ResidencyPlan {
    // experts planned, bytes planned, plan nanoseconds, pages planned, pages
    // found missing, pages touched
    std::array<uint64_t, 6> counters{};
    uint64_t plans = 0;  // plans skipped
    uint64_t value = 0;  // the last budget in bytes
    uint8_t touched = 0; // XOR of the bytes read, so the reads happen
  } residency_plan;
  std::array<uint64_t, 7> sampling{};
  struct KvUsage {
    uint64_t peak_bytes = 0;
    uint64_t peak_tokens = 0;
    uint64_t max_slot_tokens = 0;
    uint64_t samples = 0;
  } kv_usage;
  struct ValueExpertCounters {
    uint64_t counter_1 = 0;
    std::array<uint64_t, 2> counters{};
    uint64_t admissions = 0;
    uint64_t evictions = 0;
    std::array<uint64_t, 3> prefetch{};
    uint64_t rejections = 0;
  } value_experts;
};

// Prompt lookup (n-gram) drafting.
struct LookupDrafts {
  uint32_t drafts = 0;
  uint32_t ngram_min = 4;
  uint32_t ngram_max = 32;
  uint64_t last_match = 0;        // match length of the last search
  std::vector<uint32_t> history;  // search scratch: live tokens and the next one
};

// Adaptive MTP calibration: timed ordinary steps against timed speculative
// rounds, and the verdict they lead to.
struct MtpCalibration {
  uint64_t ordinary_ns = 0;
  uint64_t speculative_ns = 0;
  uint64_t speculative_tokens = 0;
  uint32_t ordinary_samples = 0;
  uint32_t speculative_rounds = 0;
  uint32_t warmup_steps = 0;
  uint8_t alternate = 0;  // the next calibrating step speculates
  uint8_t verdict_reached = 0;
  uint8_t mtp_rejected = 0;
  uint8_t verdict_printed = 0;
  uint64_t tokens_since_verdict = 0;
  uint8_t last_verdict = 0;  // 1 keep, 0 fall back
};

// State of speculative rounds beyond the slot areas.
struct SpeculativeRounds {
  MtpCalibration calibration;
  uint64_t mtp_position = 0;  // next KV position of the draft head
  uint8_t carry_valid = 0;    // the slot's carry row holds the last hidden row
  uint32_t verify_row_count = 0;
  uint8_t fold_capture_request = 0;
  uint8_t fold_chosen = 0;
  uint8_t fold_capture_ready = 0;
  float* sampling_rows = nullptr;  // device, 9 hidden rows; freed by release
};

// Prefill geometry and the active slot's prefix snapshots.
struct PrefillState {
  uint32_t max_step_rows = 0;  // max(prefill_rows, 9), set by prepare
  uint32_t prefill_rows = 0;
  std::vector<PrefixSnapshot> snapshots;
  uint64_t snapshot_bytes = 0;
  uint32_t snapshot_interval = 0;
};

// Streams and events.
struct StreamsAndEvents {
  void* main_stream = nullptr;
  void* capture_stream = nullptr;  // graph capture
  void* prefetch_stream = nullptr;
  void* route_event = nullptr;
  std::array<void*, 5> pipeline_route_events{};
  std::array<void*, 4> mirror_events{};
  std::array<void*, 3> prefill_profile_events{};
  uint8_t prefill_profile = 0;
  uint8_t cuda_profile = 0;
  uint8_t graphs_enabled = 0;
  std::vector<std::array<void*, 8>> layer_profile_events;
  std::array<void*, 4> runtime_profile_events{};
  uint64_t graph_builds = 0;
  uint64_t graph_replays = 0;
  uint64_t graph_fallbacks = 0;
  std::vector<void*> multi_decode_events;
  void* staging_event = nullptr;
  void* prefetch_event = nullptr;
  void* mova_scratch_event = nullptr;
};

// Switches prepare may change from the environment.
struct RuntimeSwitches {
  uint8_t fused_attention = 1;
  uint8_t qsa_enabled = 0;
  uint8_t fused_gate_up = 0;
  uint8_t strict_admission = 1;
};

// Prefetch and phase flags.
struct PhaseState {
  uint8_t prefetch_pending = 0;
  int32_t prefetch_layer = -1;
  uint8_t decode_phase = 1;  // cleared while a prompt is prefilled
  uint8_t residency_latched = 0;
  uint8_t kernels_compiled = 0;
  uint8_t prepared = 0;
  uint8_t direct_paging = 0;
  std::atomic<uint8_t> cancelled{0};  // set by the host, tested by the forward passes
};

// Host buffers of the Gemma 4 CPU experts, kept for the runtime's life.
struct GemmaHostExperts {
  std::vector<float> scratch;  // rows form: inputs, activations, partial outputs
  std::map<int64_t, std::vector<uint8_t>> repacked;  // eight-row-interleaved stacks by tensor index
};

// What the single-token decode leaves for the sampler, and its graph trace.
struct DecodeOutputs {
  float* final_hidden = nullptr;  // device: the normalised last hidden state
  float* logits = nullptr;        // device: the logits region the sampler fills
  uint64_t argmax_word = 0;       // the winner word as downloaded
  uint64_t graph_host_ns = 0;     // TEMBRISOL_CUDA_GRAPH_TRACE only
  uint64_t graph_blocks = 0;
};

// Host pages registered for direct device reads of the experts.
struct HostRegistration {
  struct Range {
    void* start = nullptr;
    uint64_t bytes = 0;
  };
  std::vector<Range> registered_ranges;
  std::thread thread;
  std::mutex mutex;
  std::vector<int32_t> published_layers;  // -1: the embedding table
  std::atomic<int32_t> published{0};
  std::atomic<uint8_t> cancel_requested{0};
  uint8_t ranges_registered = 0;
  uint64_t duration_ns = 0;
  uint64_t available_host_bytes = 0;  // measured at the end of prepare
};

}  // namespace tembrisol::v2

// Global so that the C interface's opaque handle is this very type.
struct NativeRuntime {
  const TembrisolV2Model* model = nullptr;  // not owned; outlives the runtime
  tembrisol::v2::RuntimeFamily family;
  RuntimeOptions options{};  // the host's record with the values create applied
  uint32_t moe_mode = 0;     // placement actually used
  std::vector<tembrisol::v2::LayerPlan> layers;
  tembrisol::v2::DraftBlock draft;
  tembrisol::v2::StaticWeights weights;
  tembrisol::v2::EmbeddingStaging embedding_staging;
  tembrisol::v2::DevicePlan device;
  tembrisol::v2::ExpertPlan expert_plan;
  tembrisol::v2::ValueExperts value_experts;
  tembrisol::v2::HostFfnSpill host_ffn;
  tembrisol::v2::SlotState slots;
  tembrisol::v2::ActiveSequence sequence;
  tembrisol::v2::ImatrixState imatrix;
  tembrisol::v2::ExpertCache expert_cache;
  tembrisol::v2::RuntimeCounters counters;
  tembrisol::v2::LookupDrafts lookup;
  tembrisol::v2::SpeculativeRounds speculative;
  tembrisol::v2::PrefillState prefill;
  tembrisol::v2::StreamsAndEvents streams;
  tembrisol::v2::RuntimeSwitches switches;
  tembrisol::v2::PhaseState phase;
  tembrisol::v2::HostRegistration registration;
  tembrisol::v2::DecodeOutputs decode_outputs;
  tembrisol::v2::GemmaHostExperts gemma_experts;
  tembrisol::v2::VisionTowerState vision;  // loaded at prepare when the model has a tower
  uint64_t host_spill_budget = 0;  // bytes of spilled prompt prefixes
  uint64_t host_spill_used = 0;
  uint64_t host_spill_clock = 0;  // stamps of host spill entries
  std::vector<tembrisol::v2::HostSpillEntry> host_spill;
  tembrisol::v2::EngineState engine;

  NativeRuntime();
  NativeRuntime(const NativeRuntime&) = delete;
  NativeRuntime& operator=(const NativeRuntime&) = delete;
  // Requires release_native_runtime to have run (the registration thread is
  // joined there).
  ~NativeRuntime();
};

namespace tembrisol::v2 {

inline KvCacheType cache_type_k(const NativeRuntime& rt) {
  return static_cast<KvCacheType>(rt.options.cache_type_k);
}
inline KvCacheType cache_type_v(const NativeRuntime& rt) {
  return static_cast<KvCacheType>(rt.options.cache_type_v);
}

// Speculation (MTP or prompt-lookup drafts) runs one sequence slot.
inline bool drafting_enabled(const NativeRuntime& rt) {
  return rt.options.mtp_drafts != 0 || rt.lookup.drafts != 0;
}

inline bool has_routed_experts(const NativeRuntime& rt) {
  return rt.model->config.expert_count != 0;
}

// Sequence slots a runtime holds at most, and so the widest multi-sequence
// decode.
inline constexpr uint32_t kMaxBatchSequences = 16;

// The family whose sequences decode one at a time (its name), or null when
// the multi-sequence decode serves the runtime's family: Gemma 4 takes a
// decode of its own, and Laguna's parallel tasks are left to the
// single-token decode by the batch width rule. Prepare keeps such runtimes
// at a decode batch width of 1; the multi-sequence decode refuses them.
inline const char* multi_decode_excluded_family(const RuntimeFamily& f) {
  return f.is_gemma4 ? "Gemma 4" : f.is_laguna ? "Laguna" : nullptr;
}

}  // namespace tembrisol::v2
