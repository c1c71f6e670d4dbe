// The IQ types' single-token products on Q8 activations and on f32
// activations and their greedy LM heads against their emulated twins and a
// double reference over the host-decoded weights, one table over the types:
// widths of one and several 256-value units, row counts that leave uneven
// chunks and a lone tail of the four-row steps, the same bits on one thread
// as on the pool, the head's winner and its tie rule, widths the Q8 kernels
// do not take, and the f32 forms' flat element runs at such widths.
#include <gtest/gtest.h>

#include <algorithm>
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

// Links a weight type to its Q8-activation kernel names and to its bytes per 256-value unit, which
// locates a row in the raw matrix.
struct Type {
  GgmlType type;
  const char* matvec;
  // A null head is skipped by the head tests and must be null in the weight-type table.
  const char* head;  // null: the type has no Q8 LM head
  // Multiplied by the units per row to give the bytes of one matrix row, for example 66 * 2 = 132
  // for IQ2_XXS at n=512.
  int bytes_per_256;
};
// Eight types, three of them with a Q8 LM head, as the head test counts.
const Type kTypes[] = {
    {GgmlType::IQ2_XXS, "iq2xxs_q8_matvec_transposed_warp", "iq2xxs_q8_lm_head_argmax_warp", 66},
    {GgmlType::IQ2_XS, "iq2xs_q8_matvec_transposed_warp", nullptr, 74},
    {GgmlType::IQ2_S, "iq2s_q8_matvec_transposed_warp", nullptr, 82},
    {GgmlType::IQ3_XXS, "iq3xxs_q8_matvec_transposed_warp", "iq3xxs_q8_lm_head_argmax_warp", 98},
    {GgmlType::IQ3_S, "iq3s_q8_matvec_transposed_warp", "iq3s_q8_lm_head_argmax_warp", 110},
    {GgmlType::IQ4_XS, "iq4xs_q8_matvec_transposed_warp", nullptr, 136},
    {GgmlType::IQ1_S, "iq1s_q8_matvec_transposed_warp", nullptr, 50},
    {GgmlType::IQ1_M, "iq1m_q8_matvec_transposed_warp", nullptr, 56},
};

// Selects the pool launch, the single-thread native launch or the emulated twin.
enum class Runner { Native, NativeOneThread, Twin };

// Every launch here uses one grid row and no shared memory; only grid x, the block size and the
// arguments vary.
int launch(Runner how, const char* name, unsigned grid, unsigned block, std::vector<void*> args) {
  switch (how) {
    case Runner::Twin: return launch_twin(name, grid, 1, block, 0, args);
    case Runner::NativeOneThread: return launch_native_one_thread(name, grid, 1, block, 0, args);
    default: return launch_native(name, grid, 1, block, 0, args);
  }
}

// One block per output row, sized by q8_matvec_block_size(n); out carries two -9 sentinels past
// the rows, and activations come from token row 0.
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

// The kernel updates a packed 64-bit winner word seeded with start, and argmax_winner_row reads
// the row back from it; eight rows per 256-thread block.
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

// Integer half dots are exact on both sides; each rounds a handful of
// products per group and its running sums.
double bound(int n, double magnitude) { return (n / 8.0 + 16.0) * kUnit * magnitude; }

