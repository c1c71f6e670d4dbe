// Tiny Qwen-family GGUF v3 models for tests, laid out as the GGUF Qwen3.5
// files are (names, dimension order, metadata keys): gated attention and
// gated DeltaNet layers, a dense or mixture-of-experts FFN with a shared
// expert, an optional MTP draft block, matrices in F32, F16, Q8_0, Q2_K or
// Q4_K.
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
  // 0 F32, 1 F16, 8 Q8_0, 10 Q2_K, 12 Q4_K. A matrix whose rows are not a
  // whole number of the type's blocks stays F32; vectors are always F32.
  uint32_t matrix_type = 0;
  uint32_t seed = 1;
  // Vocabulary texts by id ("t<id>" for ids past the list).
  std::vector<std::string> token_texts;
  // Tensors left out, and tensors written with other dimensions.
  std::set<std::string> omit;
  std::map<std::string, std::vector<uint64_t>> reshape;
};

// A dense Qwen3.5-style model: three DeltaNet layers, then attention.
TinyModelSpec tiny_qwen35_dense();
// The same mixers with 4 routed experts (2 used) and a shared expert.
TinyModelSpec tiny_qwen35_moe();

// A writer holding every metadata key and tensor of the spec; tests may add
// more keys before writing.
GgufWriter tiny_model_writer(const TinyModelSpec& spec);

// Writes the model into the test's temporary folder; returns its path.
std::string write_tiny_model(const TinyModelSpec& spec, const std::string& file_name);

}  // namespace tembrisol::test
