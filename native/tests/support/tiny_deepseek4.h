// Tiny DeepSeek4 GGUF v3 models for tests, laid out as the DeepSeek4 GGUF
// files are (tensor names, dimension order, metadata keys): hyper-connection
// copies around every sublayer and as the output head, low-rank queries, one
// shared KV row per token with per-head sinks, a grouped output projection,
// per-layer compress ratios (0: window only; 4: overlapping blocks with an
// indexer; others: plain blocks), routed experts chosen by a per-token table
// on the leading hash layers and by score + bias after them, and a shared
// expert. Weights are deterministic pseudo-random values of
// forward-pass-friendly scale; matrices in F32, Q8_0 or Q4_K (rows that are
// not whole blocks stay F32), vectors F32, the routing table I32; a tensor
// may be retyped to F16, BF16, Q4_0, Q8_0, IQ3_XXS or IQ1_S (pseudo-random
// IQ1_S codes). A
// "dflash" sidecar (the DSpark drafter) carries no token embedding and no LM
// head but its block size, target layers, feature fusion, encoder norm and
// its Markov and confidence heads.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace tembrisol::test {

struct TinyDeepseek4Spec {
  std::string architecture = "deepseek4";
  uint32_t hidden = 64;
  uint32_t vocab = 64;
  uint32_t context = 256;  // the checkpoint's context length key (0: none)
  std::vector<uint32_t> ratios{0, 4};
  bool ratio_key = true;  // false: no compress-ratio key at all
  uint32_t heads = 2;
  uint32_t head_dim = 32;
  uint32_t rope_dims = 8;
  uint32_t q_rank = 16;
  uint32_t out_groups = 2;
  uint32_t out_rank = 16;
  uint32_t window = 8;  // 0: no sliding-window key
  uint32_t experts = 4;
  uint32_t experts_used = 2;
  uint32_t expert_ffn = 32;
  uint32_t copies = 2;
  uint32_t sinkhorn_iterations = 3;
  uint32_t hash_layers = 1;
  uint32_t indexer_heads = 2;
  uint32_t indexer_dim = 32;
  uint32_t indexer_top_k = 2;
  float eps = 1e-6f;
  float rope_base = 10000.0f;
  float compress_rope_base = 160000.0f;
  float yarn_factor = 4.0f;  // 0: no scaling keys
  uint32_t yarn_original_context = 64;
  float route_scale = 1.5f;
  uint32_t matrix_type = 0;  // 0 F32, 8 Q8_0, 12 Q4_K
  uint32_t seed = 1;
  // Tensors left out, and tensors stored in another type (F16 vectors, say).
  std::set<std::string> omit;
  std::map<std::string, uint32_t> types;
  // Hash layers that also carry a router bias.
  bool hash_layer_bias = false;
  // Routing-table rows replaced for the given tokens.
  std::map<uint32_t, std::vector<int32_t>> table_rows;
  // Tensors written with other dimensions (the same number of values).
  std::map<std::string, std::vector<uint64_t>> shapes;
  // "dflash" only: the most positions of a drafted block, and the target
  // layers whose features the sidecar fuses.
  uint32_t block_size = 4;
  std::vector<uint32_t> target_layers{1, 2};
};

GgufWriter tiny_deepseek4_writer(const TinyDeepseek4Spec& spec);

// Hidden 256 and Q8_0 matrices (rows of whole blocks, so the grouped output
// projection has its device kernel): a ratio-4 layer with an indexer and a
// window layer, no hash layer.
TinyDeepseek4Spec tiny_deepseek4_wide_q8();

// Writes the model into the test's temporary folder; returns its path.
std::string write_tiny_deepseek4(const TinyDeepseek4Spec& spec, const std::string& file_name);

}  // namespace tembrisol::test
