// The three mappings of the DeltaNet convolution: one token, a run with the
// window in global memory, a run with it in registers. They share one order
// of arithmetic, so they agree bit for bit; each matches the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "delta/delta_test_util.h"

namespace delta_test {
namespace {

struct ConvRun {
  std::vector<float> state, output;
};

struct ConvCase {
  int kernel_size;
  int tokens;
};

class DeltaConv : public ::testing::TestWithParam<ConvCase> {};

TEST_P(DeltaConv, StepSequenceAndChunkAgreeBitForBitAndMatchTheReference) {
  const int channels = 300;  // not a multiple of the 256-thread block
  const int kernel_size = GetParam().kernel_size;
  const int tokens = GetParam().tokens;
  std::mt19937 rng(kernel_size * 31 + tokens);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> inputs(static_cast<std::size_t>(tokens) * channels), weights(channels * kernel_size),
      start(channels * kernel_size);
  for (float& x : inputs) x = normal(rng);
  for (float& x : weights) x = 0.3f * normal(rng);
  for (float& x : start) x = normal(rng);

  auto run = [&](const char* kernel) {
    ConvRun r{start, std::vector<float>(inputs.size(), -7.0f)};
    const float* w = weights.data();
    float* s = r.state.data();
    int c = channels, k = kernel_size;
    if (std::string(kernel) == "delta_conv_step") {
      for (int t = 0; t < tokens; ++t) {
        const float* in = inputs.data() + static_cast<std::size_t>(t) * channels;
        float* out = r.output.data() + static_cast<std::size_t>(t) * channels;
        launch(kernel, (channels + 255) / 256, 1, 256, 0, {&in, &w, &s, &out, &c, &k});
      }
    } else {
      const float* in = inputs.data();
      float* out = r.output.data();
      int n = tokens;
      const bool per_channel = std::string(kernel) == "delta_conv_sequence";
      launch(kernel, per_channel ? channels : (channels + 255) / 256, 1, per_channel ? 1 : 256, 0,
             {&in, &w, &s, &out, &n, &c, &k});
    }
    return r;
  };
  const ConvRun step = run("delta_conv_step");
  const ConvRun sequence = run("delta_conv_sequence");
  const ConvRun chunk = run("delta_conv_chunk");
  EXPECT_TRUE(same_bits(step.state, sequence.state));
  EXPECT_TRUE(same_bits(step.output, sequence.output));
  if (kernel_size > 8) {
    // Too wide for the registers: the chunk form leaves everything alone.
    EXPECT_TRUE(same_bits(chunk.state, start));
    EXPECT_TRUE(same_bits(chunk.output, std::vector<float>(inputs.size(), -7.0f)));
  } else {
    EXPECT_TRUE(same_bits(step.state, chunk.state));
    EXPECT_TRUE(same_bits(step.output, chunk.output));
  }

  std::vector<double> state(start.begin(), start.end()), output;
  tembrisol::test::delta_conv_reference(inputs.data(), weights.data(), tokens, channels, kernel_size, state, output);
  // The window is the last inputs exactly; the sum of K products and the
  // SiLU each round a few times.
  for (std::size_t i = 0; i < state.size(); ++i) ASSERT_EQ(step.state[i], state[i]) << i;
  for (int t = 0; t < tokens; ++t) {
    for (int c = 0; c < channels; ++c) {
      const std::size_t i = static_cast<std::size_t>(t) * channels + c;
      double magnitude = 0.0;
      for (int j = 0; j < kernel_size; ++j) {
        const int back = kernel_size - 1 - j;  // window entry j holds the input `back` tokens ago
        const double x = t - back >= 0 ? inputs[static_cast<std::size_t>(t - back) * channels + c]
                                        : start[c * kernel_size + j + t + 1];
        magnitude += std::fabs(x * weights[c * kernel_size + j]);
      }
      ASSERT_NEAR(step.output[i], output[i], (kernel_size + 8) * kUnit * (magnitude + std::fabs(output[i])))
          << "token " << t << " channel " << c;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, DeltaConv,
                         ::testing::Values(ConvCase{4, 7}, ConvCase{4, 1}, ConvCase{1, 3}, ConvCase{8, 5},
                                           ConvCase{9, 4}),
                         [](const ::testing::TestParamInfo<ConvCase>& info) {
                           return "kernel" + std::to_string(info.param.kernel_size) + "_tokens" +
                                  std::to_string(info.param.tokens);
                         });

TEST(DeltaConvLimits, ZeroWidthTouchesNothing) {
  std::vector<float> inputs(8, 1.0f), weights(8, 1.0f), state(8, 2.0f), output(8, -1.0f);
  const float* in = inputs.data();
  const float* w = weights.data();
  float* s = state.data();
  float* out = output.data();
  int channels = 8, zero = 0, tokens = 1;
  launch("delta_conv_step", 1, 1, 256, 0, {&in, &w, &s, &out, &channels, &zero});
  launch("delta_conv_chunk", 1, 1, 256, 0, {&in, &w, &s, &out, &tokens, &channels, &zero});
  launch("delta_conv_sequence", channels, 1, 1, 0, {&in, &w, &s, &out, &tokens, &channels, &zero});
  EXPECT_EQ(state, std::vector<float>(8, 2.0f));
  EXPECT_EQ(output, std::vector<float>(8, -1.0f));
}

}  // namespace
}  // namespace delta_test
