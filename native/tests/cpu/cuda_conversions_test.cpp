// Half, bfloat16 and FP8 E4M3 conversions of the CPU prelude, exhaustively
// where the space is small and against independent references otherwise.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include "backend/cpu/cuda_prelude.h"

namespace c = tembrisol::v2::corpus;

namespace {

// Compares through the raw bit pattern rather than float equality, so the tests can tell -0.0 from
// 0.0 and check exact NaN encodings.
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}
float from_bits(std::uint32_t b) {
  float f;
  std::memcpy(&f, &b, 4);
  return f;
}

// The processor's own conversion (F16C), round to nearest even.
__attribute__((target("f16c"))) std::uint16_t hardware_half(float f) {
  // _cvtss_sh returns the half in the low 16 bits of an int; the cast keeps only those bits.
  return static_cast<std::uint16_t>(_cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT));
}
__attribute__((target("f16c"))) float hardware_half_to_float(std::uint16_t h) { return _cvtsh_ss(h); }

// Walks all 65536 half encodings. Each one must decode bit for bit as F16C decodes it, and
// encoding the decoded float must give back the same half; NaNs are the only exception.
TEST(CudaConversions, EveryHalfDecodesExactlyAndRoundTrips) {
  // Without F16C the test is skipped, so it passes with no checks on such processors.
  if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "no F16C to compare with";
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float f = c::__half2float(c::__ushort_as_half(static_cast<unsigned short>(h)));
    const float reference = hardware_half_to_float(static_cast<std::uint16_t>(h));
    // A half NaN has all five exponent bits set and a nonzero 10-bit mantissa. Infinities, whose
    // mantissa is zero, take the ordinary path.
    const bool nan = (h & 0x7C00u) == 0x7C00u && (h & 0x3FFu) != 0;
    if (nan) {
      // NaN keeps its payload shifted into place; back to half it is 0x7E00.
      EXPECT_EQ(bits(f), (static_cast<std::uint32_t>(h & 0x8000u) << 16) | 0x7F800000u | ((h & 0x3FFu) << 13));
      // The sign bit survives the round trip; only the payload becomes the single quiet pattern.
      EXPECT_EQ(c::__half_as_ushort(c::__float2half(f)), (h & 0x8000u) | 0x7E00u);
    } else {
      EXPECT_EQ(bits(f), bits(reference)) << h;
      EXPECT_EQ(c::__half_as_ushort(c::__float2half(f)), h) << h;
    }
  }
}

TEST(CudaConversions, FloatToHalfRoundsToNearestEven) {
  if (!__builtin_cpu_supports("f16c")) GTEST_SKIP() << "no F16C to compare with";
  struct Case {
    float value;
    std::uint16_t expected;
  };
  // Worked edges: 65504 is the largest finite half, 0x7BFF, whose mantissa is odd. 65520 lies
  // exactly halfway to 65536, so the tie goes to the even code 0x7C00 (infinity), while 65519.996
  // stays below. Likewise 2^-25 is halfway between 0 and the smallest subnormal 2^-24, so it
  // rounds to the even code, zero.
  const Case edges[] = {
      {65504.0f, 0x7BFF},        {65519.996f, 0x7BFF},       {65520.0f, 0x7C00},
      {std::ldexp(1.0f, -25), 0x0000}, {std::ldexp(1.0f, -24), 0x0001}, {-0.0f, 0x8000},
      {std::numeric_limits<float>::infinity(), 0x7C00}, {1e10f, 0x7C00},
      {std::numeric_limits<float>::quiet_NaN(), 0x7E00}, {-std::numeric_limits<float>::quiet_NaN(), 0xFE00},
      {std::ldexp(1.5f, -25), 0x0001},  // above the midpoint rounds up
  };
  for (const Case& e : edges) EXPECT_EQ(c::__half_as_ushort(c::__float2half(e.value)), e.expected) << e.value;
  std::mt19937 rng(11);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < 2000000; ++i) {
    const float f = from_bits(any(rng));
    // NaNs are left to the fixed edges, which expect the quiet pattern with the sign kept. ASSERT
    // stops at the first mismatch instead of reporting millions.
    if (std::isnan(f)) continue;
    ASSERT_EQ(c::__half_as_ushort(c::__float2half(f)), hardware_half(f)) << std::hexfloat << f;
  }
}

