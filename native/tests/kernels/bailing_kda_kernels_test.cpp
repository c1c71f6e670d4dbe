// The Bailing KDA recurrence, short convolution, gated head norm and small
// head kernels as emulated corpus entries, against double references; a run
// of tokens in one launch leaves exactly what one-token launches leave; the
// shapes the kernels refuse leave everything untouched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "bailing_test_util.h"

namespace {

using bailing_test::ceil_div;
using bailing_test::expect_near_all;
using bailing_test::expect_same_bits;
using bailing_test::run;
using bailing_test::sigmoid;
using corpus_test::normal_values;

// This value fills outputs before a launch, so any value the kernel did not write shows up.
constexpr float kSentinel = 7.25f;
// The head width the recurrence accepts. The shape test shows it refuses 64-wide heads.
constexpr int kDim = 128;

// Forget-gate forms of the recurrence (its launch argument).
constexpr int kSoftplusGate = 0;
constexpr int kBoundedGate = 1;

// Per-token tensors are token-major, rows × heads × kDim. beta_logits has one value per token and
// head, a_log one per head, dt_bias one per head channel, and state one kDim × kDim matrix per
// head.
struct KdaInputs {
  int rows, heads;
  std::vector<float> queries, keys, values, gate_raw, beta_logits, a_log, dt_bias, state;
  KdaInputs(int rows_, int heads_, unsigned seed)
      : rows(rows_),
        heads(heads_),
        queries(normal_values(size_t(rows_) * heads_ * kDim, seed)),
        keys(normal_values(size_t(rows_) * heads_ * kDim, seed + 1)),
        values(normal_values(size_t(rows_) * heads_ * kDim, seed + 2)),
        gate_raw(normal_values(size_t(rows_) * heads_ * kDim, seed + 3, 3.0f)),
        beta_logits(normal_values(size_t(rows_) * heads_, seed + 4)),
        a_log(normal_values(heads_, seed + 5, 0.5f)),
        dt_bias(normal_values(size_t(heads_) * kDim, seed + 6)),
        state(normal_values(size_t(heads_) * kDim * kDim, seed + 7, 0.1f)) {
    // Both branches of the softplus (linear past 20) and the bounded gate's floor.
    for (size_t i = 0; i < gate_raw.size(); i += 37) gate_raw[i] = i % 2 == 0 ? 25.0f : -40.0f;
  }
  size_t token_values() const { return size_t(heads) * kDim; }
};

// The recurrence in double: per head, q and k normalised (q also by
// 1/sqrt(128)), every key row of the state decayed, the delta rule, then the
// output read through the query.
void kda_reference(const KdaInputs& in, int gate_form, float lower_bound, std::vector<double>& state,
                   std::vector<double>& output) {
  const double epsilon = 1e-6;
  state.assign(in.state.begin(), in.state.end());
  output.assign(size_t(in.rows) * in.token_values(), 0.0);
  for (int i = 0; i < in.rows; ++i) {
    for (int h = 0; h < in.heads; ++h) {
      const size_t base = (size_t(i) * in.heads + h) * kDim;
      double qq = 0.0, kk = 0.0;
      for (int c = 0; c < kDim; ++c) {
        qq += double(in.queries[base + c]) * in.queries[base + c];
        kk += double(in.keys[base + c]) * in.keys[base + c];
      }
      const double rate = std::exp(double(in.a_log[h]));
      const double beta = sigmoid(in.beta_logits[size_t(i) * in.heads + h]);
      std::vector<double> q(kDim), k(kDim), decay(kDim);
      for (int c = 0; c < kDim; ++c) {
        // The query is scaled both by its own norm and by 1 / sqrt(128). The key is scaled only by
        // its norm.
        q[c] = in.queries[base + c] / std::sqrt(qq + epsilon) / std::sqrt(double(kDim));
        k[c] = in.keys[base + c] / std::sqrt(kk + epsilon);
        // The gate input is the raw gate plus its per-channel bias. rate is exp(a_log).
        const double x = double(in.gate_raw[base + c]) + in.dt_bias[size_t(h) * kDim + c];
        // The bounded form gives exp(lower_bound · sigmoid(rate·x)), which lies in
        // [exp(lower_bound), 1]. The softplus form gives exp(-rate·softplus(x)), with softplus
        // taken as x when x > 20.
        decay[c] = gate_form == kBoundedGate ? std::exp(lower_bound * sigmoid(rate * x))
                                             : std::exp(-rate * (x > 20.0 ? x : std::log1p(std::exp(x))));
      }
      double* s = state.data() + size_t(h) * kDim * kDim;  // [key row][value column]
      // Every key row is decayed before the delta rule reads the state.
      for (int c = 0; c < kDim; ++c)
        for (int t = 0; t < kDim; ++t) s[c * kDim + t] *= decay[c];
      for (int t = 0; t < kDim; ++t) {
        double memory = 0.0;
        // memory is the value the decayed state already returns for key k in column t.
        for (int c = 0; c < kDim; ++c) memory += s[c * kDim + t] * k[c];
        const double delta = (in.values[base + t] - memory) * beta;
        // A rank-one update: beta · (v - memory) is written back along k.
        for (int c = 0; c < kDim; ++c) s[c * kDim + t] += k[c] * delta;
        double out = 0.0;
        // The output reads the updated state through the normalised query.
        for (int c = 0; c < kDim; ++c) out += s[c * kDim + t] * q[c];
        output[base + t] = out;
      }
    }
  }
}

// Runs tokens [first, first + count) of `in` in one launch on `state`.
std::vector<float> kda_launch(const KdaInputs& in, int first, int count, std::vector<float>& state, int gate_form,
                              float lower_bound, int head_dim = kDim, unsigned threads = kDim) {
  // The offset skips the first `first` tokens of every per-token tensor. beta_logits is offset by
  // first · heads.
  const size_t at = size_t(first) * in.token_values();
  std::vector<float> output(size_t(count) * in.token_values(), kSentinel);
  // heads + 1 blocks are launched. Output slots for the extra block's head do not exist, so any
  // write by it would land out of range rather than in a sentinel.
  EXPECT_EQ(run("bailing_kda_recurrent_chunk", in.heads + 1, 1, threads, in.queries.data() + at, in.keys.data() + at,
                in.values.data() + at, in.gate_raw.data() + at, in.beta_logits.data() + size_t(first) * in.heads,
                in.a_log.data(), in.dt_bias.data(), state.data(), output.data(), count, in.heads, head_dim, 1e-6f,
                gate_form, lower_bound),
            0);
  return output;
}

struct GateCase {
  const char* name;
  int form;
  float lower_bound;
};

class BailingKda : public ::testing::TestWithParam<GateCase> {};

TEST_P(BailingKda, RunOfTokensMatchesTheReferenceAndEqualsOneTokenLaunches) {
  const GateCase& gate = GetParam();
  const KdaInputs in(6, 2, 101);
  std::vector<float> state = in.state;
  const std::vector<float> output = kda_launch(in, 0, in.rows, state, gate.form, gate.lower_bound);
  std::vector<double> want_state, want_output;
  kda_reference(in, gate.form, gate.lower_bound, want_state, want_output);
  expect_near_all(output, want_output, 2e-5, "output");
  expect_near_all(state, want_state, 2e-5, "state");

  std::vector<float> stepped_state = in.state;
  std::vector<float> stepped_output;
  // The state is carried from one single-token launch to the next, so the loop replays the same
  // sequence step by step.
  for (int i = 0; i < in.rows; ++i) {
    const std::vector<float> one = kda_launch(in, i, 1, stepped_state, gate.form, gate.lower_bound);
    stepped_output.insert(stepped_output.end(), one.begin(), one.end());
  }
  // The steps must match bit for bit, so the one-launch run must do the same float operations in
  // the same order.
  expect_same_bits(stepped_output, output, "one-token outputs");
  expect_same_bits(stepped_state, state, "one-token state");
}

// The bounded gate decays by at most exp(lower_bound) per step, whatever the
// gate input; the softplus gate has no floor.
INSTANTIATE_TEST_SUITE_P(Gates, BailingKda,
                         ::testing::Values(GateCase{"softplus", kSoftplusGate, -5.0f},
                                           GateCase{"bounded", kBoundedGate, -5.0f},
                                           GateCase{"bounded_tight", kBoundedGate, -0.5f}),
                         [](const ::testing::TestParamInfo<GateCase>& info) { return info.param.name; });

TEST(BailingKdaShapes, OtherHeadWidthsOrBlocksTouchNothing) {
  const KdaInputs in(2, 2, 111);
  // Either a 64-wide head, or a 64-thread block for 128-wide heads. Each must leave the outputs at
  // the sentinel and the state unchanged.
  for (const auto& [head_dim, threads] : {std::pair<int, unsigned>{64, 128}, {128, 64}}) {
    std::vector<float> state = in.state;
    const std::vector<float> output = kda_launch(in, 0, in.rows, state, kSoftplusGate, -5.0f, head_dim, threads);
    for (float v : output) ASSERT_EQ(v, kSentinel);
    expect_same_bits(state, in.state, "state");
  }
}

// The output may overwrite the queries in place.
TEST(BailingKdaShapes, OutputMayBeTheQueries) {
  KdaInputs in(3, 1, 121);
  std::vector<float> state = in.state;
  const std::vector<float> apart = kda_launch(in, 0, in.rows, state, kBoundedGate, -5.0f);
  state = in.state;
  // The queries pointer is passed as the output as well. Afterwards in.queries must hold exactly
  // the outputs of the separate run.
  ASSERT_EQ(run("bailing_kda_recurrent_chunk", 1, 1, 128, in.queries.data(), in.keys.data(), in.values.data(),
                in.gate_raw.data(), in.beta_logits.data(), in.a_log.data(), in.dt_bias.data(), state.data(),
                in.queries.data(), in.rows, 1, 128, 1e-6f, kBoundedGate, -5.0f),
            0);
  expect_same_bits(in.queries, apart, "in-place output");
}

// ---------------------------------------------------------------------------
// Short convolution

std::vector<double> conv_reference(const std::vector<float>& inputs, const std::vector<float>& taps,
                                   std::vector<double> window, int rows, int channels, int width) {
  std::vector<double> out(inputs.size());
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < channels; ++c) {
      const double x = inputs[size_t(r) * channels + c];
      // The newest tap, at index width - 1, multiplies the current input. The window holds the
      // previous width - 1 inputs, oldest first.
      double total = x * taps[size_t(c) * width + width - 1];
      for (int j = 0; j < width - 1; ++j) total += window[size_t(c) * (width - 1) + j] * taps[size_t(c) * width + j];
      // Each output is silu of the tap sum.
      out[size_t(r) * channels + c] = total * sigmoid(total);
      if (width > 1) {
        double* past = window.data() + size_t(c) * (width - 1);
        // The oldest input is dropped by shifting left, and the current input is stored last.
        std::rotate(past, past + 1, past + width - 1);
        past[width - 2] = x;
      }
    }
  }
  return out;
}

