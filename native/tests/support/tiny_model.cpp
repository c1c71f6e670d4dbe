#include "support/tiny_model.h"

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "quant/quantize_kquants.h"
#include "support/test_paths.h"

namespace tembrisol::test {

namespace {

constexpr uint32_t kTypeF32 = 0;
constexpr uint32_t kTypeF16 = 1;
constexpr uint32_t kTypeQ8_0 = 8;
constexpr uint32_t kTypeQ2_K = 10;
constexpr uint32_t kTypeQ4_K = 12;

uint64_t splitmix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t name_hash(const std::string& name, uint32_t seed) {
  uint64_t h = 1469598103934665603ull ^ seed;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Values uniform in [centre - spread, centre + spread].
std::vector<float> values(const std::string& name, uint64_t count, float centre, float spread,
                          uint32_t seed) {
  uint64_t state = name_hash(name, seed);
  std::vector<float> v(count);
  for (float& x : v) {
    const double u = static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53;  // [0, 1)
    x = centre + spread * static_cast<float>(2.0 * u - 1.0);
  }
  return v;
}

std::vector<uint8_t> encode(const std::vector<float>& v, uint32_t type) {
  std::vector<uint8_t> out;
  switch (type) {
    case kTypeF32:
      out.resize(v.size() * 4);
      if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
      break;
    case kTypeF16:
      out.resize(v.size() * 2);
      for (size_t i = 0; i < v.size(); ++i) {
        const uint16_t h = v2::half_from_float(v[i]);
        std::memcpy(out.data() + 2 * i, &h, 2);
      }
      break;
    case kTypeQ8_0:
      out.resize(v.size() / 32 * 34);
      v2::quantize_to_q80(v.data(), v.size(), out.data());
      break;
    case kTypeQ2_K:
      out.resize(v.size() / 256 * 84);
      v2::quantize_to_q2k(v.data(), v.size(), out.data());
      break;
    case kTypeQ4_K:
      out.resize(v.size() / 256 * 144);
      v2::quantize_to_q4k(v.data(), v.size(), out.data());
      break;
    default:
      throw std::runtime_error("tiny model: unsupported matrix type");
  }
  return out;
}

uint32_t block_of(uint32_t type) {
  return type == kTypeQ8_0 ? 32 : type == kTypeQ2_K || type == kTypeQ4_K ? 256 : 1;
}

class Builder {
 public:
  Builder(const TinyModelSpec& spec, GgufWriter& w) : s_(spec), w_(w) {}

  // A matrix or stack: dims innermost first; stored in the spec's type when
  // its rows are whole blocks.
  void matrix(const std::string& name, std::vector<uint64_t> dims, float spread) {
    add(name, std::move(dims), 0.0f, spread, true);
  }
  void vector(const std::string& name, uint64_t n, float centre, float spread) {
    add(name, {n}, centre, spread, false);
  }
  void raw_vector(const std::string& name, std::vector<uint64_t> dims, float centre, float spread) {
    add(name, std::move(dims), centre, spread, false);
  }

 private:
  void add(const std::string& name, std::vector<uint64_t> dims, float centre, float spread,
           bool is_matrix) {
    if (s_.omit.count(name) != 0) return;
    auto reshaped = s_.reshape.find(name);
    if (reshaped != s_.reshape.end()) dims = reshaped->second;
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    uint32_t type = kTypeF32;
    if (is_matrix && !dims.empty() && dims[0] % block_of(s_.matrix_type) == 0) type = s_.matrix_type;
    w_.tensor(name, dims, type, encode(values(name, count, centre, spread, s_.seed), type));
  }

  const TinyModelSpec& s_;
  GgufWriter& w_;
};

float fan_in(uint64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); }

void add_ffn(Builder& b, const TinyModelSpec& s, const std::string& p) {
  const uint64_t H = s.hidden;
  b.vector(p + "post_attention_norm.weight", H, 1.0f, 0.1f);
  if (s.experts == 0) {
    b.matrix(p + "ffn_gate.weight", {H, s.ffn}, fan_in(H));
    b.matrix(p + "ffn_up.weight", {H, s.ffn}, fan_in(H));
    b.matrix(p + "ffn_down.weight", {s.ffn, H}, fan_in(s.ffn));
    return;
  }
  b.matrix(p + "ffn_gate_inp.weight", {H, s.experts}, 0.4f);
  b.matrix(p + "ffn_gate_exps.weight", {H, s.expert_ffn, s.experts}, fan_in(H));
  b.matrix(p + "ffn_up_exps.weight", {H, s.expert_ffn, s.experts}, fan_in(H));
  b.matrix(p + "ffn_down_exps.weight", {s.expert_ffn, H, s.experts}, fan_in(s.expert_ffn));
  b.matrix(p + "ffn_gate_shexp.weight", {H, s.shared_ffn}, fan_in(H));
  b.matrix(p + "ffn_up_shexp.weight", {H, s.shared_ffn}, fan_in(H));
  b.matrix(p + "ffn_down_shexp.weight", {s.shared_ffn, H}, fan_in(s.shared_ffn));
  // Stored as f32, as in the published files: the gate kernels read f32 or BF16.
  b.raw_vector(p + "ffn_gate_inp_shexp.weight", {H, 1}, 0.0f, fan_in(H));
}

void add_attention(Builder& b, const TinyModelSpec& s, const std::string& p) {
  const uint64_t H = s.hidden, D = s.head_dim;
  const uint64_t q_rows = (s.query_gate ? 2 : 1) * s.heads * D;
  b.vector(p + "attn_norm.weight", H, 1.0f, 0.1f);
  b.matrix(p + "attn_q.weight", {H, q_rows}, fan_in(H));
  b.matrix(p + "attn_k.weight", {H, s.kv_heads * D}, fan_in(H));
  b.matrix(p + "attn_v.weight", {H, s.kv_heads * D}, fan_in(H));
  b.matrix(p + "attn_output.weight", {s.heads * D, H}, fan_in(s.heads * D));
  b.vector(p + "attn_q_norm.weight", D, 1.0f, 0.1f);
  b.vector(p + "attn_k_norm.weight", D, 1.0f, 0.1f);
}

void add_delta(Builder& b, const TinyModelSpec& s, const std::string& p) {
  const uint64_t H = s.hidden, d = s.delta_head_dim;
  const uint64_t kh = s.delta_key_heads, vh = s.delta_value_heads;
  const uint64_t channels = 2 * kh * d + vh * d;
  b.vector(p + "attn_norm.weight", H, 1.0f, 0.1f);
  b.matrix(p + "attn_qkv.weight", {H, channels}, fan_in(H));
  b.matrix(p + "attn_gate.weight", {H, vh * d}, fan_in(H));
  b.matrix(p + "ssm_out.weight", {vh * d, H}, fan_in(vh * d));
  b.matrix(p + "ssm_alpha.weight", {H, vh}, fan_in(H));
  b.matrix(p + "ssm_beta.weight", {H, vh}, fan_in(H));
  b.raw_vector(p + "ssm_conv1d.weight", {s.conv_kernel, channels}, 0.0f, 0.3f);
  b.vector(p + "ssm_dt.bias", vh, 0.0f, 0.5f);
  b.vector(p + "ssm_a", vh, -0.5f, 0.4f);  // -exp(A_log), negative
  b.vector(p + "ssm_norm.weight", d, 1.0f, 0.1f);
}

}  // namespace

TinyModelSpec tiny_qwen35_dense() { return TinyModelSpec{}; }

TinyModelSpec tiny_qwen35_moe() {
  TinyModelSpec s;
  s.architecture = "qwen35moe";
  s.experts = 4;
  s.experts_used = 2;
  return s;
}

GgufWriter tiny_model_writer(const TinyModelSpec& s) {
  GgufWriter w;
  const std::string a = s.architecture + ".";
  const uint32_t blocks = static_cast<uint32_t>(s.layers.size()) + (s.mtp ? 1 : 0);
  w.str("general.architecture", s.architecture)
      .str("general.name", "tiny-" + s.architecture)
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
      .u32(a + "ssm.inner_size", s.delta_value_heads * s.delta_head_dim);
  if (s.full_attention_interval != 0) w.u32(a + "full_attention_interval", s.full_attention_interval);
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
  for (uint32_t i = 0; i < s.vocab; ++i) {
    tokens.push_back(i < s.token_texts.size() ? s.token_texts[i] : "t" + std::to_string(i));
  }
  w.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", tokens);

  Builder b(s, w);
  const uint64_t H = s.hidden;
  b.matrix("token_embd.weight", {H, s.vocab}, 0.5f);
  b.vector("output_norm.weight", H, 1.0f, 0.1f);
  if (!s.tied_embeddings) b.matrix("output.weight", {H, s.vocab}, fan_in(H));
  for (size_t n = 0; n < s.layers.size(); ++n) {
    const std::string p = "blk." + std::to_string(n) + ".";
    if (s.layers[n] == TinyLayer::Attention) {
      add_attention(b, s, p);
    } else {
      add_delta(b, s, p);
    }
    add_ffn(b, s, p);
  }
  if (s.mtp) {
    const std::string p = "blk." + std::to_string(s.layers.size()) + ".";
    add_attention(b, s, p);
    add_ffn(b, s, p);
    b.matrix(p + "nextn.eh_proj.weight", {2 * H, H}, fan_in(2 * H));
    b.vector(p + "nextn.enorm.weight", H, 1.0f, 0.1f);
    b.vector(p + "nextn.hnorm.weight", H, 1.0f, 0.1f);
    if (s.mtp_shared_head_norm) b.vector(p + "nextn.shared_head_norm.weight", H, 1.0f, 0.1f);
  }
  return w;
}

std::string write_tiny_model(const TinyModelSpec& spec, const std::string& file_name) {
  const std::string path = temp_dir() + "/" + file_name;
  tiny_model_writer(spec).write(path);
  return path;
}

}  // namespace tembrisol::test
