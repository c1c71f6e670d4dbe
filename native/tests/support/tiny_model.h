// Tiny Qwen-family GGUF v3 models for tests, laid out as the GGUF Qwen3.5
// files are (names, dimension order, metadata keys): gated attention and
// gated DeltaNet layers, a dense or mixture-of-experts FFN with a shared
// expert, an optional MTP draft block, matrices in F32, F16, Q8_0, Q2_K or
// Q4_K. The architectures "laguna", "muse-glimmer" and "v2-avoziri" get
// their own attention layers (all layers attend) and FFN tensors.
// Weights are deterministic pseudo-random values of forward-pass-friendly
// scale (norm weights near 1, matrices near 1 / sqrt(fan-in)).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace tembrisol::test {

enum class TinyLayer { Attention, Delta };

struct TinyModelSpec {
  std::string architecture = "qwen35";
  uint32_t hidden = 64;
  std::vector<TinyLayer> layers{TinyLayer::Delta, TinyLayer::Delta, TinyLayer::Delta,
                                TinyLayer::Attention};
  // Written as full_attention_interval when non-zero.
  uint32_t full_attention_interval = 4;
  uint32_t vocab = 96;
  uint32_t context = 512;
  // Attention layers.
  uint32_t heads = 2;
  uint32_t kv_heads = 1;
  uint32_t head_dim = 32;
  // Written as the head_count_kv array in place of kv_heads when not empty
  // (the tensors keep kv_heads).
  std::vector<uint32_t> kv_heads_per_layer;
  bool query_gate = true;  // attn_q holds query then gate rows per head
  uint32_t rope_dims = 16;
  float rope_base = 1000000.0f;
  uint32_t sliding_window = 0;
  std::vector<bool> window_pattern;  // per layer, true = windowed; empty: none written
  // Gated DeltaNet layers.
  uint32_t delta_key_heads = 1;
  uint32_t delta_value_heads = 2;
  uint32_t delta_head_dim = 32;
  uint32_t conv_kernel = 4;
  // FFN: dense when experts is 0, else routed experts plus a shared expert.
  uint32_t ffn = 128;
  uint32_t experts = 0;
  uint32_t experts_used = 0;
  uint32_t expert_ffn = 32;
  uint32_t shared_ffn = 32;
  // Draft block: layer number = layers.size(); block_count counts it.
  bool mtp = false;
  bool mtp_shared_head_norm = true;
  bool tied_embeddings = false;
  // GGML type of the matrices (token table, head, projections, experts):
  // 0 F32, 1 F16, 2 Q4_0, 8 Q8_0, 10 Q2_K, 12 Q4_K, 14 Q6_K. A matrix whose rows are not a
  // whole number of the type's blocks stays F32; vectors are always F32.
  uint32_t matrix_type = 0;
  uint32_t seed = 1;
  // Laguna, Muse Glimmer and V2-Avoziri.
  std::vector<uint32_t> heads_per_layer;  // written as the head_count array when not empty
  uint32_t rope_dims_swa = 0;             // Laguna windowed layers (0: not written)
  float rope_base_swa = 0.0f;
  float yarn_factor = 0.0f;  // Laguna: "yarn" scaling when above 0
  float yarn_attn_factor = 1.0f;
  float yarn_beta_fast = 32.0f;
  float yarn_beta_slow = 1.0f;
  uint32_t yarn_original_context = 0;
  bool router_bias = false;        // exp_probs_b.bias (Laguna always writes it)
  bool expert_weights_norm = true;
  float expert_weights_scale = 1.0f;
  uint32_t leading_dense = 0;      // V2-Avoziri dense layers before the MoE ones
  uint32_t value_experts = 0;      // V2-Avoziri MoVA on its MoE layers
  uint32_t value_experts_used = 0;
  bool value_gate_bias = false;
  uint32_t norm_groups = 0;        // V2-Avoziri (0: not written)
  bool attention_gate = false;     // V2-Avoziri per-channel gate
  std::vector<bool> dense_layers;  // Laguna: per layer, true = dense FFN
  float logit_scale = 0.0f;        // Muse Glimmer (0: not written)
  float softcap = 0.0f;
  // Vocabulary texts by id ("t<id>" for ids past the list).
  std::vector<std::string> token_texts;
  // Tensors left out, and tensors written with other dimensions.
  std::set<std::string> omit;
  // Metadata keys left out, named after "<architecture>.".
  std::set<std::string> omit_keys;
  std::map<std::string, std::vector<uint64_t>> reshape;
};

// A dense Qwen3.5-style model: three DeltaNet layers, then attention.
TinyModelSpec tiny_qwen35_dense();
// The same mixers with 4 routed experts (2 used) and a shared expert.
TinyModelSpec tiny_qwen35_moe();

// Laguna: two windowed layers (16 rotary channels of 32, base 10,000) around
// a full-attention layer with YaRN (factor 4) and its own head count; dense
// first layer, then routed experts with a router bias and a shared expert.
TinyModelSpec tiny_laguna();
// Muse Glimmer: windowed layers rotated in adjacent pairs, a full-attention
// layer without rotation, per-channel gates, sandwich norms, a logit softcap.
TinyModelSpec tiny_muse_glimmer();
// V2-Avoziri: one leading dense layer, then mixture-of-experts layers with a
// router bias, a per-channel gate, four norm groups and value experts (MoVA).
TinyModelSpec tiny_k2_horizon();

// The pseudo-random stream every tiny model draws its weights from: a
// splitmix64 step, and a start state hashed from a tensor name (FNV-1a with
// `salt` folded into the offset basis; each family salts its seed its own
// way, which fixes its weights).
uint64_t tiny_splitmix(uint64_t& state);
uint64_t tiny_name_state(const std::string& name, uint64_t salt);
// The next draw uniform in [0, 1).
double tiny_unit(uint64_t& state);
// `count` values uniform in [centre - spread, centre + spread] from `state`.
std::vector<float> tiny_uniform_values(uint64_t state, uint64_t count, float centre, float spread);
// 1 / sqrt(n): the spread of a matrix with n inputs.
float tiny_fan_in(uint64_t n);

// Deterministic values uniform in [centre - spread, centre + spread], drawn
// from the name and the seed.
std::vector<float> tiny_values(const std::string& name, uint64_t count, float centre, float spread, uint32_t seed);
// Values in a GGML type: 0 F32, 1 F16, 2 Q4_0, 8 Q8_0, 10 Q2_K, 12 Q4_K, 14 Q6_K, 18 IQ3_XXS,
// 30 BF16 (ties to even); the block types need whole blocks.
std::vector<uint8_t> tiny_encode(const std::vector<float>& values, uint32_t type);

// A writer holding every metadata key and tensor of the spec; tests may add
// more keys before writing.
GgufWriter tiny_model_writer(const TinyModelSpec& spec);

// Values per block of a matrix type (1 for the float types; IQ1_S counts
// 256 though tiny_encode does not write it).
uint32_t tiny_type_block(uint32_t type);

// Writes the model into the test's temporary folder; returns its path.
std::string write_tiny_model(const TinyModelSpec& spec, const std::string& file_name);

// A Qwen3.5 checkpoint folder of one full-attention layer with its
// language-model keys under text_config, F32 weights of forward-friendly
// scale, in the test's temporary folder; `key` (when given) takes `value` in
// place of its own, or is added. Returns the folder.
std::string tiny_qwen35_folder(const std::string& key = "", const std::string& value = "");

}  // namespace tembrisol::test
