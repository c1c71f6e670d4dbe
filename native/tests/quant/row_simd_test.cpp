// The SIMD kernel families directly: where the kernels promise the same
// accumulators and order, the multi-vector, multi-row and pair forms must
// equal the single-row kernel bit for bit. Families the (capped) feature word
// does not allow are skipped.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "quant/cpu_features.h"
#include "quant/row_kernels.h"
#include "quant/row_simd.h"
#include "quant/row_test_data.h"
#include "quant/small_floats.h"
#include "tembrisol.h"

namespace tv2 = tembrisol::v2;
using tembrisol::test::random_vector;
using tembrisol::test::random_weight_rows;
using tv2::GgmlType;

namespace {

// Tests for the AVX2 and AVX-512 row kernels, the dispatchers that choose between them, and two
// helpers: the nontemporal copy and the row address. Multi-vector (x2, x4, x8), several-rows and
// gate/up pair kernels are compared bit for bit with the single-row dot of the same family.
// Unsupported types must give zeros. A NaN scale must reach the result. emulate_accumulators
// rebuilds a kernel's result from its accumulator layout, so the summation order is pinned down.
// Every test draws weights from random_weight_rows and vectors from Vectors. Tests whose family is
// not in tembrisol_cpu_features() skip through REQUIRE_FAMILY.
bool has(uint32_t bit) { return (tembrisol_cpu_features() & bit) != 0; }
// Expands to a bare if with GTEST_SKIP, so it must stand as a whole statement at the top of a
// test; when the bit is missing, the rest of that test is skipped.
#define REQUIRE_FAMILY(bit, name) \
  if (!has(bit)) GTEST_SKIP() << name << " kernels are not allowed on this CPU or under this cap"

// Eight fixed random vectors of width n, so the x4 and x8 kernels can take p directly and every
// run sees the same inputs.
struct Vectors {
  std::vector<std::vector<float>> data;
  // Pointers into data, filled only after all eight vectors are pushed, so no later push_back can
  // move the buffers they point at.
  const float* p[8];
  explicit Vectors(int n) {
    // Seeds 300 to 307; each vector holds n + 64 values because random_vector pads.
    for (int k = 0; k < 8; ++k) data.push_back(random_vector(n, 300 + k));
    for (int k = 0; k < 8; ++k) p[k] = data[k].data();
  }
};

// Comparing raw bit patterns demands exact equality and tells +0 from -0, which a float EXPECT_EQ
// would treat as equal.
uint32_t bits(float f) { return tv2::f32_bits(f); }

// One level's several-rows pass: 1 to 4 rows in one pass, 5 rows one at a
// time and 0 rows nothing, every row its single-row dot to the bit, for each
// type with a several-rows form.
void expect_rows_at_match_single_rows(void (*rows_at)(const uint8_t* const*, GgmlType, const float*, int, int, float*),
                                      float (*row_dot)(const void*, GgmlType, const float*, int, uint64_t),
                                      const float* x, uint32_t seed) {
  // Six slots, but at most five are written, so slot 5 always checks that the kernel wrote nothing
  // past count.
  float out[6];
  for (GgmlType t : {GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::Q5_K, GgmlType::Q6_K}) {
    // Six rows, so the addressed rows 1 to 5 all exist; row 0 is never passed.
    const auto rows = random_weight_rows(t, 6, 512, seed);
    for (int count = 0; count <= 5; ++count) {
      // -1 is a sentinel; any slot at or past count must still hold it after the call.
      for (float& o : out) o = -1.0f;
      const uint8_t* at[5];
      // Row i + 1 is addressed here and compared against row_dot with row index 1 + i on the same
      // base, so the address and the index must name the same bytes.
      for (int i = 0; i < 5; ++i) at[i] = tv2::weight_row_address(rows.data(), t, 512, 1 + i);
      rows_at(at, t, x, 512, count, out);
      for (int i = 0; i < count; ++i)
        EXPECT_EQ(bits(out[i]), bits(row_dot(rows.data(), t, x, 512, 1 + i))) << tv2::ggml_type_name(t) << " " << count;
      // Exact -1 shows the kernel wrote only count outputs; count 0 must write none.
      for (int i = count; i < 6; ++i) EXPECT_EQ(out[i], -1.0f);
    }
  }
}

}  // namespace

