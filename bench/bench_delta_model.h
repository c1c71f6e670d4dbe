// The tiny-model spec of the speculative-decoding benchmarks (lookup decode,
// MTP fold repair, verify rows): hidden 2048, three DeltaNet layers then one
// attention layer, 16 query heads and 2 KV heads of 128 (rope 64), DeltaNet
// 8 key and 16 value heads of 128, FFN 5632, vocabulary 8192, context 1024,
// Q8_0 matrices. Each benchmark changes what it varies. Also their prompt
// and token collector.
#pragma once

#include <cstdint>
#include <vector>

#include "support/tiny_model.h"

namespace tembrisol::bench {

inline test::TinyModelSpec delta_bench_spec() {
  test::TinyModelSpec s = test::tiny_qwen35_dense();
  s.hidden = 2048;
  s.layers = {test::TinyLayer::Delta, test::TinyLayer::Delta, test::TinyLayer::Delta, test::TinyLayer::Attention};
  s.full_attention_interval = 4;
  s.vocab = 8192;
  s.context = 1024;
  s.heads = 16;
  s.kv_heads = 2;
  s.head_dim = 128;
  s.rope_dims = 64;
  s.delta_key_heads = 8;
  s.delta_value_heads = 16;
  s.delta_head_dim = 128;
  s.ffn = 5632;
  s.matrix_type = 8;  // Q8_0
  return s;
}

// The 48-token prompt both speculative round benchmarks run (MTP fold
// repair, verify rows).
inline std::vector<uint32_t> delta_bench_prompt() {
  std::vector<uint32_t> p;
  for (uint32_t i = 0; i < 48; ++i) p.push_back(100 + (i * 37) % 7000);
  return p;
}

// A generate callback appending each token to the std::vector<uint32_t> at
// `user`.
inline int collect_token(int token, void* user) {
  static_cast<std::vector<uint32_t>*>(user)->push_back(static_cast<uint32_t>(token));
  return 0;
}

}  // namespace tembrisol::bench
