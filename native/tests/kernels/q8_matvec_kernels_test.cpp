// Q8-activation weight kernels as emulated corpus entries: against the host
// decode times the dequantized activations in double, and against each other
// (a token alone and in a batch sees the same group values, so with the same
// block width the outputs are identical).
#include <gtest/gtest.h>

#include <string>

#include "quant/weight_type_kernels.h"
#include "weight_kernels_util.h"

namespace {

using namespace weight_test;

// Group values are exact integer dots times exactly representable scales;
// only the float products and the float sum of the groups round.
constexpr double kTolerance = 1e-5;

struct Q8Case {
  GgmlType type;
  const char* matvec;
  const char* rows;
  int unit;  // bytes per 256 values
};
const Q8Case kCases[] = {
    {GgmlType::Q2_K, "q2k_q8_matvec_transposed_warp", "q2k_q8_matvec_transposed_rows", 84},
    {GgmlType::Q3_K, "q3k_q8_matvec_transposed_warp", "q3k_q8_matvec_transposed_rows", 110},
    {GgmlType::Q4_K, "q4k_q8_matvec_transposed_warp", "q4k_q8_matvec_transposed_rows", 144},
    {GgmlType::Q5_K, "q5k_q8_matvec_transposed_warp", "q5k_q8_matvec_transposed_rows", 176},
    {GgmlType::Q6_K, "q6k_q8_matvec_transposed_warp", "q6k_q8_matvec_transposed_rows", 210},
    {GgmlType::Q8_0, "q80_q8_matvec_transposed_warp", "q80_q8_matvec_transposed_rows", 272},
};

std::vector<float> run_matvec(const char* kernel, const Bytes& m, const Q8Rows& q, int token, int outputs,
                              unsigned threads) {
  std::vector<float> out(outputs + 4, 123.0f);
  const unsigned char* p = m.get();
  const signed char* v = q.row_codes(token);
  const std::uint16_t* s = q.row_scales(token);
  float* o = out.data();
  int n = q.n, size = outputs;
  void* args[] = {&p, &v, &s, &o, &n, &size};
  EXPECT_EQ(launch_corpus(kernel, outputs, 1, threads, args), 0) << kernel;
  return out;
}

TEST(Q8MatvecKernels, EveryTypeMatchesTheReferenceAloneAndInBatches) {
  const int outputs = 19, tokens = 8;
  for (int n : {256, 768}) {  // 768: three units, so odd rows of Q3_K/Q6_K are 2-byte aligned
    const Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * n, 31, 1.5f), n, tokens);
    for (const Q8Case& c : kCases) {
      const std::int64_t elements = static_cast<std::int64_t>(outputs) * n;
      const Bytes m = random_matrix(c.type, elements, 32);
      const std::vector<float> w = host_decode(c.type, m, elements);
      const std::string what = std::string(c.matvec) + " n=" + std::to_string(n);
      // Single token: every block width from one to four warps, the width the
      // runtimes choose, and a wider block (slots exist for every warp).
      for (unsigned threads : {32u, 64u, 128u, 256u, static_cast<unsigned>(tv::q8_matvec_block_size(n))}) {
        const std::vector<float> out = run_matvec(c.matvec, m, q, 0, outputs, threads);
        std::vector<double> x(n);
        for (int i = 0; i < n; ++i) x[i] = q.value(0, i);
        for (int r = 0; r < outputs; ++r) {
          const RefDot ref = reference_dot(w, r, n, x.data());
          EXPECT_NEAR(out[r], ref.value, kTolerance * ref.magnitude + 1e-7) << what << " threads " << threads << " row " << r;
        }
        EXPECT_EQ(out[outputs], 123.0f);
      }
      // Rows: 3 rows leave output rows 3..7 untouched; 8 rows fill them. Each
      // token equals the single-token kernel of the same width bit for bit.
      for (int live : {3, 8}) {
        std::vector<float> out(static_cast<std::size_t>(tokens) * outputs, 123.0f);
        const unsigned char* p = m.get();
        const signed char* v = q.row_codes(0);
        const std::uint16_t* s = q.row_scales(0);
        float* o = out.data();
        int nn = n, size = outputs, rows = live, stride = q.scale_stride;
        void* args[] = {&p, &v, &s, &o, &nn, &size, &rows, &stride};
        ASSERT_EQ(launch_corpus(c.rows, outputs, 1, 128, args), 0) << c.rows;
        for (int t = 0; t < tokens; ++t) {
          if (t >= live) {
            for (int r = 0; r < outputs; ++r) EXPECT_EQ(out[t * outputs + r], 123.0f) << c.rows << " token " << t;
            continue;
          }
          const std::vector<float> alone = run_matvec(c.matvec, m, q, t, outputs, 128);
          for (int r = 0; r < outputs; ++r) {
            EXPECT_EQ(out[t * outputs + r], alone[r]) << c.rows << " n=" << n << " token " << t << " row " << r;
          }
        }
      }
    }
  }
}

