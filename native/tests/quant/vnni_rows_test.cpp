// The AVX-512 VNNI integer row paths of the CPU experts: int16 expert rows,
// the Q4_0 eight-row GEMM, the IQ1_S int8 rows and the IQ4_NL int8 pairs.
// Every dot is checked bit for bit against a per-pair evaluation written
// from its definition (integer lanes, one scale product, one fused
// multiply-add per lane and block, the fixed 16-lane tree), over token and
// row counts that take every tile kernel; quantizers and expansions value
// by value; expanded weights against the host decode.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "quant/iq1s_int8_rows.h"
#include "quant/iq4nl_int8_rows.h"
#include "quant/iq_tables.h"
#include "quant/q40_x8_vnni.h"
#include "quant/row_test_data.h"
#include "quant/rows_i16_vnni.h"
#include "quant/small_floats.h"

namespace tv2 = tembrisol::v2;
using tembrisol::test::random_weight_rows;
using tv2::GgmlType;

namespace {

// Skips the calling test when `cpu_features()` lacks the AVX-512 VNNI bit. The macro expands to a
// bare `if` statement, so it has to stand alone as the first statement of a test body. The repack
// and split-quantizer tests below do not use it, so they run on any CPU.
#define REQUIRE_VNNI()                                                            \
  if (!(tv2::cpu_features() & tv2::kCpuAvx512Vnni)) GTEST_SKIP() << "no AVX-512 VNNI here"

// Copies the float's bit pattern into an integer so that `ASSERT_EQ` compares exactly. That way a
// last-bit rounding difference or a -0 against a +0 fails the test. `memcpy` is used instead of a
// pointer cast so that no aliasing rule is broken.
uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

// The 16-lane tree: 8-15 onto 0-7, 4-7 onto 0-3, 2-3 onto 0-1, 1 onto 0.
float tree16(const float* lanes) {
  // Float addition is not associative, so the reference has to add the 16 accumulators in the
  // kernel's fixed pairing to match its result bit for bit. For example, lane 3 reaches the result
  // through `a[3] = l3 + l11`, then `b[3] = a[3] + a[7]`, then `c[1] = b[1] + b[3]`.
  float a[8], b[4], c[2];
  for (int i = 0; i < 8; ++i) a[i] = lanes[i] + lanes[i + 8];
  for (int i = 0; i < 4; ++i) b[i] = a[i] + a[i + 4];
  for (int i = 0; i < 2; ++i) c[i] = b[i] + b[i + 2];
  return c[0] + c[1];
}

// Draws `n` values from a normal distribution with a fixed seed. Each test therefore sees the same
// data on every run, and different seeds give independent vectors.
std::vector<float> normal(size_t n, unsigned seed, float sd = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// ---- int16 expert rows --------------------------------------------------------

float reference_i16_dot(const int16_t* a, const float* a_scales, const int16_t* b, const float* b_scales, int n) {
  // Sixteen float accumulators are carried across all blocks, one per 32-bit lane. They are
  // combined only once, at the end, by `tree16`.
  float acc[16] = {};
  // Only whole 256-element blocks are counted, and any tail is ignored. For n = 300 there is one
  // block and 44 ignored values. For n = 255 there are no blocks, and the result is the tree of
  // sixteen zeros, which is +0.
  for (int blk = 0; blk < n / 256; ++blk) {
    int64_t lanes[16] = {};
    for (int c = 0; c < 8; ++c)
      for (int l = 0; l < 16; ++l)
        for (int k = 0; k < 2; ++k) {
          // Within each 32-element chunk, lane `l` takes the adjacent pair at `2l` and `2l + 1`.
          // This is the layout of 32 int16 values in a 512-bit register, two products per 32-bit
          // lane.
          const int at = 256 * blk + 32 * c + 2 * l + k;
          lanes[l] += static_cast<int32_t>(a[at]) * b[at];
        }
    // The two block scales are multiplied once, and the product is rounded to float before the
    // per-lane fused multiply-add. Computing `a_scale × (b_scale × lane)` instead would round
    // differently.
    const float scale = a_scales[blk] * b_scales[blk];
    for (int l = 0; l < 16; ++l) acc[l] = std::fmaf(static_cast<float>(static_cast<int32_t>(lanes[l])), scale, acc[l]);
  }
  return tree16(acc);
}

TEST(Int16ExpertRows, ActivationQuantizerRoundsTiesToEvenAndLeavesTails) {
  REQUIRE_VNNI();
  // A block whose largest |x| is 16383 has scale 1: its products are the
  // values themselves, halves included.
  std::vector<float> x(300, 0.0f);
  // The largest absolute value in block 0 is 16383, so the scale is 16383 / 16383 = 1. Each code
  // is then the rounded value itself.
  x[0] = 16383.0f;
  x[1] = 0.5f;
  x[2] = 1.5f;
  x[3] = -2.5f;
  x[4] = -16383.0f;
  x[5] = 3.49f;
  // The value 7777 is a sentinel. Any element the quantizer writes loses it, so unwritten
  // positions can be checked afterwards.
  std::vector<int16_t> q(300, 7777);
  float scale = -1.0f;
  tv2::quantize_i16_blocks256(x.data(), 300, q.data(), &scale);
  EXPECT_EQ(scale, 1.0f);
  // The expected codes show the rounding of each input: 0.5 → 0 and 1.5 → 2 (ties to even), -2.5 →
  // -2, and 3.49 → 3. ±16383 stay at the clamp edges.
  EXPECT_EQ(std::vector<int16_t>(q.begin(), q.begin() + 6), (std::vector<int16_t>{16383, 0, 2, -2, -16383, 3}));
  for (int i = 256; i < 300; ++i) EXPECT_EQ(q[i], 7777) << i;  // the tail is not written
  // Random blocks against the definition; an all-zero block.
  std::vector<float> y = normal(768, 1, 3.0f);
  // Block 1 is all zeros. Its scale must be exactly +0 and every code must be 0, with no division
  // by a zero scale.
  std::fill(y.begin() + 256, y.begin() + 512, 0.0f);
  std::vector<int16_t> codes(768, 7777);
  float scales[3];
  tv2::quantize_i16_blocks256(y.data(), 768, codes.data(), scales);
  for (int b = 0; b < 3; ++b) {
    float amax = 0.0f;
    for (int i = 0; i < 256; ++i) amax = std::fmax(amax, std::fabs(y[256 * b + i]));
    // The expected code multiplies by the reciprocal `1 / s` instead of dividing by `s`. The two
    // can differ in the last bit, so the check is exact. The result is clamped to ±16383.
    const float s = amax / 16383.0f;
    EXPECT_EQ(bits(scales[b]), bits(b == 1 ? 0.0f : s)) << b;
    for (int i = 0; i < 256; ++i) {
      const int want = b == 1 ? 0 : static_cast<int>(std::nearbyint(y[256 * b + i] * (1.0f / s)));
      ASSERT_EQ(codes[256 * b + i], std::max(-16383, std::min(16383, want))) << b << " " << i;
    }
  }
  // Below one block nothing is written.
  const std::vector<int16_t> before = codes;
  const float scale_before = scales[0];
  // With 255 values there is no whole block. The test then checks that neither the codes nor
  // `scales[0]` change from their previous contents.
  tv2::quantize_i16_blocks256(normal(255, 2).data(), 255, codes.data(), scales);
  EXPECT_EQ(codes, before);
  EXPECT_EQ(bits(scales[0]), bits(scale_before));
}

TEST(Int16ExpertRows, WeightQuantizerUsesTheCallersMultipliers) {
  REQUIRE_VNNI();
  const std::vector<float> x = normal(2 * 512, 2);
  // Multipliers are indexed by row and block: `multipliers[2 * r + i / 256]`. Row 0 uses 8 and 0,
  // and row 1 uses 4 and 1000. The quantizer derives no scale from the data.
  const std::vector<float> multipliers = {8.0f, 0.0f, 4.0f, 1000.0f};  // rows 0 and 1, two blocks each
  std::vector<int16_t> out(2 * 512, 7777);
  tv2::quantize_rows_i16(x.data(), multipliers.data(), 2, 512, out.data());
  // The expectation is the plain rounded product `nearbyint(x × multiplier)` cast to int16. No
  // clamp appears in the check.
  for (int r = 0; r < 2; ++r)
    for (int i = 0; i < 512; ++i)
      ASSERT_EQ(out[512 * r + i], static_cast<int16_t>(std::nearbyint(x[512 * r + i] * multipliers[2 * r + i / 256])))
          << r << " " << i;
  for (int i = 256; i < 512; ++i) ASSERT_EQ(out[i], 0);  // multiplier 0 (a zero block scale)
}

TEST(Int16ExpertRows, EveryTileEqualsThePerPairDot) {
  REQUIRE_VNNI();
  // These sizes cover three cases: 512 is two whole blocks, 300 is one block plus a 44-element
  // tail, and 255 has no whole block.
  for (int n : {512, 300, 255}) {
    // Each pair mixes a packed-row count with a gathered-row count, including a single row on
    // either side. This drives both dimensions through several sizes and their remainders.
    for (auto [packed_count, gathered_count] : {std::pair{6, 13}, std::pair{8, 5}, std::pair{4, 5}, std::pair{1, 9},
                                                std::pair{4, 1}}) {
      // The seed is derived from the case, so each case gets distinct but repeatable data. For
      // example, n = 512 with the pair (6, 13) gives 51200 + 60 + 13 = 51273.
      std::mt19937 rng(static_cast<unsigned>(n * 100 + packed_count * 10 + gathered_count));
      // Activations span the activation quantizer's full clamp of ±16383. Weights stay within
      // ±4100, which keeps every int32 lane from overflowing, as worked out in the reference.
      std::uniform_int_distribution<int> act(-16383, 16383), weight(-4100, 4100);
      std::uniform_real_distribution<float> scale(1e-4f, 1e-2f);
      const int blocks = n / 256;
      std::vector<int16_t> packed(static_cast<size_t>(packed_count) * n);
      // `std::max(blocks, 1)` keeps each scale buffer non-empty when n = 255 gives zero blocks, so
      // `data()` still points at storage. Packed scales are read at stride `blocks` per row.
      std::vector<float> packed_scales(static_cast<size_t>(packed_count) * std::max(blocks, 1));
      for (auto& v : packed) v = static_cast<int16_t>(weight(rng));
      for (auto& s : packed_scales) s = scale(rng);
      std::vector<std::vector<int16_t>> rows(gathered_count, std::vector<int16_t>(n));
      std::vector<std::vector<float>> row_scales(gathered_count, std::vector<float>(std::max(blocks, 1)));
      std::vector<const int16_t*> gathered;
      std::vector<const float*> gathered_scales;
      for (int g = 0; g < gathered_count; ++g) {
        for (auto& v : rows[g]) v = static_cast<int16_t>(act(rng));
        for (auto& s : row_scales[g]) s = scale(rng);
        gathered.push_back(rows[g].data());
        gathered_scales.push_back(row_scales[g].data());
      }
      // The output is packed-major, `out[p * gathered_count + g]`. The -7 sentinel shows any slot
      // the kernel skipped.
      std::vector<float> out(static_cast<size_t>(packed_count) * gathered_count, -7.0f);
      tv2::rows_i16_dot_vnni(packed.data(), packed_scales.data(), packed_count, gathered.data(),
                             gathered_scales.data(), gathered_count, n, out.data());
      for (int p = 0; p < packed_count; ++p) {
        for (int g = 0; g < gathered_count; ++g) {
          const float want = reference_i16_dot(packed.data() + static_cast<size_t>(p) * n,
                                                packed_scales.data() + static_cast<size_t>(p) * blocks, rows[g].data(),
                                                row_scales[g].data(), n);
          // The kernel's result must equal the reference's exactly, bit for bit. Being close is
          // not enough.
          ASSERT_EQ(bits(out[static_cast<size_t>(p) * gathered_count + g]), bits(want))
              << "n " << n << " packed " << packed_count << " gathered " << gathered_count << " at " << p << "," << g;
        }
      }
    }
  }
}

TEST(Int16ExpertRows, AnIqRowQuantizedByItsScaleDotsLikeTheDecodedRow) {
  REQUIRE_VNNI();
  // The expert path's use: IQ2_XXS rows (multiples of d / 8) quantized with
  // multiplier 8 / d give small exact codes; the dot then equals the float
  // dot up to the activation quantization.
  const int n = 512, rows = 4;
  // The test uses random IQ2_XXS rows: 4 rows of two 256-element blocks each.
  const std::vector<uint8_t> matrix = random_weight_rows(GgmlType::IQ2_XXS, rows, n, 3);
  std::vector<float> decoded(static_cast<size_t>(rows) * n);
  // Every weight is decoded through the host path, by flat index, to give the float rows that are
  // then quantized.
  for (size_t i = 0; i < decoded.size(); ++i) decoded[i] = tv2::qwen_tensor_value(matrix.data(), GgmlType::IQ2_XXS, i);
  std::vector<float> multipliers(rows * 2), weight_scales(rows * 2);
  for (int r = 0; r < rows; ++r)
    for (int b = 0; b < 2; ++b) {
      uint16_t d_bits;
      // The half-precision `d` is read from the start of each block. Blocks lie 66 bytes apart,
      // and row `r`'s block `b` has index `2r + b`.
      std::memcpy(&d_bits, matrix.data() + (static_cast<size_t>(r) * 2 + b) * 66, 2);
      const float d = tv2::qwen_half_value(d_bits);
      // A zero `d` gives a multiplier of 0 and a weight scale of 0, which avoids 8 / 0. The
      // quantizer then writes zeros for that block.
      multipliers[2 * r + b] = d == 0.0f ? 0.0f : 8.0f / d;
      weight_scales[2 * r + b] = d == 0.0f ? 0.0f : d / 8.0f;
    }
  std::vector<int16_t> weights(decoded.size());
  tv2::quantize_rows_i16(decoded.data(), multipliers.data(), rows, n, weights.data());
  // Every decoded weight must equal its int16 code times `d / 8` exactly. This proves that
  // quantizing with multiplier `8 / d` loses nothing for these rows.
  for (size_t i = 0; i < decoded.size(); ++i)
    ASSERT_EQ(static_cast<float>(weights[i]) * weight_scales[2 * (i / n) + (i % n) / 256], decoded[i]) << i;
  const std::vector<float> x = normal(n, 4);
  std::vector<int16_t> codes(n);
  float act_scales[2];
  tv2::quantize_i16_blocks256(x.data(), n, codes.data(), act_scales);
  // A single gathered row is passed as a one-element array of row pointers and a one-element array
  // of scale pointers.
  const int16_t* gathered = codes.data();
  const float* gathered_scales = act_scales;
  std::vector<float> out(rows);
  tv2::rows_i16_dot_vnni(weights.data(), weight_scales.data(), rows, &gathered, &gathered_scales, 1, n, out.data());
  for (int r = 0; r < rows; ++r) {
    // The float reference is accumulated in double. `magnitude` sums the absolute terms, so the
    // tolerance does not collapse when the terms cancel.
    double want = 0.0, magnitude = 0.0;
    for (int i = 0; i < n; ++i) {
      want += static_cast<double>(decoded[static_cast<size_t>(r) * n + i]) * x[i];
      magnitude += std::fabs(static_cast<double>(decoded[static_cast<size_t>(r) * n + i]) * x[i]);
    }
    // The relative tolerance allows for the activation codes' rounding. That rounding is at most
    // half a step of `amax / 16383` per value.
    EXPECT_NEAR(out[r], want, 2e-4 * magnitude) << r;
  }
}

// ---- Q4_0 eight-row interleave ---------------------------------------------------

TEST(Q40x8, RepackLaysEightRowsOutPerColumnBlock) {
  // The matrix has 12 rows of 64 values, which is two 32-element Q4_0 blocks per row. Only rows
  // 0-7 fill an eight-row group.
  const int rows = 12, n = 64;
  const std::vector<uint8_t> src = random_weight_rows(GgmlType::Q4_0, rows, n, 5);
  // Per column block, a group takes 144 bytes: 8 two-byte scales (16 bytes), then 8 × 8 bytes at
  // offset 16 and 8 × 8 bytes at offset 80. That is 16 + 64 + 64 = 144. Two blocks take 288 bytes,
  // followed by 16 sentinel bytes.
  std::vector<uint8_t> dst(2 * 144 + 16, 0xEE);  // room for one row group of two blocks
  tv2::repack_q40_x8(src.data(), rows, n, dst.data());
  for (int j = 0; j < 2; ++j) {
    const uint8_t* group = dst.data() + 144 * j;
    for (int k = 0; k < 8; ++k) {
      // In the source, row `k`'s block `j` starts at `(k × 2 + j) × 18`. It holds a 2-byte scale
      // followed by 16 bytes of nibbles.
      const uint8_t* block = src.data() + (static_cast<size_t>(k) * 2 + j) * 18;
      // In the group, row `k`'s scale goes to offset `2k`. Its first 8 nibble bytes go to `16 +
      // 8k`, and its last 8 go to `80 + 8k`.
      EXPECT_EQ(std::memcmp(group + 2 * k, block, 2), 0) << j << " " << k;
      EXPECT_EQ(std::memcmp(group + 16 + 8 * k, block + 2, 8), 0) << j << " " << k;
      EXPECT_EQ(std::memcmp(group + 80 + 8 * k, block + 10, 8), 0) << j << " " << k;
    }
  }
  for (size_t i = 288; i < dst.size(); ++i) EXPECT_EQ(dst[i], 0xEE) << i;  // rows 8-11 make no group
}

TEST(Q40x8, SplitQuantizerScalesCodesAndSums) {
  std::vector<float> x = normal(96, 6);
  std::fill(x.begin() + 32, x.begin() + 64, 0.0f);  // all zero
  std::fill(x.begin() + 64, x.begin() + 96, 0.0f);
  x[70] = -0.3f;  // a single value
  std::vector<int8_t> codes(96);
  float scales[3];
  int32_t sums[3];
  tv2::quantize_q8_split(x.data(), 96, codes.data(), scales, sums);
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(x[i]));
  // The expected scale is `amax / 127`. The codes below are computed by multiplying by `127 /
  // amax`, not by dividing by the scale.
  EXPECT_EQ(scales[0], amax / 127.0f);
  int sum = 0;
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(codes[i], static_cast<int8_t>(std::nearbyint(x[i] * (127.0f / amax)))) << i;
    sum += codes[i];
  }
  // The stored sum is eight times the code sum. The Q4_0 dot reads unsigned nibbles `u` in 0-15,
  // and Σ(u − 8)·c = Σu·c − 8Σc, so subtracting this sum applies the nibble offset.
  EXPECT_EQ(sums[0], 8 * sum);
  EXPECT_EQ(scales[1], 0.0f);
  EXPECT_EQ(sums[1], 0);
  for (int i = 32; i < 64; ++i) EXPECT_EQ(codes[i], 0);
  // The lone value -0.3 has scale 0.3 / 127. Its code is -127, and its sum is 8 × -127 = -1016.
  EXPECT_EQ(scales[2], 0.3f / 127.0f);
  EXPECT_EQ(codes[70], -127);
  EXPECT_EQ(sums[2], -1016);
}

