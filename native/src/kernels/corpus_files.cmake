# The kernel corpus, text by text, each text being its files joined in this
# order. Headers (.cuh) hold device functions, tables and macros; every later
# kernel file of a CPU-compiled text sees them. Kernel files (.cu) hold the
# __global__ kernels and become one CPU translation unit each, so keep them
# moderate in size: the units compile in parallel.
set(TEMBRISOL_CORPUS_TEXTS
  qwen_cuda_source architecture_cuda_source diffusion_cuda_source ds4_cuda_source)
# The texts compiled into the library for the CPU backend (in this order).
set(TEMBRISOL_CORPUS_CPU_TEXTS
  qwen_cuda_source architecture_cuda_source diffusion_cuda_source ds4_cuda_source)

set(TEMBRISOL_CORPUS_qwen_cuda_source
  qwen/prologue.cuh
  qwen/block_reduce.cuh
  qwen/activation_math.cuh
  qwen/weight_decoders.cuh
  qwen/float_matvec_skeletons.cuh
  qwen/q8_matvec_skeletons.cuh
  qwen/lm_head_skeletons.cuh
  qwen/activation_kernels.cu
  qwen/sampling_kernels.cu
  qwen/float_matvec_kernels.cu
  qwen/q8_matvec_kernels.cu
  qwen/q80_float_kernels.cu
  qwen/lm_head_kernels.cu
  moe/grouped_experts.cuh
  moe/grouped_expert_kernels.cu
  moe/value_expert_kernels.cu
  planar/planar_q4_kernels.cu
  nvfp4/nvfp4_codes.cuh
  nvfp4/nvfp4_kernels.cu
  nvfp4/nvfp4_cublaslt_kernels.cu
  moe/routing_kernels.cu
  qwen/dense_values.cuh
  qwen/embedding_skeletons.cuh
  qwen/embedding_kernels.cu
  qwen/attention_prep_kernels.cu
  qwen/dense_kernels.cu
  qwen/glue_kernels.cu
  attention/kv_layout.cuh
  attention/kv_codecs.cuh
  attention/turbo_codec.cuh
  attention/kv_store_kernels.cu
  attention/kv_portable_kernels.cu
  attention/kv_score_kernels.cu
  attention/kv_value_kernels.cu
  qwen/q8_tiled_skeletons.cuh
  qwen/q8_tiled_kernels.cu
  mmq/mmq_core.cuh
  mmq/mmq_skeletons.cuh
  mmq/mmq_kernels.cu
  mmq/mmq_routed_kernels.cu
  delta/delta_math.cuh
  delta/delta_conv_kernels.cu
  delta/delta_recurrent_kernels.cu
  delta/delta_chunk_kernels.cu
  delta/delta_wy_kernels.cu
  attention/kv_fused_tiles.cuh
  attention/kv_fused_tile_kernels.cu
  attention/kv_gqa_rows_kernels.cu
  iq/iq_block_formats.cuh
  iq/iq_int8_decoders.cuh
  iq/iq_float_kernels.cu
  iq/iq_matmul_rows_kernels.cu
  iq/iq_q8_kernels.cu
  qwen/iq_embedding_kernels.cu
  attention/kv_mma.cuh
  attention/kv_gqa_mma_kernels.cu
  attention/kv_cublas_glue_kernels.cu
  iq/iq_tiled_kernels.cu
  iq/iq_mmq_kernels.cu
  iq/iq_mmq_routed_kernels.cu
  iq/iq_grouped_expert_kernels.cu
  iq/iq_block_experts.cuh
  iq/iq_block_expert_kernels.cu
  attention/kv_turbo_split_kernels.cu
  attention/kv_turbo_fused_tile_kernels.cu
  attention/kv_dequant_kernels.cu
  attention/qsa_kernels.cu
  gemma/gemma_math.cuh
  gemma/gemma_q4_0_kernels.cu
  gemma/gemma_rows_kernels.cu
  gemma/gemma_norm_kernels.cu
)
set(TEMBRISOL_CORPUS_architecture_cuda_source
  attention/kv_prefill_kernels.cu
  qwen4/hyper_connection_kernels.cu
  qwen4/ple_kernels.cu
  qwen4/group_rms_kernels.cu
  families/family_attention_kernels.cu
  gemma/gemma_wide_prefill_kernels.cu
  vision/vision_kernels.cu
  vision/vision_attention_kernels.cu
  bailing/bailing_common.cuh
  bailing/mla_decode_kernels.cu
  bailing/mla_prefill_kernels.cu
  bailing/kda_kernels.cu
  bailing/head_kernels.cu
  bailing/route_kernels.cu
  bailing/q6_expert_kernels.cu
  bailing/q6_q8_kernels.cu
)
set(TEMBRISOL_CORPUS_diffusion_cuda_source
  diffusion/diff_layout.cuh
  diffusion/diff_common.cuh
  diffusion/diff_element_kernels.cu
  diffusion/diff_attention_kernels.cu
  diffusion/diff_conv_kernels.cu
  diffusion/diff_norm_kernels.cu
  diffusion/diff_tensor_core.cuh
  diffusion/diff_tensor_core_kernels.cu
)
set(TEMBRISOL_CORPUS_ds4_cuda_source
  ds4/ds4_values.cuh
  ds4/ds4_kernels.cu
)

# Library sources (paths under native/src) that corpus files include with
# #include "<path>". The CPU build finds them on the include path; the texts
# embedded for NVRTC carry them inline.
set(TEMBRISOL_CORPUS_INLINED
  kernels/iq/iq_codebooks.inc
)
