/*
 * Builds tiny Gemma 4 GGUF models in memory for tests. The windowed list sets the layer count and,
 * for each layer, its head width, KV heads and whether it writes attn_v. Matrices go through
 * Builder::q4 and norms, the router and scales through Builder::f32. Both seed each tensor from
 * its name and the spec seed, so omitting one tensor leaves the others unchanged. No output.weight
 * is written.
 */
#include "support/tiny_gemma4.h"

#include <cmath>
#include <cstring>

#include "quant/quantize_kquants.h"
#include "support/test_paths.h"
#include "support/tiny_model.h"

namespace tembrisol::test {

namespace {

constexpr uint32_t kTypeF32 = 0;
constexpr uint32_t kTypeQ4_0 = 2;

uint64_t seed_of(const std::string& name, uint32_t seed) { return tiny_name_state(name, uint64_t{seed} << 17); }

class Builder {
 public:
  Builder(const TinyGemma4Spec& s, GgufWriter& w) : s_(s), w_(w) {}

  // Q4_0 blocks: random codes 0..15 and a per-block f16 scale around
  // `spread` / 8, so every value is exactly (code - 8) x scale.
  void q4(const std::string& name, std::vector<uint64_t> dims, float spread) {
    if (s_.omit.count(name) != 0) return;
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    uint64_t state = seed_of(name, s_.seed);
    // Each Q4_0 block is 18 bytes for 32 values; a count that is not a multiple of 32 loses its
    // tail.
    std::vector<uint8_t> bytes(count / 32 * 18);
    for (uint64_t b = 0; b < count / 32; ++b) {
      uint8_t* block = bytes.data() + b * 18;
      // Scales vary by 0.75 + 0.5 × tiny_unit around spread / 8. This gives blocks different
      // magnitudes while codes stay exactly decodable.
      const float scale = spread / 8.0f * static_cast<float>(0.75 + 0.5 * tiny_unit(state));
      const uint16_t h = v2::half_from_float(scale);
      std::memcpy(block, &h, 2);
      for (int j = 0; j < 16; ++j) {
        // Two codes per byte, low nibble drawn first. The draw order is part of the deterministic
        // output.
        const uint8_t lo = static_cast<uint8_t>(tiny_splitmix(state) & 15), hi = static_cast<uint8_t>(tiny_splitmix(state) & 15);
        block[2 + j] = static_cast<uint8_t>(lo | (hi << 4));
      }
    }
    w_.tensor(name, std::move(dims), kTypeQ4_0, std::move(bytes));
  }

  // f32 values uniform in [centre - spread, centre + spread].
  void f32(const std::string& name, std::vector<uint64_t> dims, float centre, float spread) {
    if (s_.omit.count(name) != 0) return;
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    w_.tensor(name, std::move(dims), kTypeF32, tiny_encode(tiny_uniform_values(seed_of(name, s_.seed), count, centre, spread), kTypeF32));
  }

