// The delta-rule overrides against the double reference (with the bounds of
// delta_test_util.h) and against their emulated twins; the chunk form over a
// run of tokens against the split form token by token; the launches that
// must leave everything alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/cpu/override_vector.h"
#include "delta/delta_test_util.h"
#include "override_test_util.h"

namespace override_test {
namespace {

using delta_test::DeltaCase;
using delta_test::FormRun;
using delta_test::TokenView;
using tembrisol::test::GatedDeltaShape;

// The split override one token per launch (launch geometry as the twin's).
FormRun native_split(const DeltaCase& c, const std::vector<float>& state, bool one_thread = false) {
  FormRun r{state, c.zero_output(), {}};
  const float* coefficients = c.weights.decay_scale.data();
  const float* bias = c.weights.dt_bias.data();
  const float* norm = c.weights.norm_weights.data();
  float* s = r.state.data();
  int kh = c.shape.key_heads, vh = c.shape.value_heads, dim = c.shape.key_dim;
  int gate = c.weights.gate_sigmoid ? 1 : 0;
  float eps = c.weights.epsilon;
  for (int t = 0; t < c.tokens; ++t) {
    TokenView v(c, t);
    float* out = r.output.data() + static_cast<std::size_t>(t) * c.out_width();
    std::vector<void*> args = {&v.convolved, &v.gates, &v.beta_logits, &v.decay_logits, &coefficients, &bias,
                               &norm, &s, &out, &kh, &vh, &dim, &eps, &gate};
    const unsigned block = static_cast<unsigned>(dim * std::min(4, 1024 / dim));
    const unsigned shared = block * 4u + static_cast<unsigned>(dim) * 16u;
    EXPECT_EQ((one_thread ? launch_native_one_thread : launch_native)("qwen_delta_recurrent_split",
                                                                       static_cast<unsigned>(vh > 0 ? vh : 1), 1, block,
                                                                       shared, args),
              0);
  }
  return r;
}

FormRun native_chunk(const DeltaCase& c, const std::vector<float>& state, bool one_thread = false) {
  FormRun r{state, c.zero_output(), {}};
  TokenView v(c, 0);
  const float* coefficients = c.weights.decay_scale.data();
  const float* bias = c.weights.dt_bias.data();
  const float* norm = c.weights.norm_weights.data();
  float* s = r.state.data();
  float* out = r.output.data();
  int rows = c.tokens, kh = c.shape.key_heads, vh = c.shape.value_heads, dim = c.shape.key_dim;
  int gate = c.weights.gate_sigmoid ? 1 : 0;
  float eps = c.weights.epsilon;
  std::vector<void*> args = {&v.convolved, &v.gates, &v.beta_logits, &v.decay_logits, &coefficients, &bias,
                             &norm, &s, &out, &rows, &kh, &vh, &dim, &eps, &gate};
  EXPECT_EQ((one_thread ? launch_native_one_thread : launch_native)("qwen_delta_recurrent_chunk",
                                                                     static_cast<unsigned>(vh > 0 ? vh : 1), 1, 128, 0,
                                                                     args),
            0);
  return r;
}

class DeltaOverrides : public ::testing::TestWithParam<bool> {};

// Two key heads under four value heads (value heads h and h + 2 share key
// head h mod 2), gates past the clamp, decay logits on both sides of the
// softplus threshold.
TEST_P(DeltaOverrides, SplitAndChunkMatchTheReferenceTheirTwinsAndEachOther) {
  GatedDeltaShape shape;
  shape.key_heads = 2;
  shape.value_heads = 4;
  DeltaCase c(shape, 24, 17);
  c.weights.gate_sigmoid = GetParam();
  c.gates[3] = 1000.0f;
  c.gates[c.out_width() + 5] = -1000.0f;
  c.decay_logits[1] = 30.0f;   // softplus taken as u itself
  c.decay_logits[6] = -30.0f;  // decay close to 1
  const delta_test::Reference r = delta_test::run_reference(c);
  const double bound = delta_test::state_bound(2 * 128 + 8, c.tokens, r.scale);

  const FormRun split = native_split(c, c.state);
  const FormRun chunk = native_chunk(c, c.state);
  const FormRun split_twin = delta_test::run_single_token("qwen_delta_recurrent_split", c, c.state, 0, c.tokens);
  const FormRun chunk_twin = delta_test::run_rows("qwen_delta_recurrent_chunk", c, c.state, 0, c.tokens);
  const std::pair<const char*, const FormRun*> checked[] = {
      {"split", &split}, {"chunk", &chunk}, {"split twin", &split_twin}, {"chunk twin", &chunk_twin}};
  for (const auto& [name, run] : checked) {
    delta_test::expect_state_near(c.shape, run->state, r.state, bound, name);
    delta_test::expect_outputs_near(c, r, run->output, nullptr, bound, 0, name);
  }
  // Each against its twin and the two forms against each other: both within
  // the bound of the reference, so within twice the bound of one another.
  delta_test::expect_state_near(c.shape, split.state, delta_test::widen_state(split_twin.state), 2 * bound,
                                "split vs twin");
  delta_test::expect_state_near(c.shape, chunk.state, delta_test::widen_state(chunk_twin.state), 2 * bound,
                                "chunk vs twin");
  delta_test::expect_state_near(c.shape, chunk.state, delta_test::widen_state(split.state), 2 * bound,
                                "chunk vs split");
  // Runs repeat bit for bit, on the pool or on one thread.
  EXPECT_TRUE(same_bits(split.state, native_split(c, c.state, true).state));
  const FormRun again = native_chunk(c, c.state, true);
  EXPECT_TRUE(same_bits(chunk.state, again.state));
  EXPECT_TRUE(same_bits(chunk.output, again.output));
}

INSTANTIATE_TEST_SUITE_P(Gates, DeltaOverrides, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return std::string(info.param ? "sigmoid" : "silu");
});

// Widths the vectors do not divide (33), a padded tree (96), and one wider
// than any block (640); three key heads under three value heads.
TEST(DeltaOverridesWidths, SplitMatchesTheReferenceAtOtherHeadWidths) {
  for (const int dim : {33, 96, 640}) {
    SCOPED_TRACE(dim);
    GatedDeltaShape shape;
    shape.key_dim = shape.value_dim = dim;
    shape.key_heads = dim == 33 ? 3 : 1;
    shape.value_heads = dim == 33 ? 3 : 2;
    DeltaCase c(shape, 5, 23 + dim);
    const delta_test::Reference r = delta_test::run_reference(c);
    const double bound = delta_test::state_bound(2 * dim + 8, c.tokens, r.scale);
    const FormRun split = native_split(c, c.state);
    delta_test::expect_state_near(c.shape, split.state, r.state, bound, "split");
    delta_test::expect_outputs_near(c, r, split.output, nullptr, bound, 0, "split");
    // The chunk kernel takes width 128 only.
    const FormRun chunk = native_chunk(c, c.state);
    EXPECT_TRUE(same_bits(chunk.state, c.state));
    EXPECT_TRUE(same_bits(chunk.output, c.zero_output()));
  }
}

TEST(DeltaOverridesWidths, LaunchesWithoutHeadsOrTokensLeaveEverythingAlone) {
  GatedDeltaShape shape;
  shape.key_heads = 1;
  shape.value_heads = 2;
  DeltaCase c(shape, 3, 29);
  // No key heads: the value-to-key head map would divide by zero.
  DeltaCase no_keys = c;
  no_keys.shape.key_heads = 0;
  for (const DeltaCase* k : {&no_keys}) {
    EXPECT_TRUE(same_bits(native_split(*k, c.state).state, c.state));
    const FormRun chunk = native_chunk(*k, c.state);
    EXPECT_TRUE(same_bits(chunk.state, c.state));
    EXPECT_TRUE(same_bits(chunk.output, c.zero_output()));
  }
  DeltaCase no_rows = c;
  no_rows.tokens = 0;
  EXPECT_TRUE(same_bits(native_chunk(no_rows, c.state).state, c.state));
  DeltaCase no_heads = c;
  no_heads.shape.value_heads = 0;
  EXPECT_TRUE(same_bits(native_chunk(no_heads, c.state).state, c.state));
  EXPECT_TRUE(same_bits(native_split(no_heads, c.state).state, c.state));
}

TEST(DeltaOverridesWidths, ConvolutionStepGivesTheTwinsBitsOverSeveralTokens) {
  const int channels = 300, kernel_size = 4;
  const std::vector<float> weights = normal_values(static_cast<std::size_t>(channels) * kernel_size, 3, 0.5f);
  std::vector<float> state[2], output[2];
  for (int side = 0; side < 2; ++side) {
    state[side] = normal_values(static_cast<std::size_t>(channels) * kernel_size, 4);
    output[side].assign(channels + 1, -6.0f);
  }
  for (int token = 0; token < 5; ++token) {
    const std::vector<float> mixed = normal_values(channels, 10 + static_cast<unsigned>(token), 2.0f);
    for (int side = 0; side < 2; ++side) {
      const float* m = mixed.data();
      const float* w = weights.data();
      float* st = state[side].data();
      float* out = output[side].data();
      int c = channels, k = kernel_size;
      std::vector<void*> args = {&m, &w, &st, &out, &c, &k};
      const unsigned grid = (channels + 255) / 256;
      EXPECT_EQ(side == 0 ? launch_native("delta_conv_step", grid, 1, 256, 0, args)
                          : launch_twin("delta_conv_step", grid, 1, 256, 0, args),
                0);
    }
    EXPECT_TRUE(same_bits(state[0], state[1])) << token;
    EXPECT_TRUE(same_bits(output[0], output[1])) << token;
  }
  EXPECT_EQ(output[0][channels], -6.0f);
}

// The whole-state passes of the recurrence (column blocks kept in
// registers down all rows) against the row forms they replace, bit for bit:
// widths the blocks divide and one they do not (the row forms run), the
// correction scaled and not.
TEST(DeltaStatePasses, EqualTheRowFormsBitForBit) {
  for (int n : {128, 64, 40}) {
    const int rows = n == 40 ? 7 : n;
    const std::string what = "n=" + std::to_string(n);
    const std::vector<float> state = normal_values(static_cast<std::size_t>(rows) * n, 41);
    const std::vector<float> keys = normal_values(static_cast<std::size_t>(rows), 42);
    const std::vector<float> queries = normal_values(static_cast<std::size_t>(rows), 43);
    const std::vector<float> delta = normal_values(static_cast<std::size_t>(n), 44);
    const std::vector<float> start = normal_values(static_cast<std::size_t>(n), 45);
    std::vector<float> whole = state, by_row = state, sums_whole = start, sums_row = start;
    tv::delta_decay_read_rows(whole.data(), 0.93f, keys.data(), sums_whole.data(), rows, n);
    for (int i = 0; i < rows; ++i) {
      tv::delta_decay_read(by_row.data() + static_cast<std::size_t>(i) * n, 0.93f, keys[i], sums_row.data(), n);
    }
    EXPECT_TRUE(same_bits(whole, by_row)) << what;
    EXPECT_TRUE(same_bits(sums_whole, sums_row)) << what;
    for (bool scaled : {false, true}) {
      const float scale = 0.0883f;
      tv::delta_correct_read_rows(whole.data(), keys.data(), delta.data(), queries.data(), scaled ? &scale : nullptr,
                                  sums_whole.data(), rows, n);
      for (int i = 0; i < rows; ++i) {
        float* row = by_row.data() + static_cast<std::size_t>(i) * n;
        if (scaled) {
          tv::delta_correct_read_scaled(row, keys[i], delta.data(), queries[i], scale, sums_row.data(), n);
        } else {
          tv::delta_correct_read(row, keys[i], delta.data(), queries[i], sums_row.data(), n);
        }
      }
      EXPECT_TRUE(same_bits(whole, by_row)) << what << (scaled ? " scaled" : "");
      EXPECT_TRUE(same_bits(sums_whole, sums_row)) << what << (scaled ? " scaled" : "");
    }
  }
}

}  // namespace
}  // namespace override_test
