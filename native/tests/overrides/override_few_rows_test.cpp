// The few-row forms of a verify pass against their emulated twins: the Q8_0
// products of two and three f32 rows and the Q8_0 greedy LM head over rows
// give every token row the bits of the single-row override on that row,
// within rounding of the twin and a double
// reference; the DeltaNet convolution over a run of tokens is bit for bit
// its twin's.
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

// `n` is the number of values per row and per token row, and `m` is the number of matrix rows (`w`
// is read as `r * n + i`).
struct Shape {
  int n;
  int m;
};
// Whole blocks with one row, uneven chunks, a hidden width that is not whole
// 256-value units, a wide one; and a width that is not whole blocks, whose
// rows begin inside a block.
const Shape kShapes[] = {{32, 1}, {96, 7}, {1920, 130}, {2048, 65}, {40, 9}};

// The allowance grows with the width: for n = 2048 it is (128 + 32) multiples of `kUnit` times the
// absolute sum of the terms.
double dot_bound(int n, double magnitude) { return (n / 16.0 + 32.0) * kUnit * magnitude; }

struct Reference {
  // `value` holds the double dot; `magnitude` holds the sum of absolute terms that scales the
  // bound.
  std::vector<double> value, magnitude;  // [token * m + row]
};
// `w` is read as m rows of n decoded values and `x` as `tokens` rows of n; every token is paired
// with every row.
Reference reference(const std::vector<float>& w, const std::vector<float>& x, int n, int m, int tokens) {
  Reference ref{std::vector<double>(static_cast<std::size_t>(m) * tokens),
                std::vector<double>(static_cast<std::size_t>(m) * tokens)};
  for (int t = 0; t < tokens; ++t) {
    for (int r = 0; r < m; ++r) {
      double v = 0, mag = 0;
      for (int i = 0; i < n; ++i) {
        const double term = static_cast<double>(w[static_cast<std::size_t>(r) * n + i]) * x[static_cast<std::size_t>(t) * n + i];
        v += term;
        mag += std::fabs(term);
      }
      ref.value[static_cast<std::size_t>(t) * m + r] = v;
      ref.magnitude[static_cast<std::size_t>(t) * m + r] = mag;
    }
  }
  return ref;
}

// The single-row override on token row t.
std::vector<float> single_rows(const Bytes& w, const std::vector<float>& x, int n, int m, int t) {
  // Returns the single-row override's dots for one token row, launched as (m + 7) / 8 blocks of
  // 256 threads; m = 130 gives 17 blocks.
  std::vector<float> out(static_cast<std::size_t>(m));
  const unsigned char* p = w.get();
  // Token row t starts `t * n` floats into `x`.
  const float* v = x.data() + static_cast<std::size_t>(t) * n;
  float* o = out.data();
  EXPECT_EQ(launch_native("q8_matvec_transposed_warp", static_cast<unsigned>((m + 7) / 8), 1, 256, 0,
                          {&p, &v, &o, &n, &m}),
            0);
  return out;
}

std::vector<float> token_product(bool native, const char* name, const Bytes& w, const std::vector<float>& x, int n,
                                 int m, int tokens) {
  // Two -9 sentinels follow the `m * tokens` results, so a write past the last row is caught. The
  // results are laid out `token * m + row`.
  std::vector<float> out(static_cast<std::size_t>(m) * tokens + 2, -9.0f);
  const unsigned char* p = w.get();
  const float* v = x.data();
  float* o = out.data();
  std::vector<void*> args = {&p, &v, &o, &n, &m};
  const unsigned grid = static_cast<unsigned>((m + 7) / 8);
  // The native override and its twin get the same grid and argument list, so their results differ
  // only in their arithmetic.
  EXPECT_EQ(native ? launch_native(name, grid, 1, 256, 0, args) : launch_twin(name, grid, 1, 256, 0, args), 0);
  return out;
}

