// Block top-k kernels, run by name on the CPU backend, staged as the sampling
// export stages them, against a sort on the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "quant/logit_order.h"

namespace tv = tembrisol::v2;

namespace {

// The bits are compared directly, so -0 and +0 differ and one NaN encoding can be checked exactly.
std::uint32_t bits_of(float v) {
  std::uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// Staged reduction: blocks of 1,024 logits, then pairs until one list remains.
void staged_topk(const std::vector<float>& logits, int top_k, std::vector<int>& indices,
                 std::vector<float>& values) {
  const int count = static_cast<int>(logits.size());
  // These are two pairs of fixed-capacity scratch buffers. Each reduction stage reads one pair and
  // writes the other.
  std::vector<int> ia(262144), ib(262144);
  std::vector<float> va(262144), vb(262144);
  // The first stage keeps top_k per block of 1,024 logits. For example, 5,000 logits with top_k
  // 256 give 5 blocks and 1,280 candidates.
  int grid = (count + 1023) / 1024;
  const float* lp = logits.data();
  int* ip = ia.data();
  float* vp = va.data();
  int c = count, k = top_k;
  void* first[] = {&lp, &ip, &vp, &c, &k};
  ASSERT_EQ(tv::launch_cpu_kernel("sampling_block_topk_logits", grid, 1, 256, 0, nullptr, first), 0);
  int candidates = grid * top_k;
  std::vector<int>* in_i = &ia;
  std::vector<float>* in_v = &va;
  std::vector<int>* out_i = &ib;
  std::vector<float>* out_v = &vb;
  // A pairs stage runs while the candidates exceed one block. For example, 1,280 candidates become
  // 2 blocks and 512 candidates, which the final launch takes.
  while (candidates > 1024) {
    grid = (candidates + 1023) / 1024;
    const int* a = in_i->data();
    const float* b = in_v->data();
    int* d = out_i->data();
    float* e = out_v->data();
    void* args[] = {&a, &b, &d, &e, &candidates, &k};
    ASSERT_EQ(tv::launch_cpu_kernel("sampling_block_topk_pairs", grid, 1, 256, 0, nullptr, args), 0);
    // Swapping the pointers makes this stage's output the next stage's input without copying.
    std::swap(in_i, out_i);
    std::swap(in_v, out_v);
    candidates = grid * top_k;
  }
  indices.assign(top_k, 0);
  values.assign(top_k, 0.0f);
  const int* a = in_i->data();
  const float* b = in_v->data();
  int* d = indices.data();
  float* e = values.data();
  void* last[] = {&a, &b, &d, &e, &candidates, &k};
  // One block reduces the remaining candidates into the caller's top_k slots.
  ASSERT_EQ(tv::launch_cpu_kernel("sampling_block_topk_pairs", 1, 1, 256, 0, nullptr, last), 0);
}

TEST(SamplingKernels, StagedTopKEqualsAHostSortWithTiesAndSpecialValues) {
  struct Case {
    int count, top_k;
  };
  for (const Case c : {Case{1500, 3}, Case{1025, 256}, Case{5000, 256}, Case{200000, 40}, Case{7, 7}}) {
    std::mt19937 rng(static_cast<unsigned>(c.count));
    std::uniform_int_distribution<int> dist(-50, 50);
    std::vector<float> logits(c.count);
    // Quarter steps from -12.5 to 12.5 repeat heavily, so ranks often tie and must resolve by
    // lower index.
    for (float& v : logits) v = static_cast<float>(dist(rng)) * 0.25f;  // many ties
    logits[1] = -0.0f;
    // This +0 sits in the second first-stage block and ties with the -0 at index 1, so index 1
    // must win across blocks.
    if (c.count > 1024) logits[1024] = 0.0f;  // +0 in the other first-stage block, tied with -0
    logits[2] = std::numeric_limits<float>::quiet_NaN();
    logits[3] = -std::numeric_limits<float>::infinity();
    std::vector<int> indices;
    std::vector<float> values;
    staged_topk(logits, c.top_k, indices, values);
    std::vector<int> order(c.count);
    for (int i = 0; i < c.count; ++i) order[i] = i;
    // A NaN ranks as -inf when the comparator falls through to values. The line below still puts
    // every NaN after a real -inf.
    auto rank = [&](int t) { return std::isnan(logits[t]) ? -std::numeric_limits<float>::infinity() : logits[t]; };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
      const bool na = std::isnan(logits[a]), nb = std::isnan(logits[b]);
      if (na != nb) return nb;  // NaN after everything, -inf included
      return rank(a) > rank(b);
    });
    for (int r = 0; r < c.top_k; ++r) {
      EXPECT_EQ(indices[r], order[r]) << c.count << " rank " << r;
      // A zero of either sign is expected as +0.
      const float expected = logits[order[r]] == 0.0f ? 0.0f : logits[order[r]];
      if (std::isnan(expected)) {
        // A NaN value must come back as the all-ones bit pattern, whatever NaN the input held.
        EXPECT_EQ(bits_of(values[r]), 0xFFFFFFFFu);
      } else {
        EXPECT_EQ(bits_of(values[r]), bits_of(expected)) << r;  // -0 reported as +0
      }
    }
  }
}

