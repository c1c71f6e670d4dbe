/*
 * Turns a loaded "deepseek4" or "dflash" model into a runtime that reads its weights in place, and
 * refuses any model whose configuration or tensors do not fit. create_deepseek4_runtime checks the
 * arguments, architecture, context and ratio array, then builds a name-to-handle map and copies
 * the configuration into the runtime record. It then runs check_geometry, compares the
 * context_bytes estimate with physical memory, and hands over to build_deepseek4_runtime. The
 * builder binds each layer's handles and sizes its caches, sets the scalars and global handles,
 * runs ShapeCheck over every bound tensor, and sizes the per-token activations.
 * destroy_deepseek4_runtime undoes creation.
 */
#include "deepseek4/runtime.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "errors/arguments.h"
#include "errors/memory_need.h"
#include "model/stored_types.h"
#include "platform/cpu_topology.h"
#include "quant/block_formats.h"
#include "quant/ggml_types.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Joins the dimensions in order, for example {4096, 32} gives "[4096, 32]".
std::string shape_text(const std::vector<uint64_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
  return s + "]";
}

// A record with no dimensions counts as 0 values rather than 1, so it never satisfies a count
// check.
uint64_t element_count(const TensorRecord& t) {
  uint64_t n = 1;
  for (uint64_t d : t.dims) n *= d;
  return t.dims.empty() ? 0 : n;
}

// Every weight is read in place with the geometry of the configuration, so a
// tensor of another shape or kind would be read past its end or as garbage;
// such a model is refused when the runtime is made.
class ShapeCheck {
 public:
  explicit ShapeCheck(const TembrisolV2Model& model) : model_(model) {}

  // A vector (norm weights, sinks, biases, hyper-connection weights, position
  // tables) read as `count` f32 values.
  void floats(int64_t handle, uint64_t count) const {
    // An absent handle (-1) is skipped here; whether a tensor must exist is decided by bind_layer.
    if (handle < 0) return;
    const TensorRecord& t = model_.tensors[static_cast<size_t>(handle)];
    require_stored_type(t, "deepseek4", {GgmlType::F32});
    if (element_count(t) != count) {
      fail("deepseek4 tensor " + t.name + " has shape " + shape_text(t.dims) + " but the configuration needs " +
           std::to_string(count) + " values");
    }
  }

  // A weight matrix of `rows` rows of `columns` values (a stacked expert
  // tensor counts the rows of all experts).
  void matrix(int64_t handle, uint64_t columns, uint64_t rows) const {
    if (handle < 0) return;
    const TensorRecord& t = model_.tensors[static_cast<size_t>(handle)];
    // dims[0] is the row width and all remaining elements count as rows, so dims [4096, 8, 256]
    // with 4096 columns count 2048 rows, which is how a stacked expert tensor matches F x E. The
    // stored type is not checked here.
    if (t.dims.size() < 2 || t.dims[0] != columns || element_count(t) / t.dims[0] != rows) {
      fail("deepseek4 tensor " + t.name + " has shape " + shape_text(t.dims) + " but the configuration needs " +
           std::to_string(rows) + " rows of " + std::to_string(columns) + " values");
    }
  }

  // The routing table: one row of `columns` signed 32-bit expert ids per
  // token, at least `rows` rows.
  void id_table(int64_t handle, uint64_t columns, uint64_t rows) const {
    if (handle < 0) return;
    const TensorRecord& t = model_.tensors[static_cast<size_t>(handle)];
    require_stored_type(t, "deepseek4", {GgmlType::I32});
    // Unlike matrix, more rows than required are accepted.
    if (t.dims.size() < 2 || t.dims[0] != columns || element_count(t) / t.dims[0] < rows) {
      fail("deepseek4 tensor " + t.name + " has shape " + shape_text(t.dims) + " but the configuration needs " +
           std::to_string(rows) + " rows of " + std::to_string(columns) + " expert ids");
    }
  }

 private:
  const TembrisolV2Model& model_;
};

