/*
 * Each reader fetches one environment variable on every call by passing its name and a
 * function-local static WholeRule (range, clamp and the fallback wording) to env_whole, or to
 * whole_from once the raw text has been checked for keywords. An absent result becomes the
 * reader's default, nullopt, or a sentinel such as 0 or -1. MiB sizes become bytes through
 * mib_bytes. The tool-call temperature is the one value read with strtof rather than the
 * whole-number rule.
 */
#include "runtime/numeric_settings.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "errors/memory_need.h"
#include "platform/environment.h"

namespace tembrisol::v2 {

namespace {

// 2^20 = 1048576 bytes.
constexpr uint64_t kMiB = 1ull << 20;

// The product goes through bytes_product; for example 8192 MiB gives 8192 * 1048576 = 8589934592
// bytes.
uint64_t mib_bytes(long long mib) { return bytes_product({static_cast<uint64_t>(mib), kMiB}); }

}  // namespace

std::optional<uint64_t> expert_register_cap_bytes() {
  static const WholeRule rule{.otherwise = "no cap"};
  const std::optional<long long> mib = env_whole("TEMBRISOL_EXPERT_REGISTER_MIB", rule);
  // An absent result means no cap at all, not a zero-byte cap.
  if (!mib) return std::nullopt;
  return mib_bytes(*mib);
}

uint64_t host_ffn_q8_budget_bytes() {
  static const WholeRule rule{.otherwise = "the default 8192"};
  // With no usable value this is 8192 MiB, which is 8 GiB.
  return mib_bytes(env_whole("TEMBRISOL_HOST_FFN_Q8_MIB", rule).value_or(8192));
}

std::optional<uint64_t> host_ffn_blocks_requested() {
  static const WholeRule rule{.otherwise = "the blocks the memory plan spills"};
  const std::optional<long long> blocks = env_whole("TEMBRISOL_HOST_FFN_BLOCKS", rule);
  if (!blocks) return std::nullopt;
  return static_cast<uint64_t>(*blocks);
}

int32_t host_ffn_gpu_rows_setting() {
  // Because .first is 1, a value of 0 is out of range and the reader falls back to 16.
  static const WholeRule rule{.first = 1, .last = INT32_MAX, .otherwise = "the default 16"};
  return static_cast<int32_t>(env_whole("TEMBRISOL_HOST_FFN_GPU_ROWS", rule).value_or(16));
}

uint64_t laguna_whole_layers_cap() {
  static const WholeRule rule{.otherwise = "no cap"};
  // 0 is the sentinel for no cap, so an absent value and an explicit 0 mean the same.
  return static_cast<uint64_t>(env_whole("TEMBRISOL_LAGUNA_WHOLE_LAYERS", rule).value_or(0));
}

std::optional<int64_t> prefill_expert_stream_mib_setting() {
  // Up to the MiB whose bytes still fit in 64 bits; negative: automatic.
  static const WholeRule rule{.first = LLONG_MIN,
                              .last = LLONG_MAX / static_cast<long long>(kMiB),
                              .otherwise = "the runtime option's size",
                              .want = "a whole number of MiB up to 8796093022207, below 0 for automatic"};
  // The bound is 9223372036854775807 / 1048576 = 8796093022207, and 8796093022207 * 1048576 =
  // 9223372036853727232 still fits in a signed 64-bit value.
  const std::optional<long long> mib = env_whole("TEMBRISOL_PREFILL_EXPERT_STREAM_MIB", rule);
  if (!mib) return std::nullopt;
  // This is returned in MiB and not converted to bytes, so a negative value keeps its sign.
  return static_cast<int64_t>(*mib);
}

CacheSeedSetting prefill_cache_seed_setting() {
  const char* text = env_value("TEMBRISOL_PREFILL_CACHE_SEED");
  // A default CacheSeedSetting has set false, so the runtime options decide.
  if (text == nullptr) return {};
  // The keywords are matched exactly before any number parse, so "auto" and "off" never reach
  // whole_from.
  if (std::strcmp(text, "auto") == 0) return {true, true, 0};
  if (std::strcmp(text, "off") == 0) return {true, false, 0};
  static const WholeRule rule{.last = 256,
                              .clamp = true,
                              .otherwise = "the runtime options",
                              .want = "\"auto\", \"off\" or a whole number from 0 to 256"};
  // With .clamp the rule bounds the count at 256 rather than rejecting it, so 300 seeds 256.
  const std::optional<long long> count = whole_from("TEMBRISOL_PREFILL_CACHE_SEED", text, rule);
  // Rejected text gives set false, the same result as an unset variable.
  if (!count) return {};
  return {true, false, static_cast<int64_t>(*count)};
}

float tool_call_temperature_setting() {
  const char* text = env_value("TEMBRISOL_TOOL_CALL_TEMPERATURE");
  if (text == nullptr) return 0.2f;
  char* end = nullptr;
  const float value = std::strtof(text, &end);
  // end != text requires at least one parsed character, and *end == '\0' rejects trailing text
  // such as "0.5x". isfinite rejects "inf", "nan" and overflow, since strtof returns HUGE_VALF on
  // overflow.
  if (end != text && *end == '\0' && std::isfinite(value)) return value;
  print_notice_once(std::string("[tembrisol] TEMBRISOL_TOOL_CALL_TEMPERATURE=\"") + text +
                    "\" ignored (want a number); uses the default 0.2\n");
  return 0.2f;
}

uint64_t prefix_bar_setting() {
  static const WholeRule rule{.otherwise = "the default 2048"};
  const long long bar = env_whole("TEMBRISOL_PREFIX_BAR", rule).value_or(0);
  // 0 and absent both map to 2048, so 0 cannot turn the bar off; "512" gives 512.
  return bar != 0 ? static_cast<uint64_t>(bar) : 2048;
}

uint64_t mtp_recalibrate_tokens_setting() {
  static const WholeRule rule{.otherwise = "the default 2048"};
  // Unlike the prefix bar, an explicit 0 is passed through here.
  return static_cast<uint64_t>(env_whole("TEMBRISOL_MTP_RECALIBRATE_TOKENS", rule).value_or(2048));
}

int32_t nvfp4_prefill_tc_setting() {
  static const WholeRule rule{.last = INT32_MAX, .otherwise = "the device's threshold"};
  // -1 marks unset and lies outside every value a set variable could give below INT32_MAX when
  // .first is not negative.
  return static_cast<int32_t>(env_whole("TEMBRISOL_NVFP4_PREFILL_TC", rule).value_or(-1));
}

int32_t cublas_attention_min_tokens_setting() {
  static const WholeRule rule{.first = 1, .last = INT32_MAX, .otherwise = "the default 128"};
  return static_cast<int32_t>(env_whole("TEMBRISOL_CUBLAS_ATTENTION_MIN_TOKENS", rule).value_or(128));
}

int32_t cublas_tile_rows_setting() {
  static const WholeRule rule{.first = 16, .last = 256, .otherwise = "the tile the scratch allows"};
  // 0 marks unset, and it is outside the accepted 16..256 range, so it cannot be confused with a
  // set value.
  return static_cast<int32_t>(env_whole("TEMBRISOL_CUBLAS_TILE_ROWS", rule).value_or(0));
}

std::optional<int32_t> delta_chunked_min_rows_setting() {
  static const WholeRule rule{.first = 1, .last = INT32_MAX, .otherwise = "the default threshold"};
  const std::optional<long long> rows = env_whole("TEMBRISOL_DELTA_CHUNKED_MIN_ROWS", rule);
  if (!rows) return std::nullopt;
  return static_cast<int32_t>(*rows);
}

int64_t delta_dump_skip_setting() {
  static const WholeRule rule{.otherwise = "the default 0"};
  return static_cast<int64_t>(env_whole("TEMBRISOL_DELTA_DUMP_SKIP", rule).value_or(0));
}

}  // namespace tembrisol::v2
