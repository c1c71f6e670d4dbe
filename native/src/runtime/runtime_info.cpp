// Introspection of a runtime and of the model it runs: the information
// record, tensors by role and by layer role, the host LM head and the
// importance-matrix entries.
#include "runtime/runtime_info.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "errors/arguments.h"
#include "model/model_records.h"
#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "runtime/execution_mode.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Throws the text as a std::runtime_error. The lookups below end with it, so they never return
// without a result.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// N is deduced from both arguments, so the source and destination arrays must have the same length
// at compile time.
template <size_t N>
void copy_array(uint64_t (&out)[N], const std::array<uint64_t, N>& in) {
  std::copy(in.begin(), in.end(), out);
}

// The names are tried in list order, so earlier names take precedence over later ones. Returns
// null only when none of the names is present.
const TensorRecord* find_first(const TembrisolV2Model& model,
                               std::initializer_list<std::string> names) {
  for (const std::string& name : names) {
    const int64_t index = find_tensor_index(model, name);
    if (index >= 0) return &model.tensors[static_cast<size_t>(index)];
  }
  return nullptr;
}

// Second is an alternate suffix, tried only when the first is absent from the layer.
struct LayerRoleNames {
  const char* role;
  const char* first;
  const char* second;  // null when there is one name
};

// Maps each public layer role to the per-layer tensor suffixes. Only attention_output has two
// spellings.
const LayerRoleNames kLayerRoles[] = {
    {"input_norm", "attn_norm.weight", nullptr},
    {"qkv", "attn_qkv.weight", nullptr},
    {"attention_q", "attn_q.weight", nullptr},
    {"attention_k", "attn_k.weight", nullptr},
    {"attention_v", "attn_v.weight", nullptr},
    {"attention_output", "attn_output.weight", "attn_out.weight"},
    {"attention_gate", "attn_gate.weight", nullptr},
    {"ssm_output", "ssm_out.weight", nullptr},
    {"ssm_alpha", "ssm_alpha.weight", nullptr},
    {"ssm_beta", "ssm_beta.weight", nullptr},
    {"ssm_conv", "ssm_conv1d.weight", nullptr},
    {"ssm_dt_bias", "ssm_dt.bias", nullptr},
    {"ssm_a", "ssm_a", nullptr},
    {"ssm_norm", "ssm_norm.weight", nullptr},
    {"post_attention_norm", "post_attention_norm.weight", nullptr},
    {"router", "ffn_gate_inp.weight", nullptr},
    {"shared_gate", "ffn_gate_shexp.weight", nullptr},
};

}  // namespace