// Looks up each tensor as "blk.<index>.<name>" and throws on the first missing required one. The
// first hash_layers layers must carry a routing table and the others a router bias. l.ratio must
// already be set, because it decides which compressor and indexer tensors are required.
void bind_layer(const TensorNameMap& names, uint32_t index, uint32_t hash_layers, Deepseek4Layer& l) {
  const std::string prefix = "blk." + std::to_string(index) + ".";
  auto req = [&](const char* name) { return find_deepseek4_layer_tensor(names, prefix, name, true); };
  l.attn_norm = req("attn_norm.weight");
  l.attn_q_a = req("attn_q_a.weight");
  l.attn_q_a_norm = req("attn_q_a_norm.weight");
  l.attn_q_b = req("attn_q_b.weight");
  l.attn_kv = req("attn_kv.weight");
  l.attn_kv_a_norm = req("attn_kv_a_norm.weight");
  l.attn_sinks = req("attn_sinks.weight");
  l.attn_output_a = req("attn_output_a.weight");
  l.attn_output_b = req("attn_output_b.weight");
  l.hc_attn_fn = req("hc_attn_fn.weight");
  l.hc_attn_scale = req("hc_attn_scale.weight");
  l.hc_attn_base = req("hc_attn_base.weight");
  l.hc_ffn_fn = req("hc_ffn_fn.weight");
  l.hc_ffn_scale = req("hc_ffn_scale.weight");
  l.hc_ffn_base = req("hc_ffn_base.weight");
  l.ffn_norm = req("ffn_norm.weight");
  l.ffn_gate_inp = req("ffn_gate_inp.weight");
  l.ffn_gate_exps = req("ffn_gate_exps.weight");
  l.ffn_up_exps = req("ffn_up_exps.weight");
  l.ffn_down_exps = req("ffn_down_exps.weight");
  l.ffn_gate_shexp = req("ffn_gate_shexp.weight");
  l.ffn_up_shexp = req("ffn_up_shexp.weight");
  l.ffn_down_shexp = req("ffn_down_shexp.weight");
  const bool hashed = index < hash_layers;
  // The other routing tensor is looked up as optional, so a layer that carries both is still found
  // and refused below.
  l.routing_table = find_deepseek4_layer_tensor(names, prefix, "ffn_gate_tid2eid.weight", hashed);
  l.router_bias = find_deepseek4_layer_tensor(names, prefix, "exp_probs_b.bias", !hashed);
  // Because the required lookup throws when its tensor is missing, this in practice refuses a
  // layer carrying both tensors.
  if ((l.routing_table >= 0) == (l.router_bias >= 0)) {
    fail("deepseek4 layer " + std::to_string(index) +
         " must carry either a routing table or a router bias, not both or neither");
  }
  if (l.ratio != 0) {
    l.compressor_kv = req("attn_compressor_kv.weight");
    l.compressor_gate = req("attn_compressor_gate.weight");
    l.compressor_ape = req("attn_compressor_ape.weight");
    l.compressor_norm = req("attn_compressor_norm.weight");
  }
  // Ratio-4 layers need the indexer tensors even when the configuration has no indexer key length;
  // their shapes are checked only when indexer_dim is set.
  if (l.ratio == 4) {
    l.indexer_proj = req("indexer.proj.weight");
    l.indexer_q_b = req("indexer.attn_q_b.weight");
    l.indexer_compressor_kv = req("indexer_compressor_kv.weight");
    l.indexer_compressor_gate = req("indexer_compressor_gate.weight");
    l.indexer_compressor_ape = req("indexer_compressor_ape.weight");
    l.indexer_compressor_norm = req("indexer_compressor_norm.weight");
  }
}

