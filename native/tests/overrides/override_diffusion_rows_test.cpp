// The diffusion towers' native row and elementwise kernels against their
// emulated twins: every one gives the twin's bits (the per-head RMS norm and
// the layer norm inside and off the block's tiles, the softmax, the column
// scale, the residual and bias adds, the multi-axis rope), SiLU too below
// AVX-512 or when asked for exact arithmetic, and otherwise within a few
// units of 2^-24 of the value.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "backend/cpu/override_common.h"
#include "override_test_util.h"

namespace override_test {
namespace {

using Launch = int (*)(const char*, unsigned, unsigned, unsigned, unsigned, std::vector<void*>);

// The per-head RMS norm inside fused rows gives its twin's bits, heads
// narrower and wider than a warp, and the grid bounds the vectors it norms.
TEST(OverrideDiffusionRows, HeadRmsNormGivesItsTwinsBits) {
  // Each case gives heads, head width, row count, the distance between row starts, where the first
  // head starts inside a row, and the grid width; in every case offset plus heads times head_dim
  // fits inside the row, e.g. 7 + 2 * 20 = 47 of 50.
  struct Case {
    int heads, head_dim, rows, row_stride, offset;
    unsigned grid;
  };
  // The first case norms the second of three 3 × 128 sections with 3 blocks for 7 rows; the others
  // put heads of 20 at an unaligned offset 7, and heads of 72 in rows of 300, each with fewer
  // blocks than rows.
  for (const Case& c : {Case{3, 128, 7, 3 * 3 * 128, 3 * 128, 3}, Case{2, 20, 5, 50, 7, 2}, Case{4, 72, 9, 300, 0, 2}}) {
    const std::string what = std::to_string(c.heads) + " heads of " + std::to_string(c.head_dim) + ", grid " +
                             std::to_string(c.grid);
    // The whole strided buffer is filled, so values outside the normed heads are compared too and
    // must come out of both launches alike.
    const std::vector<float> rows = normal_values(static_cast<std::size_t>(c.rows) * c.row_stride, c.head_dim, 2.0f);
    const std::vector<float> weight = normal_values(c.head_dim, 5, 0.2f, 1.0f);
    // Each run starts from a fresh copy of the rows, because the kernel norms in place.
    auto run = [&](bool native) {
      std::vector<float> x = rows;
      float* p = x.data();
      const float* w = weight.data();
      int heads = c.heads, head_dim = c.head_dim, n = c.rows, stride = c.row_stride, offset = c.offset;
      float epsilon = 1e-6f;
      std::vector<void*> args = {&p, &w, &heads, &head_dim, &n, &stride, &offset, &epsilon};
      EXPECT_EQ(native ? launch_native("diff_head_rms_norm", c.grid, 1, 256, 0, args)
                       : launch_twin("diff_head_rms_norm", c.grid, 1, 256, 0, args),
                0);
      return x;
    };
    EXPECT_TRUE(same_bits(run(true), run(false))) << what;
  }
}

// The widths reach far past a block (3840 against 256), fall off a block's multiple (300 against
// 128), and stay below one block (7), with one block launched per row.
TEST(OverrideDiffusionRows, LayerNormAndSoftmaxGiveTheirTwinsBits) {
  struct Case {
    int rows, width;
    unsigned block;
  };
  for (const Case& c : {Case{5, 3840, 256}, Case{3, 300, 128}, Case{4, 7, 256}}) {
    const std::string what = std::to_string(c.rows) + " rows of " + std::to_string(c.width);
    const std::vector<float> input = normal_values(static_cast<std::size_t>(c.rows) * c.width, c.width, 3.0f, 0.4f);
    auto norm = [&](Launch launch) {
      // Two extra slots at -8.0 sit past the last row and are compared with the rest, so both
      // kernels must leave that tail alike.
      std::vector<float> output(input.size() + 2, -8.0f);
      const float* in = input.data();
      float* out = output.data();
      int width = c.width, rows = c.rows;
      float epsilon = 1e-5f;
      std::vector<void*> args = {&in, &out, &width, &rows, &epsilon};
      EXPECT_EQ(launch("diff_layer_norm_rows", c.rows, 1, c.block, 0, args), 0);
      return output;
    };
    EXPECT_TRUE(same_bits(norm(launch_native), norm(launch_twin))) << what;
    // Softmax works in place on a copy of the input.
    auto softmax = [&](Launch launch) {
      std::vector<float> x = input;
      x[0] = -1e30f;  // an exponential that underflows
      float* p = x.data();
      int width = c.width, rows = c.rows;
      std::vector<void*> args = {&p, &width, &rows};
      EXPECT_EQ(launch("diff_softmax_rows", c.rows, 1, c.block, 0, args), 0);
      return x;
    };
    EXPECT_TRUE(same_bits(softmax(launch_native), softmax(launch_twin))) << what;
  }
}

// 7 rows of 96 make 672 elements, which the launch's 3 blocks of 256 (768 threads) cover.
TEST(OverrideDiffusionRows, ElementwiseKernelsGiveTheirTwinsBits) {
  const int width = 96;
  const long long elements = 7 * width;
  const std::vector<float> a = normal_values(elements, 1, 2.0f), b = normal_values(elements, 2);
  const std::vector<float> column = normal_values(width, 3, 0.5f, 1.0f);
  // Each kernel takes its own argument list, picked by name; with gated false the column pointer
  // is null, so diff_gated_add_rows is checked without its column factor.
  auto run = [&](const char* name, Launch launch, bool gated) {
    std::vector<float> x = a;
    std::vector<float> out(elements, -1.0f);
    float* px = x.data();
    const float* py = b.data();
    const float* pc = gated ? column.data() : nullptr;
    float* po = out.data();
    // vision_add_rows takes an int element count, while the diff_ kernels take the row width and a
    // 64-bit element count.
    int w = width, n = static_cast<int>(elements);
    long long e = elements;
    std::vector<void*> args;
    const std::string k = name;
    if (k == "diff_scale_columns") args = {&px, &pc, &w, &e};
    if (k == "diff_gated_add_rows") args = {&px, &py, &pc, &w, &e};
    if (k == "diff_add_bias_rows") args = {&px, &pc, &po, &w, &e};
    if (k == "vision_add_rows") args = {&px, &py, &n};
    EXPECT_EQ(launch(name, 3, 1, 256, 0, args), 0) << name;
    // The separate output is appended to the in-place buffer, so one comparison covers both;
    // kernels that never write out leave its -1.0 fill on both sides.
    x.insert(x.end(), out.begin(), out.end());
    return x;
  };
  for (const auto& [name, gated] : {std::pair<const char*, bool>{"diff_scale_columns", true},
                                    {"diff_gated_add_rows", true},
                                    {"diff_gated_add_rows", false},
                                    {"diff_add_bias_rows", true},
                                    {"vision_add_rows", false}}) {
    EXPECT_TRUE(same_bits(run(name, launch_native, gated), run(name, launch_twin, gated))) << name << " " << gated;
  }
}

// Launches the native kernel with exact arithmetic requested through a scope object held for the
// whole call.
int launch_native_exact(const char* name, unsigned gx, unsigned gy, unsigned block, unsigned shared,
                        std::vector<void*> args) {
  const tv::CpuExactArithmeticScope exact(true);
  return launch_native(name, gx, gy, block, shared, std::move(args));
}

// Gates of 6-sigma spread plus edge values: a negative zero, ±200 and infinity.
TEST(OverrideDiffusionRows, SiluMeetsItsTwinAndItsExactFormGivesTheTwinsBits) {
  std::vector<float> gate = normal_values(1000, 4, 6.0f);
  gate[0] = -0.0f;
  gate[1] = -200.0f;  // e^200 overflows in the corpus form: the value is -0
  gate[2] = 200.0f;
  gate[3] = INFINITY;
  const std::vector<float> up = normal_values(gate.size(), 5);
  for (const bool with_up : {true, false}) {
    auto run = [&](Launch launch) {
      // Without the up operand the kernel rewrites the gates in place, so the returned vector is x
      // rather than out.
      std::vector<float> x = gate, out(gate.size(), -1.0f);
      float* px = x.data();
      const float* pu = up.data();
      float* po = out.data();
      long long n = static_cast<long long>(gate.size());
      std::vector<void*> args = with_up ? std::vector<void*>{&px, &pu, &po, &n} : std::vector<void*>{&px, &n};
      // 4 blocks of 256 threads cover the 1000 elements.
      EXPECT_EQ(launch(with_up ? "diff_silu_mul" : "diff_silu_rows", 4, 1, 256, 0, args), 0);
      return with_up ? out : x;
    };
    const std::vector<float> native = run(launch_native), twin = run(launch_twin);
    // The exact form must give the twin's bits at every level.
    EXPECT_TRUE(same_bits(run(launch_native_exact), twin)) << with_up;
    // Below level 2 the default native form must already give the twin's bits too; at any level
    // the bound below still applies.
    if (tv::q8_dot_level() < 2) {
      EXPECT_TRUE(same_bits(native, twin)) << with_up;
    }
    for (std::size_t i = 0; i < gate.size(); ++i) {
      // Infinite results are compared for equality, since a bound scaled by an infinite magnitude
      // cannot test them.
      if (std::isinf(twin[i])) {
        EXPECT_EQ(native[i], twin[i]) << i;
        continue;
      }
      // The allowed gap scales with the twin's own magnitude: eight times kUnit times its absolute
      // value.
      EXPECT_WITHIN(native[i], twin[i], 8 * kUnit * std::fabs(twin[i]), "silu of " + std::to_string(gate[i]));
    }
  }
}

TEST(OverrideDiffusionRows, RopeAxesGivesItsTwinsBits) {
  const int heads = 3, head_dim = 32, rows = 9;
  const std::vector<float> qkv = normal_values(static_cast<std::size_t>(rows) * 3 * heads * head_dim, 6);
  std::vector<int> positions(3 * rows);
  // Three positions per row, one per axis; (i * 7) % 23 - 3 spans -3 to 19, so negative positions
  // are covered, e.g. i = 0 gives -3 and i = 1 gives 4.
  for (int i = 0; i < 3 * rows; ++i) positions[i] = (i * 7) % 23 - 3;
  std::vector<double> frequencies(head_dim / 2);
  // The frequencies fall geometrically from 1 at p = 0 to 1/256 at p = 8.
  for (int p = 0; p < head_dim / 2; ++p) frequencies[p] = std::pow(256.0, -p / 8.0);
  // The second grid dimension is the section count; the launch with 1 is checked as the q section
  // alone.
  auto run = [&](Launch launch, unsigned sections) {
    std::vector<float> x = qkv;
    float* p = x.data();
    const int* pos = positions.data();
    const double* f = frequencies.data();
    int h = heads, d = head_dim, n = rows, a0 = 8, a1 = 12;
    std::vector<void*> args = {&p, &pos, &f, &h, &d, &n, &a0, &a1};
    EXPECT_EQ(launch("diff_rope_axes_rows", rows, sections, 256, 0, args), 0);
    return x;
  };
  EXPECT_TRUE(same_bits(run(launch_native, 2), run(launch_twin, 2)));
  EXPECT_TRUE(same_bits(run(launch_native, 1), run(launch_twin, 1))) << "the q section alone";
}

}  // namespace
}  // namespace override_test
