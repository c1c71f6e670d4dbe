/*
 * Writes a small GGUF model of the bailingmoe3 architecture from a TinyBailingSpec. bailing_writer
 * sets the hyperparameter keys, then walks every block, choosing MLA or KDA attention and a dense
 * or expert FFN, and adds each tensor through BailingBuilder. Without a layout list the builder
 * encodes seeded values into the writer. With one, it records each tensor's shape, type, value
 * range, size and aligned offset, and adds the tensor without data so the caller can fill the
 * bytes. The spec's omit set, tensor_types map and converter_layout and mtp flags vary which
 * tensors exist, their names and their types.
 */
#include "support/tiny_bailing.h"

#include <cmath>

#include "quant/ggml_types.h"
#include "support/test_paths.h"
#include "support/tiny_model.h"

namespace tembrisol::test {

namespace {

// Adds each tensor with its values, or (with a layout list) only its shape
// and place, for a writer that fills the data itself.
class BailingBuilder {
 public:
  // The builder keeps references to the spec and the writer, so both must outlive it; next_ is the
  // running data offset used only in layout mode.
  BailingBuilder(const TinyBailingSpec& spec, GgufWriter& w, std::vector<TinyTensorLayout>* layout)
      : s_(spec), w_(w), layout_(layout) {}

  void matrix(const std::string& name, std::vector<uint64_t> dims, float spread) {
    add(name, std::move(dims), 0.0f, spread, true);
  }
  void vector(const std::string& name, std::vector<uint64_t> dims, float centre, float spread) {
    add(name, std::move(dims), centre, spread, false);
  }
  // A vector of the given values (the layout keeps their range instead), in
  // a type named for it under the same rule as add's.
  void values(const std::string& name, std::vector<uint64_t> dims, const std::vector<float>& v, float centre,
              float spread) {
    // Unlike add, this does not consult omit; the caller checks it. The named type is used only
    // when dims[0] is a whole number of its blocks, else type 0.
    const auto named = s_.tensor_types.find(name);
    const uint32_t type =
        named != s_.tensor_types.end() && dims[0] % tiny_type_block(named->second) == 0 ? named->second : 0;
    if (layout_ != nullptr) return place(name, std::move(dims), type, centre, spread);
    w_.tensor(name, std::move(dims), type, tiny_encode(v, type));
  }

 private:
  void add(const std::string& name, std::vector<uint64_t> dims, float centre, float spread, bool is_matrix) {
    // An omitted tensor is neither written nor placed, so it is also absent from the layout list.
    if (s_.omit.count(name) != 0) return;
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    // A type named for the tensor applies to vectors too (a quantized
    // router, say); matrix_type only to matrices.
    const auto named = s_.tensor_types.find(name);
    // A vector gets a type only through tensor_types; a matrix falls back to matrix_type. If that
    // type's block is 32 and dims[0] is 48, the tensor stays type 0.
    const bool typed = is_matrix || named != s_.tensor_types.end();
    const uint32_t wanted = named != s_.tensor_types.end() ? named->second : s_.matrix_type;
    uint32_t type = 0;
    if (typed && dims[0] % tiny_type_block(wanted) == 0) type = wanted;
    if (layout_ != nullptr) return place(name, std::move(dims), type, centre, spread);
    // The values are derived from the name and the spec's seed, so the same spec writes the same
    // bytes.
    w_.tensor(name, dims, type, tiny_encode(tiny_values(name, count, centre, spread, s_.seed), type));
  }

  // Byte size is count / block_values * block_bytes; add and values pick a type only when dims[0]
  // is a multiple of its block. next_ then rounds up: with an alignment of 32, a 100-byte tensor
  // at 0 moves next_ to 128.
  void place(const std::string& name, std::vector<uint64_t> dims, uint32_t type, float centre, float spread) {
    uint64_t count = 1;
    for (uint64_t d : dims) count *= d;
    const v2::GgmlTypeTraits* t = v2::ggml_type_traits(static_cast<int32_t>(type));
    const uint64_t bytes = count / t->block_values * t->block_bytes;
    layout_->push_back({name, dims, type, centre, spread, bytes, next_});
    // The tensor is added with no data at the recorded offset. tiny_bailing_layout gives the
    // writer the same alignment, so these offsets match the file.
    w_.tensor(name, std::move(dims), type, {}, next_);
    next_ = (next_ + bytes + kTinyLayoutAlignment - 1) / kTinyLayoutAlignment * kTinyLayoutAlignment;
  }

