// The native forms of the prompt rows' preparation kernels against their
// emulated twins: the Q8 rows quantiser code for code and scale for scale
// (a partial last group, an all-zero group, values on rounding ties, a NaN),
// the per-row norm and rotation of query and key rows at their own
// positions with the multi-axis sections given (inert for text rows), and
// the chunked-prefill attention over every cache type, against a double
// reference too, with launches outside the kernels' contract writing nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "override_test_util.h"
#include "quant/small_floats.h"

namespace override_test {
namespace {

struct Quantized {
  std::vector<std::int8_t> codes;
  std::vector<std::uint16_t> scales;
};

// Runs the Q8 rows quantiser as mode 0 (native on the pool), 1 (native on one thread) or anything
// else (the twin), and returns codes and scales. Codes start at 99 and scales at 0xABCD, so slots
// a side leaves unwritten still enter the bit comparison. The scale stride is twice the count of
// 32-value groups: 100 elements make 4 groups and a stride of 8.
Quantized quantize_rows(int mode, const std::vector<float>& input, int elements, int rows) {
  const int stride = (elements + 31) / 32 * 2;
  Quantized q{std::vector<std::int8_t>(static_cast<std::size_t>(rows) * elements, 99),
              std::vector<std::uint16_t>(static_cast<std::size_t>(rows) * stride, 0xABCD)};
  const float* in = input.data();
  std::int8_t* out = q.codes.data();
  std::uint16_t* scales = q.scales.data();
  int n = elements, s = stride;
  std::vector<void*> args = {&in, &out, &scales, &n, &s};
  // One 256-thread block per 256 elements in x and one per row in y: 100 elements give a grid of
  // 1, and 1024 give 4.
  const unsigned grid = static_cast<unsigned>((elements + 255) / 256);
  const char* name = "quantize_q8_blocks_rows";
  EXPECT_EQ(mode == 0   ? launch_native(name, grid, static_cast<unsigned>(rows), 256, 0, args)
            : mode == 1 ? launch_native_one_thread(name, grid, static_cast<unsigned>(rows), 256, 0, args)
                        : launch_twin(name, grid, static_cast<unsigned>(rows), 256, 0, args),
            0);
  return q;
}

TEST(PromptRowOverrides, QuantiserMatchesItsTwinBitForBit) {
  // 100 elements end in a partial group of 4 values after three whole groups.
  for (const int elements : {256, 1024, 100}) {
    const int rows = 7;
    std::vector<float> input = normal_values(static_cast<std::size_t>(rows) * elements, elements, 3.0f);
    // Row 1: an all-zero first group; row 2: values on rounding ties of a
    // scale of 1 (max 127) and a NaN.
    for (int k = 0; k < 32; ++k) input[static_cast<std::size_t>(elements) + k] = 0.0f;
    float* tie = input.data() + 2 * static_cast<std::size_t>(elements);
    // The 127 at the head of the group pins its largest magnitude, so the remaining values, each k
    // + 0.5, sit on ties.
    for (int k = 0; k < 32; ++k) tie[k] = k == 0 ? 127.0f : static_cast<float>(k) + 0.5f;
    // The NaN lands in row 2's second group, away from the tie group.
    tie[40] = std::numeric_limits<float>::quiet_NaN();
    const Quantized native = quantize_rows(0, input, elements, rows);
    const Quantized twin = quantize_rows(2, input, elements, rows);
    EXPECT_TRUE(same_bits(native.codes, twin.codes)) << elements;
    EXPECT_TRUE(same_bits(native.scales, twin.scales)) << elements;
    // Against the one-thread run only the codes are compared, not the scales.
    EXPECT_TRUE(same_bits(native.codes, quantize_rows(1, input, elements, rows).codes)) << elements;
  }
}

struct RopeRows {
  int rows, heads, head_dim, rotary_dim, position;
};

// Runs the query or the key rotation kernel in the same three modes as quantize_rows. Outputs
// start at -8, and so do the gates; the key kernel takes no gate pointer, so the key's gates are
// never written.
std::vector<float> rope_rows(int mode, bool query, const std::vector<float>& projected,
                             const std::vector<float>& norm, const RopeRows& r, std::vector<float>* gates) {
  const int out_stride = r.heads * r.head_dim + 3;  // strides wider than the rows
  // Query source rows hold twice heads × head_dim values and key rows hold once that, each with 5
  // more, so the input stride differs from the output stride.
  const int in_stride = (query ? 2 : 1) * r.heads * r.head_dim + 5;
  std::vector<float> out(static_cast<std::size_t>(r.rows) * out_stride, -8.0f);
  gates->assign(out.size(), -8.0f);
  const float* src = projected.data();
  const float* nw = norm.data();
  float* o = out.data();
  float* g = gates->data();
  int heads = r.heads, dim = r.head_dim, rotary = r.rotary_dim, position = r.position;
  // The extra positions and the section sizes are the same for every shape; only heads, widths and
  // the position change between cases.
  int ph = 0, pw = 0, s0 = 11, s1 = 11, s2 = 10, s3 = 0, ps = in_stride, os = out_stride, gs = out_stride;
  float theta = 1e6f, epsilon = 1e-6f;
  // The key argument list leaves out the gate pointer and the gate stride, and otherwise keeps the
  // query list's order.
  std::vector<void*> args =
      query ? std::vector<void*>{&src, &nw, &o, &g, &heads, &dim, &rotary, &position, &theta, &epsilon, &ph, &pw,
                                 &s0, &s1, &s2, &s3, &ps, &os, &gs}
            : std::vector<void*>{&src, &nw, &o, &heads, &dim, &rotary, &position, &theta, &epsilon, &ph, &pw, &s0,
                                 &s1, &s2, &s3, &ps, &os};
  const char* name = query ? "qwen_attention_query_mrope_rows" : "qwen_attention_key_mrope_rows";
  // One block per head in x and one per row in y.
  const unsigned gx = static_cast<unsigned>(r.heads), gy = static_cast<unsigned>(r.rows);
  EXPECT_EQ(mode == 0   ? launch_native(name, gx, gy, 256, 0, args)
            : mode == 1 ? launch_native_one_thread(name, gx, gy, 256, 0, args)
                        : launch_twin(name, gx, gy, 256, 0, args),
            0);
  return out;
}

TEST(PromptRowOverrides, RopeRowsMatchTheirTwins) {
  // The rotary width is the full head in the first shape, 16 of 64 in the second and 24 of 32 in
  // the third. The first shape's 9 rows from position 300 reach 308.
  const RopeRows shapes[] = {{9, 16, 128, 128, 300}, {5, 2, 64, 16, 0}, {3, 4, 32, 24, 7}};
  for (const RopeRows& r : shapes) {
    for (bool query : {true, false}) {
      const std::string what = std::string(query ? "query" : "key") + " rows " + std::to_string(r.rows) +
                               " dim " + std::to_string(r.head_dim) + " rotary " + std::to_string(r.rotary_dim);
      const int in_stride = (query ? 2 : 1) * r.heads * r.head_dim + 5;
      const std::vector<float> projected = normal_values(static_cast<std::size_t>(r.rows) * in_stride, 5, 2.0f);
      const std::vector<float> norm = normal_values(static_cast<std::size_t>(r.head_dim), 6, 0.1f, 1.0f);
      std::vector<float> native_gates, twin_gates, one_gates;
      const std::vector<float> native = rope_rows(0, query, projected, norm, r, &native_gates);
      const std::vector<float> twin = rope_rows(2, query, projected, norm, r, &twin_gates);
      EXPECT_TRUE(same_bits(native, rope_rows(1, query, projected, norm, r, &one_gates))) << what;
      ASSERT_EQ(native.size(), twin.size());
      for (std::size_t i = 0; i < native.size(); ++i) {
        // Normalised values of magnitude about 3 after angles of positions
        // up to 308: a few units of the last place.
        EXPECT_WITHIN(native[i], twin[i], 64 * kUnit * (1.0 + std::fabs(twin[i])), what + " at " + std::to_string(i));
      }
      // Gates are compared bit for bit only for query rows; for key rows both sides hold only the
      // -8 fill.
      if (query) {
        EXPECT_TRUE(same_bits(native_gates, twin_gates)) << what;
      }
    }
  }
}

// A cache of kv_heads x capacity rows of head_dim values, and each value as
// the kernels read it.
struct Cache {
  // Selects the kernel name in prefill_attention and the byte layout that make_cache writes.
  int type = 0;  // 0 f32, 1 f16, 2 bf16, 3 q8_0
  int head_dim = 0;
  // The cache in the kernel's own layout; values holds each entry decoded the way the kernel
  // decodes it, for the double reference.
  std::vector<std::uint8_t> bytes;
  std::vector<float> values;
};

// Builds a cache of kv_heads × capacity × head_dim values from seeded normals, in the layout of
// the chosen type.
Cache make_cache(int type, int kv_heads, int capacity, int head_dim, unsigned seed) {
  Cache c;
  c.type = type;
  c.head_dim = head_dim;
  const std::size_t n = static_cast<std::size_t>(kv_heads) * capacity * head_dim;
  const std::vector<float> raw = normal_values(n, seed, 1.0f);
  c.values.resize(n);
  if (type == 3) {
    // Q8_0 blocks take 34 bytes for 32 values: a 2-byte half scale, then 32 signed codes. n must
    // be a multiple of 32, which every head_dim used here is.
    c.bytes.resize(n / 32 * 34);
    for (std::size_t b = 0; b < n / 32; ++b) {
      // The scale cycles over seven values by block index, so neighbouring blocks differ.
      const std::uint16_t d = tv::f32_to_half_bits(0.02f + 0.001f * static_cast<float>(b % 7));
      std::memcpy(c.bytes.data() + b * 34, &d, 2);
      for (int k = 0; k < 32; ++k) {
        // The remainder by 128 keeps each code within -127..127 and keeps its sign: 1.3 × 40 gives
        // 52, and 3.5 × 40 = 140 wraps to 12.
        const int q = static_cast<int>(std::lrint(raw[b * 32 + k] * 40.0f)) % 128;
        c.bytes[b * 34 + 2 + k] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
        // The reference value uses the decoded half scale, not 0.02 itself, so it matches what the
        // kernel reads.
        c.values[b * 32 + k] = tv::qwen_half_value(d) * static_cast<float>(q);
      }
    }
    return c;
  }
  const std::size_t width = type == 0 ? 4 : 2;
  c.bytes.resize(n * width);
  for (std::size_t i = 0; i < n; ++i) {
    if (type == 0) {
      std::memcpy(c.bytes.data() + 4 * i, &raw[i], 4);
      c.values[i] = raw[i];
    } else {
      const std::uint16_t h = type == 1 ? tv::f32_to_half_bits(raw[i])
                                        : static_cast<std::uint16_t>(bits_of(raw[i]) >> 16);
      std::memcpy(c.bytes.data() + 2 * i, &h, 2);
      c.values[i] = type == 1 ? tv::qwen_half_value(h) : tv::bf16_to_f32(h);
    }
  }
  return c;
}

struct Prefill {
  // Row r of a prompt chunk attends cache positions 0 through base + r of its KV head; capacity is
  // the slot count per KV head.
  int heads, kv_heads, head_dim, base, rows, capacity;
};

// Runs the prefill kernel for k's cache type; v is read with the same type. Five slots past the
// outputs start at -9 to catch writes past the end.
std::vector<float> prefill_attention(int mode, const Cache& k, const Cache& v, const std::vector<float>& queries,
                                     const Prefill& p, float scale) {
  static const char* const kNames[] = {"kv_attention_prefill", "kv_attention_prefill_f16",
                                       "kv_attention_prefill_bf16", "kv_attention_prefill_q8"};
  std::vector<float> out(static_cast<std::size_t>(p.rows) * p.heads * p.head_dim + 5, -9.0f);
  const float* q = queries.data();
  const void* kc = k.bytes.data();
  const void* vc = v.bytes.data();
  float* o = out.data();
  int heads = p.heads, kv = p.kv_heads, dim = p.head_dim, base = p.base, rows = p.rows, capacity = p.capacity;
  float sc = scale;
  std::vector<void*> args = {&q, &kc, &vc, &o, &heads, &kv, &dim, &base, &rows, &capacity, &sc};
  const char* name = kNames[k.type];
  // Heads go in x and 32-row tiles in y, each at least 1: 37 rows give 2 tiles, and 0 rows still
  // launch one.
  const unsigned gx = static_cast<unsigned>(std::max(p.heads, 1)), gy = static_cast<unsigned>((std::max(p.rows, 1) + 31) / 32);
  EXPECT_EQ(mode == 0   ? launch_native(name, gx, gy, 256, 0, args)
            : mode == 1 ? launch_native_one_thread(name, gx, gy, 256, 0, args)
                        : launch_twin(name, gx, gy, 256, 0, args),
            0);
  return out;
}

TEST(PromptRowOverrides, PrefillAttentionMatchesTwinAndReference) {
  // In each shape base + rows stays within capacity, as with 70 + 20 = 90.
  const Prefill shapes[] = {{4, 2, 64, 0, 37, 40}, {16, 8, 128, 70, 20, 90}, {2, 1, 256, 5, 3, 8}, {6, 3, 32, 0, 1, 1},
                            // Widths of 64 + 32, eight and forty query heads
                            // per KV head, one per KV head.
                            {8, 1, 96, 3, 13, 20}, {40, 1, 32, 0, 5, 8}, {4, 4, 64, 10, 30, 50}};
  for (int type = 0; type < 4; ++type) {
    for (const Prefill& p : shapes) {
      const std::string what = "type " + std::to_string(type) + " heads " + std::to_string(p.heads) + " dim " +
                               std::to_string(p.head_dim) + " base " + std::to_string(p.base) + " rows " +
                               std::to_string(p.rows);
      const Cache k = make_cache(type, p.kv_heads, p.capacity, p.head_dim, 10 + type);
      const Cache v = make_cache(type, p.kv_heads, p.capacity, p.head_dim, 20 + type);
      const std::vector<float> queries =
          normal_values(static_cast<std::size_t>(p.rows) * p.heads * p.head_dim, 30 + type, 1.0f);
      const float scale = 1.0f / std::sqrt(static_cast<float>(p.head_dim));
      const std::vector<float> native = prefill_attention(0, k, v, queries, p, scale);
      const std::vector<float> twin = prefill_attention(2, k, v, queries, p, scale);
      EXPECT_TRUE(same_bits(native, prefill_attention(1, k, v, queries, p, scale))) << what;
      // Consecutive query heads share a KV head: with 16 heads over 8, heads 2 and 3 read KV head
      // 1.
      const int group = p.heads / p.kv_heads;
      for (int row = 0; row < p.rows; ++row) {
        for (int h = 0; h < p.heads; ++h) {
          const int kv_head = h / group;
          const float* q = queries.data() + (static_cast<std::size_t>(row) * p.heads + h) * p.head_dim;
          std::vector<double> scores;
          double peak = -INFINITY;
          // Causal: the row at base + row sees every position up to and including its own.
          for (int pos = 0; pos <= p.base + row; ++pos) {
            const float* key = k.values.data() + (static_cast<std::size_t>(kv_head) * p.capacity + pos) * p.head_dim;
            double dot = 0.0;
            for (int d = 0; d < p.head_dim; ++d) dot += static_cast<double>(q[d]) * key[d];
            scores.push_back(dot * scale);
            peak = std::max(peak, scores.back());
          }
          double total = 0.0;
          // Each score is replaced by its exponential after subtracting the peak, and the loop
          // sums them for the softmax.
          for (double& sc : scores) total += (sc = std::exp(sc - peak));
          for (int d = 0; d < p.head_dim; ++d) {
            double expected = 0.0, magnitude = 0.0;
            for (std::size_t pos = 0; pos < scores.size(); ++pos) {
              const double val = v.values[(static_cast<std::size_t>(kv_head) * p.capacity + pos) * p.head_dim + d];
              expected += scores[pos] / total * val;
              // The sum of weighted absolute values sets the tolerance's scale; the 1e-3 floor
              // keeps the bound from reaching zero.
              magnitude += scores[pos] / total * std::fabs(val);
            }
            const std::size_t at = (static_cast<std::size_t>(row) * p.heads + h) * p.head_dim + d;
            // Scores of about unit size through exponentials and a running
            // sum over up to 90 positions.
            EXPECT_WITHIN(native[at], expected, 2e-5 * (magnitude + 1e-3), what);
            EXPECT_WITHIN(native[at], twin[at], 4e-5 * (magnitude + 1e-3), what + " twin");
          }
        }
      }
      // The five padding slots must keep their -9.
      for (std::size_t i = static_cast<std::size_t>(p.rows) * p.heads * p.head_dim; i < native.size(); ++i) {
        EXPECT_EQ(native[i], -9.0f) << what;
      }
    }
  }
}

TEST(PromptRowOverrides, PrefillAttentionOutsideTheContractWritesNothing) {
  // Cases in order: 6 heads over 4 KV heads, widths 48 and 288, base 5 with 4 rows in 8 slots (9
  // positions), a negative base, and no rows.
  const Prefill bad[] = {{6, 4, 64, 0, 4, 8}, {4, 2, 48, 0, 4, 8}, {4, 2, 288, 0, 4, 8},
                         {4, 2, 64, 5, 4, 8}, {4, 2, 64, -1, 4, 8}, {4, 2, 64, 0, 0, 8}};
  for (const Prefill& p : bad) {
    // Buffers use width 64 when head_dim is not a multiple of 32 (the 48 case), and keep 288 as it
    // is.
    const int dim = p.head_dim % 32 == 0 ? p.head_dim : 64;
    const Cache k = make_cache(1, std::max(p.kv_heads, 1), p.capacity, dim, 1);
    // At least one row of queries, so the zero-row case still passes a real buffer.
    const std::vector<float> queries(static_cast<std::size_t>(std::max(p.rows, 1)) * p.heads * dim, 1.0f);
    // The one f16 cache serves as both K and V, since the launch must write nothing.
    const std::vector<float> out = prefill_attention(0, k, k, queries, p, 0.1f);
    // Every element, padding included, must stay -9.
    for (float x : out) ASSERT_EQ(x, -9.0f) << p.heads << "/" << p.kv_heads << " d" << p.head_dim << " base " << p.base;
  }
}

TEST(PromptRowOverrides, F32RowsStoreMatchesItsTwin) {
  // Rows wrapping round the ring, a grid of fewer heads than the cache has,
  // and launches that store nothing (negative position, no capacity). Never
  // more rows than slots: two rows in one slot race between the twin's blocks.
  struct Store {
    int kv_heads, grid_heads, rows, position, capacity;
  };
  // Input rows are 3 × 24 + 5 = 77 values wide, wider than one cache row of 24.
  const int head_dim = 24, row_stride = 3 * head_dim + 5;
  // The second case puts six rows from position 5 into six slots, so the run wraps past the ring's
  // end; the third launches 2 heads over a 3-head cache.
  for (const Store& c : {Store{3, 3, 5, 0, 8}, Store{3, 3, 6, 5, 6}, Store{3, 2, 4, 1, 9}, Store{2, 2, 3, -1, 8},
                         Store{2, 2, 3, 0, 0}}) {
    const std::vector<float> current = normal_values(static_cast<std::size_t>(c.rows) * row_stride, 9);
    std::vector<float> caches[2];
    for (int side = 0; side < 2; ++side) {
      // At least one slot per head, so the zero-capacity case has a buffer; the -2 fill shows
      // every slot a store touched.
      caches[side].assign(static_cast<std::size_t>(c.kv_heads) * std::max(c.capacity, 1) * head_dim, -2.0f);
      const float* in = current.data();
      float* cache = caches[side].data();
      int kh = c.kv_heads, hd = head_dim, pos = c.position, cap = c.capacity, stride = row_stride;
      std::vector<void*> args = {&in, &cache, &kh, &hd, &pos, &cap, &stride};
      const unsigned gx = static_cast<unsigned>(c.grid_heads), gy = static_cast<unsigned>(c.rows);
      // Only the native pool run is compared here, against the twin; there is no one-thread run.
      EXPECT_EQ(side == 0 ? launch_native("kv_store_f32_rows", gx, gy, 128, 0, args)
                          : launch_twin("kv_store_f32_rows", gx, gy, 128, 0, args),
                0);
    }
    EXPECT_TRUE(same_bits(caches[0], caches[1])) << c.rows << " rows at " << c.position << " of " << c.capacity;
  }
}

}  // namespace
}  // namespace override_test
