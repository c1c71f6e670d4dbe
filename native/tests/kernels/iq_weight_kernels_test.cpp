// IQ weight kernels launched by name as emulated corpus entries: float- and
// Q8-activation matrix-vector products, the rows matmul and the greedy LM
// heads, against the host decode times the activations in double.
#include <gtest/gtest.h>

#include <string>

#include "weight_kernels_util.h"

namespace {

using namespace weight_test;

// Which kernel sets exist for one IQ type; each flag gates a block of the tests below, so a false
// flag skips those launches for that type instead of failing on a missing corpus name.
struct IqFamily {
  GgmlType type;
  const char* prefix;
  bool float_matvec;  // block-per-row, warp-per-row and the Q8 matvec and rows kernels
  // Whether the float-activation greedy head "<prefix>_lm_head_argmax_warp" is tested for this
  // type.
  bool lm_head;
  // Whether the Q8-activation greedy head "<prefix>_q8_lm_head_argmax_warp" is tested; it is read
  // only after the Q8 matvec and rows checks for the same type.
  bool q8_lm_head;
};
// IQ4_NL has every flag false, so only the float rows matmul runs for it. IQ1_S and IQ1_M get the
// matvecs and rows kernels but no heads.
const IqFamily kFamilies[] = {
    {GgmlType::IQ2_XXS, "iq2xxs", true, true, true}, {GgmlType::IQ2_XS, "iq2xs", true, true, false},
    {GgmlType::IQ2_S, "iq2s", true, true, false},    {GgmlType::IQ3_XXS, "iq3xxs", true, true, true},
    {GgmlType::IQ3_S, "iq3s", true, true, true},     {GgmlType::IQ4_XS, "iq4xs", true, true, false},
    {GgmlType::IQ1_S, "iq1s", true, false, false},   {GgmlType::IQ1_M, "iq1m", true, false, false},
    {GgmlType::IQ4_NL, "iq4nl", false, false, false},
};

// Corpus names are prefix plus suffix: iq3s with "_matvec_transposed" gives
// "iq3s_matvec_transposed".
std::string kernel(const IqFamily& f, const char* suffix) { return std::string(f.prefix) + suffix; }

// Sentinel prefilled into every output slot: a slot past the last real output that still holds it
// shows the kernel wrote nothing there.
constexpr float kUntouched = 123.0f;

// Rounding of float sums over a row: relative to the sum of |terms|.
constexpr double kFloatTolerance = 2e-5;

// The low 32 bits of a winner word hold the complemented row, so complementing again recovers it:
// a low word of 0xfffffffa gives row 5.
std::uint32_t winning_row(std::uint64_t word) { return ~static_cast<std::uint32_t>(word); }

// Launches a float matvec with `grid` blocks of 256 threads. The arguments are matrix, vector,
// output, input size and output count, in that order.
std::vector<float> float_matvec(const std::string& name, const Bytes& m, const std::vector<float>& x, int n,
                                int outputs, unsigned grid) {
  // Eight spare slots after the real outputs catch writes past the end.
  std::vector<float> out(outputs + 8, kUntouched);
  const unsigned char* p = m.get();
  const float* v = x.data();
  float* o = out.data();
  int nn = n, size = outputs;
  // The launch reads arguments through these addresses, so the locals must live until
  // launch_corpus returns.
  void* args[] = {&p, &v, &o, &nn, &size};
  EXPECT_EQ(launch_corpus(name.c_str(), grid, 1, 256, args), 0) << name;
  return out;
}

TEST(IqFloatKernels, MatvecsMatchTheReference) {
  // The warp kernel gets (13 + 7) / 8 = 2 blocks, which suggests 8 rows per block; the second
  // block has only rows 8 to 12 live.
  const int outputs = 13;  // the second warp block is partial
  // 320: rows end inside a super-block; the per-value decoders address the
  // flat index, so they still decode correctly.
  for (int n : {512, 320}) {
    const std::vector<float> x = random_vector(n, 61);
    // The reference sums in double over the same float inputs the kernels read.
    const std::vector<double> xd(x.begin(), x.end());
    for (const IqFamily& f : kFamilies) {
      if (!f.float_matvec) continue;
      const std::int64_t elements = static_cast<std::int64_t>(outputs) * n;
      const Bytes m = random_matrix(f.type, elements, 62);
      // Decoding the very bytes sent to the kernels means the reference and the kernels use
      // identical weights.
      const std::vector<float> w = host_decode(f.type, m, elements);
      // A block-per-row grid wider than the matrix: the extra blocks write nothing.
      const std::vector<float> block = float_matvec(kernel(f, "_matvec_transposed"), m, x, n, outputs, outputs + 3);
      const std::vector<float> warp =
          float_matvec(kernel(f, "_matvec_transposed_warp"), m, x, n, outputs, (outputs + 7) / 8);
      for (int r = 0; r < outputs; ++r) {
        const RefDot ref = reference_dot(w, r, n, xd.data());
        // The allowed error scales with the sum of |w·x| for the row, so rows with large
        // cancelling terms get proportionally more room.
        EXPECT_NEAR(block[r], ref.value, kFloatTolerance * ref.magnitude) << f.prefix << " n " << n << " row " << r;
        EXPECT_NEAR(warp[r], ref.value, kFloatTolerance * ref.magnitude) << f.prefix << " n " << n << " row " << r;
      }
      // The spare slots past the output count must keep the sentinel.
      for (int r = outputs; r < outputs + 8; ++r) {
        EXPECT_EQ(block[r], kUntouched) << f.prefix;
        EXPECT_EQ(warp[r], kUntouched) << f.prefix;
      }
    }
  }
  // No inputs: every output is 0.
  const Bytes m = random_matrix(GgmlType::IQ3_S, 256, 63);
  const std::vector<float> none;
  for (const char* name : {"iq3s_matvec_transposed", "iq3s_matvec_transposed_warp"}) {
    // Input size 0 with an empty vector: the kernels must sum nothing and still write 0 to all
    // five outputs.
    const std::vector<float> out = float_matvec(name, m, none, 0, 5, 5);
    for (int r = 0; r < 5; ++r) EXPECT_EQ(out[r], 0.0f) << name;
  }
}

TEST(IqFloatKernels, RowsMatmulMatchesTheReferenceAndTheMatvec) {
  const int outputs = 11;
  for (const IqFamily& f : kFamilies) {
    // For the other types, 512 is two full 256-value super-blocks.
    const int n = f.type == GgmlType::IQ4_NL ? 640 : 512;  // IQ4_NL: whole 32-value blocks suffice
    const std::int64_t elements = static_cast<std::int64_t>(outputs) * n;
    const Bytes m = random_matrix(f.type, elements, 64);
    const std::vector<float> w = host_decode(f.type, m, elements);
    for (int rows : {1, 5}) {
      const std::vector<float> x = random_vector(static_cast<std::size_t>(rows) * n, 65);
      const std::vector<double> xd(x.begin(), x.end());
      // One extra token's worth of slots past rows × outputs stays as sentinel unless the kernel
      // overruns.
      std::vector<float> out(static_cast<std::size_t>(rows + 1) * outputs, kUntouched);
      const unsigned char* p = m.get();
      const float* v = x.data();
      float* o = out.data();
      // tokens is the number of activation rows; the output for token t and row r sits at t ×
      // outputs + r.
      int nn = n, size = outputs, tokens = rows;
      void* args[] = {&p, &v, &o, &nn, &size, &tokens};
      // Grids wider than needed in x and y: the extra blocks write nothing.
      const std::string name = kernel(f, "_matmul_rows");
      // The y extent is ceil(rows / 4) + 1. For 5 rows that is 3 blocks, and for 1 row it is 2, so
      // each case has at least one spare block in y.
      ASSERT_EQ(launch_corpus(name.c_str(), outputs + 2, (rows + 3) / 4 + 1, 256, args), 0) << name;
      for (int t = 0; t < rows; ++t) {
        for (int r = 0; r < outputs; ++r) {
          const RefDot ref = reference_dot(w, r, n, xd.data() + static_cast<std::size_t>(t) * n);
          EXPECT_NEAR(out[t * outputs + r], ref.value, kFloatTolerance * ref.magnitude)
              << name << " token " << t << " row " << r;
        }
      }
      // Everything after the last token's outputs, including the whole spare token, must be
      // untouched.
      for (std::size_t i = static_cast<std::size_t>(rows) * outputs; i < out.size(); ++i) {
        EXPECT_EQ(out[i], kUntouched) << name << " rows " << rows;
      }
      // One token: the same sums in the same order as the block-per-row matvec.
      if (rows == 1 && f.float_matvec) {
        const std::vector<float> alone = float_matvec(kernel(f, "_matvec_transposed"), m, x, n, outputs, outputs);
        for (int r = 0; r < outputs; ++r) EXPECT_EQ(out[r], alone[r]) << name << " row " << r;
      }
    }
  }
}

// The winner word starts at 0. The head may only raise it, so the first real logit replaces it.
// There is one block per 8 vocabulary rows.
std::uint64_t float_head(const std::string& name, const Bytes& m, const std::vector<float>& x, int n, int vocab) {
  std::uint64_t word = 0;
  const unsigned char* p = m.get();
  const float* v = x.data();
  std::uint64_t* wp = &word;
  int nn = n, size = vocab;
  void* args[] = {&p, &v, &wp, &nn, &size};
  // For 45 rows, (45 + 7) / 8 = 6 blocks, and the last covers rows 40 to 44.
  EXPECT_EQ(launch_corpus(name.c_str(), (vocab + 7) / 8, 1, 256, args), 0) << name;
  return word;
}

// Row `to` becomes a byte copy of row `from` (rows of whole blocks).
void copy_row(Bytes& m, GgmlType type, int n, int from, int to) {
  const TypeLayout l = layout_of(type);
  // The row length in bytes is the block count times the bytes per block. n must be a whole number
  // of blocks, or the copy would straddle rows.
  const std::size_t row_bytes = static_cast<std::size_t>(n / l.values) * l.bytes;
  std::memcpy(m.get() + to * row_bytes, m.get() + from * row_bytes, row_bytes);
}

TEST(IqFloatKernels, LmHeadsPickTheLargestLogitLowerRowsOnTiesAndNoNan) {
  const int n = 512, vocab = 45;  // not a multiple of 8
  const std::vector<float> x = random_vector(n, 66);
  const std::vector<double> xd(x.begin(), x.end());
  for (const IqFamily& f : kFamilies) {
    if (!f.lm_head) continue;
    const std::string name = kernel(f, "_lm_head_argmax_warp");
    const std::int64_t elements = static_cast<std::int64_t>(vocab) * n;
    Bytes m = random_matrix(f.type, elements, 67);
    const std::vector<float> w = host_decode(f.type, m, elements);
    // slack is the largest per-row tolerance. Two logits within rounding of each other may swap,
    // so the winner is allowed 2 × slack below the best.
    double best = -1e300, slack = 0.0;
    std::vector<RefDot> logits;
    for (int r = 0; r < vocab; ++r) {
      logits.push_back(reference_dot(w, r, n, xd.data()));
      best = std::max(best, logits.back().value);
      slack = std::max(slack, kFloatTolerance * logits.back().magnitude);
    }
    const std::uint32_t winner = winning_row(float_head(name, m, x, n, vocab));
    // ASSERT rather than EXPECT, because logits[winner] below would read out of range for a bad
    // row.
    ASSERT_LT(winner, static_cast<std::uint32_t>(vocab)) << name;
    EXPECT_GE(logits[winner].value, best - 2 * slack) << name;
    // The winner copied into a row of another block: equal logits, the lower row wins.
    const int twin = static_cast<int>(winner) >= 8 ? static_cast<int>(winner) - 8 : static_cast<int>(winner) + 8;
    copy_row(m, f.type, n, static_cast<int>(winner), twin);
    // The two rows have byte-identical weights and therefore equal logits, so the lower index must
    // win across blocks.
    EXPECT_EQ(winning_row(float_head(name, m, x, n, vocab)), std::min<std::uint32_t>(winner, twin)) << name;
    // No inputs: every logit is +0 and row 0 wins.
    EXPECT_EQ(winning_row(float_head(name, m, {}, 0, vocab)), 0u) << name;
  }
  // A NaN scale makes its row's logit NaN, of either sign: it ranks below
  // every number and never wins over a real row.
  const std::int64_t elements = static_cast<std::int64_t>(vocab) * n;
  // The winner on the unmodified seed-68 matrix.
  const std::uint32_t plain = winning_row(float_head("iq4xs_lm_head_argmax_warp",
                                                     random_matrix(GgmlType::IQ4_XS, elements, 68), x, n, vocab));
  // The NaN goes into a row that is not the plain winner; otherwise the check could not tell "NaN
  // never wins" apart from "same winner".
  const int nan_row = plain == 30 ? 31 : 30;
  // 0x7e00 and 0xfe00 are half-precision quiet NaNs with a positive and a negative sign.
  for (const std::uint16_t nan : {std::uint16_t{0x7e00}, std::uint16_t{0xfe00}}) {
    Bytes m = random_matrix(GgmlType::IQ4_XS, elements, 68);
    // Writes the NaN over the first 2 bytes of each of the row's n / 256 = 2 blocks, which sit 136
    // bytes apart.
    for (int b = 0; b < n / 256; ++b) std::memcpy(m.get() + (nan_row * (n / 256) + b) * 136, &nan, 2);
    // The same seed rebuilds the same matrix, so only the NaN row differs and the winner must not
    // change.
    EXPECT_EQ(winning_row(float_head("iq4xs_lm_head_argmax_warp", m, x, n, vocab)), plain) << nan;
  }
}

// --- Q8 activations -------------------------------------------------------------

std::vector<float> q8_matvec(const std::string& name, const Bytes& m, const Q8Rows& q, int n, int outputs,
                             unsigned threads) {
  // One block per output, with `threads` threads. The Q8 codes and half-precision scales come from
  // token 0.
  std::vector<float> out(outputs + 8, kUntouched);
  const unsigned char* p = m.get();
  const signed char* v = q.row_codes(0);
  const std::uint16_t* s = q.row_scales(0);
  float* o = out.data();
  int nn = n, size = outputs;
  void* args[] = {&p, &v, &s, &o, &nn, &size};
  EXPECT_EQ(launch_corpus(name.c_str(), outputs, 1, threads, args), 0) << name;
  return out;
}

// The output has no spare slots. Tokens at or beyond the computed rows must stay at the sentinel
// instead.
std::vector<float> q8_rows(const std::string& name, const Bytes& m, const Q8Rows& q, int n, int outputs, int rows,
                           int tokens) {
  std::vector<float> out(static_cast<std::size_t>(tokens) * outputs, kUntouched);
  const unsigned char* p = m.get();
  const signed char* v = q.row_codes(0);
  const std::uint16_t* s = q.row_scales(0);
  float* o = out.data();
  // scale_stride tells the kernel how far apart consecutive tokens' scales lie; tokens only sizes
  // the output array.
  int nn = n, size = outputs, r = rows, stride = q.scale_stride;
  void* args[] = {&p, &v, &s, &o, &nn, &size, &r, &stride};
  EXPECT_EQ(launch_corpus(name.c_str(), outputs, 1, 128, args), 0) << name;
  return out;
}

// The Q8 twin of float_head: the same word, grid and growth rule, with codes and scales in place
// of the float vector.
std::uint64_t q8_head(const std::string& name, const Bytes& m, const Q8Rows& q, int n, int vocab) {
  std::uint64_t word = 0;
  const unsigned char* p = m.get();
  const signed char* v = q.row_codes(0);
  const std::uint16_t* s = q.row_scales(0);
  std::uint64_t* wp = &word;
  int nn = n, size = vocab;
  void* args[] = {&p, &v, &s, &wp, &nn, &size};
  EXPECT_EQ(launch_corpus(name.c_str(), (vocab + 7) / 8, 1, 256, args), 0) << name;
  return word;
}

// Integer group dots and exact scales: only the float products and the sum of
// the group values round.
constexpr double kQ8Tolerance = 1e-5;

TEST(IqQ8Kernels, MatvecRowsAndHeadsMatchTheReference) {
  // Three super-blocks per row: odd super-blocks and odd rows are 2-byte
  // aligned only. 13 rows: the LM head's second block is partial.
  const int n = 768, outputs = 13, tokens = 12;
  // The activations are quantized per token; the reference then works from the dequantized values.
  const Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * n, 71, 1.5f), n, tokens);
  std::vector<double> x(static_cast<std::size_t>(tokens) * n);
  for (int t = 0; t < tokens; ++t) {
    // The reference reads q.value, the values the codes and scales actually encode. The tolerance
    // therefore covers only kernel rounding, not quantization error.
    for (int i = 0; i < n; ++i) x[static_cast<std::size_t>(t) * n + i] = q.value(t, i);
  }
  for (const IqFamily& f : kFamilies) {
    if (!f.float_matvec) continue;
    const std::int64_t elements = static_cast<std::int64_t>(outputs) * n;
    Bytes m = random_matrix(f.type, elements, 72);
    const std::vector<float> w = host_decode(f.type, m, elements);
    const std::string matvec = kernel(f, "_q8_matvec_transposed_warp");
    // Each launch uses a different block width, and all must give the same sums within tolerance.
    for (unsigned threads : {32u, 64u, 96u, 128u}) {
      const std::vector<float> out = q8_matvec(matvec, m, q, n, outputs, threads);
      for (int r = 0; r < outputs; ++r) {
        const RefDot ref = reference_dot(w, r, n, x.data());
        EXPECT_NEAR(out[r], ref.value, kQ8Tolerance * ref.magnitude) << matvec << " threads " << threads << " row " << r;
      }
      for (int r = outputs; r < outputs + 8; ++r) EXPECT_EQ(out[r], kUntouched) << matvec;
    }
    // Rows: none, eight, and twelve of which only the first eight are computed.
    const std::string rows_kernel = kernel(f, "_q8_matvec_transposed_rows");
    for (int rows : {0, 8, 12}) {
      const std::vector<float> out = q8_rows(rows_kernel, m, q, n, outputs, rows, tokens);
      for (int t = 0; t < tokens; ++t) {
        for (int r = 0; r < outputs; ++r) {
          // Tokens from min(rows, 8) on must be untouched: all of them for 0 rows, and tokens 8 to
          // 11 for 12 rows.
          if (t >= std::min(rows, 8)) {
            EXPECT_EQ(out[t * outputs + r], kUntouched) << rows_kernel << " rows " << rows << " token " << t;
            continue;
          }
          const RefDot ref = reference_dot(w, r, n, x.data() + static_cast<std::size_t>(t) * n);
          EXPECT_NEAR(out[t * outputs + r], ref.value, kQ8Tolerance * ref.magnitude)
              << rows_kernel << " token " << t << " row " << r;
        }
      }
    }
    // Only the types flagged for a Q8 head go on to the head checks.
    if (!f.q8_lm_head) continue;
    const std::string head = kernel(f, "_q8_lm_head_argmax_warp");
    // Here the vocabulary is the 13 outputs, so the second 8-row block holds only rows 8 to 12.
    double best = -1e300, slack = 0.0;
    std::vector<RefDot> logits;
    for (int r = 0; r < outputs; ++r) {
      logits.push_back(reference_dot(w, r, n, x.data()));
      best = std::max(best, logits.back().value);
      slack = std::max(slack, kQ8Tolerance * logits.back().magnitude);
    }
    const std::uint32_t winner = winning_row(q8_head(head, m, q, n, outputs));
    ASSERT_LT(winner, static_cast<std::uint32_t>(outputs)) << head;
    EXPECT_GE(logits[winner].value, best - 2 * slack) << head;
    // Twin 8 rows away, as in the float head test, with equal logits expected and the lower row
    // winning.
    const int twin = static_cast<int>(winner) >= 8 ? static_cast<int>(winner) - 8 : static_cast<int>(winner) + 8;
    copy_row(m, f.type, n, static_cast<int>(winner), twin);
    EXPECT_EQ(winning_row(q8_head(head, m, q, n, outputs)), std::min<std::uint32_t>(winner, twin)) << head;
  }
}