TEST(BailingShortConv, TileEqualsTokenStepsForEveryWidth) {
  // Two blocks of 32 threads give 64 threads for 100 channels, so some threads must handle two
  // channels.
  const int rows = 5, channels = 100;  // past one pass of the 2 x 32-thread grid
  for (int width : {1, 2, 4}) {
    const std::string what = "width " + std::to_string(width);
    const std::vector<float> inputs = normal_values(size_t(rows) * channels, 131);
    const std::vector<float> taps = normal_values(size_t(channels) * width, 132);
    // Width 1 has no history: its window (here a lone sentinel) is never read or written.
    std::vector<float> start =
        width > 1 ? normal_values(size_t(channels) * (width - 1), 133) : std::vector<float>{kSentinel};
    std::vector<float> tile = inputs, tile_window = start;
    // The rows kernel runs in place over all 5 rows and updates the window as it goes.
    ASSERT_EQ(
        run("bailing_short_conv_rows", 2, 1, 32, tile.data(), taps.data(), tile_window.data(), rows, channels, width),
        0);
    std::vector<float> steps = inputs, step_window = start;
    for (int r = 0; r < rows; ++r) {
      // The one-token kernel runs in place, one row per launch, sharing one window across
      // launches.
      ASSERT_EQ(run("bailing_short_conv", 2, 1, 32, steps.data() + size_t(r) * channels, taps.data(),
                    step_window.data(), channels, width),
                0);
    }
    expect_same_bits(tile, steps, what + " values");
    expect_same_bits(tile_window, step_window, what + " window");
    std::vector<double> window_start(start.begin(), start.end());
    expect_near_all(tile, conv_reference(inputs, taps, window_start, rows, channels, width), 1e-5, what);
    if (width == 1) {
      EXPECT_EQ(tile_window[0], kSentinel);
    }
    // The window ends on the last width - 1 inputs, oldest first.
    for (int c = 0; c < channels && width > 1; ++c)
      for (int j = 0; j < width - 1; ++j)
        ASSERT_EQ(tile_window[size_t(c) * (width - 1) + j], inputs[size_t(rows - width + 1 + j) * channels + c])
            << what;
  }
}

