// LM-head argmax kernels as emulated corpus entries: the winner word holds the
// order-preserving logit bits over the complemented row, so ties go to the
// lower row and the word is raised with one atomic maximum per block.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "weight_kernels_util.h"

namespace {

using namespace weight_test;

std::uint32_t winning_row(std::uint64_t word) { return ~static_cast<std::uint32_t>(word); }

float winning_logit(std::uint64_t word) {
  const auto ordered = static_cast<std::uint32_t>(word >> 32);
  const std::uint32_t bits = (ordered & 0x80000000u) ? (ordered ^ 0x80000000u) : ~ordered;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::uint64_t run_float_head(const char* kernel, const void* weights, const float* x, int n, int vocab,
                             std::uint64_t seed = 0, unsigned threads = 256) {
  std::uint64_t word = seed;
  const void* p = weights;
  std::uint64_t* wp = &word;
  int nn = n, size = vocab;
  void* args[] = {&p, &x, &wp, &nn, &size};
  EXPECT_EQ(launch_corpus(kernel, (vocab + 7) / 8, 1, threads, args), 0) << kernel;
  return word;
}

// The chosen row's exact logit is within the kernels' rounding of the best.
void expect_argmax(std::uint64_t word, const std::vector<RefDot>& logits, const std::string& what) {
  const std::uint32_t row = winning_row(word);
  ASSERT_LT(row, logits.size()) << what;
  double best = -1e300, slack = 0.0;
  for (const RefDot& d : logits) {
    if (d.value > best) best = d.value;
    slack = std::max(slack, 2e-5 * d.magnitude);
  }
  EXPECT_GE(logits[row].value, best - 2 * slack) << what << " row " << row;
  EXPECT_NEAR(winning_logit(word), logits[row].value, slack + 1e-7) << what;
}

TEST(LmHeadKernels, EveryTypePicksTheLargestLogit) {
  const int vocab = 45;  // not a multiple of 8
  struct Case {
    GgmlType type;
    const char* float_kernel;
    const char* q8_kernel;
  };
  const Case cases[] = {
      {GgmlType::F32, "f32_lm_head_argmax_warp", nullptr},
      {GgmlType::BF16, "bf16_lm_head_argmax_warp", nullptr},
      {GgmlType::Q8_0, "q8_lm_head_argmax_warp", "q80_q8_lm_head_argmax_warp"},
      {GgmlType::Q2_K, "q2k_lm_head_argmax_warp", "q2k_q8_lm_head_argmax_warp"},
      {GgmlType::Q3_K, "q3k_lm_head_argmax_warp", "q3k_q8_lm_head_argmax_warp"},
      {GgmlType::Q4_K, "q4k_lm_head_argmax_warp", "q4k_q8_lm_head_argmax_warp"},
      {GgmlType::Q5_K, "q5k_lm_head_argmax_warp", "q5k_q8_lm_head_argmax_warp"},
      {GgmlType::Q6_K, "q6k_lm_head_argmax_warp", "q6k_q8_lm_head_argmax_warp"},
  };
  const int n = 512;
  const std::vector<float> x = random_vector(n, 41);
  const Q8Rows q(x, n, 1);
  std::vector<double> xd(x.begin(), x.end()), xq(n);
  for (int i = 0; i < n; ++i) xq[i] = q.value(0, i);
  for (const Case& c : cases) {
    for (unsigned seed = 0; seed < 3; ++seed) {
      const std::int64_t elements = static_cast<std::int64_t>(vocab) * n;
      const Bytes m = random_matrix(c.type, elements, 42 + seed);
      const std::vector<float> w = host_decode(c.type, m, elements);
      std::vector<RefDot> logits, q8_logits;
      for (int r = 0; r < vocab; ++r) {
        logits.push_back(reference_dot(w, r, n, xd.data()));
        q8_logits.push_back(reference_dot(w, r, n, xq.data()));
      }
      expect_argmax(run_float_head(c.float_kernel, m.get(), x.data(), n, vocab), logits, c.float_kernel);
      if (c.q8_kernel == nullptr) continue;
      std::uint64_t word = 0;
      const unsigned char* p = m.get();
      const signed char* v = q.row_codes(0);
      const std::uint16_t* s = q.row_scales(0);
      std::uint64_t* wp = &word;
      int nn = n, size = vocab;
      void* args[] = {&p, &v, &s, &wp, &nn, &size};
      ASSERT_EQ(launch_corpus(c.q8_kernel, (vocab + 7) / 8, 1, 256, args), 0);
      expect_argmax(word, q8_logits, c.q8_kernel);
    }
  }
}

TEST(LmHeadKernels, TiesInfinitiesNegativesAndTheLastPartialBlock) {
  // An f32 head of width 1 with the vector {1}: each logit is the row's weight.
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> logits;
    std::uint32_t want;
  };
  std::vector<Case> cases;
  std::vector<float> tie(37, -5.0f);
  tie[30] = 2.5f;
  tie[11] = 2.5f;  // equal to row 30, in another block: the lower row wins
  cases.push_back({tie, 11});
  std::vector<float> negative(20);
  for (int i = 0; i < 20; ++i) negative[i] = -1.0f - static_cast<float>((i * 7) % 20);
  negative[13] = -0.25f;
  cases.push_back({negative, 13});
  std::vector<float> infinite(23, 1e30f);
  infinite[22] = inf;  // the only live warp of the last block
  infinite[3] = -inf;
  cases.push_back({infinite, 22});
  std::vector<float> last(9, 0.5f);
  last[8] = 0.75f;
  cases.push_back({last, 8});
  for (const Case& c : cases) {
    const float one = 1.0f;
    const std::uint64_t word =
        run_float_head("f32_lm_head_argmax_warp", c.logits.data(), &one, 1, static_cast<int>(c.logits.size()));
    EXPECT_EQ(winning_row(word), c.want);
    EXPECT_EQ(winning_logit(word), c.logits[c.want]);
    // A block wider than 256 threads folds every warp's slot and finds the same word.
    EXPECT_EQ(run_float_head("f32_lm_head_argmax_warp", c.logits.data(), &one, 1,
                             static_cast<int>(c.logits.size()), 0, 512),
              word);
  }
  // A second launch into the same word keeps the earlier, larger winner.
  const float one = 1.0f;
  const std::uint64_t first = run_float_head("f32_lm_head_argmax_warp", tie.data(), &one, 1, 37);
  const std::uint64_t again = run_float_head("f32_lm_head_argmax_warp", negative.data(), &one, 1, 20, first);
  EXPECT_EQ(again, first);
}

TEST(LmHeadKernels, ReduceFoldsWinnerWords) {
  const std::uint64_t words[] = {(0x80000000ull << 32) | (0xffffffffu - 5u), (0x90000000ull << 32) | (0xffffffffu - 9u),
                                 (0x90000000ull << 32) | (0xffffffffu - 2u), 0};
  for (int count : {1, 4}) {
    std::uint32_t row = 12345;
    const std::uint64_t* w = words;
    std::uint32_t* o = &row;
    int c = count;
    void* args[] = {&w, &o, &c};
    ASSERT_EQ(launch_corpus("q8_lm_head_argmax_reduce", 1, 1, 64, args), 0);
    EXPECT_EQ(row, count == 1 ? 5u : 2u);
  }
}

}  // namespace
