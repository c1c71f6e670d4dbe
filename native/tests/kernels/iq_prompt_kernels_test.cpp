// IQ prompt kernels as emulated corpus entries: the dp4a tiled matmuls
// against the eight-row kernels and the double reference, every MMQ instance
// (two-scale, single-scale, codebook-staged and their 32-token tails) against
// the tiled kernels, and the routed MMQ of every IQ type against the
// reference and the unrouted kernels, with padding, windows and slot-major
// activations.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "mmq_test_util.h"
#include "quant/weight_type_kernels.h"

namespace {

using namespace weight_test;

// Group values are exact integer dots times float scales; the float folds
// and the float sums over groups round, in an order that differs between
// the kernel families.
constexpr double kTolerance = 1e-5;

struct IqPrompt {
  GgmlType type;
  const char* prefix;
  bool tail;  // has a 32-token MMQ twin "_n"
};
const IqPrompt kTypes[] = {
    {GgmlType::IQ2_XXS, "iq2xxs", true}, {GgmlType::IQ2_XS, "iq2xs", true}, {GgmlType::IQ3_XXS, "iq3xxs", true},
    {GgmlType::IQ1_S, "iq1s", true},     {GgmlType::IQ3_S, "iq3s", false},  {GgmlType::IQ2_S, "iq2s", true},
    {GgmlType::IQ4_XS, "iq4xs", false},  {GgmlType::IQ1_M, "iq1m", true},
};

void PrintTo(const IqPrompt& t, std::ostream* out) { *out << t.prefix; }

std::string name_of(const IqPrompt& t, const char* suffix) { return std::string(t.prefix) + suffix; }

// The Q8 activation values of q as doubles, token after token.
std::vector<double> activation_values(const Q8Rows& q) {
  std::vector<double> x(static_cast<std::size_t>(q.rows) * q.n);
  for (int t = 0; t < q.rows; ++t) {
    for (int i = 0; i < q.n; ++i) x[static_cast<std::size_t>(t) * q.n + i] = q.value(t, i);
  }
  return x;
}

// One launch of a tiled kernel over tokens first .. first + rows - 1 (pointers
// advanced as the rows forward does) into `out`, which holds whole token rows.
void run_tiled(const std::string& kernel, const Bytes& m, const Q8Rows& q, int first, int rows, int outputs,
               std::vector<float>& out) {
  const unsigned char* p = m.get();
  const signed char* v = q.row_codes(first);
  const std::uint16_t* s = q.row_scales(first);
  float* o = out.data() + static_cast<std::size_t>(first) * outputs;
  int n = q.n, size = outputs, count = rows, stride = q.scale_stride;
  void* args[] = {&p, &v, &s, &o, &n, &size, &count, &stride};
  EXPECT_EQ(launch_corpus(kernel.c_str(), ceil_div(outputs, 16), 1, 256, args), 0) << kernel;
}

// The eight-row kernel over all tokens of q, eight per launch.
std::vector<float> run_rows_kernel(const std::string& kernel, const Bytes& m, const Q8Rows& q, int outputs) {
  std::vector<float> out(static_cast<std::size_t>(q.rows) * outputs, 0.0f);
  for (int first = 0; first < q.rows; first += 8) {
    const unsigned char* p = m.get();
    const signed char* v = q.row_codes(first);
    const std::uint16_t* s = q.row_scales(first);
    float* o = out.data() + static_cast<std::size_t>(first) * outputs;
    int n = q.n, size = outputs, rows = std::min(8, q.rows - first), stride = q.scale_stride;
    void* args[] = {&p, &v, &s, &o, &n, &size, &rows, &stride};
    EXPECT_EQ(launch_corpus(kernel.c_str(), outputs, 1, 128, args), 0) << kernel;
  }
  return out;
}

// 768 inputs: 24 groups, one tile in which lanes 24..31 idle; 20 output rows:
// the second block holds rows 16..19 only. 1, 17 and 32 tokens against the
// eight-row kernel; 40 asked: tokens 32..39 are neither read nor written.
TEST(IqTiledKernels, TiledEqualsTheRowsKernelAndTheReference) {
  const int n = 768, outputs = 20, tokens = 40;
  Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * n, 101, 1.5f), n, tokens);
  poison_scale_padding(q);
  const std::vector<double> x = activation_values(q);
  for (const IqPrompt& t : kTypes) {
    const std::int64_t elements = static_cast<std::int64_t>(outputs) * n;
    const Bytes m = random_matrix(t.type, elements, 102);
    const std::vector<float> w = host_decode(t.type, m, elements);
    const std::string tiled = name_of(t, "_q8_matmul_tiled");
    const std::vector<float> rows_out = run_rows_kernel(name_of(t, "_q8_matvec_transposed_rows"), m, q, outputs);
    for (int rows : {1, 17, 32, 40}) {
      std::vector<float> got(static_cast<std::size_t>(tokens) * outputs, 123.0f);
      run_tiled(tiled, m, q, 0, rows, outputs, got);
      for (int token = 0; token < tokens; ++token) {
        for (int r = 0; r < outputs; ++r) {
          const float value = got[static_cast<std::size_t>(token) * outputs + r];
          if (token >= std::min(rows, 32)) {
            ASSERT_EQ(value, 123.0f) << tiled << " rows " << rows << " wrote token " << token;
            continue;
          }
          const RefDot ref = reference_dot(w, r, n, x.data() + static_cast<std::size_t>(token) * n);
          const double slack = kTolerance * ref.magnitude + 1e-7;
          ASSERT_NEAR(value, ref.value, slack) << tiled << " token " << token << " row " << r;
          ASSERT_NEAR(value, rows_out[static_cast<std::size_t>(token) * outputs + r], slack)
              << tiled << " rows " << rows << " token " << token << " row " << r;
        }
      }
    }
  }
}

