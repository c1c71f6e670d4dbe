/*
 * Host routing for DeepSeek4's mixture of experts: each expert's score is sqrt(softplus(logit));
 * optionally the top k are chosen by score plus bias; the chosen scores are normalised into
 * weights. It also provides SwiGLU over a vector and a top-k mask. Selection uses thread_local
 * scratch vectors kept across calls, so repeated routing allocates only when the expert count
 * grows.
 */
#include "deepseek4/routing_ops.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <vector>

namespace tembrisol::v2 {

namespace {

// Higher value first, equal values by lower index; NaN after every number
// (the order must stay strict for the library's sorts).
struct BestFirst {
  const float* values;
  bool operator()(uint32_t a, uint32_t b) const {
    const float va = values[a], vb = values[b];
    const bool na = std::isnan(va), nb = std::isnan(vb);
    // A NaN sorts after every number, keeping the ordering strict.
    if (na != nb) return nb;
    if (!na && va != vb) return va > vb;
    return a < b;
  }
};

// Scratch of the calling thread, kept between calls (the router runs at
// every layer of every token).
template <typename T>
std::vector<T>& scratch(std::vector<T>& v, uint64_t n) {
  // Scratch only grows, so a later call with fewer experts reuses the larger buffer.
  if (v.size() < n) v.resize(n);
  return v;
}
thread_local std::vector<float> t_score, t_biased;
thread_local std::vector<uint32_t> t_order;

}  // namespace

void deepseek4_router_host(const float* logits, const float* bias, uint64_t experts, uint64_t k,
                           float route_scale, float min_denominator, bool select, int32_t* ids,
                           float* weights) {
  float* score = scratch(t_score, experts).data();
  for (uint64_t e = 0; e < experts; ++e) {
    const float x = logits[e];
    // Above 20, log1p(exp(x)) equals x in float, and skipping exp avoids overflow for large x.
    const float softplus = x > 20.0f ? x : std::log1p(std::exp(x));
    score[e] = std::sqrt(softplus);
  }
  if (select) {
    float* biased = scratch(t_biased, experts).data();
    // Bias affects only the choice; the weights below use the unbiased score.
    for (uint64_t e = 0; e < experts; ++e) biased[e] = score[e] + (bias != nullptr ? bias[e] : 0.0f);
    uint32_t* order = scratch(t_order, experts).data();
    std::iota(order, order + experts, 0u);
    std::partial_sort(order, order + k, order + experts, BestFirst{biased});
    for (uint64_t j = 0; j < k; ++j) ids[j] = static_cast<int32_t>(order[j]);
  }
  // Without select, ids must already hold the caller's k choices.
  float sum = 0.0f;
  for (uint64_t j = 0; j < k; ++j) {
    weights[j] = score[static_cast<uint64_t>(ids[j])];
    sum += weights[j];
  }
  // The floor keeps tiny sums from inflating the weights, e.g. sum 0.2 with min_denominator 1
  // divides by 1.
  const float denominator = std::max(min_denominator, sum);
  for (uint64_t j = 0; j < k; ++j) weights[j] = weights[j] / denominator * route_scale;
}

void deepseek4_swiglu_host(const float* gate, const float* up, uint64_t count, float limit,
                           float* output) {
  for (uint64_t i = 0; i < count; ++i) output[i] = deepseek4_swiglu_value(gate[i], up[i], limit);
}

void mark_top_k(const float* scores, uint64_t n, uint64_t k, uint8_t* mask) {
  // k at least n marks everything.
  if (k >= n) {
    std::memset(mask, 1, n);
    return;
  }
  std::memset(mask, 0, n);
  if (k == 0) return;
  uint32_t* order = scratch(t_order, n).data();
  std::iota(order, order + n, 0u);
  // Places the k best first, in no particular order, which is enough for a mask.
  std::nth_element(order, order + (k - 1), order + n, BestFirst{scores});
  for (uint64_t j = 0; j < k; ++j) mask[order[j]] = 1;
}

}  // namespace tembrisol::v2
