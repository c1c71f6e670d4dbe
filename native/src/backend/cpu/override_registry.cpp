/*
 * Maps each kernel name to its native CPU function and installs the whole map in one pass. The
 * table kNativeOverrides is the single source of the pairs: its size gives the loop bound, and
 * register_native_overrides hands every entry to register_native_kernel in table order. After each
 * registration the name is looked up again with find_native_kernel, and the entry counts only if
 * that lookup returns the function just given. The count of confirmed entries is the result.
 */
#include "backend/cpu/override_kernels.h"

namespace tembrisol::v2 {

// Each entry's name is the key the registry stores and looks up, and its function is the native
// body run under that name. Adding a kernel takes one entry here, since the count and the loop
// follow the array's size.
const NativeOverride kNativeOverrides[] = {
    {"q8_matvec_transposed_warp", &native_q8_matvec_transposed_warp},
    {"q8_swiglu_transposed_warp", &native_q8_swiglu_transposed_warp},
    {"q8_matmul_tiled", &native_q8_matmul_tiled},
    {"q8_lm_head_argmax_warp", &native_q8_lm_head_argmax_warp},
    {"qwen_f32_matvec_warp", &native_qwen_f32_matvec_warp},
    {"qwen_f32_matmul_rows", &native_qwen_f32_matmul_rows},
    {"rms_norm", &native_rms_norm},
    {"rms_norm_rows", &native_rms_norm_rows},
    {"qwen4_group_rms", &native_qwen4_group_rms},
    {"qwen4_group_rms_rows", &native_qwen4_group_rms_rows},
    {"qwen_shared_scale", &native_qwen_shared_scale},
    {"qwen_shared_scale_rows", &native_qwen_shared_scale_rows},
    {"route_topk", &native_route_topk},
    {"route_topk_rows", &native_route_topk_rows},
    {"scaled_add", &native_scaled_add},
    {"qwen_imatrix_accumulate", &native_qwen_imatrix_accumulate},
    {"k2_half_split_rope", &native_k2_half_split_rope},
    {"qwen_attention_key", &native_qwen_attention_key},
    {"qwen_attention_query", &native_qwen_attention_query},
    {"kv_attention_values_ring", &native_kv_attention_values_ring},
    {"kv_attention_values_f16_ring", &native_kv_attention_values_f16_ring},
    {"qwen_delta_recurrent_chunk", &native_qwen_delta_recurrent_chunk},
    {"qwen_delta_recurrent_split", &native_qwen_delta_recurrent_split},
    {"q80_q8_matmul_tiled", &native_q80_q8_matmul_tiled},
    {"q80_q8_matvec_transposed_rows", &native_q80_q8_matvec_transposed_rows},
    {"quantize_q8_blocks_rows", &native_quantize_q8_blocks_rows},
    {"qwen_attention_query_mrope_rows", &native_qwen_attention_query_mrope_rows},
    {"qwen_attention_key_mrope_rows", &native_qwen_attention_key_mrope_rows},
    {"kv_attention_prefill", &native_kv_attention_prefill},
    {"kv_attention_prefill_f16", &native_kv_attention_prefill_f16},
    {"kv_attention_prefill_bf16", &native_kv_attention_prefill_bf16},
    {"kv_attention_prefill_q8", &native_kv_attention_prefill_q8},
    {"q80_q8_matvec_transposed_warp", &native_q80_q8_matvec_transposed_warp},
    {"q4k_q8_matvec_transposed_warp", &native_q4k_q8_matvec_transposed_warp},
    {"q80_q8_lm_head_argmax_warp", &native_q80_q8_lm_head_argmax_warp},
    {"q4k_q8_lm_head_argmax_warp", &native_q4k_q8_lm_head_argmax_warp},
    {"quantize_q8_blocks", &native_quantize_q8_blocks},
    {"qwen_attention_key_mrope", &native_qwen_attention_key_mrope},
    {"qwen_attention_query_mrope", &native_qwen_attention_query_mrope},
    {"silu_mul", &native_silu_mul},
    {"kv_store_f32", &native_kv_store_f32},
    {"kv_attention_scores_ring", &native_kv_attention_scores_ring},
    {"delta_conv_step", &native_delta_conv_step},
    {"qwen_attention_gate", &native_qwen_attention_gate},
    {"iq2xxs_q8_matvec_transposed_warp", &native_iq2xxs_q8_matvec_transposed_warp},
    {"iq2xs_q8_matvec_transposed_warp", &native_iq2xs_q8_matvec_transposed_warp},
    {"iq2s_q8_matvec_transposed_warp", &native_iq2s_q8_matvec_transposed_warp},
    {"iq3xxs_q8_matvec_transposed_warp", &native_iq3xxs_q8_matvec_transposed_warp},
    {"iq3s_q8_matvec_transposed_warp", &native_iq3s_q8_matvec_transposed_warp},
    {"iq4xs_q8_matvec_transposed_warp", &native_iq4xs_q8_matvec_transposed_warp},
    {"iq1s_q8_matvec_transposed_warp", &native_iq1s_q8_matvec_transposed_warp},
    {"iq1m_q8_matvec_transposed_warp", &native_iq1m_q8_matvec_transposed_warp},
    {"iq2xxs_q8_lm_head_argmax_warp", &native_iq2xxs_q8_lm_head_argmax_warp},
    {"iq3xxs_q8_lm_head_argmax_warp", &native_iq3xxs_q8_lm_head_argmax_warp},
    {"iq3s_q8_lm_head_argmax_warp", &native_iq3s_q8_lm_head_argmax_warp},
    {"iq2xxs_matvec_transposed_warp", &native_iq2xxs_matvec_transposed_warp},
    {"iq2xs_matvec_transposed_warp", &native_iq2xs_matvec_transposed_warp},
    {"iq2s_matvec_transposed_warp", &native_iq2s_matvec_transposed_warp},
    {"iq3xxs_matvec_transposed_warp", &native_iq3xxs_matvec_transposed_warp},
    {"iq3s_matvec_transposed_warp", &native_iq3s_matvec_transposed_warp},
    {"iq4xs_matvec_transposed_warp", &native_iq4xs_matvec_transposed_warp},
    {"iq1s_matvec_transposed_warp", &native_iq1s_matvec_transposed_warp},
    {"iq1m_matvec_transposed_warp", &native_iq1m_matvec_transposed_warp},
    {"iq2xxs_lm_head_argmax_warp", &native_iq2xxs_lm_head_argmax_warp},
    {"iq2xs_lm_head_argmax_warp", &native_iq2xs_lm_head_argmax_warp},
    {"iq2s_lm_head_argmax_warp", &native_iq2s_lm_head_argmax_warp},
    {"iq3xxs_lm_head_argmax_warp", &native_iq3xxs_lm_head_argmax_warp},
    {"iq3s_lm_head_argmax_warp", &native_iq3s_lm_head_argmax_warp},
    {"iq4xs_lm_head_argmax_warp", &native_iq4xs_lm_head_argmax_warp},
};
// Computed from the array at compile time, so it always equals the number of entries; with the 70
// entries above it is 70.
const std::size_t kNativeOverrideCount = sizeof(kNativeOverrides) / sizeof(kNativeOverrides[0]);

// Returns how many entries the registry resolves to exactly their own function, from 0 up to
// kNativeOverrideCount. Comparing the result with kNativeOverrideCount shows whether every
// override took effect.
std::size_t register_native_overrides() {
  std::size_t registered = 0;
  for (std::size_t i = 0; i < kNativeOverrideCount; ++i) {
    // Entries are registered in table order, so a later entry reaches the registry after an
    // earlier one.
    register_native_kernel(nullptr, kNativeOverrides[i].name, kNativeOverrides[i].fn);
    // The lookup checks each entry right after registering it, before the next entry is
    // registered. An entry whose lookup returns a different function or none is registered but not
    // counted.
    if (find_native_kernel(kNativeOverrides[i].name) == kNativeOverrides[i].fn) ++registered;
  }
  // With the 70 entries above, the result is 70 only when every lookup returned its own function.
  return registered;
}

}  // namespace tembrisol::v2
