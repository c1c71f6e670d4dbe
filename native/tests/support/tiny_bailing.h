// Tiny Bailing MoE v3 ("bailingmoe3") GGUF models for tests, in the layout a
// GGUF conversion writes (KDA tensors under attention-style names, ssm_a as
// exp(A_log), attn_k_b / attn_v_b halves, the cadence as a per-block
// attention.head_count_kv array) or under the runtime's own names (ssm_*,
// attn_kv_b; ssm_a still holds exp(A_log), as in every GGUF). Weights are
// deterministic pseudo-random values of forward-friendly scale.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace tembrisol::test {

struct TinyBailingSpec {
  uint32_t hidden = 64;
  uint32_t layers = 4;
  // MLA every `interval` layers (and the tail after the last whole period).
  uint32_t interval = 2;
  // Write full_attention_interval instead of the per-block KV-head array.
  bool interval_key = false;
  uint32_t vocab = 96;
  uint32_t heads = 2;
  uint32_t kda_head_dim = 32;
  uint32_t conv = 4;
  uint32_t q_lora = 0;
  uint32_t kv_lora = 32;
  uint32_t qk_nope = 16;
  uint32_t qk_rope = 8;
  uint32_t v_head = 16;
  uint32_t ffn = 64;
  uint32_t experts = 8;
  uint32_t experts_used = 2;
  uint32_t groups = 4;
  uint32_t groups_used = 2;
  uint32_t expert_ffn = 32;
  uint32_t shared_ffn = 32;
  bool shared_expert = true;
  uint32_t leading_dense = 1;
  float weights_scale = 2.5f;
  bool weights_norm = true;
  // One entry per block (the layers, then the draft block); empty: none
  // written.
  std::vector<float> clamp_exp;
  std::vector<float> clamp_shexp;
  bool mtp = false;
  bool safe_gate = false;
  bool gate_keys = true;  // write kda.safe_gate and kda.gate_lower_bound
  float gate_lower_bound = -5.0f;
  bool converter_layout = true;
  uint32_t matrix_type = 0;  // as TinyModelSpec::matrix_type
  // Per tensor name, a type in place of matrix_type, also for a tensor
  // written as a vector such as the router (same rule: rows that are not
  // whole blocks of it stay F32).
  std::map<std::string, uint32_t> tensor_types;
  float rope_theta = 10000.0f;
  float epsilon = 1e-6f;
  uint32_t seed = 1;
  std::set<std::string> omit;
};

GgufWriter tiny_bailing_writer(const TinyBailingSpec& spec);

// One tensor of a model whose data a writer fills itself (the benchmarks'
// models of real widths): its shape, type, value range (matrices: centre 0
// and the spread as the target standard deviation), byte size and offset
// from the data start.
struct TinyTensorLayout {
  std::string name;
  std::vector<uint64_t> dims;
  uint32_t type = 0;
  float centre = 0.0f;
  float spread = 0.0f;
  uint64_t bytes = 0;
  uint64_t offset = 0;
};
inline constexpr uint64_t kTinyLayoutAlignment = 64;

// The metadata and tensor table of the model, every tensor without data at
// the layout's offset: the writer's bytes() is the file's head up to its
// data start.
GgufWriter tiny_bailing_layout(const TinyBailingSpec& spec, std::vector<TinyTensorLayout>& layout);

// Writes the model into the test's temporary folder; returns its path.
std::string write_tiny_bailing(const TinyBailingSpec& spec, const std::string& file_name);

// The layer-kind rule of the family (MLA when true).
bool tiny_bailing_is_mla(uint32_t layer, uint32_t layers, uint32_t interval);

}  // namespace tembrisol::test
