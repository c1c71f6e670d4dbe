// The hand-written CPU kernels that replace corpus kernels of the same name
// on the CPU backend. Each takes the corpus kernel's argument array unchanged
// and covers the whole launch in one call on the launching thread, spreading
// its rows or heads over the worker pool where it has enough of them.
#pragma once

#include <cstddef>

#include "backend/cpu/cpu_launch.h"

namespace tembrisol::v2 {

// Matrix products (override_matvec.cpp).
void native_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q8_swiglu_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q8_matmul_tiled(const LaunchGeometry* geometry, void** args);
void native_q8_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_qwen_f32_matvec_warp(const LaunchGeometry* geometry, void** args);
void native_qwen_f32_matmul_rows(const LaunchGeometry* geometry, void** args);

// Norms, gates and accumulations (override_norms.cpp).
void native_rms_norm(const LaunchGeometry* geometry, void** args);
void native_rms_norm_rows(const LaunchGeometry* geometry, void** args);
void native_qwen4_group_rms(const LaunchGeometry* geometry, void** args);
void native_qwen4_group_rms_rows(const LaunchGeometry* geometry, void** args);
void native_qwen_shared_scale(const LaunchGeometry* geometry, void** args);
void native_qwen_shared_scale_rows(const LaunchGeometry* geometry, void** args);
void native_scaled_add(const LaunchGeometry* geometry, void** args);
void native_silu_mul(const LaunchGeometry* geometry, void** args);
void native_qwen_attention_gate(const LaunchGeometry* geometry, void** args);
void native_qwen_imatrix_accumulate(const LaunchGeometry* geometry, void** args);

// Expert routing (override_routing.cpp).
void native_route_topk(const LaunchGeometry* geometry, void** args);
void native_route_topk_rows(const LaunchGeometry* geometry, void** args);
void native_sampling_block_topk_logits(const LaunchGeometry* geometry, void** args);
void native_sampling_block_topk_pairs(const LaunchGeometry* geometry, void** args);

// Rotary embedding of the attention inputs (override_rope.cpp).
void native_k2_half_split_rope(const LaunchGeometry* geometry, void** args);
void native_qwen_attention_key(const LaunchGeometry* geometry, void** args);
void native_qwen_attention_query(const LaunchGeometry* geometry, void** args);
void native_qwen_attention_key_mrope(const LaunchGeometry* geometry, void** args);
void native_qwen_attention_query_mrope(const LaunchGeometry* geometry, void** args);

// Attention over the ring cache: values, the store and the scores
// (override_attention.cpp).
void native_kv_attention_values_ring(const LaunchGeometry* geometry, void** args);
void native_kv_store_f32(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_ring(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_f16_ring(const LaunchGeometry* geometry, void** args);

// Gated delta-rule recurrence (override_delta.cpp).
void native_qwen_delta_recurrent_split(const LaunchGeometry* geometry, void** args);
void native_qwen_delta_recurrent_chunk(const LaunchGeometry* geometry, void** args);
void native_delta_conv_step(const LaunchGeometry* geometry, void** args);

// Prompt products of Q8_0 weights with Q8 activations (override_q8_tiled.cpp).
void native_q80_q8_matmul_tiled(const LaunchGeometry* geometry, void** args);
void native_q80_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_quantize_q8_blocks_rows(const LaunchGeometry* geometry, void** args);
// Chunked-prefill attention (override_prefill_attention.cpp).
void native_kv_attention_prefill(const LaunchGeometry* geometry, void** args);
void native_kv_attention_prefill_f16(const LaunchGeometry* geometry, void** args);
void native_kv_attention_prefill_bf16(const LaunchGeometry* geometry, void** args);
void native_kv_attention_prefill_q8(const LaunchGeometry* geometry, void** args);
// Rotary embedding of text prompt rows (override_rope.cpp).
void native_qwen_attention_query_mrope_rows(const LaunchGeometry* geometry, void** args);
void native_qwen_attention_key_mrope_rows(const LaunchGeometry* geometry, void** args);

// Single-token products on Q8 activations and their greedy LM heads
// (override_q8_matvec.cpp), and the quantizer of those activations.
void native_quantize_q8_blocks(const LaunchGeometry* geometry, void** args);
void native_q80_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q4k_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q80_q8_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
// The Q8_0 token embedding (override_embedding.cpp).
void native_qwen_q8_embedding(const LaunchGeometry* geometry, void** args);
// The K-quant ones (override_kquant_matvec.cpp).
void native_q4k_q8_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_q2k_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q3k_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q5k_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q6k_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q2k_q8_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_q3k_q8_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_q5k_q8_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_q6k_q8_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
// The K-quant ones on f32 activations (override_kquant_float.cpp).
void native_q2k_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q3k_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q4k_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q5k_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q6k_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_q2k_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_q3k_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_q4k_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_q5k_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_q6k_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);

// The IQ types' single-token products on Q8 activations and their greedy LM
// heads (override_iq_matvec.cpp).
void native_iq2xxs_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq2xs_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq2s_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq3xxs_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq3s_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq4xs_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq1s_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq1m_q8_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq2xxs_q8_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_iq3xxs_q8_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_iq3s_q8_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
// Their few-rows and tiled prompt forms (override_iq_matvec.cpp).
void native_iq2xxs_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_iq2xxs_q8_matmul_tiled(const LaunchGeometry* geometry, void** args);
void native_iq2xs_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_iq2xs_q8_matmul_tiled(const LaunchGeometry* geometry, void** args);
void native_iq2s_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_iq2s_q8_matmul_tiled(const LaunchGeometry* geometry, void** args);
void native_iq3xxs_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_iq3xxs_q8_matmul_tiled(const LaunchGeometry* geometry, void** args);
void native_iq3s_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_iq3s_q8_matmul_tiled(const LaunchGeometry* geometry, void** args);
void native_iq4xs_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_iq4xs_q8_matmul_tiled(const LaunchGeometry* geometry, void** args);
void native_iq1s_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_iq1s_q8_matmul_tiled(const LaunchGeometry* geometry, void** args);
void native_iq1m_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_iq1m_q8_matmul_tiled(const LaunchGeometry* geometry, void** args);

// The IQ types' products on one f32 activation vector and their greedy LM
// heads (override_iq_float.cpp).
void native_iq2xxs_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq2xs_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq2s_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq3xxs_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq3s_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq4xs_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq1s_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq1m_matvec_transposed_warp(const LaunchGeometry* geometry, void** args);
void native_iq2xxs_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_iq2xs_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_iq2s_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_iq3xxs_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_iq3s_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);
void native_iq4xs_lm_head_argmax_warp(const LaunchGeometry* geometry, void** args);

// The prompt products of K-quant weights with Q8 activations
// (override_rows_matmul.cpp).
void native_q4k_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_q2k_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_q3k_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_q5k_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_q6k_q8_matvec_transposed_rows(const LaunchGeometry* geometry, void** args);
void native_q3k_q8_matmul_tiled(const LaunchGeometry* geometry, void** args);
void native_q6k_q8_matmul_tiled(const LaunchGeometry* geometry, void** args);
// The whole-prompt (MMQ) products of Q8_0 and the K-quants on repacked panels.
void native_q80_q8_mmq(const LaunchGeometry* geometry, void** args);
void native_q2k_q8_mmq(const LaunchGeometry* geometry, void** args);
void native_q3k_q8_mmq(const LaunchGeometry* geometry, void** args);
void native_q4k_q8_mmq(const LaunchGeometry* geometry, void** args);
void native_q5k_q8_mmq(const LaunchGeometry* geometry, void** args);
void native_q6k_q8_mmq(const LaunchGeometry* geometry, void** args);
// A chunk's f32 key or value rows into the cache (override_prefill_attention.cpp).
void native_kv_store_f32_rows(const LaunchGeometry* geometry, void** args);
// Few-row forms a verify pass runs off the Q8-activation road: the Q8_0
// greedy LM head over f32 rows, the Q8_0 products of two and three f32 rows,
// and the DeltaNet convolution over a run of tokens (override_few_rows.cpp).
void native_qwen_q8_lm_head_argmax_rows(const LaunchGeometry* geometry, void** args);
void native_q8_matvec_transposed_pair(const LaunchGeometry* geometry, void** args);
void native_q8_matvec_transposed_triple(const LaunchGeometry* geometry, void** args);
void native_delta_conv_chunk(const LaunchGeometry* geometry, void** args);
void native_delta_conv_sequence(const LaunchGeometry* geometry, void** args);
// Attention over the plain (non-ring) cache (override_attention.cpp) and the
// draft head's vector copies (override_copy.cpp).
void native_kv_attention_scores(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_f16(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_f16(const LaunchGeometry* geometry, void** args);
void native_qwen_copy_vector(const LaunchGeometry* geometry, void** args);
void native_qwen_concat_pair(const LaunchGeometry* geometry, void** args);
// The diffusion towers' f32 attention and convolution (override_diffusion.cpp).
void native_diff_attention_rows(const LaunchGeometry* geometry, void** args);
void native_diff_conv2d(const LaunchGeometry* geometry, void** args);
// Their row and elementwise kernels (override_diffusion_rows.cpp).
void native_diff_head_rms_norm(const LaunchGeometry* geometry, void** args);
void native_diff_layer_norm_rows(const LaunchGeometry* geometry, void** args);
void native_diff_softmax_rows(const LaunchGeometry* geometry, void** args);
void native_diff_silu_mul(const LaunchGeometry* geometry, void** args);
void native_diff_silu_rows(const LaunchGeometry* geometry, void** args);
void native_diff_scale_columns(const LaunchGeometry* geometry, void** args);
void native_diff_gated_add_rows(const LaunchGeometry* geometry, void** args);
void native_diff_add_bias_rows(const LaunchGeometry* geometry, void** args);
void native_vision_add_rows(const LaunchGeometry* geometry, void** args);
void native_diff_rope_axes_rows(const LaunchGeometry* geometry, void** args);
// The tiled float GEMM pair of the vision encoder and the diffusion towers
// (override_float_gemm.cpp), and the vision encoder's attention over its
// fused rows, layer norm and GELU (override_vision.cpp).
void native_vision_f32_gemm_rows(const LaunchGeometry* geometry, void** args);
void native_vision_bf16_gemm_rows(const LaunchGeometry* geometry, void** args);
void native_vision_attention_rows(const LaunchGeometry* geometry, void** args);
void native_vision_layer_norm_rows(const LaunchGeometry* geometry, void** args);
void native_vision_gelu_rows(const LaunchGeometry* geometry, void** args);
// The autoencoders' group norm and channel RMS norm passes, the nearest 2x
// upsample and the duplicating up-block shortcut (override_autoencoder.cpp).
void native_diff_group_norm_stats(const LaunchGeometry* geometry, void** args);
void native_diff_group_norm_apply(const LaunchGeometry* geometry, void** args);
void native_qi_channel_rms_stats(const LaunchGeometry* geometry, void** args);
void native_qi_channel_rms_apply(const LaunchGeometry* geometry, void** args);
void native_diff_upsample_nearest_2x(const LaunchGeometry* geometry, void** args);
void native_qi_dup_up_add(const LaunchGeometry* geometry, void** args);

// Split-K decode attention over 16-bit, q8_0 and TurboQuant caches, its
// merges, the stores into those caches, the f16 widening of a q8_0 or turbo
// window and the turbo row rotations (override_fused_attention.cpp).
void native_kv_attention_fused_f16_tiles(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_f16_tiles256(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_f16_tiles512(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_bf16_tiles(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_bf16_tiles256(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_bf16_tiles512(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_q8_tiles(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_q8_tiles256(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_q8_tiles512(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_turbo3_tiles(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_turbo3_tiles256(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_turbo3_tiles512(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_turbo4_tiles(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_turbo4_tiles256(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_turbo4_tiles512(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_merge(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_merge256(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_merge512(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_turbo_merge(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_turbo_merge256(const LaunchGeometry* geometry, void** args);
void native_kv_attention_fused_turbo_merge512(const LaunchGeometry* geometry, void** args);
void native_kv_store_f16(const LaunchGeometry* geometry, void** args);
void native_kv_store_bf16(const LaunchGeometry* geometry, void** args);
void native_kv_store_q8(const LaunchGeometry* geometry, void** args);
void native_kv_store_turbo3_k(const LaunchGeometry* geometry, void** args);
void native_kv_store_turbo3_v(const LaunchGeometry* geometry, void** args);
void native_kv_store_turbo4_k(const LaunchGeometry* geometry, void** args);
void native_kv_store_turbo4_v(const LaunchGeometry* geometry, void** args);
void native_kv_store_f16_rows(const LaunchGeometry* geometry, void** args);
void native_kv_store_bf16_rows(const LaunchGeometry* geometry, void** args);
void native_kv_store_q8_rows(const LaunchGeometry* geometry, void** args);
void native_kv_store_turbo3_k_rows(const LaunchGeometry* geometry, void** args);
void native_kv_store_turbo3_v_rows(const LaunchGeometry* geometry, void** args);
void native_kv_store_turbo4_k_rows(const LaunchGeometry* geometry, void** args);
void native_kv_store_turbo4_v_rows(const LaunchGeometry* geometry, void** args);
void native_kv_dequant_q8_f16(const LaunchGeometry* geometry, void** args);
void native_kv_dequant_turbo3_f16(const LaunchGeometry* geometry, void** args);
void native_kv_dequant_turbo4_f16(const LaunchGeometry* geometry, void** args);
void native_turbo_rotate_rows(const LaunchGeometry* geometry, void** args);
void native_turbo_unrotate_rows(const LaunchGeometry* geometry, void** args);

// The other cache types and slot modes of the split decode attention
// (scores, then values with their softmax; override_attention.cpp).
void native_kv_attention_scores_indexed(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_indexed(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_f16_ring(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_f16_indexed(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_f16_indexed(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_bf16(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_bf16(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_bf16_ring(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_bf16_ring(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_bf16_indexed(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_bf16_indexed(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_q8(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_q8_ring(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_q8_ring(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_q8_indexed(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_q8_indexed(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_turbo3(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_turbo3(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_turbo3_ring(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_turbo3_ring(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_turbo3_indexed(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_turbo3_indexed(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_turbo4(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_turbo4(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_turbo4_ring(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_turbo4_ring(const LaunchGeometry* geometry, void** args);
void native_kv_attention_scores_turbo4_indexed(const LaunchGeometry* geometry, void** args);
void native_kv_attention_values_turbo4_indexed(const LaunchGeometry* geometry, void** args);

struct NativeOverride {
  const char* name;
  NativeKernelFn fn;
};

// Every override with the corpus kernel name it replaces.
extern const NativeOverride kNativeOverrides[];
extern const std::size_t kNativeOverrideCount;

// Registers each override whose name the emulated kernel table knows; run
// once while the library loads. Returns how many were registered.
std::size_t register_native_overrides();

}  // namespace tembrisol::v2
