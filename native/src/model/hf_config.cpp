/*
 * Reads a parsed config.json into an ArchConfig for one of several model families. read_hf_config
 * picks a reader first by _class_name (diffusion transformers and autoencoders), then by
 * model_type or the first architectures entry (language models), and refuses anything else. The
 * language-model readers share read_language_model_keys, read_token_ids and note_given_keys; the
 * last records the config.json path of every given key for later error texts. Layer kinds come
 * from periodic_pattern or, for "qwen35", from layer_types checked against the interval. Sizes and
 * counts go through whole_value and count_value, which refuse non-whole or out-of-range numbers by
 * key name, while token ids are read leniently.
 */
#include "model/hf_config.h"

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tembrisol::v2 {

namespace {

// A config value quoted in an error text, cut so that a damaged file cannot
// make the text huge.
std::string quoted(const std::string& value) {
  // For example, a 100-character value shows its first 64 characters followed by "...".
  constexpr size_t kShown = 64;
  return "\"" + (value.size() > kShown ? value.substr(0, kShown) + "..." : value) + "\"";
}

// Names a value for error texts. A number is given as the file spelled it when number_text holds
// that spelling, and through std::to_string otherwise.
std::string described(const JsonValue& v) {
  switch (v.kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return v.bool_value ? "true" : "false";
    case JsonKind::Number: return v.number_text.empty() ? std::to_string(v.number) : v.number_text;
    case JsonKind::String: return "the string " + quoted(v.string_value);
    case JsonKind::Array: return "a list";
    case JsonKind::Object: return "an object";
  }
  // Reached only if kind holds none of the listed kinds.
  return "a value";
}

// Reading conventions shared by every family: a missing or null value gives
// the default. A size or count that is present must be a whole number of 0 or
// more: a string, a fraction or a negative number is refused naming the key,
// here, rather than read as 0 and failing later with another text.
uint64_t whole_value(const JsonValue& v, const std::string& key, uint64_t fallback) {
  if (v.kind == JsonKind::Null) return fallback;
  // 4096.0 and 4.096e3 are whole numbers too; 2^64 and above are not counts.
  if (v.kind == JsonKind::Number && v.number >= 0.0 && std::floor(v.number) == v.number &&
      v.number < 18446744073709551616.0) {
    return static_cast<uint64_t>(v.number);
  }
  throw std::runtime_error("config.json " + key + " is " + described(v) +
                           ", but it must be a non-negative whole number");
}
// The same reading narrowed to 32 bits: 4294967295 passes and 4294967296 is refused. The fallback
// goes through the same range test.
uint32_t count_value(const JsonValue& v, const std::string& key, uint64_t fallback) {
  const uint64_t value = whole_value(v, key, fallback);
  if (value > 0xffffffffull) {
    throw std::runtime_error("config.json " + key + " is " + described(v) +
                             ", which is out of range (at most 4294967295)");
  }
  return static_cast<uint32_t>(value);
}
// key serves both as the member looked up and as the name used in errors.
uint32_t count(const JsonValue& obj, const char* key, uint64_t fallback) {
  return count_value(json_member(obj, key), key, fallback);
}
// The entry `index` of a list of counts, named key[index] in errors.
uint32_t count_at(const JsonValue& list, const char* key, uint64_t index, uint64_t fallback) {
  return count_value(json_element(list, index), std::string(key) + "[" + std::to_string(index) + "]",
                     fallback);
}
// Token ids keep the lenient reading: checkpoints write lists and nulls there.
uint32_t lenient_id(const JsonValue& v) { return static_cast<uint32_t>(json_uint(v, 0)); }
// No range test: json_number supplies the fallback, and the double is narrowed to float.
float real(const JsonValue& obj, const char* key, double fallback) {
  return static_cast<float>(json_number(json_member(obj, key), fallback));
}
// Only a JSON bool counts; a number 1 or the string "true" gives the fallback.
uint8_t flag(const JsonValue& obj, const char* key, bool fallback) {
  const JsonValue& v = json_member(obj, key);
  if (v.kind == JsonKind::Bool) return v.bool_value ? 1 : 0;
  return fallback ? 1 : 0;
}
// Any kind other than a string gives an empty string, so comparisons against family or kind names
// simply fail.
std::string text(const JsonValue& v) {
  return v.kind == JsonKind::String ? v.string_value : std::string();
}

// The keys every language-model family names alike.
void read_language_model_keys(const JsonValue& s, ArchConfig& c) {
  c.embedding_length = count(s, "hidden_size", 0);
  // Read as a 64-bit count so that the kHfMaxBlockCount bound is tested before the value is
  // narrowed to 32 bits.
  const uint64_t layers = whole_value(json_member(s, "num_hidden_layers"), "num_hidden_layers", 0);
  // The layer pattern is expanded to one entry per layer before any weight
  // is seen, so a damaged count would demand gigabytes from a few bytes.
  if (layers > kHfMaxBlockCount) {
    throw std::runtime_error("config.json num_hidden_layers " + std::to_string(layers) +
                             " is out of range");
  }
  c.block_count = static_cast<uint32_t>(layers);
  c.head_count = count(s, "num_attention_heads", 0);
  c.head_count_kv = count(s, "num_key_value_heads", 0);
  c.context_length = count(s, "max_position_embeddings", 0);
  c.vocab_size = count(s, "vocab_size", 0);
  // A single intermediate_size fills both feed-forward fields.
  c.feed_forward_width = c.feed_forward_length = count(s, "intermediate_size", 0);
  c.layer_norm_rms_epsilon = real(s, "rms_norm_eps", 1e-6);
}

// Records the keys obj gives, each named by its place in config.json
// (`path` ends in a full stop, or is empty at the top level).
void note_given_keys(const JsonValue& obj, const std::string& path, ArchConfig& c) {
  // A key recorded again overwrites the earlier path. For example, path "text_config." and key
  // "hidden_size" record "config.json text_config.hidden_size".
  for (const auto& member : obj.members) c.given_keys[member.first] = "config.json " + path + member.first;
}

// Token ids are stored only when the key is present: a present id that is not
// a non-negative number stores 0, a missing one keeps -1.
void read_token_ids(const JsonValue& obj, ArchConfig& c) {
  if (json_has_member(obj, "eos_token_id")) {
    c.eos_token_id = static_cast<int32_t>(lenient_id(json_member(obj, "eos_token_id")));
  }
  if (json_has_member(obj, "bos_token_id")) {
    c.bos_token_id = static_cast<int32_t>(lenient_id(json_member(obj, "bos_token_id")));
  }
}

// Layers flagged 1 are not full-attention layers: every interval-th layer is.
void periodic_pattern(ArchConfig& c, bool trailing_layers_full) {
  // Interval 0 leaves sliding_window_layers untouched. Otherwise layer i is linear unless i+1 is a
  // multiple of m. With trailing_layers_full, layers at or past whole are also full. For example,
  // 10 layers with m 4 give whole 8: layers 3 and 7 are full, and layers 8 and 9 are full only
  // when trailing_layers_full is set.
  const uint32_t m = c.full_attention_interval;
  if (m == 0) return;
  const uint64_t whole = static_cast<uint64_t>(m) * (c.block_count / m);
  c.sliding_window_layers.assign(c.block_count, 0);
  for (uint32_t i = 0; i < c.block_count; ++i) {
    const bool linear = (static_cast<uint64_t>(i) + 1) % m != 0;
    c.sliding_window_layers[i] = (linear && (!trailing_layers_full || i < whole)) ? 1 : 0;
  }
}

// Lists the indexes flagged 0, up to 16 of them, and appends ", ..." only when a seventeenth
// exists; gives "none" when no layer is full attention.
std::string full_attention_layers(const std::vector<uint8_t>& linear) {
  constexpr size_t kShown = 16;
  std::string out;
  size_t listed = 0;
  for (size_t i = 0; i < linear.size(); ++i) {
    if (linear[i] != 0) continue;
    if (listed == kShown) return out + ", ...";
    out += (listed++ == 0 ? "" : ", ") + std::to_string(i);
  }
  return listed == 0 ? "none" : out;
}

// Qwen3.5 layer kinds. Saved checkpoints list every layer's kind in
// "layer_types" and often leave "full_attention_interval" out; the list then
// decides, and an interval that is present must describe the same layers.
// Without the list, every interval-th layer is a full-attention layer.
void qwen35_layer_kinds(const JsonValue& s, ArchConfig& c) {
  const bool interval_given = json_has_member(s, "full_attention_interval");
  // The default of 4 applies only when the key is absent.
  c.full_attention_interval = count(s, "full_attention_interval", 4);
  if (!json_has_member(s, "layer_types")) {
    periodic_pattern(c, false);
    return;
  }
  const JsonValue& types = json_member(s, "layer_types");
  // The list is read strictly: a value that is not a list, a length other than block_count, or any
  // entry other than the two kind strings throws.
  if (types.kind != JsonKind::Array) {
    throw std::runtime_error("config.json layer_types is not a list");
  }
  if (types.elements.size() != c.block_count) {
    throw std::runtime_error("config.json layer_types lists " +
                             std::to_string(types.elements.size()) +
                             " layers but num_hidden_layers is " + std::to_string(c.block_count));
  }
  std::vector<uint8_t> linear(c.block_count, 0);
  for (uint32_t i = 0; i < c.block_count; ++i) {
    const std::string kind = text(types.elements[i]);
    if (kind == "linear_attention") {
      linear[i] = 1;
    } else if (kind != "full_attention") {
      throw std::runtime_error("config.json layer_types entry " + std::to_string(i) + " is " +
                               (types.elements[i].kind == JsonKind::String ? quoted(kind)
                                                                           : "not a string") +
                               "; a layer is \"linear_attention\" or \"full_attention\"");
    }
  }
  if (interval_given) {
    // The given interval is expanded the usual way and moved out for a layer-by-layer comparison.
    // With interval 0, periodic_pattern leaves the field as it was, so the resize supplies the
    // zeros.
    periodic_pattern(c, false);
    std::vector<uint8_t> periodic = std::move(c.sliding_window_layers);
    periodic.resize(c.block_count, 0);  // interval 0: every layer full attention
    if (periodic != linear) {
      throw std::runtime_error("config.json full_attention_interval " +
                               std::to_string(c.full_attention_interval) +
                               " disagrees with layer_types, which puts full attention at layers " +
                               full_attention_layers(linear));
    }
  } else {
    // The interval the list follows, when it follows one: the first
    // full-attention layer fixes the only candidate; 0 when none fits.
    uint32_t m = 0;
    for (uint32_t i = 0; i < c.block_count; ++i) {
      if (linear[i] == 0) {
        m = i + 1;
        break;
      }
    }
    // With kinds L L L F L L L F, the first full layer at index 3 gives m 4 and every layer
    // agrees. With L F L L F, m starts at 2 and fails at index 3, so m becomes 0.
    for (uint32_t i = 0; m != 0 && i < c.block_count; ++i) {
      if ((linear[i] != 0) != ((i + 1) % m != 0)) m = 0;
    }
    c.full_attention_interval = m;
  }
  // The list itself, not the interval, is stored as the layer pattern.
  c.sliding_window_layers = std::move(linear);
}

// Sums in 64 bits, so three 32-bit sections cannot wrap before the comparison with the head width.
uint64_t sum_of(std::initializer_list<uint32_t> values) {
  uint64_t s = 0;
  for (uint32_t v : values) s += v;
  return s;
}

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

bool class_name_is(const JsonValue& root, const char* name) {
  return text(json_member(root, "_class_name")) == name;
}

bool one_of(const std::string& value, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (value == n) return true;
  }
  return false;
}

}  // namespace