TEST(Q8MatvecKernels, RowsAboveTheCapComputeOnlyEight) {
  // A caller passing more than eight rows gets eight rows and nothing past them.
  const int n = 256, outputs = 5, tokens = 10;
  const Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * n, 33), n, tokens);
  const Bytes m = random_matrix(GgmlType::Q4_K, static_cast<std::int64_t>(outputs) * n, 34);
  std::vector<float> out(static_cast<std::size_t>(tokens) * outputs, 123.0f);
  const unsigned char* p = m.get();
  const signed char* v = q.row_codes(0);
  const std::uint16_t* s = q.row_scales(0);
  float* o = out.data();
  int nn = n, size = outputs, rows = tokens, stride = q.scale_stride;
  void* args[] = {&p, &v, &s, &o, &nn, &size, &rows, &stride};
  ASSERT_EQ(launch_corpus("q4k_q8_matvec_transposed_rows", outputs, 1, 128, args), 0);
  for (int r = 0; r < outputs; ++r) EXPECT_NE(out[7 * outputs + r], 123.0f);
  for (std::size_t i = 8 * outputs; i < out.size(); ++i) EXPECT_EQ(out[i], 123.0f);
}

TEST(Q8MatvecKernels, Q80PairTripleAndSwiglu) {
  const int n = 352, outputs = 13;  // 13: the second warp block is partial
  const std::int64_t elements = static_cast<std::int64_t>(outputs) * n;
  const Bytes gate = random_matrix(GgmlType::Q8_0, elements, 35);
  const Bytes up = random_matrix(GgmlType::Q8_0, elements, 36);
  const std::vector<float> wg = host_decode(GgmlType::Q8_0, gate, elements);
  const std::vector<float> wu = host_decode(GgmlType::Q8_0, up, elements);
  const std::vector<float> x = random_vector(3 * n, 37);
  std::vector<double> xd(3 * n);
  for (int i = 0; i < 3 * n; ++i) xd[i] = x[i];
  for (int count : {2, 3}) {
    std::vector<float> out(3 * outputs + 1, 123.0f);
    const unsigned char* p = gate.get();
    const float* v = x.data();
    float* o = out.data();
    int nn = n, size = outputs;
    void* args[] = {&p, &v, &o, &nn, &size};
    ASSERT_EQ(launch_corpus(count == 2 ? "q8_matvec_transposed_pair" : "q8_matvec_transposed_triple",
                            (outputs + 7) / 8, 1, 256, args), 0);
    for (int k = 0; k < count; ++k) {
      for (int r = 0; r < outputs; ++r) {
        const RefDot ref = reference_dot(wg, r, n, xd.data() + k * n);
        EXPECT_NEAR(out[k * outputs + r], ref.value, 2e-5 * ref.magnitude) << count << " token " << k;
      }
    }
    for (std::size_t i = static_cast<std::size_t>(count) * outputs; i < out.size(); ++i) EXPECT_EQ(out[i], 123.0f);
  }
  // SwiGLU: gate * sigmoid(gate) * up; a strongly negative gate stays finite.
  std::vector<float> x1(x.begin(), x.begin() + n);
  for (float scale : {1.0f, 4000.0f}) {
    std::vector<float> xs(n);
    for (int i = 0; i < n; ++i) xs[i] = x1[i] * scale;
    std::vector<float> out(outputs + 1, 123.0f);
    const unsigned char* g = gate.get();
    const unsigned char* u = up.get();
    const float* v = xs.data();
    float* o = out.data();
    int nn = n, size = outputs;
    void* args[] = {&g, &u, &v, &o, &nn, &size};
    ASSERT_EQ(launch_corpus("q8_swiglu_transposed_warp", (outputs + 7) / 8, 1, 256, args), 0);
    std::vector<double> xsd(xs.begin(), xs.end());
    for (int r = 0; r < outputs; ++r) {
      const RefDot a = reference_dot(wg, r, n, xsd.data());
      const RefDot b = reference_dot(wu, r, n, xsd.data());
      const double want = a.value / (1.0 + std::exp(-a.value)) * b.value;
      ASSERT_TRUE(std::isfinite(out[r]));
      const double slack = 2e-5 * (a.magnitude * std::fabs(b.value) + b.magnitude * std::fabs(a.value)) + 1e-6;
      EXPECT_NEAR(out[r], want, slack) << "scale " << scale << " row " << r;
    }
    EXPECT_EQ(out[outputs], 123.0f);
  }
}

}  // namespace

namespace {

// The runtimes launch the weight kernels by the names of the kernel table:
// every name of these families for the dense, K-quant and IQ types has a
// corpus kernel behind it.
TEST(WeightKernelTable, NamesOfTheseFamiliesHaveCorpusKernels) {
  for (int id : {0, 2, 8, 10, 11, 12, 13, 14, 30, 42, 16, 17, 18, 19, 20, 21, 22, 23, 29}) {
    const tv::WeightTypeKernels* row = tv::weight_type_kernels(static_cast<GgmlType>(id));
    if (row == nullptr) continue;
    const char* names[] = {row->q8_matvec_warp, row->q8_matvec_rows, row->lm_head_argmax, row->q8_lm_head_argmax,
                           row->matmul_kind == 3 || id == 30 ? row->matmul : nullptr};
    for (const char* name : names) {
      if (name != nullptr) {
        EXPECT_NE(tv::find_emulated_kernel(name), nullptr) << "type " << id << ": " << name;
      }
    }
  }
}

}  // namespace
