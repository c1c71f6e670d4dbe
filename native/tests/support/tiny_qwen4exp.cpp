/*
 * Builds a small hyper-connection expert model for tests from the same name-seeded generator as
 * the tiny model, with the seed shifted into the salt's upper bits. tiny_qwen4exp_writer first
 * writes metadata, part of which is derived from the layer list (the full-attention interval and
 * the per-layer compression ratios). It then writes the global tensors and calls add_layer for
 * each block. add_layer adds two hyper-connection mixers, an attention or DeltaNet mixer, a
 * routed-expert FFN and, on listed layers, per-layer-embedding tensors. An optional draft block
 * follows the last layer and is built by the same add_layer.
 */
#include "support/tiny_qwen4exp.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "quant/quantize_kquants.h"
#include "support/test_paths.h"
#include "support/tiny_model.h"

namespace tembrisol::test {

namespace {

constexpr uint32_t kTypeF32 = 0;
constexpr uint32_t kTypeQ8_0 = 8;

// Shifting the seed 21 bits before salting gives different streams from tiny_values for the same
// name and seed: seed 1 salts with 2097152 rather than 1.
uint64_t seed_of(const std::string& name, uint32_t seed) { return tiny_name_state(name, uint64_t{seed} << 21); }

class Builder {
 public:
  Builder(const TinyQwen4expSpec& s, GgufWriter& w) : s_(s), w_(w) {}

  // Values uniform in [centre - spread, centre + spread]; a matrix whose
  // rows are whole Q8_0 blocks takes the spec's matrix type.
  void add(const std::string& name, std::vector<uint64_t> dims, float centre, float spread, bool matrix = false) {
    if (s_.omit.count(name) != 0) return;
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    const std::vector<float> v = tiny_uniform_values(seed_of(name, s_.seed), count, centre, spread);
    // Q8_0 is the only matrix type used; any other matrix_type, or any matrix whose rows are not a
    // multiple of 32 values, gives F32.
    const uint32_t type = matrix && s_.matrix_type == kTypeQ8_0 && dims[0] % 32 == 0 ? kTypeQ8_0 : kTypeF32;
    w_.tensor(name, std::move(dims), type, tiny_encode(v, type));
  }
  void matrix(const std::string& name, std::vector<uint64_t> dims, float spread) {
    add(name, std::move(dims), 0.0f, spread, true);
  }