 private:
  const TinyGemma4Spec& s_;
  GgufWriter& w_;
};

}  // namespace

GgufWriter tiny_gemma4_writer(const TinyGemma4Spec& s) {
  GgufWriter w;
  const std::string a = "gemma4.";
  // Layer count comes from windowed.size(). The KV-head key is written as a per-layer array from
  // the same list.
  const uint32_t layers = static_cast<uint32_t>(s.windowed.size());
  std::vector<int32_t> kv_heads;
  for (bool windowed : s.windowed) kv_heads.push_back(static_cast<int32_t>(windowed ? s.swa_kv_heads : s.kv_heads));
  w.str("general.architecture", "gemma4")
      .str("general.name", "tiny-gemma4")
      .u32(a + "block_count", layers)
      .u32(a + "context_length", s.context)
      .u32(a + "embedding_length", s.hidden)
      .u32(a + "feed_forward_length", s.ffn)
      .u32(a + "attention.head_count", s.heads)
      .i32s(a + "attention.head_count_kv", kv_heads)
      .u32(a + "attention.key_length", s.head_dim)
      .u32(a + "attention.value_length", s.head_dim)
      .u32(a + "attention.key_length_swa", s.swa_head_dim)
      .u32(a + "attention.value_length_swa", s.swa_head_dim)
      .u32(a + "rope.dimension_count", s.rope_dims)
      .u32(a + "rope.dimension_count_swa", s.swa_rope_dims)
      .f32(a + "rope.freq_base", s.rope_base)
      .f32(a + "rope.freq_base_swa", s.swa_rope_base)
      .u32(a + "attention.sliding_window", s.sliding_window)
      .bools(a + "attention.sliding_window_pattern", s.windowed)
      .f32(a + "attention.layer_norm_rms_epsilon", 1e-6f)
      .f32(a + "final_logit_softcapping", s.softcap)
      .u32(a + "expert_count", s.experts)
      .u32(a + "expert_used_count", s.experts_used)
      .u32(a + "expert_feed_forward_length", s.expert_ffn);
  std::vector<std::string> tokens;
  for (uint32_t i = 0; i < s.vocab; ++i) tokens.push_back("t" + std::to_string(i));
  w.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", tokens);

  Builder b(s, w);
  const uint64_t H = s.hidden;
  b.q4("token_embd.weight", {H, s.vocab}, 1.0f);
  b.f32("output_norm.weight", {H}, 1.0f, 0.1f);
  if (s.rope_freqs) {
    // Pairs past the first quarter stay still, as the proportional rotary
    // of the published models does.
    std::vector<uint8_t> bytes(s.rope_dims / 2 * 4);
    for (uint32_t i = 0; i < s.rope_dims / 2; ++i) {
      const float f = i < s.rope_dims / 8 ? 1.0f + 0.25f * static_cast<float>(i % 3) : 1e30f;
      std::memcpy(bytes.data() + 4 * i, &f, 4);
    }
    w.tensor("rope_freqs.weight", {s.rope_dims / 2}, kTypeF32, std::move(bytes));
  }
  for (uint32_t n = 0; n < layers; ++n) {
    const std::string p = "blk." + std::to_string(n) + ".";
    const bool windowed = s.windowed[n];
    // Windowed layers use swa_head_dim and swa_kv_heads. Global layers use head_dim and kv_heads,
    // so Q, K, V and output widths differ by layer kind.
    const uint64_t d = windowed ? s.swa_head_dim : s.head_dim;
    const uint64_t kv = windowed ? s.swa_kv_heads : s.kv_heads;
    b.f32(p + "attn_norm.weight", {H}, 1.0f, 0.1f);
    b.q4(p + "attn_q.weight", {H, s.heads * d}, tiny_fan_in(H));
    b.q4(p + "attn_k.weight", {H, kv * d}, tiny_fan_in(H));
    if (windowed || s.global_values) b.q4(p + "attn_v.weight", {H, kv * d}, tiny_fan_in(H));
    b.q4(p + "attn_output.weight", {s.heads * d, H}, tiny_fan_in(s.heads * d));
    // Scores stay moderate (score scale 1): small q/k norm weights.
    b.f32(p + "attn_q_norm.weight", {d}, 0.4f, 0.05f);
    b.f32(p + "attn_k_norm.weight", {d}, 0.4f, 0.05f);
    b.f32(p + "post_attention_norm.weight", {H}, 0.6f, 0.06f);
    b.f32(p + "ffn_norm.weight", {H}, 1.0f, 0.1f);
    b.q4(p + "ffn_gate.weight", {H, s.ffn}, tiny_fan_in(H));
    b.q4(p + "ffn_up.weight", {H, s.ffn}, tiny_fan_in(H));
    b.q4(p + "ffn_down.weight", {s.ffn, H}, tiny_fan_in(s.ffn));
    b.f32(p + "post_ffw_norm_1.weight", {H}, 1.0f, 0.1f);
    b.f32(p + "ffn_gate_inp.scale", {H}, 1.0f, 0.1f);
    // Router weights are wide (±4) so that expert scores separate clearly.
    b.f32(p + "ffn_gate_inp.weight", {H, s.experts}, 0.0f, 4.0f);
    b.f32(p + "pre_ffw_norm_2.weight", {H}, 1.0f, 0.1f);
    b.f32(p + "post_ffw_norm_2.weight", {H}, 1.0f, 0.1f);
    b.f32(p + "post_ffw_norm.weight", {H}, 1.0f, 0.1f);
    b.f32(p + "layer_output_scale.weight", {1}, 0.8f, 0.1f);
    // Gate and up for each expert are fused into one stack 2 × expert_ffn wide.
    b.q4(p + "ffn_gate_up_exps.weight", {H, 2 * s.expert_ffn, s.experts}, tiny_fan_in(H));
    b.q4(p + "ffn_down_exps.weight", {s.expert_ffn, H, s.experts}, tiny_fan_in(s.expert_ffn));
    b.f32(p + "ffn_down_exps.scale", {s.experts}, 1.0f, 0.5f);
  }
  return w;
}

// Builds the whole file in memory first, then writes it under the test's temporary folder.
std::string write_tiny_gemma4(const TinyGemma4Spec& spec, const std::string& file_name) {
  const std::string path = temp_dir() + "/" + file_name;
  tiny_gemma4_writer(spec).write(path);
  return path;
}

}  // namespace tembrisol::test
