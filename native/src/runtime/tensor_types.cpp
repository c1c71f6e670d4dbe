/*
 * Resolves the type and size the runtime uses for each weight tensor, and which device kernels
 * serve it. An entry in rt.weights.type_overrides changes both the type (effective_tensor_type)
 * and the device byte size (effective_tensor_bytes). A tensor whose override differs from its
 * stored type is never aliased from the file mapping. The rest maps weight types to kernel names
 * through the weight_type_kernels table plus fixed cases, checks per layer whether routed-expert
 * kernels exist, slices stacked expert tensors and dispatches single-vector matrix products.
 */
#include "runtime/tensor_types.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "backend/cpu/backend_select.h"
#include "platform/environment.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

uint64_t element_total(const TensorRecord& t) {
  uint64_t n = 1;
  for (uint64_t d : t.dims) n *= d;
  return n;
}

// Any index inside the override vector counts as overridden, even where the entry equals the
// stored type. Callers that care about conversion therefore also compare against the record's
// type.
bool has_override(const NativeRuntime& rt, int64_t index, int32_t* type) {
  const auto& overrides = rt.weights.type_overrides;
  if (index < 0 || static_cast<uint64_t>(index) >= overrides.size()) return false;
  *type = overrides[static_cast<size_t>(index)];
  return true;
}

bool cpu_no_alias() {
  static const bool no_alias = env_starts_with("TEMBRISOL_CPU_NO_ALIAS", '1');
  return no_alias;
}

}  // namespace

// Without an override the index is used on the model's tensors unchecked, so it must be valid.
int32_t effective_tensor_type(const NativeRuntime& rt, int64_t index) {
  int32_t type = 0;
  if (has_override(rt, index, &type)) return type;
  return static_cast<int32_t>(rt.model->tensors[static_cast<size_t>(index)].type);
}

uint64_t effective_tensor_bytes(const NativeRuntime& rt, int64_t index) {
  const TensorRecord& t = rt.model->tensors[static_cast<size_t>(index)];
  int32_t type = 0;
  if (has_override(rt, index, &type) && type != static_cast<int32_t>(t.type)) {
    // Q8_0 takes 34 bytes per 32 elements: a 4096 x 4096 tensor (16,777,216 elements) becomes
    // 17,825,792 bytes, or 67,108,864 bytes as f32. An override to any other type keeps the stored
    // size.
    if (type == static_cast<int32_t>(GgmlType::Q8_0)) return element_total(t) / 32 * 34;
    if (type == static_cast<int32_t>(GgmlType::F32)) return element_total(t) * 4;
  }
  return t.size;
}

const void* mapped_tensor_alias(const NativeRuntime& rt, int64_t index) {
  if (!backend_is_cpu() || cpu_no_alias()) return nullptr;
  const TensorRecord& t = rt.model->tensors[static_cast<size_t>(index)];
  int32_t type = 0;
  if (has_override(rt, index, &type) && type != static_cast<int32_t>(t.type)) return nullptr;
  if (effective_tensor_bytes(rt, index) != t.size) return nullptr;
  const uint8_t* address = tensor_data(*rt.model, t);
  return reinterpret_cast<uintptr_t>(address) % 16 == 0 ? address : nullptr;
}

const WeightTypeKernels* find_weight_type_row(int32_t type) {
  return weight_type_kernels(static_cast<GgmlType>(type));
}

const char* embedding_kernel_name(int32_t type, bool rows) {
  const WeightTypeKernels* row = find_weight_type_row(type);
  // rows selects the embedding_rows kernel instead of the embedding one. A type with no table row,
  // or a row that lacks the chosen name, throws.
  const char* name = row == nullptr ? nullptr : (rows ? row->embedding_rows : row->embedding);
  if (name == nullptr) {
    throw std::runtime_error("native Qwen embedding table type is unsupported: " + ggml_type_id_text(type));
  }
  return name;
}

bool type_has_routed_expert_kernel(int32_t type) {
  switch (static_cast<GgmlType>(type)) {
    case GgmlType::Q8_0: case GgmlType::Q4_K: case GgmlType::Q5_K: case GgmlType::Q6_K:
    case GgmlType::NVFP4:
      return true;
    default: break;
  }
  const WeightTypeKernels* row = find_weight_type_row(type);
  return row != nullptr && row->routed_prefix != nullptr;
}