// The record is zeroed so that fields not set below read as 0. It is filled locally and copied to
// *out in one step at the end.
void fill_runtime_info(const NativeRuntime* runtime, RuntimeInfo* out) {
  check_arguments("invalid Qwen runtime info handle", {{runtime == nullptr, "the runtime is null"}, {out == nullptr, "out is null"}});
  const NativeRuntime& rt = *runtime;
  const ArchConfig& c = rt.model->config;
  const RuntimeCounters& k = rt.counters;
  RuntimeInfo info;
  std::memset(&info, 0, sizeof info);

  uint32_t attention = 0;
  uint32_t windowed = 0;
  for (const LayerPlan& plan : rt.layers) {
    if (plan.is_attention) ++attention;
    // Any layer with a nonzero window is counted as windowed, whether or not it is an attention
    // layer.
    if (plan.attention_window != 0) ++windowed;
  }
  info.layer_count = static_cast<uint32_t>(rt.layers.size());
  // Every layer that is not an attention layer is reported as recurrent.
  info.recurrent_layer_count = info.layer_count - attention;
  info.attention_layer_count = attention;
  info.window_layer_count = windowed;
  info.sliding_window = c.sliding_window;
  info.full_window_cache = rt.options.full_window_cache != 0 ? 1 : 0;
  info.hidden_size = c.embedding_length;
  info.expert_count = c.expert_count;
  info.expert_used_count = c.expert_used_count;
  info.has_draft_block = rt.draft.present ? 1 : 0;
  info.mtp_enabled = rt.options.mtp_drafts != 0 ? 1 : 0;
  info.mtp_drafts = rt.options.mtp_drafts;
  // -1 marks that there is no draft block.
  info.draft_layer = rt.draft.present ? rt.model->mtp_layer : -1;
  info.context = rt.options.context;
  info.static_bytes = rt.weights.static_bytes;
  info.expert_bytes = rt.weights.expert_bytes;

  // At least 1, so the planned bytes count one slot's snapshots even before the slots exist.
  const uint64_t slot_count = std::max<uint64_t>(1, rt.slots.sequence_slots.size());
  const ExpertPlan& x = rt.expert_plan;
  // Snapshot memory is multiplied by both the snapshot count and the slot count. For example, 4
  // snapshots of 64 MiB with 2 slots give 512 MiB, before slot state, expert storage, workspace
  // and arena are added.
  info.planned_device_bytes = rt.prefill.snapshots.size() * rt.prefill.snapshot_bytes * slot_count +
                              rt.slots.slot_state_total + x.whole_layer_bytes + x.cache_bytes +
                              x.staging_bytes + rt.device.workspace_bytes + rt.device.arena_bytes;
  info.workspace_bytes = rt.device.workspace_bytes;
  info.slot_state_bytes = rt.slots.slot_state_bytes;
  info.expert_staging_bytes = x.staging_bytes;
  info.whole_layer_expert_bytes = x.whole_layer_bytes;
  info.expert_cache_slots = rt.expert_cache.slots.size();

  info.expert_cache_hits = k.experts.hits;
  info.expert_cache_misses = k.experts.misses;
  info.expert_cache_evictions = k.experts.evictions;
  info.expert_cache_admissions = k.experts.admissions;
  info.expert_admissions_refused = k.experts.refused;
  info.expert_admissions_skipped = k.experts.skipped;
  info.prompts_reusing_cache = k.prompts.reusing_cache;
  info.prompts_begun = k.prompts.begun;
  info.prefix_tokens_reused = k.prompts.prefix_tokens_reused;
  info.draft_bytes = rt.weights.draft_bytes;
  info.draft_tokens_proposed = k.speculation.proposed;
  info.draft_tokens_accepted = k.speculation.accepted;
  info.draft_rejected_rounds = k.speculation.rejected_rounds;
  info.draft_ns = k.speculation.draft_ns;
  info.verify_ns = k.speculation.verify_ns;
  info.rejected_round_ns = k.speculation.rejected_round_ns;
  info.forward_tokens = k.decode.forward_tokens;
  info.forward_ns = k.decode.forward_ns;
  info.route_wait_ns = k.decode.route_wait_ns;
  info.expert_stage_ns = k.decode.expert_stage_ns;
  info.token_sync_ns = k.decode.token_sync_ns;
  info.cached_tokens = rt.sequence.cached_tokens;
  info.device = rt.options.device;
  info.moe_mode = rt.moe_mode;
  info.kernels_compiled = rt.phase.kernels_compiled ? 1 : 0;
  info.prepared = rt.phase.prepared ? 1 : 0;
  info.experts_kept_by_filter = k.decode.experts_kept_by_filter;
  info.cpu_expert_ns = k.decode.cpu_expert_ns;
  info.reprefilled_tokens = k.prompts.reprefilled_tokens;
  info.last_prompt_tokens = k.prompts.last_tokens;
  info.last_prompt_reused = k.prompts.last_reused;
  info.last_prompt_live_prefix = k.prompts.last_live_prefix;
  info.last_prompt_snapshot_prefix = k.prompts.last_snapshot_prefix;
  info.host_spill_entries = rt.host_spill.size();
  info.host_spill_used = rt.host_spill_used;
  info.cache_seed_experts = k.cache_seed.experts;
  info.cache_seed_ns = k.cache_seed.ns;
  info.direct_paging = rt.phase.direct_paging ? 1 : 0;
  info.registration_ns = rt.registration.duration_ns;
  info.available_host_bytes = rt.registration.available_host_bytes;
  copy_array(info.residency_plan_counters, k.residency_plan.counters);
  info.residency_plans = k.residency_plan.plans;
  info.residency_plan_value = k.residency_plan.value;
  info.prefill_chunks = k.prefill.chunks;
  info.prefill_rows = k.prefill.rows;
  info.prefill_ns = k.prefill.ns;
  info.prefill_route_wait_ns = k.prefill.route_wait_ns;
  info.prefill_expert_counter_2 = k.prefill.expert_counter_2;
  const bool direct = direct_quant_prefill_enabled(rt);
  info.direct_quant_prefill = direct ? 1 : 0;
  // 8 when the CPU reports AVX-512 and 4 otherwise. The width is 0 whenever direct quantized
  // prefill is off.
  info.direct_quant_prefill_width = direct ? ((cpu_features() & kCpuAvx512) != 0 ? 8 : 4) : 0;
  info.prefill_profile = rt.streams.prefill_profile ? 1 : 0;
  copy_array(info.prefill_profile_ns, k.prefill.profile_ns);
  info.prefill_profiled_chunks = k.prefill.profiled_chunks;
  info.rows_forward_counter = k.prefill.rows_forward;
  info.history_loads = k.experts.history_loads;
  info.history_saves = k.experts.history_saves;
  info.prefetch_rounds = k.experts.prefetch_rounds;
  info.prefetched_experts_used = k.experts.prefetched_used;
  info.prefetch_bytes = k.experts.prefetch_bytes;
  info.coactivation_updates = k.experts.coactivation_updates;
  info.nvfp4_persistent_launches = k.decode.nvfp4_launches;
  info.nvfp4_persistent_failures = k.decode.nvfp4_failures;
  info.nvfp4_persistent_last_status = k.decode.nvfp4_last_status;
  info.host_ffn_blocks = rt.host_ffn.blocks;
  info.host_ffn_spilled_bytes = rt.host_ffn.spilled_bytes;
  info.host_ffn_ns = k.decode.host_ffn_ns;
  info.admissions_while_latched = k.experts.admissions_while_latched;
  info.residency_latches = k.experts.residency_latches;
  info.residency_latched = rt.phase.residency_latched ? 1 : 0;
  info.cache_seed_bytes = k.cache_seed.bytes;
  info.seeded_slots = k.cache_seed.seeded_slots;
  info.seeded_hits = k.cache_seed.seeded_hits;
  info.seeded_hits_all_paths = k.cache_seed.seeded_hits_all_paths;
  copy_array(info.cache_seed_counters, k.cache_seed.counters);
  // The first four sampling counters go to sampling_counters; the rest go to
  // sampling_counters_more below.
  std::copy(k.sampling.begin(), k.sampling.begin() + 4, info.sampling_counters);
  copy_array(info.route_recurrence_counters, k.experts.route_recurrence);
  info.cache_type_k = rt.options.cache_type_k;
  info.cache_type_v = rt.options.cache_type_v;
  std::copy(k.sampling.begin() + 4, k.sampling.end(), info.sampling_counters_more);
  copy_array(info.multi_decode_counters, k.decode.multi_decode);
  info.prefill_expert_counter_7 = k.prefill.expert_counter_7;
  info.sequence_slots = slot_count;
  info.slot_state_total = rt.slots.slot_state_total;
  info.kv_usage_samples = k.kv_usage.samples;
  info.kv_usage_max_slot_tokens = k.kv_usage.max_slot_tokens;
  info.kv_usage_peak_bytes = k.kv_usage.peak_bytes;
  info.kv_usage_peak_tokens = k.kv_usage.peak_tokens;
  info.prefix_donations = k.prompts.donations;
  info.donated_tokens = k.prompts.donated_tokens;
  info.evicted_unused_experts = k.experts.evicted_unused;
  info.last_prompt_slot = k.prompts.last_slot;
  info.last_prompt_slot_tokens = k.prompts.last_slot_tokens;
  std::copy(k.prompts.live_head.begin(), k.prompts.live_head.end(), info.last_prompt_live_head);
  info.last_prompt_live_head_count = k.prompts.live_head_count;
  std::copy(k.prompts.prompt_head.begin(), k.prompts.prompt_head.end(), info.last_prompt_head);
  info.last_prompt_head_count = k.prompts.prompt_head_count;
  info.value_expert_layers = rt.value_experts.layers;
  info.value_expert_counter_1 = k.value_experts.counter_1;
  info.value_expert_cache_bytes = rt.value_experts.cache_bytes;
  copy_array(info.value_expert_counters, k.value_experts.counters);
  info.value_expert_admissions = k.value_experts.admissions;
  info.value_expert_evictions = k.value_experts.evictions;
  copy_array(info.value_expert_prefetch_counters, k.value_experts.prefetch);
  *out = info;
}

