// The f32 products, the shared-expert gate, the importance sums and the
// grouped RMS norms against their emulated twins (where the corpus has them)
// and double references, at widths that leave a tail after the four running
// sums and row counts that split unevenly into chunks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/cpu/override_kernels.h"
#include "override_test_util.h"

namespace override_test {
namespace {

// Holds the double-precision dot in value and the sum of each term's absolute value in magnitude;
// the error bounds below scale with magnitude, not with the possibly cancelled value.
struct Dot {
  double value = 0.0, magnitude = 0.0;
};
// Each product of two floats is exact in double, because two 24-bit significands fit in 53 bits,
// so only the running additions round here.
Dot reference_dot(const float* a, const float* b, int n) {
  Dot d;
  for (int i = 0; i < n; ++i) {
    const double term = static_cast<double>(a[i]) * b[i];
    d.value += term;
    d.magnitude += std::fabs(term);
  }
  return d;
}

// The override's four running sums each take a quarter of the terms; the
// twins' lanes fewer. Bound of either against the exact dot.
double f32_dot_bound(int n, double magnitude) { return (n / 4.0 + 32.0) * kUnit * magnitude + 1e-38; }

// Widths 1, 5 and 1023 leave one, one and three terms after the four running sums; 130 outputs
// over eight per block give 17 blocks and 136 slots, so the last block has six slots past the end.
TEST(GlueOverrides, FloatMatvecAndMatmulRowsMatchTheirTwins) {
  for (int n : {1, 5, 1023, 4096}) {
    for (int outputs : {1, 7, 130}) {
      // Seven outputs get five token rows and the other counts get two, so the matmul's second
      // grid axis is tested above two.
      const int rows = outputs == 7 ? 5 : 2;
      const std::vector<float> m = normal_values(static_cast<std::size_t>(n) * outputs, 10 + n + outputs);
      const std::vector<float> x = normal_values(static_cast<std::size_t>(n) * rows, 20 + n);
      const std::string what = "n=" + std::to_string(n) + " outputs=" + std::to_string(outputs);
      auto matvec = [&](int mode) {
        // One slot more than the outputs, preset to -6, catches a write past the last row; it is
        // checked once all comparisons are done.
        std::vector<float> out(outputs + 1, -6.0f);
        const float* mp = m.data();
        const float* xp = x.data();
        float* op = out.data();
        int in = n, count = outputs;
        // The launchers take the address of each argument, so these locals must stay alive until
        // the launch returns.
        std::vector<void*> args = {&mp, &xp, &op, &in, &count};
        // Eight output rows per 256-thread block, rounded up: 7 outputs give one block and 130
        // give 17.
        const unsigned grid = static_cast<unsigned>((outputs + 7) / 8);
        // Mode 0 runs the native kernel on the pool, mode 1 runs it on one thread and mode 2 runs
        // the emulated twin; every launch must return 0.
        EXPECT_EQ(mode == 0   ? launch_native("qwen_f32_matvec_warp", grid, 1, 256, 0, args)
                  : mode == 1 ? launch_native_one_thread("qwen_f32_matvec_warp", grid, 1, 256, 0, args)
                              : launch_twin("qwen_f32_matvec_warp", grid, 1, 256, 0, args),
                  0);
        return out;
      };
      auto matmul = [&](int mode) {
        // Results are token-major: token t's outputs start at t * outputs, with one sentinel after
        // them.
        std::vector<float> out(static_cast<std::size_t>(outputs) * rows + 1, -6.0f);
        const float* mp = m.data();
        const float* xp = x.data();
        float* op = out.data();
        int in = n, count = outputs, tokens = rows;
        std::vector<void*> args = {&mp, &xp, &op, &in, &count, &tokens};
        // One block for each output and token pair: x is the output row and y is the token row.
        const unsigned gx = static_cast<unsigned>(outputs), gy = static_cast<unsigned>(rows);
        EXPECT_EQ(mode == 0   ? launch_native("qwen_f32_matmul_rows", gx, gy, 256, 0, args)
                  : mode == 1 ? launch_native_one_thread("qwen_f32_matmul_rows", gx, gy, 256, 0, args)
                              : launch_twin("qwen_f32_matmul_rows", gx, gy, 256, 0, args),
                  0);
        return out;
      };
      const std::vector<float> mv = matvec(0), mv_twin = matvec(2), mm = matmul(0), mm_twin = matmul(2);
      // Bit-equal results on one thread and on the pool mean the native sums do not depend on how
      // rows are split across threads.
      EXPECT_TRUE(same_bits(mv, matvec(1))) << what;
      EXPECT_TRUE(same_bits(mm, matmul(1))) << what;
      for (int r = 0; r < outputs; ++r) {
        const float* row = m.data() + static_cast<std::size_t>(r) * n;
        const Dot d = reference_dot(row, x.data(), n);
        // Native stays within the bound of the exact dot, and the twin stays within twice that
        // bound of native, because each side may drift the full bound in opposite directions.
        EXPECT_WITHIN(mv[r], d.value, f32_dot_bound(n, d.magnitude), what);
        EXPECT_WITHIN(mv[r], mv_twin[r], 2 * f32_dot_bound(n, d.magnitude), what + " twin");
        // A token row's product is the matrix-vector dot of that token.
        EXPECT_EQ(bits_of(mm[r]), bits_of(mv[r])) << what;
        for (int t = 0; t < rows; ++t) {
          const Dot dt = reference_dot(row, x.data() + static_cast<std::size_t>(t) * n, n);
          // For example, with outputs=7 and t=2, row r=3 sits at index 17.
          const std::size_t i = static_cast<std::size_t>(t) * outputs + r;
          EXPECT_WITHIN(mm[i], dt.value, f32_dot_bound(n, dt.magnitude), what + " token " + std::to_string(t));
          EXPECT_WITHIN(mm[i], mm_twin[i], 2 * f32_dot_bound(n, dt.magnitude), what + " twin");
        }
      }
      // The -6 sentinel still in place shows that neither kernel wrote past its last output.
      EXPECT_EQ(mv.back(), -6.0f);
      EXPECT_EQ(mm.back(), -6.0f);
    }
  }
}

// rows=-1 selects the single-row kernel, which takes no row count and runs on one block; count is
// 1 for it.
TEST(GlueOverrides, SharedScaleMatchesItsTwinForOneRowAndMany) {
  for (int n : {3, 1024, 2050}) {
    for (int rows : {-1, 1, 3, 70}) {
      const int count = rows < 0 ? 1 : rows;
      const std::vector<float> input = normal_values(static_cast<std::size_t>(n) * count, 30 + n + rows, 0.1f);
      const std::vector<float> gate = normal_values(static_cast<std::size_t>(n), 40 + n, 0.1f);
      // One value more than n * count: the trailing value must come back bit-identical, which
      // shows nothing is scaled past the last row.
      const std::vector<float> start = normal_values(static_cast<std::size_t>(n) * count + 1, 50 + n);
      auto run = [&](int mode) {
        // Each run scales its own copy of start in place, so the three modes see the same input.
        std::vector<float> shared = start;
        const float* ip = input.data();
        const float* gp = gate.data();
        float* sp = shared.data();
        int r = rows, e = n;
        // In the single-row form the argument list drops the row count, and mode 1 also falls back
        // to the pool launch.
        if (rows < 0) {
          std::vector<void*> args = {&ip, &gp, &sp, &e};
          EXPECT_EQ(mode == 2 ? launch_twin("qwen_shared_scale", 1, 1, 256, 0, args)
                              : launch_native("qwen_shared_scale", 1, 1, 256, 0, args),
                    0);
        } else {
          std::vector<void*> args = {&ip, &gp, &sp, &r, &e};
          // One block per row, each scaling its own n values.
          const unsigned grid = static_cast<unsigned>(rows);
          EXPECT_EQ(mode == 0   ? launch_native("qwen_shared_scale_rows", grid, 1, 256, 0, args)
                    : mode == 1 ? launch_native_one_thread("qwen_shared_scale_rows", grid, 1, 256, 0, args)
                                : launch_twin("qwen_shared_scale_rows", grid, 1, 256, 0, args),
                    0);
        }
        return shared;
      };
      const std::vector<float> native = run(0), twin = run(2);
      // The one-thread run is compared only for the row form; in the single form mode 1 would just
      // repeat the pool launch.
      if (rows > 0) {
        EXPECT_TRUE(same_bits(native, run(1)));
      }
      for (int r = 0; r < count; ++r) {
        // Expected scale for row r is sigmoid(input_r · gate), and every element of that row of
        // shared is multiplied by it.
        const Dot d = reference_dot(input.data() + static_cast<std::size_t>(r) * n, gate.data(), n);
        const double s = 1.0 / (1.0 + std::exp(-d.value));
        // sigmoid' <= 1/4 carries the dot's error; then the scale's own and
        // the product's roundings.
        const double ds = 0.25 * f32_dot_bound(n, d.magnitude) + 4 * kUnit * s;
        for (int i = 0; i < n; ++i) {
          const std::size_t k = static_cast<std::size_t>(r) * n + i;
          const double expected = s * start[k];
          // The error of s carried through |start|, one rounding of the product, and a tiny
          // absolute floor for results near zero.
          const double bound = std::fabs(start[k]) * ds + kUnit * std::fabs(expected) + 1e-38;
          EXPECT_WITHIN(native[k], expected, bound, "n=" + std::to_string(n) + " row " + std::to_string(r));
          EXPECT_WITHIN(native[k], twin[k], 2 * bound, "twin");
        }
      }
      EXPECT_EQ(bits_of(native.back()), bits_of(start.back()));
    }
  }
}

// The kernel adds each row's squared input per column into sums; width 300 gives two 256-thread
// blocks and 212 idle threads.
TEST(GlueOverrides, ImportanceSumsAddEveryRowsSquares) {
  for (int width : {1, 33, 300}) {
    for (int rows : {0, 1, 7}) {
      // rows=0 still allocates one row so input.data() is not empty, while the kernel is told
      // there are no rows.
      const std::vector<float> input = normal_values(static_cast<std::size_t>(width) * (rows > 0 ? rows : 1), 60 + width);
      const std::vector<float> start = normal_values(static_cast<std::size_t>(width) + 1, 70 + width, 1.0f, 3.0f);
      auto run = [&](bool native) {
        std::vector<float> sums = start;
        const float* ip = input.data();
        float* sp = sums.data();
        int w = width, r = rows;
        std::vector<void*> args = {&ip, &sp, &w, &r};
        // One thread per column: blocks are the width rounded up to 256.
        const unsigned grid = static_cast<unsigned>((width + 255) / 256);
        EXPECT_EQ(native ? launch_native("qwen_imatrix_accumulate", grid, 1, 256, 0, args)
                         : launch_twin("qwen_imatrix_accumulate", grid, 1, 256, 0, args),
                  0);
        return sums;
      };
      const std::vector<float> native = run(true), twin = run(false);
      // With no rows to add, every sum, including the trailing extra one, must keep its exact
      // starting bits.
      if (rows == 0) {
        EXPECT_TRUE(same_bits(native, start));
      }
      for (int c = 0; c < width; ++c) {
        double expected = start[c], magnitude = std::fabs(start[c]);
        for (int j = 0; j < rows; ++j) {
          const double x = input[static_cast<std::size_t>(j) * width + c];
          expected += x * x;
          magnitude += x * x;
        }
        // Each row adds one rounding for the square and one for the addition, plus two spare;
        // rows=7 allows 16 units of the total magnitude.
        const double bound = (2.0 * rows + 2.0) * kUnit * magnitude;
        EXPECT_WITHIN(native[c], expected, bound, "width " + std::to_string(width));
        EXPECT_WITHIN(native[c], twin[c], 2 * bound, "twin");
      }
      // start has width + 1 values, so the last one lies past every column and must stay
      // unchanged.
      EXPECT_EQ(bits_of(native.back()), bits_of(start.back()));
    }
  }
}

// Grouped RMS norms read their group or row count from the launch grid.
// Where the corpus does not carry the twin yet, the native kernel is called
// directly and held to the reference alone.
std::vector<float> group_rms(int mode, const std::vector<float>& x, const std::vector<float>& w, int rows, int groups,
                             int group_size, float epsilon) {
  // One slot past the input size, preset to -6, catches a write past the last group.
  std::vector<float> out(x.size() + 1, -6.0f);
  const float* xp = x.data();
  const float* wp = w.data();
  float* op = out.data();
  int g = groups, size = group_size;
  float e = epsilon;
  // A positive rows selects the row form, which takes the group count as an argument; the
  // single-row form learns its group count only from grid x.
  const bool row_form = rows > 0;
  const char* name = row_form ? "qwen4_group_rms_rows" : "qwen4_group_rms";
  std::vector<void*> args = row_form ? std::vector<void*>{&xp, &wp, &op, &g, &size, &e}
                                     : std::vector<void*>{&xp, &wp, &op, &size, &e};
  const unsigned gx = static_cast<unsigned>(groups);
  // The row form puts rows on grid y; the single-row form runs one row.
  const unsigned gy = row_form ? static_cast<unsigned>(rows) : 1u;
  if (mode == 2) {
    EXPECT_EQ(launch_twin(name, gx, gy, 256, 0, args), 0);
  } else if (tv::find_emulated_kernel(name) != nullptr) {
    EXPECT_EQ(launch_native(name, gx, gy, 256, 0, args), 0);
  } else {
    const tv::LaunchGeometry geometry{static_cast<std::int32_t>(gx), static_cast<std::int32_t>(gy), 256, 0, nullptr};
    (row_form ? tv::native_qwen4_group_rms_rows : tv::native_qwen4_group_rms)(&geometry, args.data());
  }
  return out;
}

TEST(GlueOverrides, GroupRmsNormalisesEachGroupWithItsOwnWeights) {
  struct Case {
    int rows, groups, group_size;
  };
  // Three groups of four with weights 0 .. 11; rows of groups; one wide group.
  for (const Case& c : {Case{0, 3, 4}, Case{2, 3, 5}, Case{5, 2, 129}, Case{0, 1, 1000}}) {
    // A zero row count means the single-row form, which still normalises one row.
    const int row_count = c.rows > 0 ? c.rows : 1;
    const int width = c.groups * c.group_size;
    const std::vector<float> x = normal_values(static_cast<std::size_t>(row_count) * width, 80 + c.group_size, 2.0f);
    std::vector<float> w(static_cast<std::size_t>(width));
    // Weights equal their index, so each group has distinct weights, and element 0 of group 0 must
    // come out as zero.
    for (int i = 0; i < width; ++i) w[i] = static_cast<float>(i);
    const float epsilon = 1e-6f;
    const std::vector<float> native = group_rms(0, x, w, c.rows, c.groups, c.group_size, epsilon);
    for (int r = 0; r < row_count; ++r) {
      for (int g = 0; g < c.groups; ++g) {
        // Groups lie back to back within a row: for Case{2,3,5}, row 1 group 2 starts at (1*3+2)*5
        // = 25.
        const std::size_t at = (static_cast<std::size_t>(r) * c.groups + g) * c.group_size;
        double sum = 0.0;
        for (int i = 0; i < c.group_size; ++i) sum += static_cast<double>(x[at + i]) * x[at + i];
        // The inverse RMS of the group: 1/sqrt(mean square + epsilon), computed in double.
        const double inverse = 1.0 / std::sqrt(sum / c.group_size + epsilon);
        for (int i = 0; i < c.group_size; ++i) {
          // The weight index ignores the row, so every row reuses the same groups * group_size
          // weights.
          const double expected = x[at + i] * inverse * w[static_cast<std::size_t>(g) * c.group_size + i];
          // Eight units of relative error for the squares, the sum, the root and the two products,
          // plus a tiny floor for zero results.
          EXPECT_WITHIN(native[at + i], expected, 8 * kUnit * std::fabs(expected) + 1e-37,
                        "group " + std::to_string(g) + " row " + std::to_string(r));
        }
      }
    }
    // The -6 sentinel shows no write past the last group of the last row.
    EXPECT_EQ(native.back(), -6.0f);
    const char* twin = c.rows > 0 ? "qwen4_group_rms_rows" : "qwen4_group_rms";
    if (tv::find_emulated_kernel(twin) != nullptr) {
      const std::vector<float> emulated = group_rms(2, x, w, c.rows, c.groups, c.group_size, epsilon);
      // Every slot except the trailing sentinel is compared with the twin.
      for (std::size_t i = 0; i + 1 < native.size(); ++i) {
        // The allowance grows with group size, about one unit per 64 values of sum length plus 32:
        // size 1000 allows about 47.6 units.
        EXPECT_WITHIN(native[i], emulated[i], (c.group_size / 64.0 + 32.0) * kUnit * std::fabs(emulated[i]) + 1e-37,
                      twin);
      }
    }
  }
}

}  // namespace
}  // namespace override_test
