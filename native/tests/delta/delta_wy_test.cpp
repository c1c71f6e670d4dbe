// The chunked WY form of the gated delta rule (chunks of 64, head width 128)
// against the double reference and the token-by-token register kernel, with
// the bound of delta_test_util.h: 2D + 2C + 8 roundings per token for the WY
// form, carried through ||T||inf as measured on the data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "delta/delta_test_util.h"

namespace delta_test {
namespace {

constexpr int kChunk = 64;

// Largest row sum of |T|, T = (I + A)^-1 of every chunk and value head, in
// double from the same inputs.
double largest_t_norm(const DeltaCase& c, int first, int count) {
  const GatedDeltaShape& s = c.shape;
  const int d = s.key_dim;
  double worst = 1.0;
  for (int base = 0; base < count; base += kChunk) {
    const int valid = std::min(kChunk, count - base);
    for (int h = 0; h < s.value_heads; ++h) {
      std::vector<std::vector<double>> keys(valid, std::vector<double>(d));
      std::vector<double> g(valid), beta(valid);
      double running = 0.0;
      for (int i = 0; i < valid; ++i) {
        const int t = first + base + i;
        const float* key = c.convolved.data() + static_cast<std::size_t>(t) * s.row_width() +
                           (s.key_heads + s.key_head_of(h)) * d;
        double squares = 0.0;
        for (int x = 0; x < d; ++x) squares += double(key[x]) * key[x];
        for (int x = 0; x < d; ++x) keys[i][x] = key[x] / std::sqrt(squares + 1e-6);
        const double logit = c.decay_logits[static_cast<std::size_t>(t) * s.value_heads + h] + c.weights.dt_bias[h];
        running += c.weights.decay_scale[h] * (logit > 20.0 ? logit : std::log1p(std::exp(logit)));
        g[i] = running;
        beta[i] = 1.0 / (1.0 + std::exp(-double(c.beta_logits[static_cast<std::size_t>(t) * s.value_heads + h])));
      }
      std::vector<std::vector<double>> a(valid, std::vector<double>(valid, 0.0)), t = a;
      for (int i = 0; i < valid; ++i) {
        for (int m = 0; m < i; ++m) {
          double dot = 0.0;
          for (int x = 0; x < d; ++x) dot += keys[i][x] * keys[m][x];
          a[i][m] = std::exp(g[i] - g[m]) * beta[i] * dot;
        }
      }
      for (int i = 0; i < valid; ++i) {
        for (int col = 0; col <= i; ++col) {
          double acc = 0.0;
          for (int m = col; m < i; ++m) acc += a[i][m] * t[m][col];
          t[i][col] = (i == col ? 1.0 : 0.0) - acc;
        }
        double row = 0.0;
        for (int col = 0; col <= i; ++col) row += std::fabs(t[i][col]);
        worst = std::max(worst, row);
      }
    }
  }
  return worst;
}

constexpr double kWyRoundings = 2 * 128 + 2 * kChunk + 8;
constexpr double kSequentialRoundings = 2 * 128 + 8;

class DeltaWy : public ::testing::TestWithParam<int> {};

// One chunk short of full, one token past a chunk, and the lengths around the
// rows forward's 512-row threshold.
TEST_P(DeltaWy, MatchesTheReferenceAndTheSequentialRecurrence) {
  GatedDeltaShape shape;
  shape.key_heads = 1;
  shape.value_heads = 2;
  DeltaCase c(shape, GetParam(), 100 + GetParam());
  const Reference r = run_reference(c);
  const double t_norm = largest_t_norm(c, 0, c.tokens);
  const double wy_bound = state_bound(kWyRoundings, c.tokens, r.scale, t_norm);
  const double sequential_bound = state_bound(kSequentialRoundings, c.tokens, r.scale);
  const FormRun wy = run_wy(c, c.state, 0, c.tokens);
  expect_state_near(c.shape, wy.state, r.state, wy_bound, "WY");
  expect_outputs_near(c, r, wy.output, &wy.core, wy_bound, 0, "WY");
  const FormRun sequential = run_rows("qwen_delta_recurrent_chunk", c, c.state, 0, c.tokens);
  expect_state_near(c.shape, wy.state, widen_state(sequential.state), wy_bound + sequential_bound, "WY vs chunk kernel");
  RecordProperty("t_norm", std::to_string(t_norm));
}

INSTANTIATE_TEST_SUITE_P(Rows, DeltaWy, ::testing::Values(37, 65, 511, 512, 700),
                         [](const ::testing::TestParamInfo<int>& info) { return std::to_string(info.param); });

// The WY form with decay 1 (g = 0) and beta 0 leaves the state as it was.
TEST(DeltaWyEdges, UnitDecayAndZeroBetaKeepTheState) {
  GatedDeltaShape shape;
  shape.value_heads = 2;
  DeltaCase c(shape, 100, 3);
  std::fill(c.beta_logits.begin(), c.beta_logits.end(), -200.0f);
  std::fill(c.weights.decay_scale.begin(), c.weights.decay_scale.end(), 0.0f);
  const FormRun wy = run_wy(c, c.state, 0, c.tokens);
  EXPECT_TRUE(same_bits(wy.state, c.state));
}

// Two launches (300 rows, then 400 from the state the first left) against one
// launch over all 700: chunk boundaries differ, so the two agree within the
// bound, and each within it of the reference.
TEST(DeltaWyEdges, StateCarriedAcrossTwoLaunches) {
  GatedDeltaShape shape;
  shape.value_heads = 2;
  DeltaCase c(shape, 700, 21);
  const Reference r = run_reference(c);
  const double t_norm =
      std::max(largest_t_norm(c, 0, 700), std::max(largest_t_norm(c, 0, 300), largest_t_norm(c, 300, 400)));
  const double bound = state_bound(kWyRoundings, c.tokens, r.scale, t_norm);
  const FormRun whole = run_wy(c, c.state, 0, 700);
  const FormRun head = run_wy(c, c.state, 0, 300);
  const FormRun tail = run_wy(c, head.state, 300, 400);
  expect_state_near(c.shape, tail.state, r.state, bound, "two launches");
  expect_state_near(c.shape, tail.state, widen_state(whole.state), 2 * bound, "two launches vs one");
  Reference tail_reference = r;
  tail_reference.output.erase(tail_reference.output.begin(), tail_reference.output.begin() + 300 * c.out_width());
  tail_reference.core.erase(tail_reference.core.begin(), tail_reference.core.begin() + 300 * c.out_width());
  expect_outputs_near(c, tail_reference, tail.output, &tail.core, bound, 300, "second launch");
}

}  // namespace
}  // namespace delta_test