TEST(RowKernels, Avx2MultiVectorAndRowsEqualSingleRowBitForBit) {
  REQUIRE_FAMILY(tv2::kCpuAvx2, "AVX2");
  struct Case { GgmlType t; int n; };
  // Odd F16 and BF16 widths such as 13 and 3 exercise tail handling, and NVFP4 uses five 64-value
  // blocks.
  const Case cases[] = {{GgmlType::F16, 13}, {GgmlType::F16, 77}, {GgmlType::BF16, 3}, {GgmlType::BF16, 45},
                        {GgmlType::Q8_0, 512}, {GgmlType::Q4_K, 768}, {GgmlType::Q5_K, 512},
                        {GgmlType::Q6_K, 768}, {GgmlType::NVFP4, 64 * 5}};
  for (const Case& c : cases) {
    const auto w = random_weight_rows(c.t, 5, c.n, 500 + static_cast<int>(c.t));
    Vectors v(c.n);
    // Row 0 and row 4, the last of the five rows, so both the start and the end of the buffer are
    // read.
    for (uint64_t r : {0u, 4u}) {
      float out[4];
      // One call on four vectors must give, for each vector j, the same bits as row_dot_avx2 on
      // that vector alone.
      tv2::row_dot_x4_avx2(w.data(), c.t, v.p, c.n, r, out);
      for (int j = 0; j < 4; ++j)
        EXPECT_EQ(bits(out[j]), bits(tv2::row_dot_avx2(w.data(), c.t, v.p[j], c.n, r)))
            << tv2::ggml_type_name(c.t) << " n " << c.n << " vector " << j;
    }
  }
  // Four equal vectors give four equal results.
  const auto q4 = random_weight_rows(GgmlType::Q4_K, 6, 512, 9);
  Vectors v(512);
  // Four pointers to one vector: any dependence on lane position would show as unequal results.
  const float* same[4] = {v.p[0], v.p[0], v.p[0], v.p[0]};
  float out[5];
  tv2::row_dot_x4_avx2(q4.data(), GgmlType::Q4_K, same, 512, 1, out);
  for (int j = 1; j < 4; ++j) EXPECT_EQ(bits(out[j]), bits(out[0]));
  // Seed 10 and v.p[1] keep these rows and this vector apart from those of the x4 cases above.
  expect_rows_at_match_single_rows(tv2::rows_at_dot_avx2, tv2::row_dot_avx2, v.p[1], 10);
  // Unsupported types: zeros from the x4 dispatcher and the dot, zeros from the decode.
  float z[4] = {1, 1, 1, 1};
  tv2::row_dot_x4_avx2(q4.data(), GgmlType::Q4_0, v.p, 512, 0, z);
  for (float f : z) EXPECT_EQ(f, 0.0f);
  EXPECT_EQ(tv2::row_dot_avx2(q4.data(), GgmlType::IQ1_M, v.p[0], 512, 0), 0.0f);
  std::vector<float> dec(300, 5.0f);
  // BF16 is not decoded on this path: the first 100 values become 0, and dec[100], past the width,
  // keeps its 5.
  tv2::dequantize_row_avx2(q4.data(), GgmlType::BF16, 100, 0, dec.data());
  for (int i = 0; i < 100; ++i) ASSERT_EQ(dec[i], 0.0f);
  EXPECT_EQ(dec[100], 5.0f);
  // A Q4_K width of 300 decodes one block and leaves the rest alone.
  tv2::dequantize_row_avx2(q4.data(), GgmlType::Q4_K, 300, 0, dec.data());
  // A width of 300 holds one full 256-value Q4_K block; that block decodes to the reference
  // values, and from index 256 the earlier 5s remain.
  EXPECT_EQ(dec[255], tv2::qwen_q4k_value(q4.data(), 255));
  EXPECT_EQ(dec[256], 5.0f);
}