void check_layer_shapes(const Deepseek4Runtime& rt, const ShapeCheck& check, const Deepseek4Layer& l) {
  // Every size handed to ShapeCheck comes from the runtime's geometry, which check_geometry has
  // already required to be nonzero where it divides.
  const uint64_t C = rt.hidden, B = rt.copies, F = rt.expert_ffn, E = rt.experts;
  const uint64_t q_width = static_cast<uint64_t>(rt.heads) * rt.head_dim;
  const uint64_t out_rows = static_cast<uint64_t>(rt.out_groups) * rt.out_rank;
  check.floats(l.attn_norm, C);
  check.matrix(l.attn_q_a, C, rt.q_rank);
  check.floats(l.attn_q_a_norm, rt.q_rank);
  check.matrix(l.attn_q_b, rt.q_rank, q_width);
  check.matrix(l.attn_kv, C, rt.head_dim);
  check.floats(l.attn_kv_a_norm, rt.head_dim);
  check.floats(l.attn_sinks, rt.heads);
  // Each output group reads q_width / out_groups columns. For example, 64 heads of 512 give 32768,
  // and 8 groups make rows of 4096; check_geometry guarantees that this division is exact.
  check.matrix(l.attn_output_a, q_width / rt.out_groups, out_rows);
  check.matrix(l.attn_output_b, out_rows, C);
  for (auto [fn, scale, base] : {std::tuple{l.hc_attn_fn, l.hc_attn_scale, l.hc_attn_base},
                                 std::tuple{l.hc_ffn_fn, l.hc_ffn_scale, l.hc_ffn_base}}) {
    // For B = 4 and C = 4096, fn holds 4 x 6 x 4 x 4096 = 393216 values, base holds 24 and scale
    // holds 3.
    check.floats(fn, B * (B + 2) * B * C);
    check.floats(scale, 3);
    check.floats(base, B * (B + 2));
  }
  check.floats(l.ffn_norm, C);
  check.matrix(l.ffn_gate_inp, C, E);
  check.matrix(l.ffn_gate_exps, C, F * E);
  check.matrix(l.ffn_up_exps, C, F * E);
  check.matrix(l.ffn_down_exps, F, C * E);
  check.matrix(l.ffn_gate_shexp, C, F);
  check.matrix(l.ffn_up_shexp, C, F);
  check.matrix(l.ffn_down_shexp, F, C);
  // One row of top_k expert ids per vocabulary token; skipped when the layer routes by bias.
  check.id_table(l.routing_table, rt.top_k, rt.vocab);
  check.floats(l.router_bias, E);
  if (l.ratio != 0) {
    check.matrix(l.compressor_kv, C, l.state_width);
    check.matrix(l.compressor_gate, C, l.state_width);
    check.floats(l.compressor_ape, static_cast<uint64_t>(l.state_width) * l.ratio);
    check.floats(l.compressor_norm, rt.head_dim);
  }
  // indexer_dim is nonzero only on ratio-4 layers of a configuration with an indexer key length,
  // so other layers skip this block.
  if (l.indexer_dim != 0) {
    check.matrix(l.indexer_proj, C, rt.indexer_heads);
    check.matrix(l.indexer_q_b, rt.q_rank, static_cast<uint64_t>(l.indexer_dim) * rt.indexer_heads);
    check.matrix(l.indexer_compressor_kv, C, l.indexer_width);
    check.matrix(l.indexer_compressor_gate, C, l.indexer_width);
    check.floats(l.indexer_compressor_ape, static_cast<uint64_t>(l.indexer_width) * l.ratio);
    check.floats(l.indexer_compressor_norm, l.indexer_dim);
  }
}

// Geometry the forward divides by or indexes with.
void check_geometry(const Deepseek4Runtime& rt) {
  // Collects every failed requirement, so a single refusal names all of them at once.
  std::string missing;
  auto need = [&](bool ok, const char* what) {
    if (!ok) missing += (missing.empty() ? "" : ", ") + std::string(what);
  };
  need(rt.hidden != 0, "embedding_length");
  need(rt.copies != 0, "hyper_connection.count");
  need(rt.heads != 0, "attention.head_count");
  need(rt.head_dim != 0, "attention.key_length");
  need(rt.q_rank != 0, "attention.q_lora_rank");
  need(rt.out_groups != 0 && (static_cast<uint64_t>(rt.heads) * rt.head_dim) % rt.out_groups == 0,
       "attention.output_group_count (dividing heads x head width)");
  need(rt.out_rank != 0, "attention.output_lora_rank");
  need(rt.experts != 0, "expert_count");
  // The router writes k ids chosen among the experts, so k must lie between 1 and the expert
  // count.
  need(rt.top_k != 0 && rt.top_k <= rt.experts, "expert_used_count (1 to expert_count)");
  need(rt.expert_ffn != 0, "expert_feed_forward_length");
  need(rt.rope_dims <= rt.head_dim, "rope.dimension_count (at most the head width)");
  if (!missing.empty()) fail("deepseek4 configuration is incomplete or inconsistent: " + missing);
}

