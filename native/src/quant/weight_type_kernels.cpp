/*
 * Maps each weight type id to the names of its GPU kernels and answers every kernel-name question
 * from that one table. Each accessor finds the type's row through weight_type_kernels and reads
 * one field, returning null or an empty string for a missing type or name. lm_head_argmax_kernel
 * and routed_swiglu_kernel_name throw the refusal text instead. The choosers at the end add rules
 * the table cannot hold: the Q8 matrix-vector block size from the width or an environment
 * override, the IQ2 decode switch, and the routed MMQ name gated on the width.
 */
#include "quant/weight_type_kernels.h"

#include <cstdlib>
#include <stdexcept>

#include "platform/environment.h"

namespace tembrisol::v2 {

// Rows are not in id order and need not be, because lookup scans them all; position matters only
// if two rows share a type, and then the earlier one wins. A new row needs kWeightTypeKernelCount
// raised, since that constant fixes the array bound. Fields follow WeightTypeKernels in order, so
// the q8 row gives q8_decode 1, mmq_min_shape 0, mmq_single_scale 1 and matmul_kind 2. The iq1m
// row is the only one with supported 0, while mxfp4 is supported but names no kernel.
const WeightTypeKernels kWeightTypeKernels[kWeightTypeKernelCount] = {
    {0, "f32", nullptr, 0, nullptr, nullptr, nullptr, 0, 0, "qwen_f32_matmul_rows", 1, "f32_lm_head_argmax_warp",
     nullptr, "qwen_f32_embedding", "qwen_f32_embedding_rows", nullptr, 1},
    {1, "f16", nullptr, 0, nullptr, nullptr, nullptr, 0, 0, "qwen_f16_matmul_rows", 1, nullptr, nullptr,
     "qwen_f16_embedding", "qwen_f16_embedding_rows", nullptr, 1},
    {2, "q40", nullptr, 0, nullptr, nullptr, nullptr, 0, 0, "q40_matmul_rows", 3, nullptr, nullptr, nullptr, nullptr,
     "q40", 1},
    {8, "q8", "q80_q8_matvec_transposed_warp", 1, "q80_q8_matvec_transposed_rows", "q80_q8_matmul_tiled",
     "q80_q8_mmq", 0, 1, "q8_matmul_tiled", 2, "q8_lm_head_argmax_warp", "q80_q8_lm_head_argmax_warp",
     "qwen_q8_embedding", "qwen_q8_embedding_rows", nullptr, 1},
    {10, "q2k", "q2k_q8_matvec_transposed_warp", 1, "q2k_q8_matvec_transposed_rows", nullptr, "q2k_q8_mmq", 1, 0,
     "q2k_matmul_rows", 3, "q2k_lm_head_argmax_warp", "q2k_q8_lm_head_argmax_warp", "qwen_q2k_embedding",
     "qwen_q2k_embedding_rows", "q2k", 1},
    {11, "q3k", "q3k_q8_matvec_transposed_warp", 1, "q3k_q8_matvec_transposed_rows", "q3k_q8_matmul_tiled",
     "q3k_q8_mmq", 0, 0, "q3k_matmul_rows", 3, "q3k_lm_head_argmax_warp", "q3k_q8_lm_head_argmax_warp",
     "qwen_q3k_embedding", "qwen_q3k_embedding_rows", nullptr, 1},
    {12, "q4k", "q4k_q8_matvec_transposed_warp", 1, "q4k_q8_matvec_transposed_rows", nullptr, "q4k_q8_mmq", 1, 0,
     "q4k_matmul_rows", 3, "q4k_lm_head_argmax_warp", "q4k_q8_lm_head_argmax_warp", "qwen_q4k_embedding",
     "qwen_q4k_embedding_rows", nullptr, 1},
    {13, "q5k", "q5k_q8_matvec_transposed_warp", 1, "q5k_q8_matvec_transposed_rows", nullptr, "q5k_q8_mmq", 1, 0,
     "q5k_matmul_rows", 3, "q5k_lm_head_argmax_warp", "q5k_q8_lm_head_argmax_warp", "qwen_q5k_embedding",
     "qwen_q5k_embedding_rows", nullptr, 1},
    {14, "q6k", "q6k_q8_matvec_transposed_warp", 1, "q6k_q8_matvec_transposed_rows", "q6k_q8_matmul_tiled",
     "q6k_q8_mmq", 0, 0, "q6k_matmul_rows", 3, "q6k_lm_head_argmax_warp", "q6k_q8_lm_head_argmax_warp",
     "qwen_q6k_embedding", "qwen_q6k_embedding_rows", nullptr, 1},
    {16, "iq2xxs", "iq2xxs_q8_matvec_transposed_warp", 1, "iq2xxs_q8_matvec_transposed_rows",
     "iq2xxs_q8_matmul_tiled", "iq2xxs_q8_mmq", 0, 1, "iq2xxs_matmul_rows", 3, "iq2xxs_lm_head_argmax_warp",
     "iq2xxs_q8_lm_head_argmax_warp", "qwen_iq2xxs_embedding", "qwen_iq2xxs_embedding_rows", "iq2xxs", 1},
    {17, "iq2xs", "iq2xs_q8_matvec_transposed_warp", 1, "iq2xs_q8_matvec_transposed_rows", "iq2xs_q8_matmul_tiled",
     "iq2xs_q8_mmq", 0, 0, "iq2xs_matmul_rows", 3, "iq2xs_lm_head_argmax_warp", nullptr, "qwen_iq2xs_embedding",
     "qwen_iq2xs_embedding_rows", "iq2xs", 1},
    {18, "iq3xxs", "iq3xxs_q8_matvec_transposed_warp", 1, "iq3xxs_q8_matvec_transposed_rows",
     "iq3xxs_q8_matmul_tiled", "iq3xxs_q8_mmq", 0, 1, "iq3xxs_matmul_rows", 3, "iq3xxs_lm_head_argmax_warp",
     "iq3xxs_q8_lm_head_argmax_warp", "qwen_iq3xxs_embedding", "qwen_iq3xxs_embedding_rows", "iq3xxs", 1},
    {19, "iq1s", "iq1s_q8_matvec_transposed_warp", 1, "iq1s_q8_matvec_transposed_rows", "iq1s_q8_matmul_tiled",
     "iq1s_q8_mmq", 0, 1, "iq1s_matmul_rows", 3, nullptr, nullptr, nullptr, nullptr, "iq1s", 1},
    {21, "iq3s", "iq3s_q8_matvec_transposed_warp", 1, "iq3s_q8_matvec_transposed_rows", "iq3s_q8_matmul_tiled",
     "iq3s_q8_mmq", 0, 1, "iq3s_matmul_rows", 3, "iq3s_lm_head_argmax_warp", "iq3s_q8_lm_head_argmax_warp",
     "qwen_iq3s_embedding", "qwen_iq3s_embedding_rows", "iq3s", 1},
    {22, "iq2s", "iq2s_q8_matvec_transposed_warp", 1, "iq2s_q8_matvec_transposed_rows", "iq2s_q8_matmul_tiled",
     "iq2s_q8_mmq", 0, 0, "iq2s_matmul_rows", 3, "iq2s_lm_head_argmax_warp", nullptr, "qwen_iq2s_embedding",
     "qwen_iq2s_embedding_rows", "iq2s", 1},
    {23, "iq4xs", "iq4xs_q8_matvec_transposed_warp", 1, "iq4xs_q8_matvec_transposed_rows", "iq4xs_q8_matmul_tiled",
     "iq4xs_q8_mmq", 0, 1, "iq4xs_matmul_rows", 3, "iq4xs_lm_head_argmax_warp", nullptr, "qwen_iq4xs_embedding",
     "qwen_iq4xs_embedding_rows", "iq4xs", 1},
    {20, "iq4nl", nullptr, 0, nullptr, nullptr, nullptr, 0, 0, "iq4nl_matmul_rows", 3, nullptr, nullptr, nullptr,
     nullptr, "iq4nl", 1},
    {29, "iq1m", "iq1m_q8_matvec_transposed_warp", 1, "iq1m_q8_matvec_transposed_rows", "iq1m_q8_matmul_tiled",
     "iq1m_q8_mmq", 0, 0, "iq1m_matmul_rows", 3, nullptr, nullptr, nullptr, nullptr, nullptr, 0},
    {30, "bf16", nullptr, 0, nullptr, nullptr, nullptr, 0, 0, "bf16_matmul_rows", 1, "bf16_lm_head_argmax_warp",
     nullptr, "qwen_bf16_embedding", "qwen_bf16_embedding_rows", nullptr, 1},
    {39, "mxfp4", nullptr, 0, nullptr, nullptr, nullptr, 0, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
     nullptr, 1},
    {42, "q20", nullptr, 0, nullptr, nullptr, nullptr, 0, 0, "q20_matmul_rows", 3, nullptr, nullptr, nullptr, nullptr,
     "q20", 1},
    {40, "nvfp4", nullptr, 0, nullptr, nullptr, nullptr, 0, 0, "nvfp4_matmul_tiled", 2, nullptr, nullptr,
     "qwen_nvfp4_embedding", "qwen_nvfp4_embedding_rows", nullptr, 1},
};

// A linear scan that compares the raw enum value with each stored int32 id; it returns null when
// no row matches.
const WeightTypeKernels* weight_type_kernels(GgmlType type) noexcept {
  for (const WeightTypeKernels& row : kWeightTypeKernels) {
    if (row.type == static_cast<int32_t>(type)) return &row;
  }
  return nullptr;
}

// True only for a listed type whose supported flag is set, so the iq1m row gives false even though
// it names GPU kernels.
bool weight_type_host_decodable(GgmlType type) noexcept {
  const WeightTypeKernels* row = weight_type_kernels(type);
  return row != nullptr && row->supported != 0;
}

const char* routed_expert_prefix(GgmlType type) noexcept {
  const WeightTypeKernels* row = weight_type_kernels(type);
  return row ? row->routed_prefix : nullptr;
}

// Joins the prefix and the suffix, with a null suffix taken as empty: the q2k row and "_x" give
// "q2k_x". An empty result stands for a type without a routed prefix.
std::string routed_expert_kernel_name(GgmlType type, const char* suffix) {
  const char* prefix = routed_expert_prefix(type);
  if (prefix == nullptr) return {};
  return std::string(prefix) + (suffix ? suffix : "");
}

// Rows such as q40 have no LM-head kernel, so they throw here with the type's id text rather than
// returning null.
const char* lm_head_argmax_kernel(GgmlType type) {
  const WeightTypeKernels* row = weight_type_kernels(type);
  if (row == nullptr || row->lm_head_argmax == nullptr)
    throw std::runtime_error("native Qwen LM-head type is unsupported: " + ggml_type_id_text(static_cast<int32_t>(type)));
  return row->lm_head_argmax;
}

// Never throws: null covers both an unlisted type and a row without a Q8-activation head kernel,
// such as iq2xs.
const char* q8_lm_head_argmax_kernel(GgmlType type) noexcept {
  const WeightTypeKernels* row = weight_type_kernels(type);
  return row ? row->q8_lm_head_argmax : nullptr;
}

std::string routed_expert_type_error(GgmlType type) {
  return "no routed-expert kernel decodes weight type " + ggml_type_id_text(static_cast<int32_t>(type)) +
         "; the expert stacks have to be Q2_K, Q4_0, Q4_K, Q5_K, Q6_K, Q8_0, NVFP4 or an IQ codebook type";
}

// A routed prefix is tried first, so the q2k row with rows set gives "q2k_grouped_swiglu_rows".
// Only Q8_0, Q4_K, Q5_K, Q6_K and NVFP4 have names of their own in the switch, and NVFP4 ignores
// tiled for the rows variant. Every other type throws.
std::string routed_swiglu_kernel_name(GgmlType type, uint8_t tiled, bool rows) {
  const std::string suffix = rows ? "_grouped_swiglu_rows" : "_grouped_swiglu";
  if (const char* prefix = routed_expert_prefix(type)) return prefix + suffix;
  switch (type) {
    case GgmlType::Q8_0: return "q8" + suffix;
    case GgmlType::Q4_K: return "q4k" + suffix;
    case GgmlType::Q5_K: return "q5k" + suffix;
    case GgmlType::Q6_K: return "q6k" + suffix;
    case GgmlType::NVFP4:
      if (rows) return "nvfp4_grouped_swiglu_rows";
      return tiled ? "nvfp4_grouped_swiglu_tiled" : "nvfp4_grouped_swiglu";
    default: throw std::runtime_error(routed_expert_type_error(type));
  }
}

int32_t q8_matvec_block_setting(const char* text) {
  static const WholeRule rule{
      .first = 32, .last = 128, .otherwise = "the block the width picks", .want = "32, 64, 96 or 128", .step = 32};
  // value_or(0) turns any text whole_from does not accept into 0, which q8_matvec_block_size reads
  // as "the width picks".
  return static_cast<int32_t>(whole_from("TEMBRISOL_Q8_MATVEC_BLOCK", text, rule).value_or(0));
}

int32_t q8_matvec_block_size(int32_t n) {
  // The function-local static reads the environment on the first call only, so later changes to it
  // have no effect.
  static const int32_t forced = q8_matvec_block_setting(std::getenv("TEMBRISOL_Q8_MATVEC_BLOCK"));
  if (forced != 0) return forced;
  // A width that is not a whole multiple of 256 always gets 128.
  if ((n & 255) != 0) return 128;
  // groups counts 32-value groups. Each candidate v pads groups up to a multiple of v, and the
  // smallest padding wins; because of <=, a tie goes to the later, larger v. For n = 4096 (groups
  // 128), 64 and 128 both pad 0, so 128 wins; for n = 3072 (groups 96), only 96 pads 0. Only the
  // override can give 32.
  const int64_t groups = n / 32;
  int32_t best = 64;
  int64_t best_slack = -1;
  for (int32_t v : {64, 96, 128}) {
    const int64_t slack = (groups + v - 1) / v * v - groups;
    if (best_slack < 0 || slack <= best_slack) {
      best = v;
      best_slack = slack;
    }
  }
  return best;
}

// The environment is read on every call, and only a leading '0' disables decode. Unset, empty, "1"
// or "false" all leave it on, while "0" or "00" turn it off.
bool iq2_q8_decode_enabled() noexcept {
  const char* env = std::getenv("TEMBRISOL_IQ2_Q8_DECODE");
  return !(env != nullptr && env[0] == '0');
}

// The K-quants and the listed IQ types need a width that is a multiple of 256, and IQ4_NL needs a
// multiple of 32. Any other type, or a width that fails its test, gives "". Q4_K at width 4096
// gives "q4k_q8_mmq_routed"; at 4000 it gives "".
std::string routed_mmq_kernel_name(GgmlType type, int32_t width) {
  switch (type) {
    case GgmlType::Q2_K: case GgmlType::Q3_K: case GgmlType::Q4_K: case GgmlType::Q5_K: case GgmlType::Q6_K:
    case GgmlType::IQ2_XXS: case GgmlType::IQ2_XS: case GgmlType::IQ3_XXS: case GgmlType::IQ1_S:
    case GgmlType::IQ3_S: case GgmlType::IQ4_XS:
      if (width % 256 != 0) return {};
      break;
    case GgmlType::IQ4_NL:
      if (width % 32 != 0) return {};
      break;
    default: return {};
  }
  // The name comes from the type's table row, so each type accepted above needs a row.
  return std::string(weight_type_kernels(type)->name) + "_q8_mmq_routed";
}

// Compares raw ids: 8 and 10 through 14 are the table's q8, q2k, q3k, q4k, q5k and q6k rows.
bool is_q8_or_kquant(GgmlType type) noexcept {
  const int id = static_cast<int>(type);
  return id == 8 || (id >= 10 && id <= 14);
}

}  // namespace tembrisol::v2
