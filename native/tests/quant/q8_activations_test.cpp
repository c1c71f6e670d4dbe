// Activation quantizers and the Q8-activation row dots: block layouts,
// rounding and clamping, dots against element-reader references, the AVX2 and
// VNNI twins equal to the bit, multi-token equal to single-token.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "quant/q8_activations.h"
#include "quant/row_test_data.h"
#include "quant/small_floats.h"

namespace tv2 = tembrisol::v2;
using tembrisol::test::random_vector;
using tembrisol::test::random_weight_rows;
using tv2::BlockQ8F32;
using tv2::BlockQ8K;
using tv2::GgmlType;

namespace {

bool cpu_has(uint32_t bits) { return (tv2::cpu_probed_features() & bits) == bits; }

#define REQUIRE_CPU(bits)                                           \
  if (!cpu_has(bits)) GTEST_SKIP() << "this CPU lacks the kernel's instructions"

TEST(Q8Activations, BlockLayouts) {
  EXPECT_EQ(sizeof(BlockQ8K), 292u);
  EXPECT_EQ(offsetof(BlockQ8K, qs), 4u);
  EXPECT_EQ(offsetof(BlockQ8K, bsums), 260u);
  EXPECT_EQ(sizeof(BlockQ8F32), 36u);
  EXPECT_EQ(offsetof(BlockQ8F32, q), 4u);
}

// One block whose largest magnitude is 127, so that the step is exactly 1,
// with values at half steps; the rest random.
std::vector<float> half_step_block(int size, bool negative_extreme) {
  std::vector<float> x = random_vector(size, 21);
  x.resize(static_cast<size_t>(size));
  for (int i = 0; i < size; ++i) x[i] = std::fmod(x[i] * 40.0f, 120.0f);
  const float halves[] = {2.5f, 3.5f, -2.5f, -3.5f, 0.5f, -0.5f, 1.5f, 126.5f};
  for (int i = 0; i < 8; ++i) x[i] = halves[i];
  x[size - 3] = negative_extreme ? -127.0f : 127.0f;
  return x;
}

// Four blocks (half steps with +127, half steps with -127, all zero,
// random) and a tail shorter than a block that is not quantized.
std::vector<float> quantizer_input(int size, int tail) {
  std::vector<float> x = half_step_block(size, false);
  const std::vector<float> b1 = half_step_block(size, true);
  x.insert(x.end(), b1.begin(), b1.end());
  x.insert(x.end(), static_cast<size_t>(size), 0.0f);
  const std::vector<float> b3 = random_vector(size, 5);
  x.insert(x.end(), b3.begin(), b3.begin() + size);
  x.resize(x.size() + static_cast<size_t>(tail), 1000.0f);
  return x;
}

TEST(Q8Activations, QuantizeQ8K) {
  REQUIRE_CPU(tv2::kCpuAvx2);
  const std::vector<float> x = quantizer_input(256, 44);

  std::vector<BlockQ8K> out(5);
  std::memset(out.data(), 0x5A, out.size() * sizeof(BlockQ8K));
  tv2::quantize_q8k_avx2(x.data(), static_cast<int32_t>(x.size()), out.data());
  for (int b = 0; b < 4; ++b) {
    const float* v = x.data() + 256 * b;
    float amax = 0.0f;
    for (int i = 0; i < 256; ++i) amax = std::max(amax, std::fabs(v[i]));
    const float d = amax == 0.0f ? 0.0f : amax / 127.0f;
    EXPECT_EQ(out[b].d, d) << "block " << b;
    for (int i = 0; i < 256; ++i) {
      const float q = d == 0.0f ? 0.0f : std::fmin(127.0f, std::fmax(-127.0f, std::nearbyint(v[i] * (1.0f / d))));
      ASSERT_EQ(out[b].qs[i], static_cast<int8_t>(q)) << "block " << b << " value " << i;
    }
    for (int k = 0; k < 16; ++k) {
      int sum = 0;
      for (int i = 0; i < 16; ++i) sum += out[b].qs[16 * k + i];
      EXPECT_EQ(out[b].bsums[k], sum);
    }
  }
  // Half steps round to the even neighbour; the extreme is exactly 127.
  const int8_t expected[] = {2, 4, -2, -4, 0, 0, 2, 126};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[0].qs[i], expected[i]) << i;
  EXPECT_EQ(out[0].qs[253], 127);
  EXPECT_EQ(out[1].qs[253], -127);
  EXPECT_EQ(out[2].d, 0.0f);
  // n = 300 and below 256: the tail is left alone.
  std::vector<BlockQ8K> short_out(2);
  std::memset(short_out.data(), 0x5A, sizeof(BlockQ8K) * 2);
  tv2::quantize_q8k_avx2(x.data(), 300, short_out.data());
  EXPECT_EQ(std::memcmp(&short_out[0], &out[0], sizeof(BlockQ8K)), 0);
  EXPECT_EQ(std::memcmp(&short_out[1], &out[4], sizeof(BlockQ8K)), 0) << "second block written";
  tv2::quantize_q8k_avx2(x.data(), 255, short_out.data() + 1);
  EXPECT_EQ(std::memcmp(&short_out[1], &out[4], sizeof(BlockQ8K)), 0);
}

