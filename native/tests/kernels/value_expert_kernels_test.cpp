// Value-expert (MoVA) kernels as emulated corpus entries: the SiLU-weighted
// expert sum added into the output, against the host decode in double, with
// empty and over-long route lists, repeated experts and the SiLU clamp.
#include <gtest/gtest.h>

#include <string>

#include "weight_kernels_util.h"

namespace {

using namespace weight_test;

constexpr double kTolerance = 2e-5;

// This pairs a kernel-name prefix with the quant type used to build and host-decode its matrices.
struct Instance {
  const char* prefix;
  GgmlType type;
};
const Instance kInstances[] = {
    {"q4k", GgmlType::Q4_K}, {"q5k", GgmlType::Q5_K}, {"q6k", GgmlType::Q6_K}, {"q8", GgmlType::Q8_0}};

// weight * silu(dot) of one expert row, with a bound on its float error.
struct Term {
  double value = 0.0, slack = 0.0;
};
// The dot runs in double over the host-decoded row. Its slack grows with the dot's magnitude and
// |weight|, giving 1.2 * kTolerance relative to that magnitude.
Term expert_term(const std::vector<float>& w, int row, int n, const float* x, float weight) {
  std::vector<double> xd(x, x + n);
  const RefDot dot = reference_dot(w, row, n, xd.data());
  return {weight * expert_silu_reference(dot.value), std::fabs(weight) * 1.2 * kTolerance * dot.magnitude};
}

TEST(ValueExpertKernels, DecodeAndRowsFormsAddTheWeightedSiluSum) {
  const int experts = 3, outputs = 7, n = 320, tokens = 3, top_k = 3;
  for (const Instance& c : kInstances) {
    const std::string what = c.prefix;
    std::vector<Bytes> data;
    std::vector<std::vector<float>> decoded;
    for (int e = 0; e < experts; ++e) {
      data.push_back(random_matrix(c.type, static_cast<std::int64_t>(outputs) * n, 71 + e));
      decoded.push_back(host_decode(c.type, data.back(), static_cast<std::int64_t>(outputs) * n));
    }
    // Decode form, launched twice: the second launch adds the sum again.
    {
      // Expert 1 is routed twice, so its term must be added twice, each time with its own weight.
      const std::vector<int> which = {1, 2, 1};  // expert 1 twice, each with its own weight
      const auto table = address_table({&data[1], &data[2], &data[1]});
      const std::vector<float> weights = {0.75f, -1.5f, 0.25f};
      const std::vector<float> x = random_vector(n, 74);
      const std::vector<float> base = random_vector(outputs, 75);
      std::vector<float> output(base);
      // One extra element past the outputs must keep 123.
      output.push_back(123.0f);
      const unsigned long long* p = table.data();
      const float* w = weights.data();
      const float* v = x.data();
      float* o = output.data();
      int in = n, out = outputs, count = experts;
      void* args[] = {&p, &w, &v, &o, &in, &out, &count};
      for (int pass = 1; pass <= 2; ++pass) {
        // The grid has one block per output row.
        ASSERT_EQ(launch_corpus((what + "_value_experts").c_str(), outputs, 1, 256, args), 0);
        for (int r = 0; r < outputs; ++r) {
          Term sum;
          for (int e = 0; e < experts; ++e) {
            const Term t = expert_term(decoded[which[e]], r, n, x.data(), weights[e]);
            sum.value += t.value;
            sum.slack += t.slack;
          }
          // The kernel adds into the output, so after pass 2 the expected value is base + 2 * sum,
          // with twice the slack.
          EXPECT_NEAR(output[r], base[r] + pass * sum.value, pass * sum.slack + 1e-6) << what << " pass " << pass;
        }
        EXPECT_EQ(output[outputs], 123.0f);
      }
    }
    // Rows form: token 0 claims five routes of three (only its own count),
    // token 1 none (its outputs keep their bits), token 2 two.
    {
      // Token 0's count of 5 exceeds top_k 3, so only three routes are used. Token 1 has none, and
      // token 2 uses two.
      const std::vector<int> counts = {5, 0, 2};
      // There are top_k route slots per token. Token 0 reads 0, 2, 1; token 1's slots are never
      // read; token 2 reads 2, 2.
      const std::vector<int> which = {0, 2, 1, 1, 0, 2, 2, 2, 0};
      std::vector<const Bytes*> list;
      for (int e : which) list.push_back(&data[e]);
      const auto table = address_table(list);
      const std::vector<float> weights = random_vector(tokens * top_k, 76);
      const std::vector<float> x = random_vector(static_cast<std::size_t>(tokens) * n, 77);
      const std::vector<float> base = random_vector(static_cast<std::size_t>(tokens) * outputs, 78);
      std::vector<float> output(base);
      const unsigned long long* p = table.data();
      const float* w = weights.data();
      const int* k = counts.data();
      const float* v = x.data();
      float* o = output.data();
      int in = n, out = outputs, tk = top_k, rows = tokens;
      void* args[] = {&p, &w, &k, &v, &o, &in, &out, &tk, &rows};
      // The grid has one block per output row across x and one per token across y.
      ASSERT_EQ(launch_corpus((what + "_value_experts_rows").c_str(), outputs, tokens, 256, args), 0);
      for (int t = 0; t < tokens; ++t) {
        for (int r = 0; r < outputs; ++r) {
          const float got = output[t * outputs + r];
          if (counts[t] == 0) {
            // A token with no routes must leave its outputs exactly as they were.
            EXPECT_EQ(got, base[t * outputs + r]) << what;
            continue;
          }
          Term sum;
          // The reference clamps each count to top_k, as the kernel is expected to do.
          for (int rank = 0; rank < std::min(counts[t], top_k); ++rank) {
            const int slot = t * top_k + rank;
            const Term term = expert_term(decoded[which[slot]], r, n, x.data() + static_cast<std::size_t>(t) * n,
                                          weights[slot]);
            sum.value += term.value;
            sum.slack += term.slack;
          }
          EXPECT_NEAR(got, base[t * outputs + r] + sum.value, sum.slack + 1e-6) << what << " token " << t;
        }
      }
    }
  }
}

TEST(ValueExpertKernels, ANegativeDotContributesATinyNegativeAmount) {
  // One Q8_0 row of weights -1 (d = 1) against activations 31.25: dot -1000.
  Bytes m(34);
  m.get()[1] = 0x3C;
  for (int k = 0; k < 32; ++k) m.get()[2 + k] = 0xFF;
  const auto table = address_table({&m});
  const std::vector<float> x(32, 31.25f), weights = {2.0f};
  float output = 0.0f;
  const unsigned long long* p = table.data();
  const float* w = weights.data();
  const float* v = x.data();
  float* o = &output;
  int in = 32, out = 1, experts = 1;
  void* args[] = {&p, &w, &v, &o, &in, &out, &experts};
  ASSERT_EQ(launch_corpus("q8_value_experts", 1, 1, 64, args), 0);
  // The expected sigmoid factor uses exp(80), not exp(1000). The expected value is therefore -2000
  // / (1 + e^80), tiny but nonzero.
  const double want = 2.0 * -1000.0 / (1.0 + std::exp(80.0));
  EXPECT_NEAR(output, want, 1e-5 * std::fabs(want));
  // The result must stay strictly negative, not round to zero.
  EXPECT_LT(output, 0.0f);
}

}  // namespace