// ---------------------------------------------------------------------------
// Gated head norm

std::vector<double> gated_norm_reference(const std::vector<float>& x, const std::vector<float>& gain,
                                         const std::vector<float>& gate, int blocks, int head_dim, double epsilon) {
  std::vector<double> out(x.size());
  for (int b = 0; b < blocks; ++b) {
    double squares = 0.0;
    for (int i = 0; i < head_dim; ++i) squares += double(x[size_t(b) * head_dim + i]) * x[size_t(b) * head_dim + i];
    const double inverse = 1.0 / std::sqrt(squares / head_dim + epsilon);
    for (int i = 0; i < head_dim; ++i) {
      const size_t at = size_t(b) * head_dim + i;
      // Each head block is normalised by its own mean square, scaled by the per-channel gain, then
      // multiplied by the sigmoid of its own gate.
      out[at] = x[at] * inverse * gain[i] * sigmoid(gate[at]);
    }
  }
  return out;
}

TEST(BailingGatedHeadNorm, HeadsAndRowsMatchTheReferenceAtEveryBlockSize) {
  const int heads = 3, rows = 4, head_dim = 96;
  const std::vector<float> x = normal_values(size_t(rows) * heads * head_dim, 141);
  const std::vector<float> gain = normal_values(head_dim, 142);
  const std::vector<float> gate = normal_values(x.size(), 143, 2.0f);
  const std::vector<double> want = gated_norm_reference(x, gain, gate, rows * heads, head_dim, 1e-6);
  std::vector<float> tile = x;
  // rows · heads blocks cover every head of every row. One extra block is launched, and the
  // comparisons below show it writes nothing.
  ASSERT_EQ(run("bailing_gated_head_norm_rows", rows * heads + 1, 1, 128, tile.data(), gain.data(), gate.data(), rows,
                heads, head_dim, 1e-6f),
            0);
  expect_near_all(tile, want, 2e-6, "rows");
  for (unsigned threads : {128u, 64u, 1u}) {
    std::vector<float> steps = x;
    for (int r = 0; r < rows; ++r) {
      const size_t at = size_t(r) * heads * head_dim;
      ASSERT_EQ(run("bailing_gated_head_norm", heads + 1, 1, threads, steps.data() + at, gain.data(), gate.data() + at,
                    heads, head_dim, 1e-6f),
                0);
    }
    // Only the 128-thread launches are required to match the rows kernel bitwise. Other block
    // widths need only match within tolerance.
    if (threads == 128) expect_same_bits(steps, tile, "one token per launch");
    expect_near_all(steps, want, 2e-6, std::to_string(threads) + " threads");
  }
  // A block that is not a power of two up to 128 leaves the rows alone.
  for (unsigned threads : {96u, 256u}) {
    std::vector<float> left = x;
    ASSERT_EQ(run("bailing_gated_head_norm", heads, 1, threads, left.data(), gain.data(), gate.data(), heads, head_dim,
                  1e-6f),
              0);
    expect_same_bits(left, x, std::to_string(threads) + " threads");
  }
  // A zero head stays zero.
  std::vector<float> zeros(size_t(heads) * head_dim, 0.0f);
  // A zero head must produce exactly 0.
  ASSERT_EQ(
      run("bailing_gated_head_norm", heads, 1, 128, zeros.data(), gain.data(), gate.data(), heads, head_dim, 1e-6f), 0);
  for (float v : zeros) ASSERT_EQ(v, 0.0f);
}

