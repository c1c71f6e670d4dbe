// The Bailing Q6_K expert and matrix kernels on f32 activations as emulated
// corpus entries: per-route and grouped experts (with the route lists the
// router builds), the warp kernels of one decode token, the 16-token dense
// product and the sub-block Q4_K product, against double references over the
// host decode of the same weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bailing_test_util.h"
#include "weight_kernels_util.h"

namespace {

using bailing_test::run;
using weight_test::Bytes;
using weight_test::GgmlType;
using weight_test::RefDot;

constexpr float kSentinel = 7.25f;

double silu(double x) { return x / (1.0 + std::exp(-std::clamp(x, -80.0, 80.0))); }

// A kernel's SwiGLU against reference dots, clamped at a positive limit; the
// slack carries the float rounding of both sums through the SiLU and the
// product (the clamp only shrinks it).
void expect_swiglu(float got, const RefDot& gate, const RefDot& up, float limit, const std::string& what) {
  const double g = limit > 0 ? std::clamp(gate.value, -double(limit), double(limit)) : gate.value;
  const double u = limit > 0 ? std::clamp(up.value, -double(limit), double(limit)) : up.value;
  const double slack = 1e-5 * (1.2 * gate.magnitude * std::fabs(u) + (std::fabs(g) + 0.3) * up.magnitude) + 1e-5;
  ASSERT_NEAR(got, silu(g) * u, slack) << what;
}

// Stacked experts of one projection: `experts` matrices of rows x columns
// Q6_K values, each a whole number of blocks.
struct Stack {
  int experts, rows, columns;
  Bytes bytes;
  std::vector<float> values;  // host decode, expert after expert
  Stack(int experts_, int rows_, int columns_, unsigned seed)
      : experts(experts_),
        rows(rows_),
        columns(columns_),
        bytes(weight_test::random_matrix(GgmlType::Q6_K, std::int64_t(experts_) * rows_ * columns_, seed)),
        values(weight_test::host_decode(GgmlType::Q6_K, bytes, std::int64_t(experts_) * rows_ * columns_)) {}
  unsigned long long stride() const { return static_cast<unsigned long long>(rows) * columns / 256 * 210; }
  const unsigned char* data() const { return bytes.get(); }
  const unsigned char* expert(int e) const { return bytes.get() + e * stride(); }
  RefDot dot(int e, int row, const float* x) const {
    std::vector<double> xd(x, x + columns);
    return weight_test::reference_dot(values, std::int64_t(e) * rows + row, columns, xd.data());
  }
};

// Routes of a prompt tile: per token top_k experts, and the per-expert lists
// the router would build (route order within each list).
struct Routes {
  int tokens, top_k, experts, max_routes;
  std::vector<int> selected, counts, lists;
  std::vector<float> weights;
  Routes(int tokens_, int top_k_, int experts_, int max_routes_, std::vector<int> selected_, unsigned seed)
      : tokens(tokens_),
        top_k(top_k_),
        experts(experts_),
        max_routes(max_routes_),
        selected(std::move(selected_)),
        counts(experts_, 0),
        // Unused slots name route 1, a real route of another expert: a kernel
        // that read past its list would overwrite or add to it.
        lists(size_t(experts_) * max_routes_, 1),
        weights(corpus_test::normal_values(selected.size(), seed, 0.5f)) {
    for (int q = 0; q < tokens * top_k; ++q) {
      const int e = selected[q];
      lists[size_t(e) * max_routes + counts[e]++] = q;
    }
  }
};

// 20 tokens, top 2 of 4 experts: expert 0 takes rank 0 of tokens 0..16 (17
// routes: a full tile of 16 and one more), experts 1 and 2 the rest, expert 3
// nothing. Lists hold 17 routes; expert 0's count is overstated past them, as
// the router's count is when arrivals outrun the lists.
Routes tile_routes() {
  std::vector<int> selected;
  for (int t = 0; t < 20; ++t) {
    selected.push_back(t < 17 ? 0 : 1);
    selected.push_back(t < 17 ? 1 + t % 2 : 2);
  }
  Routes routes(20, 2, 4, 17, selected, 301);
  EXPECT_EQ(routes.counts[0], 17);
  routes.counts[0] += 3;
  return routes;
}

class BailingQ6Experts : public ::testing::TestWithParam<float> {};

TEST_P(BailingQ6Experts, PerRouteAndGroupedFormsMatchTheReference) {
  const float limit = GetParam();
  const int hidden = 256, intermediate = 24;
  const Stack gate(4, intermediate, hidden, 311), up(4, intermediate, hidden, 312), down(4, hidden, intermediate, 313);
  const Routes r = tile_routes();
  const int routes = r.tokens * r.top_k;
  const std::vector<float> input = corpus_test::normal_values(size_t(r.tokens) * hidden, 314);

  std::vector<float> per_route(size_t(routes) * intermediate, kSentinel);
  ASSERT_EQ(run("bailing_q6_expert_swiglu_rows", intermediate, routes, 256, gate.data(), up.data(), r.selected.data(),
                input.data(), per_route.data(), gate.stride(), r.tokens, r.top_k, hidden, intermediate, limit),
            0);
  std::vector<float> grouped(per_route.size(), kSentinel);
  ASSERT_EQ(run("bailing_q6_expert_swiglu_grouped_rows", intermediate, 4, 256, gate.data(), up.data(), r.counts.data(),
                r.lists.data(), input.data(), grouped.data(), gate.stride(), r.max_routes, r.top_k, hidden,
                intermediate, limit),
            0);
  for (int q = 0; q < routes; ++q) {
    const float* x = input.data() + size_t(q / r.top_k) * hidden;
    for (int o = 0; o < intermediate; ++o) {
      const RefDot g = gate.dot(r.selected[q], o, x), u = up.dot(r.selected[q], o, x);
      const std::string what = "route " + std::to_string(q) + " row " + std::to_string(o);
      expect_swiglu(per_route[size_t(q) * intermediate + o], g, u, limit, what + " per route");
      expect_swiglu(grouped[size_t(q) * intermediate + o], g, u, limit, what + " grouped");
    }
  }

  // Down: the per-route form writes each token's row, the grouped form adds
  // every route into an output its caller zeroed.
  std::vector<float> written(size_t(r.tokens) * hidden, kSentinel), added(size_t(r.tokens) * hidden, 0.0f);
  ASSERT_EQ(run("bailing_q6_expert_accumulate_rows", hidden, r.tokens, 256, down.data(), r.selected.data(),
                static_cast<const float*>(per_route.data()), r.weights.data(), written.data(), down.stride(), r.tokens,
                r.top_k, intermediate, hidden),
            0);
  ASSERT_EQ(run("bailing_q6_expert_accumulate_grouped_rows", hidden, 4, 256, down.data(), r.counts.data(),
                r.lists.data(), static_cast<const float*>(per_route.data()), r.weights.data(), added.data(),
                down.stride(), r.max_routes, r.top_k, intermediate, hidden),
            0);
  for (int t = 0; t < r.tokens; ++t) {
    for (int o = 0; o < hidden; ++o) {
      double want = 0.0, magnitude = 0.0;
      for (int k = 0; k < r.top_k; ++k) {
        const int q = t * r.top_k + k;
        const RefDot d = down.dot(r.selected[q], o, per_route.data() + size_t(q) * intermediate);
        want += r.weights[q] * d.value;
        magnitude += std::fabs(r.weights[q]) * d.magnitude;
      }
      const double slack = 1e-5 * magnitude + 1e-5;
      ASSERT_NEAR(written[size_t(t) * hidden + o], want, slack) << "written " << t << " " << o;
      ASSERT_NEAR(added[size_t(t) * hidden + o], want, slack) << "added " << t << " " << o;
    }
  }
}

// Limit 0 leaves the gate and up unclamped; 7 clamps some of these dots.
INSTANTIATE_TEST_SUITE_P(Limits, BailingQ6Experts, ::testing::Values(0.0f, 7.0f));

TEST(BailingQ6Experts, GroupedBlocksNeedTheirBlockSize) {
  const Stack gate(4, 24, 256, 321), up(4, 24, 256, 322);
  const Routes r = tile_routes();
  const std::vector<float> input = corpus_test::normal_values(size_t(r.tokens) * 256, 323);
  std::vector<float> activated(size_t(r.tokens) * r.top_k * 24, kSentinel);
  ASSERT_EQ(run("bailing_q6_expert_swiglu_grouped_rows", 24, 4, 128, gate.data(), up.data(), r.counts.data(),
                r.lists.data(), input.data(), activated.data(), gate.stride(), r.max_routes, r.top_k, 256, 24, 0.0f),
            0);
  for (float v : activated) ASSERT_EQ(v, kSentinel);
}

// One decode token over its selected experts, given as address tables: whole
// super-block rows and rows that fall back to per-value decoding.
TEST(BailingQ6Experts, WarpKernelsOfOneToken) {
  for (const auto& [hidden, intermediate] : {std::pair<int, int>{512, 256}, {320, 24}}) {
    const std::string what = std::to_string(hidden) + " x " + std::to_string(intermediate);
    const int slots = 3;
    const Stack gate(4, intermediate, hidden, 331), up(4, intermediate, hidden, 332),
        down(4, hidden, intermediate, 333);
    const int chosen[slots] = {2, 0, 3};
    std::vector<unsigned long long> gate_ptrs, up_ptrs, down_ptrs;
    for (int e : chosen) {
      gate_ptrs.push_back(reinterpret_cast<unsigned long long>(gate.expert(e)));
      up_ptrs.push_back(reinterpret_cast<unsigned long long>(up.expert(e)));
      down_ptrs.push_back(reinterpret_cast<unsigned long long>(down.expert(e)));
    }
    const std::vector<float> x = corpus_test::normal_values(hidden, 334);
    std::vector<float> activated(size_t(slots) * intermediate, kSentinel);
    ASSERT_EQ(run("bailing_q6_grouped_swiglu_warp", bailing_test::ceil_div(intermediate, 8), slots, 256,
                  gate_ptrs.data(), up_ptrs.data(), x.data(), activated.data(), hidden, intermediate, slots),
              0);
    for (int k = 0; k < slots; ++k)
      for (int o = 0; o < intermediate; ++o)
        expect_swiglu(activated[size_t(k) * intermediate + o], gate.dot(chosen[k], o, x.data()),
                      up.dot(chosen[k], o, x.data()), 0.0f, what);
    const std::vector<float> weights = {0.5f, -0.25f, 1.5f};
    const std::vector<float> before = corpus_test::normal_values(hidden, 335);
    std::vector<float> output = before;
    ASSERT_EQ(
        run("bailing_q6_grouped_accumulate_warp", bailing_test::ceil_div(hidden, 8), 1, 256, down_ptrs.data(),
            static_cast<const float*>(activated.data()), output.data(), weights.data(), intermediate, hidden, slots),
        0);
    for (int o = 0; o < hidden; ++o) {
      double want = before[o], magnitude = std::fabs(before[o]);
      for (int k = 0; k < slots; ++k) {
        const RefDot d = down.dot(chosen[k], o, activated.data() + size_t(k) * intermediate);
        want += weights[k] * d.value;
        magnitude += std::fabs(weights[k]) * d.magnitude;
      }
      ASSERT_NEAR(output[o], want, 1e-5 * magnitude + 1e-5) << what << " row " << o;
    }
  }
}

// 17 tokens: the second tile holds token 16 alone and stores nothing else.
TEST(BailingQ6Dense, SixteenTokenTilesStoreOnlyTheirTokens) {
  const int rows = 17, input_size = 512, output_size = 10;
  const Stack matrix(1, output_size, input_size, 341);
  const std::vector<float> x = corpus_test::normal_values(size_t(rows) * input_size, 342);
  std::vector<float> out(size_t(rows + 1) * output_size, kSentinel);
  ASSERT_EQ(run("bailing_q6_matmul_rows_16", output_size, 2, 256, matrix.data(), x.data(), out.data(), input_size,
                output_size, rows),
            0);
  for (int t = 0; t < rows; ++t) {
    for (int o = 0; o < output_size; ++o) {
      const RefDot d = matrix.dot(0, o, x.data() + size_t(t) * input_size);
      ASSERT_NEAR(out[size_t(t) * output_size + o], d.value, 1e-5 * d.magnitude + 1e-5) << t << " " << o;
    }
  }
  for (int o = 0; o < output_size; ++o) EXPECT_EQ(out[size_t(rows) * output_size + o], kSentinel);
}

// Rows of 576 values straddle the 256-value blocks; any multiple of 32 threads.
TEST(BailingQ4k, SubBlockMatvecMatchesTheHostDecode) {
  const int input_size = 576, output_size = 5;
  const Bytes m = weight_test::random_matrix(GgmlType::Q4_K, std::int64_t(input_size) * output_size, 351);
  const std::vector<float> w = weight_test::host_decode(GgmlType::Q4_K, m, std::int64_t(input_size) * output_size);
  const std::vector<float> x = corpus_test::normal_values(input_size, 352);
  const std::vector<double> xd(x.begin(), x.end());
  for (unsigned threads : {256u, 64u, 32u}) {
    std::vector<float> out(output_size + 1, kSentinel);
    ASSERT_EQ(run("bailing_q4k_matvec", output_size + 1, 1, threads, static_cast<const unsigned char*>(m.get()),
                  x.data(), out.data(), input_size, output_size),
              0);
    for (int o = 0; o < output_size; ++o) {
      const RefDot d = weight_test::reference_dot(w, o, input_size, xd.data());
      ASSERT_NEAR(out[o], d.value, 1e-5 * d.magnitude + 1e-6) << threads << " threads, row " << o;
    }
    EXPECT_EQ(out[output_size], kSentinel);
  }
}

}  // namespace
