/*
 * Builds tiny DeepSeek4 GGUF models in memory for tests, then optionally writes them to disk.
 * tiny_deepseek4_writer writes the metadata keys and the token list, then hands each tensor to a
 * Builder. The Builder skips omitted names, applies any shape override, draws values from a stream
 * seeded by the tensor name, picks a type and encodes the values. Every tensor's values depend
 * only on its name and the spec seed, so leaving one tensor out or adding one does not change the
 * others.
 */
#include "support/tiny_deepseek4.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include "quant/quantize_iq.h"
#include "quant/quantize_kquants.h"
#include "support/test_paths.h"
#include "support/tiny_model.h"

namespace tembrisol::test {

namespace {

constexpr uint32_t kTypeF32 = 0;
constexpr uint32_t kTypeF16 = 1;
constexpr uint32_t kTypeQ4_0 = 2;
constexpr uint32_t kTypeQ8_0 = 8;
constexpr uint32_t kTypeQ4_K = 12;
constexpr uint32_t kTypeIQ3_XXS = 18;
constexpr uint32_t kTypeIQ1_S = 19;
constexpr uint32_t kTypeI32 = 26;
constexpr uint32_t kTypeBF16 = 30;

// Derives a tensor's stream from its name and the spec seed, shifted up 17 bits. The same name and
// seed always give the same values.
uint64_t seed_of(const std::string& name, uint32_t seed) { return tiny_name_state(name, uint64_t{seed} << 17); }

// IQ1_S blocks of pseudo-random grid indices, group scales and shifts, with
// a block scale that keeps the values near the spread of the block's own.
std::vector<uint8_t> iq1s_blocks(const std::vector<float>& v, uint64_t state) {
  // Makes one 50-byte block per 256 values; values past the last whole block get no bytes. The
  // first two bytes of each block hold the half-precision scale and the other 48 are random. For
  // example, if the largest magnitude in a block is 0.4, the scale is 0.05. The codes do not
  // encode the input values; only their scale follows them.
  std::vector<uint8_t> out(v.size() / 256 * 50);
  for (size_t b = 0; b < v.size() / 256; ++b) {
    uint8_t* block = out.data() + b * 50;
    float largest = 0.0f;
    for (size_t i = 0; i < 256; ++i) largest = std::max(largest, std::fabs(v[b * 256 + i]));
    const uint16_t d = v2::half_from_float(largest / 8.0f);
    std::memcpy(block, &d, 2);
    for (int i = 2; i < 50; ++i) block[i] = static_cast<uint8_t>(tiny_splitmix(state));
  }
  return out;
}

// Every listed type except IQ1_S goes through tiny_encode. IQ1_S gets random codes from `seed`.
// Any other type throws, so a bad entry in `types` fails loudly.
std::vector<uint8_t> encode(const std::vector<float>& v, uint32_t type, uint64_t seed) {
  switch (type) {
    case kTypeF32:
    case kTypeF16:
    case kTypeQ4_0:
    case kTypeQ8_0:
    case kTypeQ4_K:
    case kTypeIQ3_XXS:
    case kTypeBF16:
      return tiny_encode(v, type);
    case kTypeIQ1_S:
      return iq1s_blocks(v, seed);
    default:
      throw std::runtime_error("tiny deepseek4: unsupported tensor type");
  }
}

class Builder {
 public:
  Builder(const TinyDeepseek4Spec& s, GgufWriter& w) : s_(s), w_(w) {}

  void matrix(const std::string& name, std::vector<uint64_t> dims, float spread) {
    add(name, std::move(dims), 0.0f, spread, true);
  }
  void vector(const std::string& name, std::vector<uint64_t> dims, float centre, float spread) {
    add(name, std::move(dims), centre, spread, false);
  }
  // Builds the expert-routing table: `used` expert ids per token, with the id index varying
  // fastest. Without an override, each row is the first `used` entries of a fresh shuffle of
  // 0..experts-1, so the ids in a row are distinct.
  void ids(const std::string& name, uint32_t used, uint32_t tokens, uint32_t experts) {
    if (s_.omit.count(name) != 0) return;
    std::vector<int32_t> table(static_cast<size_t>(used) * tokens);
    uint64_t state = seed_of(name, s_.seed);
    std::vector<int32_t> order(experts);
    for (uint32_t t = 0; t < tokens; ++t) {
      std::iota(order.begin(), order.end(), 0);
      // The shuffle runs for every token, including overridden rows. The random state therefore
      // advances the same way either way, and overriding one row leaves every other row unchanged.
      for (uint32_t i = experts - 1; i > 0; --i) std::swap(order[i], order[tiny_splitmix(state) % (i + 1)]);
      auto row = s_.table_rows.find(t);
      for (uint32_t j = 0; j < used; ++j) {
        // An override row supplies its first entries; any positions past the override's length
        // fall back to the shuffle.
        table[static_cast<size_t>(t) * used + j] =
            row != s_.table_rows.end() && j < row->second.size() ? row->second[j] : order[j];
      }
    }
    std::vector<uint8_t> bytes(table.size() * 4);
    auto forced = s_.types.find(name);
    // Retyping the table to F32 stores the same ids as floats; any other entry in `types` leaves
    // it I32.
    if (forced != s_.types.end() && forced->second == kTypeF32) {
      std::vector<float> as_floats(table.begin(), table.end());
      std::memcpy(bytes.data(), as_floats.data(), bytes.size());
      w_.tensor(name, {used, tokens}, kTypeF32, std::move(bytes));
      return;
    }
    std::memcpy(bytes.data(), table.data(), bytes.size());
    w_.tensor(name, {used, tokens}, kTypeI32, std::move(bytes));
  }

