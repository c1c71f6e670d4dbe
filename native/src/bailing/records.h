// The records of one Bailing MoE v3 runtime: geometry, bound layer weights,
// sequence slots with their per-layer caches, and the small operations every
// part of the family uses on them (layer kinds, slot lookup, cache sizing,
// tensor lookup by name, argmax).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/arch_config.h"
#include "model/model.h"
#include "quant/ggml_types.h"

namespace tembrisol::v2 {

// One weight tensor as the runtime sees it: its bytes (in the model's mapping
// or converted buffer, or on the device for the GPU copy) and its type. Rows
// follow each other with the width of the tensor's first dimension; expert
// tensors hold their experts back to back. Null data: an absent optional
// tensor.
struct BailingWeightView {
  const uint8_t* data = nullptr;
  GgmlType type = GgmlType::F32;
};

struct BailingGeometry {
  uint64_t hidden = 0;
  uint64_t heads = 0;
  uint64_t qk_nope = 0;
  uint64_t qk_rope = 0;
  uint64_t v_head_dim = 0;
  uint64_t q_lora_rank = 0;
  uint64_t kv_lora_rank = 0;
  uint64_t kda_head_dim = 0;
  uint64_t conv_width = 0;
  uint64_t ffn_length = 0;
  uint64_t expert_ffn_length = 0;
  uint64_t shared_ffn_length = 0;
  uint64_t expert_count = 0;
  uint64_t top_k = 0;
  uint64_t group_count = 0;
  uint64_t groups_used = 0;
  float rope_theta = 0.0f;
  float rms_epsilon = 1e-6f;
  float routed_scale = 1.0f;
  uint8_t normalize_top_k = 1;
  // The KDA forget gate's form (kda_gate.h reads these two).
  uint8_t kda_safe_gate = 0;
  float kda_gate_lower_bound = -5.0f;
};

struct BailingLayer {
  uint8_t is_mla = 0;
  uint8_t has_experts = 0;
  const float* attn_norm = nullptr;
  const float* ffn_norm = nullptr;
  float routed_swiglu_limit = 0.0f;
  float shared_swiglu_limit = 0.0f;
  // Latent attention.
  BailingWeightView attn_q, attn_q_a;
  const float* attn_q_a_norm = nullptr;
  BailingWeightView attn_q_b, attn_kv_a_mqa;
  const float* attn_kv_a_norm = nullptr;
  // heads x (qk_nope + v_head_dim) rows of kv_lora_rank values, per head the
  // key rows then the value rows; owned by the runtime.
  const float* kv_b_f32 = nullptr;
  BailingWeightView attn_gate, attn_output;
  // KDA.
  BailingWeightView ssm_q, ssm_k, ssm_v;
  const float* ssm_q_conv1d = nullptr;
  const float* ssm_k_conv1d = nullptr;
  const float* ssm_v_conv1d = nullptr;
  BailingWeightView ssm_f, ssm_b, ssm_g;
  const float* ssm_a = nullptr;  // A_log per head
  const float* ssm_dt_bias = nullptr;
  const float* ssm_norm = nullptr;
  BailingWeightView ssm_out;
  // Dense FFN.
  BailingWeightView ffn_gate, ffn_up, ffn_down;
  // Routed experts and the shared expert.
  BailingWeightView ffn_gate_inp;
  const float* exp_probs_b = nullptr;
  BailingWeightView ffn_gate_exps, ffn_up_exps, ffn_down_exps;
  BailingWeightView ffn_gate_shexp, ffn_up_shexp, ffn_down_shexp;
};

struct BailingLayerCache {
  // MLA: capacity rows of normalised latents and rotated rope keys; rows
  // 0 .. length - 1 are valid.
  std::vector<float> latents;
  std::vector<float> rope_keys;
  uint64_t length = 0;
  // KDA: [head][key channel][value channel], and per channel its last
  // conv_width - 1 raw inputs (oldest first), channel-major.
  std::vector<float> state;
  std::vector<float> query_window, key_window, value_window;
};

struct BailingSlot {
  std::vector<BailingLayerCache> caches;
  uint32_t token_count = 0;
  BailingLayerCache draft_cache;
  std::vector<float> target_hidden;
  uint8_t target_hidden_ready = 0;
  std::vector<std::vector<float>> saved_state, saved_query_window, saved_key_window, saved_value_window;
  std::vector<std::vector<float>> captured_query, captured_key, captured_value, captured_decay_input;
  std::vector<std::vector<float>> captured_beta_logits;
  uint8_t cache_on_gpu = 0;
  // Set when a failure or cancellation left caches advanced past
  // token_count; cleared by a reset or a snapshot load.
  uint8_t needs_reset = 0;
};

struct BailingGpuState;
struct BailingGpuStateDeleter {
  void operator()(BailingGpuState* state) const noexcept;
};

using BailingProgressCallback = int (*)(void* user, uint32_t done, uint32_t total);

}  // namespace tembrisol::v2