// Below one super-block no tile runs and every valid result is 0.0.
TEST(IqTiledKernels, InputsBelowOneSuperBlockGiveZeros) {
  const int outputs = 17, tokens = 3;
  const Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * 128, 103), 128, tokens);
  for (const IqPrompt& t : kTypes) {
    const Bytes m = random_matrix(t.type, static_cast<std::int64_t>(outputs) * 256, 104);
    std::vector<float> got(static_cast<std::size_t>(tokens) * outputs, 123.0f);
    run_tiled(name_of(t, "_q8_matmul_tiled"), m, q, 0, tokens, outputs, got);
    for (float value : got) ASSERT_EQ(value, 0.0f) << t.prefix;
  }
}

// 130 output rows (the second row tile holds rows 128 and 129) and 129
// tokens (the second token tile holds token 128), 512 inputs (four K steps:
// both copies of the single-scale tiles serve twice); one grid row more than
// needed writes nothing. Every instance equals the tiled kernels and the
// reference. The tails serve 32, 5 and 33 tokens in one token tile: equal to
// the full tile bit for bit, and with 33 token 32 is not computed.
// One test per type, so that the runner spreads them.
class IqMmqInstance : public ::testing::TestWithParam<IqPrompt> {};

TEST_P(IqMmqInstance, EqualsTheTiledResultAndTheReference) {
  const int n = 512, outputs = 130, tokens = 129;
  Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * n, 105, 1.5f), n, tokens);
  poison_scale_padding(q);
  const std::vector<double> x = activation_values(q);
  const IqPrompt& t = GetParam();
  const std::int64_t elements = static_cast<std::int64_t>(outputs) * n;
  const Bytes m = random_matrix(t.type, elements, 106);
  const std::vector<float> w = host_decode(t.type, m, elements);
  const std::string mmq = name_of(t, "_q8_mmq");
  std::vector<float> tiled(static_cast<std::size_t>(tokens) * outputs, 0.0f);
  for (int first = 0; first < tokens; first += 32) {
    run_tiled(name_of(t, "_q8_matmul_tiled"), m, q, first, std::min(32, tokens - first), outputs, tiled);
  }
  const std::vector<float> got = run_mmq(corpus_mmq(mmq), m.get(), q, 0, tokens, outputs, 8, 1);
  for (int token = 0; token < tokens; ++token) {
    for (int r = 0; r < outputs; ++r) {
      const std::size_t at = static_cast<std::size_t>(token) * outputs + r;
      const RefDot ref = reference_dot(w, r, n, x.data() + static_cast<std::size_t>(token) * n);
      const double slack = kTolerance * ref.magnitude + 1e-7;
      ASSERT_NEAR(got[at], ref.value, slack) << mmq << " token " << token << " row " << r;
      ASSERT_NEAR(got[at], tiled[at], slack) << mmq << " token " << token << " row " << r;
    }
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(got[static_cast<std::size_t>(tokens) * outputs + i], 123.0f) << mmq;
  if (!t.tail) {
    EXPECT_EQ(tv::find_emulated_kernel((mmq + "_n").c_str()), nullptr) << mmq;
    return;
  }
  const MmqLaunch tail = corpus_mmq(mmq + "_n");
  for (int rows : {32, 5}) {
    const std::vector<float> short_run = run_mmq(tail, m.get(), q, 0, rows, outputs);
    for (std::size_t i = 0; i < static_cast<std::size_t>(rows) * outputs; ++i) {
      ASSERT_EQ(short_run[i], got[i]) << tail.name << " rows " << rows << " value " << i;
    }
    for (int i = 0; i < 8; ++i) ASSERT_EQ(short_run[static_cast<std::size_t>(rows) * outputs + i], 123.0f);
  }
  // 33 tokens on a one-tile grid: token 32 is left alone.
  std::vector<float> out(static_cast<std::size_t>(33) * outputs, 123.0f);
  const unsigned char* p = m.get();
  const signed char* v = q.row_codes(0);
  const std::uint16_t* s = q.row_scales(0);
  float* o = out.data();
  int nn = n, size = outputs, total = 33, stride = q.scale_stride;
  void* args[] = {&p, &v, &s, &o, &nn, &size, &total, &stride};
  ASSERT_EQ(tv::launch_emulated_entry(tail.entry, true, ceil_div(outputs, 128), 1, 256, tail.shared, args), 0);
  for (std::size_t i = 0; i < static_cast<std::size_t>(32) * outputs; ++i) ASSERT_EQ(out[i], got[i]) << tail.name;
  for (int r = 0; r < outputs; ++r) ASSERT_EQ(out[static_cast<std::size_t>(32) * outputs + r], 123.0f) << tail.name;
}

