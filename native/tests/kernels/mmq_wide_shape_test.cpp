// The shape-dependent MMQ skeletons compiled at the wide shape (4, 2, 4, 4:
// 512 threads, two row fragments per warp), as a GPU compile may define it
// ahead of the corpus. Each result sums the same group products in the same
// order at any shape, so the wide kernels equal the corpus (narrow) kernels
// bit for bit.
#define TEMBRISOL_MMQ_ROW_WARPS 4
#define TEMBRISOL_MMQ_ROW_FRAGS 2
#define TEMBRISOL_MMQ_TOKEN_WARPS 4
#define TEMBRISOL_MMQ_TOKEN_FRAGS 4
#define TEMBRISOL_MMQ_MIN_BLOCKS 1

#include <gtest/gtest.h>

#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "mmq_test_util.h"

namespace tembrisol::v2::corpus {
#include "kernels/qwen/prologue.cuh"
#include "kernels/qwen/block_reduce.cuh"
#include "kernels/qwen/weight_decoders.cuh"
#include "kernels/qwen/q8_tiled_skeletons.cuh"
#include "kernels/mmq/mmq_core.cuh"
#include "kernels/mmq/mmq_skeletons.cuh"

static_assert(TEMBRISOL_MMQ_THREADS == 512 && TEMBRISOL_MMQ_ROWS == 128 && TEMBRISOL_MMQ_TOKENS == 128);

TEMBRISOL_Q8_MMQ(test_wide_q6k_q8_mmq, q6k_q8_decode, 210)
TEMBRISOL_Q8_MMQ_N(test_wide_q6k_q8_mmq_n, q6k_q8_decode, 210)
TEMBRISOL_Q8_MMQ_ONE(test_wide_q80_q8_mmq, q80_q8_decode, 272)

}  // namespace tembrisol::v2::corpus

namespace {

using namespace weight_test;
namespace corpus = tembrisol::v2::corpus;

MmqLaunch wide(const char* name, tv::KernelEntryFn entry, int tile_tokens, unsigned shared) {
  MmqLaunch k;
  k.name = name;
  k.entry = entry;
  k.threads = 512;
  k.tile_tokens = tile_tokens;
  k.shared = shared;
  return k;
}

TEST(MmqWideShape, WideKernelsEqualTheNarrowCorpusKernels) {
  const int n = 256, outputs = 140, tokens = 40;
  Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * n, 101, 1.5f), n, tokens);
  poison_scale_padding(q);
  const Bytes q6k = random_matrix(GgmlType::Q6_K, static_cast<std::int64_t>(outputs) * n, 102);
  const std::vector<float> narrow = run_mmq(corpus_mmq("q6k_q8_mmq"), q6k.get(), q, 0, tokens, outputs);
  EXPECT_EQ(run_mmq(wide("test_wide_q6k_q8_mmq", &tv::kernel_entry<&corpus::test_wide_q6k_q8_mmq>, 128, 0),
                    q6k.get(), q, 0, tokens, outputs),
            narrow);
  // The tail on the last 8 tokens.
  const std::vector<float> tail = run_mmq(
      wide("test_wide_q6k_q8_mmq_n", &tv::kernel_entry<&corpus::test_wide_q6k_q8_mmq_n>, 32, 0), q6k.get(), q, 32,
      8, outputs);
  EXPECT_TRUE(std::equal(tail.begin(), tail.begin() + 8 * outputs, narrow.begin() + 32 * outputs));
  const Bytes q80 = random_matrix(GgmlType::Q8_0, static_cast<std::int64_t>(outputs) * n, 103);
  EXPECT_EQ(run_mmq(wide("test_wide_q80_q8_mmq", &tv::kernel_entry<&corpus::test_wide_q80_q8_mmq>, 128, 320 * 256),
                    q80.get(), q, 0, tokens, outputs),
            run_mmq(corpus_mmq("q80_q8_mmq"), q80.get(), q, 0, tokens, outputs));
}

}  // namespace