TEST(RowKernels, Avx2IqMultiVectorKernels) {
  REQUIRE_FAMILY(tv2::kCpuAvx2, "AVX2");
  Vectors v(512);
  float out[8] = {7, 7, 7, 7, 7, 7, 7, 7};
  const auto w = random_weight_rows(GgmlType::IQ2_XS, 2, 512, 3);
  // Each call is refused: width 300, two vectors, and a non-IQ type. All three leave out
  // unchanged, as the check that follows shows.
  EXPECT_FALSE(tv2::iq_row_dot_multi_avx2(w.data(), GgmlType::IQ2_XS, v.p, 4, 300, 0, out));
  EXPECT_FALSE(tv2::iq_row_dot_multi_avx2(w.data(), GgmlType::IQ2_XS, v.p, 2, 512, 0, out));
  EXPECT_FALSE(tv2::iq_row_dot_multi_avx2(w.data(), GgmlType::Q4_K, v.p, 4, 512, 0, out));
  for (float f : out) EXPECT_EQ(f, 7.0f);
  // A zero width is accepted and sets all eight outputs to 0.
  EXPECT_TRUE(tv2::iq_row_dot_multi_avx2(w.data(), GgmlType::IQ2_XS, v.p, 8, 0, 0, out));
  for (float f : out) EXPECT_EQ(f, 0.0f);
  // Against the dequantized row (d folded into each group): agreement to rounding.
  for (GgmlType t : {GgmlType::IQ2_XS, GgmlType::IQ3_XXS, GgmlType::IQ3_S, GgmlType::IQ4_XS}) {
    const auto rows = random_weight_rows(t, 3, 512, 40 + static_cast<int>(t));
    std::vector<float> dq(512);
    // Row 2 of three rows is decoded here and dotted below.
    tv2::dequantize_row_avx2(rows.data(), t, 512, 2, dq.data());
    for (int k : {4, 8}) {
      ASSERT_TRUE(tv2::iq_row_dot_multi_avx2(rows.data(), t, v.p, k, 512, 2, out));
      for (int j = 0; j < k; ++j) {
        // exact is the dot in double; mag sums the absolute products.
        double exact = 0.0, mag = 0.0;
        for (int i = 0; i < 512; ++i) {
          exact += static_cast<double>(dq[i]) * v.p[j][i];
          mag += std::fabs(static_cast<double>(dq[i]) * v.p[j][i]);
        }
        // The tolerance scales with mag, not with the result, because cancellation can leave exact
        // near zero while rounding error still follows the size of the terms.
        EXPECT_NEAR(out[j], exact, 1e-6 * mag + 1e-30) << tv2::ggml_type_name(t) << " k " << k;
      }
    }
  }
}

