// Block quantizers: exact rounding rules, zero and extreme blocks, the two
// forms of the K-quant scale search, and round-trip error per type.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "quant/block_formats.h"
#include "quant/quantize_iq.h"
#include "quant/quantize_kquants.h"
#include "quantize_test_data.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

using QuantizeFn = void (*)(const float*, uint64_t, uint8_t*);

// Decodes through the per-element reader only, so it is the reference for every type.
std::vector<float> decode(const std::vector<uint8_t>& blocks, GgmlType type, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = qwen_tensor_value(blocks.data(), type, i);
  return out;
}

double relative_rmse(const std::vector<float>& x, const std::vector<float>& y) {
  double err = 0.0, ref = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    err += double(x[i] - y[i]) * double(x[i] - y[i]);
    ref += double(x[i]) * double(x[i]);
  }
  return std::sqrt(err / ref);
}

// Hardware F16C conversion rounding to nearest even. Call it only where the CPU supports f16c, as
// the check at 361 does.
__attribute__((target("f16c"))) uint16_t hardware_half(float f) {
  return uint16_t(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}

TEST(HalfFromFloat, MatchesIeeeConversion) {
  struct Case {
    float value;
    uint16_t bits;
  } cases[] = {
      {0.0f, 0x0000},          {-0.0f, 0x8000},         {1.0f, 0x3C00},
      {65504.0f, 0x7BFF},      {65519.99f, 0x7BFF},     {65520.0f, 0x7C00},
      {INFINITY, 0x7C00},      {-INFINITY, 0xFC00},     {std::ldexp(1.0f, -24), 0x0001},
      {std::ldexp(1.0f, -25), 0x0000},                  {std::ldexp(1.5f, -25), 0x0001},
      {-std::ldexp(1.0f, -26), 0x8000},                 {std::ldexp(3.0f, -25), 0x0002},
      {std::ldexp(1.0f, -14), 0x0400},                  {1.0f + std::ldexp(1.0f, -11), 0x3C00},
      {1.0f + std::ldexp(3.0f, -11), 0x3C02},
  };
  // Ties round to even. 2^-25 is half the smallest subnormal and goes to 0, while 1.5 × 2^-25 goes
  // up to 0x0001. 1 + 2^-11 sits halfway between 0x3C00 and 0x3C01 and keeps 0x3C00. 65520 is
  // halfway past the largest finite half and overflows to infinity.
  for (const Case& c : cases) EXPECT_EQ(half_from_float(c.value), c.bits) << c.value;
  // A NaN becomes the quiet half NaN with its sign kept.
  EXPECT_EQ(half_from_float(std::nanf("")), 0x7E00);
  EXPECT_EQ(half_from_float(-std::nanf("")), 0xFE00);

  // Every finite half survives the round trip.
  for (uint32_t h = 0; h < 0x10000; ++h) {
    // Exponent all ones with a non-zero mantissa is a half NaN, which is skipped. Infinities stay
    // in the loop.
    if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF) != 0) continue;
    ASSERT_EQ(half_from_float(qwen_half_value(uint16_t(h))), h) << h;
  }
  if (__builtin_cpu_supports("f16c")) {
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) {
      // Random bit patterns cover every float exponent, including subnormals and infinities. NaNs
      // are skipped.
      uint32_t bits = rng();
      float f;
      std::memcpy(&f, &bits, 4);
      if (std::isnan(f)) continue;
      ASSERT_EQ(half_from_float(f), hardware_half(f)) << bits;
    }
  }
}

TEST(NearestEvenInt, RoundsTiesToEven) {
  // 1e6 + 0.5 is exactly representable, because the float spacing near 1e6 is 1/16, so it is a
  // true tie and goes to the even 1000000.
  const float in[] = {2.5f, 3.5f, -2.5f, -3.5f, 0.5f, 1.49f, -0.51f, 1e6f + 0.5f};
  const int out[] = {2, 4, -2, -4, 0, 1, -1, 1000000};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(nearest_even_int(in[i]), out[i]) << in[i];
}