bool is_zimage_dit_config(const JsonValue& root) {
  return class_name_is(root, "ZImageTransformer2DModel");
}
bool is_autoencoder_kl_config(const JsonValue& root) { return class_name_is(root, "AutoencoderKL"); }
bool is_qwenimage_dit_config(const JsonValue& root) {
  return class_name_is(root, "QwenImage21Transformer2DModel");
}
bool is_qwenimage_vae_config(const JsonValue& root) {
  return class_name_is(root, "AutoencoderKLQwenImage21");
}

// head_dim defaults to hidden_size / num_attention_heads, or 0 when there are no heads. For
// example, 4096 and 32 give 128, which fills the key, value, kda and rope widths.
ArchConfig read_qwen3_config(const JsonValue& s) {
  ArchConfig c;
  c.architecture = "qwen3";
  read_language_model_keys(s, c);
  const uint32_t head_dim =
      count(s, "head_dim", c.head_count ? c.embedding_length / c.head_count : 0);
  c.kda_head_dim = c.key_length = c.value_length = c.rope_dimension_count = head_dim;
  c.rope_freq_base = real(s, "rope_theta", 1000000.0);
  read_token_ids(s, c);
  note_given_keys(s, "", c);
  return c;
}

// Reads either text_config or the root. When nested, the keys read_qwen3_config recorded without a
// prefix are cleared and recorded again under text_config.
ArchConfig read_qwen3vl_config(const JsonValue& root) {
  const bool nested = json_has_member(root, "text_config");
  ArchConfig c = read_qwen3_config(nested ? json_member(root, "text_config") : root);
  c.architecture = "qwen3vl";
  if (nested) {
    c.config_key_prefix = "text_config.";
    c.given_keys.clear();
    note_given_keys(json_member(root, "text_config"), c.config_key_prefix, c);
  }
  return c;
}

