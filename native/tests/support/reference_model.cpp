/*
 * Builds a fully decoded, shape-checked float copy of a model's weights so that tests can run a
 * scalar reference forward pass against it. load_reference_model maps the architecture string to a
 * RefFamily and decodes the token embedding, which fixes ref.hidden. It then runs one family
 * loader that walks the "blk.N." tensors. Every tensor goes through find and decode into a
 * RefMatrix and is checked with expect_shape or expect_size. A missing required tensor or any
 * mismatch throws std::runtime_error through fail, while the optional_* helpers return an empty
 * result for an absent tensor. The draft-head loaders run last because they read ref.final_norm or
 * ref.streams, which earlier steps set.
 */
#include "support/reference_model.h"

#include <algorithm>
#include <stdexcept>

#include "quant/ggml_types.h"
#include "quant/row_kernels.h"
#include "runtime/layer_window.h"

namespace tembrisol::test {
namespace {

using v2::GgmlType;
using v2::TensorRecord;

// Every loader error passes through here, so each message carries the same "reference model: "
// prefix and the same exception type, and a test can catch both uniformly.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error("reference model: " + text); }

// A linear scan over the tensor list. If two records share a name, the first one wins. nullptr is
// the only signal of absence, and the optional loaders and the presence-based layer choices below
// rely on it.
const TensorRecord* find(const TembrisolV2Model& model, const std::string& name) {
  for (const TensorRecord& t : model.tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Every element of the tensor, row by row through the scalar host decoder.
RefMatrix decode(const TembrisolV2Model& model, const TensorRecord& t) {
  // dims[0] is the innermost (column) extent, dims[1] the rows and dims[2] a stack count such as
  // experts. A 1-D tensor becomes one row with count 1.
  if (t.dims.empty() || t.dims.size() > 3) fail(t.name + " has an unexpected dimension count");
  RefMatrix m;
  m.cols = t.dims[0];
  m.rows = t.dims.size() > 1 ? t.dims[1] : 1;
  m.count = t.dims.size() > 2 ? t.dims[2] : 1;
  const v2::GgmlTypeTraits* traits = v2::ggml_type_traits(t.type);
  // block_values is the divisor in the next checks, so a zero value must be rejected here before
  // any division happens.
  if (traits == nullptr || traits->block_values == 0) fail(t.name + " has an unknown type");
  if (m.cols == 0 || m.cols % traits->block_values != 0) fail(t.name + " rows are not whole blocks");
  // Worked example: if a type packs 32 values into 18 bytes, dims {64, 8, 4} give row_bytes = 64 /
  // 32 * 18 = 36 and rows = 32. The tensor then needs at least 1152 bytes.
  const uint64_t row_bytes = m.cols / traits->block_values * traits->block_bytes;
  const uint64_t rows = m.rows * m.count;
  // A tensor larger than its dimensions is accepted, and only the leading rows * row_bytes bytes
  // are read. A zero row count is rejected so that callers never get an empty matrix back from a
  // tensor that exists.
  if (rows == 0 || row_bytes * rows > t.size) fail(t.name + " is shorter than its dimensions");
  m.values.resize(rows * m.cols);
  const uint8_t* data = v2::tensor_data(model, t);
  // Stacked matrices are stored as rows * count consecutive rows, so expert e's row r sits at flat
  // row e * m.rows + r in values.
  for (uint64_t r = 0; r < rows; ++r) {
    // The row index is passed instead of a pointer offset, so the decoder locates each row itself
    // from data and the type. The output lands densely at r * cols.
    v2::decode_row_scalar(data, t.type, static_cast<int32_t>(m.cols), r, m.values.data() + r * m.cols);
  }
  return m;
}

// This is the required-tensor path: an absent name fails the whole load instead of yielding an
// empty matrix.
RefMatrix matrix(const TembrisolV2Model& model, const std::string& name) {
  const TensorRecord* t = find(model, name);
  if (t == nullptr) fail(name + " is missing");
  return decode(model, *t);
}

// Absence is reported as a default RefMatrix, and callers test it with empty(). A tensor that is
// present but malformed still fails inside decode.
RefMatrix optional_matrix(const TembrisolV2Model& model, const std::string& name) {
  const TensorRecord* t = find(model, name);
  return t == nullptr ? RefMatrix{} : decode(model, *t);
}

// Flattens the tensor whatever its dimension count. Rows and stack count are dropped, so callers
// check the length with expect_size.
std::vector<float> vector(const TembrisolV2Model& model, const std::string& name) {
  return matrix(model, name).values;
}

std::vector<float> optional_vector(const TembrisolV2Model& model, const std::string& name) {
  return optional_matrix(model, name).values;
}

// The first value of an optional scalar tensor, 1 when absent.
float scalar_or_one(const TembrisolV2Model& model, const std::string& name) {
  const std::vector<float> v = optional_vector(model, name);
  return v.empty() ? 1.0f : v[0];
}

// One value per expert from a per-expert scale tensor (expert e's slice
// starts at e / experts of the tensor); empty when absent.
std::vector<float> expert_scales(const TembrisolV2Model& model, const std::string& name, int experts) {
  // An absent tensor gives an empty vector, and callers treat empty as "no per-expert scale".
  const std::vector<float> v = optional_vector(model, name);
  if (v.empty()) return v;
  // This check also keeps the stride below exact. experts comes from the router row count, which
  // load_moe has already validated as positive.
  if (v.size() % static_cast<size_t>(experts) != 0) fail(name + " does not hold one slice per expert");
  std::vector<float> out(static_cast<size_t>(experts));
  // Only the first value of each slice is taken. For example, 8 values over 4 experts give a
  // stride of 2 and read indices 0, 2, 4 and 6.
  for (int e = 0; e < experts; ++e) out[static_cast<size_t>(e)] = v[static_cast<size_t>(e) * (v.size() / experts)];
  return out;
}

// The stack count is not compared, so the routed-expert stacks are checked field by field in
// load_moe and load_gemma4 instead.
void expect_shape(const RefMatrix& m, uint64_t cols, uint64_t rows, const std::string& name) {
  if (m.cols != cols || m.rows != rows) {
    fail(name + " is " + std::to_string(m.cols) + " x " + std::to_string(m.rows) + ", expected " +
         std::to_string(cols) + " x " + std::to_string(rows));
  }
}

void expect_size(const std::vector<float>& v, uint64_t n, const std::string& name) {
  if (v.size() != n) fail(name + " holds " + std::to_string(v.size()) + " values, expected " + std::to_string(n));
}

// A gated attention layer: the query projection holds a query half and a gate half per head. The
// window passes through untouched, and 0 is used by callers for full-context layers.
RefAttention load_attention(const TembrisolV2Model& model, const std::string& p, uint32_t window, int hidden) {
  const v2::ArchConfig& c = model.config;
  RefAttention a;
  a.heads = static_cast<int>(c.head_count);
  a.kv_heads = static_cast<int>(c.head_count_kv);
  // Grouped-query attention needs each kv head to serve a whole number of query heads. The check
  // also keeps the divisions below off zero.
  if (a.heads <= 0 || a.kv_heads <= 0 || a.heads % a.kv_heads != 0) fail("attention head counts are unusable");
  a.q = matrix(model, p + "attn_q.weight");
  a.k = matrix(model, p + "attn_k.weight");
  a.v = matrix(model, p + "attn_v.weight");
  a.o = matrix(model, p + "attn_output.weight");
  a.q_norm = vector(model, p + "attn_q_norm.weight");
  a.k_norm = vector(model, p + "attn_k_norm.weight");
  // head_dim is inferred from the key projection, not read from the config. For example, 512 key
  // rows with 2 kv heads give 256, and the query projection must then have 2 * 256 * heads rows.
  a.head_dim = static_cast<int>(a.k.rows) / a.kv_heads;
  const uint64_t d = static_cast<uint64_t>(a.head_dim);
  expect_shape(a.q, hidden, 2 * d * a.heads, p + "attn_q.weight (query and gate rows per head)");
  expect_shape(a.k, hidden, d * a.kv_heads, p + "attn_k.weight");
  expect_shape(a.v, hidden, d * a.kv_heads, p + "attn_v.weight");
  expect_shape(a.o, d * a.heads, hidden, p + "attn_output.weight");
  expect_size(a.q_norm, d, p + "attn_q_norm.weight");
  expect_size(a.k_norm, d, p + "attn_k_norm.weight");
  // A zero rope_dimension_count means "rotate the whole head", and a larger value is clamped to
  // head_dim so the rotation never runs past the head.
  a.rope_dims = std::min(c.rope_dimension_count != 0 ? static_cast<int>(c.rope_dimension_count) : a.head_dim,
                         a.head_dim);
  // A zero base means the key is absent, and the default base is then used.
  a.theta = c.rope_freq_base != 0.0f ? c.rope_freq_base : 1000000.0;
  a.window = window;
  a.sections = c.rope_dimension_sections;
  return a;
}

// A delta-style recurrent layer. Its geometry is derived from the tensors themselves: the ssm_a
// length gives the value heads and the ssm_norm length gives the per-head width.
RefDelta load_delta(const TembrisolV2Model& model, const std::string& p, int hidden) {
  RefDelta d;
  d.qkv = matrix(model, p + "attn_qkv.weight");
  d.z = matrix(model, p + "attn_gate.weight");
  d.out = matrix(model, p + "ssm_out.weight");
  d.alpha = matrix(model, p + "ssm_alpha.weight");
  d.beta = matrix(model, p + "ssm_beta.weight");
  // conv is kept only as flat values plus the kernel width taken from its columns, so the channel
  // count is checked against conv before it goes out of scope.
  const RefMatrix conv = matrix(model, p + "ssm_conv1d.weight");
  d.conv = conv.values;
  d.conv_kernel = static_cast<int>(conv.cols);
  d.dt_bias = vector(model, p + "ssm_dt.bias");
  d.a = vector(model, p + "ssm_a");
  d.norm = vector(model, p + "ssm_norm.weight");
  d.value_heads = static_cast<int>(d.a.size());
  d.head_dim = static_cast<int>(d.norm.size());
  d.channels = static_cast<int>(d.qkv.rows);
  const int value_width = d.value_heads * d.head_dim;
  // qkv rows are split into values and then equal query and key halves. Example: 32 value heads of
  // width 128 give value_width 4096, and 8192 channels leave 4096 rows, which makes 4096 / 256 =
  // 16 key heads.
  if (d.head_dim == 0 || (d.channels - value_width) <= 0 || (d.channels - value_width) % (2 * d.head_dim) != 0) {
    fail(p + "attn_qkv.weight rows do not split into queries, keys and values");
  }
  d.key_heads = (d.channels - value_width) / (2 * d.head_dim);
  // Each key head must serve a whole number of value heads, here 32 / 16 = 2.
  if (d.value_heads % d.key_heads != 0) fail(p + "value heads are not a multiple of key heads");
  expect_shape(d.qkv, hidden, d.channels, p + "attn_qkv.weight");
  expect_shape(d.z, hidden, value_width, p + "attn_gate.weight");
  expect_shape(d.alpha, hidden, d.value_heads, p + "ssm_alpha.weight");
  expect_shape(d.beta, hidden, d.value_heads, p + "ssm_beta.weight");
  expect_shape(d.out, value_width, hidden, p + "ssm_out.weight");
  expect_shape(conv, d.conv_kernel, d.channels, p + "ssm_conv1d.weight");
  expect_size(d.dt_bias, d.value_heads, p + "ssm_dt.bias");
  return d;
}

// Routed experts plus a shared expert. The sigmoid routers of Laguna and
// V2-Avoziri rank with exp_probs_b.bias (when present) and their shared
// expert has no gate vector.
RefFfn load_moe(const TembrisolV2Model& model, const std::string& p, int hidden, bool sigmoid_router = false) {
  RefFfn f;
  f.dense = false;
  f.sigmoid_router = sigmoid_router;
  f.router = matrix(model, p + "ffn_gate_inp.weight");
  f.experts = static_cast<int>(f.router.rows);
  f.used = static_cast<int>(model.config.expert_used_count);
  // Top-k selection needs 1 <= used <= experts. A zero or over-large config value is rejected here
  // and does not reach the forward pass.
  if (f.used <= 0 || f.used > f.experts) fail("expert_used_count does not fit the expert count");
  expect_shape(f.router, hidden, f.experts, p + "ffn_gate_inp.weight");
  f.gate_exps = matrix(model, p + "ffn_gate_exps.weight");
  f.up_exps = matrix(model, p + "ffn_up_exps.weight");
  f.down_exps = matrix(model, p + "ffn_down_exps.weight");
  // The gate stack's row count is the per-expert intermediate width, and the up and down stacks
  // must agree with it.
  const uint64_t width = f.gate_exps.rows;
  for (const RefMatrix* m : {&f.gate_exps, &f.up_exps}) {
    if (m->cols != static_cast<uint64_t>(hidden) || m->rows != width || m->count != static_cast<uint64_t>(f.experts)) {
      fail(p + "routed gate and up experts disagree with the router");
    }
  }
  if (f.down_exps.cols != width || f.down_exps.rows != static_cast<uint64_t>(hidden) ||
      f.down_exps.count != static_cast<uint64_t>(f.experts)) {
    fail(p + "ffn_down_exps.weight disagrees with the gate experts");
  }
  // Each of the three scales is optional. An absent one stays empty, and a present one is reduced
  // to one value per expert.
  f.gate_scale = expert_scales(model, p + "ffn_gate_exps.scale", f.experts);
  f.up_scale = expert_scales(model, p + "ffn_up_exps.scale", f.experts);
  f.down_scale = expert_scales(model, p + "ffn_down_exps.scale", f.experts);
  f.shared_gate = matrix(model, p + "ffn_gate_shexp.weight");
  f.shared_up = matrix(model, p + "ffn_up_shexp.weight");
  f.shared_down = matrix(model, p + "ffn_down_shexp.weight");
  // Only the up and down matrices are compared against the shared gate's row count; that row count
  // is the shared expert's intermediate width.
  expect_shape(f.shared_up, hidden, f.shared_gate.rows, p + "ffn_up_shexp.weight");
  expect_shape(f.shared_down, f.shared_gate.rows, hidden, p + "ffn_down_shexp.weight");
  // The two router styles differ in what they require. The sigmoid path may carry a per-expert
  // ranking bias and takes normalisation and scale from the config, while the other path must have
  // a hidden-length shared-expert gate vector.
  if (sigmoid_router) {
    f.router_bias = optional_vector(model, p + "exp_probs_b.bias");
    // The bias is optional here. load_laguna separately fails when its MoE layers lack one.
    if (!f.router_bias.empty()) expect_size(f.router_bias, f.experts, p + "exp_probs_b.bias");
    f.normalize = model.config.expert_weights_norm != 0;
    f.weight_scale = model.config.expert_weights_scale;
  } else {
    f.shared_gate_vector = vector(model, p + "ffn_gate_inp_shexp.weight");
    expect_size(f.shared_gate_vector, hidden, p + "ffn_gate_inp_shexp.weight");
  }
  // Shared-expert scales default to 1 when absent, so multiplying by them always leaves the
  // weights unchanged in that case.
  f.shared_gate_scale = scalar_or_one(model, p + "ffn_gate_shexp.scale");
  f.shared_up_scale = scalar_or_one(model, p + "ffn_up_shexp.scale");
  f.shared_down_scale = scalar_or_one(model, p + "ffn_down_shexp.scale");
  return f;
}

// A plain gated FFN. The gate's row count is the intermediate width, and up and down must match
// it.
RefFfn load_dense(const TembrisolV2Model& model, const std::string& p, int hidden) {
  RefFfn f;
  f.gate = matrix(model, p + "ffn_gate.weight");
  f.up = matrix(model, p + "ffn_up.weight");
  f.down = matrix(model, p + "ffn_down.weight");
  expect_shape(f.gate, hidden, f.gate.rows, p + "ffn_gate.weight");
  expect_shape(f.up, hidden, f.gate.rows, p + "ffn_up.weight");
  expect_shape(f.down, f.gate.rows, hidden, p + "ffn_down.weight");
  return f;
}

RefHyperMix load_mix(const TembrisolV2Model& model, const std::string& norm, const std::string& down,
                     const std::string& up, const std::string& inject, int wide) {
  RefHyperMix m;
  m.norm = vector(model, norm);
  m.down = matrix(model, down);
  m.up = matrix(model, up);
  expect_size(m.norm, wide, norm);
  expect_shape(m.down, wide, m.down.rows, down);
  expect_shape(m.up, m.down.rows, wide, up);
  if (!inject.empty()) m.inject = matrix(model, inject);
  return m;
}

// The layer kind is chosen by tensor presence: an attn_q.weight marks an attention layer and any
// other layer is a delta layer. Likewise, an ffn_gate.weight marks a dense FFN and anything else
// is a MoE.
void load_qwen_layers(const TembrisolV2Model& model, ReferenceModel& ref) {
  for (uint32_t n = 0; n < model.config.block_count; ++n) {
    const std::string p = "blk." + std::to_string(n) + ".";
    RefLayer layer;
    layer.attention = find(model, p + "attn_q.weight") != nullptr;
    layer.attn_norm = vector(model, p + "attn_norm.weight");
    layer.post_attention_norm = vector(model, p + "post_attention_norm.weight");
    expect_size(layer.attn_norm, ref.hidden, p + "attn_norm.weight");
    expect_size(layer.post_attention_norm, ref.hidden, p + "post_attention_norm.weight");
    if (layer.attention) {
      // The window comes from v2::layer_attention_window for each layer, so a single model can mix
      // windowed and full-context layers.
      layer.attn = load_attention(model, p, v2::layer_attention_window(model, n), ref.hidden);
    } else {
      layer.delta = load_delta(model, p, ref.hidden);
    }
    layer.ffn = find(model, p + "ffn_gate.weight") != nullptr ? load_dense(model, p, ref.hidden)
                                                               : load_moe(model, p, ref.hidden);
    ref.layers.push_back(std::move(layer));
  }
}

void load_qwen4exp(const TembrisolV2Model& model, ReferenceModel& ref) {
  const v2::ArchConfig& c = model.config;
  // The stream count multiplies the hidden width to give the wide vector that every mixer and PLE
  // tensor is sized against.
  ref.streams = static_cast<int>(c.hyper_connection_count);
  if (ref.streams <= 0) fail("qwen4exp model without hyper_connection.count");
  const int wide = ref.streams * ref.hidden;
  // The output mixer has no inject matrix, which is why an empty name is passed here.
  ref.hc_output = load_mix(model, "output_hc_norm.weight", "output_hc_down.weight", "output_hc_up.weight", "", wide);
  // Per-layer embeddings are enabled only when the config lists PLE layers. The table and its keys
  // are then required in full.
  const bool ple = !c.ple_layers.empty();
  if (ple) {
    RefPleTable& t = ref.ple;
    t.rows = matrix(model, "per_layer_token_embd.weight");
    t.heads_per_ngram = static_cast<int>(c.ple_heads_per_ngram);
    t.ngram = static_cast<int>(c.ple_ngram_size);
    t.eos = static_cast<uint32_t>(c.ple_eos_token_id);
    t.dilation = c.ple_ngram_size != 0 ? static_cast<int>(c.ple_ngram_size) : 1;
    // staged counts the embedding heads across the n-gram orders after the first. For example, 4
    // heads per n-gram with n-gram size 3 give 4 * 2 = 8 heads. An n-gram size of 0 or 1 gives 0,
    // which fails below.
    const size_t staged = static_cast<size_t>(t.heads_per_ngram) * static_cast<size_t>(std::max(t.ngram - 1, 0));
    if (staged == 0 || c.ple_layer_multipliers.size() < 3 || c.ple_head_offsets.size() < staged ||
        c.ple_head_vocab_sizes.size() < staged) {
      fail("qwen4exp PLE keys are incomplete");
    }
    // The staged heads are concatenated to the hidden width. With 8 heads and hidden 1024, the
    // table must have 128 columns.
    if (staged * t.rows.cols != static_cast<size_t>(ref.hidden)) fail("qwen4exp PLE rows do not fill the hidden width");
    for (size_t i = 0; i < 3; ++i) t.multipliers[i] = c.ple_layer_multipliers[i];
    // Only the first staged offsets and sizes are kept, so longer config arrays are accepted and
    // truncated.
    t.offsets.assign(c.ple_head_offsets.begin(), c.ple_head_offsets.begin() + static_cast<std::ptrdiff_t>(staged));
    t.sizes.assign(c.ple_head_vocab_sizes.begin(), c.ple_head_vocab_sizes.begin() + static_cast<std::ptrdiff_t>(staged));
    // A zero head vocabulary size is rejected here so the forward pass never has to handle an
    // empty head.
    for (uint64_t s : t.sizes) {
      if (s == 0) fail("qwen4exp PLE head vocabulary size is 0");
    }
  }
  for (uint32_t n = 0; n < c.block_count; ++n) {
    const std::string p = "blk." + std::to_string(n) + ".";
    RefLayer layer;
    layer.attention = find(model, p + "attn_q.weight") != nullptr;
    // Every qwen4exp attention layer sees all earlier positions.
    if (layer.attention) {
      layer.attn = load_attention(model, p, 0, ref.hidden);
    } else {
      layer.delta = load_delta(model, p, ref.hidden);
    }
    // The indexer is optional for each attention layer and is detected by its q projection. Once
    // that projection exists, the rest of the indexer tensors are required.
    if (layer.attention && find(model, p + "indexer.q_proj.weight") != nullptr) {
      RefIndexer& x = layer.indexer;
      x.heads = static_cast<int>(c.indexer_head_count);
      x.key = static_cast<int>(c.indexer_key_length);
      // A layer beyond the end of compress_ratios gets a ratio of 0.
      x.ratio = n < c.compress_ratios.size() ? c.compress_ratios[n] : 0;
      x.top_k = c.indexer_top_k;
      x.q = matrix(model, p + "indexer.q_proj.weight");
      x.k = matrix(model, p + "indexer.k_proj.weight");
      x.q_norm = vector(model, p + "indexer.q_norm.weight");
      x.k_norm = vector(model, p + "indexer.k_norm.weight");
      // The query projection holds one key-length row block per indexer head, while the key
      // projection holds a single shared block.
      expect_shape(x.q, ref.hidden, static_cast<uint64_t>(x.heads) * x.key, p + "indexer.q_proj.weight");
      expect_shape(x.k, ref.hidden, static_cast<uint64_t>(x.key), p + "indexer.k_proj.weight");
      expect_size(x.q_norm, static_cast<uint64_t>(x.key), p + "indexer.q_norm.weight");
      expect_size(x.k_norm, static_cast<uint64_t>(x.key), p + "indexer.k_norm.weight");
    }
    // Every qwen4exp layer is a MoE with the non-sigmoid router, so there is no dense-FFN branch
    // here.
    layer.ffn = load_moe(model, p, ref.hidden);
    // Both mixers pass an inject name, so every qwen4exp layer must carry hc_attn_inject.weight
    // and hc_ffn_inject.weight.
    layer.hc_attn = load_mix(model, p + "hc_attn_norm.weight", p + "hc_attn_down.weight", p + "hc_attn_up.weight",
                             p + "hc_attn_inject.weight", wide);
    layer.hc_ffn = load_mix(model, p + "hc_ffn_norm.weight", p + "hc_ffn_down.weight", p + "hc_ffn_up.weight",
                            p + "hc_ffn_inject.weight", wide);
    // Membership is an exact match of the block index against ple_layers.
    layer.has_ple = std::find(c.ple_layers.begin(), c.ple_layers.end(), n) != c.ple_layers.end();
    if (layer.has_ple) {
      RefPle& e = layer.ple;
      e.key = matrix(model, p + "ple_key.weight");
      e.value = matrix(model, p + "ple_value.weight");
      e.norm_key = vector(model, p + "ple_norm_key.weight");
      e.norm_query = vector(model, p + "ple_norm_query.weight");
      e.norm_conv = vector(model, p + "ple_norm_conv.weight");
      const RefMatrix conv = matrix(model, p + "ple_conv1d.weight");
      e.conv = conv.values;
      e.conv_kernel = static_cast<int>(conv.cols);
      // The PLE key projection maps hidden to the wide stream width, while the value projection
      // stays at hidden. The conv kernel width is free, but its rows and all three norms must be
      // wide.
      expect_shape(e.key, ref.hidden, wide, p + "ple_key.weight");
      expect_shape(e.value, ref.hidden, ref.hidden, p + "ple_value.weight");
      expect_shape(conv, conv.cols, wide, p + "ple_conv1d.weight");
      expect_size(e.norm_key, wide, p + "ple_norm_key.weight");
      expect_size(e.norm_query, wide, p + "ple_norm_query.weight");
      expect_size(e.norm_conv, wide, p + "ple_norm_conv.weight");
    }
    ref.layers.push_back(std::move(layer));
  }
}

void load_gemma4(const TembrisolV2Model& model, ReferenceModel& ref) {
  const v2::ArchConfig& c = model.config;
  // Loaded before the layer loop because every global layer checks its length against the rotary
  // width.
  ref.rope_freqs = optional_vector(model, "rope_freqs.weight");
  ref.logit_scale = c.logit_scale;
  ref.softcap = c.final_logit_softcapping;
  for (uint32_t n = 0; n < c.block_count; ++n) {
    const std::string p = "blk." + std::to_string(n) + ".";
    RefLayer layer;
    layer.attention = true;
    RefGemmaLayer& g = layer.gemma;
    // A non-zero window selects the *_swa config keys for head size, rotary width and base
    // throughout this layer.
    g.window = v2::layer_attention_window(model, n);
    const bool windowed = g.window != 0;
    g.heads = static_cast<int>(c.head_count);
    // Per-layer kv head counts override the global count only for layers the array covers.
    g.kv_heads = static_cast<int>(n < c.head_count_kv_per_layer.size() ? c.head_count_kv_per_layer[n]
                                                                        : c.head_count_kv);
    if (g.heads <= 0 || g.kv_heads <= 0 || g.heads % g.kv_heads != 0) fail(p + "head counts are unusable");
    const uint32_t key_length = windowed ? c.key_length_swa : c.key_length;
    const uint32_t rope_count = windowed ? c.rope_dimension_count_swa : c.rope_dimension_count;
    // Head size falls back to the rotary count when key_length is zero.
    g.head_dim = static_cast<int>(key_length != 0 ? key_length : rope_count);
    g.rope_dims = std::min(g.head_dim, rope_count != 0 ? static_cast<int>(rope_count) : g.head_dim);
    const float base = windowed ? c.rope_freq_base_swa : c.rope_freq_base;
    // The defaults differ by layer kind: 10000 for windowed layers and 1000000 for global ones.
    g.theta = base != 0.0f ? base : (windowed ? 10000.0 : 1000000.0);
    g.freq_factors = !windowed && !ref.rope_freqs.empty();
    // Frequency factors apply one per rotated pair, so the table needs at least rope_dims / 2
    // entries. For example, a rotary width of 128 needs 64 entries.
    if (g.freq_factors && ref.rope_freqs.size() < static_cast<size_t>(g.rope_dims / 2)) {
      fail("rope_freqs.weight is shorter than half the rotary width");
    }
    g.q = matrix(model, p + "attn_q.weight");
    g.k = matrix(model, p + "attn_k.weight");
    // When attn_v.weight is absent, values reuse a copy of the key projection, and the following
    // shape check then passes trivially.
    g.v = find(model, p + "attn_v.weight") != nullptr ? matrix(model, p + "attn_v.weight") : g.k;
    g.o = matrix(model, p + "attn_output.weight");
    const uint64_t d = static_cast<uint64_t>(g.head_dim);
    expect_shape(g.q, ref.hidden, d * g.heads, p + "attn_q.weight");
    expect_shape(g.k, ref.hidden, d * g.kv_heads, p + "attn_k.weight");
    expect_shape(g.v, ref.hidden, d * g.kv_heads, p + "attn_v.weight");
    expect_shape(g.o, d * g.heads, ref.hidden, p + "attn_output.weight");
    g.q_norm = vector(model, p + "attn_q_norm.weight");
    g.k_norm = vector(model, p + "attn_k_norm.weight");
    expect_size(g.q_norm, d, p + "attn_q_norm.weight");
    expect_size(g.k_norm, d, p + "attn_k_norm.weight");
    // Each pair maps a destination vector to its tensor name, so all eight per-layer vectors are
    // loaded and checked to the hidden length in one loop.
    const std::pair<std::vector<float>*, const char*> norms[] = {
        {&g.attn_norm, "attn_norm.weight"},         {&g.post_attention_norm, "post_attention_norm.weight"},
        {&g.ffn_norm, "ffn_norm.weight"},           {&g.post_ffw_norm_1, "post_ffw_norm_1.weight"},
        {&g.pre_ffw_norm_2, "pre_ffw_norm_2.weight"}, {&g.post_ffw_norm_2, "post_ffw_norm_2.weight"},
        {&g.post_ffw_norm, "post_ffw_norm.weight"},  {&g.router_scale, "ffn_gate_inp.scale"}};
    for (const auto& [target, name] : norms) {
      *target = vector(model, p + name);
      expect_size(*target, ref.hidden, p + name);
    }
    g.gate = matrix(model, p + "ffn_gate.weight");
    g.up = matrix(model, p + "ffn_up.weight");
    g.down = matrix(model, p + "ffn_down.weight");
    expect_shape(g.gate, ref.hidden, g.gate.rows, p + "ffn_gate.weight");
    expect_shape(g.up, ref.hidden, g.gate.rows, p + "ffn_up.weight");
    expect_shape(g.down, g.gate.rows, ref.hidden, p + "ffn_down.weight");
    g.router = matrix(model, p + "ffn_gate_inp.weight");
    // Expert counts go into layer.ffn and not into a RefFfn built by load_moe, because this family
    // stores its router and stacks in the gemma layer.
    const int experts = static_cast<int>(g.router.rows);
    layer.ffn.experts = experts;
    layer.ffn.used = static_cast<int>(c.expert_used_count);
    if (layer.ffn.used <= 0 || layer.ffn.used > experts) fail("expert_used_count does not fit the expert count");
    g.gate_up_exps = matrix(model, p + "ffn_gate_up_exps.weight");
    g.down_exps = matrix(model, p + "ffn_down_exps.weight");
    // Gate and up are fused in one stack, so half its rows is the per-expert width, which the down
    // stack's columns must match.
    const uint64_t width = g.gate_up_exps.rows / 2;
    if (g.gate_up_exps.cols != static_cast<uint64_t>(ref.hidden) || g.gate_up_exps.count != static_cast<uint64_t>(experts) ||
        g.down_exps.cols != width || g.down_exps.rows != static_cast<uint64_t>(ref.hidden) ||
        g.down_exps.count != static_cast<uint64_t>(experts)) {
      fail(p + "expert stacks disagree with the router");
    }
    g.down_exps_scale = vector(model, p + "ffn_down_exps.scale");
    expect_size(g.down_exps_scale, experts, p + "ffn_down_exps.scale");
    // Only the first value is used as the layer's output multiplier. at(0) throws if the decoded
    // vector is empty.
    g.layer_output_scale = vector(model, p + "layer_output_scale.weight").at(0);
    ref.layers.push_back(std::move(layer));
  }
}


// Projections, head norms and gate of a Laguna, Muse Glimmer or V2-Avoziri
// attention layer; heads, kv_heads and head_dim are set by the caller.
void load_family_projections(const TembrisolV2Model& model, const std::string& p, int hidden, bool norms,
                             RefFamilyAttention& a) {
  // The caller must fill heads, kv_heads and head_dim first; these checks guard the divisions and
  // the shape products below.
  if (a.heads <= 0 || a.kv_heads <= 0 || a.heads % a.kv_heads != 0 || a.head_dim <= 0) {
    fail(p + "attention geometry is unusable");
  }
  const uint64_t d = static_cast<uint64_t>(a.head_dim);
  a.q = matrix(model, p + "attn_q.weight");
  a.k = matrix(model, p + "attn_k.weight");
  a.o = matrix(model, p + "attn_output.weight");
  expect_shape(a.q, hidden, d * a.heads, p + "attn_q.weight");
  expect_shape(a.k, hidden, d * a.kv_heads, p + "attn_k.weight");
  expect_shape(a.o, d * a.heads, hidden, p + "attn_output.weight");
  // Layers with value experts get their values from the expert stack in load_k2_horizon, so
  // attn_v.weight is not required for them.
  if (!a.value_experts) {
    a.v = matrix(model, p + "attn_v.weight");
    expect_shape(a.v, hidden, d * a.kv_heads, p + "attn_v.weight");
  }
  // The norms flag lets a family whose layers carry no per-head q and k norms skip them; those
  // vectors then stay as default-constructed.
  if (norms) {
    a.q_norm = vector(model, p + "attn_q_norm.weight");
    a.k_norm = vector(model, p + "attn_k_norm.weight");
    expect_size(a.q_norm, d, p + "attn_q_norm.weight");
    expect_size(a.k_norm, d, p + "attn_k_norm.weight");
  }
}

// A required vector that must match the hidden width exactly.
std::vector<float> hidden_vector(const TembrisolV2Model& model, const std::string& name, int hidden) {
  std::vector<float> v = vector(model, name);
  expect_size(v, hidden, name);
  return v;
}

void load_laguna(const TembrisolV2Model& model, ReferenceModel& ref) {
  const v2::ArchConfig& c = model.config;
  // The head size is the same for every layer, with 128 used when key_length is zero.
  const int head_dim = static_cast<int>(c.key_length != 0 ? c.key_length : 128);
  for (uint32_t n = 0; n < c.block_count; ++n) {
    const std::string p = "blk." + std::to_string(n) + ".";
    RefLayer layer;
    layer.attention = true;
    RefFamilyAttention& a = layer.family;
    a.window = v2::layer_attention_window(model, n);
    const bool windowed = a.window != 0;
    // When per-layer head counts are given they must cover every block, because a short array
    // would otherwise be indexed past its end.
    if (!c.head_count_per_layer.empty() && n >= c.head_count_per_layer.size()) fail("per-layer head counts are short");
    a.heads = static_cast<int>(c.head_count_per_layer.empty() ? c.head_count : c.head_count_per_layer[n]);
    a.kv_heads = static_cast<int>(c.head_count_kv);
    a.head_dim = head_dim;
    const uint32_t width = windowed ? c.rope_dimension_count_swa : c.rope_dimension_count;
    a.rope_dims = std::min(head_dim, width != 0 ? static_cast<int>(width) : head_dim);
    const float base = windowed ? c.rope_freq_base_swa : c.rope_freq_base;
    // A zero base falls back to 10000 for windowed layers and 500000 for global ones.
    a.theta = base != 0.0f ? base : (windowed ? 10000.0 : 500000.0);
    // YaRN scaling is applied only to global layers, and only for a factor above 1. For example, a
    // factor of 4 gives freq_scale 0.25.
    if (!windowed && c.rope_scaling_yarn && c.rope_scaling_factor > 1.0f) {
      a.freq_scale = 1.0f / c.rope_scaling_factor;
      a.ext_factor = 1.0f;
      a.mscale = c.rope_yarn_attn_factor;
      a.beta_fast = c.rope_yarn_beta_fast;
      a.beta_slow = c.rope_yarn_beta_slow;
      // A zero original context length falls back to the model's context_length.
      a.orig_context = c.rope_scaling_original_context_length != 0 ? c.rope_scaling_original_context_length
                                                                    : c.context_length;
    }
    load_family_projections(model, p, ref.hidden, true, a);
    a.gate = matrix(model, p + "attn_gate.weight");
    // This gate has one row per head, so it produces a single value per head.
    expect_shape(a.gate, ref.hidden, a.heads, p + "attn_gate.weight");
    layer.attn_norm = hidden_vector(model, p + "attn_norm.weight", ref.hidden);
    // The post-attention norm is read from ffn_norm.weight in this family.
    layer.post_attention_norm = hidden_vector(model, p + "ffn_norm.weight", ref.hidden);
    layer.ffn = find(model, p + "ffn_gate.weight") != nullptr ? load_dense(model, p, ref.hidden)
                                                               : load_moe(model, p, ref.hidden, true);
    // The router bias is optional in load_moe but required here for every MoE layer.
    if (!layer.ffn.dense && layer.ffn.router_bias.empty()) fail(p + "exp_probs_b.bias is missing");
    ref.layers.push_back(std::move(layer));
  }
}

void load_muse_glimmer(const TembrisolV2Model& model, ReferenceModel& ref) {
  const v2::ArchConfig& c = model.config;
  const int head_dim = static_cast<int>(c.key_length != 0 ? c.key_length : 128);
  for (uint32_t n = 0; n < c.block_count; ++n) {
    const std::string p = "blk." + std::to_string(n) + ".";
    RefLayer layer;
    layer.attention = true;
    RefFamilyAttention& a = layer.family;
    a.window = v2::layer_attention_window(model, n);
    a.heads = static_cast<int>(c.head_count);
    a.kv_heads = static_cast<int>(c.head_count_kv);
    a.head_dim = head_dim;
    // Only the sliding-window layers rotate.
    a.rope_dims = a.window == 0 ? 0
                                : std::min(head_dim, c.rope_dimension_count != 0 ? static_cast<int>(c.rope_dimension_count)
                                                                                : head_dim);
    a.theta = c.rope_freq_base != 0.0f ? c.rope_freq_base : 500000.0;
    load_family_projections(model, p, ref.hidden, true, a);
    a.gate = matrix(model, p + "attn_gate.weight");
    // Unlike the gate in load_laguna, this one has a row for each element of each head.
    expect_shape(a.gate, ref.hidden, static_cast<uint64_t>(a.heads) * head_dim, p + "attn_gate.weight");
    a.post_norm = hidden_vector(model, p + "post_attention_norm.weight", ref.hidden);
    layer.attn_norm = hidden_vector(model, p + "attn_norm.weight", ref.hidden);
    layer.post_attention_norm = hidden_vector(model, p + "ffn_norm.weight", ref.hidden);
    layer.ffn = load_dense(model, p, ref.hidden);
    layer.post_ffw_norm = hidden_vector(model, p + "post_ffw_norm.weight", ref.hidden);
    ref.layers.push_back(std::move(layer));
  }
}

void load_k2_horizon(const TembrisolV2Model& model, ReferenceModel& ref) {
  const v2::ArchConfig& c = model.config;
  // A zero group count falls back to 4. The hidden width must split evenly into the groups.
  ref.norm_groups = static_cast<int>(c.group_norm_groups != 0 ? c.group_norm_groups : 4);
  if (ref.hidden % ref.norm_groups != 0) fail("the hidden width does not split into the norm groups");
  for (uint32_t n = 0; n < c.block_count; ++n) {
    const std::string p = "blk." + std::to_string(n) + ".";
    // Leading blocks are dense. Later blocks are MoE only when the model declares experts, so
    // expert_count 0 keeps every layer dense.
    const bool moe = c.expert_count != 0 && n >= c.leading_dense_block_count;
    RefLayer layer;
    layer.attention = true;
    RefFamilyAttention& a = layer.family;
    a.window = v2::layer_attention_window(model, n);
    a.heads = static_cast<int>(c.head_count);
    a.kv_heads = static_cast<int>(c.head_count_kv);
    if (a.kv_heads <= 0) fail(p + "attention.head_count_kv is 0");
    // head_dim is inferred from the key projection's rows, so attn_k.weight must exist before the
    // geometry check in load_family_projections. kv_heads is checked first to keep this division
    // off zero.
    a.head_dim = static_cast<int>(matrix(model, p + "attn_k.weight").rows) / a.kv_heads;
    a.rope_dims = std::min(a.head_dim, c.rope_dimension_count != 0 ? static_cast<int>(c.rope_dimension_count)
                                                                  : a.head_dim);
    a.theta = c.rope_freq_base != 0.0f ? c.rope_freq_base : 10000000.0;
    // Value experts are enabled only on MoE layers and only when value experts are declared.
    a.value_experts = moe && c.value_expert_count != 0;
    // Passing false skips the per-head q and k norms for this family.
    load_family_projections(model, p, ref.hidden, false, a);
    // The gate is optional. When present it has one row per element of each head.
    a.gate = optional_matrix(model, p + "attn_gate.weight");
    if (!a.gate.empty()) {
      expect_shape(a.gate, ref.hidden, static_cast<uint64_t>(a.heads) * a.head_dim, p + "attn_gate.weight");
    }
    if (a.value_experts) {
      RefValueExperts& v = a.mova;
      v.router = matrix(model, p + "attn_v_gate.weight");
      v.bias = optional_vector(model, p + "attn_v_gate.bias");
      v.experts = matrix(model, p + "attn_v_exps.weight");
      v.used = static_cast<int>(c.value_expert_used_count);
      v.normalize = c.expert_weights_norm != 0;
      v.weight_scale = c.expert_weights_scale;
      const uint64_t count = c.value_expert_count;
      expect_shape(v.router, ref.hidden, count, p + "attn_v_gate.weight");
      if (!v.bias.empty()) expect_size(v.bias, count, p + "attn_v_gate.bias");
      // The value-expert stack must produce kv_heads * head_dim values for each expert, one slice
      // for every declared value expert.
      if (v.experts.cols != static_cast<uint64_t>(ref.hidden) ||
          v.experts.rows != static_cast<uint64_t>(a.kv_heads) * a.head_dim || v.experts.count != count) {
        fail(p + "attn_v_exps.weight is not hidden x values x value experts");
      }
      // Top-k over value experts needs 1 <= used <= count.
      if (v.used <= 0 || static_cast<uint64_t>(v.used) > count) fail("value_expert_used_count is unusable");
    }
    layer.attn_norm = hidden_vector(model, p + "attn_norm.weight", ref.hidden);
    // The name post_attention_norm.weight is preferred, and ffn_norm.weight is accepted when it is
    // absent.
    const std::string ffn_norm =
        find(model, p + "post_attention_norm.weight") != nullptr ? "post_attention_norm.weight" : "ffn_norm.weight";
    layer.post_attention_norm = hidden_vector(model, p + ffn_norm, ref.hidden);
    layer.ffn = moe ? load_moe(model, p, ref.hidden, true) : load_dense(model, p, ref.hidden);
    ref.layers.push_back(std::move(layer));
  }
}


// The draft block: attention and FFN tensors as in a main layer, plus the
// nextn input projection and norms (the head norm falls back to the final
// norm).
void load_mtp_head(const TembrisolV2Model& model, ReferenceModel& ref) {
  // model.mtp_layer names the draft block's index, and the caller only calls this when that index
  // is non-negative.
  const std::string p = "blk." + std::to_string(model.mtp_layer) + ".";
  RefMtpHead& h = ref.mtp;
  h.eh_proj = matrix(model, p + "nextn.eh_proj.weight");
  // The input projection takes the concatenated normalised embedding and hidden state (2 * hidden
  // columns) down to hidden.
  expect_shape(h.eh_proj, 2ull * ref.hidden, ref.hidden, p + "nextn.eh_proj.weight");
  h.enorm = vector(model, p + "nextn.enorm.weight");
  h.hnorm = vector(model, p + "nextn.hnorm.weight");
  h.shared_head_norm = optional_vector(model, p + "nextn.shared_head_norm.weight");
  // The fallback reads ref.final_norm, so the caller must load the final norm before this runs.
  if (h.shared_head_norm.empty()) h.shared_head_norm = ref.final_norm;
  for (const std::vector<float>* v : {&h.enorm, &h.hnorm, &h.shared_head_norm}) {
    expect_size(*v, ref.hidden, p + "nextn norm");
  }
  h.attn_norm = vector(model, p + "attn_norm.weight");
  h.post_attention_norm = vector(model, p + "post_attention_norm.weight");
  // The draft attention is full-context, so the window is 0.
  h.attn = load_attention(model, p, 0, ref.hidden);
  // The same presence test as the main layers chooses a dense FFN or the non-sigmoid MoE.
  h.ffn = find(model, p + "ffn_gate.weight") != nullptr ? load_dense(model, p, ref.hidden)
                                                         : load_moe(model, p, ref.hidden);
  ref.has_mtp = true;
}

// The qwen4exp draft block: the previous position's streams are normalised
// as one vector and joined stream by stream with the token's embedding.
void load_qwen4exp_mtp_head(const TembrisolV2Model& model, ReferenceModel& ref) {
  const std::string p = "blk." + std::to_string(model.mtp_layer) + ".";
  // ref.streams is set by load_qwen4exp, so this must run after it.
  const int wide = ref.streams * ref.hidden;
  RefMtpHead& h = ref.mtp;
  h.eh_proj = matrix(model, p + "nextn.eh_proj.weight");
  expect_shape(h.eh_proj, 2ull * ref.hidden, ref.hidden, p + "nextn.eh_proj.weight");
  h.enorm = vector(model, p + "nextn.enorm.weight");
  h.hnorm = vector(model, p + "nextn.hnorm.weight");
  expect_size(h.enorm, ref.hidden, p + "nextn.enorm.weight");
  // hnorm covers all streams at once (wide), while enorm covers only the token embedding (hidden).
  expect_size(h.hnorm, wide, p + "nextn.hnorm.weight");
  h.attn = load_attention(model, p, 0, ref.hidden);
  // The draft FFN is always the non-sigmoid MoE, so its shared gate vector is required.
  h.ffn = load_moe(model, p, ref.hidden);
  h.hc_attn = load_mix(model, p + "hc_attn_norm.weight", p + "hc_attn_down.weight", p + "hc_attn_up.weight",
                       p + "hc_attn_inject.weight", wide);
  h.hc_ffn = load_mix(model, p + "hc_ffn_norm.weight", p + "hc_ffn_down.weight", p + "hc_ffn_up.weight",
                      p + "hc_ffn_inject.weight", wide);
  ref.has_mtp = true;
}

}  // namespace

ReferenceModel load_reference_model(const TembrisolV2Model& model) {
  ReferenceModel ref;
  // The config's architecture takes precedence, and the model-level name is used only when the
  // config's string is empty.
  const std::string& arch = model.config.architecture.empty() ? model.architecture : model.config.architecture;
  ref.architecture = arch;
  // The exact names are tested before the "qwen" prefix. If the order were reversed, "qwen4exp"
  // would be classified as RefFamily::Qwen.
  if (arch == "gemma4") {
    ref.family = RefFamily::Gemma4;
  } else if (arch == "qwen4exp") {
    ref.family = RefFamily::Qwen4Exp;
  } else if (arch == "laguna") {
    ref.family = RefFamily::Laguna;
  } else if (arch == "muse-glimmer") {
    ref.family = RefFamily::MuseGlimmer;
  } else if (arch == "v2-avoziri") {
    ref.family = RefFamily::K2Horizon;
  } else if (arch.rfind("qwen", 0) == 0) {
    ref.family = RefFamily::Qwen;
  } else {
    fail("no reference forward for architecture \"" + arch + "\"");
  }
  // A zero epsilon in the config falls back to 1e-6.
  ref.epsilon = model.config.layer_norm_rms_epsilon != 0.0f ? model.config.layer_norm_rms_epsilon : 1e-6;
  ref.embedding = matrix(model, "token_embd.weight");
  // Every layer loader sizes its checks by ref.hidden, so the embedding must be decoded before the
  // switch.
  ref.hidden = static_cast<int>(ref.embedding.cols);
  ref.vocab = static_cast<int>(ref.embedding.rows);
  // A zero embedding_length skips this cross-check.
  if (model.config.embedding_length != 0 && model.config.embedding_length != ref.embedding.cols) {
    fail("token_embd.weight width differs from embedding_length");
  }
  switch (ref.family) {
    case RefFamily::Qwen:
      // The final norm is loaded before load_mtp_head, which may copy it as the shared head norm.
      ref.final_norm = vector(model, "output_norm.weight");
      ref.lm_head = optional_matrix(model, "output.weight");
      // The LM head may be stored as output.weight or lm_head.weight. If neither exists, it stays
      // empty.
      if (ref.lm_head.empty()) ref.lm_head = optional_matrix(model, "lm_head.weight");
      load_qwen_layers(model, ref);
      if (model.mtp_layer >= 0) load_mtp_head(model, ref);
      break;
    case RefFamily::Qwen4Exp:
      // This family loads no output_norm.weight, so final_norm stays empty and its check below is
      // skipped.
      ref.lm_head = optional_matrix(model, "output.weight");
      load_qwen4exp(model, ref);
      if (model.mtp_layer >= 0) load_qwen4exp_mtp_head(model, ref);
      break;
    case RefFamily::Gemma4:
      ref.final_norm = vector(model, "output_norm.weight");
      // No LM head is loaded for this family, so lm_head stays empty.
      load_gemma4(model, ref);
      break;
    case RefFamily::Laguna:
    case RefFamily::MuseGlimmer:
    case RefFamily::K2Horizon:
      ref.final_norm = vector(model, "output_norm.weight");
      ref.lm_head = optional_matrix(model, "output.weight");
      // Only K2Horizon also accepts lm_head.weight. For Laguna and MuseGlimmer, the LM head must
      // be named output.weight or it stays empty.
      if (ref.family == RefFamily::K2Horizon && ref.lm_head.empty()) {
        ref.lm_head = optional_matrix(model, "lm_head.weight");
      }
      ref.logit_scale = model.config.logit_scale;
      ref.softcap = model.config.final_logit_softcapping;
      if (ref.family == RefFamily::Laguna) load_laguna(model, ref);
      if (ref.family == RefFamily::MuseGlimmer) load_muse_glimmer(model, ref);
      if (ref.family == RefFamily::K2Horizon) load_k2_horizon(model, ref);
      break;
  }
  // Empty final norms and LM heads are allowed here. When present, they must match the hidden
  // width; the LM head's row count, its vocabulary, is not checked against ref.vocab.
  if (!ref.final_norm.empty()) expect_size(ref.final_norm, ref.hidden, "output_norm.weight");
  if (!ref.lm_head.empty()) expect_shape(ref.lm_head, ref.hidden, ref.lm_head.rows, "LM head");
  // A block_count of 0 would otherwise produce a model with nothing to run.
  if (ref.layers.empty()) fail("the model has no layers");
  return ref;
}

// Exposes single-tensor decoding to tests. A missing name yields an empty RefMatrix, while a
// malformed tensor still throws.
RefMatrix load_reference_matrix(const TembrisolV2Model& model, const std::string& name) {
  const TensorRecord* t = find(model, name);
  return t == nullptr ? RefMatrix{} : decode(model, *t);
}

}  // namespace tembrisol::test
