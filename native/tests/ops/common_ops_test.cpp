// RMS norm, router, sampling top-k and scaled add exports: results on the
// CPU backend against plain references, grids and codes on the fake GPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

#include "kernels/corpus_launch.h"
#include "ops_test_util.h"
#include "quant/logit_order.h"

namespace tembrisol::v2::testing {
namespace {

using corpus_test::normal_values;

class CpuCommonOps : public CpuOpsTest {};

// Sizes 1, 300 and 1000 cover a single element and two counts that are not multiples of 256.
TEST_F(CpuCommonOps, RmsNormPlainAndOneCentered) {
  for (int elements : {1, 300, 1000}) {
    const std::vector<float> x = normal_values(elements, 1);
    const std::vector<float> w = normal_values(elements, 2, 0.1f);
    for (int one_centered : {0, 1}) {
      // Output starts at -7 so that any element the export leaves unwritten fails the comparison
      // below.
      std::vector<float> y(elements, -7.0f);
      ASSERT_EQ(tembrisol_gpu_rms_norm(x.data(), w.data(), y.data(), elements, 1e-6f, one_centered), 0);
      double squares = 0.0;
      for (float v : x) squares += static_cast<double>(v) * v;
      // The reference is computed in double: inv = 1 / sqrt(mean(x²) + eps). For x = {3, 4}, the
      // mean is 12.5 and inv ≈ 0.2828. With one element, inv ≈ 1/|x|.
      const double inv = 1.0 / std::sqrt(squares / elements + 1e-6);
      for (int i = 0; i < elements; ++i) {
        // With one_centered set, the stored weight is an offset from one, so a stored 0 leaves the
        // normalised value as it is.
        const double weight = one_centered ? 1.0 + w[i] : w[i];
        // The tolerance is relative: 1e-5 × (1 + |expected|). An expected 2.0 therefore allows
        // 3e-5.
        ASSERT_NEAR(y[i], x[i] * inv * weight, 1e-5 * (1.0 + std::fabs(x[i] * inv * weight))) << elements << " " << i;
      }
    }
  }
  std::vector<float> v(8, 1.0f), y(8, -7.0f);
  // Null pointers and empty vectors are refused before any launch.
  EXPECT_EQ(tembrisol_gpu_rms_norm(nullptr, v.data(), y.data(), 8, 1e-6f, 0), -1);
  EXPECT_EQ(tembrisol_gpu_rms_norm(v.data(), nullptr, y.data(), 8, 1e-6f, 0), -1);
  EXPECT_EQ(tembrisol_gpu_rms_norm(v.data(), v.data(), nullptr, 8, 1e-6f, 0), -1);
  EXPECT_EQ(tembrisol_gpu_rms_norm(v.data(), v.data(), y.data(), 0, 1e-6f, 0), -1);
  EXPECT_EQ(tembrisol_gpu_rms_norm(v.data(), v.data(), y.data(), -5, 1e-6f, 0), -1);
  // The sentinel in y[0] is still -7, so none of the refused calls wrote output.
  EXPECT_EQ(y[0], -7.0f);
}

TEST_F(CpuCommonOps, ScaledAddCoversEveryElement) {
  // 257 is one past a 256-thread block; the fake-GPU test below expects two blocks for it.
  for (int elements : {1, 256, 257}) {
    const std::vector<float> source = normal_values(elements, 3);
    std::vector<float> target = normal_values(elements, 4);
    const std::vector<float> start = target;
    ASSERT_EQ(tembrisol_gpu_scaled_add(target.data(), source.data(), -0.5f, elements), 0);
    // This is an exact comparison, not a near one. The reference does the same float multiply-add,
    // so the export must match it bit for bit.
    for (int i = 0; i < elements; ++i) ASSERT_EQ(target[i], start[i] + -0.5f * source[i]) << i;
  }
  std::vector<float> v(4, 1.0f);
  EXPECT_EQ(tembrisol_gpu_scaled_add(nullptr, v.data(), 1.0f, 4), -1);
  EXPECT_EQ(tembrisol_gpu_scaled_add(v.data(), nullptr, 1.0f, 4), -1);
  // A zero count is refused like a null pointer.
  EXPECT_EQ(tembrisol_gpu_scaled_add(v.data(), v.data(), 1.0f, 0), -1);
}

TEST_F(CpuCommonOps, RouterPicksTheLargestProbabilitiesAndRenormalises) {
  // Expert 2 and 5 tie: the lower index ranks first.
  const std::vector<float> logits = {0.1f, -1.0f, 2.0f, 0.5f, -3.0f, 2.0f, 1.0f};
  const int experts = static_cast<int>(logits.size());
  // top_k takes the values one, three, and every expert.
  for (int top_k : {1, 3, experts}) {
    std::vector<int> selected(top_k, -1);
    std::vector<float> weights(top_k, -1.0f);
    ASSERT_EQ(tembrisol_gpu_route_topk(logits.data(), selected.data(), weights.data(), experts, top_k, nullptr), 0);
    std::vector<int> order(experts);
    std::iota(order.begin(), order.end(), 0);
    // A stable sort with a strict ">" keeps the lower index first among equal logits. The order is
    // therefore 2, 5, 6, 3, 0, 1, 4.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return logits[a] > logits[b]; });
    double sum = 0.0;
    // Weights are a softmax over the selected logits only. For top_k 3, the sum is e² + e² + e ≈
    // 17.50, so experts 2 and 5 get ≈ 0.422 each and expert 6 gets ≈ 0.155.
    for (int r = 0; r < top_k; ++r) sum += std::exp(logits[order[r]]);
    for (int r = 0; r < top_k; ++r) {
      EXPECT_EQ(selected[r], order[r]) << top_k << " rank " << r;
      EXPECT_NEAR(weights[r], std::exp(logits[order[r]]) / sum, 1e-6) << top_k << " rank " << r;
    }
  }
  std::vector<int> s(8);
  std::vector<float> w(8);
  // Each of these is refused: top_k above the expert count, top_k of zero, zero experts, and a
  // null selection buffer.
  EXPECT_EQ(tembrisol_gpu_route_topk(logits.data(), s.data(), w.data(), experts, experts + 1, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_route_topk(logits.data(), s.data(), w.data(), experts, 0, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_route_topk(logits.data(), s.data(), w.data(), 0, 1, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_route_topk(logits.data(), nullptr, w.data(), experts, 1, nullptr), -1);
}

// The exact top-k of the logit order: larger first, ties to the lower id,
// NaN last.
std::vector<int> reference_topk(const std::vector<float>& logits, int top_k) {
  // The comparator receives both ids, so logit_ranks_above decides ties itself. Resizing assumes
  // top_k is no larger than the number of logits.
  std::vector<int> ids(logits.size());
  std::iota(ids.begin(), ids.end(), 0);
  std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) {
    return logit_ranks_above(logits[a], static_cast<uint32_t>(a), logits[b], static_cast<uint32_t>(b));
  });
  ids.resize(top_k);
  return ids;
}

TEST_F(CpuCommonOps, SamplingTopkIsExactAcrossItsPasses) {
  struct Case {
    int count, top_k;
  } cases[] = {{1, 1}, {1025, 256}, {5000, 40}, {100000, 256}, {1024 * 256, 16}};
  for (const Case& c : cases) {
    // The seed is the count, so each case draws different logits.
    std::vector<float> logits = normal_values(c.count, static_cast<unsigned>(c.count));
    // Ties, signed zeros and NaNs in the mix.
    if (c.count > 10) {
      // Index 3 copies index 7 to force an exact tie. A NaN and both zero signs follow.
      logits[3] = logits[7];
      logits[5] = std::numeric_limits<float>::quiet_NaN();
      logits[8] = -0.0f;
      logits[9] = 0.0f;
    }
    // Each scratch buffer holds top_k candidates per 1024-logit first-pass block, rounded up. For
    // 100000 logits and top 256, that is 98 × 256 = 25088 slots.
    const size_t scratch = static_cast<size_t>((c.count + 1023) / 1024) * c.top_k;
    std::vector<int> ia(scratch), ib(scratch), out(c.top_k, -1);
    std::vector<float> va(scratch), vb(scratch), values(c.top_k);
    ASSERT_EQ(tembrisol_gpu_sampling_topk(logits.data(), out.data(), values.data(), ia.data(), va.data(), ib.data(),
                                          vb.data(), c.count, c.top_k, nullptr),
              0)
        << c.count;
    const std::vector<int> want = reference_topk(logits, c.top_k);
    for (int r = 0; r < c.top_k; ++r) {
      ASSERT_EQ(out[r], want[r]) << c.count << " rank " << r;
      // Values are compared by bit pattern. A NaN never equals itself under ==, and -0 equals +0,
      // so only the bits show that the right element was copied.
      ASSERT_EQ(corpus_test::bits_of(values[r]), corpus_test::bits_of(logits[want[r]])) << c.count << " rank " << r;
    }
  }
}

TEST_F(CpuCommonOps, SamplingTopkLimits) {
  std::vector<float> logits(1024 * 256 + 1, 0.0f);
  // The second scratch pair starts 256 entries into the same arrays.
  std::vector<int> i(65536 + 256), out(256);
  std::vector<float> v(65536 + 256), values(256);
  const auto call = [&](int count, int top_k) {
    return tembrisol_gpu_sampling_topk(logits.data(), out.data(), values.data(), i.data(), v.data(), i.data() + 256,
                                       v.data() + 256, count, top_k, nullptr);
  };
  // One logit more than 1024 × 256 needs 257 first-pass blocks.
  EXPECT_EQ(call(1024 * 256 + 1, 8), -1);  // more than 256 first-pass blocks
  // top_k is capped at 256.
  EXPECT_EQ(call(100, 257), -1);
  EXPECT_EQ(call(100, 0), -1);
  EXPECT_EQ(call(10, 11), -1);             // top_k above count
  EXPECT_EQ(call(0, 1), -1);
  // A null first index scratch is refused even though every other buffer is valid.
  EXPECT_EQ(tembrisol_gpu_sampling_topk(logits.data(), out.data(), values.data(), nullptr, v.data(), i.data(),
                                        v.data(), 100, 4, nullptr),
            -1);
}

// FakeCommonOps is an empty subclass that gives the fake-GPU tests their own suite name. Launches
// are read back through launches().
class FakeCommonOps : public FakeOpsTest {};

TEST_F(FakeCommonOps, GridsAndSharedMemoryOfTheLaunches) {
  compile_gpu();
  // One buffer serves as every input and output. Only the launch geometry is checked here, not
  // values.
  std::vector<float> b(300000, 0.0f);
  std::vector<int> ib(300000);
  ASSERT_EQ(tembrisol_gpu_scaled_add(b.data(), b.data(), 1.0f, 257), 0);
  // 5000 elements still go to a single RmsNorm block, as the expectations below show.
  ASSERT_EQ(tembrisol_gpu_rms_norm(b.data(), b.data(), b.data(), 5000, 1e-6f, 1), 0);
  // 20,000 experts need 80,000 bytes of shared memory: the limit is raised.
  ASSERT_EQ(tembrisol_gpu_route_topk(b.data(), ib.data(), b.data(), 20000, 8, nullptr), 0);
  // The fake driver records the last function attribute value set. It must be the shared memory
  // the router needs.
  EXPECT_EQ(cu->last_func_set_attribute_value, 80000);
  // 1,025 logits, top 256: two first-pass blocks, 512 candidates, one final pass.
  ASSERT_EQ(tembrisol_gpu_sampling_topk(b.data(), ib.data(), b.data(), ib.data(), b.data(), ib.data(), b.data(), 1025,
                                        256, nullptr),
            0);
  // 262,144 logits, top 256: 256 blocks, 65,536 candidates, then 64 blocks,
  // 16,384, then 16, 4,096, then 4, 1,024, then the final pass.
  ASSERT_EQ(tembrisol_gpu_sampling_topk(b.data(), ib.data(), b.data(), ib.data(), b.data(), ib.data(), b.data(),
                                        1024 * 256, 256, nullptr),
            0);
  // Entries follow call order. Each sampling call logs its first pass, then every reduction pass
  // down to one block.
  const std::vector<std::tuple<RequiredKernel, unsigned, unsigned>> want = {
      {RequiredKernel::ScaledAdd, 2, 0},
      {RequiredKernel::RmsNorm, 1, 0},
      {RequiredKernel::RouteTopk, 1, 80000},
      {RequiredKernel::SamplingBlockTopkLogits, 2, 0},
      {RequiredKernel::SamplingBlockTopkPairs, 1, 0},
      {RequiredKernel::SamplingBlockTopkLogits, 256, 0},
      {RequiredKernel::SamplingBlockTopkPairs, 64, 0},
      {RequiredKernel::SamplingBlockTopkPairs, 16, 0},
      {RequiredKernel::SamplingBlockTopkPairs, 4, 0},
      {RequiredKernel::SamplingBlockTopkPairs, 1, 0},
  };
  const auto log = launches();
  // The size is checked first so the indexed loop cannot read past the log.
  ASSERT_EQ(log.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    EXPECT_EQ(log[k].function, required_kernel(std::get<0>(want[k]))) << k;
    EXPECT_EQ(log[k].grid_x, std::get<1>(want[k])) << k;
    EXPECT_EQ(log[k].shared, std::get<2>(want[k])) << k;
    // Every launch uses 256-thread blocks.
    EXPECT_EQ(log[k].block_x, 256u) << k;
  }
  // A non-zero launch result makes the fake launch fail. The exports report that as -2, apart from
  // the -1 used for refused arguments.
  cu->launch_result = 1;
  EXPECT_EQ(tembrisol_gpu_scaled_add(b.data(), b.data(), 1.0f, 257), -2);
  EXPECT_EQ(tembrisol_gpu_route_topk(b.data(), ib.data(), b.data(), 8, 2, nullptr), -2);
}

}  // namespace
}  // namespace tembrisol::v2::testing