TEST(RowKernels, Avx512MultiVectorRowsAndPairsEqualSingleRowBitForBit) {
  REQUIRE_FAMILY(tv2::kCpuAvx512, "AVX-512");
  struct Case { GgmlType t; int n; };
  const Case cases[] = {{GgmlType::F16, 21}, {GgmlType::F16, 64}, {GgmlType::BF16, 7}, {GgmlType::BF16, 99},
                        {GgmlType::Q8_0, 512}, {GgmlType::Q4_K, 768}, {GgmlType::Q5_K, 512},
                        {GgmlType::Q6_K, 768}, {GgmlType::NVFP4, 64 * 3}, {GgmlType::IQ2_XS, 512}};
  for (const Case& c : cases) {
    const auto w = random_weight_rows(c.t, 5, c.n, 700 + static_cast<int>(c.t));
    // A second matrix with other seeds plays the up rows in the pair test.
    const auto u = random_weight_rows(c.t, 5, c.n, 800 + static_cast<int>(c.t));
    Vectors v(c.n);
    for (uint64_t r : {0u, 3u}) {
      float single[8];
      // The single-vector reference for all eight vectors; x2 uses the first two, x4 the first
      // four and x8 all eight.
      for (int j = 0; j < 8; ++j) single[j] = tv2::row_dot_avx512(w.data(), c.t, v.p[j], c.n, r);
      float o2[2], o4[4], o8[8];
      tv2::row_dot_x2_avx512(w.data(), c.t, v.p[0], v.p[1], c.n, r, &o2[0], &o2[1]);
      for (int j = 0; j < 2; ++j) EXPECT_EQ(bits(o2[j]), bits(single[j])) << tv2::ggml_type_name(c.t) << " x2";
      // IQ2_XS is checked only in its two-vector form.
      if (c.t == GgmlType::IQ2_XS) continue;  // no four- or eight-vector IQ2_XS kernel
      tv2::row_dot_x4_avx512(w.data(), c.t, v.p, c.n, r, o4);
      tv2::row_dot_x8_avx512(w.data(), c.t, v.p, c.n, r, o8);
      for (int j = 0; j < 4; ++j) EXPECT_EQ(bits(o4[j]), bits(single[j])) << tv2::ggml_type_name(c.t) << " x4";
      for (int j = 0; j < 8; ++j) EXPECT_EQ(bits(o8[j]), bits(single[j])) << tv2::ggml_type_name(c.t) << " x8";
    }
    // F16 and BF16 have no pair form here; the BF16 pair is checked below for zeros.
    if (c.t == GgmlType::F16 || c.t == GgmlType::BF16) continue;
    const uint8_t* g = tv2::weight_row_address(w.data(), c.t, c.n, 2);
    const uint8_t* up = tv2::weight_row_address(u.data(), c.t, c.n, 2);
    float og = -1, ou = -1;
    // The gate and up rows are row 2 of w and u, each matched by the single-row dot at index 2 of
    // its own matrix.
    tv2::row_pair_dot_avx512(g, up, c.t, v.p[5], c.n, &og, &ou);
    EXPECT_EQ(bits(og), bits(tv2::row_dot_avx512(w.data(), c.t, v.p[5], c.n, 2))) << tv2::ggml_type_name(c.t);
    EXPECT_EQ(bits(ou), bits(tv2::row_dot_avx512(u.data(), c.t, v.p[5], c.n, 2))) << tv2::ggml_type_name(c.t);
  }
  const auto q4 = random_weight_rows(GgmlType::Q4_K, 6, 512, 12);
  Vectors v(512);
  expect_rows_at_match_single_rows(tv2::rows_at_dot_avx512, tv2::row_dot_avx512, v.p[2], 12);
  // The same row as gate and up gives two equal results; BF16 pairs give zeros.
  float og, ou;
  const uint8_t* row1 = tv2::weight_row_address(q4.data(), GgmlType::Q4_K, 512, 1);
  // One row passed as both gate and up must give identical bits for both outputs.
  tv2::row_pair_dot_avx512(row1, row1, GgmlType::Q4_K, v.p[0], 512, &og, &ou);
  EXPECT_EQ(bits(og), bits(ou));
  tv2::row_pair_dot_avx512(row1, row1, GgmlType::BF16, v.p[0], 512, &og, &ou);
  EXPECT_EQ(og, 0.0f);
  EXPECT_EQ(ou, 0.0f);
  float z[8];
  tv2::row_dot_x8_avx512(q4.data(), GgmlType::Q4_0, v.p, 512, 0, z);
  for (float f : z) EXPECT_EQ(f, 0.0f);
  EXPECT_EQ(tv2::row_dot_avx512(q4.data(), GgmlType::IQ2_XXS, v.p[0], 512, 0), 0.0f);
  std::vector<float> dec(64, 3.0f);
  // IQ2_XS is decoded by dequantize_row_avx512 as zeros over its 32-value width, and dec[32] keeps
  // its 3.
  tv2::dequantize_row_avx512(q4.data(), GgmlType::IQ2_XS, 32, 0, dec.data());
  for (int i = 0; i < 32; ++i) ASSERT_EQ(dec[i], 0.0f);
  EXPECT_EQ(dec[32], 3.0f);
}