// Only three roles are known. For lm_head, the candidate list falls back to the token-embedding
// names when no separate output tensor exists. The unknown-role message quotes at most 64
// characters of the role.
int resolve_tensor_role(const TembrisolV2Model* model, const char* role, TensorInfo* out) {
  check_arguments("invalid Qwen tensor role lookup", {{model == nullptr, "the model is null"},
                                                      {role == nullptr, "the role is null"},
                                                      {out == nullptr, "out is null"}});
  const std::string r = role;
  const TensorRecord* t = nullptr;
  if (r == "token_embeddings") {
    t = find_first(*model, {"token_embd.weight", "model.embed_tokens.weight", "embed_tokens.weight"});
  } else if (r == "final_norm") {
    t = find_first(*model, {"output_norm.weight", "model.norm.weight", "norm.weight"});
  } else if (r == "lm_head") {
    t = find_first(*model, {"output.weight", "lm_head.weight", "token_embd.weight",
                            "model.embed_tokens.weight", "embed_tokens.weight"});
  } else {
    fail("unknown Qwen tensor role: \"" + r.substr(0, 64) + "\" (token_embeddings, final_norm or lm_head)");
  }
  if (t == nullptr) fail("Qwen tensor role is missing: " + r);
  return fill_tensor_info(*t, out);
}

