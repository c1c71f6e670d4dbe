// Expert routing kernels, run by name as emulated corpus entries, against a
// double reference of softmax and sigmoid-with-bias routing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "corpus_launch.h"

namespace {

using namespace corpus_test;

// This holds one token's kernel output, sized top_k + 1 so the extra slot can show a write past
// the last rank.
struct Routed {
  std::vector<int> selected;
  std::vector<float> weights;
};

// Ranks by descending value, ties to the lower expert.
std::vector<int> rank_experts(const std::vector<double>& value) {
  std::vector<int> order(value.size());
  std::iota(order.begin(), order.end(), 0);
  // Each value is compared only through the greater-than test, so the order is descending.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return value[a] > value[b]; });
  return order;
}

struct Reference {
  std::vector<int> selected;
  std::vector<double> weights;
};

// The reference takes a softmax over all experts, keeps the top min(top_k, experts), and rescales
// those kept so they sum to 1.
Reference softmax_reference(const float* logits, int experts, int top_k) {
  // The very low starting point means all-negative logits still set the maximum.
  double maximum = -1e300;
  for (int e = 0; e < experts; ++e) maximum = std::max(maximum, static_cast<double>(logits[e]));
  std::vector<double> p(experts);
  double sum = 0.0;
  // Subtracting the maximum keeps every exponent at or below 0, so none overflows.
  for (int e = 0; e < experts; ++e) sum += p[e] = std::exp(logits[e] - maximum);
  for (double& v : p) v /= sum;
  const std::vector<int> order = rank_experts(p);
  Reference r;
  double total = 0.0;
  for (int k = 0; k < std::min(top_k, experts); ++k) {
    r.selected.push_back(order[k]);
    r.weights.push_back(p[order[k]]);
    total += p[order[k]];
  }
  for (double& w : r.weights) w /= total;
  return r;
}

// Ranking uses the score plus the optional bias, but the weights use the unbiased score alone.
Reference sigmoid_reference(const float* logits, const float* bias, int experts, int top_k, bool normalize,
                            double scale) {
  std::vector<double> score(experts), ranking(experts);
  for (int e = 0; e < experts; ++e) {
    score[e] = 1.0 / (1.0 + std::exp(-static_cast<double>(logits[e])));
    ranking[e] = score[e] + (bias != nullptr ? bias[e] : 0.0);
  }
  const std::vector<int> order = rank_experts(ranking);
  Reference r;
  double total = 0.0;
  for (int k = 0; k < std::min(top_k, experts); ++k) {
    r.selected.push_back(order[k]);
    r.weights.push_back(score[order[k]]);
    total += score[order[k]];
  }
  // Normalized weights sum to scale, and unnormalized ones are each score * scale. A zero total
  // falls back to plain scaling, so it never divides by zero.
  for (double& w : r.weights) w *= normalize && total > 0.0 ? scale / total : scale;
  return r;
}

// Real ranks equal the reference; ranks past the expert count name expert 0
// with weight 0.
void expect_routed(const int* selected, const float* weights, const Reference& want, int top_k, const char* what) {
  // Ranks the reference did not fill must name expert 0 with weight 0.
  for (int k = 0; k < top_k; ++k) {
    if (k < static_cast<int>(want.selected.size())) {
      EXPECT_EQ(selected[k], want.selected[k]) << what << " rank " << k;
      EXPECT_NEAR(weights[k], want.weights[k], 2e-6 * (1.0 + std::fabs(want.weights[k]))) << what << " rank " << k;
    } else {
      EXPECT_EQ(selected[k], 0) << what << " rank " << k;
      EXPECT_EQ(weights[k], 0.0f) << what << " rank " << k;
    }
  }
}

Routed run_softmax(const std::vector<float>& logits, int experts, int top_k, unsigned threads = 256) {
  // Every slot starts at -7, so any unwritten rank, or a write to the spare slot, is visible.
  Routed r{std::vector<int>(top_k + 1, -7), std::vector<float>(top_k + 1, -7.0f)};
  const float* l = logits.data();
  int* s = r.selected.data();
  float* w = r.weights.data();
  int e = experts, k = top_k;
  void* args[] = {&l, &s, &w, &e, &k};
  EXPECT_EQ(launch_emulated("route_topk", 1, 1, threads, static_cast<unsigned>(experts) * 4, args), 0);
  // The spare slot at index top_k must keep its fill value.
  EXPECT_EQ(r.selected[top_k], -7);  // nothing past top_k
  return r;
}

Routed run_sigmoid(const std::vector<float>& logits, const float* bias, int experts, int top_k, int normalize,
                   float scale) {
  Routed r{std::vector<int>(top_k + 1, -7), std::vector<float>(top_k + 1, -7.0f)};
  const float* l = logits.data();
  int* s = r.selected.data();
  float* w = r.weights.data();
  int e = experts, k = top_k, n = normalize;
  float sc = scale;
  void* args[] = {&l, &bias, &s, &w, &e, &k, &n, &sc};
  EXPECT_EQ(launch_emulated("route_topk_sigmoid_bias", 1, 1, 256, static_cast<unsigned>(experts) * 8, args), 0);
  EXPECT_EQ(r.selected[top_k], -7);
  return r;
}

TEST(RoutingKernels, SoftmaxSelectsTheLargestAndRenormalises) {
  struct Case {
    int experts, top_k;
    unsigned threads;
  };
  // 300 experts: more than one per thread; 64 threads: a narrower block.
  for (const Case c : {Case{8, 2, 256}, Case{64, 8, 256}, Case{300, 10, 256}, Case{128, 4, 64}, Case{16, 16, 256}}) {
    std::vector<float> logits = normal_values(c.experts, 10 + c.experts, 3.0f);
    // A fixed offset of -40 keeps every logit below zero.
    for (float& v : logits) v -= 40.0f;  // all negative: the maximum must come from the logits
    const Routed r = run_softmax(logits, c.experts, c.top_k, c.threads);
    expect_routed(r.selected.data(), r.weights.data(), softmax_reference(logits.data(), c.experts, c.top_k), c.top_k,
                  "softmax");
    // A constant shift changes nothing but rounding.
    std::vector<float> shifted = logits;
    // Softmax is unchanged by adding a constant, so the selection must match exactly and the
    // weights to within rounding.
    for (float& v : shifted) v += 25.0f;
    const Routed s = run_softmax(shifted, c.experts, c.top_k, c.threads);
    EXPECT_EQ(s.selected, r.selected);
    for (int k = 0; k < c.top_k; ++k) EXPECT_NEAR(s.weights[k], r.weights[k], 1e-6);
  }
}

TEST(RoutingKernels, TiesGoToTheLowerExpertAndExtraRanksWeighNothing) {
  // Experts 1, 3 and 5 tie at 2.0. Ties go lower first, so they are picked in that order, each
  // with weight 1/3 after renormalising.
  std::vector<float> logits = {0.5f, 2.0f, 1.0f, 2.0f, -1.0f, 2.0f};
  const Routed r = run_softmax(logits, 6, 3);
  EXPECT_EQ(r.selected, (std::vector<int>{1, 3, 5, -7}));
  EXPECT_NEAR(r.weights[0], 1.0f / 3.0f, 1e-7);

  // More ranks than experts: every expert once, in order, then weight-0 ranks
  // that leave the total alone (the weights still sum to one).
  for (int top_k : {7, 9}) {
    const Routed over = run_softmax(logits, 6, top_k);
    const Reference want = softmax_reference(logits.data(), 6, top_k);
    expect_routed(over.selected.data(), over.weights.data(), want, top_k, "over");
    double sum = 0.0;
    for (int k = 0; k < top_k; ++k) sum += over.weights[k];
    EXPECT_NEAR(sum, 1.0, 1e-6);
    // The sigmoid kernel with normalization and scale 2.5 must fill its extra ranks the same way.
    const Routed sig = run_sigmoid(logits, nullptr, 6, top_k, 1, 2.5f);
    expect_routed(sig.selected.data(), sig.weights.data(), sigmoid_reference(logits.data(), nullptr, 6, top_k, true, 2.5),
                  top_k, "sigmoid over");
  }
  // Without normalization, the sigmoid kernel also breaks the three-way tie by index.
  const Routed sig = run_sigmoid(logits, nullptr, 6, 3, 0, 1.0f);
  EXPECT_EQ(sig.selected, (std::vector<int>{1, 3, 5, -7}));
}

TEST(RoutingKernels, SigmoidBiasSteersTheChoiceButNotTheWeights) {
  const int experts = 40;
  const std::vector<float> logits = normal_values(experts, 3, 2.0f);
  std::vector<float> bias(experts, 0.0f);
  // The expert with the lowest logit gets bias 5. Every score lies in (0,1), so that bias puts it
  // first whatever the other logits are.
  const int weakest = static_cast<int>(std::min_element(logits.begin(), logits.end()) - logits.begin());
  bias[weakest] = 5.0f;
  struct Case {
    const float* bias;
    int normalize;
    float scale;
  };
  for (const Case c : {Case{bias.data(), 1, 2.5f}, Case{bias.data(), 0, 1.0f}, Case{bias.data(), 0, 2.5f},
                       Case{nullptr, 1, 1.0f}, Case{nullptr, 0, 0.5f}}) {
    const Routed r = run_sigmoid(logits, c.bias, experts, 6, c.normalize, c.scale);
    const Reference want = sigmoid_reference(logits.data(), c.bias, experts, 6, c.normalize != 0, c.scale);
    expect_routed(r.selected.data(), r.weights.data(), want, 6, "sigmoid");
    if (c.bias != nullptr) {
      EXPECT_EQ(r.selected[0], weakest);
      const double unbiased = 1.0 / (1.0 + std::exp(-static_cast<double>(logits[weakest])));
      double total = 0.0;
      for (int k = 0; k < 6; ++k) total += 1.0 / (1.0 + std::exp(-static_cast<double>(logits[r.selected[k]])));
      // The weakest expert's weight is its unbiased sigmoid score times scale, divided by the
      // unbiased total of the six chosen when normalizing.
      EXPECT_NEAR(r.weights[0], unbiased * c.scale / (c.normalize ? total : 1.0), 1e-6);
    }
    if (c.normalize) {
      double sum = 0.0;
      for (int k = 0; k < 6; ++k) sum += r.weights[k];
      // With normalization, the six weights sum to the scale.
      EXPECT_NEAR(sum, c.scale, 1e-5);
    }
  }
}

TEST(RoutingKernels, RowsFormsRouteEachTokenAsTheOneTokenKernels) {
  const int rows = 5, experts = 24, top_k = 4;
  const std::vector<float> logits = normal_values(rows * experts, 8, 2.0f);
  const std::vector<float> bias = normal_values(experts, 9, 0.3f);
  // Form 0 is the softmax rows kernel, and form 1 is the sigmoid-with-bias rows kernel with
  // normalization and scale 1.5.
  for (int form = 0; form < 2; ++form) {
    std::vector<int> selected(rows * top_k + 1, -7);
    std::vector<float> weights(rows * top_k + 1, -7.0f);
    const float* l = logits.data();
    const float* b = bias.data();
    int* s = selected.data();
    float* w = weights.data();
    int r = rows, e = experts, k = top_k, normalize = 1;
    float scale = 1.5f;
    // Two more blocks than rows: they return without writing.
    if (form == 0) {
      void* args[] = {&l, &s, &w, &r, &e, &k};
      // Each block routes one row, using the same per-expert sizing as the single-token softmax
      // launch.
      ASSERT_EQ(launch_emulated("route_topk_rows", rows + 2, 1, 256, experts * 4, args), 0);
    } else {
      void* args[] = {&l, &b, &s, &w, &r, &e, &k, &normalize, &scale};
      ASSERT_EQ(launch_emulated("route_topk_sigmoid_bias_rows", rows + 2, 1, 256, experts * 8, args), 0);
    }
    // Nothing is written past the rows * top_k results.
    EXPECT_EQ(selected[rows * top_k], -7);
    for (int row = 0; row < rows; ++row) {
      const std::vector<float> one(logits.begin() + row * experts, logits.begin() + (row + 1) * experts);
      const Routed single = form == 0 ? run_softmax(one, experts, top_k) : run_sigmoid(one, b, experts, top_k, 1, 1.5f);
      for (int rank = 0; rank < top_k; ++rank) {
        EXPECT_EQ(selected[row * top_k + rank], single.selected[rank]) << form << " row " << row;
        // Each row must match the one-token kernel bit for bit, selection and weight alike.
        EXPECT_EQ(weights[row * top_k + rank], single.weights[rank]) << form << " row " << row;
      }
    }
  }
}

}  // namespace