TEST(Q8Activations, QuantizeQ8F32) {
  const std::vector<float> x = quantizer_input(32, 6);

  std::vector<BlockQ8F32> out(5);
  std::memset(out.data(), 0x5A, out.size() * sizeof(BlockQ8F32));
  const std::vector<BlockQ8F32> before = out;
  tv2::quantize_q8f32(x.data(), static_cast<int32_t>(x.size()), out.data());
  for (int b = 0; b < 4; ++b) {
    const float* v = x.data() + 32 * b;
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(v[i]));
    EXPECT_EQ(out[b].d, amax / 127.0f);
    const float inv = amax > 0.0f ? 127.0f / amax : 0.0f;
    for (int i = 0; i < 32; ++i) ASSERT_EQ(out[b].q[i], static_cast<int8_t>(std::lrint(v[i] * inv))) << b << " " << i;
  }
  const int8_t expected[] = {2, 4, -2, -4, 0, 0, 2, 126};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(out[0].q[i], expected[i]) << i;
  EXPECT_EQ(out[0].q[29], 127);
  EXPECT_EQ(out[1].q[29], -127);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(out[2].q[i], 0);
  EXPECT_EQ(std::memcmp(&out[4], &before[4], sizeof(BlockQ8F32)), 0) << "the 6-value tail was quantized";
  // n = 70 fills two blocks.
  std::vector<BlockQ8F32> two(3);
  std::memset(two.data(), 0x5A, sizeof(BlockQ8F32) * 3);
  tv2::quantize_q8f32(x.data(), 70, two.data());
  EXPECT_EQ(std::memcmp(&two[1], &out[1], sizeof(BlockQ8F32)), 0);
  EXPECT_EQ(std::memcmp(&two[2], &before[2], sizeof(BlockQ8F32)), 0);
}

float weight_value(GgmlType t, const uint8_t* data, uint64_t i) {
  switch (t) {
    case GgmlType::IQ1_S: return tv2::qwen_iq1s_value(data, i);
    case GgmlType::Q4_0: {
      const auto& b = reinterpret_cast<const tv2::BlockQ4_0*>(data)[i / 32];
      const int j = static_cast<int>(i % 32);
      const int q = j < 16 ? (b.qs[j] & 15) : (b.qs[j - 16] >> 4);
      return tv2::qwen_half_value(b.d) * static_cast<float>(q - 8);
    }
    default: return tv2::qwen_tensor_value(data, t, i);
  }
}

// Dot of row r with activations given as value i -> (q, d), in double, and
// the sum of magnitudes for the tolerance.
template <typename Act>
void reference_dot(GgmlType t, const uint8_t* data, int n, int r, Act act, double* dot, double* magnitude) {
  *dot = 0.0;
  *magnitude = 0.0;
  for (int c = 0; c < n; ++c) {
    const double term = static_cast<double>(weight_value(t, data, static_cast<uint64_t>(r) * n + c)) * act(c);
    *dot += term;
    *magnitude += std::fabs(term);
  }
}

std::vector<BlockQ8K> q8k_activations(int n, uint32_t seed) {
  const std::vector<float> x = random_vector(n, seed);
  std::vector<BlockQ8K> a(static_cast<size_t>(n / 256));
  tv2::quantize_q8k_avx2(x.data(), n, a.data());
  return a;
}

double q8k_value(const std::vector<BlockQ8K>& a, int c) {
  return static_cast<double>(a[c / 256].qs[c % 256]) * a[c / 256].d;
}

TEST(Q8Activations, RowDotQ8KTwins) {
  REQUIRE_CPU(tv2::kCpuAvx2);
  const bool vnni = cpu_has(tv2::kCpuAvxVnni);
  const GgmlType types[] = {GgmlType::IQ2_XS, GgmlType::IQ3_XXS, GgmlType::Q5_K, GgmlType::Q6_K, GgmlType::Q8_0};
  for (GgmlType t : types) {
    for (int n : {256, 512, 1024}) {
      const int rows = 3;
      const std::vector<uint8_t> w = random_weight_rows(t, rows, n, 1000 + n + static_cast<int>(t));
      const std::vector<BlockQ8K> a = q8k_activations(n, 17 + n);
      for (int r = 0; r < rows; ++r) {
        const float got = tv2::row_dot_q8k_avx2(w.data(), static_cast<int32_t>(t), a.data(), n, r);
        double want, magnitude;
        reference_dot(t, w.data(), n, r, [&](int c) { return q8k_value(a, c); }, &want, &magnitude);
        EXPECT_NEAR(got, want, 2e-6 * magnitude + 1e-30) << static_cast<int>(t) << " n " << n << " row " << r;
        if (vnni) {
          const float twin = tv2::row_dot_q8k_vnni(w.data(), static_cast<int32_t>(t), a.data(), n, r);
          EXPECT_EQ(tv2::f32_bits(twin), tv2::f32_bits(got)) << static_cast<int>(t) << " n " << n << " row " << r;
        }
      }
      // All-zero activations contribute exactly nothing.
      const std::vector<BlockQ8K> zero = [&] {
        std::vector<float> x(n, 0.0f);
        std::vector<BlockQ8K> z(static_cast<size_t>(n / 256));
        tv2::quantize_q8k_avx2(x.data(), n, z.data());
        return z;
      }();
      EXPECT_EQ(tv2::row_dot_q8k_avx2(w.data(), static_cast<int32_t>(t), zero.data(), n, 1), 0.0f);
      if (vnni) {
        EXPECT_EQ(tv2::row_dot_q8k_vnni(w.data(), static_cast<int32_t>(t), zero.data(), n, 1), 0.0f);
      }
    }
  }
}