struct TypeCase {
  const char* name;
  GgmlType type;
  uint64_t block_values;
  uint64_t block_bytes;
  void (*quantize)(const float*, uint64_t, uint8_t*);
  double bound;  // relative RMSE on Gaussian data
};

// These adapters give the IQ quantizers the three-argument form with no importance, so they fit
// kTypes.
void iq2xs_plain(const float* x, uint64_t n, uint8_t* out) { quantize_to_iq2xs(x, n, out, nullptr, 0, 0, 0); }
void iq3xxs_plain(const float* x, uint64_t n, uint8_t* out) { quantize_to_iq3xxs(x, n, out, nullptr, 0, 0, 0); }
void iq4xs_plain(const float* x, uint64_t n, uint8_t* out) { quantize_to_iq4xs(x, n, out, nullptr, 0, 0, 0); }

// Bounds sit just above what each type's bits give on unit Gaussian data.
const TypeCase kTypes[] = {
    {"Q8_0", GgmlType::Q8_0, 32, 34, quantize_to_q80, 0.006},
    {"Q2_K", GgmlType::Q2_K, 256, 84, quantize_to_q2k, 0.33},
    {"Q3_K", GgmlType::Q3_K, 256, 110, quantize_to_q3k, 0.17},
    {"Q4_K", GgmlType::Q4_K, 256, 144, quantize_to_q4k, 0.08},
    {"Q5_K", GgmlType::Q5_K, 256, 176, quantize_to_q5k, 0.04},
    {"Q6_K", GgmlType::Q6_K, 256, 210, quantize_to_q6k, 0.02},
    {"IQ2_XS", GgmlType::IQ2_XS, 256, 74, iq2xs_plain, 0.33},
    {"IQ3_XXS", GgmlType::IQ3_XXS, 256, 98, iq3xxs_plain, 0.21},
    {"IQ4_XS", GgmlType::IQ4_XS, 256, 136, iq4xs_plain, 0.085},
};

TEST(BlockQuantizers, RoundTripWithinBoundOfEachType) {
  const std::size_t n = 8192;
  // Weights-sized data, and data whose f16 scales sit near the small and the
  // large end of the half range.
  for (const float sigma : {0.02f, 0.002f, 300.0f}) {
    const std::vector<float> x = gaussian(n, 11, sigma);
    for (const TypeCase& t : kTypes) {
      // A guard byte after the last block shows that exactly n / B blocks are written.
      std::vector<uint8_t> blocks(n / t.block_values * t.block_bytes + 1, 0xA5);
      t.quantize(x.data(), n, blocks.data());
      EXPECT_EQ(blocks.back(), 0xA5) << t.name;
      const double rmse = relative_rmse(x, decode(blocks, t.type, n));
      EXPECT_LT(rmse, t.bound) << t.name << " sigma " << sigma;
      // Only the weight-sized run prints its error, so the log shows each type's margin under its
      // bound.
      if (sigma == 0.02f) std::printf("%-8s relative rmse %.4f\n", t.name, rmse);
    }
  }
}

TEST(BlockQuantizers, ZeroRunsGiveZeroBlocksAndCountZeroWritesNothing) {
  const std::vector<float> zeros(256, 0.0f);
  for (const TypeCase& t : kTypes) {
    // The 0xA5 fill proves the quantizer writes every byte of the block, not only the non-zero
    // parts.
    std::vector<uint8_t> blocks(256 / t.block_values * t.block_bytes, 0xA5);
    t.quantize(zeros.data(), 256, blocks.data());
    std::vector<uint8_t> expected(blocks.size(), 0);
    if (t.type == GgmlType::Q3_K) {
      // Codes 4 (level 0) set every hmask bit.
      std::memset(expected.data() + offsetof(BlockQ3_K, hmask), 0xFF, 32);
    }
    EXPECT_EQ(blocks, expected) << t.name;

    std::vector<uint8_t> untouched(8, 0x5A);
    // A count of 0 must leave the 8 sentinel bytes as they are.
    t.quantize(zeros.data(), 0, untouched.data());
    EXPECT_EQ(untouched, std::vector<uint8_t>(8, 0x5A)) << t.name;
  }
}

