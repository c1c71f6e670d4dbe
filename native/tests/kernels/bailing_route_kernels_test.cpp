// The Bailing group-limited router as an emulated corpus entry: the choice,
// the weights and the per-expert route lists against a reference written from
// the routing rule, the ties, the group limit, and the launches past its
// limits that write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "bailing_test_util.h"

namespace {

using bailing_test::run;
using corpus_test::normal_values;

constexpr int kUnwritten = -77;

struct Config {
  int experts, top_k, groups, groups_used, normalize;
  float scale;
};

struct Routing {
  std::vector<int> selected, counts, routes;
  std::vector<float> weights;
};

// Routes `rows` rows of logits; lists of max_routes entries per expert when
// `lists` is set, else null count and list pointers.
Routing route(const std::vector<float>& logits, const float* bias, int rows, const Config& c, bool lists = true,
              int max_routes = -1) {
  if (max_routes < 0) max_routes = rows * c.top_k;
  Routing out;
  const size_t ranks = size_t(rows) * std::max(c.top_k, 1);
  out.selected.assign(ranks, kUnwritten);
  out.weights.assign(ranks, float(kUnwritten));
  out.counts.assign(std::max(c.experts, 1), 0);
  out.routes.assign(size_t(std::max(c.experts, 1)) * max_routes + 1, kUnwritten);
  int* counts = lists ? out.counts.data() : nullptr;
  int* routes = lists ? out.routes.data() : nullptr;
  EXPECT_EQ(run("bailing_route_rows", rows, 1, 256, logits.data(), bias, out.selected.data(), out.weights.data(),
                counts, routes, max_routes, rows, c.experts, c.top_k, c.groups, c.groups_used, c.normalize, c.scale),
            0);
  return out;
}

// The routing rule of one row: sigmoid scores, ranking with the bias, the
// group limit (best plus second-best ranking per group, the best groups kept,
// the lower group on ties), top_k by ranking with the lower expert on ties,
// weights from the unbiased scores.
void reference_row(const float* logits, const float* bias, const Config& c, std::vector<int>& ids,
                   std::vector<float>& weights) {
  std::vector<float> probability(c.experts), ranking(c.experts);
  for (int e = 0; e < c.experts; ++e) {
    probability[e] = 1.0f / (1.0f + std::exp(-logits[e]));
    ranking[e] = bias != nullptr ? probability[e] + bias[e] : probability[e];
  }
  std::vector<bool> allowed(c.experts, true);
  if (c.groups > 1 && c.groups_used > 0 && c.groups_used < c.groups && c.experts % c.groups == 0) {
    const int span = c.experts / c.groups;
    std::vector<float> score(c.groups);
    for (int g = 0; g < c.groups; ++g) {
      std::vector<float> members(ranking.begin() + g * span, ranking.begin() + (g + 1) * span);
      std::sort(members.rbegin(), members.rend());
      score[g] = members[0] + (span > 1 ? members[1] : -3.402823466e38f);
    }
    std::vector<int> order(c.groups);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return score[a] > score[b]; });
    std::vector<bool> kept(c.groups, false);
    for (int n = 0; n < c.groups_used; ++n) kept[order[n]] = true;
    for (int e = 0; e < c.experts; ++e) allowed[e] = kept[e / span];
  }
  std::vector<int> order;
  for (int e = 0; e < c.experts; ++e)
    if (allowed[e]) order.push_back(e);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return ranking[a] > ranking[b]; });
  ids.assign(order.begin(), order.begin() + c.top_k);
  float total = 0.0f;
  for (int e : ids) total += probability[e];
  // The host router's rule: renormalised only with more than one rank.
  const bool renormalise = c.normalize != 0 && c.top_k > 1;
  weights.clear();
  for (int e : ids) weights.push_back((renormalise ? probability[e] / (total + 1e-20f) : probability[e]) * c.scale);
}

void expect_reference(const Routing& got, const std::vector<float>& logits, const float* bias, int rows,
                      const Config& c, const std::string& what) {
  for (int r = 0; r < rows; ++r) {
    std::vector<int> ids;
    std::vector<float> weights;
    reference_row(logits.data() + size_t(r) * c.experts, bias, c, ids, weights);
    for (int k = 0; k < c.top_k; ++k) {
      ASSERT_EQ(got.selected[size_t(r) * c.top_k + k], ids[k]) << what << " row " << r << " rank " << k;
      ASSERT_NEAR(got.weights[size_t(r) * c.top_k + k], weights[k], 1e-6 * std::fabs(weights[k])) << what;
    }
  }
}