TEST(IqQ8Kernels, WholeSuperBlocksOnly) {
  // input_size 1000 acts as 768: rows are three super-blocks long and inputs
  // 768..999 take no part (their activation scales are NaN here). Below 256
  // no group exists: outputs are 0 and the LM head picks row 0.
  const int outputs = 13;
  // One token of 1024 quantized values.
  Q8Rows q(random_vector(1024, 73, 1.5f), 1024, 1);
  // Sets the last eight scales, those of inputs from 768 on according to the comment above, to a
  // half-precision NaN. Any use of those inputs would make the results NaN.
  for (int g = 24; g < 32; ++g) q.scales[g] = 0x7e00;
  // The reference covers only the 768 inputs inside whole super-blocks.
  std::vector<double> x(768);
  for (int i = 0; i < 768; ++i) x[i] = q.value(0, i);
  for (const IqFamily& f : kFamilies) {
    if (!f.float_matvec) continue;
    const std::int64_t elements = static_cast<std::int64_t>(outputs) * 768;
    const Bytes m = random_matrix(f.type, elements, 74);
    const std::vector<float> w = host_decode(f.type, m, elements);
    // Input size 1000, but the matrix is laid out with 768 values per row.
    const std::vector<float> alone = q8_matvec(kernel(f, "_q8_matvec_transposed_warp"), m, q, 1000, outputs, 128);
    const std::vector<float> rows = q8_rows(kernel(f, "_q8_matvec_transposed_rows"), m, q, 1000, outputs, 1, 1);
    for (int r = 0; r < outputs; ++r) {
      const RefDot ref = reference_dot(w, r, 768, x.data());
      EXPECT_NEAR(alone[r], ref.value, kQ8Tolerance * ref.magnitude) << f.prefix << " row " << r;
      EXPECT_NEAR(rows[r], ref.value, kQ8Tolerance * ref.magnitude) << f.prefix << " row " << r;
    }
    // Input size 128 is below one super-block, so both kernels must write exactly 0.
    const std::vector<float> none = q8_matvec(kernel(f, "_q8_matvec_transposed_warp"), m, q, 128, outputs, 128);
    const std::vector<float> none_rows = q8_rows(kernel(f, "_q8_matvec_transposed_rows"), m, q, 128, outputs, 1, 1);
    for (int r = 0; r < outputs; ++r) {
      EXPECT_EQ(none[r], 0.0f) << f.prefix;
      EXPECT_EQ(none_rows[r], 0.0f) << f.prefix;
    }
    if (!f.q8_lm_head) continue;
    const std::string head = kernel(f, "_q8_lm_head_argmax_warp");
    // An exact argmax with strict >, so the first of equal values wins. The head must match it
    // exactly here, not within slack.
    double best = -1e300;
    std::uint32_t best_row = 0;
    for (int r = 0; r < outputs; ++r) {
      const RefDot ref = reference_dot(w, r, 768, x.data());
      if (ref.value > best) {
        best = ref.value;
        best_row = static_cast<std::uint32_t>(r);
      }
    }
    EXPECT_EQ(winning_row(q8_head(head, m, q, 1000, outputs)), best_row) << head;
    // With no whole super-block, every logit is equal and row 0 must win.
    EXPECT_EQ(winning_row(q8_head(head, m, q, 128, outputs)), 0u) << head;
  }
}

}  // namespace
