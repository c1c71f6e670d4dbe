// The Bailing router and experts on the host: grouped routing, weights, the
// clamped SwiGLU, per-type expert offsets, and the token and block forms.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "bailing/moe_host.h"
#include "bailing/tembrisol_v2_bailing.h"
#include "bailing/weight_rows.h"
#include "bailing_test_support.h"
#include "support/tiny_model.h"

namespace tv2 = tembrisol::v2;
using namespace tembrisol::test;

namespace {

// Logits whose sigmoid is the wanted probability.
std::vector<float> logits_for(const std::vector<float>& probabilities) {
  std::vector<float> l;
  for (float p : probabilities) l.push_back(std::log(p / (1.0f - p)));
  return l;
}

struct Route {
  std::vector<int32_t> ids;
  std::vector<float> weights;
};

Route route(const std::vector<float>& logits, const std::vector<float>& bias, uint64_t top_k, uint64_t groups,
            uint64_t used, float scale = 1.0f, bool normalize = true) {
  Route r{std::vector<int32_t>(top_k), std::vector<float>(top_k)};
  tv2::bailing_route_host(logits.data(), bias.empty() ? nullptr : bias.data(), logits.size(), top_k, groups, used,
                          scale, normalize, r.ids.data(), r.weights.data());
  return r;
}

float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

}  // namespace

TEST(BailingRouter, GroupLimitKeepsTheBestPairs) {
  // 16 experts in 4 groups of 4, 2 groups kept. Expert 0 has the highest
  // score, but its group's two best sum lowest: it is dropped with its group.
  std::vector<float> p(16, 0.1f);
  p[0] = 0.95f;                    // group 0: 0.95 + 0.1
  p[5] = 0.6f, p[6] = 0.6f;        // group 1: 1.2
  p[9] = 0.7f, p[10] = 0.45f;      // group 2: 1.15
  p[13] = 0.8f, p[14] = 0.45f;     // group 3: 1.25
  const Route r = route(logits_for(p), {}, 4, 4, 2);
  EXPECT_EQ(r.ids, (std::vector<int32_t>{13, 5, 6, 14}));

  // Without the group limit (all groups kept, or groups that do not divide
  // the experts) expert 0 leads.
  EXPECT_EQ(route(logits_for(p), {}, 2, 4, 4).ids, (std::vector<int32_t>{0, 13}));
  EXPECT_EQ(route(logits_for(p), {}, 2, 3, 1).ids, (std::vector<int32_t>{0, 13}));
}

TEST(BailingRouter, WeightsTiesAndBias) {
  const std::vector<float> p = {0.2f, 0.6f, 0.6f, 0.3f};
  // Equal rankings: the lower id first.
  Route r = route(logits_for(p), {}, 2, 1, 0, 2.5f);
  EXPECT_EQ(r.ids, (std::vector<int32_t>{1, 2}));
  EXPECT_NEAR(r.weights[0], 1.25f, 1e-6);
  // top_k 1 with normalisation: the probability times the scale.
  r = route(logits_for(p), {}, 1, 1, 0, 2.5f);
  EXPECT_NEAR(r.weights[0], sigmoid(logits_for(p)[1]) * 2.5f, 1e-6);
  // A bias lifts expert 0 into the choice but not into its weight.
  r = route(logits_for(p), {0.5f, 0.0f, 0.0f, 0.0f}, 2, 1, 0, 1.0f, false);
  EXPECT_EQ(r.ids, (std::vector<int32_t>{0, 1}));
  EXPECT_NEAR(r.weights[0], 0.2f, 1e-6);
  EXPECT_NEAR(r.weights[1], 0.6f, 1e-6);
}

TEST(BailingRouter, SwigluClamp) {
  const float gate[3] = {50.0f, -1.0f, 2.0f}, up[3] = {-20.0f, 3.0f, 0.5f};
  float out[3];
  tv2::bailing_swiglu_host(gate, up, 3, 10.0f, out);
  EXPECT_FLOAT_EQ(out[0], 10.0f / (1.0f + std::exp(-10.0f)) * -10.0f);
  EXPECT_FLOAT_EQ(out[1], -1.0f / (1.0f + std::exp(1.0f)) * 3.0f);
  for (float limit : {0.0f, -1.0f}) {
    tv2::bailing_swiglu_host(gate, up, 3, limit, out);
    EXPECT_FLOAT_EQ(out[0], 50.0f / (1.0f + std::exp(-50.0f)) * -20.0f) << limit;
  }
}