// Each route of the launch sits exactly once in its expert's list, and the
// counts are the list lengths.
void expect_lists(const Routing& got, int rows, const Config& c) {
  std::vector<std::multiset<int>> want(c.experts);
  for (int q = 0; q < rows * c.top_k; ++q) want[got.selected[q]].insert(q);
  const int max_routes = rows * c.top_k;
  for (int e = 0; e < c.experts; ++e) {
    ASSERT_EQ(got.counts[e], int(want[e].size())) << "expert " << e;
    std::multiset<int> listed(got.routes.begin() + size_t(e) * max_routes,
                              got.routes.begin() + size_t(e) * max_routes + got.counts[e]);
    ASSERT_EQ(listed, want[e]) << "expert " << e;
  }
}

TEST(BailingRouteRows, ConfigurationsFollowTheRoutingRule) {
  struct Case {
    const char* name;
    Config config;
    bool with_bias;
  };
  // Without a group limit: one group, every group used, none used, or experts
  // that do not divide into the groups.
  const Case cases[] = {
      {"grouped", {64, 6, 8, 3, 1, 2.5f}, true},         {"grouped unnormalised", {64, 6, 8, 3, 0, 1.5f}, true},
      {"no bias", {32, 4, 4, 2, 1, 1.0f}, false},        {"one group", {48, 5, 1, 1, 1, 1.0f}, true},
      {"all groups used", {48, 5, 4, 4, 1, 1.0f}, true}, {"no groups used", {48, 5, 4, 0, 1, 1.0f}, true},
      {"indivisible", {50, 5, 4, 2, 1, 1.0f}, true},     {"top 1", {16, 1, 4, 2, 1, 2.5f}, true},
      {"256 experts", {256, 8, 8, 4, 1, 2.5f}, true},
  };
  const int rows = 7;
  for (const Case& test : cases) {
    const Config& c = test.config;
    const std::vector<float> logits = normal_values(size_t(rows) * c.experts, 201);
    const std::vector<float> bias = normal_values(c.experts, 202, 0.2f);
    const float* b = test.with_bias ? bias.data() : nullptr;
    const Routing got = route(logits, b, rows, c);
    expect_reference(got, logits, b, rows, c, test.name);
    expect_lists(got, rows, c);
    if (c.normalize == 1 && c.top_k > 1) {
      for (int r = 0; r < rows; ++r) {
        const float sum =
            std::accumulate(got.weights.begin() + r * c.top_k, got.weights.begin() + (r + 1) * c.top_k, 0.0f);
        ASSERT_NEAR(sum, c.scale, 1e-5) << test.name;
      }
    }
  }
}

// 256 experts in 8 groups keeping 4: the best expert sits in a group whose
// other experts are weak, so its group is dropped and it is not chosen.
TEST(BailingRouteRows, GroupLimitDropsTheBestExpertOfAWeakGroup) {
  const Config c{256, 8, 8, 4, 1, 2.5f};
  std::vector<float> logits = normal_values(256, 211, 0.5f);
  for (int e = 0; e < 32; ++e) logits[e] = -9.0f;
  logits[5] = 9.0f;
  const Routing got = route(logits, nullptr, 1, c);
  expect_reference(got, logits, nullptr, 1, c, "weak group");
  std::set<int> groups;
  for (int k = 0; k < 8; ++k) {
    EXPECT_NE(got.selected[k], 5);
    groups.insert(got.selected[k] / 32);
  }
  EXPECT_LE(groups.size(), 4u);
  EXPECT_EQ(groups.count(0), 0u);
}

TEST(BailingRouteRows, TiesGoToTheLowerGroupAndTheLowerExpert) {
  // 8 experts in 4 groups of 2, keeping 2: group 0 leads, groups 1 and 3 tie
  // for the last place, and group 1 wins it; within it experts 2 and 3 tie.
  std::vector<float> logits = {3.0f, 2.9f, 1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f};
  const Routing got = route(logits, nullptr, 1, {8, 4, 4, 2, 1, 1.0f});
  EXPECT_EQ(got.selected, (std::vector<int>{0, 1, 2, 3}));
}