// Holds one token's split activation: 8-bit codes, one scale per 32 values, and the eight-times
// code sum per 32 values that `quantize_q8_split` writes.
struct Q8Split {
  std::vector<int8_t> codes;
  std::vector<float> scales;
  std::vector<int32_t> sums;
};

// The reference walks the row's blocks in order with a single serial accumulator. There is no lane
// tree, matching the kernel's per-block fused multiply-add chain.
float reference_q40_dot(const std::vector<uint8_t>& src, int row, int n, const Q8Split& a) {
  float acc = 0.0f;
  for (int j = 0; j < n / 32; ++j) {
    // Source blocks are row-major, with `n / 32` blocks per row and 18 bytes per block.
    const uint8_t* block = src.data() + (static_cast<size_t>(row) * (n / 32) + j) * 18;
    uint16_t d_bits;
    std::memcpy(&d_bits, block, 2);
    int s = 0;
    for (int e = 0; e < 32; ++e) {
      // Elements 0-15 take the low nibble of bytes 0-15. Elements 16-31 take the high nibble of
      // the same bytes.
      const int u = e < 16 ? block[2 + e] & 15 : block[2 + e - 16] >> 4;
      s += u * a.codes[32 * j + e];
    }
    // This gives `v = Σ(u − 8)·c`. The integer work is exact, and rounding enters only in the
    // fused multiply-add below.
    const int v = s - a.sums[j];
    // The half scale `d` times the token's block scale is rounded to float first, then used in one
    // fused multiply-add per block.
    acc = std::fmaf(static_cast<float>(v), tv2::qwen_half_value(d_bits) * a.scales[j], acc);
  }
  return acc;
}

