/*
 * Implements the small rules the Bailing runtime shares. It decides each layer's kind, derives a
 * BailingGeometry from the parsed config, and refuses geometries the host path cannot run. It also
 * looks up and vets slots, sizes per-layer caches and finds tensors by name. Refusals throw
 * std::runtime_error with text naming the offending value.
 */
#include "bailing/records.h"

#include <stdexcept>

#include "model/stored_types.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

const uint8_t* record_address(const TembrisolV2Model& model, const TensorRecord& record) {
  return (record.base != nullptr ? record.base : model.map_base) + record.offset;
}

}  // namespace

// An interval of 0 short-circuits before the modulo and makes every layer MLA. For example, 10
// layers at interval 4: (i + 1) % 4 == 0 picks layers 3 and 7, and the tail from 10 - 10 % 4 = 8
// adds 8 and 9.
bool bailing_layer_is_mla(uint64_t i, uint64_t layers, uint64_t interval) noexcept {
  return interval == 0 || (i + 1) % interval == 0 || i >= layers - (layers % interval);
}

bool bailing_layer_has_experts(uint64_t i, const ArchConfig& config) noexcept {
  return config.expert_count != 0 && i >= config.leading_dense_block_count;
}

BailingGeometry bailing_geometry(const ArchConfig& c) {
  BailingGeometry g;
  g.hidden = c.embedding_length;
  g.heads = c.head_count;
  // Wraps for a key shorter than its rope part, which check_bailing_geometry
  // refuses.
  g.qk_nope = static_cast<uint64_t>(c.key_length) - c.rope_dimension_count;
  g.qk_rope = c.rope_dimension_count;
  g.v_head_dim = c.value_length;
  g.q_lora_rank = c.q_lora_rank;
  g.kv_lora_rank = c.kv_lora_rank;
  // Divides by 1 when head_count is 0, so this never divides by zero; check_bailing_geometry then
  // refuses the zero head count.
  g.kda_head_dim = c.kda_head_dim != 0 ? c.kda_head_dim : c.embedding_length / (c.head_count != 0 ? c.head_count : 1);
  g.conv_width = c.ssm_conv_kernel != 0 ? c.ssm_conv_kernel : 4;
  g.ffn_length = c.feed_forward_length;
  g.expert_ffn_length = c.expert_feed_forward_length;
  g.shared_ffn_length = c.expert_shared_feed_forward_length;
  g.expert_count = c.expert_count;
  g.top_k = c.expert_used_count;
  g.group_count = c.expert_group_count;
  g.groups_used = c.expert_group_used_count;
  g.rope_theta = c.rope_freq_base;
  g.rms_epsilon = c.layer_norm_rms_epsilon;
  g.routed_scale = c.expert_weights_scale;
  g.normalize_top_k = c.expert_weights_norm;
  g.kda_safe_gate = c.kda_safe_gate;
  g.kda_gate_lower_bound = c.kda_gate_lower_bound;
  return g;
}

void check_bailing_geometry(const BailingGeometry& g) {
  auto refuse = [](const std::string& what) { fail("bailingmoe3 geometry cannot run on this runtime: " + what); };
  if (g.hidden == 0) refuse("embedding_length is 0");
  if (g.heads == 0) refuse("attention.head_count is 0");
  if (g.kv_lora_rank == 0) refuse("attention.kv_lora_rank is 0");
  // A nope width that wrapped in bailing_geometry lies near 2^64, far above UINT32_MAX, so this
  // test catches a key_length below rope_dimension_count.
  if (g.qk_nope > UINT32_MAX) refuse("attention.key_length is shorter than rope.dimension_count");
  if (g.qk_nope + g.qk_rope == 0) refuse("attention.key_length is 0");
  if (g.qk_rope % 2 != 0) refuse("rope.dimension_count " + std::to_string(g.qk_rope) + " is odd");
  if (g.v_head_dim == 0) refuse("attention.value_length is 0");
  if (g.kda_head_dim == 0) refuse("the KDA head width is 0");
  // The expert tests apply only when the model has routed experts. A group count of 0 or 1 is not
  // tested for divisibility.
  if (g.expert_count != 0) {
    if (g.top_k == 0 || g.top_k > g.expert_count) {
      refuse("expert_used_count " + std::to_string(g.top_k) + " is outside 1.." + std::to_string(g.expert_count));
    }
    if (g.expert_ffn_length == 0) refuse("expert_feed_forward_length is 0");
    if (g.group_count > 1 && g.expert_count % g.group_count != 0) {
      refuse("expert_group_count " + std::to_string(g.group_count) + " does not divide expert_count " +
             std::to_string(g.expert_count));
    }
  }
}