// What creation sizes from the context before the first token: the window
// caches of every layer, and the attended keys and block scores of the
// widest layer (the compressed caches grow with the sequence).
uint64_t context_bytes(const ArchConfig& c, uint64_t head_dim, uint64_t context) {
  // A sliding window of 0 means the whole context: with context 8192 and window 128 each layer
  // keeps 128 rows, and with window 0 it keeps 8192.
  const uint64_t window_rows = std::min<uint64_t>(context, c.sliding_window != 0 ? c.sliding_window : context);
  uint64_t windows = 0, widest_keys = 0, indexed_blocks = 0;
  for (uint32_t i = 0; i < c.block_count; ++i) {
    // Window caches hold 16-bit values, matching the window_cache size set by
    // build_deepseek4_runtime.
    windows = bytes_sum({windows, bytes_product({window_rows, head_dim, sizeof(uint16_t)})});
    const uint64_t ratio = c.compress_ratios[i];
    // For context 8192 and ratio 4 this is 2049 blocks; with indexer_top_k 512, an indexed layer
    // attends only 512 of them.
    const uint64_t blocks = ratio != 0 ? context / ratio + 1 : 0;
    const bool indexed = ratio == 4 && c.indexer_key_length != 0;
    const uint64_t attended = indexed && c.indexer_top_k != 0 ? std::min<uint64_t>(c.indexer_top_k, blocks) : blocks;
    widest_keys = std::max(widest_keys, window_rows + attended);
    if (indexed) indexed_blocks = std::max(indexed_blocks, blocks);
  }
  // Only the widest layer's key buffer and block scores count, since the activations are shared by
  // all layers; each block score costs a float plus one mask byte.
  return bytes_sum({windows, bytes_product({widest_keys, head_dim, sizeof(float)}),
                    bytes_product({indexed_blocks, sizeof(float) + sizeof(uint8_t)})});
}

}  // namespace

// A tensor that is absent and not required yields -1, which ShapeCheck and the forward treat as
// missing.
int64_t find_deepseek4_layer_tensor(const TensorNameMap& names, const std::string& prefix,
                                    const std::string& name, bool required) {
  auto it = names.find(prefix + name);
  if (it != names.end()) return it->second;
  if (required) fail("deepseek4 layer is missing " + prefix + name);
  return -1;
}

int64_t find_deepseek4_tensor(const TensorNameMap& names, const std::string& name) {
  auto it = names.find(name);
  if (it == names.end()) fail("model is missing " + name);
  return it->second;
}

const TensorRecord& deepseek4_tensor(const Deepseek4Runtime& rt, int64_t handle) {
  return rt.model->tensors[static_cast<size_t>(handle)];
}

const uint8_t* deepseek4_tensor_data(const Deepseek4Runtime& rt, int64_t handle) {
  return tensor_data(*rt.model, deepseek4_tensor(rt, handle));
}

// Restores what creation leaves: window and compressor buffers keep their sizes, while the
// compressed blocks and indexer keys, which grow per block, are emptied. The compressor scores go
// back to minus infinity.
void clear_deepseek4_layer_state(Deepseek4Layer& l) {
  const float minus_infinity = -std::numeric_limits<float>::infinity();
  std::fill(l.window_cache.begin(), l.window_cache.end(), uint16_t{0});
  l.compressed.clear();
  std::fill(l.kv_state.begin(), l.kv_state.end(), 0.0f);
  std::fill(l.score_state.begin(), l.score_state.end(), minus_infinity);
  l.position = 0;
  l.blocks = 0;
  l.indexer_keys.clear();
  std::fill(l.indexer_kv_state.begin(), l.indexer_kv_state.end(), 0.0f);
  std::fill(l.indexer_score_state.begin(), l.indexer_score_state.end(), minus_infinity);
}