TEST(Q8Activations, Iq1sRowDot) {
  REQUIRE_CPU(tv2::kCpuAvx2 | tv2::kCpuAvxVnni);
  const int n = 512;
  const std::vector<uint8_t> w = random_weight_rows(GgmlType::IQ1_S, 3, n, 91);
  const std::vector<BlockQ8K> a = q8k_activations(n, 92);
  for (int r = 0; r < 3; ++r) {
    double want, magnitude;
    reference_dot(GgmlType::IQ1_S, w.data(), n, r, [&](int c) { return q8k_value(a, c); }, &want, &magnitude);
    EXPECT_NEAR(tv2::iq1s_row_dot_q8k_avx2(w.data(), a.data(), n, r), want, 2e-6 * magnitude) << "row " << r;
  }

  // Grid entry 0 (all -1) everywhere, every activation 1, bit 15 clear:
  // group g contributes ls * (-32 + 0.125 * 32) with ls = 2 * (g % 8) + 1.
  tv2::BlockIQ1_S blk{};
  blk.d = 0x3C00;
  for (int g = 0; g < 8; ++g) blk.qh[g] = static_cast<uint16_t>(g << 12);
  BlockQ8K ones{};
  ones.d = 1.0f;
  std::memset(ones.qs, 1, sizeof ones.qs);
  for (auto& s : ones.bsums) s = 16;
  float expected = 0.0f;
  for (int g = 0; g < 8; ++g) expected += static_cast<float>(2 * g + 1) * (-32.0f + 4.0f);
  EXPECT_EQ(tv2::iq1s_row_dot_q8k_avx2(&blk, &ones, 256, 0), expected);
}

TEST(Q8Activations, Q40RowDotsQ8F32) {
  REQUIRE_CPU(tv2::kCpuAvx2 | tv2::kCpuAvxVnni);
  const int n = 320, rows = 2, tokens = 9;
  const std::vector<uint8_t> w = random_weight_rows(GgmlType::Q4_0, rows, n, 31);
  std::vector<std::vector<BlockQ8F32>> acts(tokens);
  std::vector<const BlockQ8F32*> ptrs;
  for (int t = 0; t < tokens; ++t) {
    const std::vector<float> x = random_vector(n, 40 + t);
    acts[t].resize(n / 32);
    tv2::quantize_q8f32(x.data(), n, acts[t].data());
    ptrs.push_back(acts[t].data());
  }
  for (int r = 0; r < rows; ++r) {
    std::vector<float> single(tokens);
    for (int t = 0; t < tokens; ++t) {
      single[t] = tv2::q40_row_dot_q8f32(w.data(), ptrs[t], n, r);
      double want, magnitude;
      reference_dot(GgmlType::Q4_0, w.data(), n, r,
                    [&](int c) { return static_cast<double>(acts[t][c / 32].q[c % 32]) * acts[t][c / 32].d; }, &want,
                    &magnitude);
      EXPECT_NEAR(single[t], want, 2e-6 * magnitude) << "row " << r << " token " << t;
    }
    // Every count from 1 to 8 gives the single-token results to the bit.
    for (int count = 1; count <= 8; ++count) {
      std::vector<float> out(9, -1.0f);
      tv2::q40_row_dot_q8f32_multi(w.data(), ptrs.data(), count, n, r, out.data());
      for (int t = 0; t < count; ++t)
        EXPECT_EQ(tv2::f32_bits(out[t]), tv2::f32_bits(single[t])) << "count " << count << " token " << t;
      EXPECT_EQ(out[count], -1.0f);
    }
    for (int count : {0, 9, -1}) {
      std::vector<float> out(9, -1.0f);
      tv2::q40_row_dot_q8f32_multi(w.data(), ptrs.data(), count, n, r, out.data());
      EXPECT_EQ(out, std::vector<float>(9, -1.0f)) << "count " << count;
    }
  }
}

}  // namespace
