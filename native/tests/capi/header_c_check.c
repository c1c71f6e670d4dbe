/* Compiled as C99: keeps the public header valid C and checks the frame's
 * answers from a plain C host linked against the shared library. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "tembrisol.h"

/* Field places of the records as a C compiler lays them out: the sizes alone
 * would not notice two fields of one width trading places. */
#define FIELD_AT(type, field, offset) \
  typedef char field_at_##type##_##field[(offsetof(type, field) == (offset)) ? 1 : -1]
/* Each FIELD_AT line declares an array typedef whose length is 1 when the field sits at the given
   offset and -1 otherwise. A negative array length stops the C compiler, so any layout drift fails
   the build. The checks generate no code; the token-pasted names keep every typedef distinct at
   file scope. */
FIELD_AT(ModelInfo, tensor_count, 8);
FIELD_AT(ModelInfo, file_bytes, 24);
FIELD_AT(ModelInfo, alignment, 32);
FIELD_AT(ModelInfo, architecture, 36);
FIELD_AT(ModelInfo, name, 100);
FIELD_AT(ModelInfo, format, 228);
FIELD_AT(ModelConfig, embedding_length, 64);
FIELD_AT(ModelConfig, layer_norm_rms_epsilon, 116);
FIELD_AT(ModelConfig, eos_token_id, 124);
FIELD_AT(ModelConfig, compress_ratio_count, 180);
FIELD_AT(ModelConfig, mask_token_id, 216);
FIELD_AT(ModelConfig, value_expert_used_count, 244);
FIELD_AT(TensorInfo, dims, 8);
FIELD_AT(TensorInfo, type, 40);
FIELD_AT(TensorInfo, offset, 48);
FIELD_AT(TensorInfo, size, 56);
FIELD_AT(TensorInfo, name, 64);
FIELD_AT(QuantOption, estimated_bytes, 8);
FIELD_AT(QuantOption, cache_bytes, 16);
FIELD_AT(QuantOption, cache_path, 24);
FIELD_AT(QuantOption, advice, 536);
FIELD_AT(CudaDeviceProbe, cc_minor, 12);
FIELD_AT(CudaDeviceProbe, total_bytes, 16);
FIELD_AT(CudaDeviceProbe, free_bytes, 24);
FIELD_AT(MemoryPlan, persistent, 8);
FIELD_AT(MemoryPlan, grants, 32);
FIELD_AT(MemoryPlan, remainder, 48);
/* RuntimeOptions checks run from offset 4 up to image_max_tokens at 132. With the 136-byte size
   that main asks the library for, 4 bytes remain after that last checked field. */
FIELD_AT(RuntimeOptions, moe_device, 4);
FIELD_AT(RuntimeOptions, expert_top_k, 12);
FIELD_AT(RuntimeOptions, context, 16);
FIELD_AT(RuntimeOptions, gpu_budget_bytes, 24);
FIELD_AT(RuntimeOptions, expert_top_p, 32);
FIELD_AT(RuntimeOptions, cache_type_v, 40);
FIELD_AT(RuntimeOptions, snapshots, 48);
FIELD_AT(RuntimeOptions, prompt_cache_mib, 56);
FIELD_AT(RuntimeOptions, full_window_cache, 60);
FIELD_AT(RuntimeOptions, expert_paging, 68);
FIELD_AT(RuntimeOptions, next_layer_prefetch, 80);
FIELD_AT(RuntimeOptions, cpu_threads, 84);
FIELD_AT(RuntimeOptions, strict_resident, 100);
FIELD_AT(RuntimeOptions, prefill_expert_stream_mib, 108);
FIELD_AT(RuntimeOptions, routed_moe, 112);
FIELD_AT(RuntimeOptions, scratch_context, 120);
FIELD_AT(RuntimeOptions, context_explicit, 128);
FIELD_AT(RuntimeOptions, image_max_tokens, 132);
/* RuntimeInfo is the largest record checked. Its last checked field,
   value_expert_prefetch_counters, starts at 1336, and main expects a total size of 1360, so 24
   bytes follow that offset. */
