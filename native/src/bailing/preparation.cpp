/*
 * Rewrites the tensor list of an opened bailingmoe3 model into the form the runtime binds, then
 * checks it. prepare_bailing_tensors walks every layer, plus an MTP layer whose index lies past
 * them. On KDA layers it renames tensors and turns ssm_a into its logarithm; on the other layers
 * it merges attn_k_b and attn_v_b into one f32 attn_kv_b. New values go into one byte buffer that
 * becomes model.converted_data, and records are pointed at it only after the walk.
 * check_bailing_checkpoint then demands every global and per-layer name, validates the geometry
 * and prints a one-line summary.
 */
#include "bailing/preparation.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "bailing/records.h"
#include "bailing/weight_rows.h"
#include "model/stored_types.h"

namespace tembrisol::v2 {

namespace {

// Every refusal in this file is thrown as a std::runtime_error that carries the text.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// Linear search that returns the first record with exactly that name, as a mutable pointer so
// renames and repointing can edit it; the pointer stops being valid once model.tensors grows or is
// rebuilt.
TensorRecord* find_record(TembrisolV2Model& model, const std::string& name) {
  for (TensorRecord& t : model.tensors) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// A record with its own base, which is a converted tensor, is read from that base; any other
// record is read from the model's mapping, with offset relative to whichever base applies.
const uint8_t* record_bytes(const TembrisolV2Model& model, const TensorRecord& t) {
  return (t.base != nullptr ? t.base : model.map_base) + t.offset;
}

// A converted tensor waiting to be registered: offset and size locate it in the shared conversion
// buffer. With replace set, an existing record of that name is repointed and dims is unused;
// otherwise a new record with these dims is added.
struct PendingBailingTensor {
  std::string name;
  std::vector<uint64_t> dims;
  uint64_t offset = 0;
  uint64_t size = 0;
  bool replace = false;
};

// The memcpy is skipped for a count of zero, so an empty source is never handed to it.
void append_floats(std::vector<uint8_t>& buffer, const float* values, uint64_t count) {
  const size_t at = buffer.size();
  buffer.resize(at + count * sizeof(float));
  if (count != 0) std::memcpy(buffer.data() + at, values, count * sizeof(float));
}

// Attention-style and older names of KDA tensors, renamed in this order.
const char* const kKdaRenames[][2] = {
    {"attn_q.weight", "ssm_q.weight"},
    {"attn_k.weight", "ssm_k.weight"},
    {"attn_v.weight", "ssm_v.weight"},
    {"attn_output.weight", "ssm_out.weight"},
    {"ssm_conv1d_q.weight", "ssm_q_conv1d.weight"},
    {"ssm_conv1d_k.weight", "ssm_k_conv1d.weight"},
    {"ssm_conv1d_v.weight", "ssm_v_conv1d.weight"},
    {"ssm_f_a.weight", "ssm_f.weight"},
    {"ssm_beta.weight", "ssm_b.weight"},
    {"ssm_g_a.weight", "ssm_g.weight"},
};

// Product of the dimensions, except that a record with no dimensions counts as 0 elements rather
// than 1.
uint64_t element_count(const TensorRecord& t) {
  uint64_t n = 1;
  for (uint64_t d : t.dims) n *= d;
  return t.dims.empty() ? 0 : n;
}

// Replaces one KDA layer's stored exp(A_log) by its natural log; for example, a stored 0.5 becomes
// about -0.693. An absent tensor is left alone and a non-f32 one is refused. Any value that is not
// strictly positive fails, because its log would not be finite; the negated test also catches NaN.
void convert_a_log(TembrisolV2Model& model, const std::string& name, std::vector<uint8_t>& buffer,
                   std::vector<PendingBailingTensor>& pending) {
  const TensorRecord* t = find_record(model, name);
  if (t == nullptr) return;
  require_stored_type(*t, "bailingmoe3", {GgmlType::F32});
  const uint64_t count = element_count(*t);
  const auto* values = reinterpret_cast<const float*>(record_bytes(model, *t));
  std::vector<float> logs(count);
  for (uint64_t i = 0; i < count; ++i) {
    float v;
    std::memcpy(&v, values + i, sizeof v);
    if (!(v > 0.0f)) fail("bailingmoe3 " + name + " is not the positive exp(A_log) a GGUF conversion writes");
    logs[i] = std::log(v);
  }
  PendingBailingTensor p;
  p.name = name;
  p.offset = buffer.size();
  p.size = count * sizeof(float);
  p.replace = true;
  append_floats(buffer, logs.data(), count);
  pending.push_back(std::move(p));
}

void rebuild_kv_b(TembrisolV2Model& model, const std::string& prefix, std::vector<uint8_t>& buffer,
                  std::vector<PendingBailingTensor>& pending, std::vector<std::string>& removals) {
  // An existing joint tensor is kept as is. When either half is absent there is nothing to merge,
  // and the later check reports the missing attn_kv_b.
  if (find_record(model, prefix + "attn_kv_b.weight") != nullptr) return;
  const TensorRecord* kb = find_record(model, prefix + "attn_k_b.weight");
  const TensorRecord* vb = find_record(model, prefix + "attn_v_b.weight");
  if (kb == nullptr || vb == nullptr) return;
  const ArchConfig& c = model.config;
  const uint64_t H = c.head_count;
  // If key_length is below rope_dimension_count, N wraps to a huge value that no stored shape
  // matches, so the shape test refuses it.
  const uint64_t N = static_cast<uint64_t>(c.key_length) - c.rope_dimension_count;
  const uint64_t V = c.value_length;
  const uint64_t R = c.kv_lora_rank;
  if (kb->dims != std::vector<uint64_t>{N, R, H} || vb->dims != std::vector<uint64_t>{R, V, H}) {
    fail("bailingmoe3 " + prefix + "attn_k_b/attn_v_b shapes disagree with the declared MLA geometry");
  }
  std::vector<float> k(R * H * N), v(V * H * R);
  // k_b is read as R*H rows of N values, so k[(h*R + r)*N + n] is head h, latent r, key channel n.
  // v_b is read as V*H rows of R values, which is already one head's V rows of R latents after
  // another.
  bailing_dequantize_rows({record_bytes(model, *kb), kb->type}, N, R * H, k.data());
  bailing_dequantize_rows({record_bytes(model, *vb), vb->type}, R, V * H, v.data());
  std::vector<float> joint((N + V) * H * R);
  // Each head gets a block of N + V rows of R latents. The first N rows are k_b transposed, so row
  // n holds channel n across all R latents; the last V rows are v_b's rows copied unchanged. For
  // example, H=2, N=128, V=128, R=512 gives two 256 x 512 blocks, 262144 floats, registered with
  // dims {512, 512}.
  for (uint64_t h = 0; h < H; ++h) {
    float* block = joint.data() + h * (N + V) * R;
    for (uint64_t n = 0; n < N; ++n) {
      for (uint64_t r = 0; r < R; ++r) block[n * R + r] = k[(h * R + r) * N + n];
    }
    std::memcpy(block + N * R, v.data() + h * V * R, V * R * sizeof(float));
  }
  PendingBailingTensor p;
  p.name = prefix + "attn_kv_b.weight";
  p.dims = {R, (N + V) * H};
  p.offset = buffer.size();
  p.size = joint.size() * sizeof(float);
  append_floats(buffer, joint.data(), joint.size());
  pending.push_back(std::move(p));
  // The split halves are removed only after the walk, so kb and vb still point at live records
  // here.
  removals.push_back(kb->name);
  removals.push_back(vb->name);
}

// Counts strictly positive entries; zero, negative or NaN entries are not counted. The summary
// uses it to report how many layers have a swiglu clamp.
uint32_t count_positive(const std::vector<float>& values) {
  uint32_t n = 0;
  for (float v : values) n += v > 0.0f ? 1 : 0;
  return n;
}

}  // namespace

void prepare_bailing_tensors(TembrisolV2Model& model) {
  const uint64_t layers = model.config.block_count;
  if (layers == 0) return;
  std::vector<uint8_t> buffer;
  std::vector<PendingBailingTensor> pending;
  std::vector<std::string> removals;
  std::vector<uint64_t> visited;
  for (uint64_t i = 0; i < layers; ++i) visited.push_back(i);
  // Blocks 0..layers-1 are always visited. The MTP layer is added only when its index lies past
  // them, because an index inside the range is already covered. It fails the i < layers test
  // below, so it always takes the kv_b merge path.
  if (model.mtp_layer >= 0 && static_cast<uint64_t>(model.mtp_layer) >= layers) visited.push_back(model.mtp_layer);
  for (uint64_t i : visited) {
    const std::string prefix = "blk." + std::to_string(i) + ".";
    if (i < layers && !bailing_layer_is_mla(i, layers, model.config.full_attention_interval)) {
      // An older name is renamed only when its runtime name is not already taken; a layer that
      // carries both keeps both records unchanged.
      for (const auto& rename : kKdaRenames) {
        TensorRecord* from = find_record(model, prefix + rename[0]);
        if (from != nullptr && find_record(model, prefix + rename[1]) == nullptr) from->name = prefix + rename[1];
      }
      convert_a_log(model, prefix + "ssm_a", buffer, pending);
      continue;
    }
    rebuild_kv_b(model, prefix, buffer, pending, removals);
  }
  // Records got offsets rather than addresses because each append could move the buffer's storage.
  // base is read from converted_data only after the move, once no more appends happen.
  model.converted_data = std::move(buffer);
  const uint8_t* base = model.converted_data.data();
  for (const PendingBailingTensor& p : pending) {
    // Replace entries come only from convert_a_log, which found this record, so the lookup finds
    // it again. The record keeps its name and dims and becomes f32 data in the buffer.
    if (p.replace) {
      TensorRecord* t = find_record(model, p.name);
      t->type = GgmlType::F32;
      t->offset = p.offset;
      t->size = p.size;
      t->base = base;
    } else {
      TensorRecord t;
      t.name = p.name;
      t.dims = p.dims;
      t.type = GgmlType::F32;
      t.offset = p.offset;
      t.size = p.size;
      t.base = base;
      model.tensors.push_back(std::move(t));
    }
  }
  // Rebuilding the vector without the merged halves also invalidates any pointer taken earlier
  // into model.tensors.
  if (!removals.empty()) {
    const std::unordered_set<std::string> gone(removals.begin(), removals.end());
    std::vector<TensorRecord> kept;
    kept.reserve(model.tensors.size());
    for (TensorRecord& t : model.tensors) {
      if (gone.count(t.name) == 0) kept.push_back(std::move(t));
    }
    model.tensors = std::move(kept);
  }
}

// The names come in the order the check tests them, so the first missing one in this order is the
// one reported. MLA layers take either the low-rank query trio or a single attn_q. KDA layers take
// the 13 ssm tensors. Routed layers take the router, its bias and three expert stacks, plus the
// shared trio when shared experts exist; dense layers take the plain FFN trio.
std::vector<std::string> bailing_layer_tensor_names(bool is_mla, bool has_experts, bool has_shared,
                                                    bool low_rank_query) {
  std::vector<std::string> names = {"attn_norm.weight", "ffn_norm.weight"};
  if (is_mla) {
    if (low_rank_query) {
      names.insert(names.end(), {"attn_q_a.weight", "attn_q_a_norm.weight", "attn_q_b.weight"});
    } else {
      names.push_back("attn_q.weight");
    }
    names.insert(names.end(), {"attn_kv_a_mqa.weight", "attn_kv_a_norm.weight", "attn_kv_b.weight",
                               "attn_output.weight", "attn_gate.weight"});
  } else {
    names.insert(names.end(),
                 {"ssm_q.weight", "ssm_k.weight", "ssm_v.weight", "ssm_q_conv1d.weight", "ssm_k_conv1d.weight",
                  "ssm_v_conv1d.weight", "ssm_f.weight", "ssm_b.weight", "ssm_g.weight", "ssm_a", "ssm_dt.bias",
                  "ssm_norm.weight", "ssm_out.weight"});
  }
  if (has_experts) {
    names.insert(names.end(), {"ffn_gate_inp.weight", "exp_probs_b.bias", "ffn_gate_exps.weight",
                               "ffn_up_exps.weight", "ffn_down_exps.weight"});
    if (has_shared) {
      names.insert(names.end(), {"ffn_gate_shexp.weight", "ffn_up_shexp.weight", "ffn_down_shexp.weight"});
    }
  } else {
    names.insert(names.end(), {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"});
  }
  return names;
}

// Works on the final tensor list: first the global tensors, then each layer's cadence and required
// names, then the geometry, and only then the summary.
void check_bailing_checkpoint(const TembrisolV2Model& model) {
  const ArchConfig& c = model.config;
  const uint32_t layers = c.block_count;
  if (layers == 0) fail("bailingmoe3 config has no layers");
  std::unordered_set<std::string> names;
  for (const TensorRecord& t : model.tensors) names.insert(t.name);
  for (const char* global : {"token_embd.weight", "output_norm.weight", "output.weight"}) {
    if (names.count(global) == 0) fail(std::string("bailingmoe3 checkpoint is missing ") + global);
  }
  uint32_t mla = 0, kda = 0;
  for (uint32_t i = 0; i < layers; ++i) {
    const bool is_mla = bailing_layer_is_mla(i, layers, c.full_attention_interval);
    // Where the parsed sliding-window pattern covers layer i, a nonzero entry must mark a KDA
    // layer and a zero entry an MLA layer. Layers past the end of the pattern are not compared.
    if (i < c.sliding_window_layers.size() && (c.sliding_window_layers[i] != 0) == is_mla) {
      fail("bailingmoe3 layer cadence disagrees with the parsed pattern at layer " + std::to_string(i));
    }
    (is_mla ? mla : kda) += 1;
    const std::string prefix = "blk." + std::to_string(i) + ".";
    // The expert, shared and low-rank flags come from the config, not from which tensors happen to
    // exist.
    for (const std::string& suffix : bailing_layer_tensor_names(is_mla, bailing_layer_has_experts(i, c),
                                                                 c.expert_shared_count != 0, c.q_lora_rank != 0)) {
      if (names.count(prefix + suffix) == 0) {
        fail("bailingmoe3 layer " + std::to_string(i) + " is missing " + prefix + suffix);
      }
    }
  }
  check_bailing_geometry(bailing_geometry(c));
  std::fprintf(stderr,
               "[tembrisol] bailingmoe3: %u layers (%u MLA, %u KDA), %u experts top-%u in %u groups keeping %u, "
               "%u shared, query %s, swiglu clamp on %u routed / %u shared layers\n",
               layers, mla, kda, c.expert_count, c.expert_used_count, c.expert_group_count,
               c.expert_group_used_count, c.expert_shared_count, c.q_lora_rank != 0 ? "low-rank" : "un-factored",
               count_positive(c.swiglu_clamp_exp), count_positive(c.swiglu_clamp_shexp));
}

// Only a GGUF file gets the renames and conversions. Any other format is checked as it stands, so
// it must already use the runtime names and the joint attn_kv_b.
void open_bailing_model(TembrisolV2Model& model) {
  if (model.config.architecture != "bailingmoe3") return;
  if (model.format == "gguf") prepare_bailing_tensors(model);
  check_bailing_checkpoint(model);
}

}  // namespace tembrisol::v2
