// The kernels around the GEMMs of the cuBLAS attention path, on the CPU with
// the GEMMs written here as loops: the prefill walked in tiles of query rows
// and blocks of cache positions (pack, blocked softmax on a running maximum
// and sum, rescale, unpack with the division by the sum) against the
// single-pass softmax and a double reference; the block softmax's state on
// its own; the unpack's gate clamp; the decode query conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kv_test_util.h"

namespace {

using namespace kv_test;

constexpr float kUnwritten = -12345.0f;

double sixteen_bit_value(std::uint16_t bits, bool f16) {
  return f16 ? tv::qwen_half_value(bits) : tv::bf16_to_f32(bits);
}

struct PrefillProblem {
  int heads, kv_heads, head_dim, base_position, rows;
  bool f16;
  int capacity() const { return base_position + rows; }
  int group() const { return heads / kv_heads; }
};

struct PrefillRun {
  std::vector<float> output;
  std::vector<float> state;  // the last tile's state and rescale arrays
};

// GEMM 1 of a tile: scores[g][c][t] = scale x K[g][first + t] . packed[g][c]
// for `keys` positions from `first`, f32 from exact 16-bit products.
std::vector<float> scores_gemm(const PrefillProblem& p, const KvCache& keys, const std::vector<std::uint16_t>& packed,
                               int n, int first, int count, float scale) {
  const int columns = n * p.group();
  std::vector<float> scores(static_cast<std::size_t>(p.kv_heads) * columns * count);
  for (int g = 0; g < p.kv_heads; ++g) {
    for (int c = 0; c < columns; ++c) {
      const std::uint16_t* q = packed.data() + (static_cast<std::size_t>(g) * columns + c) * p.head_dim;
      for (int t = 0; t < count; ++t) {
        double dot = 0.0;
        for (int d = 0; d < p.head_dim; ++d) dot += sixteen_bit_value(q[d], p.f16) * keys.element(g, first + t, d);
        scores[(static_cast<std::size_t>(g) * columns + c) * count + t] = static_cast<float>(dot * scale);
      }
    }
  }
  return scores;
}

// GEMM 2 of a tile: accumulator[g][c][d] (overwritten or added to) += sum
// over t of V[g][first + t][d] x probabilities[g][c][t].
void values_gemm(const PrefillProblem& p, const KvCache& values, const std::vector<std::uint16_t>& probabilities,
                 int n, int first, int count, bool accumulate, std::vector<float>& accumulator) {
  const int columns = n * p.group();
  for (int g = 0; g < p.kv_heads; ++g) {
    for (int c = 0; c < columns; ++c) {
      const std::uint16_t* w = probabilities.data() + (static_cast<std::size_t>(g) * columns + c) * count;
      for (int d = 0; d < p.head_dim; ++d) {
        double sum = 0.0;
        for (int t = 0; t < count; ++t) sum += sixteen_bit_value(w[t], p.f16) * values.element(g, first + t, d);
        float& out = accumulator[(static_cast<std::size_t>(g) * columns + c) * p.head_dim + d];
        out = static_cast<float>(accumulate ? out + sum : sum);
      }
    }
  }
}

std::vector<std::uint16_t> pack_tile(const PrefillProblem& p, const std::vector<float>& queries, int tile_start, int n) {
  std::vector<std::uint16_t> packed(static_cast<std::size_t>(n) * p.heads * p.head_dim + 8, 0xBEEF);
  const float* q = queries.data();
  void* out = packed.data();
  int start = tile_start, rows = n, heads = p.heads, kv_heads = p.kv_heads, head_dim = p.head_dim;
  void* args[] = {&q, &out, &start, &rows, &heads, &kv_heads, &head_dim};
  const unsigned blocks = static_cast<unsigned>((n * p.heads * p.head_dim + 255) / 256);
  EXPECT_EQ(launch_corpus(p.f16 ? "qwen_attention_prefill_pack_f16" : "qwen_attention_prefill_pack_bf16", blocks, 1,
                          256, args),
            0);
  for (std::size_t i = static_cast<std::size_t>(n) * p.heads * p.head_dim; i < packed.size(); ++i) {
    EXPECT_EQ(packed[i], 0xBEEF);
  }
  packed.resize(static_cast<std::size_t>(n) * p.heads * p.head_dim);
  return packed;
}

// The flash-blocked sequence of the cuBLAS prefill operation.
PrefillRun run_blocked(const PrefillProblem& p, const KvCache& keys, const KvCache& values,
                       const std::vector<float>& queries, const std::vector<float>& gates, int tile_rows,
                       int block_tokens, float scale, bool gate) {
  PrefillRun run;
  run.output.assign(static_cast<std::size_t>(p.rows) * p.heads * p.head_dim + 8, kUnwritten);
  for (int tile_start = 0; tile_start < p.rows; tile_start += tile_rows) {
    const int n = std::min(tile_rows, p.rows - tile_start);
    const std::vector<std::uint16_t> packed = pack_tile(p, queries, tile_start, n);
    std::vector<float> accumulator(static_cast<std::size_t>(n) * p.heads * p.head_dim, 0.0f);
    // State, then rescale; garbage at first, which the first block ignores.
    run.state.assign(static_cast<std::size_t>(n) * p.heads * 3, 7.0f);
    const int visible = p.base_position + tile_start + n;
    for (int block_start = 0; block_start < visible; block_start += block_tokens) {
      const int count = std::min(block_tokens, visible - block_start);
      const std::vector<float> scores = scores_gemm(p, keys, packed, n, block_start, count, scale);
      std::vector<std::uint16_t> probabilities(scores.size(), 0xBEEF);
      const float* s = scores.data();
      void* prob = probabilities.data();
      float* state = run.state.data();
      float* rescale = run.state.data() + static_cast<std::size_t>(n) * p.heads * 2;
      int start = tile_start, rows = n, heads = p.heads, kv_heads = p.kv_heads, bstart = block_start, btokens = count,
          base = p.base_position;
      void* args[] = {&s, &prob, &state, &rescale, &start, &rows, &heads, &kv_heads, &bstart, &btokens, &base};
      EXPECT_EQ(launch_corpus(p.f16 ? "kv_attention_prefill_block_softmax_f16"
                                    : "kv_attention_prefill_block_softmax_bf16",
                              p.heads, n, 256, args),
                0);
      if (block_start > 0) {
        float* acc = accumulator.data();
        const float* r = rescale;
        int hd = p.head_dim;
        void* rescale_args[] = {&acc, &r, &rows, &heads, &kv_heads, &hd};
        EXPECT_EQ(launch_corpus("qwen_attention_prefill_rescale", (n * p.heads * p.head_dim + 255) / 256, 1, 256,
                                rescale_args),
                  0);
      }
      values_gemm(p, values, probabilities, n, block_start, count, block_start > 0, accumulator);
    }
    const float* acc = accumulator.data();
    const float* g = gates.data();
    const float* state = run.state.data();
    float* out = run.output.data();
    int start = tile_start, rows = n, heads = p.heads, kv_heads = p.kv_heads, head_dim = p.head_dim;
    void* args[] = {&acc, &g, &state, &out, &start, &rows, &heads, &kv_heads, &head_dim};
    // A small grid: the grid-stride loop covers the tile.
    EXPECT_EQ(launch_corpus(gate ? "qwen_attention_prefill_unpack_gate_norm" : "qwen_attention_prefill_unpack_norm",
                            3, 1, 64, args),
              0);
  }
  return run;
}

// The single-pass sequence: one softmax over the tile's whole visible
// prefix, probabilities already normalised, and the plain unpack.
std::vector<float> run_single_pass(const PrefillProblem& p, const KvCache& keys, const KvCache& values,
                                   const std::vector<float>& queries, const std::vector<float>& gates, int tile_rows,
                                   float scale, bool gate) {
  std::vector<float> output(static_cast<std::size_t>(p.rows) * p.heads * p.head_dim + 8, kUnwritten);
  for (int tile_start = 0; tile_start < p.rows; tile_start += tile_rows) {
    const int n = std::min(tile_rows, p.rows - tile_start);
    const std::vector<std::uint16_t> packed = pack_tile(p, queries, tile_start, n);
    const int tokens = p.base_position + tile_start + n;
    const std::vector<float> scores = scores_gemm(p, keys, packed, n, 0, tokens, scale);
    std::vector<std::uint16_t> probabilities(scores.size(), 0xBEEF);
    const float* s = scores.data();
    void* prob = probabilities.data();
    int start = tile_start, rows = n, heads = p.heads, kv_heads = p.kv_heads, t = tokens, base = p.base_position;
    void* args[] = {&s, &prob, &start, &rows, &heads, &kv_heads, &t, &base};
    EXPECT_EQ(launch_corpus("kv_attention_prefill_softmax_f16", p.heads, n, 256, args), 0);
    std::vector<float> accumulator(static_cast<std::size_t>(n) * p.heads * p.head_dim, 0.0f);
    values_gemm(p, values, probabilities, n, 0, tokens, false, accumulator);
    const float* acc = accumulator.data();
    const float* g = gates.data();
    float* out = output.data();
    int head_dim = p.head_dim;
    void* unpack_args[] = {&acc, &g, &out, &start, &rows, &heads, &kv_heads, &head_dim};
    EXPECT_EQ(launch_corpus(gate ? "qwen_attention_prefill_unpack_gate" : "qwen_attention_prefill_unpack",
                            (n * p.heads * p.head_dim + 255) / 256, 1, 256, unpack_args),
              0);
  }
  return output;
}

// Attention of prompt row r and head h in double, with the query rounded to
// the operand type as the packed GEMM operand holds it.
RefHead reference_row(const PrefillProblem& p, const KvCache& keys, const KvCache& values,
                      const std::vector<float>& queries, int r, int h, float scale) {
  std::vector<float> q(p.head_dim);
  for (int d = 0; d < p.head_dim; ++d) {
    const float x = queries[(static_cast<std::size_t>(r) * p.heads + h) * p.head_dim + d];
    q[d] = static_cast<float>(sixteen_bit_value(p.f16 ? tv::f32_to_half_bits(x) : tv::f32_to_bf16_bits(x), p.f16));
  }
  std::vector<int> slots;
  for (int t = 0; t <= p.base_position + r; ++t) slots.push_back(t);
  return reference_head(q.data(), keys, values, h / p.group(), slots, scale);
}

double gate_factor(float gate) {
  const float g = std::fmin(std::fmax(gate, -80.0f), 80.0f);
  return 1.0 / (1.0 + std::exp(-static_cast<double>(g)));
}

TEST(KvPrefillCublasGlue, BlockedSoftmaxEqualsTheSinglePass) {
  // 100 rows after 300 cached positions in tiles of 16 rows, keys in blocks
  // of 256: every tile walks two blocks, the second shorter.
  for (bool f16 : {true, false}) {
    const PrefillProblem p{4, 2, 64, 300, 100, f16};
    const int type = f16 ? tv::kKvTypeF16 : tv::kKvTypeBf16;
    KvCache keys(type, p.kv_heads, p.capacity(), p.head_dim), values(type, p.kv_heads, p.capacity(), p.head_dim);
    keys.fill_random(11);
    values.fill_random(12);
    const std::vector<float> queries = random_vector(static_cast<std::size_t>(p.rows) * p.heads * p.head_dim, 13);
    const std::vector<float> gates = random_vector(queries.size(), 14, 3.0f);
    const float scale = 0.125f;
    // The operand type's rounding of each probability bounds the error.
    const double step = f16 ? 1.0 / 1024 : 1.0 / 128;
    for (bool gate : {false, true}) {
      const PrefillRun blocked = run_blocked(p, keys, values, queries, gates, 16, 256, scale, gate);
      std::vector<float> single;
      if (f16) single = run_single_pass(p, keys, values, queries, gates, 16, scale, gate);
      const std::string what = std::string(f16 ? "f16" : "bf16") + (gate ? " gated" : "");
      for (int r = 0; r < p.rows; ++r) {
        for (int h = 0; h < p.heads; ++h) {
          const RefHead ref = reference_row(p, keys, values, queries, r, h, scale);
          for (int d = 0; d < p.head_dim; ++d) {
            const std::size_t at = (static_cast<std::size_t>(r) * p.heads + h) * p.head_dim + d;
            const double want = ref.output[d] * (gate ? gate_factor(gates[at]) : 1.0);
            const double tolerance = 1.5 * step * ref.magnitude;
            ASSERT_NEAR(blocked.output[at], want, tolerance) << what << " row " << r << " head " << h << " d " << d;
            if (f16) {
              ASSERT_NEAR(single[at], want, 2.5 * step * ref.magnitude) << what << " single row " << r;
              ASSERT_NEAR(blocked.output[at], single[at], 3.0 * step * ref.magnitude) << what << " row " << r;
            }
          }
        }
      }
      for (std::size_t i = blocked.output.size() - 8; i < blocked.output.size(); ++i) {
        ASSERT_EQ(blocked.output[i], kUnwritten);
      }
      // The last tile's state: M the largest scaled score a row saw, S the
      // sum of exp(score - M) over its visible keys.
      const int last_tile = (p.rows - 1) / 16 * 16;
      for (int i = 0; i < p.rows - last_tile; ++i) {
        for (int h = 0; h < p.heads; ++h) {
          const RefHead ref = reference_row(p, keys, values, queries, last_tile + i, h, scale);
          double maximum = -INFINITY, sum = 0.0;
          for (double s : ref.scores) maximum = std::max(maximum, s);
          for (double s : ref.scores) sum += std::exp(s - maximum);
          const std::size_t slot = static_cast<std::size_t>(i) * p.heads + h;
          EXPECT_NEAR(blocked.state[2 * slot], maximum, 1e-4 + 1e-5 * std::fabs(maximum));
          EXPECT_NEAR(blocked.state[2 * slot + 1], sum, 1e-4 * sum);
        }
      }
    }
  }
}

// Runs the block softmax of one (head, tile row) grid over given scores.
void run_block_softmax(bool f16, const std::vector<float>& scores, std::vector<std::uint16_t>& probabilities,
                       std::vector<float>& state, int tile_start, int tile_rows, int heads, int kv_heads,
                       int block_start, int block_tokens, int base_position, unsigned threads = 256) {
  const float* s = scores.data();
  void* prob = probabilities.data();
  float* st = state.data();
  float* rescale = state.data() + static_cast<std::size_t>(tile_rows) * heads * 2;
  void* args[] = {&s, &prob, &st, &rescale, &tile_start, &tile_rows, &heads, &kv_heads, &block_start, &block_tokens,
                  &base_position};
  ASSERT_EQ(launch_corpus(f16 ? "kv_attention_prefill_block_softmax_f16" : "kv_attention_prefill_block_softmax_bf16",
                          heads, tile_rows, threads, args),
            0);
}

TEST(KvPrefillCublasGlue, BlockSoftmaxStateAtTheEdgesOfTheVisiblePrefix) {
  // One head, two tile rows at positions 5 and 6 (base 3, tile start 2),
  // blocks of 4 keys: block 0 is wholly visible and ignores the garbage
  // state; block 4 ends inside both rows' prefixes; block 8 lies in both
  // rows' future.
  for (bool f16 : {true, false}) {
    const int rows = 2, block = 4;
    std::vector<float> state = {99.0f, 99.0f, 99.0f, 99.0f, -5.0f, -5.0f};
    std::vector<double> m(rows, -INFINITY), sum(rows, 0.0);
    for (int block_start : {0, 4, 8}) {
      std::vector<float> scores = random_vector(rows * block, 20 + block_start, 2.0f);
      std::vector<std::uint16_t> probabilities(scores.size(), 0xBEEF);
      const std::vector<float> before = state;
      run_block_softmax(f16, scores, probabilities, state, 2, rows, 1, 1, block_start, block, 3, 64);
      for (int i = 0; i < rows; ++i) {
        const int visible = std::max(0, std::min(block, 3 + 2 + i + 1 - block_start));
        double block_max = -INFINITY;
        for (int t = 0; t < visible; ++t) block_max = std::max(block_max, static_cast<double>(scores[i * block + t]));
        const double next = std::max(m[i], block_max);
        const double correction = block_start == 0 ? 0.0 : std::exp(m[i] - next);
        double block_sum = 0.0;
        for (int t = 0; t < block; ++t) {
          const double got = sixteen_bit_value(probabilities[i * block + t], f16);
          if (t < visible) {
            const double p = std::exp(scores[i * block + t] - next);
            block_sum += p;
            ASSERT_NEAR(got, p, (f16 ? 1.0 / 1024 : 1.0 / 128) * p + 1e-7) << "block " << block_start << " row " << i;
          } else {
            ASSERT_EQ(got, 0.0) << "block " << block_start << " row " << i << " key " << t;
          }
        }
        sum[i] = sum[i] * correction + block_sum;
        m[i] = next;
        if (visible == 0) {  // wholly in the future: state kept, rescale 1
          EXPECT_EQ(state[2 * i], before[2 * i]);
          EXPECT_EQ(state[2 * i + 1], before[2 * i + 1]);
          EXPECT_EQ(state[4 + i], 1.0f);
        } else {
          EXPECT_NEAR(state[4 + i], correction, 1e-6);
          EXPECT_NEAR(state[2 * i], m[i], 1e-6);
          EXPECT_NEAR(state[2 * i + 1], sum[i], 1e-5 * sum[i]);
        }
      }
    }
  }
}

TEST(KvPrefillCublasGlue, SoftmaxLaunchesOutsideTheContractWriteNothing) {
  // Blocks the 256-entry tree cannot hold (512 threads, or 96: not a power
  // of two), and head counts that are no multiple of the KV heads.
  struct Bad {
    int heads, kv_heads;
    unsigned threads;
    const char* why;
  };
  const Bad cases[] = {{2, 1, 512, "512 threads"}, {2, 1, 96, "96 threads"}, {3, 2, 256, "3 heads over 2"},
                       {2, 0, 256, "no KV heads"}};
  for (const Bad& b : cases) {
    std::vector<float> scores = random_vector(64, 1);
    std::vector<std::uint16_t> probabilities(64, 0xBEEF);
    std::vector<float> state(24, 7.0f);
    run_block_softmax(true, scores, probabilities, state, 0, 2, b.heads, b.kv_heads, 0, 8, 4, b.threads);
    for (std::uint16_t x : probabilities) ASSERT_EQ(x, 0xBEEF) << b.why;
    for (float x : state) ASSERT_EQ(x, 7.0f) << b.why;
  }
}

TEST(KvPrefillCublasGlue, UnpackClampsTheGateAtEighty) {
  // Gates past +-80 act as +-80: +100 gives the value itself, -100 the value
  // times 1 / (1 + e^80), not the 0 an unclamped exp(100) = inf would give.
  const int heads = 2, kv_heads = 1, head_dim = 4, tile_rows = 1, tile_start = 1;
  const std::vector<float> gates_row = {100.0f, -100.0f, 1000.0f, -1000.0f, 0.5f, 80.0f, -80.0f, -3.0f};
  std::vector<float> gates(2 * heads * head_dim, 0.0f);
  std::copy(gates_row.begin(), gates_row.end(), gates.begin() + heads * head_dim);
  std::vector<float> packed = random_vector(heads * head_dim, 5);
  const std::vector<float> state = {0.0f, 2.0f, 0.0f, 4.0f};  // S of heads 0 and 1
  for (bool norm : {false, true}) {
    std::vector<float> output(2 * heads * head_dim, kUnwritten);
    const float* p = packed.data();
    const float* g = gates.data();
    const float* s = state.data();
    float* o = output.data();
    int start = tile_start, rows = tile_rows, h = heads, kv = kv_heads, hd = head_dim;
    void* gate_args[] = {&p, &g, &o, &start, &rows, &h, &kv, &hd};
    void* norm_args[] = {&p, &g, &s, &o, &start, &rows, &h, &kv, &hd};
    ASSERT_EQ(launch_corpus(norm ? "qwen_attention_prefill_unpack_gate_norm" : "qwen_attention_prefill_unpack_gate",
                            1, 1, 256, norm ? norm_args : gate_args),
              0);
    for (int i = 0; i < heads * head_dim; ++i) ASSERT_EQ(output[i], kUnwritten);  // row 0 is not in the tile
    for (int h2 = 0; h2 < heads; ++h2) {
      for (int d = 0; d < head_dim; ++d) {
        // group 2: head h2 is column h2 of KV head 0.
        float value = packed[h2 * head_dim + d];
        if (norm) value = value / state[2 * h2 + 1];
        const float gate = std::fmin(std::fmax(gates_row[h2 * head_dim + d], -80.0f), 80.0f);
        const float want = value / (1.0f + std::exp(-gate));
        EXPECT_EQ(output[(heads + h2) * head_dim + d], want) << "norm " << norm << " gate " << gates_row[h2 * head_dim + d];
        EXPECT_NE(output[(heads + h2) * head_dim + d], 0.0f);
      }
    }
  }
}

TEST(KvPrefillCublasGlue, DecodeQueryNarrowsToTheCacheType) {
  const std::vector<float> input = {1.0f, -2.5f, 3.14159265f, 1e-8f, 70000.0f, -0.0f, 0.33333333f};
  for (bool f16 : {true, false}) {
    std::vector<std::uint16_t> output(input.size() + 2, 0xBEEF);
    const float* in = input.data();
    void* out = output.data();
    int elements = static_cast<int>(input.size());
    void* args[] = {&in, &out, &elements};
    ASSERT_EQ(launch_corpus(f16 ? "qwen_attention_query_f16" : "qwen_attention_query_bf16", 1, 1, 4, args), 0);
    for (std::size_t i = 0; i < input.size(); ++i) {
      EXPECT_EQ(output[i], f16 ? tv::f32_to_half_bits(input[i]) : tv::f32_to_bf16_bits(input[i])) << i;
    }
    EXPECT_EQ(output[input.size()], 0xBEEF);
  }
}

}  // namespace