TEST(RowKernels, NvFp4NanScaleReachesTheResult) {
  auto w = random_weight_rows(GgmlType::NVFP4, 1, 128, 77);
  // Byte 38 is the third scale byte of the second 36-byte block. The test expects the 16 values it
  // scales, indices 96 to 111, to decode as NaN and every other value not to.
  w[36 + 2] = 0x7F;  // second block, third sub-block
  Vectors v(128);
  float dec[128];
  if (has(tv2::kCpuAvx2)) {
    EXPECT_TRUE(std::isnan(tv2::row_dot_avx2(w.data(), GgmlType::NVFP4, v.p[0], 128, 0)));
    tv2::dequantize_row_avx2(w.data(), GgmlType::NVFP4, 128, 0, dec);
    for (int i = 0; i < 128; ++i) EXPECT_EQ(std::isnan(dec[i]), i >= 96 && i < 112) << i;
  }
  if (has(tv2::kCpuAvx512)) {
    EXPECT_TRUE(std::isnan(tv2::row_dot_avx512(w.data(), GgmlType::NVFP4, v.p[0], 128, 0)));
    float out[8];
    tv2::row_dot_x8_avx512(w.data(), GgmlType::NVFP4, v.p, 128, 0, out);
    for (float f : out) EXPECT_TRUE(std::isnan(f));
  }
  // The dispatcher, whichever route it picks, must also give NaN; this check runs on every CPU.
  EXPECT_TRUE(std::isnan(tv2::weight_row_dot(w.data(), GgmlType::NVFP4, v.p[0], 128, 0)));
}

TEST(RowKernels, StreamingCopy) {
  REQUIRE_FAMILY(tv2::kCpuAvx512, "AVX-512");
  std::vector<uint8_t> src(400);
  // A pattern that varies with the index, so an offset or a skipped chunk shows in memcmp.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 1);
  alignas(64) uint8_t dst[448];
  // Only whole 64-byte chunks are copied: 300 gives 256, 320 gives 320, and 63 and 0 give 0.
  for (uint64_t bytes : {300u, 320u, 63u, 0u}) {
    std::memset(dst, 0, sizeof dst);
    const uint64_t want = bytes / 64 * 64;
    // The source starts 3 bytes into the buffer, so it is unaligned, while dst is 64-byte aligned.
    EXPECT_EQ(tv2::copy_nontemporal(dst, src.data() + 3, bytes), want);
    EXPECT_EQ(std::memcmp(dst, src.data() + 3, want), 0);
    // dst is zeroed first, so a zero at want shows that nothing past the returned count was
    // written.
    EXPECT_EQ(dst[want], 0);
  }
}