// Each type is checked at each shape against the twin, against a double dot over host-decoded
// weights, and for bit-equality between one thread and the pool.
TEST(IqMatvecOverrides, MatchTwinsAndTheDecodedWeights) {
  struct Shape {
    int n, outputs;
  };
  // 67 and 13 rows leave a short last step of the four-row dots and uneven
  // chunks; 130 rows over 1024 values several chunks of several blocks.
  const Shape shapes[] = {{256, 1}, {256, 67}, {768, 13}, {1024, 130}};
  for (const Type& t : kTypes) {
    for (const Shape& s : shapes) {
      const std::string what = std::string(t.matvec) + " n=" + std::to_string(s.n) + " rows=" + std::to_string(s.outputs);
      const std::int64_t elements = static_cast<std::int64_t>(s.n) * s.outputs;
      // The seed depends on the shape, so each shape gets its own random matrix.
      const Bytes m = weight_test::random_matrix(t.type, elements, static_cast<unsigned>(11 + s.n + s.outputs));
      const std::vector<float> w = weight_test::host_decode(t.type, m, elements);
      // The activations are held as Q8 rows; the reference below takes its inputs from x.value
      // rather than from the unquantized normals, matching what the kernels read.
      const Q8Rows x(normal_values(static_cast<std::size_t>(s.n), 5 + s.n, 1.5f), s.n, 1);
      std::vector<double> xd(static_cast<std::size_t>(s.n));
      for (int i = 0; i < s.n; ++i) xd[static_cast<std::size_t>(i)] = x.value(0, i);

      const std::vector<float> native = matvec(Runner::Native, t, m, x, s.n, s.outputs);
      const std::vector<float> twin = matvec(Runner::Twin, t, m, x, s.n, s.outputs);
      // Bit-equal results show that the row chunks given to threads do not change any row's
      // summation order.
      EXPECT_TRUE(same_bits(native, matvec(Runner::NativeOneThread, t, m, x, s.n, s.outputs))) << what;
      for (int r = 0; r < s.outputs; ++r) {
        const weight_test::RefDot ref = weight_test::reference_dot(w, r, s.n, xd.data());
        const double b = bound(s.n, ref.magnitude);
        EXPECT_WITHIN(native[static_cast<std::size_t>(r)], ref.value, b, what + " row " + std::to_string(r));
        // Twice the bound, since native and twin may each sit a full bound from the reference.
        EXPECT_WITHIN(native[static_cast<std::size_t>(r)], twin[static_cast<std::size_t>(r)], 2 * b,
                      what + " twin, row " + std::to_string(r));
      }
      // Slot outputs is the first sentinel; a write there means a row past the end was computed.
      EXPECT_EQ(native[static_cast<std::size_t>(s.outputs)], -9.0f) << what << ": written past the last row";
    }
  }
}

// n=512 gives two 256-value units per row and 301 rows give 38 blocks of eight, the last only
// partly filled.
TEST(IqMatvecOverrides, HeadsPickTheTwinsWinnerAndBreakTiesLow) {
  const int n = 512, outputs = 301;
  int heads = 0;
  for (const Type& t : kTypes) {
    if (t.head == nullptr) continue;
    ++heads;
    // Rows are stored contiguously in the raw bytes, so row r starts at r * row_bytes.
    const std::int64_t row_bytes = static_cast<std::int64_t>(t.bytes_per_256) * (n / 256);
    Bytes m = weight_test::random_matrix(t.type, static_cast<std::int64_t>(n) * outputs, 47);
    const Q8Rows x(normal_values(static_cast<std::size_t>(n), 53, 1.0f), n, 1);
    // The winner by a margin far above the rounding: the matrix-vector twin's
    // largest logit. Then a copy of the winning row elsewhere ties with it:
    // the lower row wins.
    const std::vector<float> logits = matvec(Runner::Twin, t, m, x, n, outputs);
    int best = 0;
    // The strict comparison keeps the first index among equal logits, the same low-index rule the
    // head must follow.
    for (int r = 1; r < outputs; ++r) best = logits[static_cast<std::size_t>(r)] > logits[static_cast<std::size_t>(best)] ? r : best;
    const unsigned long long native = head(Runner::Native, t, m, x, n, outputs);
    EXPECT_EQ(tv::argmax_winner_row(native), static_cast<std::uint32_t>(best)) << t.head;
    EXPECT_EQ(tv::argmax_winner_row(head(Runner::Twin, t, m, x, n, outputs)), static_cast<std::uint32_t>(best))
        << t.head;
    // The whole packed word, not just the row, must match between one thread and the pool.
    EXPECT_EQ(native, head(Runner::NativeOneThread, t, m, x, n, outputs)) << t.head;

    // Row 298 receives the copy unless it is the winner itself, in which case row 1 does; either
    // way a different row then ties with the best.
    const int copy = best == outputs - 3 ? 1 : outputs - 3;
    // The raw bytes are copied, so both rows decode to identical weights and identical dots, an
    // exact tie.
    std::memcpy(m.get() + copy * row_bytes, m.get() + best * row_bytes, static_cast<std::size_t>(row_bytes));
    EXPECT_EQ(tv::argmax_winner_row(head(Runner::Native, t, m, x, n, outputs)),
              static_cast<std::uint32_t>(std::min(best, copy)))
        << t.head;
    // A word already above every row is kept.
    const unsigned long long high = ~0ull - 5;
    EXPECT_EQ(head(Runner::Native, t, m, x, n, outputs, high), high) << t.head;
  }
  // Exactly three table types have a Q8 head, so a table edit that drops one fails here.
  EXPECT_EQ(heads, 3);
}