// Every buffer is sized for the largest layer, so one set of activations serves every layer of a
// token.
void size_deepseek4_activations(const Deepseek4Runtime& rt, Deepseek4Activations& a) {
  const uint64_t C = rt.hidden, B = rt.copies, K = rt.top_k, F = rt.expert_ffn;
  const uint64_t q_width = static_cast<uint64_t>(rt.heads) * rt.head_dim;
  uint64_t max_keys = 0, max_indexed_blocks = 0, indexer_dim = 0;
  for (const Deepseek4Layer& l : rt.layers) {
    uint64_t bound = l.max_blocks;
    // When the indexer picks blocks, a layer attends at most indexer_top_k of its blocks instead
    // of all max_blocks.
    if (l.indexer_dim != 0 && rt.indexer_top_k != 0) {
      bound = std::min<uint64_t>(rt.indexer_top_k, l.max_blocks);
    }
    max_keys = std::max<uint64_t>(max_keys, l.window_rows + bound);
    if (l.indexer_dim != 0) {
      max_indexed_blocks = std::max<uint64_t>(max_indexed_blocks, l.max_blocks);
      // Every indexed layer takes rt.indexer_dim in build_deepseek4_runtime, so the last one seen
      // gives the same width as any other.
      indexer_dim = l.indexer_dim;
    }
  }
  a.streams.assign(B * C, 0.0f);
  a.streams_next.assign(B * C, 0.0f);
  a.mixed.assign(C, 0.0f);
  a.normed.assign(C, 0.0f);
  a.pre.assign(B, 0.0f);
  a.post.assign(B, 0.0f);
  a.comb.assign(B * B, 0.0f);
  a.q_low.assign(rt.q_rank, 0.0f);
  a.query.assign(q_width, 0.0f);
  a.kv.assign(rt.head_dim, 0.0f);
  a.attn_out.assign(C, 0.0f);
  a.out_low.assign(static_cast<uint64_t>(rt.out_groups) * rt.out_rank, 0.0f);
  a.keys.assign(max_keys * rt.head_dim, 0.0f);
  a.attended.assign(q_width, 0.0f);
  a.unrotated.assign(q_width, 0.0f);
  a.gate.assign(F, 0.0f);
  a.up.assign(F, 0.0f);
  a.act.assign(F, 0.0f);
  a.down.assign(C, 0.0f);
  a.ffn_out.assign(C, 0.0f);
  a.router_logits.assign(rt.experts, 0.0f);
  a.streams_new.assign(C * B, 0.0f);
  a.embedding.assign(C, 0.0f);
  a.head_weights.assign(B, 0.0f);
  a.gates_k.assign(F * K, 0.0f);
  a.ups_k.assign(F * K, 0.0f);
  a.acts_k.assign(F * K, 0.0f);
  a.downs_k.assign(C * K, 0.0f);
  a.indexer_query.assign(indexer_dim * rt.indexer_heads, 0.0f);
  // The buffer stays empty when no layer has an indexer.
  a.indexer_weights.assign(indexer_dim != 0 ? rt.indexer_heads : 0, 0.0f);
  a.block_scores.assign(max_indexed_blocks, 0.0f);
  a.block_mask.assign(max_indexed_blocks, 0);
  a.expert_ids.assign(K, 0);
  a.expert_weights.assign(K, 0.0f);
  a.expert_done.assign(K, 0);
  // Rotation works on pairs, so an odd rope_dims leaves its last dimension out.
  a.rope_cos.assign(rt.rope_dims / 2, 0.0f);
  a.rope_sin.assign(rt.rope_dims / 2, 0.0f);
  a.rope_sin_back.assign(rt.rope_dims / 2, 0.0f);
}

namespace {
// The runtime's layers, bindings and activations once the sizes passed.
Deepseek4Runtime* build_deepseek4_runtime(std::unique_ptr<Deepseek4Runtime> rt, const TensorNameMap& names,
                                          bool dflash);
}  // namespace