ArchConfig read_qwen35_config(const JsonValue& root) {
  // s is the language-model object and r the object holding the rope keys; each falls back to its
  // parent. The address comparisons below tell which case held.
  const JsonValue& s = json_has_member(root, "text_config") ? json_member(root, "text_config") : root;
  const JsonValue& r = json_has_member(s, "rope_parameters") ? json_member(s, "rope_parameters") : s;
  ArchConfig c;
  c.architecture = "qwen35";
  if (&s != &root) c.config_key_prefix = "text_config.";
  read_language_model_keys(s, c);
  c.kda_head_dim = c.key_length = c.value_length = count(s, "head_dim", 0);
  // linear_conv_kernel_dim wins over short_conv_kernel_size, and 4 applies when neither is given.
  c.ssm_conv_kernel = count(s, "linear_conv_kernel_dim", count(s, "short_conv_kernel_size", 4));
  c.linear_value_head_count = count(s, "linear_num_value_heads", 0);
  c.linear_key_head_count = count(s, "linear_num_key_heads", 0);
  c.linear_value_head_dim = count(s, "linear_value_head_dim", 0);
  c.linear_key_head_dim = count(s, "linear_key_head_dim", 0);
  c.rope_freq_base = real(r, "rope_theta", 10000000.0);
  // A negative, NaN or oversized product has no meaning as a dimension count
  // and must not reach an undefined float-to-integer conversion.
  const double rotary = static_cast<double>(c.kda_head_dim) *
                        json_number(json_member(r, "partial_rotary_factor"), 1.0);
  // For example, head_dim 256 with factor 0.25 gives 64. A product of 2^32 or more stores
  // 0xffffffff, and a zero, negative or NaN product leaves rope_dimension_count at its default.
  if (rotary >= 4294967296.0) {
    c.rope_dimension_count = 0xffffffffu;
  } else if (rotary > 0.0) {
    c.rope_dimension_count = static_cast<uint32_t>(rotary);
  }
  read_token_ids(s, c);
  qwen35_layer_kinds(s, c);
  // Runs after the layer kinds are read, with the same prefix used for keys under text_config.
  note_given_keys(s, c.config_key_prefix, c);
  // The rope keys are read from rope_parameters when it is there, and only
  // there.
  if (&r != &s) {
    for (const char* key : {"rope_theta", "partial_rotary_factor"}) {
      c.given_keys.erase(key);
      if (json_has_member(r, key)) c.given_keys[key] = "config.json " + c.config_key_prefix + "rope_parameters." + key;
    }
  }
  return c;
}