TEST(BlockQuantizers, TinyValuesBelowTheZeroThresholdGiveZeroBlocks) {
  // Sub-block scales far below 1e-30 in magnitude: Q3_K and Q6_K treat the
  // super-block as zeros.
  std::vector<float> x(256, 0.0f);
  // Every seventh value is ±1e-36 and the rest are zero. The bytes must equal those of an all-zero
  // block.
  for (int i = 0; i < 256; i += 7) x[i] = (i % 2 ? 1e-36f : -1e-36f);
  std::vector<float> zeros(256, 0.0f);
  for (auto* f : {quantize_to_q3k, quantize_to_q6k}) {
    // These sizes are the Q3_K and Q6_K block sizes from kTypes.
    const std::size_t bytes = f == quantize_to_q3k ? 110 : 210;
    std::vector<uint8_t> a(bytes), b(bytes);
    f(x.data(), 256, a.data());
    f(zeros.data(), 256, b.data());
    EXPECT_EQ(a, b);
  }
}

TEST(Q80Quantizer, ScaleOneRoundsHalfAwayFromZeroAndSkipsNaN) {
  std::vector<float> x(32, 0.0f);
  x[0] = 127.0f;
  x[1] = 2.5f;
  x[2] = -2.5f;
  x[3] = -127.0f;
  x[4] = 0.49f;
  BlockQ8_0 block;
  quantize_to_q80(x.data(), 32, reinterpret_cast<uint8_t*>(&block));
  // The scale is max |x| / 127 = 1, stored as half 0x3C00.
  EXPECT_EQ(block.d, 0x3C00);
  EXPECT_EQ(block.qs[0], 127);
  // 2.5 rounds to 3 and -2.5 to -3, away from zero, unlike nearest_even_int. 0.49 rounds to 0.
  EXPECT_EQ(block.qs[1], 3);
  EXPECT_EQ(block.qs[2], -3);
  EXPECT_EQ(block.qs[3], -127);
  EXPECT_EQ(block.qs[4], 0);

  // A NaN never becomes the largest magnitude.
  std::vector<float> with_nan(32, 1.0f);
  with_nan[5] = std::nanf("");
  with_nan[9] = -63.5f;
  quantize_to_q80(with_nan.data(), 32, reinterpret_cast<uint8_t*>(&block));
  // The NaN at index 5 is skipped, so max |x| = 63.5 and d = 63.5 / 127 = 0.5, and -63.5 codes to
  // -127.
  EXPECT_EQ(block.d, half_from_float(63.5f / 127.0f));
  EXPECT_EQ(block.qs[9], -127);

  // An infinite value makes the scale infinite; the block stays well formed.
  std::vector<float> with_inf(32, 1.0f);
  with_inf[3] = INFINITY;
  quantize_to_q80(with_inf.data(), 32, reinterpret_cast<uint8_t*>(&block));
  // An infinite scale stores as half infinity 0x7C00. The finite value 1 divided by it codes to 0.
  EXPECT_EQ(block.d, 0x7C00);
  EXPECT_EQ(block.qs[0], 0);
}

TEST(BlockQuantizers, ExtremeAndNonFiniteInputStayWellFormed) {
  std::vector<float> x = gaussian(512, 3);
  x[5] = 1e30f;
  x[6] = -1e30f;
  x[300] = std::nanf("");
  x[301] = INFINITY;
  x[302] = -INFINITY;
  for (const TypeCase& t : kTypes) {
    // Only the guard byte is checked here. Non-finite input must not write past n / B blocks.
    std::vector<uint8_t> blocks(512 / t.block_values * t.block_bytes + 1, 0xA5);
    t.quantize(x.data(), 512, blocks.data());
    EXPECT_EQ(blocks.back(), 0xA5) << t.name;
  }
  // Huge but finite values are coded against a huge scale.
  std::vector<float> big = gaussian(256, 5, 6e4f);
  std::vector<uint8_t> q8(8 * 34);
  quantize_to_q80(big.data(), 256, q8.data());
  EXPECT_LT(relative_rmse(big, decode(q8, GgmlType::Q8_0, 256)), 0.01);
}

