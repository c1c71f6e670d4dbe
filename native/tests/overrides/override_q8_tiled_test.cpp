// The native prompt products of Q8_0 and Q4_K weights with Q8 activations
// against their emulated twins and an exact integer reference: partial row
// panels, token counts that do not fill the token tiles, extreme codes
// (including a -128 weight and the largest scales and minima), rows past the
// kernels' limits left alone, and the same bits on one thread as on the pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "override_test_util.h"
#include "quant/small_floats.h"

namespace override_test {
namespace {

// f16 bits of a small positive scale 2^e x (1 + f / 1024).
std::uint16_t half_bits(int exponent, int fraction) {
  // The sign bit stays clear and the exponent is biased by 15 into bits 10 to 14. For example,
  // half_bits(-4, 0) gives (11 << 10) = 0x2C00, which is 0.0625. Callers draw exponents from -9 to
  // -4, so the biased field is 6 to 11 and the value is always a normal half.
  return static_cast<std::uint16_t>(((exponent + 15) << 10) | (fraction & 1023));
}

// Every runner reads the same shared input. The Q4_K and k-quant tests keep codes and scales but
// replace weights with their own block layout.
struct Problem {
  // stride counts halves per token row of scales, and make_problem sets it to twice the number of
  // 32-element blocks.
  int n = 0, m = 0, rows = 0, stride = 0;
  std::vector<std::uint8_t> weights;  // m rows of n / 32 blocks of 34 bytes
  std::vector<std::int8_t> codes;     // rows x n
  std::vector<std::uint16_t> scales;  // rows x stride halves
};

// n is taken as a multiple of 32, since blocks = n / 32 truncates. The seed fixes every weight,
// code and scale, so a failing shape reproduces.
Problem make_problem(int n, int m, int rows, unsigned seed) {
  Problem p;
  p.n = n;
  p.m = m;
  p.rows = rows;
  // For n = 256 there are 8 blocks and stride is 16. Only the first n / 32 halves of each token
  // row are set below, and the rest stay zero.
  p.stride = n / 32 * 2;
  std::mt19937 rng(seed);
  // Random codes stay in -127..127. Only weight row 0 ever gets -128.
  std::uniform_int_distribution<int> code(-127, 127);
  // Scales then lie between 2^-9 and just under 2^-3, away from the subnormal range.
  std::uniform_int_distribution<int> exponent(-9, -4);
  std::uniform_int_distribution<int> fraction(0, 1023);
  const int blocks = n / 32;
  p.weights.resize(static_cast<std::size_t>(m) * blocks * 34);
  for (int r = 0; r < m; ++r) {
    for (int b = 0; b < blocks; ++b) {
      // Each Q8_0 block is a 2-byte f16 scale followed by 32 int8 codes.
      std::uint8_t* block = p.weights.data() + (static_cast<std::size_t>(r) * blocks + b) * 34;
      const std::uint16_t d = half_bits(exponent(rng), fraction(rng));
      // The half is copied in host byte order, and reference reads it back the same way.
      std::memcpy(block, &d, 2);
      for (int k = 0; k < 32; ++k) {
        // Row 0 holds the extremes; the format allows -128 in a weight.
        const int q = r == 0 ? (k % 3 == 0 ? -128 : k % 3 == 1 ? 127 : -127) : code(rng);
        // The cast through int8_t keeps the two's-complement bits, so -128 is stored as 0x80.
        block[2 + k] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
      }
    }
  }
  p.codes.resize(static_cast<std::size_t>(rows) * n);
  for (int t = 0; t < rows; ++t) {
    // Token 0 alternates -127 at even i and 127 at odd i. Against row 0 it gives products as large
    // as 128 x 127, which pushes the sums to their widest.
    for (int i = 0; i < n; ++i) p.codes[static_cast<std::size_t>(t) * n + i] = static_cast<std::int8_t>(t == 0 ? (i % 2 ? 127 : -127) : code(rng));
  }
  // Zero-filling covers the stride slots past n / 32 that no kernel scale is drawn into.
  p.scales.assign(static_cast<std::size_t>(rows) * p.stride, 0);
  for (int t = 0; t < rows; ++t) {
    // There is one activation half per 32-element block per token, at the same block index as the
    // weight block it multiplies.
    for (int b = 0; b < blocks; ++b) p.scales[static_cast<std::size_t>(t) * p.stride + b] = half_bits(exponent(rng), fraction(rng));
  }
  return p;
}

// The exact value of output (t, r) and the sum of |products| times their
// scales, which bounds every partial sum either side may take.
void reference(const Problem& p, int t, int r, double* value, double* magnitude) {
  const int blocks = p.n / 32;
  *value = 0.0;
  *magnitude = 0.0;
  for (int b = 0; b < blocks; ++b) {
    const std::uint8_t* block = p.weights.data() + (static_cast<std::size_t>(r) * blocks + b) * 34;
    std::uint16_t d;
    std::memcpy(&d, block, 2);
    // The largest |dot| is 32 x 128 x 127 = 130048, so the integer sum is exact and converts to
    // double exactly.
    long long dot = 0, absolute = 0;
    for (int k = 0; k < 32; ++k) {
      const long long product = static_cast<long long>(static_cast<std::int8_t>(block[2 + k])) *
                                p.codes[static_cast<std::size_t>(t) * p.n + b * 32 + k];
      dot += product;
      // Summing |product| rather than product gives a magnitude that bounds every partial sum,
      // whatever order a kernel adds in.
      absolute += product < 0 ? -product : product;
    }
    // Each half carries at most 11 significant bits, so the product of the two scales is exact in
    // double.
    const double scale =
        tv::qwen_half_value(d) * tv::qwen_half_value(p.scales[static_cast<std::size_t>(t) * p.stride + b]);
    *value += static_cast<double>(dot) * scale;
    *magnitude += static_cast<double>(absolute) * scale;
  }
}

// Q4_K weights: m rows of n / 256 blocks of 144 bytes with random halves,
// six-bit scales and minima and nibbles; row 0 takes every scale, minimum
// and code at its largest.
std::vector<std::uint8_t> q4k_weights(int n, int m, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> exponent(-9, -4);
  std::uniform_int_distribution<int> fraction(0, 1023);
  std::vector<std::uint8_t> w(static_cast<std::size_t>(m) * (n / 256) * 144);
  // The loop steps one 144-byte super-block at a time over all m rows, row after row.
  for (std::size_t b = 0; b < w.size(); b += 144) {
    // Only the blocks of weight row 0 lie below n / 256 x 144 bytes.
    const bool extreme = b < static_cast<std::size_t>(n / 256) * 144;
    const std::uint16_t d = half_bits(exponent(rng), fraction(rng));
    const std::uint16_t dmin = half_bits(exponent(rng), fraction(rng));
    std::memcpy(&w[b], &d, 2);
    std::memcpy(&w[b + 2], &dmin, 2);
    // In row 0, bytes 4..143 are all 255. That makes every six-bit scale and minimum 63 (for g >=
    // 4: (255 & 15) | (3 << 4) = 63) and every nibble 15.
    for (int k = 4; k < 144; ++k) w[b + k] = static_cast<std::uint8_t>(extreme ? 255 : byte(rng));
  }
  return w;
}

// Group g's six-bit scale and minimum of a Q4_K block.
void q4k_scale_min(const std::uint8_t* scales, int g, int* sc, int* mn) {
  // Groups 0..3 take the low six bits of bytes g and g + 4. Groups 4..7 join a nibble of byte g +
  // 4 with the top two bits of bytes g - 4 and g. For g = 5: sc = (scales[9] & 15) | ((scales[1]
  // >> 6) << 4) and mn = (scales[9] >> 4) | ((scales[5] >> 6) << 4). Both are always in 0..63.
  if (g < 4) {
    *sc = scales[g] & 63;
    *mn = scales[g + 4] & 63;
  } else {
    *sc = (scales[g + 4] & 15) | ((scales[g - 4] >> 6) << 4);
    *mn = (scales[g + 4] >> 4) | ((scales[g] >> 6) << 4);
  }
}

// Each 256-element super-block holds d at byte 0, dmin at byte 2, twelve scale and minimum bytes
// from byte 4, and 128 nibble bytes from byte 16.
void q4k_reference(const Problem& p, int t, int r, double* value, double* magnitude) {
  const int supers = p.n / 256;
  *value = 0.0;
  *magnitude = 0.0;
  for (int s = 0; s < supers; ++s) {
    const std::uint8_t* block = p.weights.data() + (static_cast<std::size_t>(r) * supers + s) * 144;
    std::uint16_t d, dmin;
    std::memcpy(&d, block, 2);
    std::memcpy(&dmin, block + 2, 2);
    for (int g = 0; g < 8; ++g) {
      int sc = 0, mn = 0;
      q4k_scale_min(block + 4, g, &sc, &mn);
      // The index s x 8 + g is the 32-element block index, so the activation scales are laid out
      // as in the Q8_0 problem.
      const double a = tv::qwen_half_value(p.scales[static_cast<std::size_t>(t) * p.stride + s * 8 + g]);
      for (int k = 0; k < 32; ++k) {
        // Groups 2j and 2j + 1 share the 32 bytes at 16 + 32j: the even group reads low nibbles,
        // the odd group high nibbles. For g = 3 that is bytes 48..79, shifted right by 4.
        const int q = (block[16 + 32 * (g / 2) + k] >> (4 * (g % 2))) & 15;
        const double x = p.codes[static_cast<std::size_t>(t) * p.n + s * 256 + g * 32 + k];
        const double scaled = tv::qwen_half_value(d) * sc * q * x * a;
        // Each element contributes d·sc·q·x·a minus dmin·mn·x·a. Both terms go into magnitude
        // separately, because a kernel may round each one on its own.
        const double minimum = tv::qwen_half_value(dmin) * mn * x * a;
        *value += scaled - minimum;
        *magnitude += std::fabs(scaled) + std::fabs(minimum);
      }
    }
  }
}

enum class Runner { Native, NativeOneThread, Twin };

// The eight arguments follow the "ppppiiii" order of these prompt kernels: weights, codes, scales,
// output, then n, m, rows and stride.
std::vector<float> run(const char* name, const Problem& p, Runner how) {
  // Only this exact name launches as 16-row panels of 256 threads. Every other name gets one
  // 128-thread group per weight row.
  const bool tiled = std::string(name) == "q80_q8_matmul_tiled";
  // The -7 fill shows up any slot a kernel leaves unwritten; RowsPastTheKernelLimitAreLeftAlone
  // relies on it.
  std::vector<float> out(static_cast<std::size_t>(p.rows) * p.m, -7.0f);
  const unsigned char* w = p.weights.data();
  const signed char* v = p.codes.data();
  const std::uint16_t* s = p.scales.data();
  float* o = out.data();
  int n = p.n, m = p.m, rows = p.rows, stride = p.stride;
  // args holds addresses of these locals, so the locals must outlive the launch call.
  std::vector<void*> args = {&w, &v, &s, &o, &n, &m, &rows, &stride};
  // With m = 37 the tiled grid is 3 panels of 16, 16 and 5 rows, so the last panel is partial.
  const unsigned grid = tiled ? static_cast<unsigned>((m + 15) / 16) : static_cast<unsigned>(m);
  const unsigned block = tiled ? 256 : 128;
  const int status = how == Runner::Twin              ? launch_twin(name, grid, 1, block, 0, args)
                     : how == Runner::NativeOneThread ? launch_native_one_thread(name, grid, 1, block, 0, args)
                                                      : launch_native(name, grid, 1, block, 0, args);
  // EXPECT rather than ASSERT keeps the test running, and the sentinel-filled output is still
  // returned.
  EXPECT_EQ(status, 0) << name;
  return out;
}

struct Case {
  const char* name;
  int n, m, rows;
};

TEST(Q8TiledOverrides, MatchTwinsAndTheExactProducts) {
  // m = 37 and m = 130 leave partial 16-row panels, and token counts of 1, 5 and 8 leave token
  // tiles unfilled.
  const Case cases[] = {
      {"q80_q8_matmul_tiled", 256, 37, 32},  {"q80_q8_matmul_tiled", 768, 130, 5},
      {"q80_q8_matmul_tiled", 512, 3, 1},    {"q80_q8_matvec_transposed_rows", 1024, 21, 8},
      {"q80_q8_matvec_transposed_rows", 256, 66, 3},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.name) + " n=" + std::to_string(c.n) + " m=" + std::to_string(c.m) +
                             " rows=" + std::to_string(c.rows);
    // The seed comes from the shape, so each case draws different data.
    const Problem p = make_problem(c.n, c.m, c.rows, static_cast<unsigned>(c.n + c.m + c.rows));
    const std::vector<float> native = run(c.name, p, Runner::Native);
    const std::vector<float> twin = run(c.name, p, Runner::Twin);
    // The pool and the single thread must agree bit for bit, not just within the bound.
    EXPECT_TRUE(same_bits(native, run(c.name, p, Runner::NativeOneThread))) << what;
    for (int t = 0; t < c.rows; ++t) {
      for (int r = 0; r < c.m; ++r) {
        double value = 0.0, magnitude = 0.0;
        reference(p, t, r, &value, &magnitude);
        // Integer dots are exact; each side rounds the scale product and
        // then once per block into its running sums.
        const double bound = (c.n / 32.0 + 4.0) * kUnit * magnitude;
        const std::size_t at = static_cast<std::size_t>(t) * c.m + r;
        EXPECT_WITHIN(native[at], value, bound, what + " token " + std::to_string(t) + " row " + std::to_string(r));
        // Native and twin are each within bound of the exact value, so they may differ from each
        // other by up to twice that.
        EXPECT_WITHIN(native[at], twin[at], 2 * bound, what + " twin, token " + std::to_string(t));
      }
    }
  }
}

TEST(Q8TiledOverrides, Q4kRowsMatchTwinAndTheExactProducts) {
  struct Shape {
    int n, m, rows;
  };
  // Row counts around the 16-row panels, token counts 1..8.
  const Shape shapes[] = {{256, 37, 8}, {768, 130, 5}, {512, 3, 1}, {256, 16, 7}, {1024, 17, 2}};
  for (const Shape& c : shapes) {
    const std::string what = "q4k n=" + std::to_string(c.n) + " m=" + std::to_string(c.m) + " rows=" + std::to_string(c.rows);
    // make_problem supplies codes and scales sized for n / 32 groups, which is exactly what the
    // Q4_K reference indexes. Its Q8_0 weights are then discarded.
    Problem p = make_problem(c.n, c.m, c.rows, static_cast<unsigned>(c.n * 3 + c.m + c.rows));
    p.weights = q4k_weights(c.n, c.m, static_cast<unsigned>(c.m + 5));
    const char* name = "q4k_q8_matvec_transposed_rows";
    const std::vector<float> native = run(name, p, Runner::Native);
    const std::vector<float> twin = run(name, p, Runner::Twin);
    EXPECT_TRUE(same_bits(native, run(name, p, Runner::NativeOneThread))) << what;
    for (int t = 0; t < c.rows; ++t) {
      for (int r = 0; r < c.m; ++r) {
        double value = 0.0, magnitude = 0.0;
        q4k_reference(p, t, r, &value, &magnitude);
        // Exact integer dots; each side rounds its scale products and two
        // terms per group into its running sums.
        const double bound = (2.0 * c.n / 32.0 + 8.0) * kUnit * magnitude;
        const std::size_t at = static_cast<std::size_t>(t) * c.m + r;
        EXPECT_WITHIN(native[at], value, bound, what + " token " + std::to_string(t) + " row " + std::to_string(r));
        EXPECT_WITHIN(native[at], twin[at], 2 * bound, what + " twin, token " + std::to_string(t));
      }
    }
  }
}

// Random blocks of Q2_K, Q3_K, Q5_K or Q6_K with their f16 factors set to
// small normal values (every other byte pattern is a valid block).
std::vector<std::uint8_t> kquant_weights(int type, int n, int m, unsigned seed) {
  // The type code picks the bytes per 256-element block. Type 10 (q2k below) uses 84, 11 (q3k)
  // uses 110, 13 (q5k) uses 176, and anything else (q6k) uses 210.
  const int bytes = type == 10 ? 84 : type == 11 ? 110 : type == 13 ? 176 : 210;
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> exponent(-9, -4);
  std::uniform_int_distribution<int> fraction(0, 1023);
  std::vector<std::uint8_t> w(static_cast<std::size_t>(m) * (n / 256) * bytes);
  // Every byte starts random, then only the f16 factors are overwritten. This keeps random halves
  // from landing on infinities or NaNs.
  for (std::uint8_t& b : w) b = static_cast<std::uint8_t>(byte(rng));
  for (std::size_t b = 0; b < w.size(); b += bytes) {
    const std::uint16_t d = half_bits(exponent(rng), fraction(rng));
    const std::uint16_t dmin = half_bits(exponent(rng), fraction(rng));
    // d goes at the byte offset this type uses: 80, 108, 0 or 208.
    const int at = type == 10 ? 80 : type == 11 ? 108 : type == 13 ? 0 : 208;
    std::memcpy(&w[b + at], &d, 2);
    // Only types 10 and 13 carry a second half, placed right after d.
    if (type == 10 || type == 13) std::memcpy(&w[b + at + 2], &dmin, 2);
  }
  return w;
}

TEST(Q8TiledOverrides, KquantRowsMatchTwinsAndTheSingleTokenForm) {
  struct Case {
    int type;
    const char* name;
    const char* single;
    int n, m, rows;
  };
  const Case cases[] = {
      {10, "q2k_q8_matvec_transposed_rows", "q2k_q8_matvec_transposed_warp", 512, 13, 8},
      {11, "q3k_q8_matvec_transposed_rows", "q3k_q8_matvec_transposed_warp", 256, 6, 3},
      {13, "q5k_q8_matvec_transposed_rows", "q5k_q8_matvec_transposed_warp", 768, 9, 5},
      {14, "q6k_q8_matvec_transposed_rows", "q6k_q8_matvec_transposed_warp", 256, 21, 8},
      {11, "q3k_q8_matmul_tiled", "q3k_q8_matvec_transposed_warp", 512, 18, 32},
      {14, "q6k_q8_matmul_tiled", "q6k_q8_matvec_transposed_warp", 1024, 7, 19},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.name) + " n=" + std::to_string(c.n) + " m=" + std::to_string(c.m) +
                             " rows=" + std::to_string(c.rows);
    Problem p = make_problem(c.n, c.m, c.rows, static_cast<unsigned>(c.type * 7 + c.rows));
    p.weights = kquant_weights(c.type, c.n, c.m, static_cast<unsigned>(c.m + c.type));
    // The tiled choice is made here by substring because run() only recognizes the exact Q8_0
    // tiled name.
    const bool tiled = std::string(c.name).find("tiled") != std::string::npos;
    // outs[0] is the native result and outs[1] the twin.
    std::vector<float> outs[2];
    for (int side = 0; side < 2; ++side) {
      outs[side].assign(static_cast<std::size_t>(p.rows) * p.m, -7.0f);
      const unsigned char* w = p.weights.data();
      const signed char* v = p.codes.data();
      const std::uint16_t* s = p.scales.data();
      float* o = outs[side].data();
      int n = p.n, m = p.m, rows = p.rows, stride = p.stride;
      std::vector<void*> args = {&w, &v, &s, &o, &n, &m, &rows, &stride};
      const unsigned grid = tiled ? static_cast<unsigned>((m + 15) / 16) : static_cast<unsigned>(m);
      const unsigned block = tiled ? 256 : 128;
      EXPECT_EQ(side == 0 ? launch_native(c.name, grid, 1, block, 0, args) : launch_twin(c.name, grid, 1, block, 0, args), 0);
    }
    float largest = 0.0f;
    // The twin tolerance scales with the largest twin output, since no exact reference is built
    // for these formats.
    for (float x : outs[1]) largest = std::max(largest, std::fabs(x));
    for (int t = 0; t < c.rows; ++t) {
      // The single-token form on token t alone gives the same bits.
      std::vector<float> single(static_cast<std::size_t>(c.m), -5.0f);
      const unsigned char* w = p.weights.data();
      // The single-token form takes six arguments, so the codes and scales are offset to token t's
      // row and rows and stride are left out.
      const signed char* v = p.codes.data() + static_cast<std::size_t>(t) * c.n;
      const std::uint16_t* s = p.scales.data() + static_cast<std::size_t>(t) * p.stride;
      float* o = single.data();
      int n = c.n, m = c.m;
      // One 128-thread group per weight row, as for the other row kernels.
      EXPECT_EQ(launch_native(c.single, static_cast<unsigned>(m), 1, 128, 0, {&w, &v, &s, &o, &n, &m}), 0);
      for (int r = 0; r < c.m; ++r) {
        const std::size_t at = static_cast<std::size_t>(t) * c.m + r;
        // A multi-token native output must equal the single-token native output for the same token
        // bit for bit.
        EXPECT_EQ(bits_of(outs[0][at]), bits_of(single[static_cast<std::size_t>(r)])) << what << " token " << t << " row " << r;
        // Both sides add a few hundred rounded group products.
        EXPECT_WITHIN(outs[0][at], outs[1][at], 1e-4 * largest, what + " twin, token " + std::to_string(t));
      }
    }
  }
}