// Scans the table for the role with strcmp, then tries its first and second suffixes for the given
// layer. A known role with no tensor in that layer and an unknown role each throw their own
// message.
int find_layer_tensor(const TembrisolV2Model* model, int layer, const char* role, TensorInfo* out) {
  check_arguments("invalid Qwen layer tensor lookup", {{model == nullptr, "the model is null"},
                                                       {role == nullptr, "the role is null"},
                                                       {out == nullptr, "out is null"}});
  for (const LayerRoleNames& names : kLayerRoles) {
    if (std::strcmp(names.role, role) != 0) continue;
    for (const char* suffix : {names.first, names.second}) {
      if (suffix == nullptr) continue;
      const int64_t index = find_tensor_index(*model, layer_tensor_name(layer, suffix));
      if (index >= 0) return fill_tensor_info(model->tensors[static_cast<size_t>(index)], out);
    }
    fail("Qwen layer tensor role is missing: " + std::string(role) + " of layer " + std::to_string(layer));
  }
  fail("unknown Qwen layer tensor role: \"" + std::string(role).substr(0, 64) + "\"");
}

// The orientation is decided by whether the first dimension equals the embedding length. For
// example, dims {4096, 151936} with embedding 4096 give 151936 rows of 4096 columns. Element (i,
// j) is read at index i × columns + j and decoded through qwen_tensor_value, and logits[i] is its
// dot product with the hidden vector.
int host_lm_head(const TembrisolV2Model* model, const float* hidden, float* logits,
                 uint64_t logits_capacity, uint64_t hidden_count) {
  check_arguments("invalid LM-head arguments", {{model == nullptr, "the model is null"},
                                                {hidden == nullptr, "hidden is null"},
                                                {logits == nullptr, "logits is null"}});
  const TensorRecord& t = find_role_tensor(*model, "lm_head");
  if (t.dims.size() != 2) fail("LM-head shape is invalid");
  const bool hidden_first = t.dims[0] == model->config.embedding_length;
  const uint64_t rows = hidden_first ? t.dims[1] : t.dims[0];
  const uint64_t columns = hidden_first ? t.dims[0] : t.dims[1];
  // The logits buffer must hold one value per row, and the hidden vector must supply at least one
  // value per column.
  if (logits_capacity < rows || hidden_count < columns) {
    fail("LM-head shape or buffer is invalid: the head is " + std::to_string(rows) + " x " + std::to_string(columns) +
         "; logits_capacity " + std::to_string(logits_capacity) + ", hidden_count " + std::to_string(hidden_count));
  }
  const uint8_t* data = tensor_data(*model, t);
  for (uint64_t i = 0; i < rows; ++i) {
    float sum = 0.0f;
    for (uint64_t j = 0; j < columns; ++j) {
      sum += qwen_tensor_value(data, t.type, i * columns + j) * hidden[j];
    }
    logits[i] = sum;
  }
  return 0;
}

