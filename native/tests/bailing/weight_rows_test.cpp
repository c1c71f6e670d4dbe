// Weight rows of the Bailing host path: row sizes, the kernel choice by CPU
// features, every kernel kind against a double reference, the block split of
// multi-row products, and the row RMS norm.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "bailing/weight_rows.h"
#include "quant/cpu_features.h"
#include "quant/row_simd.h"
#include "quant/row_test_data.h"
#include "tembrisol.h"

namespace tv2 = tembrisol::v2;
using tembrisol::test::random_vector;
using tembrisol::test::random_weight_rows;
using tv2::GgmlType;

namespace {

// Error bound of a float dot of n terms summed in any order.
double dot_bound(const std::vector<float>& w, const float* x, size_t n) {
  // The absolute sum is taken in double so the bound itself adds no rounding; it scales with the
  // size of the terms, not of the result, so a dot that cancels to near zero still gets a
  // tolerance fitting its parts.
  double abs_sum = 0.0;
  for (size_t i = 0; i < n; ++i) abs_sum += std::fabs(static_cast<double>(w[i]) * x[i]);
  // The bound is 2·(n+8)·2^-24 times the absolute sum: with n = 512 that is 2·520·2^-24, about
  // 6.2e-5 of it. The 1e-30 keeps the tolerance above zero when every product is zero.
  return 2.0 * static_cast<double>(n + 8) * std::ldexp(1.0, -24) * abs_sum + 1e-30;
}

// Used only in failure messages, so a failing case names its type rather than a number.
std::string name_of(GgmlType t) { return tv2::ggml_type_name(t); }

// The kinds this CPU can run for a type and width (always the portable one).
std::vector<tv2::BailingRowKernel> runnable_kernels(GgmlType t, uint64_t width) {
  // The feature-0 choice comes first, so every type has at least the portable kind in the list
  // whatever this CPU supports.
  const uint32_t features = tembrisol_cpu_features();
  std::vector<tv2::BailingRowKernel> kernels{tv2::bailing_row_kernel(t, width, 0)};
  // AVX2 alone is tried, then AVX2 with AVX-512; a set is skipped unless every one of its bits is
  // in this CPU's feature word.
  for (uint32_t f : {tv2::kCpuAvx2, tv2::kCpuAvx2 | tv2::kCpuAvx512}) {
    if ((features & f) != f) continue;
    const tv2::BailingRowKernel k = tv2::bailing_row_kernel(t, width, f);
    // A kind is added only when it differs from the last one kept. The case table below expects
    // kind 1 for IQ2_XXS at width 2048 even with AVX-512, so such a type is tested once per
    // distinct kind.
    if (k.kind != kernels.back().kind) kernels.push_back(k);
  }
  return kernels;
}

}  // namespace

// Byte sizes of a 512-wide row for each accepted type, then four type ids that every entry point
// must refuse with one shared text.
TEST(BailingWeightRows, RowBytesAndRefusals) {
  struct Case {
    GgmlType type;
    uint64_t bytes_per_512;
  } cases[] = {
      {GgmlType::F32, 2048},   {GgmlType::F16, 1024},    {GgmlType::BF16, 1024},   {GgmlType::Q4_0, 288},
      {GgmlType::IQ4_NL, 288}, {GgmlType::Q4_1, 320},    {GgmlType::Q5_0, 352},    {GgmlType::Q5_1, 384},
      {GgmlType::Q8_0, 544},   {GgmlType::MXFP4, 272},   {GgmlType::NVFP4, 288},   {GgmlType::Q2_0, 144},
      {GgmlType::Q2_K, 168},   {GgmlType::Q3_K, 220},    {GgmlType::IQ3_S, 220},   {GgmlType::Q4_K, 288},
      {GgmlType::Q5_K, 352},   {GgmlType::Q6_K, 420},    {GgmlType::IQ2_XXS, 132}, {GgmlType::IQ2_XS, 148},
      {GgmlType::IQ3_XXS, 196}, {GgmlType::IQ1_S, 100},  {GgmlType::IQ2_S, 164},   {GgmlType::IQ4_XS, 272},
      {GgmlType::IQ1_M, 112},
  };
  // Each size follows the type's block layout, e.g. F32 is 4 × 512 = 2048 bytes, and Q8_0 keeps 34
  // bytes per 32 values, 16 blocks giving 544.
  for (const Case& c : cases) EXPECT_EQ(tv2::bailing_row_bytes(c.type, 512), c.bytes_per_512) << name_of(c.type);

  // The buffers only give the calls real pointers; their contents do not matter because every call
  // here must throw.
  const uint8_t row[64] = {};
  const float x[256] = {};
  float out[256];
  // For each id the expected text names the id as a decimal number, so all four entry points must
  // word the refusal the same way.
  for (int id : {15, 9, 24, 41}) {
    const auto t = static_cast<GgmlType>(id);
    const std::string want = "bailing: unsupported weight type " + std::to_string(id);
    // A call that returns instead of throwing is reported as a failure tagged with the id; a
    // runtime_error must carry exactly the expected text.
    auto expect_refusal = [&](auto&& call) {
      try {
        call();
        ADD_FAILURE() << id;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(want, e.what());
      }
    };
    expect_refusal([&] { tv2::bailing_row_bytes(t, 256); });
    expect_refusal([&] { tv2::bailing_dequantize_row(row, t, 256, out); });
    expect_refusal([&] { tv2::bailing_row_dot(row, t, x, 256); });
    // The two-argument form chooses by the process's own features; it must refuse the type before
    // any feature is looked at.
    expect_refusal([&] { tv2::bailing_row_kernel(t, 256); });
  }
}