Deepseek4Runtime* create_deepseek4_runtime(const TembrisolV2Model* model, uint32_t context) {
  check_arguments("model, context limit and output are required",
                  {{model == nullptr, "the model is null"}, {context == 0, "context is 0"}});
  const ArchConfig& c = model->config;
  const bool dflash = c.architecture == "dflash";
  if (c.architecture != "deepseek4" && !dflash) {
    fail("not a deepseek4/dflash model: this model's architecture is \"" + c.architecture + "\"");
  }
  // A checkpoint context length of 0 sets no bound.
  if (c.context_length != 0 && c.context_length < context) {
    fail("deepseek4 context limit exceeds the checkpoint context length: context " + std::to_string(context) +
         ", the checkpoint's " + std::to_string(c.context_length));
  }
  // context_bytes and the builder both index compress_ratios by layer, so a short array is refused
  // first.
  if (c.compress_ratios.size() < c.block_count) fail("compress-ratio array is shorter than the layer count");

  TensorNameMap names;
  // emplace keeps the first index when two tensors share a name.
  for (size_t i = 0; i < model->tensors.size(); ++i) names.emplace(model->tensors[i].name, static_cast<int64_t>(i));

  auto rt = std::make_unique<Deepseek4Runtime>();
  rt->model = model;
  rt->context = context;
  rt->hidden = c.embedding_length;
  rt->copies = c.hyper_connection_count;
  rt->heads = c.head_count;
  // The head width is kv_lora_rank when set, otherwise key_length.
  rt->head_dim = c.kv_lora_rank != 0 ? c.kv_lora_rank : c.key_length;
  rt->rope_dims = c.rope_dimension_count;
  rt->q_rank = c.q_lora_rank;
  rt->out_groups = c.output_group_count;
  rt->out_rank = c.output_lora_rank;
  rt->experts = c.expert_count;
  rt->top_k = c.expert_used_count;
  rt->expert_ffn = c.expert_feed_forward_length != 0 ? c.expert_feed_forward_length : c.feed_forward_length;
  rt->vocab = c.vocab_size;
  rt->sinkhorn_iterations = c.hyper_connection_sinkhorn_iterations;
  rt->hash_layers = c.hash_layer_count;
  rt->indexer_heads = c.indexer_head_count;
  rt->indexer_dim = c.indexer_key_length;
  rt->indexer_top_k = c.indexer_top_k;
  // Must run before the memory estimate and the build, which divide by these sizes and index with
  // them.
  check_geometry(*rt);
  check_memory_need("DeepSeek4 runtime", "a context of " + std::to_string(context) + " tokens",
                    context_bytes(c, rt->head_dim, context), physical_memory());
  // The unique_ptr moves into the builder, so a throw during the build frees the partly built
  // runtime.
  return while_allocating("creating a DeepSeek4 runtime with a context of " + std::to_string(context) + " tokens",
                          [&] { return build_deepseek4_runtime(std::move(rt), names, dflash); });
}

