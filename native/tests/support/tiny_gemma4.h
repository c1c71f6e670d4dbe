// Tiny Gemma 4 GGUF v3 models for tests, laid out as the published Gemma 4
// files are (names, dimension order, metadata keys): sliding-window and
// global layers with their own head width, KV heads, rotary width and base,
// an optional V projection, rotary frequency factors for the global layers,
// a dense GeGLU branch beside routed GeGLU experts (fused gate-up stacks and
// per-expert down scales), the embedding as LM head and a final softcap.
// Matrices are Q4_0 blocks of integer codes times an f16 scale (so they
// decode exactly); norms, the router and the scales are f32.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "support/gguf_writer.h"

namespace tembrisol::test {

struct TinyGemma4Spec {
  uint32_t hidden = 64;
  uint32_t vocab = 96;
  uint32_t context = 256;
  uint32_t heads = 2;
  // true = sliding window layer
  std::vector<bool> windowed{true, false, true, false};
  uint32_t sliding_window = 6;
  // Sliding-window layers.
  uint32_t swa_head_dim = 32;
  uint32_t swa_kv_heads = 2;
  uint32_t swa_rope_dims = 32;
  float swa_rope_base = 10000.0f;
  // Global layers.
  uint32_t head_dim = 64;
  uint32_t kv_heads = 1;
  uint32_t rope_dims = 64;
  float rope_base = 1000000.0f;
  bool rope_freqs = true;       // factors that keep most global pairs still
  bool global_values = false;   // global layers have attn_v (else V is K)
  uint32_t ffn = 64;            // dense GeGLU width
  uint32_t experts = 4;
  uint32_t experts_used = 2;
  uint32_t expert_ffn = 32;
  float softcap = 30.0f;
  uint32_t seed = 1;
  std::set<std::string> omit;   // tensors left out
};

GgufWriter tiny_gemma4_writer(const TinyGemma4Spec& spec);

// Writes the model into the test's temporary folder; returns its path.
std::string write_tiny_gemma4(const TinyGemma4Spec& spec, const std::string& file_name);

}  // namespace tembrisol::test
