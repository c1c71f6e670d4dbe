// The plain reference forward of Bailing MoE v3 ("bailingmoe3"): one token at
// a time, f32 weights with double accumulation, straight loops. Latent
// attention is computed the ordinary way (keys and values decompressed from
// every cached latent), KDA as the gated delta rule over a double state, the
// router by sorting. It reads a GGUF model as the file has it (opened with
// open_model, before the runtime's preparation): KDA tensors under either
// name, ssm_a holding exp(A_log), attn_kv_b or its two halves.
//
//   auto model = tembrisol::v2::open_model(path);
//   BailingRefModel weights = load_bailing_reference(*model);
//   BailingReference forward(weights);
//   for (uint32_t t : prompt) logits = forward.step(t);
#pragma once

#include <cstdint>
#include <vector>

#include "support/reference_model.h"

namespace tembrisol::test {

struct BailingRefLayer {
  bool mla = false;
  bool experts = false;
  std::vector<float> attn_norm, ffn_norm;
  float routed_limit = 0.0f;
  float shared_limit = 0.0f;
  // Latent attention.
  RefMatrix q, q_a, q_b, kv_a, kv_b, gate, o;  // kv_b: per head N key rows then V value rows
  std::vector<float> q_a_norm, kv_a_norm;
  // KDA.
  RefMatrix kq, kk, kv, kf, kb, kg, ko;
  std::vector<float> conv_q, conv_k, conv_v;  // channel-major taps
  std::vector<float> a;                       // exp(A_log) per head
  std::vector<float> dt_bias, norm;
  // Feed-forward.
  RefMatrix ffn_gate, ffn_up, ffn_down;
  RefMatrix router, gate_exps, up_exps, down_exps, shared_gate, shared_up, shared_down;
  std::vector<float> router_bias;
};

struct BailingRefModel {
  int hidden = 0, vocab = 0, heads = 0;
  int qk_nope = 0, qk_rope = 0, v_head = 0, q_lora = 0, kv_lora = 0;
  int kda_head_dim = 0, conv = 0;
  int experts = 0, top_k = 0, groups = 0, groups_used = 0;
  double weights_scale = 1.0;
  bool normalize = true;
  double theta = 10000.0, epsilon = 1e-6;
  bool safe_gate = false;
  double lower_bound = -5.0;
  RefMatrix embedding, output;
  std::vector<float> final_norm;
  std::vector<BailingRefLayer> layers;
  bool has_mtp = false;
  BailingRefLayer mtp;
  RefMatrix eh_proj;
  std::vector<float> enorm, hnorm, head_norm;
};

// Throws std::runtime_error naming a missing tensor.
BailingRefModel load_bailing_reference(const TembrisolV2Model& model);

class BailingReference {
 public:
  // The model must outlive the forward.
  explicit BailingReference(const BailingRefModel& model);

  // Runs `token` at the next position and returns the logits of the token
  // after it.
  std::vector<float> step(uint32_t token);
  uint64_t position() const { return position_; }
  // The last token's hidden row after the last layer (before the final norm).
  const std::vector<float>& last_hidden() const { return hidden_; }
  // Each layer's output row of the last step.
  const std::vector<std::vector<float>>& layer_outputs() const { return layer_outputs_; }

  // One pass of the draft block at its own next position for `token` after
  // a target hidden row; returns the draft logits, the block output in
  // draft_hidden().
  std::vector<float> draft_step(uint32_t token, const std::vector<float>& hidden);
  const std::vector<float>& draft_hidden() const { return draft_hidden_; }

 private:
  struct LayerState {
    std::vector<float> latents, rope_keys;  // per position
    std::vector<double> state;              // KDA [head][key][value]
    std::vector<double> window;             // 3 x channels x (conv - 1) raw inputs, oldest first
  };

  std::vector<double> layer(const BailingRefLayer& l, LayerState& s, uint64_t position,
                            const std::vector<double>& x);
  std::vector<double> mla(const BailingRefLayer& l, LayerState& s, uint64_t position, const std::vector<double>& x);
  std::vector<double> kda(const BailingRefLayer& l, LayerState& s, const std::vector<double>& x);
  std::vector<double> ffn(const BailingRefLayer& l, const std::vector<double>& x);
  std::vector<float> logits(const std::vector<double>& h, const std::vector<float>& norm) const;

  const BailingRefModel& m_;
  std::vector<LayerState> states_;
  LayerState draft_state_;
  uint64_t position_ = 0;
  uint64_t draft_position_ = 0;
  std::vector<float> hidden_, draft_hidden_;
  std::vector<std::vector<float>> layer_outputs_;
};

}  // namespace tembrisol::test