// The kind numbers line up with features as the last check shows: 2 with AVX-512, 1 with AVX2
// only, 0 for the portable code.
TEST(BailingWeightRows, KernelChoiceByFeatures) {
  const uint32_t avx512 = tv2::kCpuAvx2 | tv2::kCpuAvx512, avx2 = tv2::kCpuAvx2;
  struct Case {
    GgmlType type;
    uint64_t width;
    uint32_t features;
    int kind;
  } cases[] = {
      {GgmlType::Q8_0, 4096, avx512, 2},   {GgmlType::Q8_0, 4000, avx512, 0},  // whole 32-blocks, not 256
      {GgmlType::IQ2_XXS, 2048, avx512, 1}, {GgmlType::IQ2_XS, 2048, avx512, 2},
      {GgmlType::F32, 4096, avx512, 0},    {GgmlType::F16, 77, avx512, 2},     {GgmlType::BF16, 77, avx2, 1},
      {GgmlType::NVFP4, 64, avx512, 2},    {GgmlType::NVFP4, 64, avx2, 1},     {GgmlType::Q4_0, 256, avx512, 0},
      {GgmlType::IQ4_XS, 256, avx512, 1},  {GgmlType::Q6_K, 256, avx2, 1},     {GgmlType::Q6_K, 256, 0, 0},
      {GgmlType::IQ1_S, 256, avx512, 0},
  };
  for (const Case& c : cases) {
    // row_bytes must equal bailing_row_bytes for every choice, so a caller can step from row to
    // row with the kernel's own stride.
    const tv2::BailingRowKernel k = tv2::bailing_row_kernel(c.type, c.width, c.features);
    EXPECT_EQ(k.kind, c.kind) << name_of(c.type) << " width " << c.width << " features " << c.features;
    EXPECT_EQ(k.row_bytes, tv2::bailing_row_bytes(c.type, c.width));
  }
  // The process's own choice follows the (capped) feature word.
  const uint32_t f = tembrisol_cpu_features();
  // Without a feature argument the choice follows tembrisol_cpu_features(); a 512-wide Q6_K row
  // must then take the same kind that the explicit Q6_K cases give for each feature set.
  EXPECT_EQ(tv2::bailing_row_kernel(GgmlType::Q6_K, 512).kind,
            (f & tv2::kCpuAvx512) ? 2 : (f & tv2::kCpuAvx2) ? 1 : 0);
}

