// The three forms of the gated delta rule in the rows forward agree: the
// chunked WY form (on a GPU from 512 rows, or from
// TEMBRISOL_DELTA_CHUNKED_MIN_ROWS when that is lower; on the CPU backend,
// where these tests run, only from that variable's row count), the on-chip
// chunk recurrence (head width 128) and the row-by-row recurrence (other
// widths, checked against the decode in rows_forward_test.cpp). The
// threshold is read once, by the first prefill of the process, so the test
// that sets it runs in a fresh child process. Which kernel ran is read from
// the rows forward's launch counters (switched on here, which holds when
// nothing read them off before; extra.cmake runs the threshold test again
// with a lowered threshold).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "forward/rows_test_util.h"
#include "runtime/forward/launch_wrappers.h"
#include "support/scoped_env.h"
#include "support/tiny_model.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

TinyModelSpec wide_delta_model() {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.layers = {TinyLayer::Delta, TinyLayer::Attention};
  spec.full_attention_interval = 2;
  spec.delta_head_dim = 128;
  spec.context = 1024;
  return spec;
}

std::vector<uint32_t> random_tokens(size_t n, uint32_t vocabulary, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pick(0, vocabulary - 1);
  std::vector<uint32_t> out(n);
  for (uint32_t& t : out) t = pick(rng);
  return out;
}

// The state after running `blocks` (row counts) of the tokens in turn, or
// the runtime's error in `failure`.
std::vector<float> state_after(const TembrisolV2Model* model, const std::vector<uint32_t>& tokens,
                               const std::vector<int32_t>& blocks, std::string* failure = nullptr) {
  ScopedEnv rows("TEMBRISOL_PREFILL_ROWS", std::string("512"));
  RuntimeOptions options = zero_options();
  options.cache_type_k = TEMBRISOL_KV_F32;
  options.cache_type_v = TEMBRISOL_KV_F32;
  DecodeRun run(model, options);
  std::string error = run.error();
  size_t done = 0;
  for (size_t i = 0; i < blocks.size() && error.empty(); ++i) {
    error = run_chunk(run.runtime(), tokens.data() + done, blocks[i]);
    done += static_cast<size_t>(blocks[i]);
  }
  if (failure != nullptr) {
    *failure = error;
  } else {
    EXPECT_EQ(error, "");
  }
  return error.empty() ? slot_state(run.runtime()) : std::vector<float>{};
}

class RowsDelta : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

// In a process that has not prefilled yet: the WY form against the chunk
// recurrence at 512 rows. Exits 0 when they agree, else 1 with the reason
// on stderr.
void wy_against_chunk_recurrence() {
  setenv("TEMBRISOL_DELTA_CHUNKED_MIN_ROWS", "512", 1);
  OwnedModel m(write_tiny_model(wide_delta_model(), "delta_wide.gguf"));
  const std::vector<uint32_t> tokens = random_tokens(512, 96, 11);
  std::string failure;
  const std::vector<float> wy = state_after(m.model, tokens, {512}, &failure);
  std::vector<float> sequential, split;
  if (failure.empty()) {
    ScopedEnv off("TEMBRISOL_DELTA_SEQUENTIAL", std::string("1"));
    sequential = state_after(m.model, tokens, {512}, &failure);
  }
  if (failure.empty()) split = state_after(m.model, tokens, {511, 1}, &failure);
  if (!failure.empty()) {
    std::fprintf(stderr, "run failed: %s\n", failure.c_str());
    std::exit(1);
  }
  // The WY form reorders the whole recurrence into chunk matrices: measured
  // 8.7e-7 against the row scan. Zero means both runs took one path.
  const double wy_difference = state_difference(wy, sequential);
  const double split_difference = state_difference(split, sequential);
  std::printf("wy vs chunk recurrence: %.3g, 511 + 1 vs 512: %.3g\n", wy_difference, split_difference);
  const bool ok = wy_difference <= 1e-4 && wy_difference > 0.0 && split_difference <= 1e-5;
  if (!ok) std::fprintf(stderr, "wy vs chunk recurrence %.3g, 511 + 1 vs 512 %.3g\n", wy_difference, split_difference);
  std::exit(ok ? 0 : 1);
}

TEST_F(RowsDelta, WyAndChunkRecurrenceAgree) {
  // The threadsafe style re-runs this test in a new process, where the
  // threshold has not been read yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(wy_against_chunk_recurrence(), ::testing::ExitedWithCode(0), "");
}

// The kernel each block size runs, by the threshold in the environment.
TEST_F(RowsDelta, ThresholdPicksTheForm) {
  static ScopedEnv counting("TEMBRISOL_PREFILL_LAUNCHES", std::string("1"));
  if (!tv::launch_counting_enabled()) {
    GTEST_SKIP() << "TEMBRISOL_PREFILL_LAUNCHES was read off before; run this test alone";
  }
  // On the CPU backend the WY form runs only from the variable's row count.
  const char* text = std::getenv("TEMBRISOL_DELTA_CHUNKED_MIN_ROWS");
  long threshold = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  if (threshold < 1) threshold = 1L << 30;
  OwnedModel m(write_tiny_model(wide_delta_model(), "delta_threshold.gguf"));
  const std::vector<uint32_t> tokens = random_tokens(512, 96, 12);
  for (int32_t rows : {128, 511, 512}) {
    tv::launch_counters().clear();
    state_after(m.model, tokens, {rows});
    const bool wy = rows >= threshold;
    auto& counters = tv::launch_counters();
    EXPECT_EQ(counters.count("qwen_delta_wy_scores") != 0, wy) << rows << " rows";
    EXPECT_EQ(counters.count("qwen_delta_recurrent_chunk") != 0, !wy) << rows << " rows";
  }
  tv::launch_counters().clear();
}

}  // namespace
}  // namespace tembrisol::test