ArchConfig read_bailing_config(const JsonValue& s) {
  ArchConfig c;
  c.architecture = "bailingmoe3";
  read_language_model_keys(s, c);
  c.rope_freq_base = real(s, "rope_theta", 0.0);
  c.expert_feed_forward_length = count(s, "moe_intermediate_size", 0);
  c.expert_count = count(s, "num_experts", 0);
  c.expert_used_count = count(s, "num_experts_per_tok", 0);
  c.expert_shared_count = count(s, "num_shared_experts", 0);
  // The width per shared expert is multiplied by their count, with a count of 0 treated as 1; 1408
  // and 2 give 2816.
  c.expert_shared_feed_forward_length = count(s, "moe_shared_expert_intermediate_size", 0) *
                                        (c.expert_shared_count ? c.expert_shared_count : 1);
  c.leading_dense_block_count = count(s, "first_k_dense_replace", 0);
  // score_function wins over scoring_func. Any value other than "softmax", including an absent
  // key, selects gating 2.
  std::string score = "sigmoid";
  if (json_member(s, "score_function").kind == JsonKind::String) {
    score = text(json_member(s, "score_function"));
  } else if (json_member(s, "scoring_func").kind == JsonKind::String) {
    score = text(json_member(s, "scoring_func"));
  }
  c.expert_gating_func = score == "softmax" ? 1 : 2;
  c.expert_weights_norm = flag(s, "norm_topk_prob", true);
  c.expert_group_count = count(s, "n_group", 0);
  c.expert_group_used_count = count(s, "topk_group", 0);
  c.expert_weights_scale = real(s, "routed_scaling_factor", 1.0);
  c.q_lora_rank = count(s, "q_lora_rank", 0);
  c.kv_lora_rank = count(s, "kv_lora_rank", 0);
  c.key_length = count(s, "qk_head_dim", 0);
  c.value_length = count(s, "v_head_dim", 0);
  c.rope_dimension_count = count(s, "qk_rope_head_dim", 0);
  c.kda_head_dim = count(s, "head_dim", 0);
  c.kda_safe_gate = flag(s, "kda_safe_gate", false) ? 1 : 0;
  c.kda_gate_lower_bound = real(s, "kda_lower_bound", -5.0);
  // With the default interval 1, every layer is full attention.
  c.full_attention_interval = count(s, "layer_group_size", 1);
  // Entries that are not numbers become 0 in the clamp lists.
  for (const JsonValue& v : json_member(s, "expert_swiglu_limit_list").elements) {
    c.swiglu_clamp_exp.push_back(static_cast<float>(json_number(v, 0.0)));
  }
  for (const JsonValue& v : json_member(s, "share_expert_swiglu_limit_list").elements) {
    c.swiglu_clamp_shexp.push_back(static_cast<float>(json_number(v, 0.0)));
  }
  read_token_ids(s, c);
  // The layers after the last complete group are full-attention layers.
  periodic_pattern(c, true);
  return c;
}