// Each type runs at a width made of whole blocks. Every kind this CPU can run must match a double
// product of the dequantized rows within dot_bound, for both the multi-vector and the
// single-vector entry points.
TEST(BailingWeightRows, EveryKindAgreesWithTheDoubleReference) {
  struct Case {
    GgmlType type;
    int width;
  } cases[] = {
      {GgmlType::F32, 80},        {GgmlType::F16, 77},       {GgmlType::BF16, 300},    {GgmlType::Q4_0, 96},
      {GgmlType::Q4_1, 96},       {GgmlType::Q5_0, 96},      {GgmlType::Q5_1, 96},     {GgmlType::Q8_0, 512},
      {GgmlType::MXFP4, 96},      {GgmlType::NVFP4, 192},    {GgmlType::Q2_0, 128},    {GgmlType::Q2_K, 512},
      {GgmlType::Q3_K, 512},      {GgmlType::Q4_K, 512},     {GgmlType::Q5_K, 512},    {GgmlType::Q6_K, 512},
      {GgmlType::IQ2_XXS, 512},   {GgmlType::IQ2_XS, 512},   {GgmlType::IQ3_XXS, 512}, {GgmlType::IQ1_S, 256},
      {GgmlType::IQ4_NL, 96},     {GgmlType::IQ3_S, 256},    {GgmlType::IQ2_S, 512},   {GgmlType::IQ4_XS, 512},
      {GgmlType::IQ1_M, 256},
  };
  // Eleven vectors is not a multiple of 4 or 8, so the multi-vector kernels meet both full groups
  // and leftover single vectors (see the split test below).
  constexpr int kRows = 5, kCount = 11;
  for (const Case& c : cases) {
    // The seed depends on the type, so each type gets its own random rows.
    const auto data = random_weight_rows(c.type, kRows, c.width, 40 + static_cast<int>(c.type));
    std::vector<float> x(static_cast<size_t>(kCount) * c.width);
    for (int j = 0; j < kCount; ++j) {
      const auto v = random_vector(c.width, 7 + j);
      // Vector j takes x[j·width, (j+1)·width), the packed layout that bailing_matmul_rows_kernel
      // reads with its count and width.
      std::copy(v.begin(), v.begin() + c.width, x.begin() + static_cast<size_t>(j) * c.width);
    }
    const uint64_t row_bytes = tv2::bailing_row_bytes(c.type, c.width);
    std::vector<std::vector<float>> decoded(kRows, std::vector<float>(c.width));
    // The reference is built from the dequantized weights, so quantization error stays out of the
    // comparison and only the kernels' float rounding is measured.
    for (int r = 0; r < kRows; ++r) tv2::bailing_dequantize_row(data.data() + r * row_bytes, c.type, c.width, decoded[r].data());
    for (const tv2::BailingRowKernel& k : runnable_kernels(c.type, c.width)) {
      std::vector<float> product(static_cast<size_t>(kCount) * kRows);
      // The output is vector-major: product[j·kRows + r] is vector j against row r, which is how
      // the loop below reads it.
      tv2::bailing_matmul_rows_kernel(k, data.data(), x.data(), kCount, c.width, kRows, product.data());
      std::vector<float> single(kRows);
      // The single-vector product uses vector 0 only, so it is checked only when j is 0.
      tv2::bailing_matvec_kernel(k, data.data(), x.data(), c.width, kRows, single.data());
      for (int j = 0; j < kCount; ++j) {
        const float* xj = x.data() + static_cast<size_t>(j) * c.width;
        for (int r = 0; r < kRows; ++r) {
          double exact = 0.0;
          for (int i = 0; i < c.width; ++i) exact += static_cast<double>(decoded[r][i]) * xj[i];
          // The bound is taken from the dequantized row and this vector, the same terms as the
          // exact sum.
          const double bound = dot_bound(decoded[r], xj, c.width);
          EXPECT_NEAR(product[static_cast<size_t>(j) * kRows + r], exact, bound)
              << name_of(c.type) << " kind " << k.kind << " vector " << j << " row " << r;
          if (j == 0) {
            EXPECT_NEAR(single[r], exact, bound) << name_of(c.type) << " kind " << k.kind;
          }
        }
      }
    }
  }
}

