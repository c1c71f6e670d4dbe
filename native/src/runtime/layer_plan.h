// The per-layer record every forward pass reads (kind, attention geometry,
// rotary parameters, tensor indices by position and by role, captured graph
// slots, state offsets), and the lookups the family binders share.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "model/model.h"

namespace tembrisol::v2 {

// Slots of LayerPlan::role_tensors.
enum class LayerRole : int {
  RouterBias = 0,       // exp_probs_b.bias
  AttnGate = 1,         // attn_gate.weight (V2-Avoziri)
  ValueGate = 2,        // attn_v_gate.weight
  ValueGateBias = 3,    // attn_v_gate.bias
  ValueExperts = 4,     // attn_v_exps.weight
  HcAttnDown = 5,
  HcAttnUp = 6,
  HcAttnInject = 7,
  HcFfnDown = 8,
  HcFfnUp = 9,
  HcFfnInject = 10,
  IndexerQProj = 11,
  IndexerKProj = 12,
  IndexerQNorm = 13,
  IndexerKNorm = 14,
  PleConv = 15,
  PleKey = 16,
  PleValue = 17,
  PleNormConv = 18,
  PleNormKey = 19,
  PleNormQuery = 20,
  ExpertGateScale = 21,  // ffn_gate_exps.scale
  ExpertUpScale = 22,    // ffn_up_exps.scale
  ExpertDownScale = 23,  // ffn_down_exps.scale
};
inline constexpr int kLayerRoleCount = 24;

// FFN base positions in LayerPlan::tensors (the FFN input norm sits there).
inline constexpr size_t kFfnBaseK2Horizon = 5;
inline constexpr size_t kFfnBaseQwenAttention = 7;
inline constexpr size_t kFfnBaseLaguna = 8;
inline constexpr size_t kFfnBaseMuseGlimmer = 9;
inline constexpr size_t kFfnBaseQwenDelta = 10;

// The eleven state members of a plan that one slot layout sets; copied
// together when the active layout changes.
struct LayerStateOffsets {
  uint64_t kv_capacity = 0;
  uint64_t state_k = 0;
  uint64_t state_v = 0;
  uint64_t state_ple_conv = 0;
  uint64_t state_conv_copy = 0;
  uint64_t state_recurrent_copy = 0;
  uint64_t state_ple_conv_copy = 0;
  uint64_t state_qsa_keys = 0;
  uint64_t state_qsa_block = 0;
  uint64_t state_conv_rows = 0;
  uint64_t state_gate_rows = 0;
  uint64_t state_qsa_block_copy = 0;
};

struct LayerPlan {
  uint8_t is_attention = 0;  // 0: gated DeltaNet (recurrent) layer
  uint8_t dense_ffn = 0;     // 0: mixture of experts
  uint8_t ffn_on_host = 0;   // dense FFN served from host memory (host spill)
  uint32_t attention_window = 0;  // 0: full attention
  uint64_t kv_capacity = 0;
  uint32_t head_count = 0;
  uint32_t kv_head_count = 0;
  uint32_t head_dim = 0;
  uint32_t rope_dims = 0;  // 0: no rotary encoding
  float rope_base = 0.0f;
  float rope_freq_scale = 1.0f;
  float yarn_ext_factor = 0.0f;  // 0: YaRN correction off
  float yarn_attn_factor = 1.0f;
  float yarn_beta_fast = 32.0f;
  float yarn_beta_slow = 1.0f;
  uint32_t yarn_orig_context = 0;
  // Tensor-table indices in the binder's fixed order; position 0 is the
  // input norm, the FFN section starts at the family's FFN base.
  std::vector<int64_t> tensors;
  // Routed experts: gate, up, down (Gemma 4: fused gate-up, down, down
  // scale). Stays 0 on dense layers: read dense_ffn first.
  std::array<int64_t, 3> expert_tensors{0, 0, 0};
  // Captured device graphs; created and destroyed only through the backend's
  // graph calls (release destroys them, the destructor never does).
  uint64_t shared_ffn_graph = 0;
  uint8_t shared_ffn_graph_tried = 0;
  std::vector<uint64_t> delta_graphs;  // one per sequence slot
  std::vector<uint8_t> delta_graph_tried;
  uint64_t dense_ffn_graph = 0;
  uint8_t dense_ffn_graph_tried = 0;
  uint64_t gemma_ffn_graph = 0;
  uint8_t gemma_ffn_graph_tried = 0;
  std::array<int64_t, kLayerRoleCount> role_tensors = filled_roles();
  float shared_gate_scale = 1.0f;
  float shared_up_scale = 1.0f;
  float shared_down_scale = 1.0f;
  uint64_t state_k = 0;  // K cache, or the convolution state of a recurrent layer
  uint64_t state_v = 0;  // V cache, or the recurrent state
  uint64_t state_ple_conv = 0;
  uint8_t experts_registered = 0;
  uint64_t state_qsa_keys = 0;
  uint64_t state_qsa_block = 0;
  uint32_t qsa_compress_ratio = 0;  // 0: no block selection
  uint64_t state_conv_copy = 0;
  uint64_t state_recurrent_copy = 0;
  uint64_t state_ple_conv_copy = 0;
  // The open index block's snapshot: verifier rows past a rejection may
  // overwrite entries of positions that stay.
  uint64_t state_qsa_block_copy = 0;
  uint64_t state_conv_rows = 0;
  uint64_t state_gate_rows = 0;

  int64_t role(LayerRole r) const { return role_tensors[static_cast<int>(r)]; }
  void set_role(LayerRole r, int64_t index) { role_tensors[static_cast<int>(r)] = index; }

  LayerStateOffsets state_offsets() const;
  void set_state_offsets(const LayerStateOffsets& s);

 private:
  static std::array<int64_t, kLayerRoleCount> filled_roles() {
    std::array<int64_t, kLayerRoleCount> r{};
    r.fill(-1);
    return r;
  }
};

// "blk." + layer + "." + suffix.
std::string layer_tensor_name(int64_t layer, const char* suffix);

// The index of the first candidate the table holds; "required Qwen model
// tensor is missing", naming the candidates, when none is.
int64_t require_model_tensor(const TembrisolV2Model& model,
                             std::initializer_list<const char*> candidates);

// The index of the tensor, or -1.
int64_t find_tensor_index(const TembrisolV2Model& model, const std::string& name);

// The first element of an F32 scalar tensor, 1.0 when the tensor is absent.
float tensor_scalar_or_one(const TembrisolV2Model& model, const std::string& name);

// Binds a required tensor: appends its index to plan.tensors and adds its
// byte size to counter.
int64_t counted_bind(const TembrisolV2Model& model, LayerPlan& plan, const std::string& name,
                     uint64_t& counter);

// The largest second dimension of a two-dimensional tensor in any plan's
// tensors (the draft plan included when given).
uint32_t plans_max_matrix_rows(const TembrisolV2Model& model, const std::vector<LayerPlan>& layers,
                               const LayerPlan* draft);

}  // namespace tembrisol::v2
