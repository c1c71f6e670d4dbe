#include <cmath>
#include <stdexcept>
#include <string>

#include "diffusion/caption_encoder.h"
#include "diffusion/tower_weights.h"
#include "diffusion/weight_streaming.h"
#include "model/stored_types.h"
#include "quant/block_formats.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Converters name the feed-forward norm of Qwen3 and Qwen3-VL text models
// "ffn_norm"; others keep the checkpoint's "post_attention_norm". Either is
// taken; with neither, the lookup names the latter.
std::string ffn_norm_name(const TembrisolV2Model& model, const std::string& prefix) {
  const std::string post = prefix + "post_attention_norm.weight";
  const std::string ffn = prefix + "ffn_norm.weight";
  return !has_tensor(model, post) && has_tensor(model, ffn) ? ffn : post;
}

CaptionEncoderLayer load_caption_layer(DiffusionRuntime& rt, const TembrisolV2Model& model, uint32_t index) {
  const CaptionEncoderWeights& c = rt.caption;
  const std::string p = "blk." + std::to_string(index) + ".";
  const int32_t d = c.width;
  const int32_t qe = c.heads * c.head_dim;
  const int32_t kve = c.kv_heads * c.head_dim;
  CaptionEncoderLayer layer;
  // The group closes also when a load throws; the order of the linears fixes
  // their staging offsets.
  StagingGroupScope group(rt);
  layer.attention_norm = upload_tower_vector(rt, model, p + "attn_norm.weight", static_cast<uint64_t>(d));
  layer.ffn_norm = upload_tower_vector(rt, model, ffn_norm_name(model, p), static_cast<uint64_t>(d));
  layer.q_norm = upload_tower_vector(rt, model, p + "attn_q_norm.weight", static_cast<uint64_t>(c.head_dim));
  layer.k_norm = upload_tower_vector(rt, model, p + "attn_k_norm.weight", static_cast<uint64_t>(c.head_dim));
  layer.q = load_tower_linear(rt, model, p + "attn_q.weight", d, qe, "");
  layer.k = load_tower_linear(rt, model, p + "attn_k.weight", d, kve, "");
  layer.v = load_tower_linear(rt, model, p + "attn_v.weight", d, kve, "");
  layer.output = load_tower_linear(rt, model, p + "attn_output.weight", qe, d, "");
  layer.gate = load_tower_linear(rt, model, p + "ffn_gate.weight", d, c.ffn_width, "");
  layer.up = load_tower_linear(rt, model, p + "ffn_up.weight", d, c.ffn_width, "");
  layer.down = load_tower_linear(rt, model, p + "ffn_down.weight", c.ffn_width, d, "");
  return layer;
}

}  // namespace

std::vector<double> caption_rope_frequencies(int32_t head_dim, float theta) {
  std::vector<double> table(static_cast<size_t>(head_dim / 2));
  const double base = static_cast<double>(theta);
  for (size_t i = 0; i < table.size(); ++i) {
    table[i] = 1.0 / std::pow(base, static_cast<double>(2 * i) / static_cast<double>(head_dim));
  }
  return table;
}

void load_caption_encoder_weights(DiffusionRuntime& rt, uint32_t dropped_layers, int32_t conditioning_width) {
  const TembrisolV2Model& model = *rt.text_encoder;
  const ArchConfig& cfg = model.config;
  CaptionEncoderWeights& c = rt.caption;
  c.width = static_cast<int32_t>(cfg.embedding_length);
  c.heads = static_cast<int32_t>(cfg.head_count);
  c.kv_heads = static_cast<int32_t>(cfg.head_count_kv);
  // A GGUF without the key has heads of width / heads values.
  c.head_dim = static_cast<int32_t>(cfg.key_length != 0 || cfg.head_count == 0 ? cfg.key_length
                                                                                 : cfg.embedding_length / cfg.head_count);
  c.ffn_width = static_cast<int32_t>(cfg.feed_forward_length);
  c.rms_epsilon = cfg.layer_norm_rms_epsilon;
  c.rope_theta = cfg.rope_freq_base;
  if (c.width <= 0 || c.heads <= 0 || c.kv_heads <= 0 || c.head_dim <= 0 || c.ffn_width <= 0) {
    fail("text encoder geometry is incomplete");
  }
  if (c.head_dim > 128) fail("text encoder head width above 128 is not supported");
  if (conditioning_width != c.width) {
    fail("text encoder width " + std::to_string(c.width) + " does not match the DiT's conditioning width " +
         std::to_string(conditioning_width));
  }
  c.token_embedding = require_tower_tensor(model, "token_embd.weight");
  // A prompt reads `width` values per token from the table: narrower rows
  // would run past the tensor.
  if (c.token_embedding.dims.size() != 2 || c.token_embedding.dims[0] != static_cast<uint64_t>(c.width)) {
    fail("token_embd.weight does not have rows of the text encoder width " + std::to_string(c.width));
  }
  // Its rows are read value by value on the host at every prompt.
  require_stored_type(c.token_embedding, "diffusion", kTensorValueTypes);
  if (cfg.block_count <= dropped_layers) fail("text encoder has too few layers");
  const uint32_t used = cfg.block_count - dropped_layers;
  c.layers.reserve(used);
  c.rope_table = upload_rope_table(rt, caption_rope_frequencies(c.head_dim, c.rope_theta));
  for (uint32_t l = 0; l < used; ++l) c.layers.push_back(load_caption_layer(rt, model, l));
}

}  // namespace tembrisol::v2
