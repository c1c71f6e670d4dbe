// Host weight-row operations against element-reader references. The same
// program runs once per feature cap (see extra.cmake), so every dispatcher
// route is compared with the references on the routes this CPU allows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "quant/f32_dots.h"
#include "quant/row_kernels.h"
#include "quant/small_floats.h"
#include "quant/row_test_data.h"
#include "tembrisol.h"

namespace tv2 = tembrisol::v2;
using tembrisol::test::random_vector;
using tembrisol::test::random_weight_rows;
using tv2::GgmlType;

namespace {

// Value c of a row, from the element readers (or the format rule where the
// type has no reader).
float reference_value(GgmlType t, const uint8_t* row, int c) {
  switch (t) {
    case GgmlType::Q4_0: {
      const auto& b = reinterpret_cast<const tv2::BlockQ4_0*>(row)[c / 32];
      const int j = c % 32;
      const int q = j < 16 ? (b.qs[j] & 15) : (b.qs[j - 16] >> 4);
      return tv2::qwen_half_value(b.d) * static_cast<float>(q - 8);
    }
    case GgmlType::MXFP4: {
      const auto& b = reinterpret_cast<const tv2::BlockMXFP4*>(row)[c / 32];
      const int j = c % 32;
      const int q = j < 16 ? (b.qs[j] & 15) : (b.qs[j - 16] >> 4);
      return tv2::e8m0_half_scale(b.e) * static_cast<float>(tv2::kE2m1Doubled[q]);
    }
    case GgmlType::IQ1_S: return tv2::qwen_iq1s_value(row, c);
    default: return tv2::qwen_tensor_value(row, t, c);
  }
}

struct TypeCase {
  GgmlType type;
  int n;  // a width that exercises several blocks
};

const TypeCase kHostTypes[] = {
    {GgmlType::F32, 4 * 37},      {GgmlType::F16, 77},          {GgmlType::BF16, 83},
    {GgmlType::Q4_0, 32 * 9},     {GgmlType::Q8_0, 32 * 11},    {GgmlType::Q2_K, 256 * 3},
    {GgmlType::Q3_K, 256 * 3},    {GgmlType::Q4_K, 256 * 3},    {GgmlType::Q5_K, 256 * 3},
    {GgmlType::Q6_K, 256 * 3},    {GgmlType::IQ2_XXS, 256 * 3}, {GgmlType::IQ2_XS, 256 * 3},
    {GgmlType::IQ3_XXS, 256 * 3}, {GgmlType::IQ1_S, 256 * 3},   {GgmlType::IQ4_NL, 32 * 9},
    {GgmlType::IQ3_S, 256 * 3},   {GgmlType::IQ2_S, 256 * 3},   {GgmlType::IQ4_XS, 256 * 3},
    {GgmlType::IQ1_M, 256 * 3},   {GgmlType::MXFP4, 32 * 9},    {GgmlType::NVFP4, 64 * 7},
    {GgmlType::Q2_0, 64 * 7},
};

// Error bound of a float dot of n terms accumulated in any order.
double dot_tolerance(const std::vector<double>& products) {
  double abs_sum = 0.0;
  for (double p : products) abs_sum += std::fabs(p);
  return 2.0 * static_cast<double>(products.size() + 8) * std::ldexp(1.0, -24) * abs_sum + 1e-30;
}

std::string type_label(GgmlType t) { return tv2::ggml_type_name(t); }

}  // namespace

TEST(RowDispatch, DecodeEqualsElementReaders) {
  for (const TypeCase& tc : kHostTypes) {
    const int rows = 3;
    const auto data = random_weight_rows(tc.type, rows, tc.n, 11 + static_cast<int>(tc.type));
    for (uint64_t r = 0; r < rows; ++r) {
      std::vector<float> out(tc.n + 8, -99.0f);
      tv2::decode_row_f32(data.data(), tc.type, tc.n, r, out.data());
      const uint8_t* row = tv2::weight_row_address(data.data(), tc.type, tc.n, r);
      for (int c = 0; c < tc.n; ++c) {
        // Bit for bit, except the sign of a zero: Q2_0's fused decode gives +0
        // for code 1 where the reader's d * 0 keeps the sign of d.
        const float want = reference_value(tc.type, row, c);
        if (want == 0.0f && out[c] == 0.0f) continue;
        ASSERT_EQ(tv2::f32_bits(out[c]), tv2::f32_bits(want)) << type_label(tc.type) << " row " << r << " value " << c;
      }
      EXPECT_EQ(out[tc.n], -99.0f) << "wrote past the row";
    }
  }
}