// A large bias on a low-scoring expert chooses it; its weight is still its
// own low score.
TEST(BailingRouteRows, BiasChoosesButNeverWeighs) {
  const std::vector<float> logits = {2.0f, 1.0f, -4.0f, 0.0f};
  const std::vector<float> bias = {0.0f, 0.0f, 5.0f, 0.0f};
  const Routing got = route(logits, bias.data(), 1, {4, 2, 1, 1, 0, 2.0f});
  EXPECT_EQ(got.selected, (std::vector<int>{2, 0}));
  EXPECT_FLOAT_EQ(got.weights[0], 2.0f / (1.0f + std::exp(4.0f)));
  EXPECT_FLOAT_EQ(got.weights[1], 2.0f / (1.0f + std::exp(-2.0f)));
}

TEST(BailingRouteRows, NullListsRouteWithoutCounting) {
  const Config c{32, 4, 4, 2, 1, 1.0f};
  const std::vector<float> logits = normal_values(3 * 32, 221);
  const Routing got = route(logits, nullptr, 3, c, false);
  expect_reference(got, logits, nullptr, 3, c, "no lists");
  for (int v : got.counts) EXPECT_EQ(v, 0);
  for (int v : got.routes) EXPECT_EQ(v, kUnwritten);
}

// 4 rows of top 8: an expert gets at most one route per row.
TEST(BailingRouteRows, EachExpertGetsAtMostOneRoutePerRow) {
  const Config c{16, 8, 1, 1, 1, 1.0f};
  const std::vector<float> logits = normal_values(4 * 16, 231);
  const Routing got = route(logits, nullptr, 4, c);
  expect_lists(got, 4, c);
  for (int e = 0; e < 16; ++e) EXPECT_LE(got.counts[e], 4);
}

// Every row chooses experts 0 and 1 (a bias): their counts reach 6 while
// their lists hold the first 4 arrivals; nothing lands past a list.
TEST(BailingRouteRows, CountsRunPastMaxRoutesWhileListsStop) {
  const Config c{4, 2, 1, 1, 1, 1.0f};
  const std::vector<float> logits = normal_values(6 * 4, 241);
  const std::vector<float> bias = {10.0f, 5.0f, 0.0f, 0.0f};
  const Routing got = route(logits, bias.data(), 6, c, true, 4);
  EXPECT_EQ(got.counts, (std::vector<int>{6, 6, 0, 0}));
  for (int e = 0; e < 2; ++e) {
    const std::set<int> listed(got.routes.begin() + e * 4, got.routes.begin() + (e + 1) * 4);
    EXPECT_EQ(listed.size(), 4u);
    for (int q : listed) EXPECT_EQ(got.selected[q], e);
  }
  for (size_t i = 8; i < got.routes.size(); ++i) EXPECT_EQ(got.routes[i], kUnwritten);
}

TEST(BailingRouteRows, LaunchesPastTheLimitsWriteNothing) {
  const Config cases[] = {{257, 4, 1, 1, 1, 1.0f}, {128, 4, 65, 2, 1, 1.0f}, {64, 33, 1, 1, 1, 1.0f}};
  for (const Config& c : cases) {
    const std::vector<float> logits = normal_values(size_t(2) * c.experts, 251);
    const Routing got = route(logits, nullptr, 2, c);
    for (int v : got.selected) ASSERT_EQ(v, kUnwritten);
    for (float v : got.weights) ASSERT_EQ(v, float(kUnwritten));
    for (int v : got.counts) ASSERT_EQ(v, 0);
    for (int v : got.routes) ASSERT_EQ(v, kUnwritten);
  }
}

// More ranks than eligible experts (which callers avoid): the extra ranks
// name expert 0 with weight 0 and stay out of the lists and the total.
TEST(BailingRouteRows, RanksPastTheEligibleExpertsWeighNothing) {
  const std::vector<float> logits = {0.5f, 1.0f, -1.0f, 2.0f};
  const Routing got = route(logits, nullptr, 1, {4, 3, 2, 1, 1, 1.0f});
  // Group 0 (0.62 + 0.73) outscores group 1 (0.27 + 0.88), leaving two experts.
  EXPECT_EQ(got.selected, (std::vector<int>{1, 0, 0}));
  EXPECT_NEAR(got.weights[0] + got.weights[1], 1.0f, 1e-6);
  EXPECT_EQ(got.weights[2], 0.0f);
  EXPECT_EQ(got.counts, (std::vector<int>{1, 1, 0, 0}));
}

}  // namespace
