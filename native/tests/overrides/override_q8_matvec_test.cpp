// The single-token Q8_0 and K-quant products on Q8 activations (and the
// K-quant ones on f32 activations) and their greedy LM heads against their
// emulated twins and a double reference over the decoded weights: widths of one and several 256-value units, row counts
// that leave uneven chunks, the same bits on one thread as on the pool, the
// head's winner and its tie rule, and widths the kernels do not take; the
// activation quantizer bit for bit against its twin.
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
#include "quant/weight_type_kernels.h"

namespace override_test {
namespace {

using weight_test::Bytes;
using weight_test::GgmlType;
using weight_test::Q8Rows;

struct Type {
  GgmlType type;
  const char* matvec;
  const char* head;
  int bytes_per_256;
};
const Type kTypes[] = {
    {GgmlType::Q8_0, "q80_q8_matvec_transposed_warp", "q80_q8_lm_head_argmax_warp", 272},
    {GgmlType::Q4_K, "q4k_q8_matvec_transposed_warp", "q4k_q8_lm_head_argmax_warp", 144},
    {GgmlType::Q2_K, "q2k_q8_matvec_transposed_warp", "q2k_q8_lm_head_argmax_warp", 84},
    {GgmlType::Q3_K, "q3k_q8_matvec_transposed_warp", "q3k_q8_lm_head_argmax_warp", 110},
    {GgmlType::Q5_K, "q5k_q8_matvec_transposed_warp", "q5k_q8_lm_head_argmax_warp", 176},
    {GgmlType::Q6_K, "q6k_q8_matvec_transposed_warp", "q6k_q8_lm_head_argmax_warp", 210},
};

enum class Runner { Native, NativeOneThread, Twin };

int launch(Runner how, const char* name, unsigned grid, unsigned block, std::vector<void*> args) {
  switch (how) {
    case Runner::Twin: return launch_twin(name, grid, 1, block, 0, args);
    case Runner::NativeOneThread: return launch_native_one_thread(name, grid, 1, block, 0, args);
    default: return launch_native(name, grid, 1, block, 0, args);
  }
}

std::vector<float> matvec(Runner how, const Type& t, const Bytes& m, const Q8Rows& x, int n, int outputs) {
  std::vector<float> out(static_cast<std::size_t>(outputs) + 2, -9.0f);
  const unsigned char* p = m.get();
  const signed char* codes = x.row_codes(0);
  const std::uint16_t* scales = x.row_scales(0);
  float* o = out.data();
  int cols = n, rows = outputs;
  EXPECT_EQ(launch(how, t.matvec, static_cast<unsigned>(outputs),
                   static_cast<unsigned>(tv::q8_matvec_block_size(n)), {&p, &codes, &scales, &o, &cols, &rows}),
            0);
  return out;
}

unsigned long long head(Runner how, const Type& t, const Bytes& m, const Q8Rows& x, int n, int outputs,
                        unsigned long long start = 0) {
  unsigned long long winner = start;
  const unsigned char* p = m.get();
  const signed char* codes = x.row_codes(0);
  const std::uint16_t* scales = x.row_scales(0);
  unsigned long long* w = &winner;
  int cols = n, rows = outputs;
  EXPECT_EQ(launch(how, t.head, static_cast<unsigned>((outputs + 7) / 8), 256, {&p, &codes, &scales, &w, &cols, &rows}),
            0);
  return winner;
}

// Integer group dots are exact on both sides; each rounds a handful of
// products per group and its running sums.
double bound(int n, double magnitude) { return (n / 8.0 + 16.0) * kUnit * magnitude; }

TEST(Q8MatvecOverrides, MatchTwinsAndTheDecodedWeights) {
  struct Shape {
    int n, outputs;
  };
  const Shape shapes[] = {{256, 1}, {256, 67}, {1024, 130}, {3072, 9}};
  for (const Type& t : kTypes) {
    for (const Shape& s : shapes) {
      const std::string what = std::string(t.matvec) + " n=" + std::to_string(s.n) + " rows=" + std::to_string(s.outputs);
      const std::int64_t elements = static_cast<std::int64_t>(s.n) * s.outputs;
      const Bytes m = weight_test::random_matrix(t.type, elements, static_cast<unsigned>(7 + s.n + s.outputs));
      const std::vector<float> w = weight_test::host_decode(t.type, m, elements);
      const Q8Rows x(normal_values(static_cast<std::size_t>(s.n), 5 + s.n, 1.5f), s.n, 1);
      std::vector<double> xd(static_cast<std::size_t>(s.n));
      for (int i = 0; i < s.n; ++i) xd[static_cast<std::size_t>(i)] = x.value(0, i);

      const std::vector<float> native = matvec(Runner::Native, t, m, x, s.n, s.outputs);
      const std::vector<float> twin = matvec(Runner::Twin, t, m, x, s.n, s.outputs);
      EXPECT_TRUE(same_bits(native, matvec(Runner::NativeOneThread, t, m, x, s.n, s.outputs))) << what;
      for (int r = 0; r < s.outputs; ++r) {
        const weight_test::RefDot ref = weight_test::reference_dot(w, r, s.n, xd.data());
        const double b = bound(s.n, ref.magnitude);
        EXPECT_WITHIN(native[static_cast<std::size_t>(r)], ref.value, b, what + " row " + std::to_string(r));
        EXPECT_WITHIN(native[static_cast<std::size_t>(r)], twin[static_cast<std::size_t>(r)], 2 * b,
                      what + " twin, row " + std::to_string(r));
      }
      // Nothing past the last row.
      EXPECT_EQ(native[static_cast<std::size_t>(s.outputs)], -9.0f) << what;
    }
  }
}

TEST(Q8MatvecOverrides, HeadsPickTheTwinsWinnerAndBreakTiesLow) {
  const int n = 512, outputs = 301;
  for (const Type& t : kTypes) {
    const std::int64_t row_bytes = static_cast<std::int64_t>(t.bytes_per_256) * (n / 256);
    Bytes m = weight_test::random_matrix(t.type, static_cast<std::int64_t>(n) * outputs, 41);
    const Q8Rows x(normal_values(static_cast<std::size_t>(n), 43, 1.0f), n, 1);
    // The winner by a margin far above the rounding: the matrix-vector twin's
    // largest logit. Then a copy of the winning row further down ties with it.
    const std::vector<float> logits = matvec(Runner::Twin, t, m, x, n, outputs);
    int best = 0;
    for (int r = 1; r < outputs; ++r) best = logits[static_cast<std::size_t>(r)] > logits[static_cast<std::size_t>(best)] ? r : best;
    const unsigned long long native = head(Runner::Native, t, m, x, n, outputs);
    const unsigned long long twin = head(Runner::Twin, t, m, x, n, outputs);
    EXPECT_EQ(tv::argmax_winner_row(native), static_cast<std::uint32_t>(best)) << t.head;
    EXPECT_EQ(tv::argmax_winner_row(twin), static_cast<std::uint32_t>(best)) << t.head;
    EXPECT_EQ(native, head(Runner::NativeOneThread, t, m, x, n, outputs)) << t.head;

    // A copy of the winning row elsewhere ties with it: the lower row wins.
    const int copy = best == outputs - 3 ? 1 : outputs - 3;
    std::memcpy(m.get() + copy * row_bytes, m.get() + best * row_bytes, static_cast<std::size_t>(row_bytes));
    EXPECT_EQ(tv::argmax_winner_row(head(Runner::Native, t, m, x, n, outputs)),
              static_cast<std::uint32_t>(std::min(best, copy)))
        << t.head;
    // A word already above every row is kept.
    const unsigned long long high = ~0ull - 5;
    EXPECT_EQ(head(Runner::Native, t, m, x, n, outputs, high), high) << t.head;
  }
}

TEST(Q8MatvecOverrides, WidthsOutsideWholeUnitsWriteNothing) {
  for (const Type& t : kTypes) {
    const Bytes m = weight_test::random_matrix(t.type, 288 * 4, 3);
    const Q8Rows x(normal_values(288, 9), 288, 1);
    const std::vector<float> out = matvec(Runner::Native, t, m, x, 288, 4);
    for (float v : out) EXPECT_EQ(v, -9.0f) << t.matvec;
    EXPECT_EQ(head(Runner::Native, t, m, x, 288, 4), 0ull) << t.head;
  }
}

TEST(Q8MatvecOverrides, QuantizerEqualsItsTwinBitForBit) {
  // 200 values: six whole groups and a tail of eight. Group 1 is all zero,
  // group 2 holds a NaN, group 3 exact halves of its scale (ties to even),
  // group 4 an infinity.
  std::vector<float> x = normal_values(200, 17, 3.0f);
  for (int i = 32; i < 64; ++i) x[static_cast<std::size_t>(i)] = 0.0f;
  x[70] = std::nanf("");
  for (int i = 96; i < 128; ++i) x[static_cast<std::size_t>(i)] = static_cast<float>(i - 112) + 0.5f;
  x[96] = 127.0f;
  x[140] = -INFINITY;
  const int groups = 7;
  std::vector<std::int8_t> codes[2];
  std::vector<std::uint16_t> scales[2];
  for (int side = 0; side < 2; ++side) {
    codes[side].assign(224, 99);
    scales[side].assign(groups + 1, 0xABCD);
    const float* in = x.data();
    std::int8_t* out = codes[side].data();
    std::uint16_t* sc = scales[side].data();
    int elements = 200;
    std::vector<void*> args = {&in, &out, &sc, &elements};
    EXPECT_EQ(side == 0 ? launch_native("quantize_q8_blocks", groups, 1, 32, 0, args)
                        : launch_twin("quantize_q8_blocks", groups, 1, 32, 0, args),
              0);
  }
  EXPECT_TRUE(same_bits(codes[0], codes[1]));
  EXPECT_TRUE(same_bits(scales[0], scales[1]));
  EXPECT_EQ(codes[0][200], 99);  // past the elements: untouched
  EXPECT_EQ(scales[0][groups], 0xABCD);
  EXPECT_EQ(scales[0][1], tv::f32_to_half_bits(1.0f));
}

// ---- The K-quant products on f32 activations.

struct FloatType {
  GgmlType type;
  const char* matvec;
  const char* head;
  bool whole_blocks;  // the matrix-vector twin reads whole super-blocks and drops a width's tail
};
const FloatType kFloatTypes[] = {
    {GgmlType::Q2_K, "q2k_matvec_transposed_warp", "q2k_lm_head_argmax_warp", false},
    {GgmlType::Q3_K, "q3k_matvec_transposed_warp", "q3k_lm_head_argmax_warp", false},
    {GgmlType::Q4_K, "q4k_matvec_transposed_warp", "q4k_lm_head_argmax_warp", false},
    {GgmlType::Q5_K, "q5k_matvec_transposed_warp", "q5k_lm_head_argmax_warp", true},
    {GgmlType::Q6_K, "q6k_matvec_transposed_warp", "q6k_lm_head_argmax_warp", false},
};

std::vector<float> float_matvec(Runner how, const char* kernel, const Bytes& m, const std::vector<float>& x, int n,
                                int outputs) {
  std::vector<float> out(static_cast<std::size_t>(outputs) + 2, -9.0f);
  const unsigned char* p = m.get();
  const float* v = x.data();
  float* o = out.data();
  int cols = n, rows = outputs;
  EXPECT_EQ(launch(how, kernel, static_cast<unsigned>((outputs + 7) / 8), 256, {&p, &v, &o, &cols, &rows}), 0);
  return out;
}

unsigned long long float_head(Runner how, const FloatType& t, const Bytes& m, const std::vector<float>& x, int n,
                              int outputs) {
  unsigned long long winner = 0;
  const unsigned char* p = m.get();
  const float* v = x.data();
  unsigned long long* w = &winner;
  int cols = n, rows = outputs;
  EXPECT_EQ(launch(how, t.head, static_cast<unsigned>((outputs + 7) / 8), 256, {&p, &v, &w, &cols, &rows}), 0);
  return winner;
}

// Whole super-blocks and a width of 288 values (rows run across super-blocks
// as one flat run of elements, or for Q5_K's matrix-vector kernel each row
// is its first whole super-block): against the twin and the decoded weights;
// the heads against the twin's winner.
TEST(KquantFloatOverrides, MatchTwinsAndTheDecodedWeights) {
  struct Shape {
    int n, outputs;
  };
  const Shape shapes[] = {{256, 67}, {768, 13}, {288, 9}};
  for (const FloatType& t : kFloatTypes) {
    for (const Shape& s : shapes) {
      const std::string what = std::string(t.matvec) + " n=" + std::to_string(s.n) + " rows=" + std::to_string(s.outputs);
      const std::int64_t elements = static_cast<std::int64_t>(s.n) * s.outputs;
      const Bytes m = weight_test::random_matrix(t.type, elements, static_cast<unsigned>(23 + s.n + s.outputs));
      const bool trimmed = t.whole_blocks && s.n % 256 != 0;
      const int row_values = trimmed ? s.n / 256 * 256 : s.n;
      const std::vector<float> w = weight_test::host_decode(t.type, m, static_cast<std::int64_t>(row_values) * s.outputs);
      const std::vector<float> x = normal_values(static_cast<std::size_t>(s.n), 29 + s.n, 1.5f);
      const std::vector<double> xd(x.begin(), x.end());

      const std::vector<float> native = float_matvec(Runner::Native, t.matvec, m, x, s.n, s.outputs);
      const std::vector<float> twin = float_matvec(Runner::Twin, t.matvec, m, x, s.n, s.outputs);
      EXPECT_TRUE(same_bits(native, float_matvec(Runner::NativeOneThread, t.matvec, m, x, s.n, s.outputs))) << what;
      for (int r = 0; r < s.outputs; ++r) {
        const weight_test::RefDot ref = weight_test::reference_dot(w, r, row_values, xd.data());
        const double b = bound(s.n, ref.magnitude);
        EXPECT_WITHIN(native[static_cast<std::size_t>(r)], ref.value, b, what + " row " + std::to_string(r));
        EXPECT_WITHIN(native[static_cast<std::size_t>(r)], twin[static_cast<std::size_t>(r)], 2 * b,
                      what + " twin, row " + std::to_string(r));
      }
      EXPECT_EQ(native[static_cast<std::size_t>(s.outputs)], -9.0f) << what;
    }
    // The head: the twin's winner, at a whole width and at 288 values.
    for (const Shape& s : {Shape{512, 203}, Shape{288, 41}}) {
      const Bytes m = weight_test::random_matrix(t.type, static_cast<std::int64_t>(s.n) * s.outputs, 71 + s.n);
      const std::vector<float> x = normal_values(static_cast<std::size_t>(s.n), 73, 1.0f);
      const unsigned long long native = float_head(Runner::Native, t, m, x, s.n, s.outputs);
      EXPECT_EQ(tv::argmax_winner_row(native), tv::argmax_winner_row(float_head(Runner::Twin, t, m, x, s.n, s.outputs)))
          << t.head << " n=" << s.n;
      EXPECT_EQ(native, float_head(Runner::NativeOneThread, t, m, x, s.n, s.outputs)) << t.head;
    }
  }
}

}  // namespace
}  // namespace override_test
