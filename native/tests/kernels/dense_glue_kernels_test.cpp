// Qwen dense and glue kernels as emulated corpus entries: the f32, f16 and
// Q8_0 products against double references, the shared-expert gate, the
// argmax kernels in the library's logit order (quant/logit_order.h), and the
// row gathers and folds of the routed experts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corpus_launch.h"
#include "quant/logit_order.h"
#include "weight_kernels_util.h"

namespace {

using namespace weight_test;
using corpus_test::bits_of;

// Relative slack per unit of a dot's sum of |terms|; expect_dots scales it by RefDot::magnitude
// and adds 1e-7 so dots whose terms are all tiny still pass.
constexpr double kTolerance = 2e-5;

// A float sum of n products may differ from the exact dot by a few roundings
// of the sum of |terms|.
void expect_dots(const std::vector<float>& got, const std::vector<RefDot>& want, const std::string& what,
                 std::size_t count = 0) {
  // A zero count checks every reference; the single-vector kernels pass outputs, because the
  // references hold all tokens' dots but those kernels only read token 0's inputs and write
  // outputs values.
  for (std::size_t i = 0; i < (count ? count : want.size()); ++i) {
    ASSERT_NEAR(got[i], want[i].value, kTolerance * want[i].magnitude + 1e-7) << what << " output " << i;
  }
}

// Lays the references out token-major, entry t * outputs + o being row o of w dotted with token
// t's n inputs, the same order the row kernels write; each token's inputs are widened to double
// once.
std::vector<RefDot> reference_rows(const std::vector<float>& w, int outputs, int n, const float* x, int tokens) {
  std::vector<RefDot> out;
  std::vector<double> xd(n);
  for (int t = 0; t < tokens; ++t) {
    for (int i = 0; i < n; ++i) xd[i] = x[static_cast<std::size_t>(t) * n + i];
    for (int o = 0; o < outputs; ++o) out.push_back(reference_dot(w, o, n, xd.data()));
  }
  return out;
}

// Returns the raw half matrix, two bytes per element, and fills decoded with the float each stored
// half reads back as, so the references use the rounded weights the kernels see rather than the
// original randoms.
Bytes f16_matrix(std::int64_t elements, unsigned seed, std::vector<float>& decoded) {
  Bytes m(static_cast<std::size_t>(2 * elements));
  const std::vector<float> v = random_vector(static_cast<std::size_t>(elements), seed, 0.05f);
  decoded.resize(static_cast<std::size_t>(elements));
  for (std::int64_t i = 0; i < elements; ++i) {
    const std::uint16_t h = tv::f32_to_half_bits(v[i]);
    std::memcpy(m.get() + 2 * i, &h, 2);
    decoded[i] = tv::qwen_half_value(h);
  }
  return m;
}

TEST(DenseKernels, MatrixVectorAndRowProductsOfEveryWeightType) {
  const int outputs = 21, tokens = 3;  // outputs not a multiple of 8: a partial last block
  for (int n : {512, 300, 1001}) {
    const std::int64_t elements = static_cast<std::int64_t>(outputs) * n;
    const std::vector<float> x = random_vector(static_cast<std::size_t>(tokens) * n, 7 + n);
    // f32: block per row (1,024 threads), warp per row, rows.
    const Bytes f32 = random_matrix(GgmlType::F32, elements, 1);
    const std::vector<float> wf = host_decode(GgmlType::F32, f32, elements);
    std::vector<float> f16_values;
    const Bytes f16 = f16_matrix(elements, 2, f16_values);
    const std::vector<RefDot> want32 = reference_rows(wf, outputs, n, x.data(), tokens);
    const std::vector<RefDot> want16 = reference_rows(f16_values, outputs, n, x.data(), tokens);
    // Eight trailing sentinels of 5.0; every launch refills the whole buffer, so the check after
    // the last launch shows what qwen_q8_swiglu_rows left past outputs * tokens.
    std::vector<float> out(outputs * tokens + 8, 5.0f);
    const float* m = reinterpret_cast<const float*>(f32.get());
    const std::uint16_t* h = reinterpret_cast<const std::uint16_t*>(f16.get());
    const float* xp = x.data();
    float* op = out.data();
    // Launch arguments are addresses of these locals, which must hold exactly the kernel's
    // parameter types and stay alive through each launch; rows is passed only to the row kernels.
    int in = n, size = outputs, rows = tokens;
    void* one[] = {&m, &xp, &op, &in, &size};
    std::fill(out.begin(), out.end(), 5.0f);
    ASSERT_EQ(launch_corpus("qwen_f32_matvec", outputs, 1, 1024, one), 0);
    expect_dots(out, want32, "qwen_f32_matvec", outputs);
    std::fill(out.begin(), out.end(), 5.0f);
    // With 256 threads a block holds eight warps, one per row, so 21 outputs take (21 + 7) / 8 = 3
    // blocks and the last block's final three warps have no row.
    ASSERT_EQ(launch_corpus("qwen_f32_matvec_warp", (outputs + 7) / 8, 1, 256, one), 0);
    expect_dots(out, want32, "qwen_f32_matvec_warp", outputs);
    void* many[] = {&m, &xp, &op, &in, &size, &rows};
    std::fill(out.begin(), out.end(), 5.0f);
    // Grid y is tokens + 1, one more block row than there are tokens, so the kernel must leave
    // that extra row idle; the full comparison covers all outputs * tokens dots.
    ASSERT_EQ(launch_corpus("qwen_f32_matmul_rows", outputs, tokens + 1, 256, many), 0);
    expect_dots(out, want32, "qwen_f32_matmul_rows");
    void* one16[] = {&h, &xp, &op, &in, &size};
    std::fill(out.begin(), out.end(), 5.0f);
    ASSERT_EQ(launch_corpus("qwen_f16_matvec_warp", (outputs + 7) / 8, 1, 256, one16), 0);
    expect_dots(out, want16, "qwen_f16_matvec_warp", outputs);
    void* many16[] = {&h, &xp, &op, &in, &size, &rows};
    std::fill(out.begin(), out.end(), 5.0f);
    ASSERT_EQ(launch_corpus("qwen_f16_matmul_rows", outputs, tokens, 256, many16), 0);
    expect_dots(out, want16, "qwen_f16_matmul_rows");

    // Q8_0 blocks run over the flattened matrix: rows of 300 or 1001 values
    // start inside a block.
    const Bytes q8 = random_matrix(GgmlType::Q8_0, elements, 3);
    const Bytes up = random_matrix(GgmlType::Q8_0, elements, 4);
    const std::vector<float> wq = host_decode(GgmlType::Q8_0, q8, elements);
    const std::vector<float> wu = host_decode(GgmlType::Q8_0, up, elements);
    const unsigned char* qp = q8.get();
    const unsigned char* upp = up.get();
    void* q8args[] = {&qp, &xp, &op, &in, &size, &rows};
    std::fill(out.begin(), out.end(), 5.0f);
    // One warp per output row as in the f32 warp kernel, and one block row per token.
    ASSERT_EQ(launch_corpus("qwen_q8_matmul_rows", (outputs + 7) / 8, tokens, 256, q8args), 0);
    const std::vector<RefDot> gate = reference_rows(wq, outputs, n, x.data(), tokens);
    expect_dots(out, gate, "qwen_q8_matmul_rows");
    void* swiglu[] = {&qp, &upp, &xp, &op, &in, &size, &rows};
    std::fill(out.begin(), out.end(), 5.0f);
    ASSERT_EQ(launch_corpus("qwen_q8_swiglu_rows", (outputs + 7) / 8, tokens, 256, swiglu), 0);
    const std::vector<RefDot> upd = reference_rows(wu, outputs, n, x.data(), tokens);
    for (int i = 0; i < outputs * tokens; ++i) {
      const double g = gate[i].value, u = upd[i].value;
      // The product g * u carries about error(g) * |u| + error(u) * |g|, each error bounded by
      // kTolerance times its dot's magnitude, so the slack combines both.
      const double slack = kTolerance * (gate[i].magnitude * std::fabs(u) + upd[i].magnitude * std::fabs(g)) + 1e-7;
      ASSERT_NEAR(out[i], g / (1.0 + std::exp(-g)) * u, slack) << "qwen_q8_swiglu_rows " << i;
    }
    // Only qwen_q8_swiglu_rows' writes can reach these slots by now, since each earlier launch was
    // followed by a refill.
    for (int i = outputs * tokens; i < outputs * tokens + 8; ++i) ASSERT_EQ(out[i], 5.0f) << "past the outputs";
  }
}

TEST(DenseKernels, WarpMatvecTakesEitherLoadPathToTheSameSums) {
  // Aligned with a width that is a multiple of four: 16-byte loads. Width 300
  // with the input one float off its 16-byte boundary: one float per step.
  const int outputs = 16, n = 300;
  const Bytes f32 = random_matrix(GgmlType::F32, outputs * n, 9);
  const std::vector<float> w = host_decode(GgmlType::F32, f32, outputs * n);
  // Four spare floats let the input start one float later and still hold n values.
  std::vector<float> storage = random_vector(n + 4, 10);
  for (int shift : {0, 1}) {
    const float* xp = storage.data() + shift;  // vector data is 16-byte aligned from the allocator
    const std::vector<RefDot> want = reference_rows(w, outputs, n, xp, 1);
    std::vector<float> out(outputs);
    const float* m = reinterpret_cast<const float*>(f32.get());
    float* op = out.data();
    int in = n, size = outputs;
    void* args[] = {&m, &xp, &op, &in, &size};
    // Two blocks of eight warps cover exactly the 16 outputs, one warp per row.
    ASSERT_EQ(launch_corpus("qwen_f32_matvec_warp", 2, 1, 256, args), 0);
    expect_dots(out, want, shift ? "one float per step" : "16-byte loads");
  }
}

// Four kernels chosen by two bits: each scales a shared-expert row in place by the sigmoid of the
// input row's dot with the gate, the bf16 forms reading a bf16 gate and the row forms doing every
// row.
TEST(GlueKernels, SharedExpertGateScalesEachRowBySigmoidOfItsDot) {
  const int rows = 3, n = 700;
  const std::vector<float> input = random_vector(rows * n, 11, 0.2f), gate = random_vector(n, 12, 0.2f);
  std::vector<std::uint16_t> gate_bf16(n);
  std::vector<float> gate_rounded(n);
  for (int i = 0; i < n; ++i) {
    // The reference uses the bf16 gate decoded back to float, the values the bf16 kernels actually
    // read.
    gate_bf16[i] = tv::f32_to_bf16_bits(gate[i]);
    gate_rounded[i] = tv::bf16_to_f32(gate_bf16[i]);
  }
  const std::vector<float> shared0 = random_vector(rows * n, 13);
  for (int form = 0; form < 4; ++form) {
    // Bit 0 picks the bf16 gate and bit 1 the row form, matching the order of names: form 0 is the
    // f32 single-row kernel, form 3 the bf16 row kernel.
    const bool bf16 = form & 1, batched = form & 2;
    std::vector<float> shared = shared0;
    const float* ip = input.data();
    const void* gp = bf16 ? static_cast<const void*>(gate_bf16.data()) : static_cast<const void*>(gate.data());
    float* sp = shared.data();
    int r = rows, e = n;
    const char* names[] = {"qwen_shared_scale", "qwen_shared_scale_bf16", "qwen_shared_scale_rows",
                           "qwen_shared_scale_rows_bf16"};
    if (batched) {
      void* args[] = {&ip, &gp, &sp, &r, &e};
      // rows + 1 blocks, one past the last row, so the row kernels must ignore a block with no
      // row.
      ASSERT_EQ(launch_corpus(names[form], rows + 1, 1, 256, args), 0);
    } else {
      void* args[] = {&ip, &gp, &sp, &e};
      // The single-row kernels take no row count; the check below expects them to scale only row 0
      // and leave rows 1 and 2 unchanged.
      ASSERT_EQ(launch_corpus(names[form], 1, 1, 256, args), 0);
    }
    for (int row = 0; row < rows; ++row) {
      const bool touched = batched || row == 0;
      double dot = 0.0;
      for (int i = 0; i < n; ++i) dot += static_cast<double>(input[row * n + i]) * (bf16 ? gate_rounded[i] : gate[i]);
      const double s = touched ? 1.0 / (1.0 + std::exp(-dot)) : 1.0;
      for (int i = 0; i < n; ++i) {
        // A relative bound of 1e-5 of each original element, since the kernel's float dot and
        // sigmoid differ slightly from the double reference.
        ASSERT_NEAR(shared[row * n + i], shared0[row * n + i] * s, 1e-5 * std::fabs(shared0[row * n + i]) + 1e-7)
            << names[form] << " row " << row;
      }
    }
  }
  // A zero gate halves the shared row.
  const std::vector<float> zero(n, 0.0f);
  // With an all-zero gate the dot is 0 and sigmoid(0) is 0.5, and halving a float is exact, so the
  // comparison can demand equal values.
  std::vector<float> shared(shared0.begin(), shared0.begin() + n);
  const float* ip = input.data();
  const float* gp = zero.data();
  float* sp = shared.data();
  int e = n;
  void* args[] = {&ip, &gp, &sp, &e};
  ASSERT_EQ(launch_corpus("qwen_shared_scale", 1, 1, 256, args), 0);
  for (int i = 0; i < n; ++i) ASSERT_EQ(shared[i], shared0[i] * 0.5f);
}

std::uint32_t run_argmax(const std::vector<float>& values) {
  // Starts at 12345 so a kernel that never writes cannot match a small expected index.
  std::uint32_t out = 12345;
  const float* vp = values.data();
  std::uint32_t* op = &out;
  int n = static_cast<int>(values.size());
  void* args[] = {&vp, &op, &n};
  EXPECT_EQ(launch_corpus("qwen_argmax", 2, 1, 64, args), 0);
  return out;
}

// The host's greedy choice in the same order.
std::uint32_t host_argmax(const std::vector<float>& values) {
  // Keeps the current best and replaces it only when logit_ranks_above ranks the candidate, with
  // its index, above it; an empty vector yields 0.
  std::uint32_t best = 0;
  for (std::uint32_t i = 1; i < values.size(); ++i) {
    if (tv::logit_ranks_above(values[i], i, values[best], best)) best = i;
  }
  return best;
}

TEST(ArgmaxKernels, OneOrderForZerosNansAndTies) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> values;
    std::uint32_t want;
  };
  const Case cases[] = {
      {{1.0f, 3.0f, 3.0f, 2.0f}, 1},      // the first maximum
      {{nan, 1.0f, 3.0f, 2.0f}, 2},       // NaN ranks lowest, also in first place
      {{nan, -inf, nan}, 1},              // below -inf
      {{nan, nan, nan}, 0},               // all NaN: the first row
      {{-0.0f, 0.0f, -1.0f}, 0},          // -0 ranks as +0: a tie, the lower row
      {{-1.0f, 0.0f, -0.0f}, 1},
      {{-5.0f, -0.0f, -2.0f}, 1},         // -0 above every negative number
      {{-nan, 2.0f}, 1},                  // either NaN sign
  };
  for (const Case& c : cases) {
    // Both the kernel and the host helper must reach the same index for every case, so the two
    // share one order.
    EXPECT_EQ(run_argmax(c.values), c.want);
    EXPECT_EQ(host_argmax(c.values), c.want);
  }
  std::vector<float> one = {7.0f};
  // A single value has no rival and must give index 0.
  EXPECT_EQ(run_argmax(one), 0u);

  // LM heads over token rows, in the same order: a bf16 head of width 1 with
  // the vector {1} makes each logit the row's weight, so the winner word
  // equals the host's word exactly.
  const std::vector<std::vector<float>> tokens = {
      {0.5f, -0.0f, 2.0f, 2.0f, nan, -inf, 1.0f, 2.0f, 0.25f},
      {nan, nan, nan, nan, nan, nan, nan, nan, nan},
      {-3.0f, -0.0f, -1.0f, 0.0f, nan, -2.0f, -0.0f, -4.0f, -0.5f},
      {nan, -inf, nan, nan, nan, nan, nan, nan, nan}};
  const int vocab = 9, rows = static_cast<int>(tokens.size());
  // Head row o holds token-independent weights; the tokens' vectors scale them
  // by 1, so each token row of logits is a weight row: one head per token.
  for (int t = 0; t < rows; ++t) {
    std::vector<std::uint16_t> head(vocab);
    for (int o = 0; o < vocab; ++o) {
      // Each weight is the float's upper 16 bits, which is exact for these values; NaNs get one
      // fixed bf16 NaN pattern regardless of sign.
      head[o] = std::isnan(tokens[t][o]) ? 0x7FC0 : static_cast<std::uint16_t>(bits_of(tokens[t][o]) >> 16);
    }
    // With width 1 and every vector {1}, logit o of every token is head[o] times 1, exactly the
    // test value, so all rows must find the same winner.
    std::vector<float> vectors(rows, 1.0f);
    std::vector<std::uint64_t> winners(rows, 0);
    const std::uint16_t* hp = head.data();
    const float* vp = vectors.data();
    std::uint64_t* wp = winners.data();
    int in = 1, size = vocab, r = rows;
    void* args[] = {&hp, &vp, &wp, &in, &size, &r};
    ASSERT_EQ(launch_corpus("qwen_bf16_lm_head_argmax_rows", (vocab + 7) / 8, rows, 256, args), 0);
    const std::uint32_t want = host_argmax(tokens[t]);
    for (int k = 0; k < rows; ++k) {
      // A winner word packs a value and a row: argmax_winner_row extracts the row, and comparing
      // with argmax_winner(value, row) checks the whole 64-bit word.
      EXPECT_EQ(tv::argmax_winner_row(winners[k]), want) << "head " << t << " token " << k;
      EXPECT_EQ(winners[k], tv::argmax_winner(tokens[t][want], want)) << "head " << t;
    }
    // The one-token LM heads and qwen_argmax agree with it.
    std::uint64_t word = 0;
    const float* one_vector = vectors.data();
    std::uint64_t* one_word = &word;
    void* single[] = {&hp, &one_vector, &one_word, &in, &size};
    // The single-token kernel reads the first vector and must write the same word as token 0 of
    // the row kernel.
    ASSERT_EQ(launch_corpus("bf16_lm_head_argmax_warp", (vocab + 7) / 8, 1, 256, single), 0);
    EXPECT_EQ(word, winners[0]) << "head " << t;
    EXPECT_EQ(run_argmax(tokens[t]), want) << "head " << t;
  }
}

