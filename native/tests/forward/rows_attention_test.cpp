// The attention paths of the rows forward agree on one prompt: the fused
// prefill kernel, the per-row ring (a window longer than the context makes
// the layer windowed without changing what it sees), and the f16 copies of a
// q8_0 cache (taken when cuBLAS attention is wished and its tile fits, which
// needs 256 end positions and a block of at least 128 rows here). The launch
// counters show which path ran (switched on here, as each ctest runs in its
// own process).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "forward/rows_test_util.h"
#include "runtime/forward/launch_wrappers.h"
#include "runtime/forward/prefill_layer.h"
#include "support/scoped_env.h"
#include "support/tiny_model.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

constexpr uint32_t kChunk = 150;
constexpr size_t kPrompt = 300;  // chunks of 150 and 149 rows, then one decode

struct PathRun {
  std::vector<float> hidden;  // the last chunk's final hidden rows
  int next = -1;              // the decode's token after the prompt
  std::vector<std::string> kernels;  // rows-forward kernels counted, when counting
  std::string failure;
};

PathRun run_path(const TembrisolV2Model* model, uint32_t cache, const std::vector<uint32_t>& prompt,
                 std::optional<std::string> wish) {
  PathRun out;
  ScopedEnv rows("TEMBRISOL_PREFILL_ROWS", std::to_string(kChunk));
  ScopedEnv cublas("TEMBRISOL_CUBLAS_PREFILL_ATTENTION", wish);
  RuntimeOptions options = zero_options();
  options.cache_type_k = cache;
  options.cache_type_v = cache;
  DecodeRun run(model, options);
  if (!run.error().empty()) {
    out.failure = run.error();
    return out;
  }
  tv::launch_counters().clear();
  NativeRuntime& rt = run.runtime();
  const size_t covered = chunked_prompt_tokens(prompt.size(), kChunk);
  float* hidden = nullptr;
  for (size_t done = 0; done < covered;) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(kChunk, covered - done));
    try {
      tv::rows_forward(rt, prompt.data() + done, n, nullptr, &hidden);
    } catch (const std::exception& e) {
      out.failure = e.what();
      return out;
    }
    rt.sequence.slot_tokens.insert(rt.sequence.slot_tokens.end(), prompt.begin() + done, prompt.begin() + done + n);
    rt.sequence.cached_tokens += static_cast<uint64_t>(n);
    out.hidden.resize(static_cast<size_t>(n) * model->config.embedding_length);
    std::memcpy(out.hidden.data(), hidden, out.hidden.size() * sizeof(float));  // host memory on the CPU backend
    done += static_cast<size_t>(n);
  }
  for (const auto& entry : tv::launch_counters()) out.kernels.push_back(entry.first);
  for (size_t i = covered; i < prompt.size(); ++i) {
    out.failure = run.decode(static_cast<int>(prompt[i]), &out.next);
    if (!out.failure.empty()) return out;
  }
  return out;
}

bool ran(const PathRun& r, const char* kernel) {
  return std::find(r.kernels.begin(), r.kernels.end(), kernel) != r.kernels.end();
}

double hidden_difference(const PathRun& a, const PathRun& b) { return state_difference(a.hidden, b.hidden); }

class RowsAttention : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