// The Q4_K decoders form each weight as q * ds - dm with one rounding (the
// product is exact in f32); the element reader rounds the product and the
// difference apart. Scales of every f16 exponent (subnormal to the largest,
// either sign) and every 6-bit scale and minimum field keep them equal.
TEST(RowDispatch, Q4KDecodeKeepsTheReaderAcrossTheHalfRange) {
  constexpr int kBlocks = 64, kRows = 4, n = 256 * kBlocks;
  auto data = random_weight_rows(GgmlType::Q4_K, kRows, n, 99);
  std::mt19937 rng(7);
  for (size_t b = 0; b < data.size() / 144; ++b) {
    uint8_t* p = data.data() + 144 * b;
    const auto half_of_exponent = [&](int e) {
      return static_cast<uint16_t>(((rng() & 1) << 15) | (e << 10) | (rng() & 0x3FF));
    };
    tembrisol::test::put16(p, half_of_exponent(static_cast<int>(b % 31)));
    tembrisol::test::put16(p + 2, half_of_exponent(static_cast<int>((b * 7 + 3) % 31)));
    for (int i = 4; i < 16; ++i) p[i] = static_cast<uint8_t>(rng());
  }
  std::vector<float> out(n);
  for (uint64_t r = 0; r < kRows; ++r) {
    tv2::decode_row_f32(data.data(), GgmlType::Q4_K, n, r, out.data());
    const uint8_t* row = tv2::weight_row_address(data.data(), GgmlType::Q4_K, n, r);
    for (int c = 0; c < n; ++c)
      ASSERT_EQ(tv2::f32_bits(out[c]), tv2::f32_bits(reference_value(GgmlType::Q4_K, row, c))) << "row " << r
                                                                                               << " value " << c;
  }
}

TEST(RowDispatch, RowDotMatchesDoubleReference) {
  for (const TypeCase& tc : kHostTypes) {
    const int rows = 3;
    const auto data = random_weight_rows(tc.type, rows, tc.n, 21 + static_cast<int>(tc.type));
    const auto x = random_vector(tc.n, 5);
    for (uint64_t r = 0; r < rows; ++r) {
      const uint8_t* row = tv2::weight_row_address(data.data(), tc.type, tc.n, r);
      std::vector<double> products;
      double exact = 0.0;
      for (int c = 0; c < tc.n; ++c) {
        products.push_back(static_cast<double>(reference_value(tc.type, row, c)) * x[c]);
        exact += products.back();
      }
      const double tol = dot_tolerance(products);
      EXPECT_NEAR(tv2::weight_row_dot(data.data(), tc.type, x.data(), tc.n, r), exact, tol) << type_label(tc.type);
      EXPECT_NEAR(tv2::weight_row_dot_scalar(data.data(), tc.type, x.data(), tc.n, r), exact, tol)
          << type_label(tc.type);
    }
  }
}

TEST(RowDispatch, UnsupportedTypesThrowAndMarkTheMask) {
  uint8_t block[256] = {};
  float out[64];
  const float x[64] = {};
  for (int id : {3, 6, 7, 9, 15, 4}) {
    const auto t = static_cast<GgmlType>(id);
    const std::string want = "unsupported native CPU expert quantization: " + std::to_string(id);
    try {
      tv2::decode_row_f32(block, t, 32, 0, out);
      ADD_FAILURE() << id;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(want, e.what());
    }
    EXPECT_TRUE(tv2::scalar_decode_type_mask.load() & (uint64_t{1} << id)) << id;
    try {
      tv2::weight_row_dot(block, t, x, 32, 0);
      ADD_FAILURE() << id;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(want, e.what());
    }
  }
}