namespace {

[[noreturn]] void refuse_slot(const std::string& slot, size_t count) {
  fail("bailing slot " + slot + " is out of range; this runtime has " + std::to_string(count) +
       (count == 1 ? " slot" : " slots"));
}

}  // namespace

BailingSlot& bailing_slot(BailingRuntime& runtime, uint32_t index) {
  if (index >= runtime.slots.size()) refuse_slot(std::to_string(index), runtime.slots.size());
  return runtime.slots[index];
}

uint32_t bailing_slot_number(const BailingRuntime& runtime, int slot) {
  // Only the sign is checked here, so the message shows the host's own negative number;
  // bailing_slot refuses an index at or past the slot count.
  if (slot < 0) refuse_slot(std::to_string(slot), runtime.slots.size());
  return static_cast<uint32_t>(slot);
}

void require_consistent_bailing_slot(const BailingSlot& slot, uint32_t index) {
  // bailing_slot_guarded sets needs_reset when a call throws; every call through this check is
  // refused until a reset or a snapshot load clears it.
  if (slot.needs_reset) {
    fail("bailing slot " + std::to_string(index) +
         " holds caches a failed or cancelled call left past its tokens; reset the slot or load a snapshot into it");
  }
}

void size_bailing_layer_cache(BailingLayerCache& cache, const BailingLayer& layer, const BailingGeometry& g,
                              uint32_t capacity) {
  // Only the vectors of the layer's own kind are refilled; those of the other kind keep whatever
  // they held. For example, heads 16, kda_head_dim 128, conv_width 4 give 2048 channels, a
  // 262144-float state and windows of 2048 x 3 = 6144 floats each.
  cache.length = 0;
  if (layer.is_mla) {
    cache.latents.assign(static_cast<size_t>(capacity) * g.kv_lora_rank, 0.0f);
    cache.rope_keys.assign(static_cast<size_t>(capacity) * g.qk_rope, 0.0f);
  } else {
    const uint64_t channels = g.heads * g.kda_head_dim;
    const uint64_t window = g.conv_width > 0 ? g.conv_width - 1 : 0;
    cache.state.assign(channels * g.kda_head_dim, 0.0f);
    cache.query_window.assign(channels * window, 0.0f);
    cache.key_window.assign(channels * window, 0.0f);
    cache.value_window.assign(channels * window, 0.0f);
  }
}

// Matches the two MLA vectors sized above: per position, kv_lora_rank latents plus qk_rope rope
// keys.
uint64_t bailing_mla_cache_values(const BailingGeometry& g, uint64_t capacity) noexcept {
  return capacity * (g.kv_lora_rank + g.qk_rope);
}

// The state plus three windows, independent of capacity; for the example above, 2048 x (128 + 3 x
// 3) = 280576 floats.
uint64_t bailing_kda_cache_values(const BailingGeometry& g) noexcept {
  const uint64_t window = g.conv_width > 0 ? g.conv_width - 1 : 0;
  return g.heads * g.kda_head_dim * (g.kda_head_dim + 3 * window);
}

const TensorRecord* find_bailing_record(const TembrisolV2Model& model, const std::string& name) noexcept {
  for (const TensorRecord& t : model.tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The stored type is checked before the address is taken, so a quantised tensor under this name is
// refused rather than read as floats.
const float* bailing_f32_tensor(const TembrisolV2Model& model, const std::string& name, bool required) {
  const TensorRecord* t = find_bailing_record(model, name);
  if (t == nullptr) {
    if (required) fail("bailingmoe3 is missing " + name);
    return nullptr;
  }
  require_stored_type(*t, "bailingmoe3", {GgmlType::F32});
  return reinterpret_cast<const float*>(record_address(model, *t));
}

// No type check here: the view carries the stored type, and the caller dequantises from it.
BailingWeightView find_bailing_weight(const TembrisolV2Model& model, const std::string& name, bool required) {
  const TensorRecord* t = find_bailing_record(model, name);
  if (t == nullptr) {
    if (required) fail("bailingmoe3 is missing " + name);
    return {};
  }
  return {record_address(model, *t), t->type};
}

// The strict > keeps the first of several equal maxima. NaN never compares greater, so a NaN after
// index 0 is never chosen. With zero or one value, nothing is read.
int bailing_argmax(const float* values, uint64_t count) noexcept {
  if (count < 2) return 0;
  uint64_t best = 0;
  for (uint64_t i = 1; i < count; ++i) {
    if (values[i] > values[best]) best = i;
  }
  return static_cast<int>(best);
}

}  // namespace tembrisol::v2