// bailing_block_groups splits a vector count into the sizes handed to one kernel call each. Kind 2
// takes a group of 8 and then single vectors (11 → 8,1,1,1). Kind 1 takes groups of 4 (11 →
// 4,4,1,1,1). With 7, kind 2 has no full 8 and takes a 4 (7 → 4,1,1,1).
TEST(BailingWeightRows, ElevenRowBlockSplit) {
  // The kernels are built by hand, so the split is checked on any CPU; only the product checks
  // below need the matching features.
  const tv2::BailingRowKernel k2{2, GgmlType::Q6_K, tv2::bailing_row_bytes(GgmlType::Q6_K, 512)};
  const tv2::BailingRowKernel k1{1, GgmlType::Q6_K, k2.row_bytes};
  EXPECT_EQ(tv2::bailing_block_groups(k2, 11), (std::vector<int>{8, 1, 1, 1}));
  EXPECT_EQ(tv2::bailing_block_groups(k1, 11), (std::vector<int>{4, 4, 1, 1, 1}));
  EXPECT_EQ(tv2::bailing_block_groups(k2, 7), (std::vector<int>{4, 1, 1, 1}));
  // Types without a multi-vector kernel go one row at a time.
  EXPECT_EQ(tv2::bailing_block_groups({1, GgmlType::IQ2_XS, 148}, 5), (std::vector<int>(5, 1)));

  // The product takes exactly those kernels' results.
  const uint32_t f = tembrisol_cpu_features();
  const int n = 512, rows = 3, count = 11;
  const auto data = random_weight_rows(GgmlType::Q6_K, rows, n, 5);
  std::vector<float> x(static_cast<size_t>(count) * n);
  // Sine inputs make the vectors deterministic and different from one another, so a result taken
  // from the wrong vector would not match.
  for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i));
  // The x8 and x4 kernels take an array of vector pointers, so the packed x is viewed as eleven
  // separate vectors.
  const float* vectors[11];
  for (int j = 0; j < count; ++j) vectors[j] = x.data() + static_cast<size_t>(j) * n;
  // EXPECT_EQ, not EXPECT_NEAR: vectors 0 to 7 must be bit for bit the x8 kernel's result and 8 to
  // 10 the single kernel's, so the product follows the 8,1,1,1 split exactly.
  if (f & tv2::kCpuAvx512) {
    std::vector<float> out(static_cast<size_t>(count) * rows);
    tv2::bailing_matmul_rows_kernel(k2, data.data(), x.data(), count, n, rows, out.data());
    for (int r = 0; r < rows; ++r) {
      float eight[8];
      tv2::row_dot_x8_avx512(data.data(), GgmlType::Q6_K, vectors, n, r, eight);
      for (int j = 0; j < 8; ++j) EXPECT_EQ(out[static_cast<size_t>(j) * rows + r], eight[j]);
      for (int j = 8; j < count; ++j) {
        EXPECT_EQ(out[static_cast<size_t>(j) * rows + r], tv2::row_dot_avx512(data.data(), GgmlType::Q6_K, vectors[j], n, r));
      }
    }
  }
  // The AVX2 form must give two x4 calls at vectors 0 and 4, then single calls for 8 to 10, bit
  // for bit.
  if (f & tv2::kCpuAvx2) {
    std::vector<float> out(static_cast<size_t>(count) * rows);
    tv2::bailing_matmul_rows_kernel(k1, data.data(), x.data(), count, n, rows, out.data());
    for (int r = 0; r < rows; ++r) {
      for (int base : {0, 4}) {
        float four[4];
        tv2::row_dot_x4_avx2(data.data(), GgmlType::Q6_K, vectors + base, n, r, four);
        for (int j = 0; j < 4; ++j) EXPECT_EQ(out[static_cast<size_t>(base + j) * rows + r], four[j]);
      }
      for (int j = 8; j < count; ++j) {
        EXPECT_EQ(out[static_cast<size_t>(j) * rows + r], tv2::row_dot_avx2(data.data(), GgmlType::Q6_K, vectors[j], n, r));
      }
    }
  }
}

// The mean square of {1, -2, 3, -4} is (1+4+9+16)/4 = 7.5, so each output is x·gain/√(7.5+ε); e.g.
// out[1] = -2 × 0.5 / √7.5 ≈ -0.365.
TEST(BailingWeightRows, RmsNorm) {
  const float x[4] = {1.0f, -2.0f, 3.0f, -4.0f};
  const float gain[4] = {1.0f, 0.5f, 2.0f, 1.0f};
  const float inverse = 1.0f / std::sqrt(7.5f + 1e-6f);
  float out[4];
  tv2::bailing_rms_norm_host(x, gain, 4, 1e-6f, out);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], inverse * x[i] * gain[i]);
  // A null gain means no gain, just the scaled input.
  tv2::bailing_rms_norm_host(x, nullptr, 4, 1e-6f, out);
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(out[i], inverse * x[i]);
  float untouched[2] = {7.0f, 8.0f};
  // A length of 0 must write nothing, so the guard values stay as they were.
  tv2::bailing_rms_norm_host(x, nullptr, 0, 1e-6f, untouched);
  EXPECT_EQ(untouched[0], 7.0f);
  float in_place[4] = {1.0f, -2.0f, 3.0f, -4.0f};
  // Output may be the input itself. Element 3 still gets the 7.5 scale, so the scale must be
  // computed from the whole row before any element is overwritten.
  tv2::bailing_rms_norm_host(in_place, nullptr, 4, 1e-6f, in_place);
  EXPECT_FLOAT_EQ(in_place[3], inverse * -4.0f);
}