INSTANTIATE_TEST_SUITE_P(Types, IqMmqInstance, ::testing::ValuesIn(kTypes),
                         [](const ::testing::TestParamInfo<IqPrompt>& info) { return std::string(info.param.prefix); });

// Below one super-block the K loop does not run (the single-scale kernels
// stage one all-zero tile): every in-range result is 0.0 and nothing past.
TEST(IqMmqKernels, InputsBelowOneSuperBlockGiveZeros) {
  const int outputs = 40, tokens = 9;
  const Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * 128, 107), 128, tokens);
  for (const IqPrompt& t : kTypes) {
    const Bytes m = random_matrix(t.type, static_cast<std::int64_t>(outputs) * 256, 108);
    std::vector<std::string> kernels = {name_of(t, "_q8_mmq")};
    if (t.tail) kernels.push_back(name_of(t, "_q8_mmq_n"));
    for (const std::string& kernel : kernels) {
      const std::vector<float> got = run_mmq(corpus_mmq(kernel), m.get(), q, 0, tokens, outputs);
      for (int i = 0; i < tokens * outputs; ++i) ASSERT_EQ(got[i], 0.0f) << kernel << " value " << i;
      EXPECT_EQ(got[tokens * outputs], 123.0f) << kernel;
    }
  }
}

// --- routed MMQ -------------------------------------------------------------------

struct IqRouted {
  GgmlType type;
  const char* routed;
  const char* plain;  // the unrouted kernel that adds the same products in the same order, or null
};
const IqRouted kRouted[] = {
    {GgmlType::IQ2_XXS, "iq2xxs_q8_mmq_routed", nullptr}, {GgmlType::IQ3_XXS, "iq3xxs_q8_mmq_routed", nullptr},
    {GgmlType::IQ2_S, "iq2s_q8_mmq_routed", "iq2s_q8_mmq"},  {GgmlType::IQ3_S, "iq3s_q8_mmq_routed", nullptr},
    {GgmlType::IQ4_XS, "iq4xs_q8_mmq_routed", nullptr},    {GgmlType::IQ4_NL, "iq4nl_q8_mmq_routed", nullptr},
    {GgmlType::IQ1_S, "iq1s_q8_mmq_routed", nullptr},      {GgmlType::IQ1_M, "iq1m_q8_mmq_routed", "iq1m_q8_mmq"},
    {GgmlType::IQ2_XS, "iq2xs_q8_mmq_routed", "iq2xs_q8_mmq"},
};

