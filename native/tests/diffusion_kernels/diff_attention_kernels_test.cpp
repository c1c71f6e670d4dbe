// The portable f32 diffusion attention and the bf16 plane packer as emulated
// corpus entries. Attention is checked against a double softmax over strided
// rows (fused qkv layouts, grouped query heads), with query tiles and key
// chunks that end part-way, lanes that see no key, the causal mask, and the
// two calls of block-causal attention.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "diff_test_util.h"

namespace {

using corpus_test::normal_values;
using diff_test::kSentinel;
using diff_test::launch;

struct Rows {
  // Fused rows [rows][q heads | k heads | v heads] of head_dim floats each.
  int heads, kv_heads, head_dim, rows;
  std::vector<float> data;
  int stride() const { return (heads + 2 * kv_heads) * head_dim; }
  const float* q() const { return data.data(); }
  const float* k() const { return data.data() + heads * head_dim; }
  const float* v() const { return data.data() + (heads + kv_heads) * head_dim; }
};

Rows fused_rows(int heads, int kv_heads, int head_dim, int rows, unsigned seed) {
  Rows r{heads, kv_heads, head_dim, rows, {}};
  r.data = normal_values(static_cast<std::size_t>(rows) * r.stride(), seed);
  return r;
}

// Softmax attention of query row `row` of `head` over keys 0 .. key_end - 1.
std::vector<double> reference_row(const Rows& x, int head, int row, int key_end, double scale) {
  const int kv_head = head / (x.heads / x.kv_heads);
  const int hd = x.head_dim;
  std::vector<double> scores(key_end);
  double max = -1e300;
  for (int j = 0; j < key_end; ++j) {
    double dot = 0;
    for (int d = 0; d < hd; ++d) {
      dot += double(x.q()[row * x.stride() + head * hd + d]) * x.k()[j * x.stride() + kv_head * hd + d];
    }
    scores[j] = dot * scale;
    max = std::max(max, scores[j]);
  }
  double sum = 0;
  for (double& s : scores) sum += (s = std::exp(s - max));
  std::vector<double> out(hd, 0.0);
  for (int j = 0; j < key_end; ++j) {
    for (int d = 0; d < hd; ++d) out[d] += scores[j] / sum * x.v()[j * x.stride() + kv_head * hd + d];
  }
  return out;
}

struct Call {
  int q_first, q_rows, kv_rows, causal;
};

void run_attention(const Rows& x, const Call& c, float scale, std::vector<float>& output) {
  ASSERT_EQ(launch("diff_attention_rows", (c.q_rows + 31) / 32, x.heads, 256, x.q(), x.k(), x.v(), output.data(),
                   x.heads, x.kv_heads, x.head_dim, c.q_first, c.q_rows, c.kv_rows, x.stride(), x.stride(), scale,
                   c.causal),
            0);
}

TEST(DiffAttentionRows, MatchesADoubleSoftmax) {
  struct Case {
    int heads, kv_heads, head_dim, rows;
    Call call;
  };
  const Case cases[] = {
      // 50 queries: the second tile has 18 live; 50 keys: chunks 24, 24, 2.
      {2, 2, 64, 50, {0, 50, 50, 0}},
      // Grouped heads at the widest head; queries 33: one live in tile 2.
      {4, 2, 128, 70, {0, 33, 70, 0}},
      // A query range inside the rows; 5 keys: lanes 5..7 see none.
      {3, 3, 16, 12, {4, 7, 5, 0}},
      // Causal, head_dim not a multiple of 8.
      {2, 1, 44, 45, {0, 45, 45, 1}},
  };
  for (const Case& t : cases) {
    const std::string what = "heads " + std::to_string(t.heads) + " head_dim " + std::to_string(t.head_dim) +
                             " q_rows " + std::to_string(t.call.q_rows) + " causal " + std::to_string(t.call.causal);
    const Rows x = fused_rows(t.heads, t.kv_heads, t.head_dim, t.rows, t.head_dim + t.rows);
    const float scale = 1.0f / std::sqrt(static_cast<float>(t.head_dim));
    const int width = t.heads * t.head_dim;
    std::vector<float> output(static_cast<std::size_t>(t.rows) * width, kSentinel);
    run_attention(x, t.call, scale, output);
    for (int row = 0; row < t.rows; ++row) {
      const bool queried = row >= t.call.q_first && row < t.call.q_first + t.call.q_rows;
      for (int h = 0; h < t.heads; ++h) {
        const int key_end = t.call.causal ? std::min(row + 1, t.call.kv_rows) : t.call.kv_rows;
        const std::vector<double> want = queried ? reference_row(x, h, row, key_end, scale) : std::vector<double>();
        for (int d = 0; d < t.head_dim; ++d) {
          const float got = output[static_cast<std::size_t>(row) * width + h * t.head_dim + d];
          if (!queried) {
            ASSERT_EQ(got, kSentinel) << what << " row " << row;
          } else {
            ASSERT_NEAR(got, want[d], 2e-5) << what << " row " << row << " head " << h << " d " << d;
          }
        }
      }
    }
  }
}

TEST(DiffAttentionRows, TwoCallsMakeBlockCausalAttention) {
  // A text prefix of 20 rows attends causally to itself; 45 image rows
  // attend to everything. The image call starts at q_first 20.
  const int text = 20, image = 45, rows = text + image;
  const Rows x = fused_rows(2, 2, 32, rows, 21);
  const float scale = 1.0f / std::sqrt(32.0f);
  std::vector<float> output(static_cast<std::size_t>(rows) * 64, kSentinel);
  run_attention(x, {0, text, text, 1}, scale, output);
  run_attention(x, {text, image, rows, 0}, scale, output);
  for (int row = 0; row < rows; ++row) {
    for (int h = 0; h < 2; ++h) {
      const std::vector<double> want = reference_row(x, h, row, row < text ? row + 1 : rows, scale);
      for (int d = 0; d < 32; ++d) {
        ASSERT_NEAR(output[row * 64 + h * 32 + d], want[d], 2e-5) << "row " << row << " head " << h << " d " << d;
      }
    }
  }
}

TEST(DiffAttentionRows, NoKeysGiveZeros) {
  const Rows x = fused_rows(1, 1, 16, 3, 22);
  std::vector<float> output(3 * 16, kSentinel);
  run_attention(x, {0, 3, 0, 0}, 0.25f, output);
  for (float v : output) ASSERT_EQ(v, 0.0f);
}

TEST(DiffPackAttentionBf16, HeadMajorPlanesWithScaledQueries) {
  // Grouped heads (3 query heads over 1 KV head) from fused rows with head_dim
  // 128, and a grid too small for the words, so the loop strides.
  const int heads = 3, kv_heads = 1, rows = 5;
  const Rows x = fused_rows(heads, kv_heads, 128, rows, 23);
  const float q_scale = 0.25f * 1.442695f;
  const std::size_t q_words = static_cast<std::size_t>(heads) * rows * 128;
  const std::size_t kv_words = static_cast<std::size_t>(kv_heads) * rows * 128;
  std::vector<std::uint16_t> q_out(q_words + 8, diff_test::kWordSentinel);
  std::vector<std::uint16_t> k_out(kv_words + 8, diff_test::kWordSentinel);
  std::vector<std::uint16_t> v_out(kv_words + 8, diff_test::kWordSentinel);
  ASSERT_EQ(launch("diff_pack_attention_bf16", 3, 1, 256, x.q(), x.k(), x.v(), q_out.data(), k_out.data(),
                   v_out.data(), heads, kv_heads, rows, x.stride(), x.stride(), q_scale),
            0);
  for (int h = 0; h < heads; ++h) {
    for (int r = 0; r < rows; ++r) {
      for (int d = 0; d < 128; ++d) {
        const std::size_t at = (static_cast<std::size_t>(h) * rows + r) * 128 + d;
        ASSERT_EQ(q_out[at], tembrisol::v2::diff_bf16_of(x.q()[r * x.stride() + h * 128 + d] * q_scale)) << at;
        if (h < kv_heads) {
          ASSERT_EQ(k_out[at], tembrisol::v2::diff_bf16_of(x.k()[r * x.stride() + h * 128 + d])) << at;
          ASSERT_EQ(v_out[at], tembrisol::v2::diff_bf16_of(x.v()[r * x.stride() + h * 128 + d])) << at;
        }
      }
    }
  }
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(q_out[q_words + i], diff_test::kWordSentinel);
    ASSERT_EQ(k_out[kv_words + i], diff_test::kWordSentinel);
    ASSERT_EQ(v_out[kv_words + i], diff_test::kWordSentinel);
  }
}

}  // namespace
