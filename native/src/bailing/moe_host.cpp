/*
 * Runs the mixture-of-experts feed-forward on the host. bailing_route_host turns router logits
 * into sigmoid probabilities, optionally limits the choice to the best expert groups, and picks
 * top_k experts with their weights. The token form computes the chosen experts' SwiGLU in two
 * product teams, joined by the shared expert's products. The rows form groups rows by expert so
 * that each expert's weights serve all of its rows: it gathers the rows, runs the expert and
 * scatters weighted results back. Experts live in stacked tensors addressed through expert_view.
 * The shared expert, when present, is added without a weight.
 */
#include "bailing/moe_host.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "backend/cpu/override_vector.h"
#include "bailing/profile.h"
#include "bailing/tembrisol_v2_bailing.h"
#include "bailing/weight_rows.h"

namespace tembrisol::v2 {

namespace {

// The first expert of a stacked tensor whose experts hold `rows` rows of
// `width` values each.
BailingWeightView expert_view(const BailingWeightView& stack, uint64_t e, uint64_t rows, uint64_t width) {
  // Expert e starts e * rows rows into the stack; bailing_row_bytes gives the byte size of one row
  // of `width` values in the stack's type.
  return {stack.data + e * rows * bailing_row_bytes(stack.type, width), stack.type};
}

void shared_expert_rows(const float* x, uint64_t count, const BailingLayer& layer, const BailingGeometry& g,
                        float* out) {
  const uint64_t width = g.shared_ffn_length;
  std::vector<float> gate(count * width), up(count * width), act(count * width), down(count * g.hidden);
  bailing_matmul_rows_host(layer.ffn_gate_shexp, x, count, g.hidden, width, gate.data());
  bailing_matmul_rows_host(layer.ffn_up_shexp, x, count, g.hidden, width, up.data());
  bailing_swiglu_host(gate.data(), up.data(), count * width, layer.shared_swiglu_limit, act.data());
  bailing_matmul_rows_host(layer.ffn_down_shexp, act.data(), count, width, g.hidden, down.data());
  // Adds onto out, so out must already hold the routed sum.
  for (uint64_t i = 0; i < count * g.hidden; ++i) out[i] += down[i];
}

}  // namespace

void bailing_swiglu_host(const float* gate, const float* up, uint64_t n, float limit, float* out) {
  for (uint64_t i = 0; i < n; ++i) {
    float gv = gate[i], uv = up[i];
    // A limit at or below zero disables clamping. Otherwise gate and up are clamped to [-limit,
    // limit] before silu(gate) * up; for example, with limit 7, a gate of 10 becomes 7.
    if (limit > 0.0f) {
      gv = std::fmin(std::fmax(gv, -limit), limit);
      uv = std::fmin(std::fmax(uv, -limit), limit);
    }
    out[i] = gv / (1.0f + std::exp(-gv)) * uv;
  }
}

void bailing_route_host(const float* logits, const float* bias, uint64_t experts, uint64_t top_k, uint64_t groups,
                        uint64_t groups_used, float weight_scale, bool normalize, int32_t* ids, float* weights) {
  std::vector<float> probability(experts), ranking(experts);
  for (uint64_t e = 0; e < experts; ++e) {
    probability[e] = 1.0f / (1.0f + std::exp(-logits[e]));
    // The bias affects only the ranking; the returned weights use the unbiased sigmoid
    // probability.
    ranking[e] = probability[e] + (bias != nullptr ? bias[e] : 0.0f);
  }
  std::vector<uint8_t> allowed(experts, 1);
  // Group limiting applies only when the groups divide the experts evenly and groups_used lies
  // strictly between 0 and groups; otherwise every expert stays allowed.
  if (groups > 1 && groups_used > 0 && groups_used < groups && experts % groups == 0) {
    const uint64_t span = experts / groups;
    std::vector<float> score(groups);
    for (uint64_t grp = 0; grp < groups; ++grp) {
      float best = -INFINITY, second = -INFINITY;
      for (uint64_t e = grp * span; e < (grp + 1) * span; ++e) {
        if (ranking[e] > best) {
          second = best;
          best = ranking[e];
        } else if (ranking[e] > second) {
          second = ranking[e];
        }
      }
      // A group scores the sum of its two best rankings; for example, 0.9, 0.2 and 0.7 give 1.6. A
      // one-expert group scores -inf because second stays -inf.
      score[grp] = best + second;
    }
    // The groups_used best scores survive; a tie keeps the lower index. A
    // scan rather than a sort, so that NaN scores cannot upset an ordering.
    std::vector<uint8_t> kept(groups, 0);
    for (uint64_t n = 0; n < groups_used; ++n) {
      uint64_t pick = groups;
      for (uint64_t grp = 0; grp < groups; ++grp) {
        if (kept[grp]) continue;
        // The strict > keeps the earlier group on equal scores.
        if (pick == groups || score[grp] > score[pick]) pick = grp;
      }
      kept[pick] = 1;
    }
    // Each expert inherits its group's mark; for example, with span 8, expert 19 falls in group 2.
    for (uint64_t e = 0; e < experts; ++e) allowed[e] = kept[e / span];
  }
  // Allowed before not allowed, then ranking descending, then id ascending.
  auto before = [&](uint64_t a, uint64_t b) {
    if (allowed[a] != allowed[b]) return allowed[a] > allowed[b];
    if (ranking[a] != ranking[b]) return ranking[a] > ranking[b];
    return a < b;
  };
  std::vector<uint8_t> taken(experts, 0);
  float sum = 0.0f;
  // Each rank rescans all experts not yet taken. Disallowed experts are picked only after every
  // allowed one has been taken.
  for (uint64_t i = 0; i < top_k; ++i) {
    uint64_t pick = experts;
    for (uint64_t e = 0; e < experts; ++e) {
      if (taken[e]) continue;
      if (pick == experts || before(e, pick)) pick = e;
    }
    taken[pick] = 1;
    ids[i] = static_cast<int32_t>(pick);
    weights[i] = probability[pick];
    sum += weights[i];
  }
  // Normalisation needs more than one pick; the 1e-20 keeps a zero sum from dividing by zero. For
  // example, 0.6 and 0.2 become 0.75 and 0.25.
  if (normalize && top_k > 1) {
    for (uint64_t i = 0; i < top_k; ++i) weights[i] /= sum + 1e-20f;
  }
  // The scale applies whether or not the weights were normalised; for example, 0.75 with a scale
  // of 2.5 becomes 1.875.
  for (uint64_t i = 0; i < top_k; ++i) weights[i] *= weight_scale;
}

bool bailing_has_shared_expert(const BailingLayer& layer, const BailingGeometry& g) noexcept {
  return layer.ffn_gate_shexp.data != nullptr && layer.ffn_up_shexp.data != nullptr &&
         layer.ffn_down_shexp.data != nullptr && g.shared_ffn_length > 0;
}

void bailing_moe_token_host(const float* x, const BailingLayer& layer, const BailingGeometry& g, float* out) {
  const uint64_t k = g.top_k, width = g.expert_ffn_length, hidden = g.hidden;
  std::vector<int32_t> ids(k);
  std::vector<float> weights(k);
  {
    BailingProfileTimer timer(BailingBucket::MoeRouting);
    std::vector<float> logits(g.expert_count);
    bailing_matvec_host(layer.ffn_gate_inp, x, hidden, g.expert_count, logits.data());
    bailing_route_host(logits.data(), layer.exp_probs_b, g.expert_count, k, g.group_count, g.groups_used,
                       g.routed_scale, g.normalize_top_k != 0, ids.data(), weights.data());
  }
  // The chosen experts' gate and up products, then their down products, one
  // team each; the shared expert's products join the same two teams.
  const bool shared = bailing_has_shared_expert(layer, g);
  const uint64_t sw = shared ? g.shared_ffn_length : 0;
  const double start = bailing_profile_enabled() ? bailing_profile_now() : -1.0;
  // gate_up holds all k gate rows first and then all k up rows, so swiglu reads its two halves as
  // parallel arrays.
  std::vector<float> gate_up(2 * k * width), act(k * width), downs(k * hidden);
  std::vector<float> shared_gate_up(2 * sw), shared_act(sw), shared_down(shared ? hidden : 0);
  std::vector<BailingProduct> products;
  products.reserve(2 * k + 2);
  for (uint64_t j = 0; j < k; ++j) {
    const uint64_t e = static_cast<uint64_t>(ids[j]);
    products.push_back(bailing_product(expert_view(layer.ffn_gate_exps, e, width, hidden), x, hidden, width,
                                       gate_up.data() + j * width));
    products.push_back(bailing_product(expert_view(layer.ffn_up_exps, e, width, hidden), x, hidden, width,
                                       gate_up.data() + (k + j) * width));
  }
  if (shared) {
    products.push_back(bailing_product(layer.ffn_gate_shexp, x, hidden, sw, shared_gate_up.data()));
    products.push_back(bailing_product(layer.ffn_up_shexp, x, hidden, sw, shared_gate_up.data() + sw));
  }
  // First team: 2k routed gate and up products, plus the shared expert's two products.
  bailing_products_host(products.data(), products.size());
  bailing_swiglu_host(gate_up.data(), gate_up.data() + k * width, k * width, layer.routed_swiglu_limit, act.data());
  if (shared) {
    bailing_swiglu_host(shared_gate_up.data(), shared_gate_up.data() + sw, sw, layer.shared_swiglu_limit,
                        shared_act.data());
  }
  // The down products read act, so they can only start after both swiglu calls.
  products.clear();
  for (uint64_t j = 0; j < k; ++j) {
    products.push_back(bailing_product(expert_view(layer.ffn_down_exps, static_cast<uint64_t>(ids[j]), hidden, width),
                                       act.data() + j * width, width, hidden, downs.data() + j * hidden));
  }
  if (shared) products.push_back(bailing_product(layer.ffn_down_shexp, shared_act.data(), sw, hidden, shared_down.data()));
  bailing_products_host(products.data(), products.size());
  // out[r] = the ranks' weighted down rows added in rank order, then the
  // shared expert's row.
  std::fill(out, out + hidden, 0.0f);
  // Routed rows are added in rank order, scaled by their router weights.
  for (uint64_t j = 0; j < k; ++j) accumulate_scaled(out, downs.data() + j * hidden, weights[j], static_cast<int>(hidden));
  if (shared) {
    for (uint64_t r = 0; r < hidden; ++r) out[r] += shared_down[r];
  }
  if (start >= 0.0) {
    // One pair of teams served both: the time is split by the weights each read.
    const double seconds = bailing_profile_now() - start;
    // Each expert reads three width-by-hidden matrices. For example, with k 8, width 512 and sw
    // 1024, routed takes 4096/(4096+1024), which is 80 percent.
    const double routed = 3.0 * static_cast<double>(k) * width * hidden, in_shared = 3.0 * static_cast<double>(sw) * hidden;
    bailing_profile_seconds(BailingBucket::MoeExpertMatmuls) += seconds * routed / (routed + in_shared);
    if (shared) bailing_profile_seconds(BailingBucket::MoeShared) += seconds * in_shared / (routed + in_shared);
  }
}

void bailing_moe_rows_host(const float* x, uint64_t count, const BailingLayer& layer, const BailingGeometry& g,
                           float* out) {
  const uint64_t k = g.top_k, width = g.expert_ffn_length, hidden = g.hidden;
  std::vector<int32_t> ids(count * k);
  std::vector<float> weights(count * k);
  {
    BailingProfileTimer timer(BailingBucket::MoeRouting);
    std::vector<float> logits(count * g.expert_count);
    bailing_matmul_rows_host(layer.ffn_gate_inp, x, count, hidden, g.expert_count, logits.data());
    for (uint64_t t = 0; t < count; ++t) {
      bailing_route_host(logits.data() + t * g.expert_count, layer.exp_probs_b, g.expert_count, k, g.group_count,
                         g.groups_used, g.routed_scale, g.normalize_top_k != 0, ids.data() + t * k,
                         weights.data() + t * k);
    }
  }
  // out starts at zero because the scatter below adds into it.
  std::memset(out, 0, count * hidden * sizeof(float));
  struct Route {
    uint64_t row;
    float weight;
  };
  // lists[e] holds the rows routed to expert e, with their weights, in row order.
  std::vector<std::vector<Route>> lists(g.expert_count);
  for (uint64_t t = 0; t < count; ++t) {
    for (uint64_t j = 0; j < k; ++j) lists[static_cast<uint64_t>(ids[t * k + j])].push_back({t, weights[t * k + j]});
  }
  std::vector<float> block, gate, up, act, down;
  for (uint64_t e = 0; e < g.expert_count; ++e) {
    const std::vector<Route>& list = lists[e];
    // An expert no row chose is skipped, so its weights are never read.
    if (list.empty()) continue;
    const uint64_t n = list.size();
    {
      BailingProfileTimer timer(BailingBucket::MoeGatherScatter);
      block.resize(n * hidden);
      for (uint64_t i = 0; i < n; ++i) std::memcpy(&block[i * hidden], x + list[i].row * hidden, hidden * sizeof(float));
    }
    {
      BailingProfileTimer timer(BailingBucket::MoeExpertMatmuls);
      gate.resize(n * width);
      up.resize(n * width);
      act.resize(n * width);
      down.resize(n * hidden);
      bailing_matmul_rows_host(expert_view(layer.ffn_gate_exps, e, width, hidden), block.data(), n, hidden, width,
                               gate.data());
      bailing_matmul_rows_host(expert_view(layer.ffn_up_exps, e, width, hidden), block.data(), n, hidden, width,
                               up.data());
      bailing_swiglu_host(gate.data(), up.data(), n * width, layer.routed_swiglu_limit, act.data());
      bailing_matmul_rows_host(expert_view(layer.ffn_down_exps, e, hidden, width), act.data(), n, width, hidden,
                               down.data());
    }
    BailingProfileTimer timer(BailingBucket::MoeGatherScatter);
    // Each row receives its experts' contributions in expert index order, not in rank order as in
    // the token form.
    for (uint64_t i = 0; i < n; ++i) {
      float* row = out + list[i].row * hidden;
      const float* d = &down[i * hidden];
      for (uint64_t c = 0; c < hidden; ++c) row[c] += list[i].weight * d[c];
    }
  }
  // The shared expert is added after all routed contributions.
  if (bailing_has_shared_expert(layer, g)) {
    BailingProfileTimer timer(BailingBucket::MoeShared);
    shared_expert_rows(x, count, layer, g, out);
  }
}

}  // namespace tembrisol::v2