TEST(SamplingKernels, ShortBlockFillsItsRanksWithEmptyEntries) {
  std::vector<float> logits = {0.5f, 2.0f};
  std::vector<int> idx(4, 77);
  std::vector<float> val(4, 1.0f);
  const float* lp = logits.data();
  int* ip = idx.data();
  float* vp = val.data();
  int count = 2, k = 4;
  void* args[] = {&lp, &ip, &vp, &count, &k};
  ASSERT_EQ(tv::launch_cpu_kernel("sampling_block_topk_logits", 1, 1, 256, 0, nullptr, args), 0);
  // The two real logits come first in descending order. The ranks past the input get index -1 and
  // the all-ones value.
  EXPECT_EQ(idx, (std::vector<int>{1, 0, -1, -1}));
  EXPECT_EQ(val[0], 2.0f);
  EXPECT_EQ(bits_of(val[2]), 0xFFFFFFFFu);
}

TEST(SamplingKernels, NanLogitsLeaveFewerRealCandidatesThatConsumersSkip) {
  // Three numbers among NaNs: the list holds them first, then NaN entries
  // (real tokens, NaN values) that a sampler must not draw.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> logits(1500, nan);
  logits[700] = 1.0f;
  logits[3] = -std::numeric_limits<float>::infinity();
  logits[1400] = 2.0f;
  std::vector<int> indices;
  std::vector<float> values;
  staged_topk(logits, 8, indices, values);
  EXPECT_EQ(indices[0], 1400);
  EXPECT_EQ(indices[1], 700);
  EXPECT_EQ(indices[2], 3);
  for (int r = 3; r < 8; ++r) EXPECT_EQ(bits_of(values[r]), 0xFFFFFFFFu) << r;
  // The -inf at index 3 counts as a real candidate. The five NaN entries after it do not.
  EXPECT_EQ(tv::real_topk_candidates(indices.data(), values.data(), 8), 3);
  // Fewer positions than top_k: index -1 past the input, skipped alike.
  std::vector<int> idx(6, 77);
  std::vector<float> val(6, 1.0f);
  std::vector<float> three = {nan, 0.5f, -0.0f};
  const float* lp = three.data();
  int* ip = idx.data();
  float* vp = val.data();
  int count = 3, k = 6;
  void* args[] = {&lp, &ip, &vp, &count, &k};
  ASSERT_EQ(tv::launch_cpu_kernel("sampling_block_topk_logits", 1, 1, 256, 0, nullptr, args), 0);
  // 0.5 and -0 rank first, the NaN at position 0 follows, and the remaining ranks lie past the
  // input.
  EXPECT_EQ(idx, (std::vector<int>{1, 2, 0, -1, -1, -1}));
  EXPECT_EQ(bits_of(val[1]), 0u);  // -0 reported as +0
  EXPECT_EQ(tv::real_topk_candidates(idx.data(), val.data(), 6), 2);
  // Only the first two ranks are real: the NaN entry (index 0) and the -1 entries are both
  // rejected.
  for (int r = 0; r < 6; ++r) EXPECT_EQ(tv::topk_candidate_is_real(idx[r], val[r]), r < 2) << r;
}

}  // namespace
