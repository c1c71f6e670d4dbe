// The Bailing Q6_K x Q8 kernels as emulated corpus entries: the row
// quantizer, the staged MMQ tiles and the dp4a group forms. On data where
// every product and partial sum is exact in f32 both forms give the exact
// integer result, so their integer dots agree; on random data they match a
// double reference over the quantized activations; tails of rows, tokens and
// route tiles store only what exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bailing_test_util.h"
#include "weight_kernels_util.h"

namespace {

namespace tv = tembrisol::v2;
using bailing_test::ceil_div;
using bailing_test::expect_same_bits;
using bailing_test::run;
using weight_test::Bytes;
using weight_test::GgmlType;
using weight_test::RefDot;

constexpr float kSentinel = 7.25f;

// f32 rows quantized by the corpus kernel: int8 codes and f16 scale bits.
struct Quantized {
  int rows, elements;
  std::vector<signed char> codes;
  std::vector<std::uint16_t> scales;
  Quantized(const std::vector<float>& x, int rows_, int elements_)
      : rows(rows_),
        elements(elements_),
        codes(size_t(rows_) * elements_, 99),
        scales(size_t(rows_) * elements_ / 32, 0x7e7e) {
    EXPECT_EQ(
        run("bailing_quantize_q8_rows", elements / 32, rows, 32, x.data(), codes.data(), scales.data(), rows, elements),
        0);
  }
  double value(int row, int i) const {
    return double(codes[size_t(row) * elements + i]) *
           tv::qwen_half_value(scales[size_t(row) * (elements / 32) + i / 32]);
  }
  std::vector<double> row_values(int row) const {
    std::vector<double> out(elements);
    for (int i = 0; i < elements; ++i) out[i] = value(row, i);
    return out;
  }
};

TEST(BailingQuantizeQ8Rows, ZeroGroupsScaleOneAndHalvesRoundToEven) {
  const int rows = 3, elements = 96;
  std::vector<float> x = corpus_test::normal_values(size_t(rows) * elements, 401);
  std::fill(x.begin(), x.begin() + 32, 0.0f);  // row 0, group 0
  // Row 0, group 1: a maximum of 127 gives the scale 1, so these are halves.
  const float halves[] = {127.0f, 2.5f, 3.5f, -2.5f, -0.5f, 0.5f, 1.5f, -127.0f};
  std::copy(std::begin(halves), std::end(halves), x.begin() + 32);
  const Quantized q(x, rows, elements);
  EXPECT_EQ(q.scales[0], tv::f32_to_half_bits(1.0f));
  for (int i = 0; i < 32; ++i) EXPECT_EQ(q.codes[i], 0);
  const std::vector<int> want_halves = {127, 2, 4, -2, 0, 0, 2, -127};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(q.codes[32 + i], want_halves[i]) << halves[i];
  for (int r = 0; r < rows; ++r) {
    for (int g = 0; g < elements / 32; ++g) {
      float maximum = 0.0f;
      for (int i = 0; i < 32; ++i) maximum = std::max(maximum, std::fabs(x[size_t(r) * elements + 32 * g + i]));
      const float scale = maximum > 0.0f ? maximum / 127.0f : 1.0f;
      ASSERT_EQ(q.scales[size_t(r) * 3 + g], tv::f32_to_half_bits(scale));
      for (int i = 0; i < 32; ++i) {
        const size_t at = size_t(r) * elements + 32 * g + i;
        ASSERT_EQ(q.codes[at], std::clamp(int(std::nearbyint(x[at] / scale)), -127, 127)) << r << " " << g << " " << i;
      }
    }
  }
  // The same bits as the Qwen text's quantizer of rows.
  std::vector<signed char> codes(q.codes.size());
  std::vector<std::uint16_t> scales(q.scales.size());
  ASSERT_EQ(run("quantize_q8_blocks_rows", 3, rows, 32, static_cast<const float*>(x.data()), codes.data(),
                scales.data(), elements, 3),
            0);
  EXPECT_EQ(codes, q.codes);
  EXPECT_EQ(scales, q.scales);
}

// A Q6_K matrix whose every weight is an integer times 2^-8: d = 2^-8 and
// scales in [-3, 3].
Bytes small_integer_q6k(int rows, int columns, unsigned seed) {
  const int blocks = rows * columns / 256;
  Bytes m(size_t(blocks) * 210);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255), scale(-3, 3);
  for (int b = 0; b < blocks; ++b) {
    std::uint8_t* block = m.get() + size_t(b) * 210;
    for (int i = 0; i < 192; ++i) block[i] = std::uint8_t(byte(rng));
    for (int i = 0; i < 16; ++i) block[192 + i] = std::uint8_t(std::int8_t(scale(rng)));
    const std::uint16_t d = tv::f32_to_half_bits(1.0f / 256.0f);
    std::memcpy(block + 208, &d, 2);
  }
  return m;
}