// Missing dim, heads or layers are refused before the division by head_count below.
ArchConfig read_zimage_dit_config(const JsonValue& s) {
  ArchConfig c;
  c.architecture = "zimage-dit";
  c.embedding_length = count(s, "dim", 0);
  c.block_count = count(s, "n_layers", 0);
  c.refiner_layer_count = count(s, "n_refiner_layers", 0);
  c.head_count = count(s, "n_heads", 0);
  // num_kv_heads defaults to the query head count.
  c.head_count_kv = count(s, "n_kv_heads", c.head_count);
  if (c.embedding_length == 0 || c.head_count == 0 || c.block_count == 0) {
    fail("ZImageTransformer2DModel config is incomplete");
  }
  c.kda_head_dim = c.key_length = c.value_length = c.embedding_length / c.head_count;
  // For example, dim 3840 gives 3840 / 3 * 8 = 10240.
  c.feed_forward_width = c.feed_forward_length = (c.embedding_length / 3) * 8;
  c.layer_norm_rms_epsilon = real(s, "norm_eps", 1e-5);
  c.rope_freq_base = real(s, "rope_theta", 256.0);
  c.timestep_scale = real(s, "t_scale", 1000.0);
  c.caption_dim = count(s, "cap_feat_dim", 0);
  c.image_channels = count(s, "in_channels", 16);
  // Only the first entry of all_patch_size is read, with 2 as the default.
  c.patch_size = count_at(json_member(s, "all_patch_size"), "all_patch_size", 0, 2);
  const JsonValue& dims = json_member(s, "axes_dims");
  const JsonValue& lens = json_member(s, "axes_lens");
  if (json_size(dims) != 3 || json_size(lens) != 3) {
    fail("ZImageTransformer2DModel rope must have three axes");
  }
  for (uint64_t i = 0; i < 3; ++i) {
    c.rope_dimension_sections[i] = count_at(dims, "axes_dims", i, 0);
    c.rope_axes_lengths[i] = count_at(lens, "axes_lens", i, 0);
  }
  const auto& sec = c.rope_dimension_sections;
  // The three rope sections must add up to the head width exactly; for a width of 128, sections
  // 32, 48 and 48 pass.
  if (sum_of({sec[0], sec[1], sec[2]}) != c.kda_head_dim) {
    fail("ZImageTransformer2DModel axes_dims do not sum to head_dim");
  }
  if (!flag(s, "qk_norm", true)) fail("ZImageTransformer2DModel without qk_norm is not supported");
  // The catalogue stacks each block's q, k and v into one tensor of 3 parts.
  c.expert_count = 3;
  return c;
}