TEST(Q8TiledOverrides, RowsPastTheKernelLimitAreLeftAlone) {
  // 10 token rows to the eight-row kernel: rows 8 and 9 are not written.
  const Problem p = make_problem(256, 9, 10, 11);
  const std::vector<float> native = run("q80_q8_matvec_transposed_rows", p, Runner::Native);
  const std::vector<float> twin = run("q80_q8_matvec_transposed_rows", p, Runner::Twin);
  Problem q = p;
  // The same codes and scales are reused with Q4_K weights, so the Q4_K row kernel is checked
  // against the same limit.
  q.weights = q4k_weights(256, 9, 3);
  const std::vector<float> q4k = run("q4k_q8_matvec_transposed_rows", q, Runner::Native);
  for (int t = 8; t < 10; ++t) {
    for (int r = 0; r < 9; ++r) {
      // -7 is run()'s fill value, so finding it here means the slot was never written.
      EXPECT_EQ(native[static_cast<std::size_t>(t) * 9 + r], -7.0f);
      EXPECT_EQ(twin[static_cast<std::size_t>(t) * 9 + r], -7.0f);
      EXPECT_EQ(q4k[static_cast<std::size_t>(t) * 9 + r], -7.0f);
    }
  }
}

}  // namespace
}  // namespace override_test