  const TinyBailingSpec& s_;
  GgufWriter& w_;
  std::vector<TinyTensorLayout>* layout_;
  uint64_t next_ = 0;
};

// Spread 1/sqrt(n): a fan-in of 64 gives 0.125.
float fan_in(uint64_t n) { return 1.0f / std::sqrt(static_cast<float>(n)); }

// Both layouts describe the same KDA mixer. C is heads * kda_head_dim, and converter_layout
// changes only the names and the convolution shapes ({conv,1,C,1} instead of {conv,C}).
void add_kda(BailingBuilder& b, const TinyBailingSpec& s, const std::string& p) {
  const uint64_t H = s.hidden, C = uint64_t{s.heads} * s.kda_head_dim;
  const bool conv = s.converter_layout;
  b.matrix(p + (conv ? "attn_q.weight" : "ssm_q.weight"), {H, C}, fan_in(H));
  b.matrix(p + (conv ? "attn_k.weight" : "ssm_k.weight"), {H, C}, fan_in(H));
  b.matrix(p + (conv ? "attn_v.weight" : "ssm_v.weight"), {H, C}, fan_in(H));
  b.matrix(p + (conv ? "attn_output.weight" : "ssm_out.weight"), {C, H}, fan_in(C));
  for (const char* m : {"q", "k", "v"}) {
    const std::string name = conv ? p + "ssm_conv1d_" + m + ".weight" : p + "ssm_" + m + "_conv1d.weight";
    b.vector(name, conv ? std::vector<uint64_t>{s.conv, 1, C, 1} : std::vector<uint64_t>{s.conv, C}, 0.0f, 0.5f);
  }
  b.matrix(p + (conv ? "ssm_f_a.weight" : "ssm_f.weight"), {H, C}, fan_in(H));
  b.matrix(p + (conv ? "ssm_g_a.weight" : "ssm_g.weight"), {H, C}, fan_in(H));
  b.matrix(p + (conv ? "ssm_beta.weight" : "ssm_b.weight"), {H, s.heads}, fan_in(H));
  // The safe gate shifts the dt bias centre from 0.5 to -1.5 and widens its spread from 0.5 to
  // 1.0.
  b.vector(p + "ssm_dt.bias", {C}, s.safe_gate ? -1.5f : 0.5f, s.safe_gate ? 1.0f : 0.5f);
  b.vector(p + "ssm_norm.weight", {s.kda_head_dim}, 1.0f, 0.1f);
}

// A q_lora of 0 gives one Q projection; otherwise a low-rank pair with a norm between them. The
// kv_a projection outputs kv_lora + qk_rope columns.
void add_mla(BailingBuilder& b, const TinyBailingSpec& s, const std::string& p) {
  const uint64_t H = s.hidden, heads = s.heads, qk = uint64_t{s.qk_nope} + s.qk_rope;
  if (s.q_lora == 0) {
    b.matrix(p + "attn_q.weight", {H, heads * qk}, fan_in(H));
  } else {
    b.matrix(p + "attn_q_a.weight", {H, s.q_lora}, fan_in(H));
    b.vector(p + "attn_q_a_norm.weight", {s.q_lora}, 1.0f, 0.1f);
    b.matrix(p + "attn_q_b.weight", {s.q_lora, heads * qk}, fan_in(s.q_lora));
  }
  b.matrix(p + "attn_kv_a_mqa.weight", {H, uint64_t{s.kv_lora} + s.qk_rope}, fan_in(H));
  b.vector(p + "attn_kv_a_norm.weight", {s.kv_lora}, 1.0f, 0.1f);
  // The converter layout splits the KV up-projection into per-head K and V stacks; otherwise one
  // matrix holds heads * (qk_nope + v_head) rows.
  if (s.converter_layout) {
    b.matrix(p + "attn_k_b.weight", {s.qk_nope, s.kv_lora, heads}, fan_in(s.kv_lora));
    b.matrix(p + "attn_v_b.weight", {s.kv_lora, s.v_head, heads}, fan_in(s.kv_lora));
  } else {
    b.matrix(p + "attn_kv_b.weight", {s.kv_lora, heads * (uint64_t{s.qk_nope} + s.v_head)}, fan_in(s.kv_lora));
  }
  b.matrix(p + "attn_gate.weight", {H, heads}, fan_in(H));
  b.matrix(p + "attn_output.weight", {heads * s.v_head, H}, fan_in(heads * s.v_head));
}

void add_ffn(BailingBuilder& b, const TinyBailingSpec& s, const std::string& p, bool experts) {
  const uint64_t H = s.hidden;
  // A dense FFN uses the plain ffn width. The up projection's spread is twice the fan-in value, in
  // both the dense and the expert branches.
  if (!experts) {
    b.matrix(p + "ffn_gate.weight", {H, s.ffn}, fan_in(H));
    b.matrix(p + "ffn_up.weight", {H, s.ffn}, 2.0f * fan_in(H));
    b.matrix(p + "ffn_down.weight", {s.ffn, H}, fan_in(s.ffn));
    return;
  }
  const uint64_t E = s.experts, F = s.expert_ffn;
  b.vector(p + "ffn_gate_inp.weight", {H, E}, 0.0f, 0.3f);
  b.vector(p + "exp_probs_b.bias", {E}, 0.0f, 0.05f);
  b.matrix(p + "ffn_gate_exps.weight", {H, F, E}, fan_in(H));
  b.matrix(p + "ffn_up_exps.weight", {H, F, E}, 2.0f * fan_in(H));
  b.matrix(p + "ffn_down_exps.weight", {F, H, E}, fan_in(F));
  if (s.shared_expert) {
    b.matrix(p + "ffn_gate_shexp.weight", {H, s.shared_ffn}, fan_in(H));
    b.matrix(p + "ffn_up_shexp.weight", {H, s.shared_ffn}, 2.0f * fan_in(H));
    b.matrix(p + "ffn_down_shexp.weight", {s.shared_ffn, H}, fan_in(s.shared_ffn));
  }
}

}  // namespace

// The interval check comes first, so an interval of 0 makes every layer MLA and never reaches the
// modulo. With 5 layers and interval 2, layers 1 and 3 match the interval, layer 4 is at or past 5
// - 1 = 4, and layers 0 and 2 are KDA.
bool tiny_bailing_is_mla(uint32_t layer, uint32_t layers, uint32_t interval) {
  return interval == 0 || (layer + 1) % interval == 0 || layer >= layers - (layers % interval);
}

namespace {

GgufWriter bailing_writer(const TinyBailingSpec& s, std::vector<TinyTensorLayout>* layout) {
  GgufWriter w;
  const std::string a = "bailingmoe3.";
  // The MTP draft block is appended after the last layer, and block_count includes it.
  const uint32_t blocks = s.layers + (s.mtp ? 1 : 0);
  w.str("general.architecture", "bailingmoe3")
      .u32(a + "block_count", blocks)
      .u32(a + "context_length", 4096)
      .u32(a + "embedding_length", s.hidden)
      .u32(a + "feed_forward_length", s.ffn)
      .u32(a + "attention.head_count", s.heads)
      .f32(a + "rope.freq_base", s.rope_theta)
      .f32(a + "attention.layer_norm_rms_epsilon", s.epsilon)
      .u32(a + "ssm.conv_kernel", s.conv)
      .u32(a + "kda.head_dim", s.kda_head_dim)
      .u32(a + "attention.kv_lora_rank", s.kv_lora)
      .u32(a + "rope.dimension_count", s.qk_rope)
      .u32(a + "attention.key_length", s.kv_lora + s.qk_rope)
      .u32(a + "attention.key_length_mla", s.qk_nope + s.qk_rope)
      .u32(a + "attention.value_length_mla", s.v_head)
      .u32(a + "leading_dense_block_count", s.leading_dense);
  if (s.q_lora != 0) w.u32(a + "attention.q_lora_rank", s.q_lora);
  // The attention pattern is given either as one interval key or as a per-block head_count_kv
  // list, with 1 for MLA and draft blocks and 0 for KDA blocks.
  if (s.interval_key) {
    w.u32(a + "full_attention_interval", s.interval);
  } else {
    std::vector<uint32_t> kv;
    for (uint32_t i = 0; i < blocks; ++i) kv.push_back(i >= s.layers || tiny_bailing_is_mla(i, s.layers, s.interval) ? 1 : 0);
    w.u32s(a + "attention.head_count_kv", kv);
  }
  if (s.gate_keys) w.boolean(a + "kda.safe_gate", s.safe_gate).f32(a + "kda.gate_lower_bound", s.gate_lower_bound);
  if (s.experts != 0) {
    w.u32(a + "expert_count", s.experts)
        .u32(a + "expert_used_count", s.experts_used)
        .u32(a + "expert_group_count", s.groups)
        .u32(a + "expert_group_used_count", s.groups_used)
        .u32(a + "expert_feed_forward_length", s.expert_ffn)
        .f32(a + "expert_weights_scale", s.weights_scale)
        .boolean(a + "expert_weights_norm", s.weights_norm)
        .u32(a + "expert_gating_func", 2);
    if (s.shared_expert) {
      w.u32(a + "expert_shared_feed_forward_length", s.shared_ffn).u32(a + "expert_shared_count", 1);
    }
  }
  if (!s.clamp_exp.empty()) w.f32s(a + "swiglu_clamp_exp", s.clamp_exp);
  if (!s.clamp_shexp.empty()) w.f32s(a + "swiglu_clamp_shexp", s.clamp_shexp);
  if (s.mtp) w.u32(a + "nextn_predict_layers", 1);
  // The vocabulary is tokens "t0" to "t(vocab-1)".
  std::vector<std::string> tokens;
  for (uint32_t i = 0; i < s.vocab; ++i) tokens.push_back("t" + std::to_string(i));
  w.str("tokenizer.ggml.model", "gpt2").strs("tokenizer.ggml.tokens", tokens);

  BailingBuilder b(s, w, layout);
  const uint64_t H = s.hidden;
  b.matrix("token_embd.weight", {H, s.vocab}, 1.0f);
  b.vector("output_norm.weight", {H}, 1.0f, 0.1f);
  b.matrix("output.weight", {H, s.vocab}, 2.0f * fan_in(H));
  for (uint32_t i = 0; i < blocks; ++i) {
    const std::string p = "blk." + std::to_string(i) + ".";
    const bool draft = i >= s.layers;
    b.vector(p + "attn_norm.weight", {H}, 1.0f, 0.1f);
    b.vector(p + "ffn_norm.weight", {H}, 1.0f, 0.1f);
    // Draft blocks always use MLA, whatever the interval says.
    if (draft || tiny_bailing_is_mla(i, s.layers, s.interval)) {
      add_mla(b, s, p);
    } else {
      add_kda(b, s, p);
      // exp(A_log), as every GGUF file holds it: in [0.1, 1] for the
      // unbounded gate, in [1, 3] for the bounded one.
      const std::string a_name = p + "ssm_a";
      // omit is checked here because values() does not check it. In layout mode no values are
      // generated; only the range is recorded.
      if (s.omit.count(a_name) == 0) {
        const float centre = s.safe_gate ? 2.0f : 0.55f, spread = s.safe_gate ? 1.0f : 0.45f;
        b.values(a_name, s.converter_layout ? std::vector<uint64_t>{1, s.heads} : std::vector<uint64_t>{s.heads},
                 layout != nullptr ? std::vector<float>{} : tiny_values(a_name, s.heads, centre, spread, s.seed),
                 centre, spread);
      }
    }
    // A block gets routed experts only when the spec has experts and the block is the draft block
    // or lies past the leading dense blocks.
    add_ffn(b, s, p, s.experts != 0 && (draft || i >= s.leading_dense));
    if (draft) {
      b.matrix(p + "nextn.eh_proj.weight", {2 * H, H}, fan_in(2 * H));
      b.vector(p + "nextn.enorm.weight", {H}, 1.0f, 0.1f);
      b.vector(p + "nextn.hnorm.weight", {H}, 1.0f, 0.1f);
      b.vector(p + "layer_output_norm.weight", {H}, 1.0f, 0.1f);
    }
  }
  return w;
}

}  // namespace

GgufWriter tiny_bailing_writer(const TinyBailingSpec& spec) { return bailing_writer(spec, nullptr); }

GgufWriter tiny_bailing_layout(const TinyBailingSpec& spec, std::vector<TinyTensorLayout>& layout) {
  // The list is cleared first, so it holds exactly this model's tensors in the order they were
  // added.
  layout.clear();
  GgufWriter w = bailing_writer(spec, &layout);
  w.alignment(static_cast<uint32_t>(kTinyLayoutAlignment));
  return w;
}

std::string write_tiny_bailing(const TinyBailingSpec& spec, const std::string& file_name) {
  // The file goes into a fresh temporary folder, which is removed at process exit.
  const std::string path = temp_dir() + "/" + file_name;
  tiny_bailing_writer(spec).write(path);
  return path;
}

}  // namespace tembrisol::test