TEST(CudaConversions, Bfloat16RoundsTiesToEven) {
  // bfloat16 keeps 7 mantissa bits, a step of 2^-7 near 1. 1 + 2^-8 is a tie between 1.0 and
  // 1.0078125 and goes to the even 1.0. 1 + 3·2^-8 is a tie between 1.0078125 (odd) and 1.015625,
  // so it goes up.
  EXPECT_EQ(c::__bfloat162float(c::__float2bfloat16(1.00390625f)), 1.0f);
  EXPECT_EQ(c::__bfloat162float(c::__float2bfloat16(1.01171875f)), 1.015625f);
  EXPECT_EQ(c::__float2bfloat16(std::numeric_limits<float>::infinity()).__x, 0x7F80);
  EXPECT_EQ(c::__float2bfloat16(-std::numeric_limits<float>::infinity()).__x, 0xFF80);
  // A NaN stays a NaN (plain rounding of its bits could give infinity or zero).
  EXPECT_TRUE(std::isnan(c::__bfloat162float(c::__float2bfloat16(from_bits(0xFFFFFFFFu)))));
  EXPECT_TRUE(std::isnan(c::__bfloat162float(c::__float2bfloat16(from_bits(0x7FFFFFFFu)))));
  std::mt19937 rng(12);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < 1000000; ++i) {
    const float f = from_bits(any(rng));
    // Infinities are covered by the fixed checks above, so the random loop skips them along with
    // NaNs.
    if (std::isnan(f) || std::isinf(f)) continue;
    // Reference: the nearer of the two neighbouring bfloat16 values, the
    // even one on a tie; overflow past the largest finite value to infinity.
    const std::uint32_t b = bits(f);
    // Clearing the low 16 bits gives the bfloat16 neighbour nearer zero. Adding one unit at bit 16
    // gives the neighbour farther from zero, for either sign.
    const std::uint32_t down = b & 0xFFFF0000u;
    const std::uint32_t up = down + 0x10000u;
    // Past the largest finite value the next step up is 2^128: infinity.
    const double up_value = std::isinf(from_bits(up)) ? std::copysign(std::ldexp(1.0, 128), f)
                                                      : static_cast<double>(from_bits(up));
    // The float and its neighbours share an exponent, or the far neighbour is exactly 2^128, so
    // these differences are exact in double and ties are detected exactly.
    const double dd = std::fabs(static_cast<double>(f) - from_bits(down));
    const double du = std::fabs(up_value - f);
    // On a tie the even neighbour is the one whose lowest kept bit, bit 16, is clear.
    const std::uint32_t expected = dd < du ? down : du < dd ? up : (((down >> 16) & 1u) ? up : down);
    const std::uint16_t got = c::__float2bfloat16(f).__x;
    ASSERT_EQ(got, expected >> 16) << std::hexfloat << f;
  }
}

// Decodes an E4M3 byte from its fields: a sign bit, 4 exponent bits with bias 7 and 3 mantissa
// bits. There is no infinity, only exponent 15 with mantissa 7 is NaN, and exponent 0 is
// subnormal, m/8·2^-6. For example, 0x38 has e=7, m=0 and gives 1.0, and 0x7E has e=15, m=6 and
// gives 1.75·256 = 448.
float fp8_value(unsigned code) {
  const unsigned e = (code >> 3) & 15u, m = code & 7u;
  if (e == 15 && m == 7) return std::numeric_limits<float>::quiet_NaN();
  const float magnitude = e == 0 ? std::ldexp(static_cast<float>(m) / 8.0f, -6)
                                 : std::ldexp(1.0f + static_cast<float>(m) / 8.0f, static_cast<int>(e) - 7);
  return (code & 0x80u) ? -magnitude : magnitude;
}