// 288 values are one unit and a 32-value remainder; the Q8 kernels reject that width, writing no
// output and leaving a zero-seeded winner at 0.
TEST(IqMatvecOverrides, WidthsOutsideWholeUnitsWriteNothing) {
  for (const Type& t : kTypes) {
    const Bytes m = weight_test::random_matrix(t.type, 288 * 4, 3);
    const Q8Rows x(normal_values(288, 9), 288, 1);
    for (float v : matvec(Runner::Native, t, m, x, 288, 4)) EXPECT_EQ(v, -9.0f) << t.matvec;
    if (t.head != nullptr) {
      EXPECT_EQ(head(Runner::Native, t, m, x, 288, 4), 0ull) << t.head;
    }
  }
}

// The few-rows (up to 8 token rows) and tiled (up to 32) forms: each token's
// outputs have the single-token form's bits and agree with the twin; token
// rows past the kernel's limit are left untouched.
TEST(IqMatvecOverrides, TokenRowFormsEqualTheSingleTokenFormPerToken) {
  // limit is the most token rows the form writes; grid_rows is how many output rows one block of
  // the launch covers.
  struct Form {
    const char* suffix;
    int limit;
    unsigned grid_rows;  // output rows per block of the twin's grid
    unsigned block;
  };
  // The rows form uses one 128-thread block per output; the tiled form covers 16 outputs per
  // 256-thread block, so 37 outputs give 3 blocks.
  const Form forms[] = {{"_q8_matvec_transposed_rows", 8, 1, 128}, {"_q8_matmul_tiled", 32, 16, 256}};
  const int n = 512, outputs = 37;
  for (const Type& t : kTypes) {
    // Everything before the first _q8_: for example iq2xxs from iq2xxs_q8_matvec_transposed_warp.
    const std::string prefix = std::string(t.matvec).substr(0, std::string(t.matvec).find("_q8_"));
    const std::int64_t elements = static_cast<std::int64_t>(n) * outputs;
    const Bytes m = weight_test::random_matrix(t.type, elements, 71);
    const std::vector<float> w = weight_test::host_decode(t.type, m, elements);
    for (const Form& f : forms) {
      const std::string name = prefix + f.suffix;
      // Two tokens, exactly the limit, and one past it, whose outputs must stay untouched.
      for (int tokens : {2, f.limit, f.limit + 1}) {
        const std::string what = name + " tokens=" + std::to_string(tokens);
        const Q8Rows x(normal_values(static_cast<std::size_t>(n) * tokens, 73 + tokens, 1.5f), n, tokens);
        std::vector<float> out[2];
        for (int side = 0; side < 2; ++side) {
          // Token-major output, preset to -9 on both sides, so skipped tokens keep the sentinel.
          out[side].assign(static_cast<std::size_t>(outputs) * tokens, -9.0f);
          const unsigned char* p = m.get();
          const signed char* codes = x.row_codes(0);
          const std::uint16_t* scales = x.row_scales(0);
          float* o = out[side].data();
          // The Q8 rows' scale stride lets the kernel step from one token's scales to the next.
          int cols = n, rows = outputs, count = tokens, stride = x.scale_stride;
          EXPECT_EQ(launch(side == 0 ? Runner::Native : Runner::Twin, name.c_str(),
                           (outputs + f.grid_rows - 1) / f.grid_rows, f.block,
                           {&p, &codes, &scales, &o, &cols, &rows, &count, &stride}),
                    0)
              << what;
        }
        for (int k = 0; k < tokens; ++k) {
          const auto at = [&](int r) { return static_cast<std::size_t>(k) * outputs + static_cast<std::size_t>(r); };
          // Past the limit, the native form must not have written any output of this token.
          if (k >= f.limit) {
            for (int r = 0; r < outputs; ++r) EXPECT_EQ(out[0][at(r)], -9.0f) << what << " token " << k;
            continue;
          }
          // The token alone through the single-token form.
          const unsigned char* p = m.get();
          const signed char* codes = x.row_codes(k);
          const std::uint16_t* scales = x.row_scales(k);
          std::vector<float> alone(static_cast<std::size_t>(outputs));
          float* o = alone.data();
          int cols = n, rows = outputs;
          // The single-token form on token k alone with a fixed 128-thread block; its bits are the
          // target for this token's slice.
          EXPECT_EQ(launch(Runner::Native, t.matvec, static_cast<unsigned>(outputs), 128,
                           {&p, &codes, &scales, &o, &cols, &rows}),
                    0);
          std::vector<double> xd(static_cast<std::size_t>(n));
          for (int i = 0; i < n; ++i) xd[static_cast<std::size_t>(i)] = x.value(k, i);
          for (int r = 0; r < outputs; ++r) {
            // Bit-equality means the batched forms sum each token in the single-token form's
            // order.
            EXPECT_EQ(bits_of(out[0][at(r)]), bits_of(alone[static_cast<std::size_t>(r)]))
                << what << " token " << k << " row " << r;
            const double b = bound(n, weight_test::reference_dot(w, r, n, xd.data()).magnitude);
            // Only the batched native and twin are compared here; the single-token form is held to
            // the decoded reference by the first test.
            EXPECT_WITHIN(out[0][at(r)], out[1][at(r)], 2 * b, what + " twin, token " + std::to_string(k));
          }
        }
      }
    }
  }
}