TEST(RowDispatch, PartialBlocksAndNarrowRows) {
  // An MXFP4 row narrower than a block dots to zero; Q2_0 at n = 100 uses one block.
  const auto mx = random_weight_rows(GgmlType::MXFP4, 1, 32, 3);
  const auto x = random_vector(128, 9);
  EXPECT_EQ(tv2::weight_row_dot(mx.data(), GgmlType::MXFP4, x.data(), 31, 0), 0.0f);
  const auto q2 = random_weight_rows(GgmlType::Q2_0, 2, 128, 4);
  const float one_block = tv2::weight_row_dot(q2.data(), GgmlType::Q2_0, x.data(), 64, 1);
  EXPECT_NEAR(tv2::weight_row_dot(q2.data(), GgmlType::Q2_0, x.data(), 100, 1), one_block,
              1e-5f * (1.0f + std::fabs(one_block)));
  // The scalar decode of a row with a partial block writes zeros for the tail.
  const auto q4 = random_weight_rows(GgmlType::Q4_K, 2, 512, 6);
  std::vector<float> out(300, -1.0f);
  tv2::decode_row_scalar(q4.data(), GgmlType::Q4_K, 300, 1, out.data());
  EXPECT_EQ(out[0], tv2::qwen_q4k_value(q4.data() + 144, 0));
  for (int c = 256; c < 300; ++c) EXPECT_EQ(out[c], 0.0f);
}

TEST(RowDispatch, MultiVectorRowAndPairFormsEqualSingleDots) {
  const GgmlType types[] = {GgmlType::Q8_0,   GgmlType::Q4_K,    GgmlType::Q5_K,  GgmlType::Q6_K,
                            GgmlType::IQ2_XS, GgmlType::IQ3_XXS, GgmlType::IQ3_S, GgmlType::IQ4_XS,
                            GgmlType::NVFP4,  GgmlType::F16,     GgmlType::Q2_K,  GgmlType::IQ4_NL};
  const int n = 512;
  std::vector<std::vector<float>> xs;
  for (int k = 0; k < 8; ++k) xs.push_back(random_vector(n, 100 + k));
  const float* xp[8];
  for (int k = 0; k < 8; ++k) xp[k] = xs[k].data();
  for (GgmlType t : types) {
    const auto a = random_weight_rows(t, 6, n, 40 + static_cast<int>(t));
    const auto b = random_weight_rows(t, 6, n, 60 + static_cast<int>(t));
    for (uint64_t r : {0u, 5u}) {
      float single[8];
      double tol[8];
      for (int k = 0; k < 8; ++k) {
        single[k] = tv2::weight_row_dot(a.data(), t, xp[k], n, r);
        tol[k] = 1e-5 * (1.0 + std::fabs(single[k])) * 8;
      }
      float o2[2], o4[4], o8[8];
      tv2::weight_row_dot_x2(a.data(), t, xp[0], xp[1], n, r, &o2[0], &o2[1]);
      tv2::weight_row_dot_x4(a.data(), t, xp, n, r, o4);
      tv2::weight_row_dot_x8(a.data(), t, xp, n, r, o8);
      for (int k = 0; k < 2; ++k) EXPECT_NEAR(o2[k], single[k], tol[k]) << type_label(t) << " x2 " << k;
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(o4[k], single[k], tol[k]) << type_label(t) << " x4 " << k;
      for (int k = 0; k < 8; ++k) EXPECT_NEAR(o8[k], single[k], tol[k]) << type_label(t) << " x8 " << k;
      float g, u;
      tv2::weight_row_pair_dot(a.data(), b.data(), t, xp[2], n, r, &g, &u);
      EXPECT_NEAR(g, tv2::weight_row_dot(a.data(), t, xp[2], n, r), tol[2]) << type_label(t) << " pair gate";
      const float u1 = tv2::weight_row_dot(b.data(), t, xp[2], n, r);
      EXPECT_NEAR(u, u1, 1e-5 * (1.0 + std::fabs(u1)) * 8) << type_label(t) << " pair up";
    }
    // Rows anywhere (two matrices, rows out of order) and consecutive rows
    // give each row's single-row dot to the bit (the host paths that take
    // them promise the bits of one row at a time).
    {
      const uint8_t* rows[4] = {tv2::weight_row_address(b.data(), t, n, 2), tv2::weight_row_address(a.data(), t, n, 0),
                                tv2::weight_row_address(a.data(), t, n, 3), tv2::weight_row_address(b.data(), t, n, 1)};
      for (int count : {1, 2, 4}) {
        float out[4];
        tv2::weight_rows_dot_at(rows, t, xp[3], n, count, out);
        for (int i = 0; i < count; ++i) {
          const float one = tv2::weight_row_dot(rows[i], t, xp[3], n, 0);
          EXPECT_EQ(std::memcmp(&out[i], &one, sizeof one), 0) << type_label(t) << " rows at " << count;
        }
      }
    }
    // Consecutive rows give each row's single-row dot to the bit (the host
    // paths that take them promise the bits of one row at a time).
    for (int count : {1, 3, 4, 5}) {
      std::vector<float> out(count);
      tv2::weight_rows_dot(a.data(), t, xp[1], n, 1, count, out.data());
      for (int i = 0; i < count; ++i) {
        const float one = tv2::weight_row_dot(a.data(), t, xp[1], n, 1 + i);
        EXPECT_EQ(std::memcmp(&out[i], &one, sizeof one), 0) << type_label(t) << " rows " << count << ": " << out[i]
                                                             << " against " << one;
      }
    }
  }
}

