// Grouped routed-expert kernels as emulated corpus entries: every instance's
// decode and rows forms against the host decode in double, the quad decoders
// weight by weight against the element decoders, empty and over-long route
// lists, and the SiLU clamp. Tolerance as in the other float-activation
// tests: a few float roundings of the sum of |terms|.
#include <gtest/gtest.h>

#include <string>

#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "quant/weight_type_kernels.h"
#include "weight_kernels_util.h"

namespace tembrisol::v2::corpus {
#include "kernels/qwen/prologue.cuh"
#include "kernels/qwen/block_reduce.cuh"
#include "kernels/qwen/weight_decoders.cuh"
#include "kernels/moe/grouped_experts.cuh"

// Each weight of row 0 as the quad decoders see it: the quad's dot with a
// one-hot vector is that one weight's term.
__global__ void quad_terms_kernel(const unsigned char* packed, int q6k, int count, float* out) {
  for (int position = 4 * threadIdx.x; position < count; position += 4 * blockDim.x) {
    const int within = position & 255;
    const unsigned char* base = packed + (position >> 8) * (q6k ? 210 : 176);
    for (int b = 0; b < 4; ++b) {
      float one_hot[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      one_hot[b] = 1.0f;
      out[position + b] = q6k ? q6k_quad(base, within, one_hot)
                              : q5k_quad(base, within, 2 * (within >> 6) + ((within >> 5) & 1), one_hot);
    }
  }
}

}  // namespace tembrisol::v2::corpus

namespace {

using namespace weight_test;
namespace corpus = tembrisol::v2::corpus;

constexpr double kTolerance = 2e-5;

struct Instance {
  const char* prefix;
  GgmlType type;
};
const Instance kInstances[] = {
    {"q2k", GgmlType::Q2_K}, {"q40", GgmlType::Q4_0}, {"q20", GgmlType::Q2_0}, {"q4k", GgmlType::Q4_K},
    {"q5k", GgmlType::Q5_K}, {"q6k", GgmlType::Q6_K}, {"q8", GgmlType::Q8_0},
    // The codebook types (all but IQ1_M) decode by octets through the same macro.
    {"iq2xxs", GgmlType::IQ2_XXS}, {"iq2xs", GgmlType::IQ2_XS}, {"iq2s", GgmlType::IQ2_S},
    {"iq3xxs", GgmlType::IQ3_XXS}, {"iq3s", GgmlType::IQ3_S},   {"iq4xs", GgmlType::IQ4_XS},
    {"iq4nl", GgmlType::IQ4_NL},   {"iq1s", GgmlType::IQ1_S},
};

// `count` matrices of rows x columns and their host decodes.
struct Matrices {
  std::vector<Bytes> data;
  std::vector<std::vector<float>> decoded;
  int rows = 0, columns = 0;
  Matrices(GgmlType type, int count, int rows_, int columns_, unsigned seed) : rows(rows_), columns(columns_) {
    const std::int64_t elements = static_cast<std::int64_t>(rows) * columns;
    for (int i = 0; i < count; ++i) {
      data.push_back(random_matrix(type, elements, seed + 7 * i));
      decoded.push_back(host_decode(type, data.back(), elements));
    }
  }
  // The address table of entries that point at matrices `which`.
  std::vector<unsigned long long> table(const std::vector<int>& which) const {
    std::vector<const Bytes*> list;
    for (int i : which) list.push_back(&data[i]);
    return address_table(list);
  }
  RefDot dot(int matrix, int row, const float* x) const {
    std::vector<double> xd(x, x + columns);
    return reference_dot(decoded[matrix], row, columns, xd.data());
  }
};

void expect_swiglu(float got, const RefDot& gate, const RefDot& up, const std::string& what) {
  expect_expert_swiglu(got, gate, up, kTolerance, what);
}

int launch(const std::string& name, unsigned gx, unsigned gy, unsigned threads, void** args) {
  return launch_corpus(name.c_str(), gx, gy, threads, args);
}

TEST(GroupedExpertKernels, DecodeFormsMatchTheHostDecode) {
  const int experts = 3, intermediate = 6, hidden = 7;
  for (const Instance& c : kInstances) {
    for (int n : {320, 512}) {  // 320: rows start inside super-blocks
      const std::string what = std::string(c.prefix) + " n=" + std::to_string(n);
      // Gate/up: intermediate rows of n; down: hidden rows of n (n standing in
      // for the intermediate width), so both kernels see the same row lengths.
      const Matrices gate(c.type, experts, intermediate, n, 41), up(c.type, experts, intermediate, n, 42);
      const Matrices down(c.type, experts, hidden, n, 43);
      const std::vector<float> x = random_vector(n, 44);
      const std::vector<int> order = {2, 0, 1};
      const auto gate_table = gate.table(order), up_table = up.table(order), down_table = down.table(order);
      for (unsigned threads : {256u, 96u}) {
        std::vector<float> activated(experts * intermediate + 4, 123.0f);
        const unsigned long long* g = gate_table.data();
        const unsigned long long* u = up_table.data();
        const float* v = x.data();
        float* a = activated.data();
        int in = n, out = intermediate, count = experts;
        void* args[] = {&g, &u, &v, &a, &in, &out, &count};
        ASSERT_EQ(launch(std::string(c.prefix) + "_grouped_swiglu", intermediate, experts, threads, args), 0) << what;
        for (int e = 0; e < experts; ++e) {
          for (int r = 0; r < intermediate; ++r) {
            expect_swiglu(activated[e * intermediate + r], gate.dot(order[e], r, x.data()),
                          up.dot(order[e], r, x.data()), what + " swiglu expert " + std::to_string(e));
          }
        }
        EXPECT_EQ(activated[experts * intermediate], 123.0f) << what;
      }
      // Accumulate: added into the output, so two launches add the sum twice.
      const std::vector<float> act = random_vector(static_cast<std::size_t>(experts) * n, 45);
      const std::vector<float> weights = {0.5f, -1.25f, 2.0f};
      const std::vector<float> base = random_vector(hidden, 46);
      std::vector<float> output(base);
      output.push_back(123.0f);
      const unsigned long long* d = down_table.data();
      const float* a = act.data();
      float* o = output.data();
      const float* w = weights.data();
      int in = n, out = hidden, count = experts;
      void* args[] = {&d, &a, &o, &w, &in, &out, &count};
      for (int pass = 1; pass <= 2; ++pass) {
        ASSERT_EQ(launch(std::string(c.prefix) + "_grouped_accumulate", hidden, 1, 256, args), 0) << what;
        for (int r = 0; r < hidden; ++r) {
          double want = 0.0, magnitude = 0.0;
          for (int e = 0; e < experts; ++e) {
            const RefDot dot = down.dot(order[e], r, act.data() + static_cast<std::size_t>(e) * n);
            want += weights[e] * dot.value;
            magnitude += std::fabs(weights[e]) * dot.magnitude;
          }
          EXPECT_NEAR(output[r], base[r] + pass * want, pass * (kTolerance * magnitude + 1e-6) + 1e-6)
              << what << " accumulate pass " << pass << " row " << r;
        }
        EXPECT_EQ(output[hidden], 123.0f) << what;
      }
    }
  }
}

TEST(GroupedExpertKernels, RowsFormsSkipEmptySlotsAndCutCountsAboveTopK) {
  // Token 0 claims five routes of three: only its own three slots count, never
  // token 1's. Token 1 has none; token 2 two.
  const int tokens = 3, top_k = 3, experts = 3, intermediate = 5, hidden = 6, n = 320;
  const std::vector<int> counts = {5, 0, 2};
  const std::vector<int> slot_expert = {0, 2, 1, 1, 0, 2, 2, 2, 0};  // token 2 routes twice to expert 2
  for (const Instance& c : kInstances) {
    const std::string what = c.prefix;
    const Matrices gate(c.type, experts, intermediate, n, 51), up(c.type, experts, intermediate, n, 52);
    const Matrices down(c.type, experts, hidden, n, 53);
    const std::vector<float> x = random_vector(static_cast<std::size_t>(tokens) * n, 54);
    const auto gate_table = gate.table(slot_expert), up_table = up.table(slot_expert);
    const auto down_table = down.table(slot_expert);
    auto live = [&](int token, int rank) { return rank < std::min(counts[token], top_k); };

    std::vector<float> activated(tokens * top_k * intermediate, 123.0f);
    {
      const unsigned long long* g = gate_table.data();
      const unsigned long long* u = up_table.data();
      const int* k = counts.data();
      const float* v = x.data();
      float* a = activated.data();
      int in = n, out = intermediate, tk = top_k, rows = tokens;
      void* args[] = {&g, &u, &k, &v, &a, &in, &out, &tk, &rows};
      ASSERT_EQ(launch(std::string(c.prefix) + "_grouped_swiglu_rows", intermediate, tokens * top_k, 256, args), 0);
    }
    for (int t = 0; t < tokens; ++t) {
      for (int rank = 0; rank < top_k; ++rank) {
        const int slot = t * top_k + rank;
        for (int r = 0; r < intermediate; ++r) {
          const float got = activated[slot * intermediate + r];
          if (!live(t, rank)) {
            EXPECT_EQ(got, 123.0f) << what << " empty slot " << slot;
            continue;
          }
          const float* xt = x.data() + static_cast<std::size_t>(t) * n;
          expect_swiglu(got, gate.dot(slot_expert[slot], r, xt), up.dot(slot_expert[slot], r, xt),
                        what + " swiglu_rows slot " + std::to_string(slot));
        }
      }
    }

    // Every slot, empty or not, has a pointer, a weight and activations, so a
    // read past a token's count would show in its sum.
    const std::vector<float> act = random_vector(static_cast<std::size_t>(tokens) * top_k * n, 55);
    const std::vector<float> weights = random_vector(tokens * top_k, 56);
    const std::vector<float> base = random_vector(static_cast<std::size_t>(tokens) * hidden, 57);
    std::vector<float> output(base);
    {
      const unsigned long long* d = down_table.data();
      const float* a = act.data();
      float* o = output.data();
      const float* w = weights.data();
      const int* k = counts.data();
      int in = n, out = hidden, tk = top_k, rows = tokens;
      void* args[] = {&d, &a, &o, &w, &k, &in, &out, &tk, &rows};
      ASSERT_EQ(launch(std::string(c.prefix) + "_grouped_accumulate_rows", hidden, tokens, 256, args), 0);
    }
    for (int t = 0; t < tokens; ++t) {
      for (int r = 0; r < hidden; ++r) {
        double want = 0.0, magnitude = 0.0;
        for (int rank = 0; rank < top_k; ++rank) {
          if (!live(t, rank)) continue;
          const int slot = t * top_k + rank;
          const RefDot dot = down.dot(slot_expert[slot], r, act.data() + static_cast<std::size_t>(slot) * n);
          want += weights[slot] * dot.value;
          magnitude += std::fabs(weights[slot]) * dot.magnitude;
        }
        const float got = output[t * hidden + r];
        if (counts[t] == 0) {
          EXPECT_EQ(got, base[t * hidden + r]) << what << " token without routes";
        } else {
          EXPECT_NEAR(got, base[t * hidden + r] + want, kTolerance * magnitude + 1e-6)
              << what << " accumulate_rows token " << t << " row " << r;
        }
      }
    }
  }
}

TEST(GroupedExpertKernels, QuadDecodersGiveTheElementDecodersWeights) {
  const int count = 1024;
  for (GgmlType type : {GgmlType::Q5_K, GgmlType::Q6_K}) {
    const Bytes m = random_matrix(type, count, 61);
    const std::vector<float> want = host_decode(type, m, count);
    std::vector<float> got(count, -99.0f);
    const unsigned char* p = m.get();
    int q6k = type == GgmlType::Q6_K, n = count;
    float* out = got.data();
    void* args[] = {&p, &q6k, &n, &out};
    ASSERT_EQ(tv::launch_emulated_entry(&tv::kernel_entry<&corpus::quad_terms_kernel>, false, 1, 1, 64, 0, args), 0);
    for (int i = 0; i < count; ++i) ASSERT_EQ(got[i], want[i]) << tv::ggml_type_name(type) << " element " << i;
  }
}

TEST(GroupedExpertKernels, QuadAndValueFormsAgreeAsDoTheSingleExpertKernels) {
  // The Q5_K and Q6_K decode kernels walk by quads, their rows forms and the
  // single-expert kernels weight by weight: one token routed to all experts.
  const int experts = 2, intermediate = 6, n = 512;
  const std::vector<float> x = random_vector(n, 62);
  for (const Instance& c : {kInstances[4], kInstances[5]}) {
    const Matrices gate(c.type, experts, intermediate, n, 63), up(c.type, experts, intermediate, n, 64);
    const auto gate_table = gate.table({0, 1}), up_table = up.table({0, 1});
    const unsigned long long* g = gate_table.data();
    const unsigned long long* u = up_table.data();
    const float* v = x.data();
    std::vector<float> quad(experts * intermediate), value(experts * intermediate);
    float* q = quad.data();
    float* a = value.data();
    int in = n, out = intermediate, count = experts, one = 1;
    const int counts[] = {experts};
    const int* k = counts;
    void* decode_args[] = {&g, &u, &v, &q, &in, &out, &count};
    void* rows_args[] = {&g, &u, &k, &v, &a, &in, &out, &count, &one};
    ASSERT_EQ(launch(std::string(c.prefix) + "_grouped_swiglu", intermediate, experts, 256, decode_args), 0);
    ASSERT_EQ(launch(std::string(c.prefix) + "_grouped_swiglu_rows", intermediate, experts, 256, rows_args), 0);
    for (int i = 0; i < experts * intermediate; ++i) {
      EXPECT_NEAR(quad[i], value[i], 1e-5 * (std::fabs(value[i]) + 1.0)) << c.prefix << " element " << i;
    }
    if (c.type == GgmlType::Q5_K) {
      // The single pair kernel is the rows form's value walk: the same bits.
      for (int e = 0; e < experts; ++e) {
        std::vector<float> single(intermediate);
        const unsigned char* gp = gate.data[e].get();
        const unsigned char* up_p = up.data[e].get();
        float* s = single.data();
        void* args[] = {&gp, &up_p, &v, &s, &in, &out};
        ASSERT_EQ(launch_corpus("q5k_swiglu_transposed", intermediate, 1, 256, args), 0);
        for (int r = 0; r < intermediate; ++r) EXPECT_EQ(single[r], value[e * intermediate + r]) << r;
      }
    } else {
      // One Q6_K down projection, its routing weight taken by index.
      const Matrices down(c.type, 1, intermediate, n, 65);
      std::vector<float> output(intermediate + 1, 1.0f);
      const std::vector<float> weights = {3.0f, -0.75f};
      const unsigned char* p = down.data[0].get();
      float* o = output.data();
      const float* w = weights.data();
      int index = 1;
      void* args[] = {&p, &v, &o, &w, &index, &in, &out};
      ASSERT_EQ(launch_corpus("q6k_accumulate_transposed", intermediate, 1, 256, args), 0);
      for (int r = 0; r < intermediate; ++r) {
        const RefDot dot = down.dot(0, r, x.data());
        EXPECT_NEAR(output[r], 1.0 - 0.75 * dot.value, kTolerance * dot.magnitude + 1e-6) << r;
      }
      EXPECT_EQ(output[intermediate], 1.0f);
    }
  }
}

// Q8_0 rows of one block whose weights are all +1 or all -1 (d = 1): with
// every activation 31.25 the sums are exactly +-1000.
Bytes unit_q8_rows(const std::vector<int>& signs) {
  Bytes m(34 * signs.size());
  for (std::size_t r = 0; r < signs.size(); ++r) {
    std::uint8_t* block = m.get() + 34 * r;
    block[0] = 0x00;
    block[1] = 0x3C;  // f16 1.0
    for (int k = 0; k < 32; ++k) block[2 + k] = static_cast<std::uint8_t>(static_cast<std::int8_t>(signs[r]));
  }
  return m;
}

TEST(GroupedExpertKernels, SiluClampsOnlyTheExponent) {
  const Bytes gate = unit_q8_rows({-1, 1});
  const Bytes up = unit_q8_rows({1, 1});
  const std::vector<float> x(32, 31.25f);
  const auto gate_table = address_table({&gate}), up_table = address_table({&up});
  std::vector<float> activated(2, 123.0f);
  const unsigned long long* g = gate_table.data();
  const unsigned long long* u = up_table.data();
  const float* v = x.data();
  float* a = activated.data();
  int in = 32, out = 2, experts = 1;
  void* args[] = {&g, &u, &v, &a, &in, &out, &experts};
  ASSERT_EQ(launch_corpus("q8_grouped_swiglu", 2, 1, 64, args), 0);
  // -1000: a tiny negative number, -1000 / (1 + e^80) times 1000, not -0 or NaN.
  const double tiny = -1000.0 / (1.0 + std::exp(80.0)) * 1000.0;
  EXPECT_NEAR(activated[0], tiny, 1e-5 * std::fabs(tiny));
  EXPECT_LT(activated[0], 0.0f);
  EXPECT_EQ(activated[1], 1000.0f * 1000.0f);
}

}  // namespace

namespace {

// The launchers build grouped-expert names from the weight-type table; every
// name they can build for these types has a corpus kernel behind it.
TEST(GroupedExpertKernels, NamesTheLaunchersBuildExist) {
  using weight_test::GgmlType;
  for (GgmlType type : {GgmlType::Q2_K, GgmlType::Q4_0, GgmlType::Q2_0, GgmlType::Q4_K, GgmlType::Q5_K,
                        GgmlType::Q6_K, GgmlType::Q8_0, GgmlType::NVFP4, GgmlType::IQ2_XXS, GgmlType::IQ2_XS,
                        GgmlType::IQ2_S, GgmlType::IQ3_XXS, GgmlType::IQ3_S, GgmlType::IQ4_XS, GgmlType::IQ4_NL,
                        GgmlType::IQ1_S}) {
    for (bool rows : {false, true}) {
      for (std::uint8_t tiled : {0, 1}) {
        const std::string swiglu = tv::routed_swiglu_kernel_name(type, tiled, rows);
        EXPECT_NE(tv::find_emulated_kernel(swiglu.c_str()), nullptr) << swiglu;
        // The accumulate kernel shares the SwiGLU kernel's prefix and form.
        std::string accumulate = swiglu;
        accumulate.replace(accumulate.find("_swiglu"), 7, "_accumulate");
        EXPECT_NE(tv::find_emulated_kernel(accumulate.c_str()), nullptr) << accumulate;
      }
    }
  }
  for (const char* prefix : {"q4k", "q5k", "q6k", "q8"}) {
    for (const char* suffix : {"_value_experts", "_value_experts_rows"}) {
      EXPECT_NE(tv::find_emulated_kernel((std::string(prefix) + suffix).c_str()), nullptr) << prefix << suffix;
    }
  }
}

}  // namespace