// ---------------------------------------------------------------------------
// Small head kernels

TEST(BailingHeadKernels, PartialRopeTurnsTheTrailingChannels) {
  const int heads = 3, head_dim = 40;
  const float theta = 10000.0f;
  for (const auto& [rope_dim, position] : {std::pair<int, int>{16, 0}, {16, 77}, {40, 5}}) {
    const std::string what = "rope " + std::to_string(rope_dim) + " at " + std::to_string(position);
    const std::vector<float> x = normal_values(size_t(heads) * head_dim, 151);
    std::vector<float> y = x;
    // Four threads per block with heads + 1 blocks. The extra block must write nothing.
    ASSERT_EQ(run("bailing_partial_rope", heads + 1, 1, 4, y.data(), heads, head_dim, rope_dim, position, theta), 0);
    // At position 0 every angle is 0, so the output must equal the input bit for bit.
    if (position == 0) {
      expect_same_bits(y, x, what);
      continue;
    }
    std::vector<double> want(x.begin(), x.end());
    for (int h = 0; h < heads; ++h) {
      // Only the last rope_dim channels of each head turn, in adjacent pairs (2j, 2j + 1), unlike
      // the half-split rotation.
      const size_t span = size_t(h) * head_dim + head_dim - rope_dim;
      for (int j = 0; j < rope_dim / 2; ++j) {
        bailing_test::rotate_reference(x[span + 2 * j], x[span + 2 * j + 1], j, rope_dim, position, theta,
                                       &want[span + 2 * j], &want[span + 2 * j + 1]);
      }
    }
    expect_near_all(y, want, 1e-6, what);
  }
}