TEST(BailingMoe, ExpertsOfMixedTypesAndBothForms) {
  // Gate experts in Q4_K, up in Q6_K, down in F32: each tensor finds expert e
  // at its own row size.
  tv2::BailingGeometry g;
  g.hidden = 256;
  // Wide enough that the token form's gate/up items run on a team (the tiny
  // models take the calling thread).
  g.expert_ffn_length = 64;
  g.shared_ffn_length = 64;
  g.expert_count = 4;
  g.top_k = 2;
  g.group_count = 1;
  g.routed_scale = 1.5f;
  const uint64_t H = g.hidden, F = g.expert_ffn_length, E = g.expert_count;
  auto make = [](const std::string& name, uint64_t n, uint32_t type, float spread) {
    return tiny_encode(tiny_values(name, n, 0.0f, spread, 7), type);
  };
  const auto router = make("router", H * E, 0, 0.2f), gate = make("gate", H * F * E, 12, 0.1f);
  const auto up = make("up", H * F * E, 14, 0.1f), down = make("down", F * H * E, 0, 0.2f);
  const auto sg = make("sg", H * F, 1, 0.1f), su = make("su", H * F, 1, 0.1f), sd = make("sd", F * H, 1, 0.2f);
  tv2::BailingLayer layer;
  layer.has_experts = 1;
  layer.routed_swiglu_limit = 0.5f;
  layer.ffn_gate_inp = {router.data(), tv2::GgmlType::F32};
  layer.ffn_gate_exps = {gate.data(), tv2::GgmlType::Q4_K};
  layer.ffn_up_exps = {up.data(), tv2::GgmlType::Q6_K};
  layer.ffn_down_exps = {down.data(), tv2::GgmlType::F32};
  layer.ffn_gate_shexp = {sg.data(), tv2::GgmlType::F16};
  layer.ffn_up_shexp = {su.data(), tv2::GgmlType::F16};
  layer.ffn_down_shexp = {sd.data(), tv2::GgmlType::F16};
  const uint64_t rows = 5;
  const std::vector<float> x = tiny_values("x", rows * H, 0.0f, 1.0f, 9);

  // A plain double computation from whole decoded matrices.
  auto decoded = [](const tv2::BailingWeightView& v, uint64_t width, uint64_t count) {
    std::vector<float> m(width * count);
    tv2::bailing_dequantize_rows(v, width, count, m.data());
    return m;
  };
  const auto wr = decoded(layer.ffn_gate_inp, H, E), wg = decoded(layer.ffn_gate_exps, H, F * E);
  const auto wu = decoded(layer.ffn_up_exps, H, F * E), wd = decoded(layer.ffn_down_exps, F, H * E);
  const auto wsg = decoded(layer.ffn_gate_shexp, H, F), wsu = decoded(layer.ffn_up_shexp, H, F);
  const auto wsd = decoded(layer.ffn_down_shexp, F, H);
  auto dot = [](const float* a, const float* b, uint64_t n) {
    double s = 0.0;
    for (uint64_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
  };
  auto act = [](double gv, double uv, double limit) {
    if (limit > 0) gv = std::clamp(gv, -limit, limit), uv = std::clamp(uv, -limit, limit);
    return gv / (1.0 + std::exp(-gv)) * uv;
  };
  std::vector<double> want(rows * H, 0.0);
  for (uint64_t t = 0; t < rows; ++t) {
    const float* xt = x.data() + t * H;
    std::vector<float> logits(E);
    for (uint64_t e = 0; e < E; ++e) logits[e] = static_cast<float>(dot(wr.data() + e * H, xt, H));
    const Route r = route(logits, {}, 2, 1, 0, 1.5f);
    for (int j = 0; j < 2; ++j) {
      const uint64_t e = static_cast<uint64_t>(r.ids[j]);
      std::vector<float> a(F);
      for (uint64_t f = 0; f < F; ++f) {
        a[f] = static_cast<float>(act(dot(wg.data() + (e * F + f) * H, xt, H), dot(wu.data() + (e * F + f) * H, xt, H),
                                      0.5));
      }
      for (uint64_t c = 0; c < H; ++c) want[t * H + c] += r.weights[j] * dot(wd.data() + (e * H + c) * F, a.data(), F);
    }
    std::vector<float> s(F);
    for (uint64_t f = 0; f < F; ++f) {
      s[f] = static_cast<float>(act(dot(wsg.data() + f * H, xt, H), dot(wsu.data() + f * H, xt, H), 0.0));
    }
    for (uint64_t c = 0; c < H; ++c) want[t * H + c] += dot(wsd.data() + c * F, s.data(), F);
  }
  std::vector<float> block(rows * H), token(rows * H);
  tv2::bailing_moe_rows_host(x.data(), rows, layer, g, block.data());
  for (uint64_t t = 0; t < rows; ++t) tv2::bailing_moe_token_host(x.data() + t * H, layer, g, token.data() + t * H);
  double worst_block = 0.0, worst_token = 0.0, scale = 0.0;
  for (uint64_t i = 0; i < rows * H; ++i) {
    worst_block = std::max(worst_block, std::fabs(block[i] - want[i]));
    worst_token = std::max(worst_token, std::fabs(token[i] - want[i]));
    scale = std::max(scale, std::fabs(want[i]));
  }
  EXPECT_GT(scale, 0.05);
  EXPECT_LT(worst_block, 1e-4 * scale);
  EXPECT_LT(worst_token, 1e-4 * scale);
  EXPECT_LT(max_difference(block, token), 1e-5 * scale);

  // Without a shared width the shared expert is left out.
  tv2::BailingGeometry no_shared = g;
  no_shared.shared_ffn_length = 0;
  EXPECT_FALSE(tv2::bailing_has_shared_expert(layer, no_shared));
  EXPECT_TRUE(tv2::bailing_has_shared_expert(layer, g));
}