TEST(Q40x8, GemmEqualsThePerPairDotForEveryTokenGrouping) {
  REQUIRE_VNNI();
  // The 24 rows make three full groups of eight, and n = 128 gives four blocks per row.
  const int rows = 24, n = 128;
  std::vector<uint8_t> src = random_weight_rows(GgmlType::Q4_0, rows, n, 7);
  // Row 1's blocks have every nibble 8: they contribute exactly nothing.
  for (int j = 0; j < n / 32; ++j) std::memset(src.data() + (n / 32 + j) * 18 + 2, 0x88, 16);
  // The packed buffer needs 144 bytes per eight-row group per column block, which is 3 × 4 × 144
  // here.
  std::vector<uint8_t> packed(static_cast<size_t>(rows / 8) * (n / 32) * 144);
  tv2::repack_q40_x8(src.data(), rows, n, packed.data());
  // Token counts run from 13 down to 1, covering batch sizes on both sides of 4 and 8 and every
  // count from 1 to 5.
  for (int tokens : {13, 9, 5, 4, 3, 2, 1}) {
    std::vector<Q8Split> acts(tokens);
    std::vector<const int8_t*> codes;
    std::vector<const float*> scales;
    std::vector<const int32_t*> sums;
    std::vector<std::vector<float>> outs(tokens, std::vector<float>(rows, -7.0f));
    std::vector<float*> outputs;
    for (int t = 0; t < tokens; ++t) {
      const std::vector<float> x = normal(n, 100 + t);
      acts[t] = {std::vector<int8_t>(n), std::vector<float>(n / 32), std::vector<int32_t>(n / 32)};
      tv2::quantize_q8_split(x.data(), n, acts[t].codes.data(), acts[t].scales.data(), acts[t].sums.data());
      codes.push_back(acts[t].codes.data());
      scales.push_back(acts[t].scales.data());
      sums.push_back(acts[t].sums.data());
      outputs.push_back(outs[t].data());
    }
    // The kernel takes arrays of per-token pointers. It writes token `t`'s results for all rows
    // into `outputs[t]`.
    tv2::q40x8_gemm_vnni(packed.data(), rows, n, codes.data(), scales.data(), sums.data(), tokens, outputs.data());
    for (int t = 0; t < tokens; ++t) {
      for (int r = 0; r < rows; ++r)
        ASSERT_EQ(bits(outs[t][r]), bits(reference_q40_dot(src, r, n, acts[t]))) << tokens << " tokens, " << t << "/" << r;
      EXPECT_EQ(outs[t][1], 0.0f) << t;
    }
  }
}