TEST(FewRowOverrides, PairAndTripleMatchTheirTwinsAndTheSingleRowBits) {
  for (const Shape& s : kShapes) {
    for (int tokens : {2, 3}) {
      // Two token rows exercise the pair kernel, three the triple kernel.
      const char* name = tokens == 2 ? "q8_matvec_transposed_pair" : "q8_matvec_transposed_triple";
      const std::string what = std::string(name) + " n=" + std::to_string(s.n) + " m=" + std::to_string(s.m);
      const std::int64_t elements = static_cast<std::int64_t>(s.n) * s.m;
      const Bytes w = weight_test::random_matrix(GgmlType::Q8_0, elements, 11 + s.n + tokens);
      const std::vector<float> wf = weight_test::host_decode(GgmlType::Q8_0, w, elements);
      const std::vector<float> x = normal_values(static_cast<std::size_t>(s.n) * tokens, 12 + s.m, 1.5f);
      const Reference ref = reference(wf, x, s.n, s.m, tokens);
      const std::vector<float> native = token_product(true, name, w, x, s.n, s.m, tokens);
      const std::vector<float> twin = token_product(false, name, w, x, s.n, s.m, tokens);
      for (int t = 0; t < tokens; ++t) {
        // Rows of whole blocks: the single-row override's own bits.
        const std::vector<float> single = s.n % 32 == 0 ? single_rows(w, x, s.n, s.m, t) : std::vector<float>{};
        for (int r = 0; r < s.m; ++r) {
          const std::size_t at = static_cast<std::size_t>(t) * s.m + r;
          const double bound = dot_bound(s.n, ref.magnitude[at]);
          // The native result must lie within the bound of the double reference. Against the twin
          // it gets twice the bound, since both may stray in opposite directions.
          EXPECT_WITHIN(native[at], ref.value[at], bound, what + " reference t=" + std::to_string(t));
          EXPECT_WITHIN(native[at], twin[at], 2 * bound, what + " twin t=" + std::to_string(t));
          if (!single.empty()) {
            EXPECT_EQ(bits_of(native[at]), bits_of(single[static_cast<std::size_t>(r)])) << what << " t=" << t;
          }
        }
      }
      // The first slot past `m * tokens` must still hold the -9 sentinel.
      EXPECT_EQ(native[static_cast<std::size_t>(s.m) * tokens], -9.0f) << what << ": wrote past the rows";
    }
  }
}

std::vector<unsigned long long> head_rows(bool native, const Bytes& w, const std::vector<float>& x, int n, int m,
                                          int tokens, std::vector<unsigned long long> start = {}) {
  // Each token has one 64-bit winner word, plus one trailing zero to catch overruns. A non-empty
  // `start` seeds the words, so the launch has to compare against existing winners.
  std::vector<unsigned long long> winners = start.empty() ? std::vector<unsigned long long>(tokens + 1, 0) : start;
  const unsigned char* p = w.get();
  const float* v = x.data();
  unsigned long long* o = winners.data();
  std::vector<void*> args = {&p, &v, &o, &n, &m, &tokens};
  const unsigned grid = static_cast<unsigned>((m + 7) / 8);
  const char* name = "qwen_q8_lm_head_argmax_rows";
  // The grid's second dimension is the token count: each token row gets its own row of blocks.
  EXPECT_EQ(native ? launch_native(name, grid, static_cast<unsigned>(tokens), 256, 0, args)
                   : launch_twin(name, grid, static_cast<unsigned>(tokens), 256, 0, args),
            0);
  return winners;
}

