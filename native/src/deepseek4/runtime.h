// The DeepSeek4 runtime records: the runtime, one record per layer with its
// bound tensors, caches and compressor states, and the working buffers of
// one token. A runtime reads every weight in place from the model's mapping
// (the model must outlive it) and serves one sequence at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "deepseek4/gpu_workspace.h"
#include "model/model.h"

namespace tembrisol::v2 {

// Tensor handles are indices into the model's tensor table; -1 is absent.
struct Deepseek4Layer {
  int64_t attn_norm = -1;
  int64_t attn_q_a = -1;
  int64_t attn_q_a_norm = -1;
  int64_t attn_q_b = -1;
  int64_t attn_kv = -1;
  int64_t attn_kv_a_norm = -1;
  int64_t attn_sinks = -1;
  int64_t attn_output_a = -1;
  int64_t attn_output_b = -1;
  int64_t hc_attn_fn = -1;
  int64_t hc_attn_scale = -1;
  int64_t hc_attn_base = -1;
  int64_t hc_ffn_fn = -1;
  int64_t hc_ffn_scale = -1;
  int64_t hc_ffn_base = -1;
  int64_t ffn_norm = -1;
  int64_t ffn_gate_inp = -1;
  int64_t ffn_gate_exps = -1;
  int64_t ffn_up_exps = -1;
  int64_t ffn_down_exps = -1;
  int64_t ffn_gate_shexp = -1;
  int64_t ffn_up_shexp = -1;
  int64_t ffn_down_shexp = -1;
  int64_t routing_table = -1;  // ffn_gate_tid2eid.weight
  int64_t router_bias = -1;    // exp_probs_b.bias
  int64_t compressor_kv = -1;
  int64_t compressor_gate = -1;
  int64_t compressor_ape = -1;
  int64_t compressor_norm = -1;
  int64_t indexer_proj = -1;
  int64_t indexer_q_b = -1;
  int64_t indexer_compressor_kv = -1;
  int64_t indexer_compressor_gate = -1;
  int64_t indexer_compressor_ape = -1;
  int64_t indexer_compressor_norm = -1;

  uint32_t ratio = 0;        // compress ratio; 0 = window attention only
  uint32_t window_rows = 0;  // min(context, sliding window)
  uint32_t head_dim = 0;
  uint32_t state_width = 0;  // 2 x head_dim for ratio 4 (overlapping blocks)
  uint32_t state_rows = 0;   // 8 for ratio 4, else ratio
  uint32_t max_blocks = 0;   // context / ratio + 1
  std::vector<uint16_t> window_cache;  // window_rows x head_dim halves
  std::vector<uint16_t> compressed;    // head_dim halves per block
  std::vector<float> kv_state;         // state_rows x state_width
  std::vector<float> score_state;      // state_rows x state_width, -inf at creation
  uint32_t position = 0;               // the next token's position
  uint32_t blocks = 0;                 // compressed blocks written
  uint32_t indexer_dim = 0;            // 0: no indexer
  uint32_t indexer_width = 0;
  std::vector<uint16_t> indexer_keys;  // indexer_dim halves per block
  std::vector<float> indexer_kv_state;
  std::vector<float> indexer_score_state;
};

// The buffers of one token (C = hidden, B = copies, K = top_k).
struct Deepseek4Activations {
  std::vector<float> streams;       // B x C
  std::vector<float> streams_next;  // B x C
  std::vector<float> mixed, normed;
  std::vector<float> pre, post, comb;
  std::vector<float> q_low, query, kv, attn_out, out_low, keys, attended, unrotated;
  std::vector<float> gate, up, act, down, ffn_out, router_logits, streams_new, embedding;
  std::vector<float> head_weights;
  std::vector<float> gates_k, ups_k, acts_k, downs_k;
  std::vector<float> indexer_query, indexer_weights, block_scores;
  std::vector<uint8_t> block_mask;
  std::vector<int32_t> expert_ids;
  std::vector<float> expert_weights;
  std::vector<uint8_t> expert_done;
  // The layer's rotation at this token's position (rope_dims / 2 pairs):
  // cosines, sines, and the sines of the inverse rotation.
  std::vector<float> rope_cos, rope_sin, rope_sin_back;
};

}  // namespace tembrisol::v2