// Runs both dense forms over `rows` token rows; one more output row of
// sentinels catches stores past the tokens.
void dense_products(const Bytes& w, const Quantized& q, int output_size, std::vector<float>& mmq,
                    std::vector<float>& dp4a) {
  const int rows = q.rows, input_size = q.elements;
  mmq.assign(size_t(rows + 1) * output_size, kSentinel);
  dp4a.assign(mmq.size(), kSentinel);
  ASSERT_EQ(run("bailing_q6_q8_mmq_rows", ceil_div(output_size, 32), ceil_div(rows, 4), 128,
                static_cast<const unsigned char*>(w.get()), q.codes.data(), q.scales.data(), mmq.data(), input_size,
                output_size, rows),
            0);
  ASSERT_EQ(
      run("bailing_q6_q8_matmul_rows", output_size, ceil_div(rows, 4), 128, static_cast<const unsigned char*>(w.get()),
          q.codes.data(), q.scales.data(), dp4a.data(), input_size, output_size, rows),
      0);
  for (int o = 0; o < output_size; ++o) {
    EXPECT_EQ(mmq[size_t(rows) * output_size + o], kSentinel);
    EXPECT_EQ(dp4a[size_t(rows) * output_size + o], kSentinel);
  }
}

// 40 output rows (the second MMQ tile repeats the last row for its 24 missing
// ones) by 6 tokens (the second token tile repeats token 5).
TEST(BailingQ6Q8Dense, ExactDataGivesTheIntegerResultInBothForms) {
  const int rows = 6, input_size = 512, output_size = 40;
  const Bytes w = small_integer_q6k(output_size, input_size, 411);
  const std::vector<float> decoded =
      weight_test::host_decode(GgmlType::Q6_K, w, std::int64_t(output_size) * input_size);
  // Codes in [-127, 127], each group holding a 127 so that its scale is 2^-4.
  std::mt19937 rng(412);
  std::uniform_int_distribution<int> code(-127, 127);
  std::vector<int> codes(size_t(rows) * input_size);
  std::vector<float> x(codes.size());
  for (size_t i = 0; i < codes.size(); ++i) {
    codes[i] = i % 32 == 7 ? 127 : code(rng);
    x[i] = float(codes[i]) / 16.0f;
  }
  const Quantized q(x, rows, input_size);
  for (size_t i = 0; i < codes.size(); ++i) ASSERT_EQ(q.codes[i], codes[i]);
  std::vector<float> mmq, dp4a;
  dense_products(w, q, output_size, mmq, dp4a);
  for (int t = 0; t < rows; ++t) {
    for (int o = 0; o < output_size; ++o) {
      std::int64_t sum = 0;
      for (int i = 0; i < input_size; ++i)
        sum += std::int64_t(decoded[size_t(o) * input_size + i] * 256.0f) * codes[size_t(t) * input_size + i];
      const float want = float(sum) / 4096.0f;
      ASSERT_EQ(mmq[size_t(t) * output_size + o], want) << "mmq " << t << " " << o;
      ASSERT_EQ(dp4a[size_t(t) * output_size + o], want) << "dp4a " << t << " " << o;
    }
  }
}

TEST(BailingQ6Q8Dense, RandomDataMatchesTheReference) {
  const int rows = 6, input_size = 512, output_size = 40;
  const Bytes w = weight_test::random_matrix(GgmlType::Q6_K, std::int64_t(output_size) * input_size, 421);
  const std::vector<float> decoded =
      weight_test::host_decode(GgmlType::Q6_K, w, std::int64_t(output_size) * input_size);
  const Quantized q(corpus_test::normal_values(size_t(rows) * input_size, 422), rows, input_size);
  std::vector<float> mmq, dp4a;
  dense_products(w, q, output_size, mmq, dp4a);
  for (int t = 0; t < rows; ++t) {
    const std::vector<double> xq = q.row_values(t);
    for (int o = 0; o < output_size; ++o) {
      const RefDot d = weight_test::reference_dot(decoded, o, input_size, xq.data());
      ASSERT_NEAR(mmq[size_t(t) * output_size + o], d.value, 1e-5 * d.magnitude) << t << " " << o;
      ASSERT_NEAR(dp4a[size_t(t) * output_size + o], d.value, 1e-5 * d.magnitude) << t << " " << o;
    }
  }
}