// Nearest code by search over all 127 magnitudes, the even code on a tie.
unsigned nearest_fp8(float x) {
  // Any NaN maps to the positive code 0x7F, whatever its sign.
  if (std::isnan(x)) return 0x7F;
  const unsigned sign = std::signbit(x) ? 0x80u : 0u;
  const float a = std::fabs(x);
  // From 448 upward, infinity included, the result saturates to the largest finite magnitude with
  // the sign kept.
  if (a >= 448.0f) return sign | 0x7Eu;
  unsigned best = 0;
  double best_distance = std::numeric_limits<double>::infinity();
  // Codes 0 to 126 are every non-NaN magnitude in ascending order. A later code replaces the best
  // only when it is strictly nearer, or equally near and even.
  for (unsigned code = 0; code <= 126; ++code) {
    const double distance = std::fabs(static_cast<double>(fp8_value(code)) - a);
    if (distance < best_distance || (distance == best_distance && (code & 1u) == 0)) {
      best = code;
      best_distance = distance;
    }
  }
  return sign | best;
}

// Each of the 256 codes must decode to the reference value and, apart from NaN and 0x80, re-encode
// to itself. Fixed edges, random values and every midpoint follow.
TEST(CudaConversions, EveryFp8CodeAndRoundingToTheNearestCode) {
  for (unsigned code = 0; code < 256; ++code) {
    c::__nv_fp8_e4m3 v;
    v.__x = static_cast<unsigned char>(code);
    const float f = static_cast<float>(v);
    const float expected = fp8_value(code);
    if (std::isnan(expected)) {
      EXPECT_TRUE(std::isnan(f)) << code;
      continue;
    }
    EXPECT_EQ(f, expected) << code;
    if (code != 0x80) {
      EXPECT_EQ(c::__nv_fp8_e4m3(f).__x, code) << code;
    }
  }
  struct Case {
    float value;
    unsigned expected;
  };
  const Case edges[] = {{448.0f, 0x7E}, {500.0f, 0x7E}, {-500.0f, 0xFE},
                        {std::numeric_limits<float>::quiet_NaN(), 0x7F}, {0.0f, 0x00},
                        {-0.0f, 0x80}, {1.0625f, 0x38}, {1e-20f, 0x00}, {-1e-20f, 0x80},
                        {std::numeric_limits<float>::infinity(), 0x7E}};
  for (const Case& e : edges) EXPECT_EQ(c::__nv_fp8_e4m3(e.value).__x, e.expected) << e.value;
  // 2^-9 is the smallest subnormal (e=0, m=1: 1/8·2^-6), so it must encode and decode without
  // loss.
  EXPECT_EQ(static_cast<float>(c::__nv_fp8_e4m3(std::ldexp(1.0f, -9))), std::ldexp(1.0f, -9));
  std::mt19937 rng(13);
  // Draws alternate between the two ranges. The wide one reaches saturation beyond ±448; the small
  // one covers the subnormals and the smallest normals, which begin at 2^-6.
  std::uniform_real_distribution<float> wide(-600.0f, 600.0f);
  std::uniform_real_distribution<float> small(-0.05f, 0.05f);
  for (int i = 0; i < 20000; ++i) {
    const float x = (i & 1) ? wide(rng) : small(rng);
    ASSERT_EQ(c::__nv_fp8_e4m3(x).__x, nearest_fp8(x)) << x;
  }
  // Exact midpoints between neighbouring codes go to the even code.
  for (unsigned code = 0; code < 126; ++code) {
    // The midpoint is exact in float. With 1.0 (0x38) and 1.125 (0x39) the tie goes to 0x38.
    const float mid = (fp8_value(code) + fp8_value(code + 1)) / 2.0f;
    EXPECT_EQ(c::__nv_fp8_e4m3(mid).__x, (code & 1u) ? code + 1 : code) << code;
  }
}

