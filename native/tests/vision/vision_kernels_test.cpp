// The vision tower's kernels as emulated corpus entries against plain double
// references: the tiled GEMM over f32 and bf16 weights on shapes that are not
// multiples of its tiles, layer norm, the elementwise add and GELU, the 2-D
// rotary embedding, and full attention over rows that fill neither a query
// tile nor a key chunk.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "kernels/corpus_launch.h"
#include "quant/small_floats.h"

namespace {

using namespace corpus_test;

// Ceiling division that gives a grid size, e.g. 70 outputs over 64-wide tiles is (70 + 63) / 64 =
// 2 blocks.
unsigned blocks(long long n, long long width) { return static_cast<unsigned>((n + width - 1) / width); }

// One GEMM case: rows x input activations against an output x input weight matrix, with an
// optional per-output bias.
struct GemmShape {
  int rows, input, output;
  bool bias;
};

// Weights rounded to bf16 so that the f32 and bf16 kernels see one matrix.
std::vector<float> bf16_exact(std::vector<float> v) {
  for (float& x : v) x = tembrisol::v2::bf16_to_f32(tembrisol::v2::f32_to_bf16_bits(x));
  return v;
}

// Launches one GEMM kernel on a grid of blocks(output, 64) x blocks(rows, 64) with 256 threads,
// e.g. 5 x 20 -> 70 gives a 2 x 1 grid. It checks the sentinels, then trims them, so callers see
// exactly rows x output values.
std::vector<float> run_gemm(const char* kernel, const void* matrix, const std::vector<float>& bias,
                            const std::vector<float>& input, const GemmShape& s) {
  // Two sentinel values past the output: nothing outside rows x output.
  std::vector<float> out(static_cast<size_t>(s.rows) * s.output + 2, 7.0f);
  // A shape without bias passes a null pointer, and the reference then starts each sum at zero.
  const float* b = s.bias ? bias.data() : nullptr;
  const float* in = input.data();
  float* o = out.data();
  int input_size = s.input, output_size = s.output, rows = s.rows;
  // Each slot points at a local in the kernel's parameter order, so these locals must stay alive
  // until the launch returns.
  void* args[] = {&matrix, &b, &in, &o, &input_size, &output_size, &rows};
  EXPECT_EQ(launch_emulated(kernel, blocks(s.output, 64), blocks(s.rows, 64), 256, 0, args), 0);
  EXPECT_EQ(out[out.size() - 1], 7.0f);
  EXPECT_EQ(out[out.size() - 2], 7.0f);
  out.resize(out.size() - 2);
  return out;
}

TEST(VisionKernels, GemmsMatchTheProductOnRaggedTilesAndAgreeWithEachOther) {
  const GemmShape shapes[] = {
      {1, 16, 64, true},    // one row, one tile
      {5, 20, 70, true},    // K not a multiple of 16, two column tiles
      {130, 33, 3, false},  // three row tiles, null bias
      {64, 144, 432, true}, // the tower's qkv shape for 64 patches
  };
  for (const GemmShape& s : shapes) {
    const std::string what = std::to_string(s.rows) + "x" + std::to_string(s.input) + "->" + std::to_string(s.output);
    // Distinct seeds keep weights, bias and inputs unrelated. The weights are made bf16-exact
    // first, so the bf16 words below encode the same values with no further rounding.
    const std::vector<float> w = bf16_exact(normal_values(static_cast<size_t>(s.output) * s.input, 1, 0.1f));
    const std::vector<float> bias = normal_values(s.output, 2, 0.5f);
    const std::vector<float> x = normal_values(static_cast<size_t>(s.rows) * s.input, 3);
    std::vector<uint16_t> words(w.size());
    for (size_t i = 0; i < w.size(); ++i) words[i] = tembrisol::v2::f32_to_bf16_bits(w[i]);

    const std::vector<float> f32 = run_gemm("vision_f32_gemm_rows", w.data(), bias, x, s);
    const std::vector<float> bf16 = run_gemm("vision_bf16_gemm_rows", words.data(), bias, x, s);
    for (int m = 0; m < s.rows; ++m) {
      for (int n = 0; n < s.output; ++n) {
        double want = s.bias ? bias[n] : 0.0;
        // Double-precision reference in which the weights are output-major: w row n holds the
        // input weights of output n.
        for (int k = 0; k < s.input; ++k) want += double(x[size_t(m) * s.input + k]) * w[size_t(n) * s.input + k];
        const size_t i = size_t(m) * s.output + n;
        // The tolerance grows with the magnitude, e.g. want = 2 allows 3e-4, so large sums are not
        // held to an absolute bound.
        ASSERT_NEAR(f32[i], want, 1e-4 * (1.0 + std::fabs(want))) << what << " at " << m << "," << n;
        // Bit equality, not nearness: both kernels see identical weight values, so any difference
        // in the result would come from accumulating differently.
        ASSERT_EQ(bits_of(f32[i]), bits_of(bf16[i])) << what << " at " << m << "," << n;
      }
    }
  }
}

TEST(VisionKernels, LayerNormAddAndGelu) {
  const int width = 144, rows = 3;
  std::vector<float> x = normal_values(size_t(width) * rows, 4, 2.0f);
  for (float& v : x) v += 3.0f;  // a mean far from zero shows a one-pass variance
  const std::vector<float> w = normal_values(width, 5, 0.1f);
  const std::vector<float> b = normal_values(width, 6, 0.1f);
  std::vector<float> out(x.size(), 0.0f);
  {
    const float* xp = x.data();
    const float* wp = w.data();
    const float* bp = b.data();
    float* op = out.data();
    int wd = width, r = rows;
    float eps = 1e-6f;
    void* args[] = {&xp, &wp, &bp, &op, &wd, &r, &eps};
    // A grid of rows x 1, one block per row, with eps passed as the last argument.
    ASSERT_EQ(launch_emulated("vision_layer_norm_rows", rows, 1, 256, 0, args), 0);
  }
  for (int r = 0; r < rows; ++r) {
    const float* row = x.data() + size_t(r) * width;
    double mean = 0.0, var = 0.0;
    for (int i = 0; i < width; ++i) mean += row[i];
    mean /= width;
    // Two-pass variance around the already-computed mean, the reference the shifted inputs are
    // compared against.
    for (int i = 0; i < width; ++i) var += (row[i] - mean) * (row[i] - mean);
    var /= width;
    for (int i = 0; i < width; ++i) {
      // The same 1e-6 epsilon that the kernel receives, with the scale and shift applied per
      // column.
      const double want = (row[i] - mean) / std::sqrt(var + 1e-6) * w[i] + b[i];
      ASSERT_NEAR(out[size_t(r) * width + i], want, 2e-5) << "row " << r << " column " << i;
    }
  }

  // Two blocks over 3000 values: the grid-stride loop covers the rest.
  const int n = 3000;
  std::vector<float> a = normal_values(n, 7, 3.0f);
  const std::vector<float> y = normal_values(n, 8);
  // A copy of the inputs before the in-place add, because the reference needs the original values.
  const std::vector<float> a0 = a;
  {
    float* ap = a.data();
    const float* yp = y.data();
    int count = n;
    void* args[] = {&ap, &yp, &count};
    // Add then GELU, both in place on a. Order matters, since the reference applies GELU to the
    // sum. Two blocks of 256 are 512 threads, so each thread strides over up to 6 of the 3000
    // values.
    ASSERT_EQ(launch_emulated("vision_add_rows", 2, 1, 256, 0, args), 0);
    void* gelu_args[] = {&ap, &count};
    ASSERT_EQ(launch_emulated("vision_gelu_rows", 2, 1, 256, 0, gelu_args), 0);
  }
  for (int i = 0; i < n; ++i) {
    const double v = double(a0[i]) + y[i];
    // The tanh form of GELU, evaluated in double.
    const double want = 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
    ASSERT_NEAR(a[i], want, 1e-5 * (1.0 + std::fabs(want))) << i;
  }
}

// qkv is taken by value, so each call rotates its own copy and the caller's input stays unchanged.
// The grid is rows x 2, and theta matches the 10000 base of the reference.
std::vector<float> run_rope(std::vector<float> qkv, const std::vector<int>& ys, const std::vector<int>& xs, int heads,
                            int head_dim) {
  float* q = qkv.data();
  const int* yp = ys.data();
  const int* xp = xs.data();
  int h = heads, d = head_dim, rows = static_cast<int>(ys.size());
  float theta = 10000.0f;
  void* args[] = {&q, &yp, &xp, &h, &d, &rows, &theta};
  EXPECT_EQ(launch_emulated("vision_rope_rows", rows, 2, 256, 0, args), 0);
  return qkv;
}

TEST(VisionKernels, RopeTurnsQueriesAndKeysByPatchRowThenColumn) {
  // Each row holds q, k and v sections of heads * d each, so width = 3 * 2 * 72 = 432. Here half =
  // 36 pairs and quarter = 18.
  const int heads = 2, d = 72, rows = 4, width = 3 * heads * d;
  const std::vector<float> qkv = normal_values(size_t(rows) * width, 9);
  // Position 0 on both axes is the identity, and values are never touched.
  const std::vector<float> still = run_rope(qkv, std::vector<int>(rows, 0), std::vector<int>(rows, 0), heads, d);
  // Zero angles give cos 1 and sin 0, so an exact bit match is required, including in the v
  // section.
  for (size_t i = 0; i < qkv.size(); ++i) ASSERT_EQ(bits_of(still[i]), bits_of(qkv[i])) << i;

  const std::vector<int> ys = {0, 3, 1, 7}, xs = {5, 2, 0, 7};
  const std::vector<float> out = run_rope(qkv, ys, xs, heads, d);
  const int half = d / 2, quarter = d / 4;
  for (int r = 0; r < rows; ++r) {
    for (int section = 0; section < 3; ++section) {
      for (int h = 0; h < heads; ++h) {
        // Start of head h in section 0 (queries), 1 (keys) or 2 (values) of row r.
        const size_t at = size_t(r) * width + size_t(section) * heads * d + size_t(h) * d;
        for (int j = 0; j < half; ++j) {
          // Pairs are (j, j + half). The v section keeps both halves as they were.
          double want_first = qkv[at + j], want_second = qkv[at + j + half];
          if (section < 2) {
            // The first quarter of pairs turns by the row position and the second by the column,
            // and the frequency index restarts at 0. E.g. j = 20 gives f = 2, position xs[r] and
            // angle xs[r] / 10000^(4/36).
            const int f = j < quarter ? j : j - quarter;
            const double position = j < quarter ? ys[r] : xs[r];
            const double angle = position / std::pow(10000.0, 2.0 * f / half);
            want_first = qkv[at + j] * std::cos(angle) - qkv[at + j + half] * std::sin(angle);
            want_second = qkv[at + j + half] * std::cos(angle) + qkv[at + j] * std::sin(angle);
          }
          ASSERT_NEAR(out[at + j], want_first, 2e-5) << "row " << r << " section " << section << " pair " << j;
          ASSERT_NEAR(out[at + j + half], want_second, 2e-5) << "row " << r << " section " << section << " pair " << j;
        }
      }
    }
  }
}

TEST(VisionKernels, AttentionIsTheSoftmaxOverEveryRow) {
  struct Case {
    int rows, heads, head_dim;
  };
  // One row; rows filling neither a 32-query tile nor a 24-key chunk; the
  // widest head.
  for (const Case& c : {Case{1, 2, 72}, Case{37, 2, 72}, Case{50, 1, 128}}) {
    const int width = 3 * c.heads * c.head_dim;
    const std::vector<float> qkv = normal_values(size_t(c.rows) * width, 10 + c.rows);
    // One sentinel past rows * heads * head_dim catches any write beyond the last row.
    std::vector<float> out(size_t(c.rows) * c.heads * c.head_dim + 1, 5.0f);
    const float* q = qkv.data();
    float* o = out.data();
    int h = c.heads, d = c.head_dim, r = c.rows;
    // 1 / sqrt(head_dim), e.g. 72 gives about 0.1179. The reference applies the same float value.
    float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
    void* args[] = {&q, &o, &h, &d, &r, &scale};
    // A grid of blocks(rows, 32) x heads, e.g. 37 rows take 2 query tiles per head.
    ASSERT_EQ(launch_emulated("vision_attention_rows", blocks(c.rows, 32), c.heads, 256, 0, args), 0);
    EXPECT_EQ(out.back(), 5.0f) << "written past the rows";
    for (int head = 0; head < c.heads; ++head) {
      for (int i = 0; i < c.rows; ++i) {
        const float* qi = qkv.data() + size_t(i) * width + size_t(head) * c.head_dim;
        std::vector<double> scores(c.rows);
        double best = -1e300;
        for (int j = 0; j < c.rows; ++j) {
          // Keys sit after all the query heads (section heads + head), and values after all the
          // keys (2 * heads + head).
          const float* kj = qkv.data() + size_t(j) * width + size_t(c.heads + head) * c.head_dim;
          double dot = 0.0;
          for (int k = 0; k < c.head_dim; ++k) dot += double(qi[k]) * kj[k];
          scores[j] = dot * scale;
          best = std::max(best, scores[j]);
        }
        double total = 0.0;
        // Exponentials are taken after subtracting the row's best score, so they cannot overflow.
        // Every row is a key, with no mask.
        for (double& s : scores) total += (s = std::exp(s - best));
        for (int k = 0; k < c.head_dim; ++k) {
          double want = 0.0;
          for (int j = 0; j < c.rows; ++j) {
            want += scores[j] / total * qkv[size_t(j) * width + size_t(2 * c.heads + head) * c.head_dim + k];
          }
          ASSERT_NEAR(out[size_t(i) * c.heads * c.head_dim + size_t(head) * c.head_dim + k], want, 2e-5)
              << "rows " << c.rows << " head " << head << " query " << i << " dim " << k;
        }
      }
    }
  }
}

}  // namespace