// The dispatchers pick the family the feature word, the width and the IQ
// switch allow; each route is recognised by the bits of its result.
TEST(RowDispatchRoutes, DotAndDecodeRoutesFollowFeaturesAndWidths) {
  const uint32_t f = tembrisol_cpu_features();
  const bool avx2 = f & tv2::kCpuAvx2, avx512 = f & tv2::kCpuAvx512;
  Vectors v(4096);
  struct Case { GgmlType t; int n; bool to512, to2; };
  // IQ types go to AVX-512 only when this switch is on as well as the feature bit.
  const bool iq512 = tv2::iq_avx512_enabled();
  // to512 and to2 give the expected route. Q8_0 at width 4000 goes scalar while 4096 goes vector;
  // IQ3_S and NVFP4 never take AVX-512; IQ1_M always goes scalar.
  const Case cases[] = {
      {GgmlType::Q8_0, 4096, avx512, avx2},          {GgmlType::Q8_0, 4000, false, false},
      {GgmlType::Q4_K, 512, avx512, avx2},           {GgmlType::IQ2_XS, 512, avx512 && iq512, avx2},
      {GgmlType::IQ4_NL, 96, avx512 && iq512, avx2}, {GgmlType::IQ3_S, 512, false, avx2},
      {GgmlType::NVFP4, 192, false, avx2},           {GgmlType::F16, 37, avx512, avx2},
      {GgmlType::Q2_0, 100, avx512, avx2},           {GgmlType::IQ1_M, 512, false, false},
  };
  for (const Case& c : cases) {
    const auto w = random_weight_rows(c.t, 2, c.n, 900 + static_cast<int>(c.t));
    const float got = tv2::weight_row_dot(w.data(), c.t, v.p[0], c.n, 1);
    float want;
    // The route is recognised by equal bits, so the test relies on the families giving different
    // bits for these inputs.
    if (c.to512) want = tv2::row_dot_avx512(w.data(), c.t, v.p[0], c.n, 1);
    else if (c.to2) want = tv2::row_dot_avx2(w.data(), c.t, v.p[0], c.n, 1);
    else want = tv2::weight_row_dot_scalar(w.data(), c.t, v.p[0], c.n, 1);
    EXPECT_EQ(bits(got), bits(want)) << tv2::ggml_type_name(c.t) << " n " << c.n;
  }
  // Row decode: the scalar path marks its type in the mask, the vector paths do not.
  struct DecodeCase { GgmlType t; int n; bool vector; };
  // Expected vector decode per case: the first four go vector when AVX2 is present, while Q4_K at
  // width 300 and BF16 always go scalar.
  const DecodeCase decodes[] = {{GgmlType::Q4_K, 512, avx2},   {GgmlType::Q8_0, 4000, avx2},
                                {GgmlType::Q2_0, 128, avx2},   {GgmlType::IQ3_S, 256, avx2},
                                {GgmlType::Q4_K, 300, false},  {GgmlType::BF16, 64, false}};
  for (const DecodeCase& c : decodes) {
    const auto w = random_weight_rows(c.t, 1, c.n, 950 + static_cast<int>(c.t));
    const uint64_t bit = uint64_t{1} << static_cast<int>(c.t);
    // The type's bit is cleared first, so a set bit after decode_row_f32 can only come from this
    // call marking the scalar path.
    tv2::scalar_decode_type_mask.fetch_and(~bit);
    std::vector<float> out(c.n);
    tv2::decode_row_f32(w.data(), c.t, c.n, 0, out.data());
    EXPECT_EQ((tv2::scalar_decode_type_mask.load() & bit) == 0, c.vector) << tv2::ggml_type_name(c.t) << " n " << c.n;
  }
}

TEST(RowDispatchRoutes, RowStartIsComputedIn64Bits) {
  // A null base: only the pointer difference is checked, and nothing is read.
  const uint8_t* base = nullptr;
  // Row 2^33 makes each byte offset exceed 32 bits. Q4_K at 4096 is 16 blocks of 144 bytes, Q8_0
  // at 4000 is 125 blocks of 34 bytes, and BF16 at 7 is 14 bytes.
  const uint64_t r = uint64_t{1} << 33;
  EXPECT_EQ(static_cast<uint64_t>(tv2::weight_row_address(base, GgmlType::Q4_K, 4096, r) - base), r * 16 * 144);
  EXPECT_EQ(static_cast<uint64_t>(tv2::weight_row_address(base, GgmlType::Q8_0, 4000, r) - base), r * 125 * 34);
  EXPECT_EQ(static_cast<uint64_t>(tv2::weight_row_address(base, GgmlType::BF16, 7, r) - base), r * 14);
}