// Every size here has a default, so a sparse config still gives a full model shape.
ArchConfig read_qwenimage_dit_config(const JsonValue& s) {
  ArchConfig c;
  c.architecture = "qwenimage21-dit";
  c.block_count = count(s, "num_layers", 32);
  c.head_count = c.head_count_kv = count(s, "num_attention_heads", 32);
  c.kda_head_dim = c.key_length = c.value_length = count(s, "attention_head_dim", 128);
  // The defaults give 128 * 32 = 4096.
  c.embedding_length = c.kda_head_dim * c.head_count;
  if (c.embedding_length == 0 || c.block_count == 0) {
    fail("QwenImage21Transformer2DModel config is incomplete");
  }
  c.feed_forward_width = c.feed_forward_length = count(s, "mlp_ratio", 3) * c.embedding_length;
  c.layer_norm_rms_epsilon = real(s, "eps", 1e-6);
  c.rope_freq_base = 10000.0f;
  c.timestep_scale = 1000.0f;
  c.caption_dim = count(s, "context_in_dim", 4096);
  c.image_channels = count(s, "in_channels", 64);
  c.patch_size = count(s, "patch_size", 1);
  if (c.patch_size != 1) fail("QwenImage21Transformer2DModel with patch_size != 1 is not supported");
  // out_channels is compared only when the key is present.
  if (json_has_member(s, "out_channels") && count(s, "out_channels", c.image_channels) != c.image_channels) {
    fail("QwenImage21Transformer2DModel with out_channels != in_channels is not supported");
  }
  c.causal_condition = flag(s, "causal_condition", true);
  const JsonValue& dims = json_member(s, "axes_dims_rope");
  if (json_size(dims) != 3) fail("QwenImage21Transformer2DModel rope must have three axes");
  for (uint64_t i = 0; i < 3; ++i) c.rope_dimension_sections[i] = count_at(dims, "axes_dims_rope", i, 0);
  const auto& sec = c.rope_dimension_sections;
  if (sum_of({sec[0], sec[1], sec[2]}) != c.kda_head_dim) {
    fail("QwenImage21Transformer2DModel axes_dims_rope do not sum to attention_head_dim");
  }
  c.expert_count = 3;
  return c;
}