TEST(FewRowOverrides, LmHeadRowsPickEachRowsLargestSingleRowDot) {
  const Shape shapes[] = {{96, 7}, {1920, 300}, {2048, 129}, {40, 33}};
  for (const Shape& s : shapes) {
    for (int tokens : {1, 2, 5, 9}) {
      const std::string what = "n=" + std::to_string(s.n) + " m=" + std::to_string(s.m) + " tokens=" +
                               std::to_string(tokens);
      const std::int64_t elements = static_cast<std::int64_t>(s.n) * s.m;
      const Bytes w = weight_test::random_matrix(GgmlType::Q8_0, elements, 21 + s.n);
      const std::vector<float> wf = weight_test::host_decode(GgmlType::Q8_0, w, elements);
      const std::vector<float> x = normal_values(static_cast<std::size_t>(s.n) * tokens, 22 + tokens);
      const Reference ref = reference(wf, x, s.n, s.m, tokens);
      const std::vector<unsigned long long> native = head_rows(true, w, x, s.n, s.m, tokens);
      const std::vector<unsigned long long> twin = head_rows(false, w, x, s.n, s.m, tokens);
      // The extra word after the last token must stay zero.
      EXPECT_EQ(native[static_cast<std::size_t>(tokens)], 0u) << what << ": wrote past the rows";
      for (int t = 0; t < tokens; ++t) {
        if (s.n % 32 == 0) {
          // Exactly the winner of the single-row dots: each row picks what
          // the single-row head picks on it.
          const std::vector<float> dots = single_rows(w, x, s.n, s.m, t);
          std::uint64_t best = 0;
          // The expected word is the largest `argmax_winner` value over every row's single-row
          // dot, so each packed word must encode both the logit and the row.
          for (int r = 0; r < s.m; ++r) best = std::max(best, tv::argmax_winner(dots[r], static_cast<std::uint32_t>(r)));
          EXPECT_EQ(native[static_cast<std::size_t>(t)], best) << what << " t=" << t;
        }
        // The twin may part only where two logits are within rounding.
        const int a = static_cast<int>(tv::argmax_winner_row(native[static_cast<std::size_t>(t)]));
        const int b = static_cast<int>(tv::argmax_winner_row(twin[static_cast<std::size_t>(t)]));
        // The row decoded from the native word must be a real row before it is used to index the
        // reference.
        ASSERT_LT(a, s.m) << what;
        const std::size_t ra = static_cast<std::size_t>(t) * s.m + a, rb = static_cast<std::size_t>(t) * s.m + b;
        // Native and twin may pick different rows only when the two reference logits are within
        // both rows' bounds added together.
        if (a != b) {
          EXPECT_WITHIN(ref.value[ra], ref.value[rb],
                        dot_bound(s.n, ref.magnitude[ra]) + dot_bound(s.n, ref.magnitude[rb]), what + " tie");
        }
      }
    }
  }
}

// One-block rows whose dot with e0 is exactly the code of value 0.
Bytes exact_rows(const std::vector<int>& codes) {
  // Each row is one zeroed block with scale bits `one` and only code 0 set. Against a one-hot
  // first value, the row's logit is exactly that code.
  Bytes m(codes.size() * 34);
  std::memset(m.get(), 0, codes.size() * 34);
  for (std::size_t r = 0; r < codes.size(); ++r) {
    const std::uint16_t one = 0x3C00;
    std::memcpy(m.get() + 34 * r, &one, 2);
    m.get()[34 * r + 2] = static_cast<std::uint8_t>(static_cast<std::int8_t>(codes[r]));
  }
  return m;
}

TEST(FewRowOverrides, LmHeadRowsKeepTiesLowerAndLargerWordsPerRow) {
  // Row 0 of the input is e0, row 1 is -e0.
  std::vector<float> x(64, 0.0f);
  x[0] = 1.0f;
  x[32] = -1.0f;
  // Token 0 sees logits -1, 3, 3, -4, 2: rows 1 and 2 tie and the lower row wins. Token 1 sees the
  // negation, where row 3 wins with 4.
  const Bytes m = exact_rows({-1, 3, 3, -4, 2});
  const std::vector<unsigned long long> w = head_rows(true, m, x, 32, 5, 2);
  EXPECT_EQ(w[0], tv::argmax_winner(3.0f, 1));  // row 1 before row 2
  EXPECT_EQ(w[1], tv::argmax_winner(4.0f, 3));
  const unsigned long long larger = tv::argmax_winner(9.0f, 7);
  // Token 1 is seeded with a larger word than any its rows can make, so it must survive. Token 0
  // is seeded with 0, which its real winner replaces.
  const std::vector<unsigned long long> kept = head_rows(true, m, x, 32, 5, 2, {0, larger, 0});
  EXPECT_EQ(kept[0], tv::argmax_winner(3.0f, 1));
  EXPECT_EQ(kept[1], larger);
  for (bool native : {true, false}) {
    // A NaN logit (a NaN scale) ranks below every number.
    Bytes with_nan = exact_rows({5, -7, -2});
    // Row 0's scale becomes `nan_scale`, so row 0 has a NaN logit for both tokens. Token 0 must
    // then pick -2 at row 2 and token 1 must pick 7 at row 1.
    const std::uint16_t nan_scale = 0x7E00;
    std::memcpy(with_nan.get(), &nan_scale, 2);
    const std::vector<unsigned long long> n = head_rows(native, with_nan, x, 32, 3, 2);
    EXPECT_EQ(n[0], tv::argmax_winner(-2.0f, 2)) << native;
    EXPECT_EQ(n[1], tv::argmax_winner(7.0f, 1)) << native;
  }
}