// Global so that the C interface's opaque handle is this very type.
struct Deepseek4Runtime {
  const TembrisolV2Model* model = nullptr;
  uint32_t context = 0;
  std::vector<tembrisol::v2::Deepseek4Layer> layers;
  tembrisol::v2::Deepseek4Activations activations;

  uint32_t hidden = 0;
  uint32_t copies = 0;
  uint32_t heads = 0;
  uint32_t head_dim = 0;
  uint32_t rope_dims = 0;
  uint32_t q_rank = 0;
  uint32_t out_groups = 0;
  uint32_t out_rank = 0;
  uint32_t experts = 0;
  uint32_t top_k = 0;
  uint32_t expert_ffn = 0;
  uint32_t vocab = 0;
  uint32_t sinkhorn_iterations = 0;
  uint32_t hash_layers = 0;
  uint32_t indexer_heads = 0;
  uint32_t indexer_dim = 0;
  uint32_t indexer_top_k = 0;

  float eps = 0.0f;
  float rope_base = 0.0f;
  float route_scale = 1.0f;
  float swiglu_limit = 10.0f;
  float compress_rope_base = 0.0f;
  float freq_scale = 1.0f;
  float yarn_attn_factor = 1.0f;
  float beta_fast = 32.0f;
  float beta_slow = 1.0f;
  uint32_t trained_context = 0;

  int64_t output_hc_fn = -1;
  int64_t output_hc_scale = -1;
  int64_t output_hc_base = -1;
  int64_t output_norm = -1;
  int64_t output = -1;     // -1 for a "dflash" checkpoint
  int64_t token_embd = -1;  // -1 for a "dflash" checkpoint

  uint64_t tokens = 0;
  uint64_t total_ns = 0;
  uint64_t routed_ns = 0;
  uint64_t shared_ns = 0;
  uint64_t attention_half_ns = 0;
  uint64_t lm_head_ns = 0;
  uint64_t attention_core_ns = 0;
  uint64_t routed_bytes = 0;
  uint64_t indexer_selected = 0;
  uint64_t indexer_considered = 0;

  uint8_t prefetch = 1;
  uint64_t prefetched_bytes = 0;

  tembrisol::v2::Deepseek4GpuWorkspace gpu;

  uint64_t hyper_connection_ns = 0;
  uint64_t device_matvec_ns = 0;
  uint64_t batch_calls = 0;
  uint64_t batch_tokens = 0;
  uint64_t batch_ns = 0;

  std::vector<uint32_t> capture_layers;
  std::vector<float> capture_buffer;
};

namespace tembrisol::v2 {

using TensorNameMap = std::map<std::string, int64_t>;

// The handle of prefix + name, -1 when absent, or "deepseek4 layer is missing
// <name>" when required.
int64_t find_deepseek4_layer_tensor(const TensorNameMap& names, const std::string& prefix,
                                    const std::string& name, bool required);
// The handle of name, or "model is missing <name>".
int64_t find_deepseek4_tensor(const TensorNameMap& names, const std::string& name);

// Binds a "deepseek4" or "dflash" model's tensors into a new runtime with the
// given context limit. Throws std::runtime_error with the refusal text.
Deepseek4Runtime* create_deepseek4_runtime(const TembrisolV2Model* model, uint32_t context);

// Releases the runtime's device workspace (when it owns one) and the record.
void destroy_deepseek4_runtime(Deepseek4Runtime* runtime) noexcept;

// Sizes the buffers of one token for the runtime's geometry.
void size_deepseek4_activations(const Deepseek4Runtime& rt, Deepseek4Activations& act);

// The layer record as creation leaves it: zero caches and positions, no
// blocks, compressor scores at minus infinity.
void clear_deepseek4_layer_state(Deepseek4Layer& layer);

// The record of a handle and the address of its bytes.
const TensorRecord& deepseek4_tensor(const Deepseek4Runtime& rt, int64_t handle);
const uint8_t* deepseek4_tensor_data(const Deepseek4Runtime& rt, int64_t handle);
inline const float* deepseek4_floats(const Deepseek4Runtime& rt, int64_t handle) {
  return reinterpret_cast<const float*>(deepseek4_tensor_data(rt, handle));
}

}  // namespace tembrisol::v2
