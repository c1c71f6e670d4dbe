// The portable f32 convolution as an emulated corpus entry against a direct
// convolution in double: kernel 3 with its zero border and kernel 1, image
// sides that leave partial 32 x 32 tiles, output channel counts that leave a
// partial group of four, with and without bias.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "diff_test_util.h"

namespace {

using corpus_test::normal_values;
using diff_test::launch;

struct Layer {
  int in_channels, out_channels, height, width, kernel;
  bool bias;
};

// Stride-1 convolution with (kernel - 1) / 2 pixels of zero padding.
std::vector<double> reference_conv(const std::vector<float>& input, const std::vector<float>& weight,
                                   const std::vector<float>& bias, const Layer& l) {
  const int r = (l.kernel - 1) / 2;
  std::vector<double> out(static_cast<std::size_t>(l.out_channels) * l.height * l.width, 0.0);
  for (int co = 0; co < l.out_channels; ++co) {
    for (int y = 0; y < l.height; ++y) {
      for (int x = 0; x < l.width; ++x) {
        double sum = l.bias ? bias[co] : 0.0;
        for (int ci = 0; ci < l.in_channels; ++ci) {
          for (int dy = 0; dy < l.kernel; ++dy) {
            for (int dx = 0; dx < l.kernel; ++dx) {
              const int sy = y + dy - r, sx = x + dx - r;
              if (sy < 0 || sy >= l.height || sx < 0 || sx >= l.width) continue;
              sum += double(input[(ci * l.height + sy) * l.width + sx]) *
                     weight[((co * l.in_channels + ci) * l.kernel + dy) * l.kernel + dx];
            }
          }
        }
        out[(co * l.height + y) * l.width + x] = sum;
      }
    }
  }
  return out;
}

TEST(DiffConv2d, MatchesADirectConvolution) {
  const Layer layers[] = {
      {3, 6, 35, 37, 3, true},   // partial tiles both ways, channels 4 + 2
      {5, 3, 33, 40, 1, false},  // kernel 1 is a per-pixel product, one partial group
      {2, 5, 1, 1, 3, true},     // a single pixel sees only its centre tap
      {4, 8, 32, 64, 3, true},   // whole tiles
  };
  for (const Layer& l : layers) {
    const std::string what = std::to_string(l.in_channels) + "->" + std::to_string(l.out_channels) + " " +
                             std::to_string(l.height) + "x" + std::to_string(l.width) + " k" +
                             std::to_string(l.kernel);
    const std::vector<float> input = normal_values(static_cast<std::size_t>(l.in_channels) * l.height * l.width, 1);
    const std::vector<float> weight =
        normal_values(static_cast<std::size_t>(l.out_channels) * l.in_channels * l.kernel * l.kernel, 2, 0.3f);
    const std::vector<float> bias = normal_values(l.out_channels, 3);
    const std::size_t plane = static_cast<std::size_t>(l.height) * l.width;
    // The tail holds a whole extra plane: a channel past out_channels would
    // land there.
    std::vector<float> output = diff_test::with_tail(std::vector<float>(l.out_channels * plane, 0.0f), 4 * plane);
    const unsigned gx = (l.width + 31) / 32;
    const unsigned gy = ((l.height + 31) / 32) * ((l.out_channels + 3) / 4);
    ASSERT_EQ(launch("diff_conv2d", gx, gy, 256, input.data(), weight.data(),
                     l.bias ? bias.data() : static_cast<const float*>(nullptr), output.data(), l.in_channels,
                     l.out_channels, l.height, l.width, l.kernel),
              0);
    const std::vector<double> want = reference_conv(input, weight, bias, l);
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(output[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << what << " at " << i;
    diff_test::expect_tail(output, want.size(), what);
  }
}

}  // namespace