namespace {

// The result a paired- or single-accumulator kernel must give: products of the
// row's values (element-reader weights) fed by fused multiply-add into
// accumulator (i / L) mod nacc, lane i mod L, in the kernel's walk order, then
// the two accumulators added and the lanes reduced by halving.
float emulate_accumulators(GgmlType t, const uint8_t* row, const float* x, int n, int lanes, int nacc) {
  const int block = static_cast<int>(tv2::ggml_type_traits(t)->block_values);
  std::vector<int> order;
  // Walk order: most types run block by block in value order. Q2_K and Q3_K walk each 128-value
  // half chunk by chunk across four 32-value groups; with 8 lanes, for example, 0–7, 32–39, 64–71,
  // 96–103, then 8–15.
  for (int b = 0; b < n / block; ++b) {
    if (t == GgmlType::Q2_K || t == GgmlType::Q3_K) {
      for (int h = 0; h < 2; ++h)
        for (int c = 0; c < 32 / lanes; ++c)
          for (int p = 0; p < 4; ++p)
            for (int k = 0; k < lanes; ++k) order.push_back(256 * b + 128 * h + 32 * p + c * lanes + k);
    } else {
      for (int j = 0; j < block; ++j) order.push_back(block * b + j);
    }
  }
  // Sized for two accumulators even when nacc is 1; the second is then never touched.
  std::vector<float> acc(2 * lanes, 0.0f);
  for (int i : order) {
    const float w = tv2::qwen_tensor_value(row, t, i);
    // Consecutive runs of lanes values alternate between accumulators: with 8 lanes and nacc 2,
    // indices 0–7 go to accumulator 0, 8–15 to 1, and 16–23 to 0 again.
    float& a = acc[((i / lanes) % nacc) * lanes + i % lanes];
    // std::fma rounds once, like a fused vector multiply-add; a separate multiply and add would
    // change the bits.
    a = std::fma(w, x[i], a);
  }
  std::vector<float> t2(lanes);
  for (int k = 0; k < lanes; ++k) t2[k] = nacc == 2 ? acc[k] + acc[lanes + k] : acc[k];
  // Eight lanes are halved 8→4 by adding k and k+4, then paired; sixteen lanes go 16→8→4 and end
  // as (v0+v2)+(v1+v3).
  if (lanes == 8) {
    const float u0 = t2[0] + t2[4], u1 = t2[1] + t2[5], u2 = t2[2] + t2[6], u3 = t2[3] + t2[7];
    return (u0 + u1) + (u2 + u3);
  }
  float u[8], v[4];
  for (int k = 0; k < 8; ++k) u[k] = t2[k] + t2[k + 8];
  for (int k = 0; k < 4; ++k) v[k] = u[k] + u[k + 4];
  return (v[0] + v[2]) + (v[1] + v[3]);
}

}  // namespace

TEST(RowKernels, AccumulatorLayoutAndOrderFixTheBits) {
  // 1 is a single accumulator and 2 a paired one; 0 skips the family.
  struct Case { GgmlType t; int n; int nacc2, nacc512; };  // 0: no kernel in that family
  const Case cases[] = {{GgmlType::Q8_0, 96, 2, 2},   {GgmlType::Q2_K, 512, 2, 2},  {GgmlType::Q3_K, 512, 2, 2},
                        {GgmlType::Q4_K, 512, 2, 2},  {GgmlType::Q5_K, 512, 2, 2},  {GgmlType::Q6_K, 512, 2, 2},
                        {GgmlType::NVFP4, 192, 2, 1}, {GgmlType::Q2_0, 192, 2, 2},  {GgmlType::IQ4_NL, 96, 0, 2},
                        {GgmlType::IQ2_XS, 512, 0, 1}};
  for (const Case& c : cases) {
    const auto w = random_weight_rows(c.t, 2, c.n, 1000 + static_cast<int>(c.t));
    const auto x = random_vector(c.n, 17);
    // emulate_accumulators reads row 1 directly, matching row index 1 in the kernel calls.
    const uint8_t* row = tv2::weight_row_address(w.data(), c.t, c.n, 1);
    if (has(tv2::kCpuAvx2) && c.nacc2) {
      EXPECT_EQ(bits(tv2::row_dot_avx2(w.data(), c.t, x.data(), c.n, 1)),
                bits(emulate_accumulators(c.t, row, x.data(), c.n, 8, c.nacc2)))
          << "AVX2 " << tv2::ggml_type_name(c.t);
    }
    if (has(tv2::kCpuAvx512) && c.nacc512) {
      EXPECT_EQ(bits(tv2::row_dot_avx512(w.data(), c.t, x.data(), c.n, 1)),
                bits(emulate_accumulators(c.t, row, x.data(), c.n, 16, c.nacc512)))
          << "AVX-512 " << tv2::ggml_type_name(c.t);
    }
  }
}