// Every kernel the weight-type table names for the IQ types' Q8 activations
// (decode, LM head, few rows, tiled) has its native form here.
TEST(IqMatvecOverrides, CoverTheTableKernelsOfTheIqTypes) {
  // Each IQ type's table row must name these kernels: the decode kernel, the rows and tiled forms
  // derived from its prefix, and the head or null.
  for (const Type& t : kTypes) {
    const tv::WeightTypeKernels* row = tv::weight_type_kernels(t.type);
    ASSERT_NE(row, nullptr);
    EXPECT_STREQ(row->q8_matvec_warp, t.matvec);
    const std::string prefix = std::string(t.matvec).substr(0, std::string(t.matvec).find("_q8_"));
    EXPECT_EQ(std::string(row->q8_matvec_rows), prefix + "_q8_matvec_transposed_rows");
    EXPECT_EQ(std::string(row->q8_matmul_tiled), prefix + "_q8_matmul_tiled");
    if (t.head != nullptr) {
      EXPECT_STREQ(row->q8_lm_head_argmax, t.head);
    } else {
      EXPECT_EQ(row->q8_lm_head_argmax, nullptr) << t.matvec;
    }
  }
}

// ---- On f32 activations.

struct FloatType {
  // The same eight types, now on f32 activations.
  GgmlType type;
  const char* matvec;
  // Six types have an f32 head; IQ1_S and IQ1_M have none.
  const char* head;  // null: the type has no LM head
};
const FloatType kFloatTypes[] = {
    {GgmlType::IQ2_XXS, "iq2xxs_matvec_transposed_warp", "iq2xxs_lm_head_argmax_warp"},
    {GgmlType::IQ2_XS, "iq2xs_matvec_transposed_warp", "iq2xs_lm_head_argmax_warp"},
    {GgmlType::IQ2_S, "iq2s_matvec_transposed_warp", "iq2s_lm_head_argmax_warp"},
    {GgmlType::IQ3_XXS, "iq3xxs_matvec_transposed_warp", "iq3xxs_lm_head_argmax_warp"},
    {GgmlType::IQ3_S, "iq3s_matvec_transposed_warp", "iq3s_lm_head_argmax_warp"},
    {GgmlType::IQ4_XS, "iq4xs_matvec_transposed_warp", "iq4xs_lm_head_argmax_warp"},
    {GgmlType::IQ1_S, "iq1s_matvec_transposed_warp", nullptr},
    {GgmlType::IQ1_M, "iq1m_matvec_transposed_warp", nullptr},
};

// Unlike the Q8 form, eight rows per 256-thread block; out still carries two -9 sentinels.
std::vector<float> float_matvec(Runner how, const FloatType& t, const Bytes& m, const std::vector<float>& x, int n,
                                int outputs) {
  std::vector<float> out(static_cast<std::size_t>(outputs) + 2, -9.0f);
  const unsigned char* p = m.get();
  const float* v = x.data();
  float* o = out.data();
  int cols = n, rows = outputs;
  EXPECT_EQ(launch(how, t.matvec, static_cast<unsigned>((outputs + 7) / 8), 256, {&p, &v, &o, &cols, &rows}), 0);
  return out;
}

// The f32 head uses the same packed winner word and the same grid as the f32 matvec.
unsigned long long float_head(Runner how, const FloatType& t, const Bytes& m, const std::vector<float>& x, int n,
                              int outputs, unsigned long long start = 0) {
  unsigned long long winner = start;
  const unsigned char* p = m.get();
  const float* v = x.data();
  unsigned long long* w = &winner;
  int cols = n, rows = outputs;
  EXPECT_EQ(launch(how, t.head, static_cast<unsigned>((outputs + 7) / 8), 256, {&p, &v, &w, &cols, &rows}), 0);
  return winner;
}

