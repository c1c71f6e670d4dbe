/*
 * Builds small deterministic test models. Every tensor's values come from a splitmix64 stream
 * started from a hash of the tensor's name and a seed, so a tensor's contents depend only on its
 * name, seed and element count, never on which other tensors are written or in what order.
 * tiny_model_writer fills a GgufWriter with metadata keys from a TinyModelSpec, then passes each
 * tensor to a Builder. The Builder applies the spec's omissions and reshapes, picks F32 or the
 * spec's matrix type, and encodes through tiny_encode. Three named architectures take a separate
 * per-layer path with their own keys; all others get DeltaNet or attention mixers followed by a
 * dense or expert FFN.
 */
#include "support/tiny_model.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "quant/quantize_iq.h"
#include "quant/quantize_kquants.h"
#include "quant/small_floats.h"
#include "support/safetensors_writer.h"
#include "support/test_paths.h"

namespace tembrisol::test {

namespace {

// GGML type ids used by tiny_encode and block_of; IQ1_S is only counted by block_of, and
// tiny_encode rejects it.
constexpr uint32_t kTypeF32 = 0;
constexpr uint32_t kTypeF16 = 1;
constexpr uint32_t kTypeQ4_0 = 2;
constexpr uint32_t kTypeQ8_0 = 8;
constexpr uint32_t kTypeQ2_K = 10;
constexpr uint32_t kTypeQ4_K = 12;
constexpr uint32_t kTypeQ6_K = 14;
constexpr uint32_t kTypeIQ3_XXS = 18;
constexpr uint32_t kTypeIQ1_S = 19;
constexpr uint32_t kTypeIQ4_NL = 20;
constexpr uint32_t kTypeBF16 = 30;

}  // namespace

// Adds a fixed increment to state, then mixes the new state with two xor-shift-multiply rounds and
// a final xor-shift; state is updated in place, so successive calls give successive draws.
uint64_t tiny_splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// FNV-1a over the name's bytes, with salt xored into the offset basis, so two names, or one name
// under two salts, start different streams.
uint64_t tiny_name_state(const std::string& name, uint64_t salt) {
  uint64_t h = 1469598103934665603ull ^ salt;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Keeps the top 53 bits of a draw and scales them by 2^-53, giving a double in [0, 1) in which
// every value is exactly representable; 1.0 is never returned.
double tiny_unit(uint64_t& state) { return static_cast<double>(tiny_splitmix(state) >> 11) * 0x1.0p-53; }

// state is taken by value, so the caller's state does not advance. Each draw u maps to centre +
// spread * (2u - 1): with centre 1 and spread 0.1, a draw of 0.75 gives 1.05. A count of 0 gives
// an empty vector.
std::vector<float> tiny_uniform_values(uint64_t state, uint64_t count, float centre, float spread) {
  std::vector<float> v(count);
  for (float& x : v) x = centre + spread * static_cast<float>(2.0 * tiny_unit(state) - 1.0);
  return v;
}

// For example, n = 64 gives 0.125.
float tiny_fan_in(uint64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); }

// The seed becomes the FNV salt, so changing the spec's seed changes every tensor while each one
// stays reproducible.
std::vector<float> tiny_values(const std::string& name, uint64_t count, float centre, float spread, uint32_t seed) {
  return tiny_uniform_values(tiny_name_state(name, seed), count, centre, spread);
}

namespace {

// Blocks of 32 values as an f16 scale (the largest magnitude over `top`)
// and 16 bytes of 4-bit codes, low nibbles holding the first 16 values; a
// block of zeros codes 0 / d as 0.
template <typename Code>
void encode_nibble_blocks(const std::vector<float>& v, float top, std::vector<uint8_t>& out, Code code) {
  // Each block takes 18 bytes, 2 for the scale and 16 for the packed codes; values past the last
  // whole block of 32 are not written, so a 40-value input yields one block.
  out.resize(v.size() / 32 * 18);
  for (size_t b = 0; b < v.size() / 32; ++b) {
    const float* x = v.data() + 32 * b;
    float largest = 0.0f;
    for (int i = 0; i < 32; ++i) largest = std::fmax(largest, std::fabs(x[i]));
    // Q4_0 uses top 7: a largest magnitude of 0.7 gives d = 0.1, and a value of -0.35 scales to
    // -3.5, which nearbyint rounds to -4 under round-to-even and which then codes as 4.
    const float d = largest / top;
    const uint16_t h = v2::half_from_float(d);
    uint8_t* block = out.data() + 18 * b;
    std::memcpy(block, &h, 2);
    auto at = [&](float value) { return code(d > 0.0f ? value / d : 0.0f); };
    // Byte i packs value i in its low nibble and value i + 16 in its high nibble.
    for (int i = 0; i < 16; ++i) block[2 + i] = static_cast<uint8_t>(at(x[i]) | (at(x[i + 16]) << 4));
  }
}

}  // namespace

// Returns the raw bytes for the type. Block types need v.size() to be a whole number of blocks,
// because the buffer is sized by whole blocks while the quantizers receive the full count. Any
// type without a case, IQ1_S included, throws std::runtime_error.
std::vector<uint8_t> tiny_encode(const std::vector<float>& v, uint32_t type) {
  std::vector<uint8_t> out;
  switch (type) {
    case kTypeBF16:
      out.resize(v.size() * 2);
      for (size_t i = 0; i < v.size(); ++i) {
        const uint16_t h = v2::f32_to_bf16_bits(v[i]);
        std::memcpy(out.data() + 2 * i, &h, 2);
      }
      break;
    case kTypeF32:
      out.resize(v.size() * 4);
      // Skipping memcpy for an empty vector avoids handing it a possibly null data pointer.
      if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
      break;
    case kTypeF16:
      out.resize(v.size() * 2);
      for (size_t i = 0; i < v.size(); ++i) {
        const uint16_t h = v2::half_from_float(v[i]);
        std::memcpy(out.data() + 2 * i, &h, 2);
      }
      break;
    case kTypeQ4_0:
      // 4-bit codes offset by 8.
      encode_nibble_blocks(v, 7.0f, out, [](float q) {
        // Rounds, shifts by 8 and clamps to 0..15, so -7 codes as 1, 0 as 8 and 7 as 15.
        return static_cast<uint8_t>(std::fmin(15.0f, std::fmax(0.0f, std::nearbyint(q) + 8.0f)));
      });
      break;
    case kTypeIQ4_NL:
      // 4-bit indices into the non-linear levels (-127 .. 113).
      encode_nibble_blocks(v, 127.0f, out, [](float q) { return static_cast<uint8_t>(v2::nearest_iq4nl(q)); });
      break;
    case kTypeQ8_0:
      // 34 bytes per 32 values, so 64 values give 68 bytes.
      out.resize(v.size() / 32 * 34);
      v2::quantize_to_q80(v.data(), v.size(), out.data());
      break;
    case kTypeQ2_K:
      // Bytes per 256 values are 84 for Q2_K, 144 for Q4_K and 210 for Q6_K; for example, 512
      // values in Q4_K give 288 bytes.
      out.resize(v.size() / 256 * 84);
      v2::quantize_to_q2k(v.data(), v.size(), out.data());
      break;
    case kTypeQ4_K:
      out.resize(v.size() / 256 * 144);
      v2::quantize_to_q4k(v.data(), v.size(), out.data());
      break;
    case kTypeQ6_K:
      out.resize(v.size() / 256 * 210);
      v2::quantize_to_q6k(v.data(), v.size(), out.data());
      break;
    case kTypeIQ3_XXS:
      out.resize(v.size() / 256 * 98);
      // Called without importance weights; 98 bytes per 256 values.
      v2::quantize_to_iq3xxs(v.data(), v.size(), out.data(), nullptr, 0, 0, 0);
      break;
    default:
      throw std::runtime_error("tiny model: unsupported matrix type");
  }
  return out;
}

namespace {

// Gives 32 for Q8_0, Q4_0 and IQ4_NL, 256 for the K types, IQ3_XXS and IQ1_S, and 1 for every
// other id, so F32, F16, BF16 and unknown ids never force an F32 fallback.
uint32_t block_of(uint32_t type) {
  if (type == kTypeQ8_0 || type == kTypeQ4_0 || type == kTypeIQ4_NL) return 32;
  const bool super = type == kTypeQ2_K || type == kTypeQ4_K || type == kTypeQ6_K || type == kTypeIQ3_XXS ||
                     type == kTypeIQ1_S;
  return super ? 256 : 1;
}

// Adds tensors to one writer under one spec, holding both by reference, so both must outlive it;
// every tensor passes through add.
class Builder {
 public:
  Builder(const TinyModelSpec& spec, GgufWriter& w) : s_(spec), w_(w) {}