// Any number of vectors from any first one: eight at once, else fours, a
// pair and a single, each output in its vector's place.
TEST(RowDispatch, RowDotMultiCoversEveryCount) {
  const int n = 512;
  std::vector<std::vector<float>> xs;
  for (int k = 0; k < 12; ++k) xs.push_back(random_vector(n, 300 + k));
  const float* xp[12];
  for (int k = 0; k < 12; ++k) xp[k] = xs[k].data();
  for (GgmlType t : {GgmlType::Q8_0, GgmlType::Q4_K, GgmlType::IQ3_XXS, GgmlType::F32}) {
    const auto a = random_weight_rows(t, 3, n, 80 + static_cast<int>(t));
    for (int count = 1; count <= 9; ++count) {
      const int first = 12 - count;
      std::vector<float> out(count, NAN);
      tv2::weight_row_dot_multi(a.data(), t, xp, first, count, n, 2, out.data());
      for (int k = 0; k < count; ++k) {
        const float one = tv2::weight_row_dot(a.data(), t, xp[first + k], n, 2);
        EXPECT_NEAR(out[k], one, 1e-5 * (1.0 + std::fabs(one)) * 8) << type_label(t) << " count " << count << " at " << k;
      }
    }
  }
}

TEST(RowDispatch, F32RowsDotVectors) {
  for (int n : {64, 50, 96, 0}) {
    for (int m : {1, 3, 4, 6, 8}) {
      for (int k : {0, 1, 5, 7}) {
        const auto rows = random_vector(m * n + 1, 7);
        std::vector<std::vector<float>> vs;
        std::vector<const float*> vp;
        for (int j = 0; j < k; ++j) vs.push_back(random_vector(n, 200 + j));
        for (auto& v : vs) vp.push_back(v.data());
        std::vector<float> out(static_cast<size_t>(m) * k + 1, -7.0f);
        tv2::f32_rows_dot_vectors(rows.data(), m, vp.data(), k, n, out.data());
        for (int i = 0; i < m; ++i) {
          for (int j = 0; j < k; ++j) {
            double exact = 0.0, mag = 0.0;
            for (int c = 0; c < n; ++c) {
              exact += static_cast<double>(rows[i * n + c]) * vs[j][c];
              mag += std::fabs(static_cast<double>(rows[i * n + c]) * vs[j][c]);
            }
            EXPECT_NEAR(out[i * k + j], exact, 2.0 * (n + 8) * std::ldexp(1.0, -24) * mag + 1e-30)
                << "n " << n << " m " << m << " k " << k;
          }
        }
        EXPECT_EQ(out[static_cast<size_t>(m) * k], -7.0f) << "wrote past the output";
      }
    }
  }
}

// Double dots of floats with floats and with halves: the plain double loop
// but for the order of the additions (exactly it on the scalar level).
TEST(RowDispatch, F32DotDouble) {
  const bool scalar = (tv2::cpu_features() & (tv2::kCpuAvx2 | tv2::kCpuAvx512)) == 0;
  for (int64_t n : {0, 1, 7, 15, 16, 17, 33, 100, 257, 8192}) {
    const auto a = random_vector(static_cast<int>(n) + 1, 11), b = random_vector(static_cast<int>(n) + 1, 12);
    std::vector<uint16_t> h(static_cast<size_t>(n) + 1);
    for (int64_t i = 0; i <= n; ++i) h[static_cast<size_t>(i)] = tv2::f32_to_half_bits(b[static_cast<size_t>(i)] * 3.0f);
    double plain = 0.0, plain_half = 0.0, mag = 0.0, mag_half = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      const double p = static_cast<double>(a[i]) * b[i], q = static_cast<double>(a[i]) * tv2::qwen_half_value(h[i]);
      plain += p;
      plain_half += q;
      mag += std::fabs(p);
      mag_half += std::fabs(q);
    }
    const double got = tv2::f32_dot_double(a.data(), b.data(), n);
    const double got_half = tv2::f32_half_dot_double(a.data(), h.data(), n);
    if (scalar) {
      EXPECT_EQ(got, plain) << "n " << n;
      EXPECT_EQ(got_half, plain_half) << "n " << n;
    } else {
      EXPECT_NEAR(got, plain, 1e-15 * mag) << "n " << n;
      EXPECT_NEAR(got_half, plain_half, 1e-15 * mag_half) << "n " << n;
    }
  }
}