FIELD_AT(RuntimeInfo, window_layer_count, 12);
FIELD_AT(RuntimeInfo, draft_layer, 48);
FIELD_AT(RuntimeInfo, context, 56);
FIELD_AT(RuntimeInfo, planned_device_bytes, 80);
FIELD_AT(RuntimeInfo, whole_layer_expert_bytes, 112);
FIELD_AT(RuntimeInfo, expert_admissions_skipped, 168);
FIELD_AT(RuntimeInfo, draft_bytes, 200);
FIELD_AT(RuntimeInfo, forward_tokens, 256);
FIELD_AT(RuntimeInfo, cached_tokens, 296);
FIELD_AT(RuntimeInfo, device, 304);
FIELD_AT(RuntimeInfo, prepared, 316);
FIELD_AT(RuntimeInfo, experts_kept_by_filter, 320);
FIELD_AT(RuntimeInfo, available_host_bytes, 424);
FIELD_AT(RuntimeInfo, residency_plan_counters, 432);
FIELD_AT(RuntimeInfo, residency_plans, 480);
FIELD_AT(RuntimeInfo, prefill_chunks, 496);
FIELD_AT(RuntimeInfo, direct_quant_prefill, 536);
FIELD_AT(RuntimeInfo, prefill_profile_ns, 560);
FIELD_AT(RuntimeInfo, rows_forward_counter, 592);
FIELD_AT(RuntimeInfo, host_ffn_blocks, 672);
FIELD_AT(RuntimeInfo, residency_latched, 712);
FIELD_AT(RuntimeInfo, cache_seed_counters, 752);
FIELD_AT(RuntimeInfo, sampling_counters, 768);
FIELD_AT(RuntimeInfo, route_recurrence_counters, 800);
FIELD_AT(RuntimeInfo, cache_type_k, 864);
FIELD_AT(RuntimeInfo, cache_type_v, 868);
FIELD_AT(RuntimeInfo, sampling_counters_more, 872);
FIELD_AT(RuntimeInfo, multi_decode_counters, 896);
FIELD_AT(RuntimeInfo, prefill_expert_counter_7, 912);
FIELD_AT(RuntimeInfo, sequence_slots, 920);
FIELD_AT(RuntimeInfo, kv_usage_samples, 936);
FIELD_AT(RuntimeInfo, kv_usage_peak_tokens, 960);
FIELD_AT(RuntimeInfo, last_prompt_slot, 992);
FIELD_AT(RuntimeInfo, last_prompt_live_head, 1008);
FIELD_AT(RuntimeInfo, last_prompt_live_head_count, 1136);
FIELD_AT(RuntimeInfo, last_prompt_head, 1144);
FIELD_AT(RuntimeInfo, last_prompt_head_count, 1272);
FIELD_AT(RuntimeInfo, value_expert_layers, 1280);
FIELD_AT(RuntimeInfo, value_expert_cache_bytes, 1296);
FIELD_AT(RuntimeInfo, value_expert_evictions, 1328);
FIELD_AT(RuntimeInfo, value_expert_prefetch_counters, 1336);
/* EngineEvent places task_id at offset 0, with value at 8 and kind at 12. */
FIELD_AT(EngineEvent, task_id, 0);
FIELD_AT(EngineEvent, value, 8);
FIELD_AT(EngineEvent, kind, 12);
FIELD_AT(ImageInput, width, 8);
FIELD_AT(ImageInput, height, 12);
FIELD_AT(ImageInput, position, 16);
FIELD_AT(ImageInput, image_id, 24);
FIELD_AT(VisionInfo, deepstack_layers, 24);
FIELD_AT(VisionInfo, features_per_token, 32);
FIELD_AT(VisionInfo, image_mean, 40);
FIELD_AT(VisionInfo, image_std, 52);
FIELD_AT(VisionResize, tokens, 16);
FIELD_AT(DecoderKvCache, values, 8);
FIELD_AT(DecoderKvCache, capacity, 16);
FIELD_AT(DecoderKvCache, head_dim, 24);
FIELD_AT(DecoderKvCache, position, 28);
FIELD_AT(Deepseek4RuntimeInfo, state_bytes, 24);
FIELD_AT(Deepseek4RuntimeInfo, bound_tensors, 32);
FIELD_AT(Deepseek4RuntimeInfo, tokens, 40);
FIELD_AT(Deepseek4RuntimeInfo, indexer_considered, 112);
FIELD_AT(Deepseek4RuntimeInfo, hyper_connection_ns, 152);
FIELD_AT(Deepseek4RuntimeInfo, cache_evictions, 224);

/* Each failed check returns its own exit code, 1 to 4, so a failing run shows which check broke
   without reading any output. Only the last-error check also prints a message. */
int main(void) {
  /* This runs before any other library call. The check expects a non-null pointer to a text of
     length zero, and rejects both a null pointer and leftover text. */
  const char* text = tembrisol_v2_last_error();
  if (text == NULL || strcmp(text, "") != 0) {
    fprintf(stderr, "last error before any failure is not an empty text\n");
    return 1;
  }
  if (tembrisol_v2_version() != 6) return 2;
  /* The offsets above come from this compiler's layout of the header. These two calls come from
     the library's own build. Matching both to fixed numbers ties the header and the shared library
     to a single layout. */
  if (tembrisol_v2_runtime_info_size() != 1360) return 3;
  if (tembrisol_v2_runtime_options_size() != 136) return 4;
  puts("C header check passed");
  return 0;
}