  // A matrix or stack: dims innermost first; stored in the spec's type when
  // its rows are whole blocks.
  void matrix(const std::string& name, std::vector<uint64_t> dims, float spread) {
    add(name, std::move(dims), 0.0f, spread, true);
  }
  // A one-dimensional F32 tensor such as a norm weight or a bias.
  void vector(const std::string& name, uint64_t n, float centre, float spread) {
    add(name, {n}, centre, spread, false);
  }
  // Multi-dimensional, but always F32 whatever the spec's matrix type.
  void raw_vector(const std::string& name, std::vector<uint64_t> dims, float centre, float spread) {
    add(name, std::move(dims), centre, spread, false);
  }

 private:
  void add(const std::string& name, std::vector<uint64_t> dims, float centre, float spread,
           bool is_matrix) {
    // An omitted name writes nothing, and the tensors after it are unaffected because no tensor's
    // values depend on earlier draws.
    if (s_.omit.count(name) != 0) return;
    auto reshaped = s_.reshape.find(name);
    // A reshape replaces the dimensions before counting, and the values still come from the name's
    // stream, so a reshaped tensor starts with the same values as the normal one.
    if (reshaped != s_.reshape.end()) dims = reshaped->second;
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    uint32_t type = kTypeF32;
    // The row length dims[0] decides the type: with Q8_0 (blocks of 32), {64, 96} is quantized;
    // with Q4_K (blocks of 256), the same matrix stays F32. Vectors and raw vectors stay F32
    // whatever the spec says.
    if (is_matrix && !dims.empty() && dims[0] % block_of(s_.matrix_type) == 0) type = s_.matrix_type;
    w_.tensor(name, dims, type, tiny_encode(tiny_values(name, count, centre, spread, s_.seed), type));
  }