namespace {

Deepseek4Runtime* build_deepseek4_runtime(std::unique_ptr<Deepseek4Runtime> rt, const TensorNameMap& names,
                                          bool dflash) {
  const TembrisolV2Model* model = rt->model;
  const ArchConfig& c = model->config;
  const uint32_t context = rt->context;
  const uint32_t window = c.sliding_window != 0 ? c.sliding_window : context;
  rt->layers.resize(c.block_count);
  for (uint32_t index = 0; index < c.block_count; ++index) {
    Deepseek4Layer& l = rt->layers[index];
    // Set before bind_layer, which reads the ratio to choose the required tensors.
    l.ratio = c.compress_ratios[index];
    l.window_rows = std::min(context, window);
    l.head_dim = rt->head_dim;
    l.window_cache.assign(static_cast<uint64_t>(l.window_rows) * l.head_dim, 0);
    bind_layer(names, index, rt->hash_layers, l);
    if (l.ratio != 0) {
      // With head_dim 512, a ratio-4 layer keeps 8 x 1024 state values and a ratio-128 layer keeps
      // 128 x 512.
      l.state_width = l.ratio == 4 ? 2 * l.head_dim : l.head_dim;
      l.state_rows = l.ratio == 4 ? 8 : l.ratio;
      l.max_blocks = context / l.ratio + 1;
      l.kv_state.assign(static_cast<uint64_t>(l.state_rows) * l.state_width, 0.0f);
      // The scores start at minus infinity, which is also what clear_deepseek4_layer_state writes
      // back.
      l.score_state.assign(l.kv_state.size(), -std::numeric_limits<float>::infinity());
      if (l.ratio == 4 && rt->indexer_dim != 0) {
        l.indexer_dim = rt->indexer_dim;
        l.indexer_width = 2 * l.indexer_dim;
        l.indexer_kv_state.assign(static_cast<uint64_t>(l.indexer_width) * l.state_rows, 0.0f);
        l.indexer_score_state.assign(l.indexer_kv_state.size(), -std::numeric_limits<float>::infinity());
      }
    }
  }

  rt->eps = c.layer_norm_rms_epsilon;
  rt->rope_base = c.rope_freq_base;
  // An expert weight scale of 0 leaves the routed weights unscaled.
  rt->route_scale = c.expert_weights_scale != 0.0f ? c.expert_weights_scale : 1.0f;
  rt->swiglu_limit = 10.0f;
  rt->compress_rope_base = c.compress_rope_freq_base;
  // A factor of 4 gives freq_scale 0.25 and yarn_attn_factor 1 / (0.1 x ln 4 + 1), about 0.878; a
  // factor of 0 or below keeps both at 1.
  if (c.rope_scaling_factor > 0.0f) {
    rt->freq_scale = 1.0f / c.rope_scaling_factor;
    rt->yarn_attn_factor = 1.0f / (0.1f * std::log(1.0f / rt->freq_scale) + 1.0f);
  }
  rt->beta_fast = c.rope_yarn_beta_fast;
  rt->beta_slow = c.rope_yarn_beta_slow;
  rt->trained_context = c.rope_scaling_original_context_length;
  const char* prefetch = std::getenv("TEMBRISOL_DS4_PREFETCH");
  // Prefetch stays on unless the variable is exactly "off".
  rt->prefetch = prefetch != nullptr && std::strcmp(prefetch, "off") == 0 ? 0 : 1;

  rt->output_hc_fn = find_deepseek4_tensor(names, "output_hc_fn.weight");
  rt->output_hc_scale = find_deepseek4_tensor(names, "output_hc_scale.weight");
  rt->output_hc_base = find_deepseek4_tensor(names, "output_hc_base.weight");
  rt->output_norm = find_deepseek4_tensor(names, "output_norm.weight");
  // A "dflash" checkpoint has no output or token embedding; their handles stay -1, and the checks
  // below skip them.
  if (!dflash) {
    rt->output = find_deepseek4_tensor(names, "output.weight");
    rt->token_embd = find_deepseek4_tensor(names, "token_embd.weight");
  }

  const ShapeCheck check(*model);
  for (const Deepseek4Layer& l : rt->layers) {
    // Checked before any shapes, since rotation on an indexed layer would reach past the indexer
    // key.
    if (l.indexer_dim != 0 && rt->rope_dims > l.indexer_dim) {
      fail("deepseek4 configuration is incomplete or inconsistent: rope.dimension_count exceeds the indexer key length");
    }
    check_layer_shapes(*rt, check, l);
  }
  const uint64_t C = rt->hidden, B = rt->copies;
  check.floats(rt->output_hc_fn, B * B * C);
  check.floats(rt->output_hc_scale, 1);
  check.floats(rt->output_hc_base, B);
  check.floats(rt->output_norm, C);
  check.matrix(rt->output, C, rt->vocab);
  if (rt->token_embd >= 0) {
    const TensorRecord& t = model->tensors[static_cast<size_t>(rt->token_embd)];
    // Unlike matrix, the embedding must be exactly two-dimensional and may hold more rows than the
    // vocabulary.
    if (t.dims.size() != 2 || t.dims[0] != C || t.dims[1] < rt->vocab) {
      fail("deepseek4 tensor " + t.name + " has shape " + shape_text(t.dims) +
           " but the configuration needs " + std::to_string(rt->vocab) + " rows of " + std::to_string(C) + " values");
    }
    // The forward reads its rows value by value (the token-embedding query).
    require_stored_type(t, "deepseek4", kTensorValueTypes);
  }

  size_deepseek4_activations(*rt, rt->activations);
  // The caller owns the runtime from here and frees it with destroy_deepseek4_runtime.
  return rt.release();
}

}  // namespace

// A null runtime is accepted. The device workspace is released before the record that holds it is
// deleted.
void destroy_deepseek4_runtime(Deepseek4Runtime* runtime) noexcept {
  if (runtime == nullptr) return;
  release_deepseek4_workspace(*runtime);
  delete runtime;
}

}  // namespace tembrisol::v2