TEST(KquantScaleSearch, ScalarAndAvx2FormsGiveTheSameBits) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  std::vector<std::vector<float>> inputs;
  // 40 Gaussian inputs with sigmas from 0.01 to 39.01 spread the scales over a wide range.
  for (uint32_t seed = 0; seed < 40; ++seed) inputs.push_back(gaussian(256, 100 + seed, 0.01f + seed));
  std::vector<float> special = gaussian(256, 9);
  for (int i = 0; i < 32; ++i) {
    special[i] = -0.75f;            // sub-block 0: flat and negative
    special[32 + i] = 2.0f + i;     // sub-block 1: all positive
    special[64 + i] = 0.0f;         // sub-block 2: zeros
    special[96 + i] = 3.0f;         // sub-block 3: flat and positive
  }
  special[200] = std::nanf("");
  inputs.push_back(special);
  std::vector<float> tiny(256, 0.0f);  // sub-blocks under and just over the zero threshold
  for (int i = 0; i < 256; i += 3) tiny[i] = (i % 2 ? 1e-31f : -2e-30f) * float(1 + i % 5);
  inputs.push_back(tiny);
  for (const auto& x : inputs) {
    // Two parameter sets run, (15, -1, 20) and (31, -0.5, 15). Eight outputs means one scale and
    // one minimum per 32-value sub-block.
    for (const auto& [nmax, rmin, nstep] : {std::tuple{15, -1.0f, 20}, std::tuple{31, -0.5f, 15}}) {
      float s1[8], m1[8], s2[8], m2[8];
      kquant_scale_search_scalar(x.data(), nmax, rmin, nstep, s1, m1);
      kquant_scale_search_avx2(x.data(), nmax, rmin, nstep, s2, m2);
      EXPECT_EQ(0, std::memcmp(s1, s2, sizeof s1));
      EXPECT_EQ(0, std::memcmp(m1, m2, sizeof m1));
    }
    // The Q2_K, Q3_K and Q6_K searches give 16 outputs, one per 16-value sub-block.
    float s1[16], m1[16], s2[16], m2[16];
    q2k_scale_search_scalar(x.data(), s1, m1);
    q2k_scale_search_avx2(x.data(), s2, m2);
    EXPECT_EQ(0, std::memcmp(s1, s2, sizeof s1));
    EXPECT_EQ(0, std::memcmp(m1, m2, sizeof m1));
    q3k_scale_search_scalar(x.data(), s1);
    q3k_scale_search_avx2(x.data(), s2);
    EXPECT_EQ(0, std::memcmp(s1, s2, sizeof s1));
    q6k_scale_search_scalar(x.data(), s1);
    q6k_scale_search_avx2(x.data(), s2);
    EXPECT_EQ(0, std::memcmp(s1, s2, sizeof s1));
  }
  EXPECT_EQ(special.size(), 256u);
  float s[8], m[8];
  kquant_scale_search_scalar(special.data(), 15, -1.0f, 20, s, m);
  // A flat negative sub-block gets scale 0 and stores the negated minimum, 0.75.
  EXPECT_EQ(s[0], 0.0f);
  EXPECT_EQ(m[0], 0.75f);
  EXPECT_EQ(s[2], 0.0f);
  EXPECT_GT(s[3], 0.0f);  // searched with min 0
  EXPECT_EQ(m[3], 0.0f);
}

// Also run with TEMBRISOL_CPU_BACKEND=scalar (extra.cmake).
TEST(KquantScaleSearch, FollowsTheBackendSwitch) {
  const char* backend = std::getenv("TEMBRISOL_CPU_BACKEND");
  // The scalar forms are chosen when the variable is exactly "scalar" or the CPU lacks AVX2. The
  // dispatchers are then compared by function address.
  const bool scalar = (backend != nullptr && std::strcmp(backend, "scalar") == 0) ||
                      !__builtin_cpu_supports("avx2");
  EXPECT_EQ(kquant_scale_search(), scalar ? &kquant_scale_search_scalar : &kquant_scale_search_avx2);
  EXPECT_EQ(q2k_scale_search(), scalar ? &q2k_scale_search_scalar : &q2k_scale_search_avx2);
  EXPECT_EQ(q3k_scale_search(), scalar ? &q3k_scale_search_scalar : &q3k_scale_search_avx2);
  EXPECT_EQ(q6k_scale_search(), scalar ? &q6k_scale_search_scalar : &q6k_scale_search_avx2);
}