TEST(CudaIntegerIntrinsics, SimdInWordAndRounding) {
  auto pack = [](int b0, int b1, int b2, int b3) {
    return static_cast<int>((b0 & 0xFF) | ((b1 & 0xFF) << 8) | ((b2 & 0xFF) << 16) | (static_cast<unsigned>(b3 & 0xFF) << 24));
  };
  // Signed bytes dotted with ones: -128 + 1 + 127 - 1 + 5 = 4.
  EXPECT_EQ(c::__dp4a(pack(-128, 1, 127, -1), pack(1, 1, 1, 1), 5), 4);
  // The eight bytes are a in the low half and b in the high half. Selector nibbles 2, 3, 4, 5 pick
  // the top two bytes of a and the low two bytes of b.
  EXPECT_EQ(c::__byte_perm(0x33221100u, 0x77665544u, 0x5432u), (0x33221100u >> 16) | (0x77665544u << 16));
  std::mt19937 rng(14);
  std::uniform_int_distribution<std::uint32_t> any;
  for (int i = 0; i < 100000; ++i) {
    // The mask limits each of the four selector nibbles to 0-7 and leaves its fourth bit clear, so
    // the reference only has to index bytes.
    const std::uint32_t a = any(rng), b = any(rng), s = any(rng) & 0x7777u;
    std::uint32_t dot = a;  // wraps like the GPU's 32-bit sum
    std::uint32_t add = 0, sub = 0, ne = 0, perm = 0;
    // The unsigned form starts from the same accumulator and also wraps at 32 bits.
    unsigned udot = a;
    for (int k = 0; k < 4; ++k) {
      const std::uint32_t x = (a >> (8 * k)) & 0xFFu, y = (b >> (8 * k)) & 0xFFu;
      dot += static_cast<std::uint32_t>(static_cast<int>(static_cast<std::int8_t>(x)) *
                                        static_cast<int>(static_cast<std::int8_t>(y)));
      udot += x * y;
      add |= ((x + y) & 0xFFu) << (8 * k);
      sub |= ((x - y) & 0xFFu) << (8 * k);
      ne |= (x != y ? 0xFFu : 0u) << (8 * k);
      // b sits above a, so byte indices 0-3 come from a and 4-7 from b.
      const std::uint64_t both = (static_cast<std::uint64_t>(b) << 32) | a;
      perm |= static_cast<std::uint32_t>((both >> (8 * ((s >> (4 * k)) & 7u))) & 0xFFu) << (8 * k);
    }
    // The int arguments select the signed-byte overload; the unsigned call below selects the
    // unsigned one.
    ASSERT_EQ(c::__dp4a(static_cast<int>(a), static_cast<int>(b), static_cast<int>(a)), static_cast<int>(dot));
    ASSERT_EQ(c::__dp4a(a, b, a), udot);
    ASSERT_EQ(c::__vadd4(a, b), add);
    ASSERT_EQ(c::__vsub4(a, b), sub);
    ASSERT_EQ(c::__vcmpne4(a, b), ne);
    ASSERT_EQ(c::__byte_perm(a, b, s), perm);
    ASSERT_EQ(c::__popc(a), __builtin_popcount(a));
  }
  // Halves round to even (2.5→2, 3.5→4, -2.5→-2). NaN gives INT_MIN, and out-of-range values clamp
  // to the int limit on their side.
  EXPECT_EQ(c::__float2int_rn(2.5f), 2);
  EXPECT_EQ(c::__float2int_rn(3.5f), 4);
  EXPECT_EQ(c::__float2int_rn(-2.5f), -2);
  EXPECT_EQ(c::__float2int_rn(std::numeric_limits<float>::quiet_NaN()), std::numeric_limits<int>::min());
  EXPECT_EQ(c::__float2int_rn(3e9f), std::numeric_limits<int>::max());
  EXPECT_EQ(c::__float2int_rn(-3e9f), std::numeric_limits<int>::min());
  EXPECT_EQ(c::rsqrtf(4.0f), 0.5f);
  EXPECT_EQ(c::__expf(0.0f), 1.0f);
  EXPECT_EQ(c::__float_as_uint(1.0f), 0x3F800000u);
  EXPECT_EQ(c::__uint_as_float(0x40000000u), 2.0f);
}

}  // namespace