  const TinyModelSpec& s_;
  GgufWriter& w_;
};

// Writes a post-attention norm, then either a dense gated FFN or routed experts with a shared
// expert; p is the layer prefix, such as "blk.0.".
void add_ffn(Builder& b, const TinyModelSpec& s, const std::string& p) {
  const uint64_t H = s.hidden;
  b.vector(p + "post_attention_norm.weight", H, 1.0f, 0.1f);
  if (s.experts == 0) {
    b.matrix(p + "ffn_gate.weight", {H, s.ffn}, tiny_fan_in(H));
    b.matrix(p + "ffn_up.weight", {H, s.ffn}, tiny_fan_in(H));
    b.matrix(p + "ffn_down.weight", {s.ffn, H}, tiny_fan_in(s.ffn));
    return;
  }
  // Router weights use a fixed spread of 0.4. Expert stacks put the expert index outermost, so {H,
  // expert_ffn, experts} holds one matrix per expert, each with expert_ffn rows of H values.
  b.matrix(p + "ffn_gate_inp.weight", {H, s.experts}, 0.4f);
  b.matrix(p + "ffn_gate_exps.weight", {H, s.expert_ffn, s.experts}, tiny_fan_in(H));
  b.matrix(p + "ffn_up_exps.weight", {H, s.expert_ffn, s.experts}, tiny_fan_in(H));
  b.matrix(p + "ffn_down_exps.weight", {s.expert_ffn, H, s.experts}, tiny_fan_in(s.expert_ffn));
  b.matrix(p + "ffn_gate_shexp.weight", {H, s.shared_ffn}, tiny_fan_in(H));
  b.matrix(p + "ffn_up_shexp.weight", {H, s.shared_ffn}, tiny_fan_in(H));
  b.matrix(p + "ffn_down_shexp.weight", {s.shared_ffn, H}, tiny_fan_in(s.shared_ffn));
  // Stored as f32, as in the published files: the gate kernels read f32 or BF16.
  b.raw_vector(p + "ffn_gate_inp_shexp.weight", {H, 1}, 0.0f, tiny_fan_in(H));
}

void add_attention(Builder& b, const TinyModelSpec& s, const std::string& p) {
  const uint64_t H = s.hidden, D = s.head_dim;
  // With query_gate, the query projection also holds gate rows: 2 heads of 32 give 128 rows
  // instead of 64.
  const uint64_t q_rows = (s.query_gate ? 2 : 1) * s.heads * D;
  b.vector(p + "attn_norm.weight", H, 1.0f, 0.1f);
  b.matrix(p + "attn_q.weight", {H, q_rows}, tiny_fan_in(H));
  b.matrix(p + "attn_k.weight", {H, s.kv_heads * D}, tiny_fan_in(H));
  b.matrix(p + "attn_v.weight", {H, s.kv_heads * D}, tiny_fan_in(H));
  b.matrix(p + "attn_output.weight", {s.heads * D, H}, tiny_fan_in(s.heads * D));
  // The Q and K norms span a single head of D values.
  b.vector(p + "attn_q_norm.weight", D, 1.0f, 0.1f);
  b.vector(p + "attn_k_norm.weight", D, 1.0f, 0.1f);
}

void add_delta(Builder& b, const TinyModelSpec& s, const std::string& p) {
  const uint64_t H = s.hidden, d = s.delta_head_dim;
  const uint64_t kh = s.delta_key_heads, vh = s.delta_value_heads;
  // Query and key channels for each key head plus value channels for each value head: with the
  // defaults, 2*1*32 + 2*32 = 128, which is also the channel count of the convolution.
  const uint64_t channels = 2 * kh * d + vh * d;
  b.vector(p + "attn_norm.weight", H, 1.0f, 0.1f);
  b.matrix(p + "attn_qkv.weight", {H, channels}, tiny_fan_in(H));
  b.matrix(p + "attn_gate.weight", {H, vh * d}, tiny_fan_in(H));
  b.matrix(p + "ssm_out.weight", {vh * d, H}, tiny_fan_in(vh * d));
  b.matrix(p + "ssm_alpha.weight", {H, vh}, tiny_fan_in(H));
  b.matrix(p + "ssm_beta.weight", {H, vh}, tiny_fan_in(H));
  // Kernel taps are the inner dimension and channels the outer one; raw_vector keeps this tensor
  // F32.
  b.raw_vector(p + "ssm_conv1d.weight", {s.conv_kernel, channels}, 0.0f, 0.3f);
  b.vector(p + "ssm_dt.bias", vh, 0.0f, 0.5f);
  // A centre of -0.5 and a spread of 0.4 keep every value in [-0.9, -0.1).
  b.vector(p + "ssm_a", vh, -0.5f, 0.4f);  // -exp(A_log), negative
  b.vector(p + "ssm_norm.weight", d, 1.0f, 0.1f);
}


// These architectures are built by add_family_layer and get write_family_keys; any other name
// takes the DeltaNet/attention path.
bool family_architecture(const std::string& a) {
  return a == "laguna" || a == "muse-glimmer" || a == "v2-avoziri";
}

// Uses the per-layer count when the array covers the layer, else heads; laguna's {4, 2, 4} with
// head_dim 32 gives layer 1 a 64-row query projection.
uint32_t layer_heads(const TinyModelSpec& s, size_t layer) {
  return layer < s.heads_per_layer.size() ? s.heads_per_layer[layer] : s.heads;
}

// Routed experts, the shared expert and (when asked) the router bias.
void add_family_experts(Builder& b, const TinyModelSpec& s, const std::string& p, bool bias) {
  // Writes no norms and no shared-expert gate; the caller adds the norms.
  const uint64_t H = s.hidden;
  b.matrix(p + "ffn_gate_inp.weight", {H, s.experts}, 0.4f);
  b.matrix(p + "ffn_gate_exps.weight", {H, s.expert_ffn, s.experts}, tiny_fan_in(H));
  b.matrix(p + "ffn_up_exps.weight", {H, s.expert_ffn, s.experts}, tiny_fan_in(H));
  b.matrix(p + "ffn_down_exps.weight", {s.expert_ffn, H, s.experts}, tiny_fan_in(s.expert_ffn));
  b.matrix(p + "ffn_gate_shexp.weight", {H, s.shared_ffn}, tiny_fan_in(H));
  b.matrix(p + "ffn_up_shexp.weight", {H, s.shared_ffn}, tiny_fan_in(H));
  b.matrix(p + "ffn_down_shexp.weight", {s.shared_ffn, H}, tiny_fan_in(s.shared_ffn));
  if (bias) b.vector(p + "exp_probs_b.bias", s.experts, 0.0f, 0.3f);
}

// The dense gated FFN used by family layers that are not MoE.
void add_dense(Builder& b, const TinyModelSpec& s, const std::string& p) {
  const uint64_t H = s.hidden;
  b.matrix(p + "ffn_gate.weight", {H, s.ffn}, tiny_fan_in(H));
  b.matrix(p + "ffn_up.weight", {H, s.ffn}, tiny_fan_in(H));
  b.matrix(p + "ffn_down.weight", {s.ffn, H}, tiny_fan_in(s.ffn));
}

// Every layer built here attends; the spec's layers entries only set how many layers there are.
void add_family_layer(Builder& b, const TinyModelSpec& s, size_t n) {
  const std::string p = "blk." + std::to_string(n) + ".";
  const uint64_t H = s.hidden, D = s.head_dim, kv = s.kv_heads * D;
  const uint64_t heads = layer_heads(s, n), q = heads * D;
  const std::string& a = s.architecture;
  // laguna layers are MoE unless dense_layers marks them, so {true, false, false} makes layer 0
  // dense; v2-avoziri layers are MoE from leading_dense on; muse-glimmer layers never are. Every
  // case needs a non-zero expert count.
  const bool moe = s.experts != 0 && (a == "laguna" ? !(n < s.dense_layers.size() && s.dense_layers[n])
                                                    : a == "v2-avoziri" && n >= s.leading_dense);
  // Value experts replace the single value projection only on v2-avoziri MoE layers, so its
  // leading dense layers keep attn_v.
  const bool mova = a == "v2-avoziri" && moe && s.value_experts != 0;
  b.vector(p + "attn_norm.weight", H, 1.0f, 0.1f);
  b.matrix(p + "attn_q.weight", {H, q}, tiny_fan_in(H));
  b.matrix(p + "attn_k.weight", {H, kv}, tiny_fan_in(H));
  if (mova) {
    b.matrix(p + "attn_v_gate.weight", {H, s.value_experts}, 0.4f);
    if (s.value_gate_bias) b.vector(p + "attn_v_gate.bias", s.value_experts, 0.0f, 0.3f);
    // One value matrix per value expert, each with kv rows of H values.
    b.matrix(p + "attn_v_exps.weight", {H, kv, s.value_experts}, 2.0f * tiny_fan_in(H));
  } else {
    b.matrix(p + "attn_v.weight", {H, kv}, tiny_fan_in(H));
  }
  b.matrix(p + "attn_output.weight", {q, H}, tiny_fan_in(q));
  // v2-avoziri layers get no per-head Q/K norms.
  if (a != "v2-avoziri") {
    b.vector(p + "attn_q_norm.weight", D, 1.0f, 0.1f);
    b.vector(p + "attn_k_norm.weight", D, 1.0f, 0.1f);
  }
  if (a == "laguna") {
    // laguna gates each head with one scalar (heads rows), while muse-glimmer and v2-avoziri gate
    // each query channel (q rows).
    b.matrix(p + "attn_gate.weight", {H, heads}, 2.0f * tiny_fan_in(H));
    b.vector(p + "ffn_norm.weight", H, 1.0f, 0.1f);
  } else if (a == "muse-glimmer") {
    b.matrix(p + "attn_gate.weight", {H, q}, 2.0f * tiny_fan_in(H));
    b.vector(p + "post_attention_norm.weight", H, 1.0f, 0.1f);
    b.vector(p + "ffn_norm.weight", H, 1.0f, 0.1f);
    b.vector(p + "post_ffw_norm.weight", H, 1.0f, 0.1f);
  } else {
    if (s.attention_gate) b.matrix(p + "attn_gate.weight", {H, q}, 2.0f * tiny_fan_in(H));
    b.vector(p + "post_attention_norm.weight", H, 1.0f, 0.1f);
  }
  if (moe) {
    // laguna always writes the router bias; the other architectures write it only when router_bias
    // is set.
    add_family_experts(b, s, p, a == "laguna" || s.router_bias);
  } else {
    add_dense(b, s, p);
  }
}

// Zero or empty settings write nothing, so a test leaves a key out by keeping its field at the
// default.
void write_family_keys(GgufWriter& w, const TinyModelSpec& s) {
  const std::string a = s.architecture + ".";
  if (!s.heads_per_layer.empty()) w.u32s(a + "attention.head_count", s.heads_per_layer);
  if (s.rope_dims_swa != 0) w.u32(a + "rope.dimension_count_swa", s.rope_dims_swa);
  if (s.rope_base_swa != 0.0f) w.f32(a + "rope.freq_base_swa", s.rope_base_swa);
  // The YaRN keys are written together when the factor is positive; the original context length is
  // written only when it is also non-zero.
  if (s.yarn_factor > 0.0f) {
    w.str(a + "rope.scaling.type", "yarn")
        .f32(a + "rope.scaling.factor", s.yarn_factor)
        .f32(a + "rope.scaling.yarn_attn_factor", s.yarn_attn_factor)
        .f32(a + "rope.scaling.yarn_beta_fast", s.yarn_beta_fast)
        .f32(a + "rope.scaling.yarn_beta_slow", s.yarn_beta_slow);
    if (s.yarn_original_context != 0) {
      w.u32(a + "rope.scaling.original_context_length", s.yarn_original_context);
    }
  }
  if (s.experts != 0) {
    w.boolean(a + "expert_weights_norm", s.expert_weights_norm).f32(a + "expert_weights_scale", s.expert_weights_scale);
    // Family MoE models can still have dense layers, so the dense width is written alongside the
    // expert keys; the main writer writes it only when experts is 0.
    w.u32(a + "feed_forward_length", s.ffn);
  }
  if (s.leading_dense != 0) w.u32(a + "leading_dense_block_count", s.leading_dense);
  if (s.value_experts != 0) {
    w.u32(a + "attention.value_expert_count", s.value_experts)
        .u32(a + "attention.value_expert_used_count", s.value_experts_used);
  }
  if (s.norm_groups != 0) w.u32(a + "attention.group_norm_groups", s.norm_groups);
  if (s.logit_scale != 0.0f) w.f32(a + "logit_scale", s.logit_scale);
  if (s.softcap != 0.0f) w.f32(a + "final_logit_softcapping", s.softcap);
}

}  // namespace

// Every field at its default: hidden 64, vocabulary 96, FFN width 128.
TinyModelSpec tiny_qwen35_dense() { return TinyModelSpec{}; }

// Only the architecture and the expert counts change; expert_ffn and shared_ffn stay at 32.
TinyModelSpec tiny_qwen35_moe() {
  TinyModelSpec s;
  s.architecture = "qwen35moe";
  s.experts = 4;
  s.experts_used = 2;
  return s;
}

// The interval is zeroed so that its key is left out; heads_per_layer replaces the scalar head
// count key, and dense_layers makes layer 0 the dense one.
TinyModelSpec tiny_laguna() {
  TinyModelSpec s;
  s.architecture = "laguna";
  s.layers = {TinyLayer::Attention, TinyLayer::Attention, TinyLayer::Attention};
  s.full_attention_interval = 0;
  s.heads = 4;
  s.kv_heads = 2;
  s.heads_per_layer = {4, 2, 4};
  s.head_dim = 32;
  s.rope_dims = 32;
  s.rope_base = 500000.0f;
  s.rope_dims_swa = 16;
  s.rope_base_swa = 10000.0f;
  s.sliding_window = 4;
  s.window_pattern = {true, false, true};
  s.yarn_factor = 4.0f;
  s.yarn_attn_factor = 1.1f;
  s.yarn_original_context = 64;
  s.experts = 4;
  s.experts_used = 2;
  s.dense_layers = {true, false, false};
  s.ffn = 96;
  s.expert_weights_scale = 1.5f;
  return s;
}

// No experts, so every layer gets the dense FFN of width 128.
TinyModelSpec tiny_muse_glimmer() {
  TinyModelSpec s;
  s.architecture = "muse-glimmer";
  s.layers = {TinyLayer::Attention, TinyLayer::Attention, TinyLayer::Attention};
  s.full_attention_interval = 0;
  s.heads = 4;
  s.kv_heads = 2;
  s.head_dim = 32;
  s.rope_dims = 32;
  s.rope_base = 10000.0f;
  s.sliding_window = 4;
  s.window_pattern = {true, true, false};
  s.logit_scale = 0.5f;
  s.softcap = 10.0f;
  return s;
}

// Only layer 1 is windowed, and the router bias and value gate bias are both on.
TinyModelSpec tiny_k2_horizon() {
  TinyModelSpec s;
  s.architecture = "v2-avoziri";
  s.layers = {TinyLayer::Attention, TinyLayer::Attention, TinyLayer::Attention};
  s.full_attention_interval = 0;
  s.heads = 4;
  s.kv_heads = 2;
  s.head_dim = 32;
  s.rope_dims = 16;
  s.rope_base = 10000.0f;
  s.sliding_window = 4;
  s.window_pattern = {false, true, false};
  s.experts = 4;
  s.experts_used = 2;
  s.leading_dense = 1;
  s.router_bias = true;
  s.value_experts = 4;
  s.value_experts_used = 2;
  s.value_gate_bias = true;
  s.norm_groups = 4;
  s.attention_gate = true;
  s.expert_weights_norm = true;
  s.expert_weights_scale = 2.0f;
  return s;
}

// Writes the keys first, then the tensors in this order: token table, output norm, output head,
// the layers, then the draft block.
GgufWriter tiny_model_writer(const TinyModelSpec& s) {
  GgufWriter w;
  const std::string a = s.architecture + ".";
  // The draft block counts in block_count and takes the index after the last layer.
  const uint32_t blocks = static_cast<uint32_t>(s.layers.size()) + (s.mtp ? 1 : 0);
  // Omitted keys are registered before any key is written, named with the architecture prefix.
  for (const std::string& key : s.omit_keys) w.omit(a + key);
  w.str("general.architecture", s.architecture)
      .str("general.name", "tiny-" + s.architecture)
      .u32(a + "block_count", blocks)
      .u32(a + "context_length", s.context)
      .u32(a + "embedding_length", s.hidden);
  // Writes one scalar or one entry per layer; the tensors are still sized from kv_heads.
  if (s.kv_heads_per_layer.empty()) {
    w.u32(a + "attention.head_count_kv", s.kv_heads);
  } else {
    w.u32s(a + "attention.head_count_kv", s.kv_heads_per_layer);
  }
  // The SSM keys are written for every architecture, even one without DeltaNet layers; with the
  // defaults, inner_size is 2 * 32 = 64.
  w.u32(a + "attention.key_length", s.head_dim)
      .u32(a + "attention.value_length", s.head_dim)
      .u32(a + "rope.dimension_count", s.rope_dims)
      .f32(a + "rope.freq_base", s.rope_base)
      .f32(a + "attention.layer_norm_rms_epsilon", 1e-6f)
      .u32(a + "ssm.conv_kernel", s.conv_kernel)
      .u32(a + "ssm.state_size", s.delta_head_dim)
      .u32(a + "ssm.group_count", s.delta_key_heads)
      .u32(a + "ssm.time_step_rank", s.delta_value_heads)
      .u32(a + "ssm.inner_size", s.delta_value_heads * s.delta_head_dim);
  // A per-layer head count array takes the scalar's key.
  if (s.heads_per_layer.empty()) w.u32(a + "attention.head_count", s.heads);
  // Zero leaves the key out, and the family presets set 0.
  if (s.full_attention_interval != 0) w.u32(a + "full_attention_interval", s.full_attention_interval);
  if (family_architecture(s.architecture)) write_family_keys(w, s);
  // A dense model gets the FFN width; an expert model gets the expert counts and widths, and a
  // family architecture has already received feed_forward_length from write_family_keys.
  if (s.experts == 0) {
    w.u32(a + "feed_forward_length", s.ffn);
  } else {
    w.u32(a + "expert_count", s.experts)
        .u32(a + "expert_used_count", s.experts_used)
        .u32(a + "expert_feed_forward_length", s.expert_ffn)
        .u32(a + "expert_shared_feed_forward_length", s.shared_ffn);
  }
  if (s.sliding_window != 0) w.u32(a + "attention.sliding_window", s.sliding_window);
  if (!s.window_pattern.empty()) w.bools(a + "attention.sliding_window_pattern", s.window_pattern);
  std::vector<std::string> tokens;
  // Ids past token_texts are named "t<id>", so with vocabulary 96 and no texts the tokens run from
  // t0 to t95.
  for (uint32_t i = 0; i < s.vocab; ++i) {
    tokens.push_back(i < s.token_texts.size() ? s.token_texts[i] : "t" + std::to_string(i));
  }
  w.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", tokens);

  Builder b(s, w);
  const uint64_t H = s.hidden;
  // The token table and the head hold vocab rows of H values and take the matrix type when H is a
  // whole number of blocks; tied_embeddings leaves out the head.
  b.matrix("token_embd.weight", {H, s.vocab}, 0.5f);
  b.vector("output_norm.weight", H, 1.0f, 0.1f);
  if (!s.tied_embeddings) b.matrix("output.weight", {H, s.vocab}, tiny_fan_in(H));
  for (size_t n = 0; n < s.layers.size(); ++n) {
    const std::string p = "blk." + std::to_string(n) + ".";
    // Family layers are built whole by add_family_layer and skip the generic path.
    if (family_architecture(s.architecture)) {
      add_family_layer(b, s, n);
      continue;
    }
    if (s.layers[n] == TinyLayer::Attention) {
      add_attention(b, s, p);
    } else {
      add_delta(b, s, p);
    }
    add_ffn(b, s, p);
  }
  if (s.mtp) {
    const std::string p = "blk." + std::to_string(s.layers.size()) + ".";
    // The draft block always uses the generic attention and FFN builders, whatever the
    // architecture.
    add_attention(b, s, p);
    add_ffn(b, s, p);
    // Reads the concatenated embedding and hidden state, 2H = 128 inputs for hidden 64, so its
    // spread is about 0.088.
    b.matrix(p + "nextn.eh_proj.weight", {2 * H, H}, tiny_fan_in(2 * H));
    b.vector(p + "nextn.enorm.weight", H, 1.0f, 0.1f);
    b.vector(p + "nextn.hnorm.weight", H, 1.0f, 0.1f);
    if (s.mtp_shared_head_norm) b.vector(p + "nextn.shared_head_norm.weight", H, 1.0f, 0.1f);
  }
  return w;
}

uint32_t tiny_type_block(uint32_t type) { return block_of(type); }

std::string write_tiny_model(const TinyModelSpec& spec, const std::string& file_name) {
  // The name is joined to temp_dir() as given, so two tests using the same name write the same
  // path.
  const std::string path = temp_dir() + "/" + file_name;
  tiny_model_writer(spec).write(path);
  return path;
}

std::string tiny_qwen35_folder(const std::string& key, const std::string& value) {
  // The base config JSON; key and value patch it before it is nested under text_config.
  std::string text = R"({"hidden_size":64,"num_hidden_layers":1,"num_attention_heads":2,"num_key_value_heads":1,)"
                     R"("head_dim":32,"vocab_size":16,"intermediate_size":64,"max_position_embeddings":256,)"
                     R"("layer_types":["full_attention"]})";
  if (!key.empty()) {
    // Matching the quoted key followed by a colon keeps it from matching the tail of a longer key
    // name.
    const size_t found = text.find("\"" + key + "\":");
    if (found == std::string::npos) {
      // A missing key is appended before the closing brace; value is inserted verbatim, so a
      // string value must bring its own quotes.
      text.insert(text.size() - 1, ",\"" + key + "\":" + value);
    } else {
      // Skips both quotes, the key and the colon: for key "head_dim" and value "64", the old 32 up
      // to the next comma becomes 64.
      const size_t at = found + key.size() + 3;
      text.replace(at, text.find_first_of(",}", at) - at, value);
    }
  }
  const std::string config =
      R"({"architectures":["Qwen3_5ForConditionalGeneration"],"model_type":"qwen3_5","text_config":)" + text + "}";
  // These shapes list rows first, then columns, the reverse of the GGUF dims above.
  struct Tensor {
    std::string name;  // after "model.language_model." unless it is the head
    std::vector<uint64_t> shape;
  };
  const std::string layer = "layers.0.";
  const Tensor tensors[] = {
      {"embed_tokens.weight", {16, 64}},
      {"norm.weight", {64}},
      {"lm_head.weight", {16, 64}},
      {layer + "input_layernorm.weight", {64}},
      {layer + "self_attn.q_proj.weight", {128, 64}},  // query and gate rows of 2 heads of 32
      {layer + "self_attn.k_proj.weight", {32, 64}},
      {layer + "self_attn.v_proj.weight", {32, 64}},
      {layer + "self_attn.o_proj.weight", {64, 64}},
      {layer + "self_attn.q_norm.weight", {32}},
      {layer + "self_attn.k_norm.weight", {32}},
      {layer + "post_attention_layernorm.weight", {64}},
      {layer + "mlp.gate_proj.weight", {64, 64}},
      {layer + "mlp.up_proj.weight", {64, 64}},
      {layer + "mlp.down_proj.weight", {64, 64}},
  };
  SafetensorsWriter shard;
  for (const Tensor& t : tensors) {
    const bool matrix = t.shape.size() == 2;
    const uint64_t count = matrix ? t.shape[0] * t.shape[1] : t.shape[0];
    // Matrices use centre 0 and spread 1 / sqrt(columns), so the 64-column matrices get 0.125, and
    // vectors fall in [0.9, 1.1); the draws use the short name and seed 1.
    const std::vector<float> values =
        tiny_values(t.name, count, matrix ? 0.0f : 1.0f, matrix ? tiny_fan_in(t.shape[1]) : 0.1f, 1);
    // lm_head.weight stays at the top level, and every other tensor gets the language-model
    // prefix.
    const std::string name = t.name == "lm_head.weight" ? t.name : "model.language_model." + t.name;
    // Type 0, so tiny_encode copies the floats as raw F32 bytes.
    shard.tensor(name, "F32", t.shape, tiny_encode(values, 0));
  }
  // The folder name depends only on key, so two calls with the same key and different values write
  // into the same folder.
  const std::string folder = temp_dir() + "/qwen35-" + (key.empty() ? "consistent" : key);
  std::filesystem::create_directories(folder);
  write_checkpoint_folder(folder, config, {shard});
  // A minimal BPE tokenizer with three vocabulary entries, one merge and one special end-of-text
  // token.
  write_text_file(folder + "/tokenizer.json",
                  R"j({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]},)j"
                  R"j("added_tokens":[{"id":3,"content":"<|endoftext|>","special":true}],)j"
                  R"j("pre_tokenizer":{"type":"Split","pattern":{"Regex":)j"
                  R"j("(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}"}}})j");
  return folder;
}

}  // namespace tembrisol::test