TEST(SearchScaleMin, FlatSubBlocksAndPositiveRuns) {
  float w[16];
  uint8_t codes[16];
  float neg_min = 0.0f;
  float x[16];
  for (float& v : x) v = -2.0f;
  for (float& v : w) v = 1.0f;
  // With all 16 values at -2 the fit is flat: the scale is 0, neg_min holds 2 and every code is 0.
  EXPECT_EQ(search_scale_min(16, 3, x, w, codes, &neg_min, -0.5f, 0.1f, 15, true), 0.0f);
  EXPECT_EQ(neg_min, 2.0f);
  for (uint8_t c : codes) EXPECT_EQ(c, 0);

  // Non-negative values on an exact grid from 0: the first fit (min 0) has
  // no error, and no trial beats it.
  for (int i = 0; i < 16; ++i) x[i] = 0.25f * float(i % 4);
  EXPECT_EQ(search_scale_min(16, 3, x, w, codes, &neg_min, -0.5f, 0.1f, 15, true), 0.25f);
  EXPECT_EQ(neg_min, 0.0f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(codes[i], i % 4);
}

TEST(Q4KQuantizer, SuperBlockWithoutMinimumsStoresZeroDmin) {
  // Every sub-block lies on a grid that starts at 0, so every minimum is 0.
  std::vector<float> x(256);
  // Each 32-value sub-block is (i % 16) times its own step, 0.5 + i / 32. For example, i = 40
  // gives 8 × 1.5 = 12, so every sub-block starts at 0.
  for (int i = 0; i < 256; ++i) x[i] = float(i % 16) * (0.5f + float(i / 32));
  BlockQ4_K block;
  quantize_to_q4k(x.data(), 256, reinterpret_cast<uint8_t*>(&block));
  EXPECT_EQ(block.dmin, 0);
  for (int j = 0; j < 8; ++j) {
    int sc, m;
    // Unpacks the 6-bit scale and minimum of sub-block j from the packed scales.
    kquant_scale_min(block.scales, j, &sc, &m);
    EXPECT_EQ(m, 0);
  }
}

TEST(Q3KQ6KQuantizers, LargestScaleTakesTheEndCodeAndZeroSubBlocksDecodeToZero) {
  std::vector<float> x = gaussian(256, 8, 0.1f);
  for (int i = 0; i < 16; ++i) x[16 * 5 + i] = 0.0f;  // a zero sub-block
  // Sub-block 9 holds the largest scale, and the -9 at its index 3 makes the largest magnitude
  // negative. That negative sign is why both types store their negative end code.
  for (int i = 0; i < 16; ++i) x[16 * 9 + i] *= 20.0f;  // the largest scale
  x[16 * 9 + 3] = -9.0f;

  BlockQ3_K q3;
  quantize_to_q3k(x.data(), 256, reinterpret_cast<uint8_t*>(&q3));
  EXPECT_EQ(q3k_scale(q3.scales, 9), 0);    // level -32
  EXPECT_EQ(q3k_scale(q3.scales, 5), 32);   // level 0
  BlockQ6_K q6;
  quantize_to_q6k(x.data(), 256, reinterpret_cast<uint8_t*>(&q6));
  // Q6_K takes the negative end, -128, for the largest scale, and 0 for the zero sub-block.
  EXPECT_EQ(q6.scales[9], -128);
  EXPECT_EQ(q6.scales[5], 0);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(qwen_q3k_value(&q3, 16 * 5 + i), 0.0f);
    EXPECT_EQ(qwen_q6k_value(&q6, 16 * 5 + i), 0.0f);
  }
  uint8_t codes[16];
  // On sub-block 9 alone, the -9 at index 3 must take code 0.
  search_q3k_scale(x.data() + 16 * 9, codes);
  EXPECT_EQ(codes[3], 0);  // the largest magnitude starts at level -4
}

}  // namespace
}  // namespace tembrisol::v2
