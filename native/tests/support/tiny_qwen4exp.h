// Tiny qwen4exp GGUF v3 models for tests, laid out as the qwen4exp forward
// fixture is (names, dimension order, metadata keys): gated DeltaNet layers
// and gated attention layers whose global layers carry the sparse-attention
// indexer, hyper-connection mixers around every block and as the output
// head, per-layer embeddings (bigram and trigram rows of one table) on the
// listed layers, and routed experts with a shared expert on every layer.
// Weights are deterministic pseudo-random values of forward-pass-friendly
// scale; matrices in F32 or Q8_0, vectors always F32.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/gguf_writer.h"
#include "support/tiny_model.h"

namespace tembrisol::test {

struct TinyQwen4expSpec {
  uint32_t hidden = 64;
  uint32_t vocab = 96;
  uint32_t context = 512;
  std::vector<TinyLayer> layers{TinyLayer::Delta, TinyLayer::Delta, TinyLayer::Attention};
  // Attention layers.
  uint32_t heads = 2;
  uint32_t kv_heads = 1;
  uint32_t head_dim = 32;
  uint32_t rope_dims = 16;
  float rope_base = 1000000.0f;
  // Gated DeltaNet layers.
  uint32_t delta_key_heads = 1;
  uint32_t delta_value_heads = 2;
  uint32_t delta_head_dim = 32;
  uint32_t conv_kernel = 4;
  // Routed experts and the shared expert.
  uint32_t experts = 4;
  uint32_t experts_used = 2;
  uint32_t expert_ffn = 16;
  uint32_t shared_ffn = 16;
  // Hyper-connections.
  uint32_t streams = 2;
  uint32_t mix_rank = 8;
  // Sparse-attention indexer of the attention layers (ratio 0: none written).
  uint32_t indexer_heads = 2;
  uint32_t indexer_key = 32;
  uint32_t indexer_top_k = 8;
  uint32_t compress_ratio = 4;
  // Per-layer embeddings (no layers: none written). Rows per token are
  // heads_per_ngram x (ngram - 1); their widths must fill the hidden width.
  std::vector<uint32_t> ple_layers{1};
  uint32_t ple_ngram = 3;
  uint32_t ple_heads_per_ngram = 2;
  uint32_t ple_width = 16;
  uint32_t ple_conv_kernel = 3;
  uint32_t ple_eos = 95;
  // An MTP draft block after the layers (streams-wide hnorm, its own
  // mixers, gated attention and the expert FFN).
  bool mtp = false;
  uint32_t matrix_type = 0;  // 0 F32 or 8 Q8_0 (rows not whole blocks stay F32)
  uint32_t seed = 1;
  std::set<std::string> omit;
};

GgufWriter tiny_qwen4exp_writer(const TinyQwen4expSpec& spec);

// Writes the model into the test's temporary folder; returns its path.
std::string write_tiny_qwen4exp(const TinyQwen4expSpec& spec, const std::string& file_name);

}  // namespace tembrisol::test