 private:
  const TinyQwen4expSpec& s_;
  GgufWriter& w_;
};

// Norm, down, up and (for a layer's mixers) inject of one hyper-connection
// mixer.
void add_mixer(Builder& b, const TinyQwen4expSpec& s, const std::string& prefix, bool inject) {
  // The mixer works on all streams side by side: with 4 streams and hidden 64, wide is 256.
  const uint64_t wide = static_cast<uint64_t>(s.streams) * s.hidden;
  b.add(prefix + "norm.weight", {wide}, 1.0f, 0.1f);
  // The down projection maps wide to mix_rank and up maps it back; inject holds one row of wide
  // values per stream.
  b.matrix(prefix + "down.weight", {wide, s.mix_rank}, tiny_fan_in(wide));
  b.matrix(prefix + "up.weight", {s.mix_rank, wide}, 0.3f);
  if (inject) b.matrix(prefix + "inject.weight", {wide, s.streams}, 0.1f);
}

void add_layer(Builder& b, const TinyQwen4expSpec& s, size_t n) {
  const std::string p = "blk." + std::to_string(n) + ".";
  const uint64_t H = s.hidden, wide = static_cast<uint64_t>(s.streams) * H;
  // The draft block has index layers.size().
  const bool draft = n == s.layers.size();
  add_mixer(b, s, p + "hc_attn_", true);
  add_mixer(b, s, p + "hc_ffn_", true);
  if (draft) {
    b.matrix(p + "nextn.eh_proj.weight", {2 * H, H}, tiny_fan_in(2 * H));
    b.add(p + "nextn.enorm.weight", {H}, 1.0f, 0.1f);
    b.add(p + "nextn.hnorm.weight", {wide}, 1.0f, 0.1f);
  }
  // draft is tested first, so s.layers is never indexed at layers.size(); the draft block is
  // always an attention block.
  if (draft || s.layers[n] == TinyLayer::Attention) {
    const uint64_t D = s.head_dim;
    // The query projection has 2 * heads * D rows, holding gate rows alongside the query rows.
    b.matrix(p + "attn_q.weight", {H, 2 * s.heads * D}, tiny_fan_in(H));
    b.matrix(p + "attn_k.weight", {H, s.kv_heads * D}, tiny_fan_in(H));
    b.matrix(p + "attn_v.weight", {H, s.kv_heads * D}, tiny_fan_in(H));
    b.matrix(p + "attn_output.weight", {s.heads * D, H}, tiny_fan_in(s.heads * D));
    b.add(p + "attn_q_norm.weight", {D}, 1.0f, 0.1f);
    b.add(p + "attn_k_norm.weight", {D}, 1.0f, 0.1f);
    // The indexer tensors exist only on non-draft attention layers, and only when compression is
    // on.
    if (s.compress_ratio != 0 && !draft) {
      b.matrix(p + "indexer.q_proj.weight", {H, static_cast<uint64_t>(s.indexer_heads) * s.indexer_key}, tiny_fan_in(H));
      b.matrix(p + "indexer.k_proj.weight", {H, s.indexer_key}, tiny_fan_in(H));
      b.add(p + "indexer.q_norm.weight", {s.indexer_key}, 1.0f, 0.1f);
      b.add(p + "indexer.k_norm.weight", {s.indexer_key}, 1.0f, 0.1f);
    }
  } else {
    const uint64_t d = s.delta_head_dim, kh = s.delta_key_heads, vh = s.delta_value_heads;
    // With 1 key head, 2 value heads and head size 32, this gives 128 channels.
    const uint64_t channels = 2 * kh * d + vh * d;
    b.matrix(p + "attn_qkv.weight", {H, channels}, tiny_fan_in(H));
    b.matrix(p + "attn_gate.weight", {H, vh * d}, tiny_fan_in(H));
    b.matrix(p + "ssm_out.weight", {vh * d, H}, tiny_fan_in(vh * d));
    b.matrix(p + "ssm_alpha.weight", {H, vh}, tiny_fan_in(H));
    b.matrix(p + "ssm_beta.weight", {H, vh}, tiny_fan_in(H));
    b.add(p + "ssm_conv1d.weight", {s.conv_kernel, channels}, 0.0f, 0.3f);
    b.add(p + "ssm_dt.bias", {vh}, 0.0f, 0.5f);
    b.add(p + "ssm_a", {vh}, -0.5f, 0.4f);
    b.add(p + "ssm_norm.weight", {d}, 1.0f, 0.1f);
  }
  // Every block, the draft included, gets routed experts plus a shared expert with its scalar
  // gate; no block has a dense FFN.
  b.matrix(p + "ffn_gate_inp.weight", {H, s.experts}, 0.4f);
  b.matrix(p + "ffn_gate_exps.weight", {H, s.expert_ffn, s.experts}, tiny_fan_in(H));
  b.matrix(p + "ffn_up_exps.weight", {H, s.expert_ffn, s.experts}, tiny_fan_in(H));
  b.matrix(p + "ffn_down_exps.weight", {s.expert_ffn, H, s.experts}, tiny_fan_in(s.expert_ffn));
  b.matrix(p + "ffn_gate_shexp.weight", {H, s.shared_ffn}, tiny_fan_in(H));
  b.matrix(p + "ffn_up_shexp.weight", {H, s.shared_ffn}, tiny_fan_in(H));
  b.matrix(p + "ffn_down_shexp.weight", {s.shared_ffn, H}, tiny_fan_in(s.shared_ffn));
  b.add(p + "ffn_gate_inp_shexp.weight", {H, 1}, 0.0f, tiny_fan_in(H));
  // Per-layer-embedding tensors go only on layers listed in ple_layers and never on the draft
  // block, even if its index is listed.
  if (!draft && std::find(s.ple_layers.begin(), s.ple_layers.end(), static_cast<uint32_t>(n)) != s.ple_layers.end()) {
    b.matrix(p + "ple_key.weight", {H, wide}, tiny_fan_in(H));
    b.matrix(p + "ple_value.weight", {H, H}, tiny_fan_in(H));
    b.add(p + "ple_norm_key.weight", {wide}, 1.0f, 0.1f);
    b.add(p + "ple_norm_query.weight", {wide}, 1.0f, 0.1f);
    b.add(p + "ple_norm_conv.weight", {wide}, 1.0f, 0.1f);
    b.add(p + "ple_conv1d.weight", {s.ple_conv_kernel, wide}, 0.0f, 0.3f);
  }
}

}  // namespace

GgufWriter tiny_qwen4exp_writer(const TinyQwen4expSpec& s) {
  GgufWriter w;
  const std::string a = "qwen4exp.";
  const uint32_t layers = static_cast<uint32_t>(s.layers.size());
  const uint32_t blocks = layers + (s.mtp ? 1 : 0);
  // The interval is one plus the index of the first attention layer, so {Delta, Delta, Delta,
  // Attention} gives 4; with no attention layer it stays 0 and its key is left out.
  uint32_t interval = 0;
  // One ratio per block, the draft included; only non-draft attention layers get compress_ratio,
  // and the rest stay 0.
  std::vector<uint32_t> ratios(blocks, 0);
  for (uint32_t n = 0; n < layers; ++n) {
    if (s.layers[n] != TinyLayer::Attention) continue;
    if (interval == 0) interval = n + 1;
    ratios[n] = s.compress_ratio;
  }
  w.str("general.architecture", "qwen4exp")
      .str("general.name", "tiny-qwen4exp")
      .u32(a + "block_count", blocks)
      .u32(a + "context_length", s.context)
      .u32(a + "embedding_length", s.hidden)
      .u32(a + "attention.head_count", s.heads)
      .u32(a + "attention.head_count_kv", s.kv_heads)
      .u32(a + "attention.key_length", s.head_dim)
      .u32(a + "attention.value_length", s.head_dim)
      .u32(a + "rope.dimension_count", s.rope_dims)
      .f32(a + "rope.freq_base", s.rope_base)
      .f32(a + "attention.layer_norm_rms_epsilon", 1e-6f)
      .u32(a + "ssm.conv_kernel", s.conv_kernel)
      .u32(a + "ssm.state_size", s.delta_head_dim)
      .u32(a + "ssm.group_count", s.delta_key_heads)
      .u32(a + "ssm.time_step_rank", s.delta_value_heads)
      .u32(a + "ssm.inner_size", s.delta_value_heads * s.delta_head_dim)
      .u32(a + "expert_count", s.experts)
      .u32(a + "expert_used_count", s.experts_used)
      .u32(a + "expert_feed_forward_length", s.expert_ffn)
      .u32(a + "expert_shared_feed_forward_length", s.shared_ffn)
      .u32(a + "hyper_connection.count", s.streams)
      .u32(a + "hyper_connection.low_rank", s.mix_rank);
  if (interval != 0) w.u32(a + "full_attention_interval", interval);
  if (s.compress_ratio != 0) {
    w.u32(a + "attention.indexer.head_count", s.indexer_heads)
        .u32(a + "attention.indexer.key_length", s.indexer_key)
        .u32(a + "attention.indexer.top_k", s.indexer_top_k)
        .u32s(a + "attention.compress_ratios", ratios);
  }
  // Staged heads number heads_per_ngram for each n-gram length from 2 up to ple_ngram; an n-gram
  // size of 0 or 1 gives none.
  const uint32_t staged = s.ple_heads_per_ngram * (s.ple_ngram > 1 ? s.ple_ngram - 1 : 0);
  uint64_t table_rows = 0;
  if (!s.ple_layers.empty()) {
    // Small prime head vocabularies laid end to end.
    const uint64_t primes[] = {7, 11, 13, 17, 19, 23, 29, 31};
    std::vector<uint64_t> sizes, offsets;
    // Each head takes the next prime, cycling after 8, at the running offset: 4 heads give sizes
    // 7, 11, 13, 17, offsets 0, 7, 18, 31 and 48 table rows.
    for (uint32_t r = 0; r < staged; ++r) {
      offsets.push_back(table_rows);
      sizes.push_back(primes[r % 8]);
      table_rows += primes[r % 8];
    }
    w.u32(a + "embedding_length_per_layer_input", s.ple_width)
        .u32s(a + "ple.layers", s.ple_layers)
        .u32(a + "ple.ngram_size", s.ple_ngram)
        .u32(a + "ple.heads_per_ngram", s.ple_heads_per_ngram)
        .u32(a + "ple.conv_kernel", s.ple_conv_kernel)
        .u32(a + "ple.eos_token_id", s.ple_eos)
        .u64s(a + "ple.layer_multipliers", {4295158889763781ull, 17440218147737327ull, 1270917961434445ull})
        .u64s(a + "ple.head_offsets", offsets)
        .u64s(a + "ple.head_vocab_sizes", sizes);
  }
  std::vector<std::string> tokens;
  // Token texts are always "t<id>" here.
  for (uint32_t i = 0; i < s.vocab; ++i) tokens.push_back("t" + std::to_string(i));
  w.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", tokens);

  Builder b(s, w);
  const uint64_t H = s.hidden, wide = static_cast<uint64_t>(s.streams) * H;
  b.matrix("token_embd.weight", {H, s.vocab}, 0.5f);
  // The head is always written; this builder has no tied-embedding option.
  b.matrix("output.weight", {H, s.vocab}, tiny_fan_in(H));
  b.add("output_hc_norm.weight", {wide}, 1.0f, 0.1f);
  b.matrix("output_hc_down.weight", {wide, s.mix_rank}, tiny_fan_in(wide));
  b.matrix("output_hc_up.weight", {s.mix_rank, wide}, 0.3f);
  // Holds table_rows rows of ple_width values each, kept F32 because add is called without the
  // matrix flag.
  if (!s.ple_layers.empty()) b.add("per_layer_token_embd.weight", {s.ple_width, table_rows}, 0.0f, 0.5f);
  // When mtp is set, the loop runs one past the layers, and add_layer treats that index as the
  // draft block.
  for (size_t n = 0; n < s.layers.size() + (s.mtp ? 1 : 0); ++n) add_layer(b, s, n);
  return w;
}

std::string write_tiny_qwen4exp(const TinyQwen4expSpec& spec, const std::string& file_name) {
  // The model is written under temp_dir() with the given file name.
  const std::string path = temp_dir() + "/" + file_name;
  tiny_qwen4exp_writer(spec).write(path);
  return path;
}

}  // namespace tembrisol::test
