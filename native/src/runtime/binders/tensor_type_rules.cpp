/*
 * Checks that each tensor a binder bound is stored in a type its reader can use. layer_reader maps
 * a layer tensor's name to a TensorReader through kTypeRules, and reads decides whether a stored
 * type suits that reader. check refuses a tensor whose type does not suit, naming the types that
 * would. check_bound_tensor_types walks the global tensors, then each layer's plan through
 * check_plan, then the draft block. The draft block is checked under its own layer number, with
 * its matrices read as draft matrices.
 */
#include "runtime/binders/tensor_type_rules.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "model/stored_types.h"
#include "quant/block_formats.h"
#include "quant/weight_type_kernels.h"
#include "runtime/binders/binders.h"
#include "runtime/static_arena.h"

namespace tembrisol::v2 {

namespace {

// The reader of each layer tensor the Qwen, qwen4exp, Laguna, Muse Glimmer
// and V2-Avoziri binders bind, by its name after "blk.<layer>.".
struct TypeRule {
  // The tensor's name after "blk.<layer>.", compared as a whole.
  const char* name;
  // How the runtime reads the tensor, which decides the types it may be stored in.
  TensorReader reader;
};

// Short names keep each row of the table on one line.
constexpr TensorReader V = TensorReader::Vector;
constexpr TensorReader M = TensorReader::Matrix;

const TypeRule kTypeRules[] = {
    // Norms, biases and scalars.
    {"attn_norm.weight", V},
    {"post_attention_norm.weight", V},
    {"ffn_norm.weight", V},
    {"post_ffw_norm.weight", V},
    {"attn_q_norm.weight", V},
    {"attn_k_norm.weight", V},
    {"ssm_norm.weight", V},
    {"ssm_a", V},
    {"ssm_dt.bias", V},
    {"exp_probs_b.bias", V},
    {"attn_v_gate.bias", V},
    {"hc_attn_norm.weight", V},
    {"hc_ffn_norm.weight", V},
    {"indexer.q_norm.weight", V},
    {"indexer.k_norm.weight", V},
    {"ple_norm_conv.weight", V},
    {"ple_norm_key.weight", V},
    {"ple_norm_query.weight", V},
    {"nextn.enorm.weight", V},
    {"nextn.hnorm.weight", V},
    {"nextn.shared_head_norm.weight", V},
    {"ffn_gate_exps.scale", V},
    {"ffn_up_exps.scale", V},
    {"ffn_down_exps.scale", V},
    {"ffn_gate_shexp.scale", V},
    {"ffn_up_shexp.scale", V},
    {"ffn_down_shexp.scale", V},
    // Convolution taps.
    {"ssm_conv1d.weight", TensorReader::Convolution},
    {"ple_conv1d.weight", TensorReader::Convolution},
    // Projections.
    {"attn_q.weight", M},
    {"attn_k.weight", M},
    {"attn_v.weight", M},
    {"attn_output.weight", M},
    {"attn_qkv.weight", M},
    {"attn_gate.weight", M},
    {"ssm_out.weight", M},
    {"ssm_alpha.weight", M},
    {"ssm_beta.weight", M},
    {"ffn_gate.weight", M},
    {"ffn_up.weight", M},
    {"ffn_down.weight", M},
    {"ffn_gate_inp.weight", M},
    {"ffn_gate_shexp.weight", M},
    {"ffn_up_shexp.weight", M},
    {"ffn_down_shexp.weight", M},
    {"hc_attn_down.weight", M},
    {"hc_attn_up.weight", M},
    {"hc_attn_inject.weight", M},
    {"hc_ffn_down.weight", M},
    {"hc_ffn_up.weight", M},
    {"hc_ffn_inject.weight", M},
    {"indexer.q_proj.weight", M},
    {"indexer.k_proj.weight", M},
    {"ple_key.weight", M},
    {"ple_value.weight", M},
    {"attn_v_gate.weight", M},
    {"nextn.eh_proj.weight", M},
    {"ffn_gate_inp_shexp.weight", TensorReader::SharedGate},
    // Expert stacks: the device kernels where they have them, else (and as
    // the fallback) the host's rows.
    {"ffn_gate_exps.weight", TensorReader::HostRows},
    {"ffn_up_exps.weight", TensorReader::HostRows},
    {"ffn_down_exps.weight", TensorReader::HostRows},
    {"attn_v_exps.weight", TensorReader::HostRows},
};

// check_plan looks these scales up by name, for the families that read them.
const char* const kSharedScales[] = {"ffn_gate_shexp.scale", "ffn_up_shexp.scale", "ffn_down_shexp.scale"};

// Strips only this layer's own prefix, so "blk.3.attn_q.weight" at layer 3 looks up
// "attn_q.weight". A name without that prefix is compared whole, and a name with no match throws.
TensorReader layer_reader(const std::string& name, int64_t layer) {
  const std::string prefix = "blk." + std::to_string(layer) + ".";
  const char* suffix = name.compare(0, prefix.size(), prefix) == 0 ? name.c_str() + prefix.size() : name.c_str();
  for (const TypeRule& rule : kTypeRules) {
    if (std::strcmp(rule.name, suffix) == 0) return rule.reader;
  }
  // Every binder binds only names of the table: a new one needs its row.
  throw std::logic_error("native Qwen binder bound " + name + ", which no stored-type rule covers");
}

bool reads(TensorReader reader, GgmlType type) {
  const WeightTypeKernels* row = nullptr;
  switch (reader) {
    // Vectors are read as F32 only.
    case TensorReader::Vector: return type == GgmlType::F32;
    case TensorReader::Convolution:
      // A row of taps is a few values wide: no block type holds one.
      return type == GgmlType::F32 || type == GgmlType::F16 || type == GgmlType::BF16;
    case TensorReader::SharedGate: return type == GgmlType::F32 || type == GgmlType::BF16;
    // A matrix passes when the type prepare turns it into for matrix use has a matrix-vector
    // kernel, so a type with no kernel of its own can still pass.
    case TensorReader::Matrix: return has_matvec_kernel(prepared_static_type(type, StaticUse::Matrix));
    case TensorReader::DraftMatrix:
      // Prepare converts a draft matrix without a kernel to Q8_0 through
      // the element reader.
      if (has_matvec_kernel(type)) return true;
      // Otherwise, any type the element reader covers passes, as listed in kTensorValueTypes.
      for (GgmlType value_type : kTensorValueTypes) {
        if (value_type == type) return true;
      }
      return false;
    case TensorReader::HostRows: return weight_type_host_decodable(type);
    case TensorReader::Table:
      // A table needs an embedding kernel for the type prepare stores it as.
      row = weight_type_kernels(prepared_static_type(type, StaticUse::Table));
      return row != nullptr && row->embedding != nullptr;
    case TensorReader::Head:
      // A head needs an argmax kernel for its prepared type.
      row = weight_type_kernels(prepared_static_type(type, StaticUse::Head));
      return row != nullptr && row->lm_head_argmax != nullptr;
  }
  // This is reached only by a value outside the listed readers.
  return false;
}

// "<lead>: tensor <name>; <what> runs stored as A, B or C, or as D or E,
// which prepare converts to Q8_0; ...".
[[noreturn]] void refuse_kernel_type(const TensorRecord& t, TensorReader reader, const std::string& lead,
                                     const char* what, const char* note) {
  // Splits the accepted types into those kept as stored and those prepare converts, by whether the
  // prepared type equals the type. Only a head or a table reaches here, so any reader other than
  // the head uses the table's preparation.
  std::vector<GgmlType> stored, converted;
  for (GgmlType type : reader_types(reader)) {
    (prepared_static_type(type, reader == TensorReader::Head ? StaticUse::Head : StaticUse::Table) == type
         ? stored
         : converted)
        .push_back(type);
  }
  std::string text = lead + ggml_type_id_text(static_cast<int32_t>(t.type)) + ": tensor " + t.name + note + "; " +
                     what + " runs stored as " + stored_types_text(stored);
  if (!converted.empty()) text += ", or as " + stored_types_text(converted) + ", which prepare converts to Q8_0";
  throw std::runtime_error(text + "; a Hugging Face checkpoint folder is quantized to such a type when it is opened");
}

// A negative index is a tensor that was not bound, and it passes.
void check(const NativeRuntime& rt, int64_t index, TensorReader reader) {
  if (index < 0) return;
  const TensorRecord& t = rt.model->tensors.at(static_cast<size_t>(index));
  if (reads(reader, t.type)) return;
  // Equal indices mean the head is the embedding table, which the refusal then says.
  const bool tied = rt.weights.lm_head == rt.weights.token_embedding;
  if (reader == TensorReader::Head) {
    refuse_kernel_type(t, reader, "native Qwen LM-head type is unsupported: ", "an LM head",
                       tied ? " (the embedding table, tied as the head)" : "");
  }
  if (reader == TensorReader::Table) {
    refuse_kernel_type(t, reader, "native Qwen embedding table type is unsupported: ", "a table", "");
  }
  // Other readers go to require_stored_type, with the family's name and every type the reader
  // accepts.
  require_stored_type(t, ("native " + std::string(family_name(rt.family))).c_str(), reader_types(reader));
}

void check_plan(const NativeRuntime& rt, const LayerPlan& plan, int64_t layer, bool draft) {
  const auto& tensors = rt.model->tensors;
  // Each index takes its reader from its name, so a bound name missing from kTypeRules throws in
  // layer_reader.
  const auto by_name = [&](int64_t index) {
    if (index < 0) return;
    TensorReader reader = layer_reader(tensors.at(static_cast<size_t>(index)).name, layer);
    // In the draft block a projection is read as a draft matrix, which also accepts the types
    // prepare converts to Q8_0.
    if (draft && reader == TensorReader::Matrix) reader = TensorReader::DraftMatrix;
    check(rt, index, reader);
  };
  for (int64_t index : plan.tensors) by_name(index);
  // Expert tensors are checked only for a layer without a dense FFN.
  if (!plan.dense_ffn) {
    for (int64_t index : plan.expert_tensors) by_name(index);
  }
  for (int64_t index : plan.role_tensors) by_name(index);
  // The Qwen binder reads the shared expert's scales by name.
  const RuntimeFamily& f = rt.family;
  // Dense layers and these families skip the shared scales. For the rest, each scale present is
  // checked by its name's reader, and an absent one has index -1 and passes.
  if (plan.dense_ffn || f.is_qwen4exp || f.is_laguna || f.is_k2_horizon || f.is_muse_glimmer) return;
  for (const char* scale : kSharedScales) by_name(find_tensor_index(*rt.model, layer_tensor_name(layer, scale)));
}

}  // namespace

// Follows the order of kWeightTypeKernels, keeping each type the reader accepts; the refusals list
// these types.
std::vector<GgmlType> reader_types(TensorReader reader) {
  std::vector<GgmlType> types;
  for (const WeightTypeKernels& row : kWeightTypeKernels) {
    const GgmlType type = static_cast<GgmlType>(row.type);
    if (reads(reader, type)) types.push_back(type);
  }
  return types;
}

void check_bound_tensor_types(const NativeRuntime& rt) {
  const StaticWeights& w = rt.weights;
  const RuntimeFamily& f = rt.family;
  // The head and the table get their own refusals, which list the stored and the converted types.
  check(rt, w.lm_head, TensorReader::Head);
  check(rt, w.token_embedding, TensorReader::Table);
  check(rt, w.final_norm, TensorReader::Vector);
  check(rt, f.hc_output_down, TensorReader::Matrix);
  check(rt, f.hc_output_up, TensorReader::Matrix);
  check(rt, f.ple_token_embedding, TensorReader::HostRows);
  // Each layer is numbered by its place in rt.layers, which gives the prefix layer_reader strips.
  for (size_t n = 0; n < rt.layers.size(); ++n) check_plan(rt, rt.layers[n], static_cast<int64_t>(n), false);
  if (!rt.draft.present) return;
  // The draft block is checked under the model's mtp_layer number, the prefix its tensor names
  // carry.
  const int64_t m = rt.model->mtp_layer;
  check_plan(rt, rt.draft.plan, m, true);
  check(rt, rt.draft.eh_proj, TensorReader::DraftMatrix);
  // Its three norms are read as vectors; an absent one has a negative index and passes.
  for (int64_t norm : {rt.draft.enorm, rt.draft.hnorm, rt.draft.output_norm}) check(rt, norm, TensorReader::Vector);
}

}  // namespace tembrisol::v2