TEST(Q40x8, PartialRowGroupsAndNoTokensWriteNothing) {
  REQUIRE_VNNI();
  const int rows = 12, n = 64;
  const std::vector<uint8_t> src = random_weight_rows(GgmlType::Q4_0, rows, n, 8);
  // The buffer holds only one group of two blocks, because rows 8-11 do not form a group and are
  // never packed.
  std::vector<uint8_t> packed(144 * 2);
  tv2::repack_q40_x8(src.data(), rows, n, packed.data());
  // With all codes 1, all scales 1 and sums of 256 (which is 8 × 32), each block yields `Σu −
  // 256`.
  Q8Split a{std::vector<int8_t>(n, 1), std::vector<float>(2, 1.0f), std::vector<int32_t>(2, 8 * 32)};
  const int8_t* codes = a.codes.data();
  const float* scales = a.scales.data();
  const int32_t* sums = a.sums.data();
  std::vector<float> out(rows, -7.0f);
  float* outputs = out.data();
  // Zero tokens must leave every output untouched.
  tv2::q40x8_gemm_vnni(packed.data(), rows, n, &codes, &scales, &sums, 0, &outputs);
  for (float v : out) EXPECT_EQ(v, -7.0f);
  tv2::q40x8_gemm_vnni(packed.data(), rows, n, &codes, &scales, &sums, 1, &outputs);
  // With one token, rows 0-7 are written, while rows 8-11 of the partial group keep the sentinel.
  for (int r = 0; r < 8; ++r) EXPECT_NE(out[r], -7.0f) << r;
  for (int r = 8; r < rows; ++r) EXPECT_EQ(out[r], -7.0f) << r;
}

