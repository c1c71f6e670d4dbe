// Float-activation weight kernels run as emulated corpus entries against the
// host decoders, the dot accumulated in double. Tolerances: each output is a
// float sum of up to input_size products, so it may differ from the exact dot
// by a few float roundings of the sum of |terms|; one wrongly decoded weight
// moves it by about 1/input_size of that sum, far beyond the bound.
#include <gtest/gtest.h>

#include <string>

#include "weight_kernels_util.h"

namespace {

using namespace weight_test;

constexpr double kTolerance = 2e-5;

// Reference outputs of `tokens` vectors against every row.
std::vector<RefDot> reference(const std::vector<float>& w, int rows, int n, const std::vector<float>& x,
                              int tokens) {
  std::vector<RefDot> out;
  std::vector<double> xd(n);
  for (int t = 0; t < tokens; ++t) {
    for (int i = 0; i < n; ++i) xd[i] = x[static_cast<std::size_t>(t) * n + i];
    for (int r = 0; r < rows; ++r) out.push_back(reference_dot(w, r, n, xd.data()));
  }
  return out;
}

void expect_outputs(const std::vector<float>& got, const std::vector<RefDot>& want, const std::string& what) {
  ASSERT_GE(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_NEAR(got[i], want[i].value, kTolerance * want[i].magnitude + 1e-7) << what << " output " << i;
  }
}

struct MatvecCase {
  const char* kernel;
  GgmlType type;
  int n;
  bool warp;
};

TEST(FloatMatvecKernels, EveryTypeMatchesTheHostDecode) {
  // 37 rows: not a multiple of 8, so the last warp block is partial. 320 is
  // not whole super-blocks: rows start inside a block (element addressing).
  const int rows = 37;
  const MatvecCase cases[] = {
      {"q2k_matvec_transposed", GgmlType::Q2_K, 512, false},  {"q2k_matvec_transposed", GgmlType::Q2_K, 320, false},
      {"q3k_matvec_transposed", GgmlType::Q3_K, 512, false},  {"q4k_matvec_transposed", GgmlType::Q4_K, 320, false},
      {"q5k_matvec_transposed", GgmlType::Q5_K, 512, false},  {"q6k_matvec_transposed", GgmlType::Q6_K, 320, false},
      {"q2k_matvec_transposed_warp", GgmlType::Q2_K, 320, true}, {"q3k_matvec_transposed_warp", GgmlType::Q3_K, 512, true},
      {"q4k_matvec_transposed_warp", GgmlType::Q4_K, 512, true}, {"q40_matvec_transposed_warp", GgmlType::Q4_0, 352, true},
      {"q5k_matvec_transposed_warp", GgmlType::Q5_K, 768, true}, {"q6k_matvec_transposed_warp", GgmlType::Q6_K, 768, true},
      {"q6k_matvec_transposed_warp", GgmlType::Q6_K, 320, true}, {"q8_matvec_transposed", GgmlType::Q8_0, 512, false},
      {"q8_matvec_transposed_warp", GgmlType::Q8_0, 352, true},
  };
  for (const MatvecCase& c : cases) {
    const std::int64_t elements = static_cast<std::int64_t>(rows) * c.n;
    const Bytes m = random_matrix(c.type, elements, 21);
    const std::vector<float> w = host_decode(c.type, m, elements);
    const std::vector<float> x = random_vector(c.n, 22);
    std::vector<float> out(rows + 8, 123.0f);
    const unsigned char* p = m.get();
    const float* v = x.data();
    float* o = out.data();
    int n = c.n, size = rows;
    void* args[] = {&p, &v, &o, &n, &size};
    const unsigned grid = c.warp ? (rows + 7) / 8 : rows;
    ASSERT_EQ(launch_corpus(c.kernel, grid, 1, 256, args), 0) << c.kernel;
    expect_outputs(out, reference(w, rows, c.n, x, 1), std::string(c.kernel) + " n=" + std::to_string(c.n));
    for (int i = rows; i < rows + 8; ++i) EXPECT_EQ(out[i], 123.0f) << c.kernel;  // nothing past the end
  }
}

TEST(FloatMatvecKernels, FourTokenRowsWriteOnlyLiveTokens) {
  // rows = 5: the second tile has one live token; slots 1..3 are reduced, not written.
  const int outputs = 19, tokens = 5;
  const MatvecCase cases[] = {
      {"q2k_matmul_rows", GgmlType::Q2_K, 512, false}, {"q3k_matmul_rows", GgmlType::Q3_K, 320, false},
      {"q4k_matmul_rows", GgmlType::Q4_K, 512, false}, {"q5k_matmul_rows", GgmlType::Q5_K, 320, false},
      {"q6k_matmul_rows", GgmlType::Q6_K, 512, false}, {"q40_matmul_rows", GgmlType::Q4_0, 288, false},
      {"q20_matmul_rows", GgmlType::Q2_0, 640, false},
  };
  for (const MatvecCase& c : cases) {
    const std::int64_t elements = static_cast<std::int64_t>(outputs) * c.n;
    const Bytes m = random_matrix(c.type, elements, 23);
    const std::vector<float> w = host_decode(c.type, m, elements);
    const std::vector<float> x = random_vector(static_cast<std::size_t>(tokens) * c.n, 24);
    std::vector<float> out((tokens + 3) * outputs, 123.0f);
    const unsigned char* p = m.get();
    const float* v = x.data();
    float* o = out.data();
    int n = c.n, size = outputs, r = tokens;
    void* args[] = {&p, &v, &o, &n, &size, &r};
    ASSERT_EQ(launch_corpus(c.kernel, outputs, (tokens + 3) / 4, 256, args), 0) << c.kernel;
    expect_outputs(out, reference(w, outputs, c.n, x, tokens), c.kernel);
    for (std::size_t i = static_cast<std::size_t>(tokens) * outputs; i < out.size(); ++i) {
      EXPECT_EQ(out[i], 123.0f) << c.kernel;
    }
  }
}

TEST(FloatMatvecKernels, Bf16FormsAgreeAlignedOrNot) {
  const int rows = 21;
  for (int n : {512, 300}) {  // 300: not a multiple of 8, so the element path
    const std::int64_t elements = static_cast<std::int64_t>(rows) * n;
    const Bytes m = random_matrix(GgmlType::BF16, elements, 25);
    const std::vector<float> w = host_decode(GgmlType::BF16, m, elements);
    const int tokens = 9;
    const std::vector<float> x = random_vector(static_cast<std::size_t>(tokens) * n + 1, 26);
    const std::vector<RefDot> want = reference(w, rows, n, x, tokens);
    const unsigned short* weights = reinterpret_cast<const unsigned short*>(m.get());
    int rr = rows, cc = n;
    for (const char* kernel : {"bf16_matvec", "bf16_matvec_warp"}) {
      // Aligned vector, then the same values one float off alignment.
      Bytes shifted((n + 1) * 4);
      std::memcpy(shifted.get() + 4, x.data(), n * 4);
      for (const float* v : {x.data(), reinterpret_cast<const float*>(shifted.get() + 4)}) {
        std::vector<float> out(rows + 8, 123.0f);
        float* o = out.data();
        void* args[] = {&weights, &v, &o, &rr, &cc};
        const bool warp = std::string(kernel) == "bf16_matvec_warp";
        ASSERT_EQ(launch_corpus(kernel, warp ? (rows + 7) / 8 : rows, 1, 256, args), 0);
        expect_outputs(out, std::vector<RefDot>(want.begin(), want.begin() + rows), kernel);
        EXPECT_EQ(out[rows], 123.0f);
      }
    }
    // Token forms: bf16_matmul_rows (input_size, output_size, rows) and
    // bf16_matmul (rows, columns, tokens), grid (rows, tokens); the small
    // form does up to eight tokens and nothing for nine.
    for (const char* kernel : {"bf16_matmul_rows", "bf16_matmul"}) {
      std::vector<float> out(tokens * rows, 123.0f);
      const float* v = x.data();
      float* o = out.data();
      int a = n, b = rows, t = tokens;
      int c0 = rows, c1 = n;
      void* rows_args[] = {&weights, &v, &o, &a, &b, &t};
      void* mm_args[] = {&weights, &v, &o, &c0, &c1, &t};
      const bool is_rows = std::string(kernel) == "bf16_matmul_rows";
      ASSERT_EQ(launch_corpus(kernel, rows, tokens, 256, is_rows ? rows_args : mm_args), 0);
      expect_outputs(out, want, kernel);
    }
    for (int t : {8, 9}) {
      std::vector<float> out(tokens * rows, 123.0f);
      const float* v = x.data();
      float* o = out.data();
      int a = rows, b = n, tt = t;
      void* args[] = {&weights, &v, &o, &a, &b, &tt};
      ASSERT_EQ(launch_corpus("bf16_matmul_small", rows, 1, 256, args), 0);
      if (t == 8) {
        expect_outputs(out, std::vector<RefDot>(want.begin(), want.begin() + 8 * rows), "bf16_matmul_small");
      } else {
        for (float f : out) EXPECT_EQ(f, 123.0f);
      }
    }
  }
}

}  // namespace