std::vector<float> conv(bool native, const char* name, const std::vector<float>& mixed, const std::vector<float>& taps,
                        std::vector<float>& state, int tokens, int channels, int kernel_size) {
  // One -9 sentinel follows the `tokens * channels` outputs. The state vector is passed by
  // reference, and the kernel updates it in place.
  std::vector<float> out(static_cast<std::size_t>(tokens) * channels + 1, -9.0f);
  const float *in = mixed.data(), *w = taps.data();
  float *st = state.data(), *o = out.data();
  std::vector<void*> args = {&in, &w, &st, &o, &tokens, &channels, &kernel_size};
  const bool sequence = std::strcmp(name, "delta_conv_sequence") == 0;
  // The sequence kernel gets one block of 32 threads per channel. The chunk kernel covers the
  // channels with blocks of 256 threads: 5000 channels need 20 blocks.
  const unsigned grid = sequence ? static_cast<unsigned>(channels) : static_cast<unsigned>((channels + 255) / 256);
  const unsigned block = sequence ? 32 : 256;
  EXPECT_EQ(native ? launch_native(name, grid, 1, block, 0, args) : launch_twin(name, grid, 1, block, 0, args), 0);
  return out;
}

TEST(FewRowOverrides, ConvolutionOverTokensIsBitForBitItsTwin) {
  struct Case {
    const char* name;
    int tokens, channels, kernel_size;
  };
  // The cases cover a single token, a wide channel count, kernel widths 1, 8, 9 and 11, and a
  // sequence of zero tokens.
  const Case cases[] = {
      {"delta_conv_chunk", 1, 37, 4},      {"delta_conv_chunk", 9, 37, 4},
      {"delta_conv_chunk", 9, 5000, 4},    {"delta_conv_chunk", 5, 19, 8},
      {"delta_conv_chunk", 3, 11, 1},      {"delta_conv_chunk", 4, 13, 9},  // too wide: nothing written
      {"delta_conv_sequence", 9, 23, 4},   {"delta_conv_sequence", 6, 17, 11},
      {"delta_conv_sequence", 0, 17, 4},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.name) + " tokens=" + std::to_string(c.tokens) + " channels=" +
                             std::to_string(c.channels) + " kernel=" + std::to_string(c.kernel_size);
    const std::vector<float> mixed = normal_values(static_cast<std::size_t>(c.tokens) * c.channels, 31, 2.0f);
    const std::vector<float> taps = normal_values(static_cast<std::size_t>(c.channels) * c.kernel_size, 32, 0.5f);
    std::vector<float> state_native = normal_values(static_cast<std::size_t>(c.channels) * c.kernel_size, 33);
    // Both sides start from identical states. Outputs and final states are then compared bit for
    // bit, sentinel included.
    std::vector<float> state_twin = state_native;
    const std::vector<float> native =
        conv(true, c.name, mixed, taps, state_native, c.tokens, c.channels, c.kernel_size);
    const std::vector<float> twin = conv(false, c.name, mixed, taps, state_twin, c.tokens, c.channels, c.kernel_size);
    EXPECT_TRUE(same_bits(native, twin)) << what;
    EXPECT_TRUE(same_bits(state_native, state_twin)) << what;
  }
}

}  // namespace
}  // namespace override_test