// ---- biased bytes and IQ1_S int8 rows ---------------------------------------------

TEST(Iq1sInt8Rows, BiasedByteQuantizerOfWholeBlocks) {
  REQUIRE_VNNI();
  std::vector<float> x = normal(768, 9);
  std::fill(x.begin() + 256, x.begin() + 512, 0.0f);
  x[600] = -50.0f;  // the largest |x| of the third block
  // The 16 extra sentinel bytes past n check that the quantizer writes nothing beyond 768.
  std::vector<uint8_t> codes(768 + 16, 0xEE);
  // There are eight sums per 256-element block, one per 32 values, stored as floats.
  std::vector<float> scales(3), sums(24);
  tv2::quantize_u8_blocks256(x.data(), 768, codes.data(), scales.data(), sums.data());
  for (int b = 0; b < 3; ++b) {
    float amax = 0.0f;
    for (int i = 0; i < 256; ++i) amax = std::fmax(amax, std::fabs(x[256 * b + i]));
    const float s = amax / 127.0f;
    EXPECT_EQ(scales[b], amax == 0.0f ? 0.0f : s) << b;
    for (int g = 0; g < 8; ++g) {
      int sum = 0;
      for (int i = 32 * g; i < 32 * g + 32; ++i) {
        // The unbiased code is rounded and clamped to ±127. The stored byte is `q + 128`, so the
        // codes fit in uint8.
        const int q = amax == 0.0f ? 0 : std::max(-127, std::min(127, static_cast<int>(std::nearbyint(x[256 * b + i] * (1.0f / s)))));
        ASSERT_EQ(codes[256 * b + i], q + 128) << b << " " << i;
        sum += q;
      }
      // The sums are taken over the unbiased codes `q`, not over the stored biased bytes.
      EXPECT_EQ(sums[8 * b + g], static_cast<float>(sum)) << b << " " << g;
    }
  }
  EXPECT_EQ(codes[600], 1);  // -127 biased
  EXPECT_EQ(codes[768], 0xEE);
}

TEST(Iq1sInt8Rows, ExpandedRowsReproduceTheDecodedValues) {
  REQUIRE_VNNI();
  const int rows = 5, n = 512;
  std::vector<uint8_t> matrix = random_weight_rows(GgmlType::IQ1_S, rows, n, 10);
  // Row 1, block 0: every qh with bit 15 and no scale bits: ls 1, delta -0.125.
  auto* blk = reinterpret_cast<tv2::BlockIQ1_S*>(matrix.data()) + 2;
  for (uint16_t& h : blk->qh) h = static_cast<uint16_t>((h & 0x0FFF) | 0x8000);
  // The expansion covers matrix rows 1-3. Output index `i` corresponds to matrix row `first + i`.
  const int first = 1, count = 3;
  std::vector<int8_t> rows_i8(static_cast<size_t>(count) * n);
  // Each expanded row gets 2 block scales, 2 corrections and 16 deltas (8 per block, one per 32
  // values).
  std::vector<float> scales(count * 2), deltas(count * 2 * 8);
  std::vector<int32_t> corrections(count * 2);
  tv2::expand_iq1s_rows_i8(matrix.data(), n, first, count, rows_i8.data(), scales.data(), corrections.data(),
                           deltas.data());
  for (int i = 0; i < count; ++i) {
    for (int b = 0; b < 2; ++b) {
      int sum = 0;
      for (int k = 0; k < 256; ++k) {
        const size_t at = static_cast<size_t>(i) * n + 256 * b + k;
        // Scale × (int8 weight + its 32-group delta) must reproduce the host decode exactly. The
        // int8 value and the delta together carry each weight.
        const float value = scales[2 * i + b] * (static_cast<float>(rows_i8[at]) + deltas[(2 * i + b) * 8 + k / 32]);
        ASSERT_EQ(value, tv2::qwen_iq1s_value(matrix.data(), static_cast<uint64_t>(first + i) * n + 256 * b + k))
            << i << " " << b << " " << k;
        sum += rows_i8[at];
      }
      // A correction is 128 times the sum of the block's int8 weights. Biased activations give Σ(q
      // + 128)·w = Σq·w + 128Σw, so subtracting it restores Σq·w.
      EXPECT_EQ(corrections[2 * i + b], 128 * sum);
    }
  }
  // `deltas[0..7]` belong to expanded row 0's block 0, which is matrix row 1's block 0 as edited
  // above.
  for (int g = 0; g < 8; ++g) EXPECT_EQ(deltas[g], -0.125f) << g;
}

