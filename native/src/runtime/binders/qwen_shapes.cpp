/*
 * Works out the sizes a Qwen hybrid layer's tensors are checked against, then checks the tensors
 * against them. qwen_layer_sizes fills a LayerSizes from configuration keys. For the sizes the
 * runtime reads from tensors (the attention head width, the DeltaNet widths and the expert width),
 * it takes them from those tensors unless the files give the key. check_qwen_layer_shapes then
 * runs the attention or DeltaNet tables and the dense or expert FFN tables. A caller fills the
 * sizes first and passes that same LayerSizes to the check, since the tables only name sizes and
 * read their values from it.
 */
#include "runtime/binders/qwen_shapes.h"

#include <stdexcept>

#include "model/config_keys.h"
#include "runtime/layer_window.h"

namespace tembrisol::v2 {

namespace {

// The tensors the runtime takes a size from come first, so that a key they
// contradict is named against them.
constexpr Dim kQueryAndGate(2, Size::Heads, Size::HeadDim);
// The gate and output projections of a DeltaNet layer have one row block per value head, so 32
// heads of width 128 give 4096 rows.
constexpr Dim kDeltaValues(1, Size::DeltaValueHeads, Size::DeltaHeadDim);
// A query and a key row block per key head, then the value rows.
constexpr Dim kDeltaChannels(Product{2, Size::DeltaKeyHeads, Size::DeltaHeadDim},
                             Product{1, Size::DeltaValueHeads, Size::DeltaHeadDim});

// This differs from the shared projection table in attn_q, which holds two row blocks per head:
// its query and its gate. With 16 heads of 256, attn_q expects 8192 where attn_output takes 4096.
const ShapeRule kAttentionShapes[] = {
    {"attn_k.weight", {Size::Hidden, kKvWidth}},
    {"attn_q.weight", {Size::Hidden, kQueryAndGate}},
    {"attn_v.weight", {Size::Hidden, kKvWidth}},
    {"attn_output.weight", {kQueryWidth, Size::Hidden}},
};
// ssm_a and ssm_norm lead because qwen_layer_sizes takes the value heads and the head width from
// them, and attn_qkv follows because the key heads come from it.
const ShapeRule kDeltaShapes[] = {
    {"ssm_a", {Size::DeltaValueHeads}},
    {"ssm_norm.weight", {Size::DeltaHeadDim}},
    {"attn_qkv.weight", {Size::Hidden, kDeltaChannels}},
    {"ssm_conv1d.weight", {Size::DeltaKernel, kDeltaChannels}},
    {"attn_gate.weight", {Size::Hidden, kDeltaValues}},
    {"ssm_out.weight", {kDeltaValues, Size::Hidden}},
    {"ssm_alpha.weight", {Size::Hidden, Size::DeltaValueHeads}},
    {"ssm_beta.weight", {Size::Hidden, Size::DeltaValueHeads}},
    {"ssm_dt.bias", {Size::DeltaValueHeads}},
};
const ShapeRule kSharedExpertGateShapes[] = {
    {"ffn_gate_inp_shexp.weight", {Size::Hidden}},
};

// An absent dimension reads as 0 instead of indexing past the end of the shape.
uint64_t dim(const TensorRecord& t, size_t i) { return i < t.dims.size() ? t.dims[i] : 0; }

const TensorRecord& layer_tensor(const TembrisolV2Model& model, int64_t layer, const char* suffix) {
  return model.tensors[require_tensor_index(model, layer_tensor_name(layer, suffix))];
}

}  // namespace

LayerSizes qwen_layer_sizes(const NativeRuntime& rt, const LayerPlan& plan, int64_t layer,
                            const std::string& ffn_source) {
  const TembrisolV2Model& model = *rt.model;
  const ArchConfig& c = model.config;
  LayerSizes s;
  size_of(s, Size::Hidden) = key_size(model, ConfigKey::HiddenSize, "hidden_size", c.embedding_length);
  size_of(s, Size::Heads) = key_size(model, ConfigKey::HeadCount, "head_count", c.head_count);
  // The KV head count is taken per layer, and its source text names this layer's own key, so a
  // refusal points at the key that applies here.
  const uint64_t kv_heads = layer_kv_heads(c, static_cast<uint64_t>(layer));
  size_of(s, Size::KvHeads) = {"head_count_kv", kv_heads, layer_kv_heads_key(model, static_cast<uint64_t>(layer))};
  size_of(s, Size::Experts) = key_size(model, ConfigKey::ExpertCount, "expert_count", c.expert_count);
  const uint32_t width = rt.weights.ffn_width;
  // Both FFN widths start from the runtime's single FFN width, credited to ffn_source; each is
  // replaced by its own key's count when the files give that key.
  size_of(s, Size::Ffn) = tensor_size(model, ConfigKey::FeedForwardLength, "ffn_width", width, ffn_source);
  size_of(s, Size::SharedFfn) =
      tensor_size(model, ConfigKey::ExpertSharedFeedForwardLength, "shared_ffn_width", width, ffn_source);
  if (plan.is_attention) {
    const TensorRecord& k = layer_tensor(model, layer, "attn_k.weight");
    // attn_k has kv_heads x head_dim rows in dimension 1, so 4 KV heads over 512 rows give a head
    // width of 128; zero KV heads gives 0 rather than dividing by zero.
    const uint64_t head_dim = kv_heads != 0 ? dim(k, 1) / kv_heads : 0;
    // The source names both attn_k and the KV-head key, since the derived width depends on each.
    size_of(s, Size::HeadDim) = tensor_size(model, ConfigKey::KeyLength, "head_dim", head_dim,
                                            k.name + " and " + size_of(s, Size::KvHeads).from);
  } else {
    // The runtime reads the value heads from ssm_a, their width from
    // ssm_norm and the key heads from what the value rows leave of attn_qkv.
    const TensorRecord& a = layer_tensor(model, layer, "ssm_a");
    const TensorRecord& norm = layer_tensor(model, layer, "ssm_norm.weight");
    const TensorRecord& qkv = layer_tensor(model, layer, "attn_qkv.weight");
    const TensorRecord& conv = layer_tensor(model, layer, "ssm_conv1d.weight");
    const SizeValue values = tensor_size(model, ConfigKey::SsmTimeStepRank, "delta_value_heads", dim(a, 0), a.name);
    const SizeValue head_width =
        tensor_size(model, ConfigKey::SsmStateSize, "delta_head_dim", dim(norm, 0), norm.name);
    // The value rows are heads x width, e.g. 32 x 128 = 4096, and attn_qkv's dimension 1 holds
    // them after a query and a key block per key head.
    const uint64_t value_rows = values.value * head_width.value, rows = dim(qkv, 1);
    // What remains, divided by two blocks of one head width each, is the key head count: (8192 -
    // 4096) / (2 x 128) gives 16. A zero width or too few rows gives 0, which avoids a division by
    // zero and an unsigned wrap.
    const uint64_t keys =
        head_width.value != 0 && rows >= value_rows ? (rows - value_rows) / (2 * head_width.value) : 0;
    size_of(s, Size::DeltaValueHeads) = values;
    size_of(s, Size::DeltaHeadDim) = head_width;
    size_of(s, Size::DeltaKeyHeads) = tensor_size(model, ConfigKey::SsmGroupCount, "delta_key_heads", keys, qkv.name);
    size_of(s, Size::DeltaKernel) =
        tensor_size(model, ConfigKey::SsmConvKernel, "conv_kernel", dim(conv, 0), conv.name);
  }
  if (!plan.dense_ffn) {
    // The expert width is dimension 1 of the stacked gate, matching the expert table's order of
    // hidden, expert width, experts.
    const TensorRecord& gate = layer_tensor(model, layer, "ffn_gate_exps.weight");
    size_of(s, Size::ExpertFfn) =
        tensor_size(model, ConfigKey::ExpertFeedForwardLength, "expert_ffn_width", dim(gate, 1), gate.name);
  }
  return s;
}

void check_qwen_layer_shapes(const NativeRuntime& rt, const char* family, const LayerPlan& plan, int64_t layer,
                             const LayerSizes& s) {
  const TembrisolV2Model& model = *rt.model;
  if (plan.is_attention) {
    check_tensor_shapes(model, family, layer, kAttentionShapes, s);
    // check_tensor_shapes passes over tensors the model lacks, so the head norms are held to the
    // head width only where they exist.
    check_tensor_shapes(model, family, layer, kHeadNormShapes, s);
    // The rotary width is held against the head width found above, which comes from the key or
    // from attn_k.
    check_rotary_width(model, family, layer, ConfigKey::RopeDimensionCount, model.config.rope_dimension_count,
                       size_of(s, Size::HeadDim));
  } else {
    check_tensor_shapes(model, family, layer, kDeltaShapes, s);
    const SizeValue& v = size_of(s, Size::DeltaValueHeads);
    const SizeValue& d = size_of(s, Size::DeltaHeadDim);
    // The inner size, when the files give it, must equal value heads x head width, e.g. 32 x 128 =
    // 4096.
    const auto inner = config_key_count(model, ConfigKey::SsmInnerSize);
    if (inner && *inner != v.value * d.value) {
      throw std::runtime_error(std::string("native ") + family + " gated DeltaNet layer " + std::to_string(layer) +
                               " has " + std::to_string(v.value) + " value heads of " + std::to_string(d.value) +
                               ", " + std::to_string(v.value * d.value) + " values (" + v.name + " from " + v.from +
                               ", " + d.name + " from " + d.from + "), but " +
                               config_key_name(model, ConfigKey::SsmInnerSize) + " is " + std::to_string(*inner));
    }
  }
  if (plan.dense_ffn) {
    check_tensor_shapes(model, family, layer, kDenseFfnShapes, s);
  } else {
    // A routed layer checks its experts, its shared expert and the shared expert's gate, which is
    // a single vector of hidden width.
    check_tensor_shapes(model, family, layer, kRoutedExpertShapes, s);
    check_tensor_shapes(model, family, layer, kSharedExpertShapes, s);
    check_tensor_shapes(model, family, layer, kSharedExpertGateShapes, s);
  }
}

}  // namespace tembrisol::v2