// ---------------------------------------------------------------------------
// Routed experts over a prompt tile.

double silu(double x) { return x / (1.0 + std::exp(-std::clamp(x, -80.0, 80.0))); }

// 17 tokens, top 2 of 4 experts: expert 1 takes rank 0 of every token (17
// routes: a full 16-route tile and one more), expert 0 rank 1 of tokens 0..4
// (5 routes: a full MMQ tile of 4 and one more), expert 3 the rest, expert 2
// nothing. Lists hold 17 routes; expert 1's count is overstated past them, as
// the router's is when arrivals outrun the lists, and unused slots name route
// 1 (expert 0's), which a kernel reading past a list would disturb.
struct ExpertTile {
  static constexpr int kTokens = 17, kTopK = 2, kExperts = 4, kMaxRoutes = 17;
  std::vector<int> selected, counts = std::vector<int>(kExperts, 0),
                             lists = std::vector<int>(size_t(kExperts) * kMaxRoutes, 1);
  std::vector<float> weights = corpus_test::normal_values(kTokens * kTopK, 431, 0.5f);
  ExpertTile() {
    for (int t = 0; t < kTokens; ++t) {
      selected.push_back(1);
      selected.push_back(t < 5 ? 0 : 3);
    }
    for (int q = 0; q < kTokens * kTopK; ++q) lists[size_t(selected[q]) * kMaxRoutes + counts[selected[q]]++] = q;
    counts[1] += 4;
  }
  int routes() const { return kTokens * kTopK; }
};

struct Experts {
  int rows, columns;
  Bytes bytes;
  std::vector<float> values;
  Experts(int rows_, int columns_, unsigned seed)
      : rows(rows_),
        columns(columns_),
        bytes(weight_test::random_matrix(GgmlType::Q6_K, std::int64_t(ExpertTile::kExperts) * rows_ * columns_, seed)),
        values(weight_test::host_decode(GgmlType::Q6_K, bytes, std::int64_t(ExpertTile::kExperts) * rows_ * columns_)) {
  }
  unsigned long long stride() const { return static_cast<unsigned long long>(rows) * columns / 256 * 210; }
  const unsigned char* data() const { return bytes.get(); }
  RefDot dot(int e, int row, const double* x) const {
    return weight_test::reference_dot(values, std::int64_t(e) * rows + row, columns, x);
  }
};

// Gate and up of 40 rows (the second MMQ row tile partial) over Q8 tokens.
TEST(BailingQ6Q8Experts, SwigluTilesMatchTheReference) {
  const ExpertTile r;
  const int hidden = 256, intermediate = 40;
  const float limit = 7.0f;
  const Experts gate(intermediate, hidden, 441), up(intermediate, hidden, 442);
  const Quantized q(corpus_test::normal_values(size_t(r.kTokens) * hidden, 443), r.kTokens, hidden);
  std::vector<float> mmq(size_t(r.routes()) * intermediate, kSentinel), grouped(mmq.size(), kSentinel);
  ASSERT_EQ(run("bailing_q6_q8_expert_swiglu_mmq_rows", ceil_div(intermediate, 32), r.kExperts, 128, gate.data(),
                up.data(), r.counts.data(), r.lists.data(), q.codes.data(), q.scales.data(), mmq.data(), gate.stride(),
                r.kMaxRoutes, r.kTopK, hidden, intermediate, limit),
            0);
  ASSERT_EQ(run("bailing_q6_q8_expert_swiglu_grouped_rows", intermediate, r.kExperts, 256, gate.data(), up.data(),
                r.counts.data(), r.lists.data(), q.codes.data(), q.scales.data(), grouped.data(), gate.stride(),
                r.kMaxRoutes, r.kTopK, hidden, intermediate, limit),
            0);
  for (int route = 0; route < r.routes(); ++route) {
    const std::vector<double> x = q.row_values(route / r.kTopK);
    for (int o = 0; o < intermediate; ++o) {
      const RefDot g = gate.dot(r.selected[route], o, x.data()), u = up.dot(r.selected[route], o, x.data());
      const double gc = std::clamp(g.value, -double(limit), double(limit));
      const double uc = std::clamp(u.value, -double(limit), double(limit));
      const double slack = 1e-5 * (1.2 * g.magnitude * std::fabs(uc) + (std::fabs(gc) + 0.3) * u.magnitude) + 1e-5;
      ASSERT_NEAR(mmq[size_t(route) * intermediate + o], silu(gc) * uc, slack) << "mmq " << route << " " << o;
      ASSERT_NEAR(grouped[size_t(route) * intermediate + o], silu(gc) * uc, slack) << "grouped " << route << " " << o;
    }
  }
}

