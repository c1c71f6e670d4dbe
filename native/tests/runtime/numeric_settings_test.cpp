// Every numeric environment variable the library reads, through its own
// reader: values in range are taken as they are, silently; a value outside
// the range or not a whole number gives what the variable documents instead
// and one stderr line naming the variable, its value and what is used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/cpu/worker_pool.h"
#include "bailing/gpu_state.h"
#include "deepseek4/forward.h"
#include "deepseek4/gpu_workspace.h"
#include "quant/weight_type_kernels.h"
#include "runtime/experts/expert_streaming.h"
#include "runtime/numeric_settings.h"
#include "support/scoped_env.h"

namespace {

namespace tv = tembrisol::v2;
using tembrisol::test::ScopedEnv;

// Pairs a variable name with a closure that calls the library's own reader and converts its result
// to double, so one table covers readers that return ints, byte counts, optionals or structs. The
// closure reads the environment when it is called, so it must run while the case's ScopedEnv is
// alive.
struct Reader {
  const char* name;
  std::function<double()> read;  // reads the variable now
};

// Readers that take the variable's text are handed its value.
const char* text_of(const char* name) { return std::getenv(name); }

// A reader's "not set" as -1.
template <typename T>
double or_none(const std::optional<T>& value) {
  // An empty optional becomes -1, so the case table can write "not set" as a number. For example,
  // TEMBRISOL_EXPERT_REGISTER_MIB="-3" leaves the cap empty, and the case expects -1.
  return value ? static_cast<double>(*value) : -1.0;
}

// Readers with a text parameter get the raw getenv result, which is null when the variable is
// unset; the others read the environment themselves. value_or(-999) for the prefill expert stream
// keeps "not set" apart from -1, which that variable takes as a real value (automatic).
// value_or(-1) does the same job for the Delta chunked threshold.
const Reader kReaders[] = {
    {"TEMBRISOL_CPU_SPINS", [] { return tv::cpu_spin_budget_from(text_of("TEMBRISOL_CPU_SPINS")); }},
    {"TEMBRISOL_STREAM_WORKER_THREADS",
     [] { return tv::stream_worker_threads_from(text_of("TEMBRISOL_STREAM_WORKER_THREADS")); }},
    {"TEMBRISOL_Q8_MATVEC_BLOCK", [] { return tv::q8_matvec_block_setting(text_of("TEMBRISOL_Q8_MATVEC_BLOCK")); }},
    {"TEMBRISOL_BAILING_PREFILL_ROWS",
     [] { return tv::bailing_prefill_rows_setting(text_of("TEMBRISOL_BAILING_PREFILL_ROWS")); }},
    {"TEMBRISOL_DS4_PREFILL_ROWS", [] { return tv::deepseek4_prefill_rows(text_of("TEMBRISOL_DS4_PREFILL_ROWS")); }},
    {"TEMBRISOL_DS4_EXPERT_CACHE_MIB", [] { return tv::deepseek4_expert_cache_budget_mib(); }},
    {"TEMBRISOL_EXPERT_REGISTER_MIB", [] { return or_none(tv::expert_register_cap_bytes()); }},
    {"TEMBRISOL_HOST_FFN_Q8_MIB", [] { return tv::host_ffn_q8_budget_bytes(); }},
    {"TEMBRISOL_HOST_FFN_BLOCKS", [] { return or_none(tv::host_ffn_blocks_requested()); }},
    {"TEMBRISOL_HOST_FFN_GPU_ROWS", [] { return tv::host_ffn_gpu_rows_setting(); }},
    {"TEMBRISOL_LAGUNA_WHOLE_LAYERS", [] { return tv::laguna_whole_layers_cap(); }},
    {"TEMBRISOL_PREFILL_EXPERT_STREAM_MIB", [] { return tv::prefill_expert_stream_mib_setting().value_or(-999); }},
    {"TEMBRISOL_PREFILL_CACHE_SEED",
     [] {
       const tv::CacheSeedSetting s = tv::prefill_cache_seed_setting();
       // The struct collapses to one number: unset gives -1, "auto" gives -2, anything else gives
       // its count. So "three", which is ignored, falls back to not set (-1), and "300" is clamped
       // to 256.
       return !s.set ? -1.0 : s.automatic ? -2.0 : static_cast<double>(s.count);
     }},
    {"TEMBRISOL_TOOL_CALL_TEMPERATURE", [] { return tv::tool_call_temperature_setting(); }},
    {"TEMBRISOL_PREFIX_BAR", [] { return tv::prefix_bar_setting(); }},
    {"TEMBRISOL_MTP_RECALIBRATE_TOKENS", [] { return tv::mtp_recalibrate_tokens_setting(); }},
    {"TEMBRISOL_NVFP4_PREFILL_TC", [] { return tv::nvfp4_prefill_tc_setting(); }},
    {"TEMBRISOL_CUBLAS_ATTENTION_MIN_TOKENS", [] { return tv::cublas_attention_min_tokens_setting(); }},
    {"TEMBRISOL_CUBLAS_TILE_ROWS", [] { return tv::cublas_tile_rows_setting(); }},
    {"TEMBRISOL_DELTA_CHUNKED_MIN_ROWS", [] { return tv::delta_chunked_min_rows_setting().value_or(-1); }},
    {"TEMBRISOL_DELTA_DUMP_SKIP", [] { return tv::delta_dump_skip_setting(); }},
};

// A linear scan by name. A case that names a variable missing from kReaders throws logic_error,
// which fails the test instead of skipping that case silently.
const Reader& reader(const std::string& name) {
  for (const Reader& r : kReaders) {
    if (name == r.name) return r;
  }
  throw std::logic_error("no reader for " + name);
}

// 1048576 bytes, so MiB-valued settings can be expected as byte counts, e.g. "16" for
// TEMBRISOL_HOST_FFN_Q8_MIB gives 16 * kMiB.
constexpr double kMiB = 1 << 20;

TEST(NumericSettings, EveryReaderTakesItsRangeAndNamesAnythingElse) {
  // One environment value for one variable, the reader's expected result, and the expected stderr
  // notice.
  struct Case {
    const char* name;
    const char* value;  // null: unset
    double expected;
    // The full expected line is "[tembrisol] NAME=\"value\" " followed by this text and a newline,
    // assembled in the loop below.
    const char* notice;  // after "[tembrisol] NAME=\"value\" "; null: none
  };
  // Two kinds of notice appear. A number that parses but falls outside a clamped range is moved to
  // the bound with "is more than"/"is less than" (e.g. 64 threads gives 16). Other bad input falls
  // back to the documented default with "ignored". "4294967296" for TEMBRISOL_CPU_SPINS is past
  // 2147483647 and falls back to 2000. The oversized TEMBRISOL_EXPERT_REGISTER_MIB expects the
  // largest uint64 value with no notice.
  const Case cases[] = {
      {"TEMBRISOL_CPU_SPINS", nullptr, 2000, nullptr},
      {"TEMBRISOL_CPU_SPINS", "0", 0, nullptr},
      {"TEMBRISOL_CPU_SPINS", "abc", 2000,
       "ignored (want a whole number from 0 to 2147483647); uses the default 2000"},
      {"TEMBRISOL_CPU_SPINS", "-7", 2000, "ignored (want a whole number from 0 to 2147483647); uses the default 2000"},
      {"TEMBRISOL_CPU_SPINS", "4294967296", 2000,
       "ignored (want a whole number from 0 to 2147483647); uses the default 2000"},
      {"TEMBRISOL_STREAM_WORKER_THREADS", "6", 6, nullptr},
      {"TEMBRISOL_STREAM_WORKER_THREADS", "64", 16, "is more than 16; uses 16"},
      {"TEMBRISOL_STREAM_WORKER_THREADS", "0", 1, "is less than 1; uses 1"},
      {"TEMBRISOL_STREAM_WORKER_THREADS", "many", 4, "ignored (want a whole number from 1 to 16); uses the default 4"},
      {"TEMBRISOL_Q8_MATVEC_BLOCK", "96", 96, nullptr},
      {"TEMBRISOL_Q8_MATVEC_BLOCK", "100", 0, "ignored (want 32, 64, 96 or 128); uses the block the width picks"},
      {"TEMBRISOL_Q8_MATVEC_BLOCK", "64x", 0, "ignored (want 32, 64, 96 or 128); uses the block the width picks"},
      {"TEMBRISOL_BAILING_PREFILL_ROWS", "512", 512, nullptr},
      {"TEMBRISOL_BAILING_PREFILL_ROWS", "513", 128,
       "ignored (want a whole number from 1 to 512); uses the default 128"},
      {"TEMBRISOL_BAILING_PREFILL_ROWS", "12abc", 128,
       "ignored (want a whole number from 1 to 512); uses the default 128"},
      {"TEMBRISOL_DS4_PREFILL_ROWS", nullptr, 4, nullptr},
      {"TEMBRISOL_DS4_PREFILL_ROWS", "3", 3, nullptr},
      {"TEMBRISOL_DS4_PREFILL_ROWS", "64", 8, "is more than 8; uses 8"},
      {"TEMBRISOL_DS4_PREFILL_ROWS", "0", 1, "is less than 1; uses 1"},
      {"TEMBRISOL_DS4_PREFILL_ROWS", "garbage", 4, "ignored (want a whole number from 1 to 8); uses the default 4"},
      {"TEMBRISOL_DS4_EXPERT_CACHE_MIB", "off", 0, nullptr},
      {"TEMBRISOL_DS4_EXPERT_CACHE_MIB", "64", 64, nullptr},
      {"TEMBRISOL_DS4_EXPERT_CACHE_MIB", "-1", 0, "ignored (want \"off\" or a whole number of 0 or more); uses no "
                                                  "expert cache"},
      {"TEMBRISOL_EXPERT_REGISTER_MIB", "2", 2 * kMiB, nullptr},
      {"TEMBRISOL_EXPERT_REGISTER_MIB", "99999999999999999999", 18446744073709551615.0, nullptr},
      {"TEMBRISOL_EXPERT_REGISTER_MIB", "-3", -1, "ignored (want a whole number of 0 or more); uses no cap"},
      {"TEMBRISOL_HOST_FFN_Q8_MIB", nullptr, 8192 * kMiB, nullptr},
      {"TEMBRISOL_HOST_FFN_Q8_MIB", "16", 16 * kMiB, nullptr},
      {"TEMBRISOL_HOST_FFN_Q8_MIB", "lots", 8192 * kMiB,
       "ignored (want a whole number of 0 or more); uses the default 8192"},
      {"TEMBRISOL_HOST_FFN_BLOCKS", "3", 3, nullptr},
      {"TEMBRISOL_HOST_FFN_BLOCKS", "-1", -1,
       "ignored (want a whole number of 0 or more); uses the blocks the memory plan spills"},
      {"TEMBRISOL_HOST_FFN_GPU_ROWS", "0", 16, "ignored (want a whole number from 1 to 2147483647); uses the "
                                               "default 16"},
      {"TEMBRISOL_LAGUNA_WHOLE_LAYERS", "2", 2, nullptr},
      {"TEMBRISOL_LAGUNA_WHOLE_LAYERS", "-2", 0, "ignored (want a whole number of 0 or more); uses no cap"},
      {"TEMBRISOL_PREFILL_EXPERT_STREAM_MIB", "-1", -1, nullptr},
      {"TEMBRISOL_PREFILL_EXPERT_STREAM_MIB", "64", 64, nullptr},
      {"TEMBRISOL_PREFILL_EXPERT_STREAM_MIB", "64 MiB", -999,
       "ignored (want a whole number of MiB up to 8796093022207, below 0 for automatic); uses the runtime option's "
       "size"},
      {"TEMBRISOL_PREFILL_CACHE_SEED", "auto", -2, nullptr},
      {"TEMBRISOL_PREFILL_CACHE_SEED", "off", 0, nullptr},
      {"TEMBRISOL_PREFILL_CACHE_SEED", "300", 256, "is more than 256; uses 256"},
      {"TEMBRISOL_PREFILL_CACHE_SEED", "-4", 0, "is less than 0; uses 0"},
      {"TEMBRISOL_PREFILL_CACHE_SEED", "three", -1,
       "ignored (want \"auto\", \"off\" or a whole number from 0 to 256); uses the runtime options"},
      {"TEMBRISOL_TOOL_CALL_TEMPERATURE", "-1", -1, nullptr},
      {"TEMBRISOL_TOOL_CALL_TEMPERATURE", "0.5", 0.5, nullptr},
      {"TEMBRISOL_TOOL_CALL_TEMPERATURE", "0.5x", 0.2f, "ignored (want a number); uses the default 0.2"},
      {"TEMBRISOL_PREFIX_BAR", "0", 2048, nullptr},
      {"TEMBRISOL_PREFIX_BAR", "10", 10, nullptr},
      {"TEMBRISOL_PREFIX_BAR", "-10", 2048, "ignored (want a whole number of 0 or more); uses the default 2048"},
      {"TEMBRISOL_MTP_RECALIBRATE_TOKENS", "0", 0, nullptr},
      {"TEMBRISOL_MTP_RECALIBRATE_TOKENS", "abc", 2048,
       "ignored (want a whole number of 0 or more); uses the default 2048"},
      {"TEMBRISOL_NVFP4_PREFILL_TC", nullptr, -1, nullptr},
      {"TEMBRISOL_NVFP4_PREFILL_TC", "0", 0, nullptr},
      {"TEMBRISOL_NVFP4_PREFILL_TC", "-5", -1,
       "ignored (want a whole number from 0 to 2147483647); uses the device's threshold"},
      {"TEMBRISOL_CUBLAS_ATTENTION_MIN_TOKENS", "64", 64, nullptr},
      {"TEMBRISOL_CUBLAS_ATTENTION_MIN_TOKENS", "64x", 128,
       "ignored (want a whole number from 1 to 2147483647); uses the default 128"},
      {"TEMBRISOL_CUBLAS_TILE_ROWS", "16", 16, nullptr},
      {"TEMBRISOL_CUBLAS_TILE_ROWS", "300", 0, "ignored (want a whole number from 16 to 256); uses the tile the "
                                               "scratch allows"},
      {"TEMBRISOL_DELTA_CHUNKED_MIN_ROWS", "128", 128, nullptr},
      {"TEMBRISOL_DELTA_CHUNKED_MIN_ROWS", "-128", -1,
       "ignored (want a whole number from 1 to 2147483647); uses the default threshold"},
      {"TEMBRISOL_DELTA_DUMP_SKIP", "2", 2, nullptr},
      {"TEMBRISOL_DELTA_DUMP_SKIP", "two", 0, "ignored (want a whole number of 0 or more); uses the default 0"},
  };
  // Each case sets up its own environment and restores it at the end of the iteration, so one
  // case's value never leaks into the next.
  for (const Case& c : cases) {
    const std::string label = std::string(c.name) + "=" + (c.value != nullptr ? c.value : "(unset)");
    // std::nullopt unsets the variable, so the default path is taken even when the outer
    // environment happens to set it.
    const ScopedEnv env(c.name, c.value != nullptr ? std::optional<std::string>(c.value) : std::nullopt);
    // Capturing only around the single read means the comparison sees this reader's output alone.
    testing::internal::CaptureStderr();
    const double got = reader(c.name).read();
    const std::string printed = testing::internal::GetCapturedStderr();
    // Exact double equality holds because the expectations are whole numbers or the same
    // float-to-double widening (0.2f) the reader produces.
    EXPECT_EQ(got, c.expected) << label;
    // Only cases with a notice build the line, and every such case sets a value, because c.value
    // is concatenated here.
    const std::string notice = c.notice == nullptr ? "" : std::string("[tembrisol] ") + c.name + "=\"" + c.value +
                                                              "\" " + c.notice + "\n";
    // An empty expectation means a value that is in range, or unset, must print nothing at all.
    EXPECT_EQ(printed, notice) << label;
  }
}

}  // namespace