TEST(ArgmaxKernels, LmHeadRowsPickEachTokensLargestLogit) {
  const int vocab = 45, n = 256, rows = 3;
  const std::vector<float> x = random_vector(rows * n, 21);
  for (GgmlType type : {GgmlType::Q8_0, GgmlType::BF16}) {
    const Bytes m = random_matrix(type, vocab * n, 22);
    const std::vector<float> w = host_decode(type, m, vocab * n);
    // One word past the last token row must stay 0, showing the kernel writes no row beyond r.
    std::vector<std::uint64_t> winners(rows + 1, 0);
    const unsigned char* mp = m.get();
    const float* xp = x.data();
    std::uint64_t* wp = winners.data();
    int in = n, size = vocab, r = rows;
    void* args[] = {&mp, &xp, &wp, &in, &size, &r};
    const char* name = type == GgmlType::Q8_0 ? "qwen_q8_lm_head_argmax_rows" : "qwen_bf16_lm_head_argmax_rows";
    ASSERT_EQ(launch_corpus(name, (vocab + 7) / 8, rows, 256, args), 0);
    EXPECT_EQ(winners[rows], 0u);
    const std::vector<RefDot> logits = reference_rows(w, vocab, n, x.data(), rows);
    for (int t = 0; t < rows; ++t) {
      const std::uint32_t row = tv::argmax_winner_row(winners[t]);
      ASSERT_LT(row, static_cast<std::uint32_t>(vocab)) << name;
      // The kernel's dots may each be off by up to slack, so a pick is accepted when its exact
      // logit lies within 2 * slack of the exact maximum.
      double best = -1e300, slack = 0.0;
      for (int o = 0; o < vocab; ++o) {
        best = std::max(best, logits[t * vocab + o].value);
        slack = std::max(slack, kTolerance * logits[t * vocab + o].magnitude);
      }
      EXPECT_GE(logits[t * vocab + row].value, best - 2 * slack) << name << " token " << t;
    }
  }
}