ArchConfig read_autoencoder_kl_config(const JsonValue& s) {
  ArchConfig c;
  c.architecture = "autoencoder-kl";
  c.latent_channels = count(s, "latent_channels", 16);
  c.image_channels = count(s, "out_channels", 3);
  c.layers_per_block = count(s, "layers_per_block", 2);
  c.norm_groups = count(s, "norm_num_groups", 32);
  c.mid_block_attention = flag(s, "mid_block_add_attention", true);
  c.vae_scaling_factor = real(s, "scaling_factor", 1.0);
  c.vae_shift_factor = real(s, "shift_factor", 0.0);
  const JsonValue& channels = json_member(s, "block_out_channels");
  // Needs exactly four channel counts, and the first four decoder block types must all be
  // UpDecoderBlock2D.
  if (json_size(channels) != 4) fail("AutoencoderKL must have four resolution levels");
  for (uint64_t i = 0; i < 4; ++i) c.block_out_channels[i] = count_at(channels, "block_out_channels", i, 0);
  if (flag(s, "use_post_quant_conv", false)) fail("AutoencoderKL with post_quant_conv is not supported");
  const JsonValue& up = json_member(s, "up_block_types");
  for (uint64_t i = 0; i < 4; ++i) {
    const JsonValue& kind = json_element(up, i);
    if (kind.kind != JsonKind::String || kind.string_value != "UpDecoderBlock2D") {
      fail("AutoencoderKL decoder block type is not UpDecoderBlock2D");
    }
  }
  return c;
}

ArchConfig read_qwenimage_vae_config(const JsonValue& s) {
  ArchConfig c;
  c.architecture = "qwenimage21-vae";
  c.latent_channels = count(s, "z_dim", 64);
  c.image_channels = count(s, "out_channels", 4);
  c.layers_per_block = count(s, "num_res_blocks", 2);
  c.spatial_scale_factor = count(s, "scale_factor_spatial", 16);
  c.mid_block_attention = 1;
  if (!flag(s, "is_residual", false)) {
    fail("AutoencoderKLQwenImage21 without residual up blocks is not supported");
  }
  if (json_has_member(s, "patch_size") && count(s, "patch_size", 0) != 0) {
    fail("AutoencoderKLQwenImage21 with a patch size is not supported");
  }
  if (json_size(json_member(s, "attn_scales")) != 0) {
    fail("AutoencoderKLQwenImage21 with attention scales is not supported");
  }
  // decoder_base_dim wins over base_dim, and 96 applies when neither is given.
  c.base_dim = count(s, "decoder_base_dim", count(s, "base_dim", 96));
  const JsonValue& mult = json_member(s, "dim_mult");
  const uint64_t levels = json_size(mult);
  // One to five levels keeps level_channels within five entries.
  if (levels < 1 || levels > 5) fail("AutoencoderKLQwenImage21 must have one to five levels");
  c.level_count = static_cast<uint32_t>(levels);
  // For example, base 96 and dim_mult 1, 2, 4, 4 give 96, 192, 384, 384.
  for (uint64_t i = 0; i < levels; ++i) c.level_channels[i] = c.base_dim * count_at(mult, "dim_mult", i, 0);
  // The flags are read from the end of the list.
  const JsonValue& down = json_member(s, "temperal_downsample");
  const uint64_t n = json_size(down);
  // Only the first levels-1 flags are set, taken from the list in reverse. [false, true, true]
  // with four levels gives true, true, false. Entries past the list's length keep their defaults.
  for (uint64_t i = 0; i + 1 < levels; ++i) {
    if (i >= n) continue;
    const JsonValue& f = json_element(down, n - 1 - i);
    c.temporal_downsample[i] = f.kind == JsonKind::Bool && f.bool_value ? 1 : 0;
  }
  const JsonValue& mean = json_member(s, "latents_mean");
  const JsonValue& std_dev = json_member(s, "latents_std");
  // Both lists must hold exactly latent_channels entries; non-numeric entries become 0 for the
  // mean and 1 for the deviation.
  if (json_size(mean) != c.latent_channels || json_size(std_dev) != c.latent_channels) {
    fail("AutoencoderKLQwenImage21 latent statistics do not cover z_dim channels");
  }
  for (uint64_t i = 0; i < c.latent_channels; ++i) {
    c.latents_mean.push_back(static_cast<float>(json_number(json_element(mean, i), 0.0)));
    c.latents_std.push_back(static_cast<float>(json_number(json_element(std_dev, i), 1.0)));
  }
  return c;
}

