// Native CPU forms of the softmax top-k expert routing, one token and a
// chunk of token rows.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"

namespace tembrisol::v2 {
namespace {

// Softmax over the experts into `p`, then top_k greedy picks, ties to the
// lower expert; the chosen weights are renormalised to sum to one. Ranks past
// the expert count choose expert 0 with weight 0 and stay out of the total,
// so they cannot shift the weights of the real picks.
void route_one(const float* logits, int* selected, float* weights, int experts, int top_k, float* p) {
  if (top_k < 1) return;
  float maximum = -FLT_MAX;
  for (int j = 0; j < experts; ++j) maximum = std::fmax(maximum, logits[j]);
  float sum = 0.0f;
  for (int j = 0; j < experts; ++j) {
    p[j] = std::exp(logits[j] - maximum);
    sum += p[j];
  }
  for (int j = 0; j < experts; ++j) p[j] = p[j] / sum;
  float total = 0.0f;
  for (int rank = 0; rank < top_k; ++rank) {
    if (rank >= experts) {
      selected[rank] = 0;
      weights[rank] = 0.0f;
      continue;
    }
    int best = 0;
    float best_value = -1.0f;
    for (int j = 0; j < experts; ++j) {
      if (p[j] > best_value) {
        best_value = p[j];
        best = j;
      }
    }
    selected[rank] = best;
    weights[rank] = best_value;
    total += best_value;
    p[best] = -1.0f;
  }
  // With no experts at all nothing was picked: the zero weights stay zero.
  if (experts < 1) return;
  for (int rank = 0; rank < top_k; ++rank) weights[rank] = weights[rank] / total;
}

}  // namespace

void native_route_topk(const LaunchGeometry*, void** args) {
  const auto* logits = launch_arg<const float*>(args, 0);
  auto* selected = launch_arg<int*>(args, 1);
  auto* weights = launch_arg<float*>(args, 2);
  const int experts = launch_arg<int>(args, 3);
  const int top_k = launch_arg<int>(args, 4);
  float* p = thread_scratch(kScratchRoute, experts > 0 ? static_cast<std::size_t>(experts) : 1);
  route_one(logits, selected, weights, experts, top_k, p);
}

void native_route_topk_rows(const LaunchGeometry*, void** args) {
  const auto* logits = launch_arg<const float*>(args, 0);
  auto* selected = launch_arg<int*>(args, 1);
  auto* weights = launch_arg<float*>(args, 2);
  const int rows = launch_arg<int>(args, 3);
  const int experts = launch_arg<int>(args, 4);
  const int top_k = launch_arg<int>(args, 5);
  if (top_k < 1) return;
  for_each_chunk(rows, [&](std::int64_t begin, std::int64_t end) {
    float* p = thread_scratch(kScratchRouteRows, experts > 0 ? static_cast<std::size_t>(experts) : 1);
    for (std::int64_t r = begin; r < end; ++r) {
      route_one(logits + r * experts, selected + r * top_k, weights + r * top_k, experts, top_k, p);
    }
  }, worth_the_pool(static_cast<std::int64_t>(rows) * experts));
}

}  // namespace tembrisol::v2