RoutedLaunch routed_launch(const char* name, int input_size, int output_size, int top_k) {
  RoutedLaunch k{nullptr, 256, 128, input_size, output_size, top_k};
  std::uint64_t fibers = 0;
  EXPECT_TRUE(tv::find_emulated_kernel(name, &k.entry, &fibers)) << name;
  EXPECT_EQ(fibers, 1u) << name;
  return k;
}

// top_k 2 over 40 tokens: expert 1 takes rank 0 of every token (40 routes,
// two route blocks, the second with 24 padding slots), experts 0 and 2 rank 1
// of the first and last 20 tokens. Every route's row equals the reference of
// its expert and token (and the two-scale plain kernel bit for bit);
// padding rows are 0.0; one grid row past the table writes nothing. Then the
// same table slot-major (top_k 0, slot rows copied from their tokens, padding
// rows of other values) gives the same bits, and a window of route blocks 1
// and 2 gives the bits of those blocks.
TEST(IqRoutedMmqKernels, RoutesMatchTheReferencePaddingIsZeroAndWindowsWork) {
  const int tokens = 40, top_k = 2, experts = 3, outputs = 72;
  std::vector<int> expert_of_route;
  for (int token = 0; token < tokens; ++token) {
    expert_of_route.push_back(1);
    expert_of_route.push_back(token < 20 ? 0 : 2);
  }
  const RouteTable table = align_routes(expert_of_route, experts);
  ASSERT_EQ(table.blocks, 4);
  for (const IqRouted& c : kRouted) {
    // IQ4_NL: 640-value rows of twenty 32-value blocks, five full K steps.
    const int n = c.type == GgmlType::IQ4_NL ? 640 : 256;
    const std::vector<float> x = random_vector(static_cast<std::size_t>(tokens) * n, 111, 1.5f);
    Q8Rows q(x, n, tokens);
    poison_scale_padding(q);
    const std::vector<double> xd = activation_values(q);
    std::vector<Bytes> matrices;
    std::vector<std::vector<float>> decoded;
    std::vector<std::uint64_t> pointers;
    for (int e = 0; e < experts; ++e) {
      matrices.push_back(random_matrix(c.type, static_cast<std::int64_t>(outputs) * n, 112 + e));
      decoded.push_back(host_decode(c.type, matrices.back(), static_cast<std::int64_t>(outputs) * n));
      pointers.push_back(reinterpret_cast<std::uint64_t>(matrices.back().get()));
    }
    RoutedLaunch k = routed_launch(c.routed, n, outputs, top_k);
    const std::vector<float> got = run_routed(k, pointers, table, q, 0, table.blocks, 1);
    std::vector<std::vector<float>> plain;
    if (c.plain != nullptr) {
      for (int e = 0; e < experts; ++e) plain.push_back(run_mmq(corpus_mmq(c.plain), matrices[e].get(), q, 0, tokens, outputs));
    }
    for (int slot = 0; slot < 32 * table.blocks; ++slot) {
      const int route = table.sorted_routes[slot];
      const float* row = got.data() + static_cast<std::size_t>(slot) * outputs;
      for (int r = 0; r < outputs; ++r) {
        if (route < 0) {
          ASSERT_EQ(row[r], 0.0f) << c.routed << " padding slot " << slot;
          continue;
        }
        const int token = route / top_k;
        const int expert = table.block_experts[slot / 32];
        const RefDot ref = reference_dot(decoded[expert], r, n, xd.data() + static_cast<std::size_t>(token) * n);
        ASSERT_NEAR(row[r], ref.value, kTolerance * ref.magnitude + 1e-7) << c.routed << " slot " << slot;
        if (!plain.empty()) {
          ASSERT_EQ(row[r], plain[expert][static_cast<std::size_t>(token) * outputs + r])
              << c.routed << " slot " << slot << " row " << r;
        }
      }
    }
    const std::size_t table_values = static_cast<std::size_t>(32) * table.blocks * outputs;
    for (std::size_t i = table_values; i < got.size(); ++i) ASSERT_EQ(got[i], 123.0f) << c.routed << " past the table";

    std::vector<float> slot_x = random_vector(static_cast<std::size_t>(32) * table.blocks * n, 113, 3.0f);
    for (int slot = 0; slot < 32 * table.blocks; ++slot) {
      const int route = table.sorted_routes[slot];
      if (route < 0) continue;
      std::copy_n(x.begin() + static_cast<std::ptrdiff_t>(route / top_k) * n, n,
                  slot_x.begin() + static_cast<std::ptrdiff_t>(slot) * n);
    }
    const Q8Rows slots(slot_x, n, 32 * table.blocks);
    k.top_k = 0;
    const std::vector<float> slot_major = run_routed(k, pointers, table, slots, 0, table.blocks);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + table_values, slot_major.begin())) << c.routed;
    const Q8Rows window_slots(std::vector<float>(slot_x.begin() + 32 * n, slot_x.begin() + 96 * n), n, 64);
    const std::vector<float> window = run_routed(k, pointers, table, window_slots, 1, 2);
    EXPECT_TRUE(std::equal(window.begin(), window.begin() + 64 * outputs, got.begin() + 32 * outputs)) << c.routed;
    EXPECT_EQ(window[64 * outputs], 123.0f) << c.routed;
  }
}