TEST(BailingHeadKernels, HeadGateScalesEachHeadBySigmoidOfItsLogit) {
  const int heads = 3, value_dim = 50;
  const std::vector<float> attention = normal_values(size_t(heads) * value_dim, 161);
  // A zero logit halves the head, -30 nearly silences it, and 1.5 scales it by about 0.82.
  const std::vector<float> logits = {0.0f, -30.0f, 1.5f};
  std::vector<float> gated = attention;
  ASSERT_EQ(run("bailing_head_gate", heads + 1, 1, 32, logits.data(), heads, value_dim, gated.data()), 0);
  for (int h = 0; h < heads; ++h) {
    for (int i = 0; i < value_dim; ++i) {
      const float x = attention[size_t(h) * value_dim + i];
      const float got = gated[size_t(h) * value_dim + i];
      if (h == 0) {
        // sigmoid(0) is exactly 0.5, and halving is exact in float.
        ASSERT_EQ(got, x * 0.5f);  // a zero logit halves the head
      }
      ASSERT_NEAR(got, x * sigmoid(logits[h]), 1e-6 * (1 + std::fabs(x)));
    }
  }
}

TEST(BailingHeadKernels, SwigluClampsGateAndUpOnlyUnderAPositiveLimit) {
  const std::vector<float> gate = {10.0f, -9.0f, 3.0f, 0.5f, -200.0f};
  const std::vector<float> up = {2.0f, -9.0f, 12.0f, -0.25f, 1.0f};
  const int size = static_cast<int>(gate.size());
  for (float limit : {7.0f, 0.0f, -1.0f}) {
    std::vector<float> out(size, kSentinel);
    ASSERT_EQ(run("bailing_swiglu", 1, 1, 2, gate.data(), up.data(), size, limit, out.data()), 0);
    for (int i = 0; i < size; ++i) {
      // With limit 7, gate 10 clamps to 7 and up 12 clamps to 7. Limits of 0 or -1 leave both
      // unclamped.
      const double g = limit > 0 ? std::clamp(double(gate[i]), -double(limit), double(limit)) : gate[i];
      const double u = limit > 0 ? std::clamp(double(up[i]), -double(limit), double(limit)) : up[i];
      ASSERT_NEAR(out[i], g * sigmoid(g) * u, 1e-5 * (1 + std::fabs(g * u))) << "limit " << limit << " at " << i;
    }
  }
}

TEST(BailingHeadKernels, CopyFillsExactlyTheCount) {
  const std::vector<float> source = normal_values(300, 171);
  std::vector<float> destination(301, kSentinel);
  // Two blocks of 64 threads cover 300 elements, so the threads must loop. Slot 300 must keep the
  // sentinel.
  ASSERT_EQ(run("bailing_copy", 2, 1, 64, destination.data(), source.data(), 300), 0);
  expect_same_bits(std::vector<float>(destination.begin(), destination.begin() + 300), source, "copy");
  EXPECT_EQ(destination[300], kSentinel);
}

}  // namespace