// Down of 40 hidden rows over f32 activations of 256: the staged MMQ tile and
// the grouped f32 kernel both add into a zeroed output.
TEST(BailingQ6Q8Experts, DownTilesAddEveryRouteOnce) {
  const ExpertTile r;
  const int intermediate = 256, hidden = 40;
  const Experts down(hidden, intermediate, 451);
  const std::vector<float> activated = corpus_test::normal_values(size_t(r.routes()) * intermediate, 452);
  std::vector<float> mmq(size_t(r.kTokens + 1) * hidden, 0.0f), grouped(mmq.size(), 0.0f);
  std::fill(mmq.end() - hidden, mmq.end(), kSentinel);
  std::fill(grouped.end() - hidden, grouped.end(), kSentinel);
  ASSERT_EQ(run("bailing_q6_f32_expert_accumulate_mmq_rows", ceil_div(hidden, 32), r.kExperts, 128, down.data(),
                r.counts.data(), r.lists.data(), activated.data(), r.weights.data(), mmq.data(), down.stride(),
                r.kMaxRoutes, r.kTopK, intermediate, hidden),
            0);
  ASSERT_EQ(run("bailing_q6_expert_accumulate_grouped_rows", hidden, r.kExperts, 256, down.data(), r.counts.data(),
                r.lists.data(), activated.data(), r.weights.data(), grouped.data(), down.stride(), r.kMaxRoutes,
                r.kTopK, intermediate, hidden),
            0);
  for (int t = 0; t < r.kTokens; ++t) {
    for (int o = 0; o < hidden; ++o) {
      double want = 0.0, magnitude = 0.0;
      for (int k = 0; k < r.kTopK; ++k) {
        const int route = t * r.kTopK + k;
        const std::vector<double> x(activated.begin() + size_t(route) * intermediate,
                                    activated.begin() + size_t(route + 1) * intermediate);
        const RefDot d = down.dot(r.selected[route], o, x.data());
        want += r.weights[route] * d.value;
        magnitude += std::fabs(r.weights[route]) * d.magnitude;
      }
      ASSERT_NEAR(mmq[size_t(t) * hidden + o], want, 1e-5 * magnitude) << "mmq " << t << " " << o;
      ASSERT_NEAR(grouped[size_t(t) * hidden + o], want, 1e-5 * magnitude) << "grouped " << t << " " << o;
    }
  }
  for (int o = 0; o < hidden; ++o) {
    EXPECT_EQ(mmq[size_t(r.kTokens) * hidden + o], kSentinel);
    EXPECT_EQ(grouped[size_t(r.kTokens) * hidden + o], kSentinel);
  }
}

TEST(BailingQ6Q8Experts, TilesNeedTheirBlockSize) {
  const ExpertTile r;
  const Experts gate(32, 256, 461), up(32, 256, 462);
  const Quantized q(corpus_test::normal_values(size_t(r.kTokens) * 256, 463), r.kTokens, 256);
  for (const auto& [kernel, threads] : {std::pair<const char*, unsigned>{"bailing_q6_q8_expert_swiglu_mmq_rows", 256},
                                        {"bailing_q6_q8_expert_swiglu_grouped_rows", 128}}) {
    std::vector<float> activated(size_t(r.routes()) * 32, kSentinel);
    ASSERT_EQ(run(kernel, std::string(kernel).find("mmq") != std::string::npos ? 1 : 32, r.kExperts, threads,
                  gate.data(), up.data(), r.counts.data(), r.lists.data(), q.codes.data(), q.scales.data(),
                  activated.data(), gate.stride(), r.kMaxRoutes, r.kTopK, 256, 32, 0.0f),
              0);
    for (float v : activated) ASSERT_EQ(v, kSentinel) << kernel;
  }
  std::vector<float> out(64, kSentinel);
  ASSERT_EQ(
      run("bailing_q6_q8_mmq_rows", 1, 1, 256, gate.data(), q.codes.data(), q.scales.data(), out.data(), 256, 32, 2),
      0);
  for (float v : out) ASSERT_EQ(v, kSentinel);
}

}  // namespace