float reference_b256_dot(const int8_t* w, const float* row_scales, const int32_t* corrections, const float* deltas,
                         const uint8_t* codes, const float* act_scales, const float* act_sums, int n) {
  float acc[16] = {};
  for (int b = 0; b < n / 256; ++b) {
    int32_t lanes[16] = {};
    // The block's correction is subtracted once, in lane 0 only. The other lanes start at zero.
    lanes[0] = -corrections[b];
    for (int c = 0; c < 4; ++c)
      for (int l = 0; l < 16; ++l)
        for (int i = 0; i < 4; ++i) {
          // A block is 4 chunks of 64 bytes. Lane `l` takes the 4 consecutive bytes at `4l`
          // through `4l + 3` in each chunk: unsigned activation bytes times signed weights.
          const int at = 256 * b + 64 * c + 4 * l + i;
          lanes[l] += static_cast<int32_t>(codes[at]) * w[at];
        }
    const float scale = row_scales[b] * act_scales[b];
    for (int l = 0; l < 16; ++l) {
      float v = static_cast<float>(lanes[l]);
      // Since Σq·(w + δ) = Σq·w + δΣq, each of the eight 32-value groups adds its code sum times
      // its delta. Group `g` is folded into lane `g`, matching where the kernel adds it before
      // rounding.
      if (l < 8) v = v + act_sums[8 * b + l] * deltas[8 * b + l];
      acc[l] = std::fmaf(v, scale, acc[l]);
    }
  }
  return tree16(acc);
}

TEST(Iq1sInt8Rows, DotEqualsThePerPairDotForEveryTokenTile) {
  REQUIRE_VNNI();
  // For n = 255 there is no whole block. The matrix and buffers are still built with `std::max(n,
  // 256)` so the expansion reads real data.
  for (int n : {512, 255}) {
    const int rows = 3;
    const std::vector<uint8_t> matrix = random_weight_rows(GgmlType::IQ1_S, rows, std::max(n, 256), 11);
    const int blocks = n / 256;
    std::vector<int8_t> rows_i8(static_cast<size_t>(rows) * std::max(n, 256));
    std::vector<float> scales(rows * 2), deltas(rows * 16);
    std::vector<int32_t> corrections(rows * 2);
    tv2::expand_iq1s_rows_i8(matrix.data(), n, 0, rows, rows_i8.data(), scales.data(), corrections.data(),
                             deltas.data());
    for (int tokens : {13, 9, 8, 4, 1}) {
      // Activation buffers are always 512 values wide, so the `n = 255` case still quantizes two
      // whole blocks. Only the first `n` values are read.
      std::vector<std::vector<uint8_t>> codes(tokens, std::vector<uint8_t>(512));
      std::vector<std::vector<float>> act_scales(tokens, std::vector<float>(2)), sums(tokens, std::vector<float>(16));
      std::vector<const uint8_t*> cp;
      std::vector<const float*> sp, up;
      for (int t = 0; t < tokens; ++t) {
        const std::vector<float> x = normal(512, 200 + t);
        tv2::quantize_u8_blocks256(x.data(), 512, codes[t].data(), act_scales[t].data(), sums[t].data());
        cp.push_back(codes[t].data());
        sp.push_back(act_scales[t].data());
        up.push_back(sums[t].data());
      }
      std::vector<float> out(static_cast<size_t>(rows) * tokens, -7.0f);
      tv2::rows_q8_dot_b256_vnni(rows_i8.data(), scales.data(), corrections.data(), deltas.data(), rows, cp.data(),
                                 sp.data(), up.data(), tokens, n, out.data());
      for (int r = 0; r < rows; ++r)
        for (int t = 0; t < tokens; ++t) {
          // Row `r`'s slices are taken at stride `n` for weights and at stride `blocks` (or `8 ×
          // blocks`) for the per-block arrays.
          const float want =
              reference_b256_dot(rows_i8.data() + static_cast<size_t>(r) * n, scales.data() + r * blocks,
                                 corrections.data() + r * blocks, deltas.data() + r * blocks * 8, codes[t].data(),
                                 act_scales[t].data(), sums[t].data(), n);
          ASSERT_EQ(bits(out[static_cast<size_t>(r) * tokens + t]), bits(want))
              << "n " << n << " tokens " << tokens << " at " << r << "," << t;
        }
    }
  }
}

