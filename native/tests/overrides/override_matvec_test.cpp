// The Q8_0 and f32 matrix overrides against their emulated twins and a
// double reference, at widths and row counts that do not fill the vectors or
// the 64 chunks evenly; repeatability across runs and thread counts; the LM
// head's ordering and tie rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/weight_kernels_util.h"
#include "override_test_util.h"
#include "quant/logit_order.h"

namespace override_test {
namespace {

using weight_test::Bytes;
using weight_test::GgmlType;

// Each shape is one launch: input_size is the row width n and output_size the number of rows, so a
// matrix holds n * rows weights.
struct Shape {
  int input_size;
  int output_size;
};
// One chunk of one long row; chunks of one row each; uneven chunks of two.
const Shape kShapes[] = {{32, 1}, {96, 7}, {4096, 1}, {256, 130}, {1024, 65}};

// Reference dots of every row in double and the sums of |terms|.
struct Reference {
  // value is the row's dot summed in double. magnitude is the sum of |w * x| over the same terms,
  // and it scales the rounding bound. For example, row [1, -2] with x [3, 1] gives value 1 and
  // magnitude 5.
  std::vector<double> value, magnitude;
};
// w is row-major, output_size rows of input_size weights each, and x holds input_size values. Each
// row is summed in index order in double, so float rounding in the kernels is the only error the
// bounds must cover.
Reference reference_rows(const std::vector<float>& w, const float* x, int input_size, int output_size) {
  Reference ref{std::vector<double>(output_size), std::vector<double>(output_size)};
  for (int r = 0; r < output_size; ++r) {
    for (int i = 0; i < input_size; ++i) {
      const double term = static_cast<double>(w[static_cast<std::size_t>(r) * input_size + i]) * x[i];
      ref.value[r] += term;
      ref.magnitude[r] += std::fabs(term);
    }
  }
  return ref;
}

// Both the warp kernels (a lane sums every 32nd value, then a 5-step tree)
// and the overrides (lane sums inside a block, blocks in order) round a
// number of times that grows with the row's blocks.
double dot_bound(int input_size, double magnitude) { return (input_size / 16.0 + 32.0) * kUnit * magnitude; }

// The grid is (outputs + 7) / 8 blocks of 256 threads, which sizes eight rows per block. With 130
// rows that is 17 blocks and room for 136 rows, so the kernel itself must stop at row 130. native
// chooses between launch_native and launch_twin, and either launch must return 0.
std::vector<float> q8_matvec(bool native, const Bytes& m, const std::vector<float>& x, int n, int outputs) {
  std::vector<float> out(outputs + 3, -9.0f);
  const unsigned char* p = m.get();
  const float* v = x.data();
  float* o = out.data();
  // The kernel gets the addresses of these locals, so they must stay alive until the launch
  // returns.
  std::vector<void*> args = {&p, &v, &o, &n, &outputs};
  const unsigned grid = static_cast<unsigned>((outputs + 7) / 8);
  EXPECT_EQ(native ? launch_native("q8_matvec_transposed_warp", grid, 1, 256, 0, args)
                   : launch_twin("q8_matvec_transposed_warp", grid, 1, 256, 0, args),
            0);
  return out;
}

// silu(g) = g * sigmoid(g), in double, for the SwiGLU reference.
double silu(double g) { return g / (1.0 + std::exp(-g)); }

// For each shape, the gate and up matrices are random Q8_0 data, decoded on the host for the
// double reference. Native is checked against the twin and against the reference, first for the
// plain matrix-vector product and then for the fused SwiGLU.
TEST(Q8MatrixOverrides, MatvecAndSwigluMatchTheirTwins) {
  for (const Shape& s : kShapes) {
    const int n = s.input_size, outputs = s.output_size;
    const std::string what = "n=" + std::to_string(n) + " rows=" + std::to_string(outputs);
    // The element count is a 64-bit product, so n * rows cannot overflow int.
    const std::int64_t elements = static_cast<std::int64_t>(n) * outputs;
    // The seeds 1 + n and 2 + n differ, so gate and up are distinct matrices for every shape.
    const Bytes gate = weight_test::random_matrix(GgmlType::Q8_0, elements, 1 + n);
    const Bytes up = weight_test::random_matrix(GgmlType::Q8_0, elements, 2 + n);
    const std::vector<float> gw = weight_test::host_decode(GgmlType::Q8_0, gate, elements);
    const std::vector<float> uw = weight_test::host_decode(GgmlType::Q8_0, up, elements);
    const std::vector<float> x = normal_values(static_cast<std::size_t>(n), 3 + n, 2.0f);
    const Reference g = reference_rows(gw, x.data(), n, outputs);
    const Reference u = reference_rows(uw, x.data(), n, outputs);

    const std::vector<float> native = q8_matvec(true, gate, x, n, outputs);
    const std::vector<float> twin = q8_matvec(false, gate, x, n, outputs);
    for (int r = 0; r < outputs; ++r) {
      const double bound = dot_bound(n, g.magnitude[r]);
      // Native and twin may each sit up to bound away from the exact value, so they may differ by
      // up to twice the bound.
      EXPECT_WITHIN(native[r], twin[r], 2 * bound, what + " row " + std::to_string(r));
      EXPECT_WITHIN(native[r], g.value[r], bound, what + " reference row " + std::to_string(r));
    }
    // With 65 rows the grid has 9 blocks and room for 72 rows, so this sentinel catches a block
    // that runs past its last real row.
    EXPECT_EQ(native[outputs], -9.0f) << what << ": wrote past the rows";

    // The same launch as the matrix-vector product, but with both matrices; out has one sentinel
    // slot past the rows.
    auto swiglu = [&](bool use_native) {
      std::vector<float> out(outputs + 1, -9.0f);
      const unsigned char *gp = gate.get(), *upp = up.get();
      const float* v = x.data();
      float* o = out.data();
      int in = n, count = outputs;
      std::vector<void*> args = {&gp, &upp, &v, &o, &in, &count};
      const unsigned grid = static_cast<unsigned>((outputs + 7) / 8);
      EXPECT_EQ(use_native ? launch_native("q8_swiglu_transposed_warp", grid, 1, 256, 0, args)
                           : launch_twin("q8_swiglu_transposed_warp", grid, 1, 256, 0, args),
                0);
      return out;
    };
    const std::vector<float> sn = swiglu(true), st = swiglu(false);
    for (int r = 0; r < outputs; ++r) {
      // First-order propagation of the two dots' errors through silu(g) * u
      // (|silu'| < 1.1), plus the few roundings of the product itself.
      const double dg = dot_bound(n, g.magnitude[r]), du = dot_bound(n, u.magnitude[r]);
      // The expected value comes from the double dots, not from the kernels' outputs.
      const double expected = silu(g.value[r]) * u.value[r];
      const double bound = 1.1 * std::fabs(u.value[r]) * dg + std::fabs(silu(g.value[r])) * du +
                           8 * kUnit * std::fabs(expected) + 1e-30;
      EXPECT_WITHIN(sn[r], st[r], 2 * bound, what + " swiglu row " + std::to_string(r));
      EXPECT_WITHIN(sn[r], expected, bound, what + " swiglu reference row " + std::to_string(r));
    }
    EXPECT_EQ(sn[outputs], -9.0f);
  }
}

// The winner word of the greedy heads (one logit order for the library).
std::uint64_t winner_key(float logit, int row) { return tv::argmax_winner(logit, static_cast<std::uint32_t>(row)); }

std::uint64_t lm_head(bool native, const Bytes& m, const std::vector<float>& x, int n, int outputs,
                      std::uint64_t start = 0) {
  unsigned long long winner = start;
  const unsigned char* p = m.get();
  const float* v = x.data();
  unsigned long long* w = &winner;
  std::vector<void*> args = {&p, &v, &w, &n, &outputs};
  const unsigned grid = static_cast<unsigned>((outputs + 7) / 8);
  EXPECT_EQ(native ? launch_native("q8_lm_head_argmax_warp", grid, 1, 256, 0, args)
                   : launch_twin("q8_lm_head_argmax_warp", grid, 1, 256, 0, args),
            0);
  return winner;
}

// The native head must agree exactly with the native matrix-vector output. The twin only needs to
// agree up to rounding ties.
TEST(Q8MatrixOverrides, LmHeadPicksTheLargestOfItsOwnDots) {
  for (const Shape& s : kShapes) {
    const int n = s.input_size, outputs = s.output_size;
    const std::int64_t elements = static_cast<std::int64_t>(n) * outputs;
    const Bytes m = weight_test::random_matrix(GgmlType::Q8_0, elements, 5 + n);
    const std::vector<float> w = weight_test::host_decode(GgmlType::Q8_0, m, elements);
    const std::vector<float> x = normal_values(static_cast<std::size_t>(n), 6 + n);
    // The override's winner is exactly the best key over the matrix-vector
    // override's outputs (the same dots).
    const std::vector<float> dots = q8_matvec(true, m, x, n, outputs);
    // best starts at 0 and takes the maximum over every row's key, the same max-merge the head
    // performs. The match must therefore be bit-for-bit.
    std::uint64_t best = 0;
    for (int r = 0; r < outputs; ++r) best = std::max(best, winner_key(dots[r], r));
    const std::uint64_t native = lm_head(true, m, x, n, outputs);
    EXPECT_EQ(native, best) << n;
    // The twin may part only where two logits are within rounding.
    const std::uint64_t twin = lm_head(false, m, x, n, outputs);
    // argmax_winner_row recovers the row index from the winner word.
    const int native_row = static_cast<int>(tv::argmax_winner_row(native));
    const int twin_row = static_cast<int>(tv::argmax_winner_row(twin));
    const Reference ref = reference_rows(w, x.data(), n, outputs);
    // Two different winners are allowed only if their reference dots lie within the sum of both
    // rows' bounds.
    if (native_row != twin_row) {
      EXPECT_WITHIN(ref.value[native_row], ref.value[twin_row],
                    dot_bound(n, ref.magnitude[native_row]) + dot_bound(n, ref.magnitude[twin_row]), "tie");
    }
  }
}

// The rows head picks, for each row, exactly the single-row head's winner.
TEST(Q8MatrixOverrides, RowsLmHeadIsTheSingleRowHeadPerRow) {
  for (const Shape& s : kShapes) {
    // Three token vectors run in one launch, one per grid row, and each gets its own winner slot
    // starting at 0.
    const int n = s.input_size, outputs = s.output_size, rows = 3;
    const Bytes m = weight_test::random_matrix(GgmlType::Q8_0, static_cast<std::int64_t>(n) * outputs, 9 + n);
    const std::vector<float> x = normal_values(static_cast<std::size_t>(n) * rows, 10 + n);
    std::vector<unsigned long long> winners(rows, 0);
    const unsigned char* p = m.get();
    const float* v = x.data();
    unsigned long long* w = winners.data();
    int in = n, count = outputs, tokens = rows;
    ASSERT_EQ(launch_native("qwen_q8_lm_head_argmax_rows", static_cast<unsigned>((outputs + 7) / 8), rows, 256, 0,
                            {&p, &v, &w, &in, &count, &tokens}),
              0);
    for (int t = 0; t < rows; ++t) {
      // This slices token t's n inputs and runs the single-row head with start 0. The result must
      // match that token's winner exactly.
      const std::vector<float> row(x.begin() + static_cast<long>(t) * n, x.begin() + static_cast<long>(t + 1) * n);
      EXPECT_EQ(winners[static_cast<size_t>(t)], lm_head(true, m, row, n, outputs)) << n << " row " << t;
    }
  }
}

// A Q8_0 matrix of one block per row whose dot with e0 is exactly the code of
// value 0 (scale 1.0).
Bytes exact_rows(const std::vector<int>& codes) {
  // Each row is one 34-byte Q8_0 block: a 2-byte half scale followed by 32 int8 codes. Only code 0
  // is written. Against e0, the other codes are multiplied by zero, so they do not matter.
  Bytes m(codes.size() * 34);
  for (std::size_t r = 0; r < codes.size(); ++r) {
    // 0x3C00 is 1.0 in IEEE half precision, so each dot equals the code itself.
    const std::uint16_t one = 0x3C00;
    std::memcpy(m.get() + 34 * r, &one, 2);
    // Going through int8 keeps a negative code's two's-complement byte, so -1 is stored as 0xFF.
    m.get()[34 * r + 2] = static_cast<std::uint8_t>(static_cast<std::int8_t>(codes[r]));
  }
  return m;
}

TEST(Q8MatrixOverrides, LmHeadTiesGoToTheLowerRowAndALargerWordStays) {
  std::vector<float> e0(32, 0.0f);
  e0[0] = 1.0f;
  const Bytes m = exact_rows({-1, 3, 3, 2});
  // Codes -1, 3, 3, 2 give dots -1, 3, 3, 2, so rows 1 and 2 tie at 3.
  const std::uint64_t winner = lm_head(true, m, e0, 32, 4);
  // The low word holds the complement of the row: row 1 gives 0xFFFFFFFE and row 0 gives
  // 0xFFFFFFFF. A lower row therefore makes a larger word and wins ties under the max.
  EXPECT_EQ(static_cast<std::uint32_t>(winner), 0xFFFFFFFEu);  // row 1 before row 2
  EXPECT_EQ(winner, winner_key(3.0f, 1));
  // Logit 5 beats every row's dot, so a start word built from it must come back unchanged.
  const std::uint64_t larger = winner_key(5.0f, 9);
  EXPECT_EQ(lm_head(true, m, e0, 32, 4, larger), larger);
  // A negative dot orders below zero, and of two negatives the larger wins.
  EXPECT_EQ(lm_head(true, exact_rows({-1, 0}), e0, 32, 2), winner_key(0.0f, 1));
  // A NaN logit (a NaN scale) ranks below every number.
  Bytes with_nan = exact_rows({5, -7, -2});
  // 0x7E00 is a half NaN. It overwrites row 0's scale, so row 0's dot becomes NaN while rows 1 and
  // 2 stay at -7 and -2. Row 2 must win.
  const std::uint16_t nan_scale = 0x7E00;
  std::memcpy(with_nan.get(), &nan_scale, 2);
  EXPECT_EQ(lm_head(true, with_nan, e0, 32, 3), winner_key(-2.0f, 2));
  // The twin must rank the NaN the same way.
  EXPECT_EQ(lm_head(false, with_nan, e0, 32, 3), winner_key(-2.0f, 2));
  // Dots -1 and -3 give row 0, whose low word is 0xFFFFFFFF.
  EXPECT_EQ(static_cast<std::uint32_t>(lm_head(true, exact_rows({-1, -3}), e0, 32, 2)), 0xFFFFFFFFu);
}

// silu(-100) * 1 is about -3.7e-42, a float subnormal. The 1e-40 limit accepts either that value
// or a flush to zero. out starts at 1.0, so a missing write fails the second check.
TEST(Q8MatrixOverrides, SwigluOfAVeryNegativeGateIsFiniteAndNearZero) {
  std::vector<float> e0(32, 0.0f);
  e0[0] = 1.0f;
  const Bytes gate = exact_rows({-100});
  const Bytes up = exact_rows({1});
  float out = 1.0f;
  const unsigned char *gp = gate.get(), *upp = up.get();
  const float* v = e0.data();
  float* o = &out;
  int n = 32, rows = 1;
  // One block is enough for a single row.
  ASSERT_EQ(launch_native("q8_swiglu_transposed_warp", 1, 1, 256, 0, {&gp, &upp, &v, &o, &n, &rows}), 0);
  EXPECT_TRUE(std::isfinite(out));
  EXPECT_LE(std::fabs(out), 1e-40f);
}

// For each token count, every token's 37 outputs are checked against the twin and a double
// reference. The output is token-major: entry t * outputs + r.
TEST(Q8MatrixOverrides, PromptMatmulMatchesItsTwinForEveryTokenRow) {
  for (int rows : {1, 5, 100}) {
    const int n = 160, outputs = 37;
    const std::int64_t elements = static_cast<std::int64_t>(n) * outputs;
    const Bytes m = weight_test::random_matrix(GgmlType::Q8_0, elements, 7 + rows);
    const std::vector<float> w = weight_test::host_decode(GgmlType::Q8_0, m, elements);
    const std::vector<float> x = normal_values(static_cast<std::size_t>(n) * rows, 8 + rows);
    auto run = [&](bool native) {
      std::vector<float> out(static_cast<std::size_t>(outputs) * rows + 1, -9.0f);
      const unsigned char* p = m.get();
      const float* in = x.data();
      float* o = out.data();
      int input_size = n, output_size = outputs, count = rows;
      std::vector<void*> args = {&p, &in, &o, &input_size, &output_size, &count};
      // The grid covers 32 outputs by 32 tokens per block. With 100 tokens that is 2 by 4 blocks.
      const unsigned gx = (outputs + 31) / 32, gy = (rows + 31) / 32;
      EXPECT_EQ(native ? launch_native("q8_matmul_tiled", gx, gy, 256, 0, args)
                       : launch_twin("q8_matmul_tiled", gx, gy, 256, 0, args),
                0);
      return out;
    };
    const std::vector<float> native = run(true), twin = run(false);
    for (int t = 0; t < rows; ++t) {
      const Reference ref = reference_rows(w, x.data() + static_cast<std::size_t>(t) * n, n, outputs);
      for (int r = 0; r < outputs; ++r) {
        const std::size_t i = static_cast<std::size_t>(t) * outputs + r;
        // The tiled twin sums its products in one running float sum.
        const double bound = (n + 32.0) * kUnit * ref.magnitude[r];
        EXPECT_WITHIN(native[i], twin[i], 2 * bound, "token " + std::to_string(t) + " row " + std::to_string(r));
        EXPECT_WITHIN(native[i], ref.value[r], bound, "reference");
      }
    }
    // The one slot past outputs * rows must stay untouched.
    EXPECT_EQ(native.back(), -9.0f);
  }
}

// Four kernels share one output buffer. A repeat run on the pool and a run on one thread must give
// the same bits as the first run.
TEST(Q8MatrixOverrides, RepeatBitForBitAcrossRunsAndThreadCounts) {
  const int n = 512, outputs = 300, rows = 6;
  const std::int64_t elements = static_cast<std::int64_t>(n) * outputs;
  const Bytes m = weight_test::random_matrix(GgmlType::Q8_0, elements, 9);
  const Bytes m2 = weight_test::random_matrix(GgmlType::Q8_0, elements, 10);
  const std::vector<float> x = normal_values(static_cast<std::size_t>(n) * rows, 11);
  auto run_all = [&](bool one_thread) {
    // The layout is matvec at 0, swiglu at 300, and the six-token matmul at 600 through 2399. The
    // last slot holds the winner's low word, so that word is compared too.
    std::vector<float> out(static_cast<std::size_t>(outputs) * (rows + 2) + 1);
    unsigned long long winner = 0;
    const unsigned char *p = m.get(), *p2 = m2.get();
    const float* v = x.data();
    float* o = out.data();
    float* o2 = o + outputs;
    float* o3 = o + 2 * outputs;
    unsigned long long* w = &winner;
    int in = n, count = outputs, tokens = rows;
    // one_thread picks the single-thread launcher for every kernel below.
    auto launch = one_thread ? &launch_native_one_thread : &launch_native;
    // 38 = (300 + 7) / 8 blocks, eight rows per block.
    EXPECT_EQ(launch("q8_matvec_transposed_warp", 38, 1, 256, 0, {&p, &v, &o, &in, &count}), 0);
    EXPECT_EQ(launch("q8_swiglu_transposed_warp", 38, 1, 256, 0, {&p, &p2, &v, &o2, &in, &count}), 0);
    // 10 = (300 + 31) / 32 tiles; one tile row covers all six tokens.
    EXPECT_EQ(launch("q8_matmul_tiled", 10, 1, 256, 0, {&p, &v, &o3, &in, &count, &tokens}), 0);
    EXPECT_EQ(launch("q8_lm_head_argmax_warp", 38, 1, 256, 0, {&p, &v, &w, &in, &count}), 0);
    out.back() = static_cast<float>(winner & 0xFFFFFFFFu);
    return out;
  };
  const std::vector<float> first = run_all(false);
  EXPECT_TRUE(same_bits(first, run_all(false)));
  EXPECT_TRUE(same_bits(first, run_all(true)));
}

}  // namespace
}  // namespace override_test