// Indices of the tensors with a nonzero call count, in tensor order. An entry number means a
// position in this list, so entries can shift as more tensors record calls.
std::vector<uint64_t> list_imatrix_slots(const NativeRuntime& rt) {
  std::vector<uint64_t> slots;
  for (size_t i = 0; i < rt.imatrix.calls.size(); ++i) {
    if (rt.imatrix.calls[i] != 0) slots.push_back(i);
  }
  return slots;
}

int read_imatrix_entry(const NativeRuntime* runtime, uint64_t entry, char* name,
                       uint64_t name_capacity, float* values, uint64_t values_capacity,
                       uint64_t* value_count, uint64_t* calls) {
  if (runtime == nullptr) fail("invalid Qwen imatrix arguments: the runtime is null");
  const NativeRuntime& rt = *runtime;
  const std::vector<uint64_t> slots = list_imatrix_slots(rt);
  if (entry >= slots.size()) {
    fail("Qwen imatrix entry slot out of range: entry " + std::to_string(entry) + " of " + std::to_string(slots.size()));
  }
  const uint64_t index = slots[entry];
  const TensorRecord& t = rt.model->tensors[index];
  // A tensor with no dimensions has 0 values. A 3-D tensor multiplies by its third dimension; for
  // example, dims {2048, 768, 128} give 2048 × 128 = 262144 values.
  uint64_t count = t.dims.empty() ? 0 : t.dims[0];
  if (t.dims.size() == 3) count *= t.dims[2];
  // The name is cut to fit name_capacity - 1 bytes and terminated with a NUL. A capacity of 0
  // writes nothing.
  if (name != nullptr && name_capacity != 0) {
    const size_t n = std::min<uint64_t>(t.name.size(), name_capacity - 1);
    std::memcpy(name, t.name.data(), n);
    name[n] = '\0';
  }
  if (value_count != nullptr) *value_count = count;
  if (calls != nullptr) *calls = rt.imatrix.calls[index];
  // A null values buffer returns only the name, value count and call count.
  if (values == nullptr) return 0;
  if (values_capacity < count) {
    fail("Qwen imatrix entry buffer is too small: " + t.name + " has " + std::to_string(count) +
         " values, the buffer holds " + std::to_string(values_capacity));
  }
  // A tensor index past the offset table reads as -1, which is refused below along with a null
  // arena.
  const int64_t offset = index < rt.imatrix.offsets.size() ? rt.imatrix.offsets[index] : -1;
  if (offset < 0 || rt.imatrix.arena == nullptr) fail("failed to download the Qwen imatrix arena");
  const float* slice = static_cast<const float*>(rt.imatrix.arena) + offset;
  // The device slice is downloaded on the main stream and waited on before the host sums are
  // added. An empty entry skips the transfer.
  if (count != 0 &&
      (tembrisol_gpu_download(values, slice, count * sizeof(float), rt.streams.main_stream) != 0 ||
       tembrisol_gpu_stream_sync(rt.streams.main_stream) != 0)) {
    fail("failed to download the Qwen imatrix arena");
  }
  // Adds the host-side partial sums to the downloaded values, but only where the offset plus i
  // falls inside host_sums.
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t at = static_cast<uint64_t>(offset) + i;
    if (at < rt.imatrix.host_sums.size()) values[i] += rt.imatrix.host_sums[at];
  }
  return 0;
}

}  // namespace tembrisol::v2
