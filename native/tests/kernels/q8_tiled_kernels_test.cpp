// The tiled prompt matmuls as emulated corpus entries: the dp4a tile kernels
// against the double reference and the multi-row kernel of their format, and
// the Q8_0 float-activation tile kernel against the reference and the
// one-token kernel, for batches of 1, 9, 32 and more tokens.
#include <gtest/gtest.h>

#include <string>

#include "mmq_test_util.h"

namespace {

using namespace weight_test;

constexpr double kTolerance = 1e-5;

struct TiledCase {
  GgmlType type;
  const char* tiled;
  const char* rows;
};
const TiledCase kCases[] = {
    {GgmlType::Q3_K, "q3k_q8_matmul_tiled", "q3k_q8_matvec_transposed_rows"},
    {GgmlType::Q6_K, "q6k_q8_matmul_tiled", "q6k_q8_matvec_transposed_rows"},
    {GgmlType::Q8_0, "q80_q8_matmul_tiled", "q80_q8_matvec_transposed_rows"},
};

// One launch of `rows` tokens (the kernel serves at most 32) into a buffer of
// `tokens` x outputs sentinels (123).
std::vector<float> run_tiled(const char* kernel, const Bytes& m, const Q8Rows& q, int rows, int tokens,
                             int outputs) {
  std::vector<float> out(static_cast<std::size_t>(tokens) * outputs, 123.0f);
  const unsigned char* p = m.get();
  const signed char* v = q.row_codes(0);
  const std::uint16_t* s = q.row_scales(0);
  float* o = out.data();
  int n = q.n, size = outputs, count = rows, stride = q.scale_stride;
  void* args[] = {&p, &v, &s, &o, &n, &size, &count, &stride};
  EXPECT_EQ(launch_corpus(kernel, ceil_div(outputs, 16), 1, 256, args), 0) << kernel;
  return out;
}

// 20 output rows: the second block holds rows 16..19 only. 1280 inputs: 40
// groups, so the second K tile has 8 groups and lanes 8..31 idle in it. 40
// tokens asked: only tokens 0..31 exist.
TEST(Q8TiledKernels, TileKernelsMatchTheReferenceAndTheRowsKernel) {
  const int n = 1280, outputs = 20, tokens = 40;
  Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * n, 91, 1.5f), n, tokens);
  poison_scale_padding(q);
  for (const TiledCase& c : kCases) {
    const std::int64_t elements = static_cast<std::int64_t>(outputs) * n;
    const Bytes m = random_matrix(c.type, elements, 92);
    const std::vector<float> w = host_decode(c.type, m, elements);
    // The multi-row kernel, 8 tokens per launch.
    std::vector<float> rows_out(static_cast<std::size_t>(tokens) * outputs);
    for (int first = 0; first < tokens; first += 8) {
      const unsigned char* p = m.get();
      const signed char* v = q.row_codes(first);
      const std::uint16_t* s = q.row_scales(first);
      float* o = rows_out.data() + static_cast<std::size_t>(first) * outputs;
      int nn = n, size = outputs, rows = 8, stride = q.scale_stride;
      void* args[] = {&p, &v, &s, &o, &nn, &size, &rows, &stride};
      ASSERT_EQ(launch_corpus(c.rows, outputs, 1, 128, args), 0);
    }
    for (int rows : {1, 9, 32, 40}) {
      const std::vector<float> got = run_tiled(c.tiled, m, q, rows, tokens, outputs);
      for (int t = 0; t < tokens; ++t) {
        for (int r = 0; r < outputs; ++r) {
          const float value = got[static_cast<std::size_t>(t) * outputs + r];
          if (t >= std::min(rows, 32)) {
            ASSERT_EQ(value, 123.0f) << c.tiled << " rows " << rows << " wrote token " << t;
            continue;
          }
          const RefDot ref = reference_row(w, r, n, q, t, n);
          ASSERT_NEAR(value, ref.value, kTolerance * ref.magnitude + 1e-7) << c.tiled << " token " << t << " row " << r;
          ASSERT_NEAR(value, rows_out[static_cast<std::size_t>(t) * outputs + r], kTolerance * ref.magnitude + 1e-7)
              << c.tiled << " token " << t << " row " << r;
        }
      }
    }
  }
}

// Below one super-block no tile runs and every valid result is 0.0.
TEST(Q8TiledKernels, NarrowInputsGiveZeros) {
  const int outputs = 17, tokens = 3;
  const Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * 128, 93), 128, tokens);
  for (const TiledCase& c : kCases) {
    const Bytes m = random_matrix(c.type, static_cast<std::int64_t>(outputs) * 256, 94);
    const std::vector<float> got = run_tiled(c.tiled, m, q, tokens, tokens, outputs);
    for (float value : got) ASSERT_EQ(value, 0.0f) << c.tiled;
  }
}

// Q8_0 on float activations: 40 rows (a partial second row block), 96 inputs
// (three K tiles), and 33 tokens in two token blocks, the second writing
// token 32 only.
TEST(Q8TiledKernels, FloatActivationTilesMatchTheOneTokenKernel) {
  const int n = 96, outputs = 40;
  const std::int64_t elements = static_cast<std::int64_t>(outputs) * n;
  const Bytes m = random_matrix(GgmlType::Q8_0, elements, 95);
  const std::vector<float> w = host_decode(GgmlType::Q8_0, m, elements);
  const std::vector<float> x = random_vector(static_cast<std::size_t>(33) * n, 96);
  for (int rows : {1, 9, 32, 33}) {
    std::vector<float> got(static_cast<std::size_t>(rows + 1) * outputs, 123.0f);
    const unsigned char* p = m.get();
    const float* in = x.data();
    float* o = got.data();
    int nn = n, size = outputs, count = rows;
    void* args[] = {&p, &in, &o, &nn, &size, &count};
    ASSERT_EQ(launch_corpus("q8_matmul_tiled", ceil_div(outputs, 32), ceil_div(rows, 32), 256, args), 0);
    for (int t = 0; t < rows; ++t) {
      std::vector<float> one(outputs);
      const float* v = x.data() + static_cast<std::size_t>(t) * n;
      float* oo = one.data();
      void* one_args[] = {&p, &v, &oo, &nn, &size};
      ASSERT_EQ(launch_corpus("q8_matvec_transposed_warp", ceil_div(outputs, 8), 1, 256, one_args), 0);
      const std::vector<double> xd(v, v + n);
      for (int r = 0; r < outputs; ++r) {
        const RefDot ref = reference_dot(w, r, n, xd.data());
        const float value = got[static_cast<std::size_t>(t) * outputs + r];
        ASSERT_NEAR(value, ref.value, 1e-6 * ref.magnitude + 1e-9) << "rows " << rows << " token " << t;
        ASSERT_NEAR(value, one[r], 1e-6 * ref.magnitude + 1e-9) << "rows " << rows << " token " << t;
      }
    }
    for (int r = 0; r < outputs; ++r) ASSERT_EQ(got[static_cast<std::size_t>(rows) * outputs + r], 123.0f);
  }
}

}  // namespace