TEST_F(RowsAttention, FusedRingAndCopiedPathsAgree) {
  static ScopedEnv count_launches("TEMBRISOL_PREFILL_LAUNCHES", std::string("1"));
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.context = 512;
  OwnedModel full(write_tiny_model(spec, "paths_full.gguf"));
  spec.sliding_window = 4096;
  spec.window_pattern = {false, false, false, true};
  OwnedModel windowed(write_tiny_model(spec, "paths_windowed.gguf"));
  std::mt19937 rng(21);
  std::uniform_int_distribution<uint32_t> pick(0, spec.vocab - 1);
  std::vector<uint32_t> prompt(kPrompt);
  for (uint32_t& t : prompt) t = pick(rng);

  const PathRun fused = run_path(full.model, TEMBRISOL_KV_F16, prompt, std::nullopt);
  const PathRun ring = run_path(windowed.model, TEMBRISOL_KV_F16, prompt, std::nullopt);
  const PathRun fused_q8 = run_path(full.model, TEMBRISOL_KV_Q8_0, prompt, std::string("0"));
  ASSERT_EQ(fused.failure, "");
  ASSERT_EQ(ring.failure, "");
  ASSERT_EQ(fused_q8.failure, "");
  // The same f16 rows in another order of summation: measured 1.4e-7.
  const double ring_difference = hidden_difference(ring, fused);
  // q8_0 keys and values against f16 ones: measured 4.7e-4.
  const double q8_difference = hidden_difference(fused_q8, fused);
  std::printf("ring vs fused %.3g, q8 vs f16 %.3g\n", ring_difference, q8_difference);
  EXPECT_LE(ring_difference, 1e-5);
  EXPECT_LE(q8_difference, 5e-3);
  EXPECT_EQ(ring.next, fused.next);
  EXPECT_EQ(fused_q8.next, fused.next);

  const bool counting = tv::launch_counting_enabled();
  if (counting) {
    EXPECT_TRUE(ran(fused, "kv_attention_prefill_f16"));
    EXPECT_FALSE(ran(fused, "kv_attention_scores_f16_ring"));
    EXPECT_TRUE(ran(ring, "kv_attention_scores_f16_ring"));
    EXPECT_FALSE(ran(ring, "kv_attention_prefill_f16"));
    EXPECT_TRUE(ran(fused_q8, "kv_attention_prefill_q8"));
  }

  compile_cpu_kernels();
  if (tembrisol_gpu_kernel_available("kv_dequant_q8_f16") == 0) {
    std::printf("q8_0 f16 copies skipped: the widening kernel is not in this build\n");
    return;
  }
  const PathRun copies = run_path(full.model, TEMBRISOL_KV_Q8_0, prompt, std::string("1"));
  ASSERT_EQ(copies.failure, "");
  // The copies round the q8_0 values to f16 once more: measured 3e-4.
  const double copy_difference = hidden_difference(copies, fused_q8);
  std::printf("f16 copies vs fused q8 %.3g\n", copy_difference);
  EXPECT_LE(copy_difference, 5e-3);
  EXPECT_EQ(copies.next, fused_q8.next);
  // The widening launches go through the turbo prefill wrapper, which counts
  // nothing; the f16 prefill kernel over the copies shows the path.
  if (counting) {
    EXPECT_TRUE(ran(copies, "kv_attention_prefill_f16"));
  }
}

TEST(RowsAttentionChoice, CublasWishTileAndBlock) {
  // A 300-row chunk after 200 cached tokens ends at 500 and wishes for no
  // cuBLAS tiles; after 212 it ends at 512 and does.
  {
    ScopedEnv unset("TEMBRISOL_CUBLAS_PREFILL_ATTENTION", std::nullopt);
    EXPECT_FALSE(tv::cublas_prefill_wished(500));
    EXPECT_TRUE(tv::cublas_prefill_wished(512));
  }
  {
    ScopedEnv off("TEMBRISOL_CUBLAS_PREFILL_ATTENTION", std::string("0"));
    EXPECT_FALSE(tv::cublas_prefill_wished(4096));
  }
  {
    ScopedEnv on("TEMBRISOL_CUBLAS_PREFILL_ATTENTION", std::string("1"));
    EXPECT_TRUE(tv::cublas_prefill_wished(1));
  }
  // need(t): f32, f16 and statistics pieces each raised to 256 bytes.
  EXPECT_EQ(tv::cublas_tile_need(64, 16, 128), 64u * 16 * 128 * 4 + 64u * 16 * 128 * 2 + 12288);
  EXPECT_EQ(tv::cublas_tile_need(16, 2, 32), 4096u + 2048 + 512);
  const uint64_t need64 = tv::cublas_tile_need(64, 16, 128), need32 = tv::cublas_tile_need(32, 16, 128);
  EXPECT_EQ(tv::cublas_tile_rows(need64, 16, 128), 64);
  EXPECT_EQ(tv::cublas_tile_rows(need64 - 1, 16, 128), 32);
  EXPECT_EQ(tv::cublas_tile_rows(need32 - 1, 16, 128), 16);
  // B = min(end, C x rows / (Hq x t)); no block without whole query groups.
  EXPECT_EQ(tv::cublas_block_positions(4096, 6144, 300, 16, 8, 64), 1800);
  EXPECT_EQ(tv::cublas_block_positions(500, 6144, 300, 16, 8, 64), 500);
  EXPECT_EQ(tv::cublas_block_positions(4096, 6144, 300, 4, 8, 64), 0);
}

}  // namespace
}  // namespace tembrisol::test
