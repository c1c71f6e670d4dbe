// The MMQ kernels of the K-quants and Q8_0 as emulated corpus entries: every
// instance against the host decode times the dequantized activations in
// double and against the dp4a tiled or multi-row kernel of its format, with
// partial row and token tiles, a grid larger than needed, and input widths
// that are not whole super-blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>

#include "mmq_test_util.h"
#include "quant/weight_type_kernels.h"

namespace {

using namespace weight_test;

// Group values are exact integer dots times float scales; the float fold and
// the float sum over groups round.
constexpr double kTolerance = 1e-5;

struct MmqCase {
  GgmlType type;
  const char* mmq;
  const char* tiled;  // null: compare with the multi-row kernel (8 tokens per launch)
  const char* rows;
};
const MmqCase kCases[] = {
    {GgmlType::Q3_K, "q3k_q8_mmq", "q3k_q8_matmul_tiled", "q3k_q8_matvec_transposed_rows"},
    {GgmlType::Q6_K, "q6k_q8_mmq", "q6k_q8_matmul_tiled", "q6k_q8_matvec_transposed_rows"},
    {GgmlType::Q8_0, "q80_q8_mmq", "q80_q8_matmul_tiled", "q80_q8_matvec_transposed_rows"},
    {GgmlType::Q2_K, "q2k_q8_mmq", nullptr, "q2k_q8_matvec_transposed_rows"},
    {GgmlType::Q4_K, "q4k_q8_mmq", nullptr, "q4k_q8_matvec_transposed_rows"},
    {GgmlType::Q5_K, "q5k_q8_mmq", nullptr, "q5k_q8_matvec_transposed_rows"},
};

// The dp4a kernels of the format over all tokens: the tiled kernel 32
// tokens per launch, else the multi-row kernel 8 at a time.
std::vector<float> run_dp4a(const MmqCase& c, const Bytes& m, const Q8Rows& q, int tokens, int outputs) {
  std::vector<float> out(static_cast<std::size_t>(tokens) * outputs, 0.0f);
  const int chunk = c.tiled != nullptr ? 32 : 8;
  for (int first = 0; first < tokens; first += chunk) {
    const unsigned char* p = m.get();
    const signed char* v = q.row_codes(first);
    const std::uint16_t* s = q.row_scales(first);
    float* o = out.data() + static_cast<std::size_t>(first) * outputs;
    int n = q.n, size = outputs, rows = std::min(chunk, tokens - first), stride = q.scale_stride;
    void* args[] = {&p, &v, &s, &o, &n, &size, &rows, &stride};
    if (c.tiled != nullptr) {
      EXPECT_EQ(launch_corpus(c.tiled, ceil_div(outputs, 16), 1, 256, args), 0);
    } else {
      EXPECT_EQ(launch_corpus(c.rows, outputs, 1, 128, args), 0);
    }
  }
  return out;
}

// One super-block per row (K steps at groups 0 and 4) with 200 rows, a
// partial last row tile (rows 128..199 at 128 rows a tile), and 130 tokens, a
// partial last token tile (2 tokens of the second 128-token tile, or of the
// third 64-token tile); one grid row more than needed writes nothing. Then
// two super-blocks (four K steps, the double buffer reused) on one small
// tile. The dp4a kernels are compared on the first 40 tokens.
TEST(MmqKernels, EveryInstanceMatchesTheReferenceAndTheDp4aKernels) {
  for (const auto& [n, outputs, tokens] : {std::tuple{256, 200, 130}, std::tuple{512, 20, 9}}) {
    Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * n, 51, 1.5f), n, tokens);
    poison_scale_padding(q);
    for (const MmqCase& c : kCases) {
      const std::int64_t elements = static_cast<std::int64_t>(outputs) * n;
      const Bytes m = random_matrix(c.type, elements, 52);
      const std::vector<float> w = host_decode(c.type, m, elements);
      const std::string what = std::string(c.mmq) + " n=" + std::to_string(n);
      const std::vector<float> got = run_mmq(corpus_mmq(c.mmq), m.get(), q, 0, tokens, outputs, 8, 1);
      const int compared = std::min(tokens, 40);
      const std::vector<float> dp4a = run_dp4a(c, m, q, compared, outputs);
      for (int t = 0; t < tokens; ++t) {
        for (int r = 0; r < outputs; ++r) {
          const RefDot ref = reference_row(w, r, n, q, t, n);
          const float value = got[static_cast<std::size_t>(t) * outputs + r];
          ASSERT_NEAR(value, ref.value, kTolerance * ref.magnitude + 1e-7) << what << " token " << t << " row " << r;
          if (t < compared) {
            ASSERT_NEAR(value, dp4a[static_cast<std::size_t>(t) * outputs + r], kTolerance * ref.magnitude + 1e-7)
                << what << " token " << t << " row " << r;
          }
        }
      }
      for (int i = 0; i < 8; ++i) EXPECT_EQ(got[static_cast<std::size_t>(tokens) * outputs + i], 123.0f) << what;
    }
  }
}