TEST(GlueKernels, CopiesGathersAndFoldsOfExpertRows) {
  const int width = 300, count = 4;
  const std::vector<float> source = random_vector(6 * width, 31);
  // Copy and concat.
  std::vector<float> out(2 * width + 4, 9.0f);
  const float* sp = source.data();
  const float* sp2 = source.data() + width;
  float* op = out.data();
  int w = width;
  void* copy[] = {&sp, &op, &w};
  // Two blocks of 256 threads span 512 positions for 300 values, so the kernel must stop at w;
  // out[width] stays the 9.0 sentinel.
  ASSERT_EQ(launch_corpus("qwen_copy_vector", 2, 1, 256, copy), 0);
  for (int i = 0; i < width; ++i) ASSERT_EQ(out[i], source[i]);
  EXPECT_EQ(out[width], 9.0f);
  void* concat[] = {&sp, &sp2, &op, &w};
  ASSERT_EQ(launch_corpus("qwen_concat_pair", 2, 1, 256, concat), 0);
  for (int i = 0; i < 2 * width; ++i) ASSERT_EQ(out[i], source[i]);
  EXPECT_EQ(out[2 * width], 9.0f);

  // Gather rows 5, 0, 2, 5; scatter them back weighted into a zeroed copy.
  const std::vector<int> indices = {5, 0, 2, 3};
  std::vector<float> gathered(count * width, 0.0f);
  const int* ip = indices.data();
  float* gp = gathered.data();
  int c = count;
  void* gather[] = {&sp, &ip, &gp, &w, &c};
  // One block row per gathered row; row r copies source row indices[r].
  ASSERT_EQ(launch_corpus("qwen_gather_rows", 2, count, 256, gather), 0);
  for (int r = 0; r < count; ++r) {
    for (int i = 0; i < width; ++i) ASSERT_EQ(gathered[r * width + i], source[indices[r] * width + i]);
  }
  const std::vector<float> weights = {0.5f, 2.0f, -1.0f, 0.25f};
  std::vector<float> destination(6 * width, 1.0f);
  const float* gsrc = gathered.data();
  const float* wp = weights.data();
  float* dp = destination.data();
  void* scatter[] = {&gsrc, &ip, &wp, &dp, &w, &c};
  // The scatter adds weight times gathered row r into destination row indices[r]; rows named by no
  // index keep their 1.0, e.g. row 1, while row 5 becomes 1 + 0.5 * gathered row 0.
  ASSERT_EQ(launch_corpus("qwen_scatter_add_rows", 2, count, 256, scatter), 0);
  for (int r = 0; r < 6; ++r) {
    int k = -1;
    for (int j = 0; j < count; ++j) k = indices[j] == r ? j : k;
    for (int i = 0; i < width; ++i) {
      const float want = k < 0 ? 1.0f : 1.0f + weights[k] * gathered[k * width + i];
      ASSERT_EQ(destination[r * width + i], want) << r;
    }
  }

  // Slot fold: two tokens, top 3; routes outside the tile window or -1 add nothing.
  const int rows = 2, top_k = 3, slot_begin = 2, slot_count = 3;
  const std::vector<float> slots = random_vector(slot_count * width, 32);
  // Routes are token-major, top_k per token: token 0 has slots {2, -1, 4} and token 1 {1, 3, 5}.
  // Slot s in the window reads slots row s - 2, so token 0 adds 0.5 * row 0 + 0.25 * row 2 and
  // token 1 adds 0.125 * row 1; weights 9, 7 and 3 belong to skipped routes.
  const std::vector<int> slot_of_route = {2, -1, 4, 1, 3, 5};  // slots 1 and 5 are outside [2, 5)
  const std::vector<float> route_weights = {0.5f, 9.0f, 0.25f, 7.0f, 0.125f, 3.0f};
  std::vector<float> folded(rows * width, 1.0f);
  const float* slp = slots.data();
  const int* rp = slot_of_route.data();
  const float* rwp = route_weights.data();
  float* fp = folded.data();
  int rr = rows, k = top_k, sb = slot_begin, sc = slot_count;
  void* fold[] = {&slp, &rp, &rwp, &fp, &w, &rr, &k, &sb, &sc};
  ASSERT_EQ(launch_corpus("qwen_slot_accumulate_rows", 2, rows, 256, fold), 0);
  for (int i = 0; i < width; ++i) {
    // Exact equality: the expected value sums a token's in-window routes in route order and then
    // adds that sum to the destination.
    ASSERT_EQ(folded[i], 1.0f + (0.5f * slots[0 * width + i] + 0.25f * slots[2 * width + i])) << i;
    ASSERT_EQ(folded[width + i], 1.0f + 0.125f * slots[1 * width + i]) << i;
  }
  // Every route uncovered: the destination stays as it was.
  const std::vector<int> none(rows * top_k, -1);
  const int* np = none.data();
  const std::vector<float> before = folded;
  void* nothing[] = {&slp, &np, &rwp, &fp, &w, &rr, &k, &sb, &sc};
  // All routes are -1, so every position must keep its value bit for bit.
  ASSERT_EQ(launch_corpus("qwen_slot_accumulate_rows", 2, rows, 256, nothing), 0);
  EXPECT_EQ(folded, before);

  // Importance sums: squares of each column over the rows, added to the sums.
  std::vector<float> sums(width + 4, 2.0f);
  float* smp = sums.data();
  int batch = 5;
  // Only the first batch = 5 of source's six rows are read.
  void* imatrix[] = {&sp, &smp, &w, &batch};
  ASSERT_EQ(launch_corpus("qwen_imatrix_accumulate", 2, 1, 256, imatrix), 0);
  for (int i = 0; i < width; ++i) {
    double want = 0.0;
    for (int r = 0; r < batch; ++r) want += static_cast<double>(source[r * width + i]) * source[r * width + i];
    // The float sum of five squares plus 2 is held to a relative 1e-5 of the double result.
    ASSERT_NEAR(sums[i], 2.0 + want, 1e-5 * (2.0 + want)) << i;
  }
  // The slot just past width stays 2.0, so the kernel writes no column beyond w.
  EXPECT_EQ(sums[width], 2.0f);
}

}  // namespace
