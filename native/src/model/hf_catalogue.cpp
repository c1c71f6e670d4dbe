/*
 * Turns the tensor entries of mapped safetensors shards into a catalogue of GGUF-style tensors
 * without reading any tensor data. build_hf_catalogue sends each entry name through
 * map_hf_tensor_name, which picks a mapper by architecture string; the mappers look names up in
 * static tables and use parse_layer_prefix to split off a block index. Ignored names are dropped
 * and unmapped ones refused. Parts of stacked tensors (experts, or q, k and v) are collected under
 * their target name and appended once parts 0 to expert_count-1 are all present. For "qwen35",
 * each whole tensor also gets a value transform and a head reordering from
 * reorder_linear_attention_heads, and the first fault throws std::runtime_error.
 */
#include "model/hf_catalogue.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "errors/memory_need.h"
#include "model/config_keys.h"
#include "quant/ggml_types.h"

namespace tembrisol::v2 {

namespace {

using NameTable = std::map<std::string, std::string>;

// Global names for checkpoints that keep the text model under model.language_model.; each table is
// a function-local static built on first call and shared by every later lookup.
const NameTable& qwen_global_names() {
  static const NameTable table = {
      {"model.language_model.embed_tokens.weight", "token_embd.weight"},
      {"model.language_model.norm.weight", "output_norm.weight"},
      {"lm_head.weight", "output.weight"},
  };
  return table;
}

// The same targets without the language_model level; map_qwen3 uses it directly, and map_qwen uses
// it as a fallback only for "qwen35".
const NameTable& qwen3_global_names() {
  static const NameTable table = {
      {"model.embed_tokens.weight", "token_embd.weight"},
      {"model.norm.weight", "output_norm.weight"},
      {"lm_head.weight", "output.weight"},
  };
  return table;
}

// Names inside one block, after the block prefix and index are cut off; shared by map_qwen,
// map_qwen3 and the MTP path that reaches a layers.N. level under mtp.
const NameTable& qwen_layer_names() {
  static const NameTable table = {
      {"input_layernorm.weight", "attn_norm.weight"},
      {"post_attention_layernorm.weight", "post_attention_norm.weight"},
      {"self_attn.q_proj.weight", "attn_q.weight"},
      {"self_attn.k_proj.weight", "attn_k.weight"},
      {"self_attn.v_proj.weight", "attn_v.weight"},
      {"self_attn.o_proj.weight", "attn_output.weight"},
      {"self_attn.q_norm.weight", "attn_q_norm.weight"},
      {"self_attn.k_norm.weight", "attn_k_norm.weight"},
      {"linear_attn.in_proj_qkv.weight", "attn_qkv.weight"},
      {"linear_attn.in_proj_z.weight", "attn_gate.weight"},
      {"linear_attn.in_proj_a.weight", "ssm_alpha.weight"},
      {"linear_attn.in_proj_b.weight", "ssm_beta.weight"},
      {"linear_attn.out_proj.weight", "ssm_out.weight"},
      {"linear_attn.conv1d.weight", "ssm_conv1d.weight"},
      {"linear_attn.norm.weight", "ssm_norm.weight"},
      {"linear_attn.dt_bias", "ssm_dt.bias"},
      {"linear_attn.A_log", "ssm_a"},
      {"mlp.gate_proj.weight", "ffn_gate.weight"},
      {"mlp.up_proj.weight", "ffn_up.weight"},
      {"mlp.down_proj.weight", "ffn_down.weight"},
  };
  return table;
}

// MTP names that follow mtp. directly, with no layers.N. level; map_qwen tries them before falling
// back to the block table.
const NameTable& qwen35_mtp_names() {
  static const NameTable table = {
      {"fc.weight", "nextn.eh_proj.weight"},
      {"pre_fc_norm_embedding.weight", "nextn.enorm.weight"},
      {"pre_fc_norm_hidden.weight", "nextn.hnorm.weight"},
      {"norm.weight", "nextn.shared_head_norm.weight"},
  };
  return table;
}

const NameTable& bailing_global_names() {
  static const NameTable table = {
      {"model.word_embeddings.weight", "token_embd.weight"},
      {"model.norm.weight", "output_norm.weight"},
      {"lm_head.weight", "output.weight"},
  };
  return table;
}

// attention.g_proj and attention.q_proj are missing here on purpose: their target depends on the
// layer kind, and map_bailing matches them before consulting this table.
const NameTable& bailing_layer_names() {
  static const NameTable table = {
      {"input_layernorm.weight", "attn_norm.weight"},
      {"post_attention_layernorm.weight", "ffn_norm.weight"},
      {"attention.q_a_proj.weight", "attn_q_a.weight"},
      {"attention.q_a_layernorm.weight", "attn_q_a_norm.weight"},
      {"attention.q_b_proj.weight", "attn_q_b.weight"},
      {"attention.kv_a_proj_with_mqa.weight", "attn_kv_a_mqa.weight"},
      {"attention.kv_a_layernorm.weight", "attn_kv_a_norm.weight"},
      {"attention.kv_b_proj.weight", "attn_kv_b.weight"},
      {"attention.dense.weight", "attn_output.weight"},
      {"attention.k_proj.weight", "ssm_k.weight"},
      {"attention.v_proj.weight", "ssm_v.weight"},
      {"attention.q_conv1d.weight", "ssm_q_conv1d.weight"},
      {"attention.k_conv1d.weight", "ssm_k_conv1d.weight"},
      {"attention.v_conv1d.weight", "ssm_v_conv1d.weight"},
      {"attention.f_proj.weight", "ssm_f.weight"},
      {"attention.b_proj.weight", "ssm_b.weight"},
      {"attention.A_log", "ssm_a"},
      {"attention.dt_bias", "ssm_dt.bias"},
      {"attention.o_norm.weight", "ssm_norm.weight"},
      {"attention.o_proj.weight", "ssm_out.weight"},
      {"mlp.gate_proj.weight", "ffn_gate.weight"},
      {"mlp.up_proj.weight", "ffn_up.weight"},
      {"mlp.down_proj.weight", "ffn_down.weight"},
      {"mlp.gate.weight", "ffn_gate_inp.weight"},
      {"mlp.gate.expert_bias", "exp_probs_b.bias"},
      {"mlp.shared_experts.gate_proj.weight", "ffn_gate_shexp.weight"},
      {"mlp.shared_experts.up_proj.weight", "ffn_up_shexp.weight"},
      {"mlp.shared_experts.down_proj.weight", "ffn_down_shexp.weight"},
  };
  return table;
}

// Per-expert names after mlp.experts.E.; each one becomes part E of a stacked tensor rather than a
// tensor of its own.
const NameTable& bailing_expert_names() {
  static const NameTable table = {
      {"gate_proj.weight", "ffn_gate_exps.weight"},
      {"up_proj.weight", "ffn_up_exps.weight"},
      {"down_proj.weight", "ffn_down_exps.weight"},
  };
  return table;
}

const std::string& model_layers_prefix() {
  static const std::string prefix = "model.layers.";
  return prefix;
}
const std::string& experts_prefix() {
  static const std::string prefix = "mlp.experts.";
  return prefix;
}
const std::string& mtp_prefix() {
  static const std::string prefix = "mtp.";
  return prefix;
}

// Returns a pointer into the static table, which stays valid for the program's life, or nullptr
// when the key is absent; callers test it in an if-initialiser.
const std::string* lookup(const NameTable& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

// For example, layer 3 and "attn_q.weight" give "blk.3.attn_q.weight".
std::string block_name(uint32_t layer, const std::string& name) {
  return "blk." + std::to_string(layer) + "." + name;
}

void set_mapped(HfNameMapping& m, std::string name) {
  m.mapped = true;
  m.name = std::move(name);
}

// The order of tests matters. Vision tensors are dropped before any lookup, and global names come
// before block names. The mtp. prefix is tested before the block prefixes, so an MTP name never
// reaches the ordinary block path.
HfNameMapping map_qwen(const std::string& hf, const ArchConfig& config) {
  HfNameMapping m;
  // Ignored entries are also marked mapped, so build_hf_catalogue skips them instead of refusing
  // them as unmapped.
  if (hf.starts_with("model.visual.")) {
    m.mapped = m.ignored = true;
    return m;
  }
  if (const std::string* g = lookup(qwen_global_names(), hf)) {
    set_mapped(m, *g);
    return m;
  }
  // A Qwen3.5 checkpoint saved text-only (Qwen3_5ForCausalLM) drops the
  // "language_model." level from its names.
  const bool text_only_names = config.architecture == "qwen35";
  if (text_only_names) {
    if (const std::string* g = lookup(qwen3_global_names(), hf)) {
      set_mapped(m, *g);
      return m;
    }
  }
  std::string rest;
  // For a non-MTP name, the layer index comes from either prefix form, and the shorter form is
  // allowed only for "qwen35". A name that matches neither prefix, or a block name missing from
  // the table, returns with mapped still false.
  if (!hf.starts_with(mtp_prefix())) {
    if (!parse_layer_prefix(hf, "model.language_model.layers.", &m.layer, &rest) &&
        !(text_only_names && parse_layer_prefix(hf, model_layers_prefix(), &m.layer, &rest))) {
      return m;
    }
    if (const std::string* l = lookup(qwen_layer_names(), rest)) set_mapped(m, block_name(m.layer, *l));
    return m;
  }
  // The MTP block sits after the last ordinary block, whatever index the
  // checkpoint gives it.
  const std::string after = hf.substr(mtp_prefix().size());
  // Direct MTP names are tried first. Otherwise a layers.N. level is parsed, its index is thrown
  // away, and the rest is looked up in the block table. For example,
  // "mtp.layers.0.mlp.up_proj.weight" with block_count 24 becomes "blk.24.ffn_up.weight".
  const std::string* value = lookup(qwen35_mtp_names(), after);
  if (value == nullptr) {
    uint32_t ignored_index = 0;
    if (!parse_layer_prefix(after, "layers.", &ignored_index, &rest)) return m;
    value = lookup(qwen_layer_names(), rest);
    if (value == nullptr) return m;
  }
  m.layer = config.block_count;
  set_mapped(m, block_name(m.layer, *value));
  return m;
}

// Handles no vision or MTP names: a name is either a global one or model.layers.N. followed by a
// block name, and anything else stays unmapped.
HfNameMapping map_qwen3(const std::string& hf) {
  HfNameMapping m;
  if (const std::string* g = lookup(qwen3_global_names(), hf)) {
    set_mapped(m, *g);
    return m;
  }
  std::string rest;
  if (!parse_layer_prefix(hf, model_layers_prefix(), &m.layer, &rest)) return m;
  if (const std::string* l = lookup(qwen_layer_names(), rest)) set_mapped(m, block_name(m.layer, *l));
  return m;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

HfNameMapping map_bailing(const std::string& hf, const ArchConfig& config) {
  HfNameMapping m;
  if (const std::string* g = lookup(bailing_global_names(), hf)) {
    set_mapped(m, *g);
    return m;
  }
  std::string rest;
  if (!parse_layer_prefix(hf, model_layers_prefix(), &m.layer, &rest)) return m;
  // Layers flagged non-zero in sliding_window_layers are linear-attention layers. An index past
  // the end of that list counts as full attention.
  const bool linear = m.layer < config.sliding_window_layers.size() &&
                      config.sliding_window_layers[m.layer] != 0;
  // model.layers.L.mlp.experts.E.<proj>.weight becomes part E of the stacked
  // blk.L.ffn_<proj>_exps.weight. E is checked against expert_count later, in build_hf_catalogue.
  if (rest.starts_with(experts_prefix())) {
    uint32_t expert = 0;
    std::string tail;
    if (!parse_layer_prefix(rest, experts_prefix(), &expert, &tail)) return m;
    const std::string* e = lookup(bailing_expert_names(), tail);
    if (e == nullptr) return m;
    m.stacked = true;
    m.part = expert;
    set_mapped(m, block_name(m.layer, *e));
    return m;
  }
  // One checkpoint name has two possible targets, chosen by the layer kind computed above.
  if (rest == "attention.g_proj.weight") {
    set_mapped(m, block_name(m.layer, linear ? "ssm_g.weight" : "attn_gate.weight"));
    return m;
  }
  if (rest == "attention.q_proj.weight") {
    set_mapped(m, block_name(m.layer, linear ? "ssm_q.weight" : "attn_q.weight"));
    return m;
  }
  if (const std::string* l = lookup(bailing_layer_names(), rest)) set_mapped(m, block_name(m.layer, *l));
  return m;
}

// The separate q, k and v projections of a diffusion transformer block become
// parts 0, 1 and 2 of one stacked qkv tensor.
HfNameMapping map_fused_qkv(const std::string& hf, const std::string& infix) {
  // A name that ends in none of the three q/k/v forms maps to itself unchanged, so these
  // checkpoints never leave a tensor unmapped. The size test stops a name that is only the suffix
  // from mapping. For example, with infix ".attn.", "blocks.2.attn.to_k.weight" becomes part 1 of
  // "blocks.2.attn.qkv.weight".
  HfNameMapping m;
  static const char* const kParts[3] = {"to_q.weight", "to_k.weight", "to_v.weight"};
  for (uint32_t part = 0; part < 3; ++part) {
    const std::string suffix = infix + kParts[part];
    if (hf.size() > suffix.size() && hf.ends_with(suffix)) {
      m.stacked = true;
      m.part = part;
      set_mapped(m, hf.substr(0, hf.size() - suffix.size()) + infix + "qkv.weight");
      return m;
    }
  }
  set_mapped(m, hf);
  return m;
}

// Every name maps to itself. Encoder and quant_conv tensors are marked ignored and left out of the
// catalogue, and so are .time_conv. tensors when drop_time_conv is set.
HfNameMapping map_autoencoder(const std::string& hf, bool drop_time_conv) {
  HfNameMapping m;
  set_mapped(m, hf);
  m.ignored = hf.starts_with("encoder.") || hf.starts_with("quant_conv.") ||
              (drop_time_conv && hf.find(".time_conv.") != std::string::npos);
  return m;
}

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// *out = a * b + c; false when that leaves 64 bits.
bool mul_add(uint64_t a, uint64_t b, uint64_t c, uint64_t* out) {
  uint64_t p = 0;
  return !__builtin_mul_overflow(a, b, &p) && !__builtin_add_overflow(p, c, out);
}

}  // namespace

// Needs at least one digit followed by a full stop. "model.layers.12.mlp" gives index 12 and rest
// "mlp". "model.layers.x" and "model.layers.12" return false and leave *index and *rest untouched.
// Either pointer may be null.
bool parse_layer_prefix(const std::string& name, const std::string& prefix, uint32_t* index,
                        std::string* rest) {
  if (!name.starts_with(prefix)) return false;
  size_t i = prefix.size();
  uint32_t value = 0;
  const size_t first_digit = i;
  while (i < name.size() && is_digit(name[i])) {
    value = value * 10 + static_cast<uint32_t>(name[i] - '0');
    ++i;
  }
  if (i == first_digit || i >= name.size() || name[i] != '.') return false;
  if (index) *index = value;
  if (rest) *rest = name.substr(i + 1);
  return true;
}

// Any architecture string not listed here falls through to the bailing mapper.
HfNameMapping map_hf_tensor_name(const std::string& hf_name, const ArchConfig& config) {
  const std::string& arch = config.architecture;
  if (arch == "qwen35" || arch == "qwen3vl") return map_qwen(hf_name, config);
  if (arch == "qwen3") return map_qwen3(hf_name);
  if (arch == "zimage-dit") return map_fused_qkv(hf_name, ".attention.");
  if (arch == "qwenimage21-dit") return map_fused_qkv(hf_name, ".attn.");
  if (arch == "autoencoder-kl") return map_autoencoder(hf_name, false);
  if (arch == "qwenimage21-vae") return map_autoencoder(hf_name, true);
  return map_bailing(hf_name, config);
}

// The .ssm_a ending is checked first. output_norm.weight is matched whole because it has no block
// prefix. Every other name gets kHfValueNone.
uint32_t classify_qwen35_tensor(const std::string& name) {
  if (name.ends_with(".ssm_a")) return kHfValueNegativeExp;
  static const char* const kOffsetNorms[] = {
      ".attn_norm.weight",          ".post_attention_norm.weight",
      ".nextn.enorm.weight",        ".nextn.hnorm.weight",
      ".nextn.shared_head_norm.weight", ".attn_q_norm.weight",
      ".attn_k_norm.weight",
  };
  if (name == "output_norm.weight") return kHfValueAddOne;
  for (const char* ending : kOffsetNorms) {
    if (name.ends_with(ending)) return kHfValueAddOne;
  }
  return kHfValueNone;
}

namespace {

// How a linear-attention tensor holds its heads.
enum class HeadLayout {
  PerHead,  // one row, or one value, per head
  Gate,     // Dv rows per head
  QkvRows,  // query and key rows in place, then Dv rows per value head
  Columns,  // the heads are the column blocks of every row
  None,
};

// Why the linear-attention head counts do not fit the tensor: its rows and
// what the counts make of them.
std::string heads_misfit(const HfTensorEntry& entry, const SafetensorsEntry& source, const ArchConfig& config,
                         uint64_t element_bytes, HeadLayout layout) {
  // Builds only the message text. rows is the element count divided by the first dimension: 8192
  // bytes with element_bytes 2 and dims[0] 64 give 8192 / 2 / 64 = 64 rows.
  const uint64_t v = config.linear_value_head_count, k = config.linear_key_head_count,
                 dv = config.linear_value_head_dim;
  // The keys as config.json spells them; the text says once where they are.
  const auto key = [&config](ConfigKey which) {
    // Strips a leading "config.json " from each key name, so the text can name the file once, at
    // its end.
    const std::string name = config_json_key_name(config, which);
    const std::string file = "config.json ";
    return name.compare(0, file.size(), file) == 0 ? name.substr(file.size()) : name;
  };
  const std::string vn = key(ConfigKey::SsmTimeStepRank), kn = key(ConfigKey::SsmGroupCount),
                    dn = key(ConfigKey::SsmStateSize);
  // A value of UINT64_MAX is printed as "more than 2^64" rather than as its digits.
  const auto count = [](uint64_t n) { return n == UINT64_MAX ? std::string("more than 2^64") : std::to_string(n); };
  const bool matrix = entry.dims.size() > 1;
  const uint64_t width = matrix ? entry.dims[0] : 1;
  const uint64_t rows = width != 0 ? source.size / element_bytes / width : 0;
  const uint64_t values = bytes_product({v, dv});
  const std::string product = vn + " x " + dn + " = " + std::to_string(v) + " x " + std::to_string(dv);
  std::string text = matrix ? "it holds " + std::to_string(rows) + " rows of " + std::to_string(width) + " values"
                            : "it holds " + std::to_string(rows) + " values";
  switch (layout) {
    case HeadLayout::PerHead:
      text += ", but " + vn + " gives " + std::to_string(v) + " value heads of one " + (matrix ? "row" : "value") +
              " each";
      break;
    case HeadLayout::Gate:
      text += ", but " + product + " = " + count(values) + " rows";
      break;
    case HeadLayout::QkvRows: {
      const uint64_t total = bytes_sum({bytes_product({2, k, dv}), values});
      text += ", but 2 x " + kn + " x " + dn + " + " + vn + " x " + dn + " = 2 x " + std::to_string(k) + " x " +
              std::to_string(dv) + " + " + std::to_string(v) + " x " + std::to_string(dv) + " = " + count(total) +
              " rows";
      break;
    }
    // Reached for Columns; the text then reports that the rows are not whole runs of value heads.
    default:
      text += ", and its rows are not whole runs of " + product + " = " + count(values) + " values";
  }
  return text + " (keys of config.json)";
}

}  // namespace

// Returns without change unless the value head count is a non-zero multiple of a non-zero key head
// count and the GGUF name ends in one of the linear-attention forms below.
void reorder_linear_attention_heads(HfTensorEntry& entry, const ArchConfig& config,
                                    const uint8_t* base, const SafetensorsEntry& source) {
  const uint64_t v = config.linear_value_head_count;
  const uint64_t k = config.linear_key_head_count;
  const uint64_t dv = config.linear_value_head_dim;
  if (v == 0 || k == 0 || v % k != 0) return;

  const std::string& name = entry.name;
  HeadLayout layout = HeadLayout::None;
  if (name.ends_with(".ssm_a") || name.ends_with(".ssm_dt.bias") ||
      name.ends_with(".ssm_alpha.weight") || name.ends_with(".ssm_beta.weight")) {
    layout = HeadLayout::PerHead;
  } else if (name.ends_with(".attn_gate.weight")) {
    layout = HeadLayout::Gate;
  } else if (name.ends_with(".attn_qkv.weight") || name.ends_with(".ssm_conv1d.weight")) {
    layout = HeadLayout::QkvRows;
  } else if (name.ends_with(".ssm_out.weight")) {
    layout = HeadLayout::Columns;
  }
  if (layout == HeadLayout::None) return;
  // The runtime reads every key head at the values' width: keys of another
  // width cannot be laid out for it, whatever their rows add up to.
  const uint64_t dk = config.linear_key_head_dim;
  if (layout == HeadLayout::QkvRows && dk != 0 && dk != dv) {
    fail("HF linear attention needs keys and values of one head width: " + source.name + ": " +
         config_json_key_name(config, ConfigKey::LinearKeyHeadDim) + " is " + std::to_string(dk) + ", but " +
         config_json_key_name(config, ConfigKey::SsmStateSize) + " is " + std::to_string(dv) +
         " (the runtime reads the keys at the values' width)");
  }

  // Four bytes per element for F32, otherwise two.
  const uint64_t e = source.type == static_cast<uint32_t>(GgmlType::F32) ? 4 : 2;
  // The head counts come from config.json: every range they give is checked
  // against the tensor before anything (even the head order) is built, and a
  // refusal gives the tensor's rows and what the counts make of them.
  const auto check = [&](bool ok) {
    if (!ok) {
      fail("HF linear-attention heads do not fit tensor: " + source.name + ": " +
           heads_misfit(entry, source, config, e, layout));
    }
  };
  // row is the byte width of one row: dims[0] elements, or a single element for a one-dimensional
  // tensor. For example, dims[0] 2048 in BF16 gives 4096 bytes.
  uint64_t row = e;
  if (entry.dims.size() > 1) check(mul_add(entry.dims[0], e, 0, &row));
  uint64_t head = 0;  // bytes of one head
  uint64_t lead = 0;  // bytes kept in place before the heads
  uint64_t total = 0;
  if (layout == HeadLayout::Columns) {
    // Every row must be whole runs of V blocks of Dv values, or the gather
    // would move values across rows; and the tensor must hold at least one.
    check(dv != 0 && !entry.dims.empty() && mul_add(v * dv, e, 0, &head) && head <= source.size &&
          entry.dims[0] % (v * dv) == 0);
  } else {
    // Per-head tensors hold one row per value head. Gate and qkv tensors hold dv rows per head,
    // and qkv also keeps 2*k heads of query and key rows in front. In every one of these layouts,
    // v heads plus lead must equal the tensor's byte size exactly. For example, k 16, v 32, dv 128
    // and row 4096 give head 524288, lead 16777216 and total 33554432.
    if (layout == HeadLayout::PerHead) {
      head = row;
    } else {
      check(mul_add(row, dv, 0, &head));
      if (layout == HeadLayout::QkvRows) check(mul_add(2 * k, head, 0, &lead));
    }
    check(head != 0 && mul_add(v, head, lead, &total) && total == source.size);
  }

  // Output head i = j * K + k' takes source head k' * r + j.
  const uint64_t r = v / k;
  std::vector<uint32_t> order(v);
  // With v 4 and k 2 (so r is 2), order is 0, 2, 1, 3; for instance, i=1 gives 1/2 + 2*(1%2) = 2.
  for (uint64_t i = 0; i < v; ++i) order[i] = static_cast<uint32_t>(i / k + r * (i % k));
  // Column heads are reordered inside every row, which byte pieces cannot express. The entry
  // carries the permutation over blocks of dv elements instead and keeps its single whole-tensor
  // piece.
  if (layout == HeadLayout::Columns) {
    entry.permutation = std::move(order);
    entry.permutation_block = dv;
    return;
  }
  // The new pieces replace the single whole-tensor piece: first the lead bytes in place, then each
  // output head copied from its source head's range. Reserving v+1 covers the lead piece plus v
  // heads.
  const uint64_t o = source.offset;
  std::vector<HfSourcePiece> pieces;
  pieces.reserve(v + 1);
  if (lead != 0) pieces.push_back({base, o, lead});
  for (uint64_t i = 0; i < v; ++i) pieces.push_back({base, o + lead + head * order[i], head});
  entry.pieces = std::move(pieces);
}

// Works in two passes. First, every shard entry is mapped and either appended at once or filed
// under its stacked name. Then each stack is appended with its parts in index order. Stacked
// tensors therefore come after all whole tensors, ordered by name.
HfTensorCatalogue build_hf_catalogue(const std::vector<HfShard>& shards, const ArchConfig& config) {
  struct Stack {
    std::vector<uint64_t> dims;
    uint32_t type = 0;
    // Filled parts by index; kept sparse so that a huge expert count from
    // config.json costs nothing until its parts are checked.
    std::map<uint32_t, HfSourcePiece> parts;
  };
  HfTensorCatalogue catalogue;
  // A std::map keeps the stacks sorted by GGUF name, which fixes the order in which the stacked
  // entries are appended.
  std::map<std::string, Stack> stacks;
  const bool qwen35 = config.architecture == "qwen35";
  // Qwen3.5 names its tensors either model.language_model.* or, saved
  // text-only, model.*: a folder holding both holds two copies of the model.
  const std::string* language_model_name = nullptr;
  const std::string* text_only_name = nullptr;

  // The remembered name pointers point into shards, which is const and outlives the loop.
  for (const HfShard& shard : shards) {
    for (const SafetensorsEntry& source : shard.entries) {
      const HfNameMapping m = map_hf_tensor_name(source.name, config);
      // ignored is tested before mapped, because ignored entries also have mapped set.
      if (m.ignored) continue;
      if (!m.mapped) fail("unmapped HF tensor: " + source.name);
      if (qwen35 && source.name.starts_with("model.")) {
        if (source.name.starts_with("model.language_model.")) {
          language_model_name = &source.name;
        } else {
          text_only_name = &source.name;
        }
        if (language_model_name != nullptr && text_only_name != nullptr) {
          fail("HF checkpoint names its tensors both model.language_model.* and model.*: " +
               *language_model_name + ", " + *text_only_name);
        }
      }
      // A stacked tensor gains one dimension, and a tensor record holds four.
      if (source.rank_above_four || (m.stacked && source.shape.size() >= 4)) {
        fail("safetensors rank exceeds the v2 ABI: " + source.name);
      }
      const HfSourcePiece piece{shard.base, source.offset, source.size};
      if (m.stacked) {
        // Parts must be below expert_count. The diffusion-transformer configs set that count to 3,
        // one each for q, k and v.
        if (m.part >= config.expert_count) fail("HF expert index is outside num_experts: " + source.name);
        // The first part fixes the stack's shape and type, and every later part must match both
        // exactly.
        auto [it, fresh] = stacks.try_emplace(m.name);
        Stack& stack = it->second;
        if (fresh) {
          stack.dims = source.shape;
          stack.type = source.type;
        } else if (stack.type != source.type || stack.dims != source.shape) {
          fail("HF experts disagree on shape or dtype: " + source.name);
        }
        if (!stack.parts.emplace(m.part, piece).second) fail("duplicate HF expert tensor: " + source.name);
        continue;
      }
      HfTensorEntry entry;
      entry.name = m.name;
      entry.dims = source.shape;
      entry.source_type = source.type;
      entry.offset = source.offset;
      entry.bytes = source.size;
      entry.pieces.push_back(piece);
      // Only whole tensors are transformed or reordered. reorder_linear_attention_heads runs
      // before the erase, so it still sees the original dims[0]. The erase removes every dimension
      // of size 1, so {4, 1, 8192} becomes {4, 8192}.
      if (qwen35) {
        entry.value_transform = classify_qwen35_tensor(entry.name);
        reorder_linear_attention_heads(entry, config, shard.base, source);
        if (entry.name.ends_with(".ssm_conv1d.weight")) {
          std::erase(entry.dims, uint64_t{1});
        }
      }
      catalogue.push_back(std::move(entry));
    }
  }

  // Stacked entries keep offset 0 and gain expert_count as their outermost dimension.
  for (auto& [name, stack] : stacks) {
    HfTensorEntry entry;
    entry.name = name;
    entry.dims = std::move(stack.dims);
    entry.dims.push_back(config.expert_count);
    entry.source_type = stack.type;
    uint32_t expected = 0;
    // Parts are walked in index order, and counting stops at the first gap, so the error names the
    // first absent index. For example, parts 0, 1 and 3 of 4 stop at expected 2 and report expert
    // 2.
    for (const auto& [index, piece] : stack.parts) {
      if (index != expected) break;
      entry.bytes += piece.bytes;
      entry.pieces.push_back(piece);
      ++expected;
    }
    if (expected != config.expert_count) {
      fail("HF checkpoint is missing expert " + std::to_string(expected) + " of " + name);
    }
    catalogue.push_back(std::move(entry));
  }
  return catalogue;
}

}  // namespace tembrisol::v2