 private:
  // Matrices and vectors share this path. Only a matrix whose first dimension (the row length) is
  // a whole number of matrix_type blocks takes matrix_type; every other tensor defaults to F32. An
  // entry in `types` overrides either choice, including for vectors. The IQ1_S codes use a stream
  // seeded with seed + 7, kept apart from the value stream.
  void add(const std::string& name, std::vector<uint64_t> dims, float centre, float spread, bool is_matrix) {
    if (s_.omit.count(name) != 0) return;
    auto reshaped = s_.shapes.find(name);
    // A shape override replaces the dimensions before the value count is taken, so the number of
    // values follows the new shape.
    if (reshaped != s_.shapes.end()) dims = reshaped->second;
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    const std::vector<float> v = tiny_uniform_values(seed_of(name, s_.seed), count, centre, spread);
    uint32_t type = kTypeF32;
    if (is_matrix && dims[0] % tiny_type_block(s_.matrix_type) == 0) type = s_.matrix_type;
    auto forced = s_.types.find(name);
    if (forced != s_.types.end()) type = forced->second;
    w_.tensor(name, std::move(dims), type, encode(v, type, seed_of(name, s_.seed + 7)));
  }

  const TinyDeepseek4Spec& s_;
  GgufWriter& w_;
};

}  // namespace

// The layer count follows ratios.size(), so this spec has two layers.
TinyDeepseek4Spec tiny_deepseek4_wide_q8() {
  TinyDeepseek4Spec s;
  s.hidden = 256;
  s.expert_ffn = 256;
  s.heads = 4;
  s.head_dim = 64;
  s.q_rank = 64;
  s.out_rank = 32;
  s.indexer_dim = 64;
  s.ratios = {4, 0};
  s.hash_layers = 0;
  s.matrix_type = 8;
  return s;
}

GgufWriter tiny_deepseek4_writer(const TinyDeepseek4Spec& s) {
  GgufWriter w;
  const std::string a = s.architecture;
  // The block count comes from the ratios list; each layer's compressor and indexer follow its
  // entry.
  const uint32_t layers = static_cast<uint32_t>(s.ratios.size());
  w.str("general.architecture", a);
  if (s.context != 0) w.u32(a + ".context_length", s.context);
  w.u32(a + ".embedding_length", s.hidden)
      .u32(a + ".block_count", layers)
      .u32(a + ".feed_forward_length", s.expert_ffn)
      .u32(a + ".expert_feed_forward_length", s.expert_ffn)
      .u32(a + ".attention.head_count", s.heads)
      .u32(a + ".attention.head_count_kv", 1)
      .u32(a + ".attention.key_length", s.head_dim)
      .u32(a + ".attention.value_length", s.head_dim)
      .u32(a + ".attention.q_lora_rank", s.q_rank)
      .u32(a + ".attention.output_lora_rank", s.out_rank)
      .u32(a + ".attention.output_group_count", s.out_groups)
      .f32(a + ".attention.layer_norm_rms_epsilon", s.eps)
      .u32(a + ".attention.indexer.head_count", s.indexer_heads)
      .u32(a + ".attention.indexer.key_length", s.indexer_dim)
      .u32(a + ".attention.indexer.top_k", s.indexer_top_k)
      .f32(a + ".attention.compress_rope_freq_base", s.compress_rope_base)
      .u32(a + ".rope.dimension_count", s.rope_dims)
      .f32(a + ".rope.freq_base", s.rope_base)
      .u32(a + ".expert_count", s.experts)
      .u32(a + ".expert_used_count", s.experts_used)
      .f32(a + ".expert_weights_scale", s.route_scale)
      .u32(a + ".hash_layer_count", s.hash_layers)
      .u32(a + ".hyper_connection.count", s.copies)
      .u32(a + ".hyper_connection.sinkhorn_iterations", s.sinkhorn_iterations)
      .f32(a + ".hyper_connection.epsilon", s.eps);
  if (s.ratio_key) w.u32s(a + ".attention.compress_ratios", s.ratios);
  if (s.window != 0) w.u32(a + ".attention.sliding_window", s.window);
  if (s.yarn_factor > 0.0f) {
    w.str(a + ".rope.scaling.type", "yarn")
        .f32(a + ".rope.scaling.factor", s.yarn_factor)
        .u32(a + ".rope.scaling.original_context_length", s.yarn_original_context)
        .f32(a + ".rope.scaling.yarn_beta_fast", 32.0f)
        .f32(a + ".rope.scaling.yarn_beta_slow", 1.0f);
  }
  if (a == "dflash") w.u32(a + ".block_size", s.block_size).u32s(a + ".target_layers", s.target_layers);
  std::vector<std::string> tokens;
  for (uint32_t i = 0; i < s.vocab; ++i) tokens.push_back("t" + std::to_string(i));
  // Token strings are "t0", "t1" and so on, one per vocab entry.
  w.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", tokens).u32("tokenizer.ggml.vocab_size", s.vocab);

  Builder b(s, w);
  const uint64_t C = s.hidden, B = s.copies, F = s.expert_ffn, E = s.experts;
  // Each hyper-connection mix has B × (B + 2) outputs; with the default of 2 copies that is 8.
  const uint64_t mixes = B * (B + 2);
  if (a != "dflash") b.matrix("token_embd.weight", {C, s.vocab}, 1.0f);
  for (uint32_t l = 0; l < layers; ++l) {
    const std::string p = "blk." + std::to_string(l) + ".";
    const uint64_t q_width = static_cast<uint64_t>(s.heads) * s.head_dim;
    b.vector(p + "attn_norm.weight", {C}, 1.0f, 0.1f);
    b.matrix(p + "attn_q_a.weight", {C, s.q_rank}, tiny_fan_in(C));
    b.vector(p + "attn_q_a_norm.weight", {s.q_rank}, 1.0f, 0.1f);
    // Spreads are scaled by tiny_fan_in of the input width. Gate-like projections get twice that
    // spread, and the LM head gets four times it.
    b.matrix(p + "attn_q_b.weight", {s.q_rank, q_width}, 2.0f * tiny_fan_in(s.q_rank));
    b.matrix(p + "attn_kv.weight", {C, s.head_dim}, tiny_fan_in(C));
    b.vector(p + "attn_kv_a_norm.weight", {s.head_dim}, 1.0f, 0.1f);
    b.vector(p + "attn_sinks.weight", {s.heads}, 0.0f, 1.0f);
    // The output projection is grouped. Each of out_groups groups reads q_width / out_groups
    // inputs and has out_rank outputs. With the defaults (2 heads × 32 = 64, 2 groups, rank 16),
    // that gives 32 inputs and 32 outputs.
    b.matrix(p + "attn_output_a.weight", {q_width / s.out_groups, static_cast<uint64_t>(s.out_groups) * s.out_rank},
             tiny_fan_in(q_width / s.out_groups));
    b.matrix(p + "attn_output_b.weight", {static_cast<uint64_t>(s.out_groups) * s.out_rank, C},
             tiny_fan_in(static_cast<uint64_t>(s.out_groups) * s.out_rank));
    for (const char* sub : {"attn", "ffn"}) {
      // The hyper-connection weights are written through vector(). They stay F32 even though they
      // are 2-D, unless `types` retypes them.
      b.vector(p + "hc_" + sub + "_fn.weight", {B * C, mixes}, 0.0f, 2.0f * tiny_fan_in(B * C));
      b.vector(p + "hc_" + sub + "_scale.weight", {3}, 0.5f, 0.2f);
      b.vector(p + "hc_" + sub + "_base.weight", {mixes}, 0.0f, 0.5f);
    }
    b.vector(p + "ffn_norm.weight", {C}, 1.0f, 0.1f);
    b.matrix(p + "ffn_gate_inp.weight", {C, E}, 2.0f * tiny_fan_in(C));
    b.matrix(p + "ffn_gate_exps.weight", {C, F, E}, 2.0f * tiny_fan_in(C));
    b.matrix(p + "ffn_up_exps.weight", {C, F, E}, 2.0f * tiny_fan_in(C));
    b.matrix(p + "ffn_down_exps.weight", {F, C, E}, tiny_fan_in(F));
    b.matrix(p + "ffn_gate_shexp.weight", {C, F}, 2.0f * tiny_fan_in(C));
    b.matrix(p + "ffn_up_shexp.weight", {C, F}, 2.0f * tiny_fan_in(C));
    b.matrix(p + "ffn_down_shexp.weight", {F, C}, tiny_fan_in(F));
    // Only the first hash_layers layers get a routing table. A router bias is written on every
    // other layer, and on hash layers only when hash_layer_bias is set.
    const bool hashed = l < s.hash_layers;
    if (hashed) b.ids(p + "ffn_gate_tid2eid.weight", s.experts_used, s.vocab, s.experts);
    if (!hashed || s.hash_layer_bias) b.vector(p + "exp_probs_b.bias", {E}, 0.0f, 0.3f);
    const uint32_t r = s.ratios[l];
    if (r != 0) {
      // Ratio-4 layers use compressor projections of twice head_dim. Every other nonzero ratio
      // uses head_dim.
      const uint64_t width = r == 4 ? 2ull * s.head_dim : s.head_dim;
      b.matrix(p + "attn_compressor_kv.weight", {C, width}, tiny_fan_in(C));
      b.matrix(p + "attn_compressor_gate.weight", {C, width}, 2.0f * tiny_fan_in(C));
      b.vector(p + "attn_compressor_ape.weight", {width, r}, 0.0f, 0.5f);
      b.vector(p + "attn_compressor_norm.weight", {s.head_dim}, 1.0f, 0.1f);
    }
    if (r == 4) {
      const uint64_t iw = 2ull * s.indexer_dim;
      // The max() calls keep every dimension nonzero when indexer_dim is 0. In that case id
      // becomes 1 and the compressor width becomes 2 instead of 0.
      const uint64_t id = std::max<uint64_t>(s.indexer_dim, 1);
      b.matrix(p + "indexer.proj.weight", {C, s.indexer_heads}, tiny_fan_in(C));
      b.matrix(p + "indexer.attn_q_b.weight", {s.q_rank, id * s.indexer_heads}, 2.0f * tiny_fan_in(s.q_rank));
      b.matrix(p + "indexer_compressor_kv.weight", {C, std::max<uint64_t>(iw, 2)}, tiny_fan_in(C));
      b.matrix(p + "indexer_compressor_gate.weight", {C, std::max<uint64_t>(iw, 2)}, 2.0f * tiny_fan_in(C));
      b.vector(p + "indexer_compressor_ape.weight", {std::max<uint64_t>(iw, 2), r}, 0.0f, 0.5f);
      b.vector(p + "indexer_compressor_norm.weight", {id}, 1.0f, 0.1f);
    }
  }
  // The output head collapses the B copies with its own mix weights before output_norm.
  b.vector("output_hc_fn.weight", {B * C, B}, 0.0f, 2.0f * tiny_fan_in(B * C));
  b.vector("output_hc_scale.weight", {1}, 0.5f, 0.2f);
  b.vector("output_hc_base.weight", {B}, 0.0f, 0.5f);
  b.vector("output_norm.weight", {C}, 1.0f, 0.1f);
  if (a != "dflash") b.matrix("output.weight", {C, s.vocab}, 4.0f * tiny_fan_in(C));
  if (a == "dflash") {
    // The sidecar fuses the hidden states of every target layer, for example 64 × 2 = 128 features
    // with the defaults. Its Markov width is fixed at 256, and the confidence head reads the
    // hidden state and the Markov state together.
    const uint64_t features = C * s.target_layers.size();
    const uint64_t markov = 256;
    b.matrix("fc.weight", {features, C}, tiny_fan_in(features));
    b.vector("enc.output_norm.weight", {C}, 1.0f, 0.1f);
    b.matrix("markov_w1.weight", {markov, s.vocab}, 1.0f);
    b.matrix("markov_w2.weight", {markov, s.vocab}, 4.0f * tiny_fan_in(markov));
    b.vector("conf_proj.weight", {C + markov, 1}, 0.0f, 2.0f * tiny_fan_in(C + markov));
  }
  return w;
}

// Builds the whole file in memory first, then writes it under the test's temporary folder.
std::string write_tiny_deepseek4(const TinyDeepseek4Spec& spec, const std::string& file_name) {
  const std::string path = temp_dir() + "/" + file_name;
  tiny_deepseek4_writer(spec).write(path);
  return path;
}

}  // namespace tembrisol::test
