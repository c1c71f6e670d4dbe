// The weights of an opened Qwen3 / Qwen3.5 (dense and MoE), qwen4exp,
// Gemma 4, Laguna, Muse Glimmer or V2-Avoziri model decoded to f32 and arranged per layer, with the geometry the
// forward pass needs. The plain reference forward (reference_forward.h) runs
// on it. Every tensor is decoded once by the host row decoder, so a quantized
// file gives exactly the values its kernels multiply with.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"

namespace tembrisol::test {

// A weight tensor as f32. GGUF dims are innermost first: [cols, rows] for a
// matrix, [cols, rows, count] for a stack of expert matrices. Row r of stack
// entry e holds cols values at (e * rows + r) * cols.
struct RefMatrix {
  uint64_t cols = 0;
  uint64_t rows = 0;
  uint64_t count = 1;
  std::vector<float> values;

  bool empty() const { return values.empty(); }
  const float* row(uint64_t r, uint64_t entry = 0) const { return values.data() + (entry * rows + r) * cols; }
};

// Attention with a query gate (Qwen families): per head, head_dim query rows
// then head_dim gate rows in `q`; q and k normalised per head, then rotated
// over their first rope_dims channels (halves paired).
struct RefAttention {
  int heads = 0;
  int kv_heads = 0;
  int head_dim = 0;
  int rope_dims = 0;
  double theta = 1000000.0;
  uint32_t window = 0;  // 0: every earlier position
  std::array<uint32_t, 4> sections{};
  RefMatrix q, k, v, o;
  std::vector<float> q_norm, k_norm;
};

// Gated DeltaNet mixer: the mixed projection holds the queries and keys of
// all key heads, then the values of all value heads; value head h reads key
// head h mod key_heads.
struct RefDelta {
  int key_heads = 0;
  int value_heads = 0;
  int head_dim = 0;
  int channels = 0;
  int conv_kernel = 0;
  RefMatrix qkv, z, alpha, beta, out;
  std::vector<float> conv;     // channels x conv_kernel taps
  std::vector<float> dt_bias;  // per value head
  std::vector<float> a;        // per value head: log decay = a * softplus(..)
  std::vector<float> norm;     // head_dim
};

// Feed-forward block: a dense SwiGLU, or routed experts (softmax over all,
// top-k renormalised, times the per-expert down scale) plus a shared expert
// scaled by sigmoid(shared_gate . x). Laguna and V2-Avoziri route by sigmoid
// scores ranked with a selection bias and leave the shared expert unscaled.
struct RefFfn {
  bool dense = true;
  RefMatrix gate, up, down;  // dense
  RefMatrix router;
  int experts = 0;
  int used = 0;
  bool sigmoid_router = false;
  std::vector<float> router_bias;  // empty: none
  bool normalize = false;
  float weight_scale = 1.0f;
  RefMatrix gate_exps, up_exps, down_exps;
  // One value per expert; empty means 1.
  std::vector<float> gate_scale, up_scale, down_scale;
  RefMatrix shared_gate, shared_up, shared_down;
  std::vector<float> shared_gate_vector;
  float shared_gate_scale = 1.0f;
  float shared_up_scale = 1.0f;
  float shared_down_scale = 1.0f;
};

// qwen4exp hyper-connection mixer over the residual streams.
struct RefHyperMix {
  std::vector<float> norm;  // streams x hidden, already one-centred
  RefMatrix down, up;
  RefMatrix inject;  // empty for the output mixer
};

// qwen4exp sparse-attention indexer of a global attention layer: every
// `ratio` positions pool into one block key (mean of the raw keys, RMS norm,
// rotation at the block's first position); a token past the budget scores
// the complete blocks (sum over its query heads of the rectified dots) and
// attends only the `top_k / ratio` best blocks plus the incomplete tail.
struct RefIndexer {
  int heads = 0;
  int key = 0;
  uint32_t ratio = 0;  // 0: no indexer
  uint32_t top_k = 0;
  RefMatrix q, k;
  std::vector<float> q_norm, k_norm;
};

// qwen4exp per-layer-embedding block.
struct RefPle {
  RefMatrix key, value;
  std::vector<float> norm_key, norm_query, norm_conv;
  std::vector<float> conv;  // streams x hidden channels, conv_kernel taps each
  int conv_kernel = 0;
};

// Gemma 4 layer: attention with per-kind geometry, a dense GeGLU branch and a
// routed GeGLU expert branch, each with its own norms.
struct RefGemmaLayer {
  int heads = 0;
  int kv_heads = 0;
  int head_dim = 0;
  int rope_dims = 0;
  double theta = 10000.0;
  uint32_t window = 0;
  bool freq_factors = false;  // global layers of a model with rope_freqs
  RefMatrix q, k, v, o;       // v is a copy of k when the layer has none
  std::vector<float> q_norm, k_norm;
  std::vector<float> attn_norm, post_attention_norm, ffn_norm, post_ffw_norm_1;
  std::vector<float> pre_ffw_norm_2, post_ffw_norm_2, post_ffw_norm;
  RefMatrix gate, up, down;
  std::vector<float> router_scale;
  RefMatrix router;
  RefMatrix gate_up_exps, down_exps;  // gate rows then up rows per expert
  std::vector<float> down_exps_scale;
  float layer_output_scale = 1.0f;
};

// Value experts (MoVA) in place of a V projection: a sigmoid router with an
// optional selection bias picks `used` of the stacked H x values matrices;
// v = sum of weight x silu(expert row . x).
struct RefValueExperts {
  RefMatrix router;
  std::vector<float> bias;  // empty: none
  RefMatrix experts;        // cols = hidden, rows = value width, count = experts
  int used = 0;
  bool normalize = false;
  float weight_scale = 1.0f;
};

// The attention of Laguna, Muse Glimmer and V2-Avoziri layers: per-layer
// geometry, no query gate inside the Q projection.
// - Laguna: per-head norms, half-split rotation with the YaRN-corrected angle,
//   one softplus gate per head.
// - Muse Glimmer: per-head norms, adjacent-pair rotation (rope_dims 0 on the
//   full-attention layers), a per-channel sigmoid gate, the block output
//   normalised by post_norm.
// - V2-Avoziri: half-split rotation without norms, an optional per-channel
//   base-2 softplus gate, values from value experts when the layer has them.
struct RefFamilyAttention {
  int heads = 0;
  int kv_heads = 0;
  int head_dim = 0;
  int rope_dims = 0;
  double theta = 10000.0;
  uint32_t window = 0;
  float freq_scale = 1.0f;  // Laguna YaRN (ext_factor 0: off)
  float ext_factor = 0.0f;
  float mscale = 1.0f;
  uint32_t orig_context = 0;
  float beta_fast = 32.0f;
  float beta_slow = 1.0f;
  RefMatrix q, k, v, o, gate;
  std::vector<float> q_norm, k_norm, post_norm;
  bool value_experts = false;
  RefValueExperts mova;
};

enum class RefFamily { Qwen, Qwen4Exp, Gemma4, Laguna, MuseGlimmer, K2Horizon };

// The MTP draft head of the Qwen families (the "nextn" block): the token's
// embedding and the previous position's hidden row, each normalised, are
// concatenated and projected back to the hidden width; one gated-attention
// block with its FFN follows, then the head's own norm and the model's LM
// head.
struct RefMtpHead {
  RefMatrix eh_proj;  // cols 2 x hidden: the normalised embedding first
  std::vector<float> enorm, hnorm, shared_head_norm;
  std::vector<float> attn_norm, post_attention_norm;
  RefAttention attn;
  RefFfn ffn;
  // qwen4exp: hnorm is streams x hidden and these mixers stand for the
  // block's norms.
  RefHyperMix hc_attn, hc_ffn;
};

struct RefLayer {
  bool attention = false;
  std::vector<float> attn_norm, post_attention_norm;  // Qwen
  RefAttention attn;
  RefDelta delta;
  RefFfn ffn;
  RefHyperMix hc_attn, hc_ffn;  // qwen4exp
  RefIndexer indexer;           // qwen4exp global attention layers
  bool has_ple = false;
  RefPle ple;
  RefGemmaLayer gemma;
  RefFamilyAttention family;  // Laguna, Muse Glimmer, V2-Avoziri
  std::vector<float> post_ffw_norm;  // Muse Glimmer: the FFN output's norm
};

// The n-gram hashing of qwen4exp's per-layer-embedding rows.
struct RefPleTable {
  RefMatrix rows;  // cols = row width, rows = table rows
  int heads_per_ngram = 0;
  int ngram = 0;
  uint32_t eos = 0;
  std::array<uint64_t, 3> multipliers{};
  std::vector<uint64_t> offsets, sizes;  // per staged row
  int dilation = 1;
};

struct ReferenceModel {
  RefFamily family = RefFamily::Qwen;
  std::string architecture;
  int hidden = 0;
  int vocab = 0;
  double epsilon = 1e-6;
  RefMatrix embedding;  // cols = hidden, rows = vocab
  RefMatrix lm_head;    // empty: tied to the embedding
  std::vector<float> final_norm;
  std::vector<RefLayer> layers;
  // qwen4exp
  int streams = 0;
  RefHyperMix hc_output;
  RefPleTable ple;
  // Gemma 4
  std::vector<float> rope_freqs;
  float logit_scale = 0.0f;
  float softcap = 0.0f;
  // V2-Avoziri: the hidden state is normalised in this many groups.
  int norm_groups = 0;
  // Qwen families with a draft block.
  bool has_mtp = false;
  RefMtpHead mtp;

  const RefMatrix& head() const { return lm_head.empty() ? embedding : lm_head; }
};

// Decodes the model's weights. Throws std::runtime_error naming the tensor or
// key that is missing or malformed, or the architecture it does not know.
ReferenceModel load_reference_model(const TembrisolV2Model& model);

// One tensor decoded by the scalar host decoder (empty when absent); for the
// references of other families.
RefMatrix load_reference_matrix(const TembrisolV2Model& model, const std::string& name);

}  // namespace tembrisol::test