// Class-name checks run first. Among language models, "qwen35" names are tested before "qwen3vl"
// and "qwen3". An unknown family is reported by its model_type, or by the first architectures
// entry when model_type is empty.
ArchConfig read_hf_config(const JsonValue& root) {
  const std::string model_type = text(json_member(root, "model_type"));
  const std::string class_list = text(json_element(json_member(root, "architectures"), 0));
  if (is_zimage_dit_config(root)) return read_zimage_dit_config(root);
  if (is_autoencoder_kl_config(root)) return read_autoencoder_kl_config(root);
  if (is_qwenimage_dit_config(root)) return read_qwenimage_dit_config(root);
  if (is_qwenimage_vae_config(root)) return read_qwenimage_vae_config(root);
  if (one_of(model_type, {"qwen3_5", "qwen3_5_text", "qwen35"}) ||
      one_of(class_list, {"Qwen3_5ForConditionalGeneration", "Qwen3_5ForCausalLM"})) {
    return read_qwen35_config(root);
  }
  if (one_of(model_type, {"qwen3_vl", "qwen3_vl_text"}) ||
      one_of(class_list, {"Qwen3VLForConditionalGeneration", "Qwen3VLForCausalLM"})) {
    return read_qwen3vl_config(root);
  }
  if (model_type == "qwen3" || class_list == "Qwen3ForCausalLM") return read_qwen3_config(root);
  if (one_of(model_type, {"bailing_hybrid", "bailingmoe3", "bailing-hybrid"}) ||
      class_list == "BailingMoeV3ForCausalLM") {
    return read_bailing_config(root);
  }
  const std::string named = model_type.empty() ? class_list : model_type;
  // The family runs from its GGUF form only: the refusal points there.
  if (model_type == "qwen3_5_moe" ||
      one_of(class_list, {"Qwen3_5MoeForConditionalGeneration", "Qwen3_5MoeForCausalLM"})) {
    throw std::runtime_error("unsupported HF architecture \"" + named +
                             "\" (Qwen3.5 mixture-of-experts folders are not imported: the model's GGUF form, "
                             "architecture qwen35moe, runs)");
  }
  throw std::runtime_error("unsupported HF architecture \"" + named + "\"");
}

// Returns false when root is not an object, lacks the key, or gives an empty list; *eos_token_id
// is then left alone. A list contributes only its first entry, so [2, 7] stores 2.
bool read_generation_eos(const JsonValue& root, int32_t* eos_token_id) {
  if (root.kind != JsonKind::Object || !json_has_member(root, "eos_token_id")) return false;
  const JsonValue* v = &json_member(root, "eos_token_id");
  if (v->kind == JsonKind::Array) {
    if (v->elements.empty()) return false;
    v = &v->elements[0];
  }
  // A negative number, a string, null or a nested array gives 0.
  if (eos_token_id) *eos_token_id = static_cast<int32_t>(lenient_id(*v));
  return true;
}

}  // namespace tembrisol::v2
