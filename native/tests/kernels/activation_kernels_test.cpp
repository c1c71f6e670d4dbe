// The activation kernels run as emulated CPU entries by name, against plain
// scalar references.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "corpus_launch.h"
#include "quant/small_floats.h"

namespace tv = tembrisol::v2;

namespace {

// Draws n values from a normal distribution with standard deviation `scale`, seeded so every run
// sees the same inputs.
std::vector<float> random_values(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

// Scalar reference of one Q8 group: scale = amax / 127 (1.0 for zeros), codes
// rounded to nearest even and clamped.
void reference_q8(const float* x, int count, std::vector<signed char>& codes, std::uint16_t& scale_bits) {
  float amax = 0.0f;
  for (int i = 0; i < count; ++i) amax = std::fmax(amax, std::fabs(x[i]));
  // A zero group takes scale 1.0, which avoids dividing by zero and makes every code 0. For
  // example, amax 6.35 gives scale 0.05.
  const float scale = amax > 0.0f ? amax / 127.0f : 1.0f;
  scale_bits = tv::f32_to_half_bits(scale);
  codes.resize(count);
  for (int i = 0; i < count; ++i) {
    // nearbyint rounds ties to even under the default rounding mode. With scale 0.05, the value
    // 0.125 gives 2.5, which becomes code 2.
    const float q = std::nearbyint(x[i] / scale);
    // A NaN input stays NaN through the division and the rounding, and the reference maps it to
    // -127. Every other value is clamped into [-127, 127].
    codes[i] = static_cast<signed char>(std::isnan(q) ? -127 : std::fmax(-127.0f, std::fmin(127.0f, q)));
  }
}

// One 32-thread block per group. The kernel gets the element count, so it can cut the short last
// group.
TEST(ActivationKernels, QuantizeQ8MatchesTheScalarRuleBothForms) {
  const int elements = 200;  // not a multiple of 32: the last group is short
  std::vector<float> input = random_values(elements, 1, 3.0f);
  for (int i = 32; i < 64; ++i) input[i] = 0.0f;  // an all-zero group
  input[70] = std::numeric_limits<float>::quiet_NaN();
  // 200 elements give (200 + 31) / 32 = 7 groups. The last group holds 200 - 192 = 8 values.
  const int groups = (elements + 31) / 32;
  // The 8 extra codes are seeded with 99 and the extra scale with 0xFFFF, so any write past the
  // end shows up.
  std::vector<signed char> codes(elements + 8, 99);
  std::vector<std::uint16_t> scales(groups + 1, 0xFFFF);
  const float* in = input.data();
  signed char* out = codes.data();
  std::uint16_t* sc = scales.data();
  int n = elements;
  // The launcher takes the address of each argument, in the kernel's parameter order.
  void* args[] = {&in, &out, &sc, &n};
  ASSERT_EQ(tv::launch_cpu_kernel("quantize_q8_blocks", groups, 1, 32, 0, nullptr, args), 0);
  for (int g = 0; g < groups; ++g) {
    std::vector<signed char> expected;
    std::uint16_t bits = 0;
    // For g = 6 this gives min(32, 8) = 8, so the reference reads only the real tail.
    const int count = std::min(32, elements - 32 * g);
    reference_q8(&input[32 * g], count, expected, bits);
    EXPECT_EQ(scales[g], bits) << g;
    for (int i = 0; i < count; ++i) EXPECT_EQ(codes[32 * g + i], expected[i]) << g << " " << i;
  }
  // Group 1 covers elements 32..63, which were zeroed. 0x3C00 is 1.0 in IEEE half precision.
  EXPECT_EQ(scales[1], 0x3C00);  // the zero group's scale is 1.0
  EXPECT_EQ(codes[70], -127);    // NaN after the saturating conversion
  for (int i = elements; i < elements + 8; ++i) EXPECT_EQ(codes[i], 99);  // nothing past the end

  // Rows form: 256-thread and 32-thread launches write the same codes and scales.
  const int rows = 3, width = 512, stride = 2 * width / 32;
  // With width 512 and stride 2 * 512 / 32 = 32, each row has 32 scale slots but only 16 groups,
  // so rows must be placed by the stride argument.
  std::vector<float> batch = random_values(rows * width, 2, 2.0f);
  std::vector<signed char> wide(rows * width), narrow(rows * width);
  std::vector<std::uint16_t> wide_scales(rows * stride, 0), narrow_scales(rows * stride, 0);
  for (int form = 0; form < 2; ++form) {
    const float* b = batch.data();
    signed char* o = form == 0 ? wide.data() : narrow.data();
    std::uint16_t* s = form == 0 ? wide_scales.data() : narrow_scales.data();
    int w = width, st = stride;
    void* row_args[] = {&b, &o, &s, &w, &st};
    const unsigned threads = form == 0 ? 256 : 32;
    // The 256-thread form uses (512 + 255) / 256 = 2 blocks per row, each with 8 groups. The
    // 32-thread form uses 16 blocks of one group each. The rows lie along grid y.
    const unsigned grid_x = form == 0 ? (width + 255) / 256 : width / 32;
    ASSERT_EQ(tv::launch_cpu_kernel("quantize_q8_blocks_rows", grid_x, rows, threads, 0, nullptr, row_args), 0);
  }
  // Both forms must write identical codes, not just codes within a tolerance.
  EXPECT_EQ(wide, narrow);
  for (int r = 0; r < rows; ++r) {
    for (int g = 0; g < width / 32; ++g) {
      EXPECT_EQ(wide_scales[r * stride + g], narrow_scales[r * stride + g]);
      std::vector<signed char> expected;
      std::uint16_t bits = 0;
      // Only the first width / 32 slots of each row are checked. The slots from 16 to 31 are left
      // at their starting 0.
      reference_q8(&batch[r * width + 32 * g], 32, expected, bits);
      EXPECT_EQ(wide_scales[r * stride + g], bits);
      EXPECT_EQ(std::memcmp(expected.data(), &wide[r * width + 32 * g], 32), 0);
    }
  }
}

TEST(ActivationKernels, QuantizeRowsWritesOnlyTheRowsOwnGroups) {
  // With fewer groups per row than warps per block, the idle warps must not
  // touch the next row's scales, nor anything past the last row.
  for (int groups : {1, 3, 4, 5, 9}) {
    // The stride is twice the group count, so slots groups..stride-1 of each row belong to no
    // group and must keep 0xABCD.
    const int rows = 3, elements = 32 * groups, stride = 2 * (elements / 32);
    const std::vector<float> batch = random_values(static_cast<std::size_t>(rows) * elements, 20 + groups, 2.0f);
    for (unsigned threads : {256u, 32u}) {
      std::vector<signed char> codes(rows * elements + 64, 99);
      std::vector<std::uint16_t> scales(rows * stride + 16, 0xABCD);
      const float* b = batch.data();
      signed char* o = codes.data();
      std::uint16_t* s = scales.data();
      int w = elements, st = stride;
      void* args[] = {&b, &o, &s, &w, &st};
      // With 1 group and 256 threads this is one block of 8 warps, and 7 of them have no group to
      // work on.
      const unsigned grid_x = (elements + threads - 1) / threads;
      ASSERT_EQ(tv::launch_cpu_kernel("quantize_q8_blocks_rows", grid_x, rows, threads, 0, nullptr, args), 0);
      for (int r = 0; r < rows; ++r) {
        for (int g = 0; g < stride; ++g) {
          const std::uint16_t got = scales[r * stride + g];
          if (g >= groups) {
            EXPECT_EQ(got, 0xABCD) << groups << " groups, row " << r << " slot " << g;
            continue;
          }
          std::vector<signed char> expected;
          std::uint16_t bits = 0;
          reference_q8(&batch[r * elements + 32 * g], 32, expected, bits);
          EXPECT_EQ(got, bits) << groups << " groups, row " << r << " group " << g;
          EXPECT_EQ(std::memcmp(expected.data(), &codes[r * elements + 32 * g], 32), 0) << groups << " " << r;
        }
      }
      // The 16 scale slots after the last row must stay untouched.
      for (int i = rows * stride; i < rows * stride + 16; ++i) EXPECT_EQ(scales[i], 0xABCD) << groups;
      // The 64 codes after the last row must stay untouched.
      for (int i = rows * elements; i < rows * elements + 64; ++i) EXPECT_EQ(codes[i], 99) << groups;
    }
  }
}

TEST(ActivationKernels, RmsNormOverOneAndManyRows) {
  // A 1024-thread block is wider than the 1000 elements, so some threads have no element.
  for (unsigned threads : {256u, 1024u}) {
    for (int one_centered : {0, 1}) {
      const int n = 1000;
      std::vector<float> x = random_values(n, 3), w = random_values(n, 4), out(n, 0.0f);
      const float eps = 1e-6f;
      const float* xp = x.data();
      const float* wp = w.data();
      float* op = out.data();
      int elements = n, oc = one_centered;
      float e = eps;
      void* args[] = {&xp, &wp, &op, &elements, &e, &oc};
      ASSERT_EQ(corpus_test::launch_emulated("rms_norm", 1, 1, threads, 0, args), 0);
      double sum = 0.0;
      for (float v : x) sum += static_cast<double>(v) * v;
      // The reference is 1 / sqrt(mean of squares + eps), computed in double.
      const double inverse = 1.0 / std::sqrt(sum / n + eps);
      for (int i = 0; i < n; ++i) {
        // When one_centered is set, the weight is applied as 1 + w rather than w.
        const double weight = one_centered ? 1.0 + w[i] : w[i];
        EXPECT_NEAR(out[i], x[i] * inverse * weight, 1e-4 * (1.0 + std::fabs(x[i] * inverse * weight)));
      }
    }
  }
  // Rows: each row normalised by itself; an all-zero row gives zeros.
  const int rows = 4, columns = 300;
  // The weights are all zero and one_centered is 1, so the effective weight is 1 and the expected
  // output is just x * inverse. The output is prefilled with 9.0 so a missed write shows.
  std::vector<float> x = random_values(rows * columns, 5), w(columns, 0.0f), out(rows * columns, 9.0f);
  // Row 2 is all zeros: its inverse is 1 / sqrt(1e-5), which is finite, so every output of that
  // row must be 0.
  for (int c = 0; c < columns; ++c) x[2 * columns + c] = 0.0f;
  const float* xp = x.data();
  const float* wp = w.data();
  float* op = out.data();
  int r = rows, c = columns, oc = 1;
  float e = 1e-5f;
  void* args[] = {&xp, &wp, &op, &r, &c, &e, &oc};
  // The native rows kernel runs one block per row.
  ASSERT_EQ(tv::launch_cpu_kernel("rms_norm_rows", rows, 1, 256, 0, nullptr, args), 0);
  // The corpus rows kernel equals its one-vector kernel on each row, bit for
  // bit (native CPU kernels of these names keep their own order).
  std::vector<float> emulated(rows * columns);
  float* ep = emulated.data();
  void* emulated_args[] = {&xp, &wp, &ep, &r, &c, &e, &oc};
  ASSERT_EQ(corpus_test::launch_emulated("rms_norm_rows", rows, 1, 256, 0, emulated_args), 0);
  for (int row = 0; row < rows; ++row) {
    std::vector<float> single(columns);
    const float* rp = &x[row * columns];
    float* sp = single.data();
    void* one[] = {&rp, &wp, &sp, &c, &e, &oc};
    ASSERT_EQ(corpus_test::launch_emulated("rms_norm", 1, 1, 256, 0, one), 0);
    // The comparison covers 4 * columns bytes, that is, the row's floats.
    EXPECT_EQ(std::memcmp(single.data(), &emulated[row * columns], 4 * columns), 0) << row;
  }
  for (int row = 0; row < rows; ++row) {
    double sum = 0.0;
    for (int i = 0; i < columns; ++i) sum += static_cast<double>(x[row * columns + i]) * x[row * columns + i];
    const double inverse = 1.0 / std::sqrt(sum / columns + 1e-5);
    for (int i = 0; i < columns; ++i) {
      // An absolute tolerance is used here, since weight 1 keeps the values near the unit scale.
      EXPECT_NEAR(out[row * columns + i], x[row * columns + i] * inverse, 1e-4) << row;
    }
  }
}

// The first n values of gate_up are the gates and the next n are the ups. The output is silu(gate)
// * up.
TEST(ActivationKernels, SiluProductsAndScaledAdd) {
  const int n = 300;
  std::vector<float> gate_up = random_values(2 * n, 6, 4.0f), out(n);
  // A gate of -100 paired with an up of 1 gives about -100 * e^-100: tiny, but it must stay
  // negative and finite.
  gate_up[0] = -100.0f;
  gate_up[n] = 1.0f;
  // A zero gate gives silu 0, so out[1] must be exactly 0.
  gate_up[1] = 0.0f;
  const float* g = gate_up.data();
  float* o = out.data();
  int elements = n;
  void* args[] = {&g, &o, &elements};
  // (300 + 255) / 256 = 2 blocks, and the second one is partly idle.
  ASSERT_EQ(tv::launch_cpu_kernel("silu_mul", (n + 255) / 256, 1, 256, 0, nullptr, args), 0);
  for (int i = 0; i < n; ++i) {
    const double gate = gate_up[i];
    EXPECT_NEAR(out[i], gate / (1.0 + std::exp(-gate)) * gate_up[n + i], 1e-5 * (1.0 + std::fabs(out[i])));
  }
  EXPECT_LT(out[0], 0.0f);
  EXPECT_TRUE(std::isfinite(out[0]));
  EXPECT_EQ(out[1], 0.0f);

  // Batched: two experts of intermediate size 5.
  const int inter = 5, experts = 2;
  // For each expert the values are laid out as the inter gates, then the inter ups. The outputs
  // are packed inter per expert.
  std::vector<float> pairs = random_values(2 * inter * experts, 7), batched(inter * experts);
  const float* pp = pairs.data();
  float* bp = batched.data();
  int is = inter, total = inter * experts;
  void* bargs[] = {&pp, &bp, &is, &total};
  // One 256-thread block covers all 10 outputs.
  ASSERT_EQ(tv::launch_cpu_kernel("silu_mul_batched", 1, 1, 256, 0, nullptr, bargs), 0);
  for (int i = 0; i < total; ++i) {
    // For example, i = 7 gives expert 1, index 2. Its gate is pairs[12] and its up is pairs[17].
    const int e = i / inter, j = i % inter;
    const double gate = pairs[e * 2 * inter + j], up = pairs[e * 2 * inter + inter + j];
    EXPECT_NEAR(batched[i], gate / (1.0 + std::exp(-gate)) * up, 1e-5);
  }

  // Three blocks cover 768 elements; the rest stay untouched.
  std::vector<float> target(800, 1.0f), source(800, 0.5f);
  float* t = target.data();
  const float* s = source.data();
  float scale = 2.0f;
  int count = 768;
  void* sargs[] = {&t, &s, &scale, &count};
  // 3 blocks of 256 threads cover exactly count = 768. Each target becomes 1.0 + 2.0 * 0.5 = 2.0,
  // and the last 32 values stay 1.0.
  ASSERT_EQ(corpus_test::launch_emulated("scaled_add", 3, 1, 256, 0, sargs), 0);
  for (int i = 0; i < 800; ++i) EXPECT_EQ(target[i], i < 768 ? 2.0f : 1.0f) << i;
}

}  // namespace
