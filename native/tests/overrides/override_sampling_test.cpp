// The sampler's block top-k kernels, native against their emulated twins
// (whose block sort is the corpus's): the same ids and value bits over
// several blocks, ties, signed zeros, NaNs, -inf and a short last block, on
// the pool and on one thread; the pairs kernel over the first one's lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "override_test_util.h"

namespace override_test {
namespace {

struct Lists {
  std::vector<int> ids;
  std::vector<float> values;
};

// mode 0 native, 1 native on one thread, 2 the emulated twin.
Lists first_pass(int mode, const std::vector<float>& logits, int top_k) {
  const int count = static_cast<int>(logits.size());
  const unsigned blocks = static_cast<unsigned>((count + 1023) / 1024);
  Lists out{std::vector<int>(blocks * top_k + 1, 77), std::vector<float>(blocks * top_k + 1, 7.0f)};
  const float* l = logits.data();
  int* i = out.ids.data();
  float* v = out.values.data();
  int c = count, k = top_k;
  std::vector<void*> args = {&l, &i, &v, &c, &k};
  const int status = mode == 0   ? launch_native("sampling_block_topk_logits", blocks, 1, 256, 0, args)
                     : mode == 1 ? launch_native_one_thread("sampling_block_topk_logits", blocks, 1, 256, 0, args)
                                 : launch_twin("sampling_block_topk_logits", blocks, 1, 256, 0, args);
  EXPECT_EQ(status, 0);
  return out;
}

Lists merge_pass(int mode, const Lists& in, int count, int top_k) {
  const unsigned blocks = static_cast<unsigned>((count + 1023) / 1024);
  Lists out{std::vector<int>(blocks * top_k + 1, 77), std::vector<float>(blocks * top_k + 1, 7.0f)};
  const int* ii = in.ids.data();
  const float* iv = in.values.data();
  int* i = out.ids.data();
  float* v = out.values.data();
  int c = count, k = top_k;
  std::vector<void*> args = {&ii, &iv, &i, &v, &c, &k};
  EXPECT_EQ(mode == 0 ? launch_native("sampling_block_topk_pairs", blocks, 1, 256, 0, args)
                      : launch_twin("sampling_block_topk_pairs", blocks, 1, 256, 0, args),
            0);
  return out;
}

TEST(SamplingOverrides, BlockTopkMatchesTheCorpusBitForBit) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    int count, top_k;
  } cases[] = {{5, 8}, {1024, 1}, {3000, 40}, {4100, 256}, {70000, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    std::vector<float> logits = normal_values(static_cast<size_t>(c.count), static_cast<unsigned>(c.count));
    // Rounded to a coarse grid so that equal logits are common.
    for (float& x : logits) x = std::round(x * 4.0f) / 4.0f;
    if (c.count > 8) {
      logits[1] = nan;
      logits[2] = -0.0f;
      logits[3] = 0.0f;
      logits[4] = -std::numeric_limits<float>::infinity();
      logits[c.count - 1] = nan;
    }
    const Lists twin = first_pass(2, logits, c.top_k);
    for (int mode : {0, 1}) {
      const Lists native = first_pass(mode, logits, c.top_k);
      EXPECT_EQ(native.ids, twin.ids) << mode;
      EXPECT_TRUE(same_bits(native.values, twin.values)) << mode;
    }
    const int candidates = static_cast<int>(twin.ids.size()) - 1;
    const Lists merged = merge_pass(0, twin, candidates, c.top_k);
    const Lists merged_twin = merge_pass(2, twin, candidates, c.top_k);
    EXPECT_EQ(merged.ids, merged_twin.ids);
    EXPECT_TRUE(same_bits(merged.values, merged_twin.values));
  }
}

}  // namespace
}  // namespace override_test
