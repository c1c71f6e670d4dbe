// Bailing group-limited expert routing of a tile of token rows: sigmoid scores,
// ranking by score plus the selection bias, an optional limit to the best
// groups of experts, top_k by ranking, weights from the unbiased scores
// (normalised and scaled), and per-expert lists of the routes assigned to
// each expert for the grouped expert kernels.

#define BAILING_ROUTE_MAX_EXPERTS 256
#define BAILING_ROUTE_MAX_GROUPS 64
#define BAILING_ROUTE_MAX_TOP_K 32

// Block = row, any size; limits of 256 experts, 64 groups and top_k 32 (a
// launch past any of them writes nothing). Selection runs on thread 0 alone,
// scanning in ascending order with strict comparisons, so ties go to the
// lower group and the lower expert. A rank left without an eligible expert
// (top_k above the eligible count, which callers avoid) names expert 0 with
// weight 0, stays out of the total and gets no list entry. Route counts
// count every arrival, even past max_routes, where the list has no room.
extern "C" __global__ void bailing_route_rows(const float* __restrict__ logits, const float* __restrict__ bias,
                                              int* __restrict__ selected, float* __restrict__ weights,
                                              int* __restrict__ expert_counts, int* __restrict__ expert_routes,
                                              int max_routes, int rows, int experts, int top_k, int groups,
                                              int groups_used, int normalize, float weight_scale) {
  const int row = blockIdx.x;
  if (row >= rows || experts > BAILING_ROUTE_MAX_EXPERTS || groups > BAILING_ROUTE_MAX_GROUPS ||
      top_k > BAILING_ROUTE_MAX_TOP_K) {
    return;
  }
  TEMBRISOL_SHARED_ARRAY(float, probability, BAILING_ROUTE_MAX_EXPERTS);
  TEMBRISOL_SHARED_ARRAY(float, ranking, BAILING_ROUTE_MAX_EXPERTS);
  TEMBRISOL_SHARED_ARRAY(float, group_score, BAILING_ROUTE_MAX_GROUPS);
  TEMBRISOL_SHARED_ARRAY(unsigned char, allowed, BAILING_ROUTE_MAX_EXPERTS);
  TEMBRISOL_SHARED_ARRAY(unsigned char, group_kept, BAILING_ROUTE_MAX_GROUPS);
  const float* row_logits = logits + (long long)row * experts;
  for (int e = threadIdx.x; e < experts; e += blockDim.x) {
    const float p = 1.0f / (1.0f + expf(-row_logits[e]));
    probability[e] = p;
    ranking[e] = bias != nullptr ? p + bias[e] : p;
    allowed[e] = 1;
  }
  for (int g = threadIdx.x; g < groups; g += blockDim.x) group_kept[g] = 0;
  __syncthreads();
  if (threadIdx.x != 0) return;

  if (groups > 1 && groups_used > 0 && groups_used < groups && experts % groups == 0) {
    const int span = experts / groups;
    for (int g = 0; g < groups; ++g) {
      float best = BAILING_LOWEST, second = BAILING_LOWEST;
      for (int e = g * span; e < (g + 1) * span; ++e) {
        const float v = ranking[e];
        if (v > best) {
          second = best;
          best = v;
        } else if (v > second) {
          second = v;
        }
      }
      group_score[g] = best + second;
    }
    for (int n = 0; n < groups_used; ++n) {
      int chosen = -1;
      for (int g = 0; g < groups; ++g) {
        if (group_kept[g] != 0) continue;
        if (chosen < 0 || group_score[g] > group_score[chosen]) chosen = g;
      }
      group_kept[chosen] = 1;
    }
    for (int e = 0; e < experts; ++e) allowed[e] = group_kept[e / span];
  }

  int chosen_experts[BAILING_ROUTE_MAX_TOP_K];
  float chosen_weights[BAILING_ROUTE_MAX_TOP_K];
  float total = 0.0f;
  for (int rank = 0; rank < top_k; ++rank) {
    int chosen = -1;
    for (int e = 0; e < experts; ++e) {
      if (allowed[e] == 0) continue;
      if (chosen < 0 || ranking[e] > ranking[chosen]) chosen = e;
    }
    chosen_experts[rank] = chosen;
    if (chosen < 0) {
      chosen_weights[rank] = 0.0f;
      continue;
    }
    allowed[chosen] = 0;  // taken at this rank
    chosen_weights[rank] = probability[chosen];
    total += probability[chosen];
  }
  // Renormalised as the host router does: only with more than one rank, over
  // the sum plus 1e-20, then scaled.
  const bool renormalise = normalize != 0 && top_k > 1;
  const bool listing = expert_counts != nullptr && expert_routes != nullptr;
  for (int rank = 0; rank < top_k; ++rank) {
    const long long at = (long long)row * top_k + rank;
    const int e = chosen_experts[rank];
    selected[at] = e < 0 ? 0 : e;
    const float share = renormalise ? chosen_weights[rank] / (total + 1e-20f) : chosen_weights[rank];
    weights[at] = e < 0 ? 0.0f : share * weight_scale;
    if (listing && e >= 0) {
      const int slot = atomicAdd(&expert_counts[e], 1);
      if (slot < max_routes) expert_routes[(long long)e * max_routes + slot] = (int)at;
    }
  }
}