// 384 inputs: one whole super-block per row; values 256..383 take no part.
// 128 inputs: no whole block, no K step, and every in-range result is 0.0.
TEST(MmqKernels, InputWidthsCountWholeSuperBlocksOnly) {
  const int outputs = 40, tokens = 9;
  for (const MmqCase& c : kCases) {
    Q8Rows wide(random_vector(static_cast<std::size_t>(tokens) * 384, 53), 384, tokens);
    poison_scale_padding(wide);
    const Bytes m = random_matrix(c.type, static_cast<std::int64_t>(outputs) * 256, 54);
    const std::vector<float> w = host_decode(c.type, m, static_cast<std::int64_t>(outputs) * 256);
    const std::vector<float> got = run_mmq(corpus_mmq(c.mmq), m.get(), wide, 0, tokens, outputs);
    for (int t = 0; t < tokens; ++t) {
      for (int r = 0; r < outputs; ++r) {
        const RefDot ref = reference_row(w, r, 256, wide, t, 256);
        ASSERT_NEAR(got[t * outputs + r], ref.value, kTolerance * ref.magnitude + 1e-7) << c.mmq << " 384 wide";
      }
    }
    const Q8Rows narrow(random_vector(static_cast<std::size_t>(tokens) * 128, 55), 128, tokens);
    const std::vector<float> zeros = run_mmq(corpus_mmq(c.mmq), m.get(), narrow, 0, tokens, outputs);
    for (int i = 0; i < tokens * outputs; ++i) ASSERT_EQ(zeros[i], 0.0f) << c.mmq << " 128 wide, value " << i;
    EXPECT_EQ(zeros[tokens * outputs], 123.0f) << c.mmq;
  }
}

// A token whose activations are all zero (scales 1.0, codes 0) gets exactly
// 0.0, also from the formats with a minimum.
TEST(MmqKernels, ZeroActivationsGiveZeroResults) {
  const int n = 256, outputs = 33, tokens = 3;
  std::vector<float> x = random_vector(static_cast<std::size_t>(tokens) * n, 56);
  for (int i = 0; i < n; ++i) x[n + i] = 0.0f;
  const Q8Rows q(x, n, tokens);
  for (const MmqCase& c : kCases) {
    const Bytes m = random_matrix(c.type, static_cast<std::int64_t>(outputs) * n, 57);
    const std::vector<float> got = run_mmq(corpus_mmq(c.mmq), m.get(), q, 0, tokens, outputs);
    for (int r = 0; r < outputs; ++r) ASSERT_EQ(got[outputs + r], 0.0f) << c.mmq << " row " << r;
  }
}

// The runtimes launch prompt kernels by the kernel table's names: every tiled,
// MMQ and routed MMQ name of Q8_0 and the K-quants has a corpus kernel, the
// table's shape flags match the skeletons, and none of these formats has a
// tail kernel.
TEST(MmqKernels, KernelTableNamesHaveCorpusKernels) {
  for (int id : {8, 10, 11, 12, 13, 14}) {
    const tv::WeightTypeKernels* row = tv::weight_type_kernels(static_cast<GgmlType>(id));
    ASSERT_NE(row, nullptr) << id;
    ASSERT_NE(row->q8_mmq, nullptr) << id;
    EXPECT_NE(tv::find_emulated_kernel(row->q8_mmq), nullptr) << row->q8_mmq;
    EXPECT_EQ(tv::find_emulated_kernel((std::string(row->q8_mmq) + "_n").c_str()), nullptr) << row->q8_mmq;
    EXPECT_EQ(row->mmq_min_shape, id == 10 || id == 12 || id == 13 ? 1 : 0) << id;
    EXPECT_EQ(row->mmq_single_scale, id == 8 ? 1 : 0) << id;
    if (row->q8_matmul_tiled != nullptr) { EXPECT_NE(tv::find_emulated_kernel(row->q8_matmul_tiled), nullptr) << id; }
    if (row->matmul_kind == 2) { EXPECT_NE(tv::find_emulated_kernel(row->matmul), nullptr) << row->matmul; }
    const std::string routed = tv::routed_mmq_kernel_name(static_cast<GgmlType>(id), 256);
    if (id == 8) {
      EXPECT_TRUE(routed.empty());
    } else {
      EXPECT_NE(tv::find_emulated_kernel(routed.c_str()), nullptr) << routed;
    }
  }
}

}  // namespace