// One route in a route block of 31 padding slots: its row holds its products
// and the others 0.0; IQ4_NL rows of 96 values are three groups, one K step
// whose fourth group stages zeros.
TEST(IqRoutedMmqKernels, ShortRowsAndALoneRoute) {
  const int n = 96, outputs = 5, tokens = 3;
  Q8Rows q(random_vector(static_cast<std::size_t>(tokens) * n, 114), n, tokens);
  poison_scale_padding(q);
  const std::vector<double> xd = activation_values(q);
  const Bytes m = random_matrix(GgmlType::IQ4_NL, static_cast<std::int64_t>(outputs) * n, 115);
  const std::vector<float> w = host_decode(GgmlType::IQ4_NL, m, static_cast<std::int64_t>(outputs) * n);
  const std::vector<std::uint64_t> pointers = {reinterpret_cast<std::uint64_t>(m.get())};
  // Route 2 (token 2) alone on expert 0.
  const RouteTable table = align_routes({-1, -1, 0}, 1);
  const std::vector<float> got = run_routed(routed_launch("iq4nl_q8_mmq_routed", n, outputs, 1), pointers, table, q,
                                            0, table.blocks);
  for (int r = 0; r < outputs; ++r) {
    const RefDot ref = reference_dot(w, r, n, xd.data() + 2 * n);
    EXPECT_NEAR(got[r], ref.value, kTolerance * ref.magnitude + 1e-7) << r;
  }
  for (int i = outputs; i < 32 * outputs; ++i) ASSERT_EQ(got[i], 0.0f) << i;
}

// The runtimes build prompt kernel names from the weight-type table: every
// IQ name they can build has a corpus kernel, the single-scale flag matches
// the kernel family, and a tail exists exactly where the text has one.
TEST(IqPromptKernels, KernelTableNamesHaveCorpusKernels) {
  for (const IqPrompt& t : kTypes) {
    const tv::WeightTypeKernels* row = tv::weight_type_kernels(t.type);
    ASSERT_NE(row, nullptr) << t.prefix;
    ASSERT_NE(row->q8_matmul_tiled, nullptr) << t.prefix;
    ASSERT_NE(row->q8_mmq, nullptr) << t.prefix;
    EXPECT_NE(tv::find_emulated_kernel(row->q8_matmul_tiled), nullptr) << row->q8_matmul_tiled;
    EXPECT_NE(tv::find_emulated_kernel(row->q8_mmq), nullptr) << row->q8_mmq;
    EXPECT_EQ(tv::find_emulated_kernel((std::string(row->q8_mmq) + "_n").c_str()) != nullptr, t.tail) << t.prefix;
    const bool two_scale = t.type == GgmlType::IQ2_XS || t.type == GgmlType::IQ2_S || t.type == GgmlType::IQ1_M;
    EXPECT_EQ(row->mmq_single_scale, two_scale ? 0 : 1) << t.prefix;
    EXPECT_EQ(row->mmq_min_shape, 0) << t.prefix;
  }
  for (const IqRouted& c : kRouted) {
    EXPECT_NE(tv::find_emulated_kernel(c.routed), nullptr) << c.routed;
    const std::string named = tv::routed_mmq_kernel_name(c.type, c.type == GgmlType::IQ4_NL ? 640 : 256);
    if (c.type == GgmlType::IQ2_S || c.type == GgmlType::IQ1_M) {
      EXPECT_TRUE(named.empty()) << c.routed;  // corpus kernels that no prefill path names
    } else {
      EXPECT_EQ(named, c.routed);
    }
  }
}

}  // namespace