// Global so that the C interface's opaque handle is this very type.
struct BailingRuntime {
  const TembrisolV2Model* model = nullptr;
  tembrisol::v2::BailingGeometry geometry;
  std::vector<tembrisol::v2::BailingLayer> layers;
  tembrisol::v2::BailingWeightView token_embd;
  const float* output_norm = nullptr;
  tembrisol::v2::BailingWeightView output;
  uint32_t capacity = 0;
  std::vector<tembrisol::v2::BailingSlot> slots;
  std::vector<std::vector<float>> kv_b_storage;
  uint8_t has_nextn = 0;
  tembrisol::v2::BailingLayer nextn_layer;
  std::vector<float> nextn_kv_b_storage;
  const float* nextn_enorm = nullptr;
  const float* nextn_hnorm = nullptr;
  tembrisol::v2::BailingWeightView nextn_eh_proj;
  const float* nextn_head_norm = nullptr;
  uint64_t mtp_proposed = 0;
  uint64_t mtp_accepted = 0;
  uint64_t mtp_rejected_rounds = 0;
  // Null while the runtime runs on the host only.
  std::unique_ptr<tembrisol::v2::BailingGpuState, tembrisol::v2::BailingGpuStateDeleter> gpu;
  tembrisol::v2::BailingProgressCallback progress_callback = nullptr;
  void* progress_user = nullptr;
  uint32_t progress_last = 0;
  uint8_t progress_reported = 0;
};

namespace tembrisol::v2 {

// Layer i of `layers` is MLA when `interval` is 0, when (i + 1) is a
// multiple of it, or when i lies in the tail after the last whole period.
bool bailing_layer_is_mla(uint64_t i, uint64_t layers, uint64_t interval) noexcept;
// Routed experts from layer leading_dense on, when the model has experts.
bool bailing_layer_has_experts(uint64_t i, const ArchConfig& config) noexcept;

// The geometry of a "bailingmoe3" configuration (kda_head_dim and
// conv_width fall back to hidden / heads and 4).
BailingGeometry bailing_geometry(const ArchConfig& config);
// Refuses a geometry the host path cannot run (zero heads or widths, an odd
// rope width, a key shorter than its rope part, top_k outside 1..experts,
// groups that do not divide the experts).
void check_bailing_geometry(const BailingGeometry& g);

// The slot, or "bailing slot <i> is out of range; this runtime has <n>
// slot(s)".
BailingSlot& bailing_slot(BailingRuntime& runtime, uint32_t index);
// A slot number as a host gave it: a negative one is refused with the same
// text (its own value, not a wrapped index).
uint32_t bailing_slot_number(const BailingRuntime& runtime, int slot);

// Refuses a slot that a failed or cancelled call left with caches past its
// token count.
void require_consistent_bailing_slot(const BailingSlot& slot, uint32_t index);

// Runs `body`; if it throws, marks the slot as needing a reset and rethrows.
template <typename Body>
void bailing_slot_guarded(BailingSlot& slot, Body&& body) {
  try {
    body();
  } catch (...) {
    slot.needs_reset = 1;
    throw;
  }
}

// Empties one layer cache and refills its vectors with zeros at full size.
void size_bailing_layer_cache(BailingLayerCache& cache, const BailingLayer& layer, const BailingGeometry& g,
                              uint32_t capacity);

// f32 values per slot: an MLA layer at the given capacity, a KDA layer.
uint64_t bailing_mla_cache_values(const BailingGeometry& g, uint64_t capacity) noexcept;
uint64_t bailing_kda_cache_values(const BailingGeometry& g) noexcept;

// The first tensor record named exactly `name`, or null.
const TensorRecord* find_bailing_record(const TembrisolV2Model& model, const std::string& name) noexcept;
// The f32 data of a named tensor, refused by name when it is stored as
// another type; absent and optional: null.
const float* bailing_f32_tensor(const TembrisolV2Model& model, const std::string& name, bool required);
// A host view of a named tensor of any type; absent and optional: {null, F32}.
BailingWeightView find_bailing_weight(const TembrisolV2Model& model, const std::string& name, bool required);

// Index of the first largest value; 0 for fewer than two values.
int bailing_argmax(const float* values, uint64_t count) noexcept;

}  // namespace tembrisol::v2