TEST(Iq1sInt8Rows, DotIsTheIq1sTimesActivationProduct) {
  REQUIRE_VNNI();
  const int n = 512;
  const std::vector<uint8_t> matrix = random_weight_rows(GgmlType::IQ1_S, 2, n, 12);
  std::vector<int8_t> rows_i8(2 * n);
  std::vector<float> scales(4), deltas(32);
  std::vector<int32_t> corrections(4);
  tv2::expand_iq1s_rows_i8(matrix.data(), n, 0, 2, rows_i8.data(), scales.data(), corrections.data(), deltas.data());
  std::vector<float> x = normal(n, 13);
  // The zeroed first block gets activation scale 0. Its terms vanish, which is why the reference
  // sums only from 256.
  std::fill(x.begin(), x.begin() + 256, 0.0f);  // an all-zero block contributes nothing
  std::vector<uint8_t> codes(n);
  std::vector<float> act_scales(2), sums(16);
  tv2::quantize_u8_blocks256(x.data(), n, codes.data(), act_scales.data(), sums.data());
  const uint8_t* cp = codes.data();
  const float* sp = act_scales.data();
  const float* up = sums.data();
  float out[2];
  tv2::rows_q8_dot_b256_vnni(rows_i8.data(), scales.data(), corrections.data(), deltas.data(), 2, &cp, &sp, &up, 1, n,
                             out);
  for (int r = 0; r < 2; ++r) {
    double want = 0.0, magnitude = 0.0;
    for (int i = 256; i < n; ++i) {
      // The stored byte is unbiased back to the signed code `q` in -127 to 127.
      const double q = static_cast<int>(codes[i]) - 128;
      // Each term is the decoded IQ1_S weight times the code times block 1's activation scale. The
      // product is computed in double.
      const double term = tv2::qwen_iq1s_value(matrix.data(), static_cast<uint64_t>(r) * n + i) * q * act_scales[1];
      want += term;
      magnitude += std::fabs(term);
    }
    EXPECT_NEAR(out[r], want, 1e-5 * magnitude) << r;
  }
}

// ---- IQ4_NL int8 pairs -------------------------------------------------------------

TEST(Iq4nlInt8Rows, QuantizerStoresEachScaleEightTimes) {
  REQUIRE_VNNI();
  std::vector<float> x = normal(96, 14);
  std::fill(x.begin() + 32, x.begin() + 64, 0.0f);
  std::vector<uint8_t> codes(96);
  // The buffer holds 24 scales (3 blocks × 8) and starts at -1, so unwritten scales would show.
  std::vector<float> scales(24, -1.0f);
  tv2::quantize_u8_blocks32(x.data(), 96, codes.data(), scales.data());
  for (int b = 0; b < 3; ++b) {
    float amax = 0.0f;
    for (int i = 0; i < 32; ++i) amax = std::fmax(amax, std::fabs(x[32 * b + i]));
    const float s = amax / 127.0f;
    // Each 32-value block's scale is stored 8 times, once per group of 4 codes (32 / 4 = 8). The
    // dot then reads scales at index `i / 4`.
    for (int k = 0; k < 8; ++k) EXPECT_EQ(scales[8 * b + k], amax == 0.0f ? 0.0f : s) << b;
    for (int i = 0; i < 32; ++i) {
      const int q = amax == 0.0f ? 0 : std::max(-127, std::min(127, static_cast<int>(std::nearbyint(x[32 * b + i] * (1.0f / s)))));
      ASSERT_EQ(codes[32 * b + i], q + 128) << b << " " << i;
    }
  }
}

TEST(Iq4nlInt8Rows, ExpansionOfPairs) {
  REQUIRE_VNNI();
  // With n = 96 a row has three 32-value blocks. Only the first 64 values form a whole pair, and
  // the third block is not expanded.
  const int rows = 4, n = 96;  // one pair per row; the third block is ignored
  std::vector<uint8_t> matrix = random_weight_rows(GgmlType::IQ4_NL, rows, n, 15);
  // Row 2's first pair: every nibble 8, level 1.
  std::memset(matrix.data() + (2 * 3) * 18 + 2, 0x88, 16);
  std::memset(matrix.data() + (2 * 3 + 1) * 18 + 2, 0x88, 16);
  const int first = 1, count = 3;
  // All outputs start at 99 (or -1 for scales), so unwritten slots stay visible.
  std::vector<int8_t> rows_i8(static_cast<size_t>(count) * n, 99);
  // The scales and corrections are laid out as 16 entries per pair. Here there is one pair per
  // row, so row `i` uses `[16i, 16i + 16)`.
  std::vector<float> scales(count * 24, -1.0f);
  std::vector<int32_t> corrections(count * 24, 99);
  tv2::expand_iq4nl_rows_i8(matrix.data(), n, first, count, rows_i8.data(), scales.data(), corrections.data());
  for (int i = 0; i < count; ++i) {
    int sums[2] = {0, 0};
    for (int k = 0; k < 64; ++k) {
      const int8_t level = rows_i8[static_cast<size_t>(i) * n + k];
      sums[k / 32] += level;
      // A level times its own block's scale, taken from lane 0 or lane 8 of the pair, must equal
      // the host IQ4_NL decode exactly.
      ASSERT_EQ(scales[16 * i + (k / 32) * 8] * level, tv2::qwen_iq4nl_value(matrix.data(), static_cast<uint64_t>(first + i) * n + k))
          << i << " " << k;
    }
    for (int k = 64; k < 96; ++k) EXPECT_EQ(rows_i8[static_cast<size_t>(i) * n + k], 99);
    for (int l = 0; l < 16; ++l) {
      // Lanes 0-7 carry the first block's scale and lanes 8-15 the second block's.
      EXPECT_EQ(scales[16 * i + l], scales[16 * i + (l / 8) * 8]);
      // Only lanes 0 and 8 hold a correction, equal to -128 times their block's level sum. The
      // other 14 lanes hold 0.
      EXPECT_EQ(corrections[16 * i + l], l == 0 ? -128 * sums[0] : l == 8 ? -128 * sums[1] : 0) << i << " " << l;
    }
  }
  // The all-8 pair of row 2 (expanded row 1).
  for (int k = 0; k < 64; ++k) EXPECT_EQ(rows_i8[n + k], 1);
  // Expanded row 1's lanes 0 and 8 (entries 16 and 24) each hold -128 × 32 × 1 = -4096.
  EXPECT_EQ(corrections[16], -4096);
  EXPECT_EQ(corrections[24], -4096);
}

