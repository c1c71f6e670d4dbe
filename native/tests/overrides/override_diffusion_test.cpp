// The native diffusion attention and convolution against their emulated
// twins and a double reference, and bit for bit on one thread and on the
// pool. Shapes put work items at every edge: partial query blocks and key
// tiles, grouped heads, causal and block-causal ranges, head widths that are
// not multiples of 32; image widths that leave masked pixel groups on both
// sides and partial channel groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "override_test_util.h"

namespace override_test {
namespace {

// Outputs are prefilled with this value, so any slot a kernel must not write can be checked for it
// afterward.
constexpr float kSentinel = -1234.5f;

// rows is the height of the whole buffer; queries are rows q_first to q_first + q_rows - 1, keys
// are rows 0 to kv_rows - 1, and a nonzero causal flag limits each query to keys at or before its
// row.
struct AttentionCase {
  int heads, kv_heads, head_dim, rows, q_first, q_rows, kv_rows, causal;
};

// Each input row holds the queries, keys and values side by side; for 4 heads over 2 key heads of
// width 64 the stride is 512, keys start at 256 and values at 384.
std::vector<float> run_attention(bool native, bool one_thread, const AttentionCase& c, const std::vector<float>& rows) {
  const int stride = (c.heads + 2 * c.kv_heads) * c.head_dim;
  std::vector<float> output(static_cast<std::size_t>(c.rows) * c.heads * c.head_dim, kSentinel);
  const float* q = rows.data();
  const float* k = q + c.heads * c.head_dim;
  const float* v = k + c.kv_heads * c.head_dim;
  float* o = output.data();
  int heads = c.heads, kv_heads = c.kv_heads, head_dim = c.head_dim, q_first = c.q_first, q_rows = c.q_rows,
      kv_rows = c.kv_rows, q_stride = stride, kv_stride = stride, causal = c.causal;
  float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
  std::vector<void*> args = {&q,       &k,      &v,        &o,         &heads, &kv_heads, &head_dim,
                             &q_first, &q_rows, &kv_rows, &q_stride, &kv_stride, &scale, &causal};
  // One block per 32 query rows and one per head: 150 query rows take 5 blocks, the last holding
  // 22.
  const unsigned gx = static_cast<unsigned>((c.q_rows + 31) / 32), gy = static_cast<unsigned>(c.heads);
  const int status = !native     ? launch_twin("diff_attention_rows", gx, gy, 256, 0, args)
                     : one_thread ? launch_native_one_thread("diff_attention_rows", gx, gy, 256, 0, args)
                                  : launch_native("diff_attention_rows", gx, gy, 256, 0, args);
  EXPECT_EQ(status, 0);
  return output;
}

TEST(OverrideDiffusion, AttentionMatchesItsTwinAndADoubleReference) {
  const AttentionCase cases[] = {
      {2, 2, 128, 150, 0, 150, 150, 0},  // two 64-key tiles and a partial one; partial query block
      {4, 2, 64, 70, 0, 70, 70, 1},      // grouped heads, causal
      {3, 1, 44, 40, 7, 20, 33, 0},      // width 44 padded to 64; a query range; 33 keys
      {6, 2, 96, 90, 20, 70, 90, 0},     // the image call of block-causal attention
      {2, 2, 16, 5, 0, 5, 5, 1},         // fewer rows than a block
  };
  for (const AttentionCase& c : cases) {
    const std::string what = "heads " + std::to_string(c.heads) + "/" + std::to_string(c.kv_heads) + " dim " +
                             std::to_string(c.head_dim) + " rows " + std::to_string(c.q_first) + "+" +
                             std::to_string(c.q_rows) + " keys " + std::to_string(c.kv_rows) + " causal " +
                             std::to_string(c.causal);
    const int stride = (c.heads + 2 * c.kv_heads) * c.head_dim;
    const std::vector<float> rows = normal_values(static_cast<std::size_t>(c.rows) * stride, c.rows + c.head_dim);
    const std::vector<float> native = run_attention(true, false, c, rows);
    const std::vector<float> twin = run_attention(false, false, c, rows);
    // The pool and a single thread must give the same bits.
    EXPECT_TRUE(same_bits(native, run_attention(true, true, c, rows))) << what << ": pool and one thread differ";
    // Query head h reads key head h / group; with 4 heads over 2, heads 2 and 3 read key head 1.
    const int group = c.heads / c.kv_heads;
    const double scale = 1.0 / std::sqrt(static_cast<double>(c.head_dim));
    for (int r = 0; r < c.rows; ++r) {
      for (int h = 0; h < c.heads; ++h) {
        const std::size_t at = (static_cast<std::size_t>(r) * c.heads + h) * c.head_dim;
        // Rows outside the query range must keep the sentinel in every lane.
        if (r < c.q_first || r >= c.q_first + c.q_rows) {
          for (int d = 0; d < c.head_dim; ++d) ASSERT_EQ(native[at + d], kSentinel) << what << " row " << r;
          continue;
        }
        // A causal query at row r sees r + 1 keys, capped at kv_rows; row 10 of the causal case
        // sees 11.
        const int keys = c.causal ? std::min(r + 1, c.kv_rows) : c.kv_rows;
        const int kv = h / group;
        std::vector<double> score(keys);
        // Scores are shifted by their peak before exponentiating, so the double softmax cannot
        // overflow.
        double peak = -1e300, total = 0;
        for (int j = 0; j < keys; ++j) {
          double dot = 0;
          for (int d = 0; d < c.head_dim; ++d) {
            dot += double(rows[r * stride + h * c.head_dim + d]) *
                   rows[j * stride + (c.heads + kv) * c.head_dim + d];
          }
          score[j] = dot * scale;
          peak = std::max(peak, score[j]);
        }
        for (double& s : score) total += (s = std::exp(s - peak));
        for (int d = 0; d < c.head_dim; ++d) {
          double want = 0;
          for (int j = 0; j < keys; ++j) {
            want += score[j] / total * rows[j * stride + (c.heads + c.kv_heads + kv) * c.head_dim + d];
          }
          // Both the reference and the twin are held to the same absolute 2e-5.
          EXPECT_WITHIN(native[at + d], want, 2e-5, what + " row " + std::to_string(r));
          EXPECT_WITHIN(native[at + d], twin[at + d], 2e-5, what + " twin, row " + std::to_string(r));
        }
      }
    }
  }
}

TEST(OverrideDiffusion, AttentionWithoutKeysWritesZerosAndRefusesBadHeads) {
  // With no keys every output lane must be zero; the 4 × 6 × 16 inputs match a stride of (2 + 2 ×
  // 2) × 16.
  AttentionCase c{2, 2, 16, 4, 0, 4, 0, 0};
  const std::vector<float> rows = normal_values(4 * 6 * 16, 3);
  for (float x : run_attention(true, false, c, rows)) ASSERT_EQ(x, 0.0f);
  c = {3, 2, 16, 4, 0, 4, 4, 0};  // heads not a multiple of kv_heads
  // A rejected launch writes nothing, so every lane keeps the sentinel; the stride here is (3 + 2
  // × 2) × 16 = 112.
  for (float x : run_attention(true, false, c, normal_values(4 * 7 * 16, 4))) ASSERT_EQ(x, kSentinel);
}

struct ConvCase {
  int in_channels, out_channels, height, width, kernel;
  bool bias;
};

std::vector<float> run_conv(bool native, bool one_thread, const ConvCase& c, const std::vector<float>& input,
                            const std::vector<float>& weight, const std::vector<float>& bias) {
  const std::size_t plane = static_cast<std::size_t>(c.height) * c.width;
  // One spare plane of sentinels follows the output planes and must stay untouched.
  std::vector<float> output(c.out_channels * plane + plane, kSentinel);
  const float* in = input.data();
  const float* w = weight.data();
  const float* b = c.bias ? bias.data() : nullptr;
  float* o = output.data();
  int ci = c.in_channels, co = c.out_channels, h = c.height, wd = c.width, k = c.kernel;
  std::vector<void*> args = {&in, &w, &b, &o, &ci, &co, &h, &wd, &k};
  // Tiles of 32 × 32 pixels, with the y dimension also spanning groups of 4 output channels: 6
  // channels over 9 × 150 give 5 tiles across and 1 × 2 down.
  const unsigned gx = static_cast<unsigned>((c.width + 31) / 32);
  const unsigned gy = static_cast<unsigned>((c.height + 31) / 32 * ((c.out_channels + 3) / 4));
  const int status = !native     ? launch_twin("diff_conv2d", gx, gy, 256, 0, args)
                     : one_thread ? launch_native_one_thread("diff_conv2d", gx, gy, 256, 0, args)
                                  : launch_native("diff_conv2d", gx, gy, 256, 0, args);
  EXPECT_EQ(status, 0);
  return output;
}

TEST(OverrideDiffusion, ConvolutionMatchesItsTwinAndADoubleReference) {
  const ConvCase cases[] = {
      {5, 6, 9, 150, 3, true},   // pixel groups: left edge, interior, right edge with 22 pixels
      {3, 4, 5, 66, 3, false},   // a 2-pixel group past the first 64
      {7, 5, 4, 20, 1, true},    // kernel 1 on a narrow image, a partial channel group
      {2, 3, 1, 1, 3, true},     // a single pixel
  };
  for (const ConvCase& c : cases) {
    const std::string what = std::to_string(c.in_channels) + "->" + std::to_string(c.out_channels) + " " +
                             std::to_string(c.height) + "x" + std::to_string(c.width) + " k" +
                             std::to_string(c.kernel);
    const std::size_t plane = static_cast<std::size_t>(c.height) * c.width;
    const std::vector<float> input = normal_values(c.in_channels * plane, 5);
    const std::vector<float> weight =
        normal_values(static_cast<std::size_t>(c.out_channels) * c.in_channels * c.kernel * c.kernel, 6, 0.3f);
    const std::vector<float> bias = normal_values(c.out_channels, 7);
    const std::vector<float> native = run_conv(true, false, c, input, weight, bias);
    const std::vector<float> twin = run_conv(false, false, c, input, weight, bias);
    EXPECT_TRUE(same_bits(native, run_conv(true, true, c, input, weight, bias))) << what;
    // Taps are centred: a 3-wide kernel reaches one pixel either side, a 1-wide one none, and taps
    // off the image are skipped as zero padding.
    const int r = (c.kernel - 1) / 2;
    for (int co = 0; co < c.out_channels; ++co) {
      for (int y = 0; y < c.height; ++y) {
        for (int x = 0; x < c.width; ++x) {
          double want = c.bias ? bias[co] : 0.0, magnitude = std::fabs(want);
          for (int ci = 0; ci < c.in_channels; ++ci) {
            for (int dy = 0; dy < c.kernel; ++dy) {
              for (int dx = 0; dx < c.kernel; ++dx) {
                const int sy = y + dy - r, sx = x + dx - r;
                if (sy < 0 || sy >= c.height || sx < 0 || sx >= c.width) continue;
                // Input is laid out channel, row, column; weights are output channel, input
                // channel, kernel row, kernel column.
                const double term = double(input[(ci * c.height + sy) * c.width + sx]) *
                                    weight[((co * c.in_channels + ci) * c.kernel + dy) * c.kernel + dx];
                want += term;
                magnitude += std::fabs(term);
              }
            }
          }
          const std::size_t at = co * plane + static_cast<std::size_t>(y) * c.width + x;
          // The bound grows with the number of taps and their summed magnitudes, e.g. 5 × 3 × 3 =
          // 45 taps; the twin gets twice it, since both sit within the bound of the reference.
          const double bound = 8 * kUnit * c.in_channels * c.kernel * c.kernel * (1 + magnitude);
          EXPECT_WITHIN(native[at], want, bound, what);
          EXPECT_WITHIN(native[at], twin[at], 2 * bound, what + " twin");
        }
      }
    }
    // The spare plane past the last output channel must still hold the sentinel.
    for (std::size_t i = c.out_channels * plane; i < native.size(); ++i) ASSERT_EQ(native[i], kSentinel) << what;
  }
}

}  // namespace
}  // namespace override_test
