// The Qwen-family runtime's numeric environment variables, one reader each,
// all by the whole-number rule of platform/environment.h: a value that is not
// a whole number within the variable's range is named once on stderr with
// what is used instead. Each reader reads the variable when called; callers
// that read a variable once per process keep the result.
#pragma once

#include <cstdint>
#include <optional>

namespace tembrisol::v2 {

// TEMBRISOL_EXPERT_REGISTER_MIB in bytes (saturating): the cap on the direct
// paging registration budget; none when unset.
std::optional<uint64_t> expert_register_cap_bytes();

// TEMBRISOL_HOST_FFN_Q8_MIB in bytes (saturating): the host memory that
// re-encoded spilled FFN blocks may take; 8 GiB when unset.
uint64_t host_ffn_q8_budget_bytes();

// TEMBRISOL_HOST_FFN_BLOCKS: the dense FFN blocks to keep in host memory;
// none when unset (the memory plan decides).
std::optional<uint64_t> host_ffn_blocks_requested();

// TEMBRISOL_HOST_FFN_GPU_ROWS: rows from which a host-spilled FFN block runs
// on the device from staged weights; 16 when unset.
int32_t host_ffn_gpu_rows_setting();

// TEMBRISOL_LAGUNA_WHOLE_LAYERS: the most MoE layers placed whole on the
// device; 0 (no cap) when unset. A value starting with "0" turns the
// placement off before this is read.
uint64_t laguna_whole_layers_cap();

// TEMBRISOL_PREFILL_EXPERT_STREAM_MIB: replaces the option's MiB of the
// prefill expert-stream arena (negative: sized automatically); none when
// unset.
std::optional<int64_t> prefill_expert_stream_mib_setting();

// TEMBRISOL_PREFILL_CACHE_SEED: "auto", "off" or the experts per layer
// seeded (more than 256 seed 256). Unset, or a value it does not take: not
// set, and the runtime options decide.
struct CacheSeedSetting {
  bool set = false;
  bool automatic = false;
  int64_t count = 0;
};
CacheSeedSetting prefill_cache_seed_setting();

// TEMBRISOL_TOOL_CALL_TEMPERATURE: the temperature while a tool call is
// being written (negative: the task's own); 0.2 when unset. Not a whole
// number: any finite decimal number, else 0.2 with a notice.
float tool_call_temperature_setting();

// TEMBRISOL_PREFIX_BAR: the shortest prefix match that counts however long
// the slot; 2048 when unset or 0.
uint64_t prefix_bar_setting();

// TEMBRISOL_MTP_RECALIBRATE_TOKENS: tokens after an MTP verdict before a
// prompt calibrates again (0 keeps a verdict); 2048 when unset.
uint64_t mtp_recalibrate_tokens_setting();

// TEMBRISOL_NVFP4_PREFILL_TC: rows from which the NVFP4 prefill takes tensor
// cores (0: never); -1 when unset (chosen by the device).
int32_t nvfp4_prefill_tc_setting();

// TEMBRISOL_CUBLAS_ATTENTION_MIN_TOKENS: cached tokens from which decode
// attention runs through cuBLAS; 128 when unset.
int32_t cublas_attention_min_tokens_setting();

// TEMBRISOL_CUBLAS_TILE_ROWS: the row tile of cuBLAS prefill attention, 16 to
// 256; 0 (chosen by the scratch) when unset.
int32_t cublas_tile_rows_setting();

// TEMBRISOL_DELTA_CHUNKED_MIN_ROWS: rows from which the chunked WY DeltaNet
// form may run; none when unset.
std::optional<int32_t> delta_chunked_min_rows_setting();

// TEMBRISOL_DELTA_DUMP_SKIP: DeltaNet layer calls passed over before the
// dump; 0 when unset.
int64_t delta_dump_skip_setting();

}  // namespace tembrisol::v2