float reference_b64_dot(const int8_t* w, const float* row_scales, const int32_t* corrections, const uint8_t* codes,
                        const float* act_scales, int n) {
  float acc[16] = {};
  // The reference steps through one 64-value pair at a time, since 16 lanes × 4 bytes covers a
  // pair.
  for (int h = 0; h < n / 64; ++h) {
    for (int l = 0; l < 16; ++l) {
      // Each lane starts from its own correction. Only lanes 0 and 8 are nonzero, and they remove
      // the 128 bias of their block.
      int32_t lane = corrections[16 * h + l];
      for (int i = 0; i < 4; ++i) lane += static_cast<int32_t>(codes[64 * h + 4 * l + i]) * w[64 * h + 4 * l + i];
      // The scale is per lane: the weight scale times the activation scale. Both are stored once
      // per 4 values, so lanes 0-7 scale block `2h` and lanes 8-15 scale block `2h + 1`.
      const float scale = row_scales[16 * h + l] * act_scales[16 * h + l];
      acc[l] = std::fmaf(static_cast<float>(lane), scale, acc[l]);
    }
  }
  return tree16(acc);
}

TEST(Iq4nlInt8Rows, DotEqualsThePerPairDotForEveryTokenTile) {
  REQUIRE_VNNI();
  // These sizes cover three cases: 256 is four pairs, 96 is one pair plus a 32-value tail, and 32
  // has no whole pair.
  for (int n : {256, 96, 32}) {
    // `width` is at least 64, so the matrix, expansion buffers and activation quantization always
    // cover one whole pair.
    const int rows = 3, width = std::max(n, 64);
    const std::vector<uint8_t> matrix = random_weight_rows(GgmlType::IQ4_NL, rows, width, 16);
    const int pairs = n / 64;
    std::vector<int8_t> rows_i8(static_cast<size_t>(rows) * width);
    // `std::max(pairs, 1)` keeps the scale and correction buffers non-empty when n = 32 has no
    // pair.
    std::vector<float> scales(rows * std::max(pairs, 1) * 16);
    std::vector<int32_t> corrections(scales.size());
    tv2::expand_iq4nl_rows_i8(matrix.data(), n, 0, rows, rows_i8.data(), scales.data(), corrections.data());
    for (int tokens : {13, 9, 4, 1}) {
      std::vector<std::vector<uint8_t>> codes(tokens, std::vector<uint8_t>(width));
      // Each token gets one activation scale per 4 values, as `quantize_u8_blocks32` writes them.
      std::vector<std::vector<float>> act_scales(tokens, std::vector<float>(width / 4));
      std::vector<const uint8_t*> cp;
      std::vector<const float*> sp;
      for (int t = 0; t < tokens; ++t) {
        const std::vector<float> x = normal(width, 300 + t);
        tv2::quantize_u8_blocks32(x.data(), width, codes[t].data(), act_scales[t].data());
        cp.push_back(codes[t].data());
        sp.push_back(act_scales[t].data());
      }
      std::vector<float> out(static_cast<size_t>(rows) * tokens, -7.0f);
      tv2::rows_q8_dot_b64_vnni(rows_i8.data(), scales.data(), corrections.data(), rows, cp.data(), sp.data(), tokens,
                                n, out.data());
      for (int r = 0; r < rows; ++r)
        for (int t = 0; t < tokens; ++t) {
          // Row `r` starts at weight offset `r × n` and at scale and correction offset `r × pairs
          // × 16`.
          const float want = reference_b64_dot(rows_i8.data() + static_cast<size_t>(r) * n, scales.data() + r * pairs * 16,
                                               corrections.data() + r * pairs * 16, codes[t].data(), act_scales[t].data(), n);
          ASSERT_EQ(bits(out[static_cast<size_t>(r) * tokens + t]), bits(want))
              << "n " << n << " tokens " << tokens << " at " << r << "," << t;
        }
    }
  }
}

TEST(Iq4nlInt8Rows, DotIsTheIq4nlTimesActivationProduct) {
  REQUIRE_VNNI();
  const int n = 128;
  const std::vector<uint8_t> matrix = random_weight_rows(GgmlType::IQ4_NL, 1, n, 17);
  std::vector<int8_t> rows_i8(n);
  std::vector<float> scales(32);
  std::vector<int32_t> corrections(32);
  tv2::expand_iq4nl_rows_i8(matrix.data(), n, 0, 1, rows_i8.data(), scales.data(), corrections.data());
  std::vector<float> x = normal(n, 18);
  // The second 32-value block is zeroed, so its activation scales are 0 and its terms drop out.
  std::fill(x.begin() + 32, x.begin() + 64, 0.0f);
  std::vector<uint8_t> codes(n);
  std::vector<float> act_scales(n / 4);
  tv2::quantize_u8_blocks32(x.data(), n, codes.data(), act_scales.data());
  const uint8_t* cp = codes.data();
  const float* sp = act_scales.data();
  float out = 0.0f;
  tv2::rows_q8_dot_b64_vnni(rows_i8.data(), scales.data(), corrections.data(), 1, &cp, &sp, 1, n, &out);
  double want = 0.0, magnitude = 0.0;
  for (int i = 0; i < n; ++i) {
    // Each value uses the activation scale of its group of 4, `act_scales[i / 4]`, which equals
    // its block's scale.
    const double term = tv2::qwen_iq4nl_value(matrix.data(), i) * (static_cast<int>(codes[i]) - 128) * act_scales[i / 4];
    want += term;
    magnitude += std::fabs(term);
  }
  EXPECT_NEAR(out, want, 1e-5 * magnitude);
}

}  // namespace