// Several rows' double dots: each row's result is its own f32_dot_double's
// to the bit, for one to four rows and widths with and without a tail.
TEST(RowDispatch, F32RowsDotDoubleKeepEachRowsDot) {
  for (int32_t count : {1, 2, 3, 4, 6}) {
    for (int64_t n : {0, 5, 16, 40, 8192}) {
      const auto b = random_vector(static_cast<int>(n) + 1, 31);
      std::vector<std::vector<float>> rows;
      std::vector<const float*> at;
      for (int32_t r = 0; r < count; ++r) rows.push_back(random_vector(static_cast<int>(n) + 1, 200 + r));
      for (const auto& row : rows) at.push_back(row.data());
      std::vector<double> got(static_cast<size_t>(count));
      tv2::f32_rows_dot_double(at.data(), count, b.data(), n, got.data());
      for (int32_t r = 0; r < count; ++r) {
        const double one = tv2::f32_dot_double(at[static_cast<size_t>(r)], b.data(), n);
        EXPECT_EQ(std::memcmp(&got[static_cast<size_t>(r)], &one, sizeof(double)), 0)
            << "count " << count << " n " << n << " row " << r;
      }
    }
  }
}

// Ordered float dots: every row's sum is the plain loop's to the bit (from
// its starting value), for row counts around the chain groups and any width.
TEST(RowDispatch, F32OrderedDotsKeepThePlainLoop) {
  for (int32_t count : {1, 3, 4, 5, 8, 9, 13, 16}) {
    for (int64_t n : {0, 1, 7, 33, 512}) {
      const auto x = random_vector(static_cast<int>(n) + 1, 21);
      std::vector<std::vector<float>> rows;
      std::vector<const float*> at;
      std::vector<float> sums, plain;
      for (int32_t r = 0; r < count; ++r) {
        rows.push_back(random_vector(static_cast<int>(n) + 1, 100 + r));
        const float start = 0.25f * static_cast<float>(r);
        sums.push_back(start);
        float sum = start;
        for (int64_t i = 0; i < n; ++i) sum += rows.back()[static_cast<size_t>(i)] * x[static_cast<size_t>(i)];
        plain.push_back(sum);
      }
      for (const auto& row : rows) at.push_back(row.data());
      tv2::f32_ordered_dots(at.data(), count, x.data(), n, sums.data());
      for (int32_t r = 0; r < count; ++r) {
        EXPECT_EQ(std::memcmp(&sums[static_cast<size_t>(r)], &plain[static_cast<size_t>(r)], sizeof(float)), 0)
            << "count " << count << " n " << n << " row " << r;
      }
    }
  }
}

TEST(RowDispatch, DoubleAccumulatingDots) {
  struct Case {
    GgmlType t;
    float (*fn)(const void*, const float*, uint64_t);
    int block;
  };
  const Case cases[] = {{GgmlType::Q4_K, tv2::q4k_row_dot_double, 256},
                        {GgmlType::Q5_K, tv2::q5k_row_dot_double, 256},
                        {GgmlType::Q6_K, tv2::q6k_row_dot_double, 256},
                        {GgmlType::Q8_0, tv2::q80_row_dot_double, 32}};
  for (const Case& c : cases) {
    const auto data = random_weight_rows(c.t, 1, 4 * c.block, 70 + static_cast<int>(c.t));
    const auto x = random_vector(4 * c.block, 3);
    // Whole blocks, and a width ending inside the last block (its tail is left out).
    for (int n : {4 * c.block, 3 * c.block + c.block / 2 + 3}) {
      double exact = 0.0, mag = 0.0;
      for (int i = 0; i < n; ++i) {
        const double p = static_cast<double>(reference_value(c.t, data.data(), i)) * x[i];
        exact += p;
        mag += std::fabs(p);
      }
      EXPECT_NEAR(c.fn(data.data(), x.data(), n), exact, 1e-6 * mag + 1e-30) << type_label(c.t) << " n " << n;
    }
  }
}