bool routed_experts_have_gpu_kernels(const NativeRuntime& rt) {
  for (const LayerPlan& plan : rt.layers) {
    // Dense layers, and layers whose first expert tensor index is 0, are skipped, so a model
    // without routed experts returns true.
    if (plan.dense_ffn || plan.expert_tensors[0] == 0) continue;
    int32_t types[3];
    for (int e = 0; e < 3; ++e) types[e] = effective_tensor_type(rt, plan.expert_tensors[e]);
    // Gemma 4 experts pass only as Q4_0 gate and up stacks with an F32 third stack; any other
    // combination makes the result false.
    if (rt.family.is_gemma4) {
      if (types[0] != static_cast<int32_t>(GgmlType::Q4_0) ||
          types[1] != static_cast<int32_t>(GgmlType::Q4_0) ||
          types[2] != static_cast<int32_t>(GgmlType::F32)) {
        return false;
      }
      continue;
    }
    for (int32_t t : types) {
      if (!type_has_routed_expert_kernel(t)) return false;
    }
  }
  return true;
}

bool experts_use_prefixed_routed_kernels(const NativeRuntime& rt) {
  for (const LayerPlan& plan : rt.layers) {
    if (plan.dense_ffn || plan.expert_tensors[0] == 0) continue;
    for (int64_t index : plan.expert_tensors) {
      const WeightTypeKernels* row = find_weight_type_row(effective_tensor_type(rt, index));
      if (row != nullptr && row->routed_prefix != nullptr) return true;
    }
  }
  return false;
}

bool type_has_value_expert_kernel(int32_t type) {
  switch (static_cast<GgmlType>(type)) {
    case GgmlType::Q8_0: case GgmlType::Q4_K: case GgmlType::Q5_K: case GgmlType::Q6_K:
      return true;
    default:
      return false;
  }
}

// Uses the stored types, not overrides, with widths hidden, hidden and ffn for the three stacks.
// At least half of the MoE layers must pass: of 48 such layers, 24 usable passes and 23 fails. A
// model with no MoE layers gives false.
bool routed_mmq_usable(const NativeRuntime& rt) {
  if (!rt.device.tensor_cores) return false;
  const ArchConfig& c = rt.model->config;
  const int32_t hidden = static_cast<int32_t>(c.embedding_length);
  const int32_t ffn = static_cast<int32_t>(
      c.expert_feed_forward_length != 0 ? c.expert_feed_forward_length : rt.weights.ffn_width);
  uint64_t considered = 0, usable = 0;
  for (const LayerPlan& plan : rt.layers) {
    if (plan.dense_ffn) continue;
    ++considered;
    const int32_t widths[3] = {hidden, hidden, ffn};
    bool all = true;
    for (int e = 0; e < 3; ++e) {
      const GgmlType t = rt.model->tensors[static_cast<size_t>(plan.expert_tensors[e])].type;
      if (routed_mmq_kernel_name(t, widths[e]).empty()) all = false;
    }
    if (all) ++usable;
  }
  return considered != 0 && 2 * usable >= considered;
}

std::string grouped_accumulate_rows_kernel(int32_t type) {
  const WeightTypeKernels* row = find_weight_type_row(type);
  if (row != nullptr && row->routed_prefix != nullptr) {
    // A type with a routed prefix gets <prefix>_grouped_accumulate_rows, so the switch below only
    // sees types whose row has no prefix.
    return std::string(row->routed_prefix) + "_grouped_accumulate_rows";
  }
  switch (static_cast<GgmlType>(type)) {
    case GgmlType::Q8_0: return "q8_grouped_accumulate_rows";
    case GgmlType::Q4_K: return "q4k_grouped_accumulate_rows";
    case GgmlType::Q5_K: return "q5k_grouped_accumulate_rows";
    case GgmlType::Q6_K: return "q6k_grouped_accumulate_rows";
    case GgmlType::NVFP4: return "nvfp4_grouped_accumulate_rows";
    default: throw std::runtime_error(routed_expert_type_error(static_cast<GgmlType>(type)));
  }
}

uint64_t expert_slice_bytes(const TensorRecord& tensor, uint64_t experts) {
  if (experts == 0) return 0;
  uint32_t block_values = 0;
  // tensor_row_bytes sizes one row of dims[0] values. A type without a block rule, or a tensor
  // with fewer than two dims, falls back to an equal share of the bytes.
  const uint64_t row = tensor.dims.size() >= 2 ? tensor_row_bytes(tensor.type, tensor.dims[0], &block_values) : 0;
  if (block_values == 0 || row == 0) return tensor.size / experts;
  // The cap keeps a slice within its share. If a row is 2176 bytes and dims[1] is 768, the slice
  // is 1,671,168 bytes, and the padded record size decides only when its share is smaller.
  return std::min(row * tensor.dims[1], tensor.size / experts);
}