TEST(IqFloatOverrides, MatchTwinsAndTheDecodedWeights) {
  struct Shape {
    int n, outputs;
  };
  // 288 values a row: rows run across super-blocks, decoded value by value.
  const Shape shapes[] = {{256, 67}, {768, 13}, {288, 9}};
  for (const FloatType& t : kFloatTypes) {
    for (const Shape& s : shapes) {
      const std::string what = std::string(t.matvec) + " n=" + std::to_string(s.n) + " rows=" + std::to_string(s.outputs);
      const std::int64_t elements = static_cast<std::int64_t>(s.n) * s.outputs;
      const Bytes m = weight_test::random_matrix(t.type, elements, static_cast<unsigned>(19 + s.n + s.outputs));
      const std::vector<float> w = weight_test::host_decode(t.type, m, elements);
      const std::vector<float> x = normal_values(static_cast<std::size_t>(s.n), 3 + s.n, 1.5f);
      // The f32 activations are used unquantized, so the reference takes them exactly as doubles.
      const std::vector<double> xd(x.begin(), x.end());

      const std::vector<float> native = float_matvec(Runner::Native, t, m, x, s.n, s.outputs);
      const std::vector<float> twin = float_matvec(Runner::Twin, t, m, x, s.n, s.outputs);
      EXPECT_TRUE(same_bits(native, float_matvec(Runner::NativeOneThread, t, m, x, s.n, s.outputs))) << what;
      for (int r = 0; r < s.outputs; ++r) {
        const weight_test::RefDot ref = weight_test::reference_dot(w, r, s.n, xd.data());
        const double b = bound(s.n, ref.magnitude);
        EXPECT_WITHIN(native[static_cast<std::size_t>(r)], ref.value, b, what + " row " + std::to_string(r));
        EXPECT_WITHIN(native[static_cast<std::size_t>(r)], twin[static_cast<std::size_t>(r)], 2 * b,
                      what + " twin, row " + std::to_string(r));
      }
      EXPECT_EQ(native[static_cast<std::size_t>(s.outputs)], -9.0f) << what << ": written past the last row";
    }
  }
}

TEST(IqFloatOverrides, HeadsPickTheTwinsWinnerAndBreakTiesLow) {
  // 203 rows over eight per block leave a last block of three rows.
  const int n = 512, outputs = 203;
  for (const FloatType& t : kFloatTypes) {
    if (t.head == nullptr) continue;
    // Bytes of one 256-value unit from the host layout, times two units per row.
    const std::int64_t row_bytes = weight_test::layout_of(t.type).bytes * (n / 256);
    Bytes m = weight_test::random_matrix(t.type, static_cast<std::int64_t>(n) * outputs, 61);
    const std::vector<float> x = normal_values(static_cast<std::size_t>(n), 67, 1.0f);
    const std::vector<float> logits = float_matvec(Runner::Twin, t, m, x, n, outputs);
    int best = 0;
    for (int r = 1; r < outputs; ++r) best = logits[static_cast<std::size_t>(r)] > logits[static_cast<std::size_t>(best)] ? r : best;
    const unsigned long long native = float_head(Runner::Native, t, m, x, n, outputs);
    EXPECT_EQ(tv::argmax_winner_row(native), static_cast<std::uint32_t>(best)) << t.head;
    EXPECT_EQ(tv::argmax_winner_row(float_head(Runner::Twin, t, m, x, n, outputs)), static_cast<std::uint32_t>(best))
        << t.head;
    EXPECT_EQ(native, float_head(Runner::NativeOneThread, t, m, x, n, outputs)) << t.head;

    // Row outputs-2 = 201 receives a copy of the winning row's bytes; the check expects best to
    // stay the winner afterwards.
    std::memcpy(m.get() + (outputs - 2) * row_bytes, m.get() + best * row_bytes, static_cast<std::size_t>(row_bytes));
    EXPECT_EQ(tv::argmax_winner_row(float_head(Runner::Native, t, m, x, n, outputs)), static_cast<std::uint32_t>(best))
        << t.head;
    // A seed above every row's packed value must come back unchanged.
    const unsigned long long high = ~0ull - 9;
    EXPECT_EQ(float_head(Runner::Native, t, m, x, n, outputs, high), high) << t.head;
  }
}

}  // namespace
}  // namespace override_test