float expert_scale(const NativeRuntime& rt, int64_t scale_index, uint32_t expert) {
  if (scale_index == -1) return 1.0f;
  const TensorRecord& t = rt.model->tensors[static_cast<size_t>(scale_index)];
  const uint32_t experts = rt.model->config.expert_count;
  // One f32 per expert; an expert the record cannot hold reads as neutral.
  if (experts == 0 || expert >= experts) return 1.0f;
  const uint64_t at = static_cast<uint64_t>(expert) * sizeof(float);
  // The entry must lie inside the record; memcpy then reads it without needing alignment.
  if (at + sizeof(float) > t.size) return 1.0f;
  float value = 1.0f;
  std::memcpy(&value, tensor_data(*rt.model, t) + at, sizeof value);
  return value;
}

size_t layer_ffn_base(const NativeRuntime& rt, const LayerPlan& plan) {
  // Family flags are tested in this order, so a runtime with several flags set takes the first.
  // Only the Qwen fallback depends on the layer kind.
  if (rt.family.is_laguna) return kFfnBaseLaguna;
  if (rt.family.is_muse_glimmer) return kFfnBaseMuseGlimmer;
  if (rt.family.is_k2_horizon) return kFfnBaseK2Horizon;
  return plan.is_attention ? kFfnBaseQwenAttention : kFfnBaseQwenDelta;
}

int gpu_matvec_by_type(int32_t type, const void* weights, const float* x, float* y, int32_t columns,
                       int32_t rows, void* stream) {
  const void* w = weights;
  const float* in = x;
  float* out = y;
  int32_t c = columns, r = rows;
  float scale = 1.0f;
  // One warp per output row, eight rows per block.
  auto launch = [&](const char* name, void** args) {
    // A 256-thread block holds 8 warps, so 4096 rows launch 512 blocks and 100 rows launch 13.
    const int32_t grid = (rows + 7) / 8;
    return tembrisol_gpu_launch_named(name, static_cast<uint32_t>(grid), 1, 256, 0, stream, args);
  };
  // Kernels receive pointers to these locals, which live through the whole launch call. F32, F16,
  // Q4_0 and NVFP4 take columns before rows, BF16 takes rows first, and NVFP4 also gets a unit
  // scale.
  void* plain[] = {&w, &in, &out, &c, &r};
  switch (static_cast<GgmlType>(type)) {
    case GgmlType::F32: return launch("qwen_f32_matvec_warp", plain);
    case GgmlType::F16: return launch("qwen_f16_matvec_warp", plain);
    case GgmlType::Q4_0: return launch("q40_matvec_transposed_warp", plain);
    case GgmlType::BF16: {
      void* args[] = {&w, &in, &out, &r, &c};
      return launch("bf16_matvec_warp", args);
    }
    case GgmlType::NVFP4: {
      void* args[] = {&w, &in, &out, &c, &r, &scale};
      return launch("nvfp4_matvec_transposed_warp", args);
    }
    case GgmlType::Q4_K: {
      // Q4_K tries the sub-block kernel first and falls back to the transposed export on any
      // nonzero status.
      const int status = tembrisol_gpu_q4k_matvec_subblock(w, in, out, c, r, stream);
      return status == 0 ? 0 : matvec_transposed_export(type, w, in, out, c, r, stream);
    }
    default: {
      const int status = matvec_transposed_export(type, w, in, out, c, r, stream);
      // The export sentinel becomes -1 here; any other status, including a failure, passes through
      // unchanged.
      return status == kNoMatvecExport ? -1 : status;
    }
  }
}

int matvec_transposed_export(int32_t type, const void* weights, const float* x, float* y, int32_t columns,
                             int32_t rows, void* stream) {
  const void* w = weights;
  switch (static_cast<GgmlType>(type)) {
    case GgmlType::Q8_0: return tembrisol_gpu_q8_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::Q2_K: return tembrisol_gpu_q2k_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::Q3_K: return tembrisol_gpu_q3k_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::Q4_K: return tembrisol_gpu_q4k_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::Q5_K: return tembrisol_gpu_q5k_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::Q6_K: return tembrisol_gpu_q6k_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::IQ2_XXS: return tembrisol_gpu_iq2xxs_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::IQ2_XS: return tembrisol_gpu_iq2xs_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::IQ3_XXS: return tembrisol_gpu_iq3xxs_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::IQ1_S: return tembrisol_gpu_iq1s_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::IQ3_S: return tembrisol_gpu_iq3s_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::IQ2_S: return tembrisol_gpu_iq2s_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::IQ4_XS: return tembrisol_gpu_iq4xs_matvec_transposed(w, x, y, columns, rows, stream);
    case GgmlType::IQ1_M: return tembrisol_gpu_iq1m_matvec_transposed(w, x, y, columns, rows, stream);
    // No export for this type; the sentinel tells callers nothing was queued.
    default: return kNoMatvecExport;
  }
}

}  // namespace tembrisol::v2
