// The ring-cache and plain-cache attention overrides (values, scores, the
// f32 store) and the draft head's vector copies against their emulated twins
// and a double reference: grouped-query head maps, head widths that are not
// whole vectors, rings that wrap, and the launches that must write nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "override_test_util.h"
#include "quant/small_floats.h"

namespace override_test {
namespace {

// Geometry of one attention launch: query heads, KV heads, head width, tokens attended, ring
// capacity in slots, and the ring slot of the first token. Token j reads slot (first + j) mod
// capacity, and KV head k's slot s starts at element (k * capacity + s) * head_dim of the cache.
struct Ring {
  int heads, kv_heads, head_dim, tokens, capacity, first;
};

// What a values launch leaves behind: the scores buffer, which the values kernels overwrite with
// softmax weights (check_against_reference compares it to the reference weights), and the output.
struct Result {
  std::vector<float> scores, output;
};

// mode 0: native, 1: native on one thread, 2: twin.
template <typename T>
Result run_values(int mode, const char* name, const std::vector<float>& scores, const std::vector<T>& cache,
                  const Ring& r) {
  // The output gets heads * head_dim elements plus one guard, all -4, so a write past the last
  // head shows in back(); a head count of 0 or less still gets one row so data() points at
  // storage. Example: 8 heads of width 128 give 1,025 floats.
  Result res{scores, std::vector<float>(static_cast<std::size_t>(r.heads > 0 ? r.heads : 1) * r.head_dim + 1, -4.0f)};
  // The launch takes the address of each argument, so every pointer and int is a named local that
  // lives until the launch returns.
  float* s = res.scores.data();
  const T* v = cache.data();
  float* o = res.output.data();
  int heads = r.heads, kv_heads = r.kv_heads, head_dim = r.head_dim, tokens = r.tokens, capacity = r.capacity,
      first = r.first;
  // The order follows the ring kernels' parameters; first comes last so that pop_back drops
  // exactly the ring start for the plain-cache names.
  std::vector<void*> args = {&s, &v, &o, &heads, &kv_heads, &head_dim, &tokens, &capacity, &first};
  // The plain-cache kernels take no ring start.
  if (std::string(name).find("_ring") == std::string::npos) args.pop_back();
  // One block of 256 threads per query head, with at least one block even when heads is 0 or
  // negative.
  const unsigned grid = static_cast<unsigned>(r.heads > 0 ? r.heads : 1);
  const int status = mode == 0   ? launch_native(name, grid, 1, 256, 0, args)
                     : mode == 1 ? launch_native_one_thread(name, grid, 1, 256, 0, args)
                                 : launch_twin(name, grid, 1, 256, 0, args);
  // The status is checked here, but the buffers come back either way, so callers can still see
  // whether anything was written.
  EXPECT_EQ(status, 0);
  return res;
}

// Half bits of each float, so the f16 kernels and the reference read the same rounded values.
std::vector<std::uint16_t> to_half(const std::vector<float>& v) {
  std::vector<std::uint16_t> h(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) h[i] = tembrisol::v2::f32_to_half_bits(v[i]);
  return h;
}

// Overloads let the reference read a float cache or a half cache as double by index; the half
// overload decodes through qwen_half_value, so conversion rounding is not counted as kernel error.
double cache_value(const std::vector<float>& f, std::size_t i) { return f[i]; }
double cache_value(const std::vector<std::uint16_t>& h, std::size_t i) { return tembrisol::v2::qwen_half_value(h[i]); }

// Softmax weights and weighted sums in double, with the sums of |terms|.
template <typename T>
void check_against_reference(const Result& got, const std::vector<float>& scores, const std::vector<T>& cache,
                             const Ring& r, const std::string& what) {
  // Query heads per KV head: head h reads KV head h / group. Example: 8 heads over 2 KV heads give
  // a group of 4, so head 5 reads KV head 1.
  const int group = r.heads / r.kv_heads;
  for (int h = 0; h < r.heads; ++h) {
    const float* row = scores.data() + static_cast<std::size_t>(h) * r.tokens;
    // The row maximum is subtracted before exp, the usual softmax shift that keeps exp from
    // overflowing for large scores.
    double maximum = -1e300, sum = 0.0;
    for (int j = 0; j < r.tokens; ++j) maximum = std::max(maximum, static_cast<double>(row[j]));
    std::vector<double> p(r.tokens);
    for (int j = 0; j < r.tokens; ++j) sum += p[j] = std::exp(row[j] - maximum);
    double weight_sum = 0.0;
    for (int j = 0; j < r.tokens; ++j) {
      p[j] /= sum;
      const float w = got.scores[static_cast<std::size_t>(h) * r.tokens + j];
      weight_sum += w;
      // The tolerance is relative to the weight and grows with the token count, plus a tiny
      // absolute floor for weights that underflow towards zero.
      EXPECT_WITHIN(w, p[j], (r.tokens + 16.0) * kUnit * p[j] + 1e-44, what + " weight");
    }
    // Weights summing to one only holds when there is at least one token; with none the sum stays
    // 0.
    if (r.tokens > 0) {
      EXPECT_NEAR(weight_sum, 1.0, (r.tokens + 16.0) * kUnit) << what;
    }
    for (int d = 0; d < r.head_dim; ++d) {
      double value = 0.0, magnitude = 0.0;
      for (int j = 0; j < r.tokens; ++j) {
        // The double modulo maps a negative ring start into [0, capacity), and long long keeps
        // first + j from overflowing for INT_MIN. Example: first -1, capacity 9: -1 % 9 is -1,
        // plus 9 is 8, and 8 % 9 is 8.
        const long long slot = ((static_cast<long long>(r.first) + j) % r.capacity + r.capacity) % r.capacity;
        const double v = cache_value(cache, (static_cast<std::size_t>(h / group) * r.capacity + slot) * r.head_dim + d);
        value += p[j] * v;
        // The bound scales with the sum of |terms| rather than with the result, so a weighted sum
        // that cancels towards zero is not held to a relative precision no summation order could
        // reach.
        magnitude += p[j] * std::fabs(v);
      }
      EXPECT_WITHIN(got.output[static_cast<std::size_t>(h) * r.head_dim + d], value,
                    (2.0 * r.tokens + 32.0) * kUnit * magnitude + 1e-40, what + " d=" + std::to_string(d));
    }
  }
}

// Shapes cover grouped heads, a wrapping full ring, widths that are no whole vector, the
// one-element case, uneven head chunks and an empty token range.
const Ring kRings[] = {
    {8, 2, 128, 300, 512, 0},    // four query heads per KV head
    {4, 4, 24, 5, 5, 3},         // a full ring that wraps, narrow heads
    {6, 1, 130, 70, 100, 99},    // one KV head; 130 is no whole vector
    {1, 1, 1, 1, 1, 0},          // the smallest launch
    {65, 5, 40, 33, 40, 20},     // heads that split unevenly into chunks
    {2, 2, 16, 0, 8, 0},         // no tokens: outputs 0, scores untouched
};

TEST(AttentionOverrides, RingValuesMatchTheirTwinsAndTheReference) {
  for (const Ring& r : kRings) {
    const std::string what = "heads=" + std::to_string(r.heads) + "/" + std::to_string(r.kv_heads) +
                             " dim=" + std::to_string(r.head_dim) + " tokens=" + std::to_string(r.tokens);
    const std::vector<float> scores = normal_values(static_cast<std::size_t>(r.heads) * r.tokens, 1 + r.head_dim, 3.0f);
    const std::vector<float> cache =
        normal_values(static_cast<std::size_t>(r.kv_heads) * r.capacity * r.head_dim, 2 + r.head_dim);
    // The half cache is derived from the same floats, so the f16 checks reuse the f32 inputs.
    const std::vector<std::uint16_t> half_cache = to_half(cache);

    const Result native = run_values(0, "kv_attention_values_ring", scores, cache, r);
    const Result twin = run_values(2, "kv_attention_values_ring", scores, cache, r);
    // The one-thread native run must give identical output bits, so the result must not depend on
    // how the work is split across threads.
    EXPECT_TRUE(same_bits(native.output, run_values(1, "kv_attention_values_ring", scores, cache, r).output)) << what;
    check_against_reference(native, scores, cache, r, what + " f32");
    check_against_reference(twin, scores, cache, r, what + " f32 twin");
    const Result native16 = run_values(0, "kv_attention_values_f16_ring", scores, half_cache, r);
    const Result twin16 = run_values(2, "kv_attention_values_f16_ring", scores, half_cache, r);
    check_against_reference(native16, scores, half_cache, r, what + " f16");
    check_against_reference(twin16, scores, half_cache, r, what + " f16 twin");
    // The guard element after the last head must still hold -4.
    EXPECT_EQ(native.output.back(), -4.0f);
    // With no tokens the scores stay as given and every output element is written as 0.
    if (r.tokens == 0) {
      EXPECT_TRUE(same_bits(native.scores, scores));
      for (int i = 0; i < r.heads * r.head_dim; ++i) EXPECT_EQ(native.output[i], 0.0f);
    }
  }
}

// Each rejected shape must leave both buffers as they were, natively and in the twin: scores
// bit-identical and every output element still -4.
TEST(AttentionOverrides, ImpossibleHeadCountsWriteNothing) {
  const std::vector<float> scores = normal_values(6 * 4, 3);
  // The cache is sized for the largest shape listed (4 KV heads, 8 slots, width 16), so a kernel
  // that did read would stay in bounds.
  const std::vector<float> cache = normal_values(4 * 8 * 16, 4);
  // Fewer query heads than KV heads, heads not a multiple of kv_heads, no
  // KV heads, an empty ring.
  const Ring rings[] = {{2, 4, 16, 4, 8, 0}, {6, 4, 16, 4, 8, 0}, {6, 0, 16, 4, 8, 0}, {4, 2, 16, 4, 0, 0}};
  for (const Ring& r : rings) {
    for (int mode : {0, 2}) {
      const Result res = run_values(mode, "kv_attention_values_ring", scores, cache, r);
      EXPECT_TRUE(same_bits(res.scores, scores)) << r.heads << "/" << r.kv_heads << " mode " << mode;
      for (float v : res.output) ASSERT_EQ(v, -4.0f) << r.heads << "/" << r.kv_heads << " mode " << mode;
    }
  }
}

TEST(AttentionOverrides, ANegativeRingStartCountsBackFromTheEnd) {
  const Ring base{4, 2, 20, 7, 9, 0};
  const std::vector<float> scores = normal_values(4 * 7, 5);
  const std::vector<float> cache = normal_values(2 * 9 * 20, 6);
  // Each negative start is compared with its non-negative residue mod 9, computed in long long so
  // INT_MIN cannot overflow. Example: -25 % 9 is -7, plus 9 is 2.
  for (int first : {-1, -9, -25, INT_MIN}) {
    Ring negative = base, positive = base;
    negative.first = first;
    positive.first = static_cast<int>(((static_cast<long long>(first) % 9) + 9) % 9);
    const Result a = run_values(0, "kv_attention_values_ring", scores, cache, negative);
    const Result b = run_values(0, "kv_attention_values_ring", scores, cache, positive);
    EXPECT_TRUE(same_bits(a.output, b.output)) << first;
    EXPECT_TRUE(same_bits(a.scores, b.scores)) << first;
    check_against_reference(a, scores, cache, negative, "first=" + std::to_string(first));
  }
  // first = capacity - 1 with three tokens reads slots capacity - 1, 0, 1:
  // put one-hot values there and peaked scores on each token in turn.
  Ring r{1, 1, 3, 3, 9, 8};
  // Slot 8 holds 1 in dimension 0, slot 0 in dimension 1, and slot 1 in dimension 2, so each
  // output dimension shows exactly one slot's weight.
  std::vector<float> onehot(9 * 3, 0.0f);
  onehot[8 * 3 + 0] = 1.0f;
  onehot[0 * 3 + 1] = 1.0f;
  onehot[1 * 3 + 2] = 1.0f;
  // Equal scores give each token weight 1/3, so all three dimensions come out near 1/3 only if
  // slots 8, 0 and 1 are the ones read.
  const Result res = run_values(0, "kv_attention_values_ring", {0.0f, 0.0f, 0.0f}, onehot, r);
  for (int d = 0; d < 3; ++d) EXPECT_NEAR(res.output[d], 1.0f / 3.0f, 1e-7f) << d;
  // A score of 50 on token 0 puts nearly all weight on slot 8, so dimension 0 approaches 1 and the
  // others 0.
  const Result peaked = run_values(0, "kv_attention_values_ring", {50.0f, 0.0f, 0.0f}, onehot, r);
  EXPECT_NEAR(peaked.output[0], 1.0f, 1e-6f);
  EXPECT_NEAR(peaked.output[1], 0.0f, 1e-6f);
}

// Scores: mode as in run_values; outputs start at -4 so unwritten ones show.
template <typename K = float>
std::vector<float> run_scores(int mode, const std::vector<float>& query, const std::vector<K>& keys, const Ring& r,
                              float scale, const char* name = "kv_attention_scores_ring") {
  // Room for heads * tokens scores plus one guard, with at least one row and one column, all
  // starting at -4.
  std::vector<float> out(static_cast<std::size_t>(r.heads > 0 ? r.heads : 1) * (r.tokens > 0 ? r.tokens : 1) + 1, -4.0f);
  const float* q = query.data();
  const K* k = keys.data();
  float* o = out.data();
  int heads = r.heads, kv_heads = r.kv_heads, head_dim = r.head_dim, tokens = r.tokens, capacity = r.capacity,
      first = r.first;
  float sc = scale;
  std::vector<void*> args = {&q, &k, &o, &heads, &kv_heads, &head_dim, &tokens, &capacity, &first, &sc};
  // The ring start is the second-to-last argument, ahead of the scale, so the plain forms erase
  // that element rather than pop the last.
  if (std::string(name).find("_ring") == std::string::npos) args.erase(args.end() - 2);
  const unsigned gx = static_cast<unsigned>(r.heads > 0 ? r.heads : 1);
  // One block column per 128 tokens, rounded up: 300 tokens give 3 blocks in y.
  const unsigned gy = static_cast<unsigned>(r.tokens > 0 ? (r.tokens + 127) / 128 : 1);
  EXPECT_EQ(mode == 0   ? launch_native(name, gx, gy, 128, 0, args)
            : mode == 1 ? launch_native_one_thread(name, gx, gy, 128, 0, args)
                        : launch_twin(name, gx, gy, 128, 0, args),
            0);
  return out;
}

TEST(AttentionOverrides, RingScoresMatchTheirTwinsAndTheReference) {
  const float scale = 0.0883883f;
  for (const Ring& r : kRings) {
    // A ring with no tokens has no scores to compare, so it is skipped here.
    if (r.tokens == 0) continue;
    const std::string what = "heads=" + std::to_string(r.heads) + "/" + std::to_string(r.kv_heads) +
                             " dim=" + std::to_string(r.head_dim) + " tokens=" + std::to_string(r.tokens);
    const std::vector<float> query = normal_values(static_cast<std::size_t>(r.heads) * r.head_dim, 31, 1.0f);
    const std::vector<float> keys =
        normal_values(static_cast<std::size_t>(r.kv_heads) * r.capacity * r.head_dim, 37, 1.0f);
    const std::vector<float> native = run_scores(0, query, keys, r, scale);
    const std::vector<float> twin = run_scores(2, query, keys, r, scale);
    EXPECT_TRUE(same_bits(native, run_scores(1, query, keys, r, scale))) << what;
    const int group = r.heads / r.kv_heads;
    for (int h = 0; h < r.heads; ++h) {
      for (int t = 0; t < r.tokens; ++t) {
        // A single modulo suffices because every start in kRings is non-negative.
        const long long slot = (static_cast<long long>(r.first) + t) % r.capacity;
        const float* key = keys.data() + (static_cast<std::size_t>(h / group) * r.capacity + slot) * r.head_dim;
        double value = 0.0, magnitude = 0.0;
        for (int d = 0; d < r.head_dim; ++d) {
          const double term = static_cast<double>(query[static_cast<std::size_t>(h) * r.head_dim + d]) * key[d];
          value += term;
          magnitude += std::fabs(term);
        }
        // The error bound scales with the sum of |products| and the head width, then with the
        // scale as the scores are.
        const double bound = (r.head_dim + 8.0) * kUnit * magnitude * scale;
        const std::size_t at = static_cast<std::size_t>(h) * r.tokens + t;
        EXPECT_WITHIN(native[at], value * scale, bound, what + " native");
        EXPECT_WITHIN(twin[at], value * scale, bound, what + " twin");
      }
    }
    EXPECT_EQ(native.back(), -4.0f) << what;
  }
  // Head maps that are no grouping and a negative ring start write nothing.
  const std::vector<float> any(4096, 0.5f);
  // The ring start -1, accepted by the values kernels above, makes the scores kernel write
  // nothing, as do 6 heads over 4 KV heads and no KV heads.
  for (const Ring& bad : {Ring{6, 4, 8, 3, 4, 0}, Ring{2, 2, 8, 3, 4, -1}, Ring{2, 0, 8, 3, 4, 0}}) {
    for (float v : run_scores(0, any, any, bad, 1.0f)) EXPECT_EQ(v, -4.0f);
  }
}

// The plain-cache forms read slots 0 .. tokens - 1: the ring forms' bits from
// a ring start of 0 (one arithmetic), within the reference bounds as their
// twins are. Their twins sum in other orders, so they agree to those bounds.
TEST(AttentionOverrides, PlainCacheFormsAreTheRingFormsFromSlotZero) {
  // Every start is 0, so the plain forms and the ring forms must read the same slots.
  const Ring plain[] = {
      {8, 2, 128, 300, 512, 0}, {6, 1, 130, 70, 100, 0}, {1, 1, 1, 1, 1, 0},
      {65, 5, 40, 33, 40, 0},   {3, 3, 17, 9, 9, 0},     {2, 2, 16, 0, 8, 0},
  };
  const float scale = 0.125f;
  for (const Ring& r : plain) {
    const std::string what = "heads=" + std::to_string(r.heads) + "/" + std::to_string(r.kv_heads) +
                             " dim=" + std::to_string(r.head_dim) + " tokens=" + std::to_string(r.tokens);
    const std::vector<float> scores = normal_values(static_cast<std::size_t>(r.heads) * r.tokens, 7 + r.head_dim, 3.0f);
    const std::vector<float> cache =
        normal_values(static_cast<std::size_t>(r.kv_heads) * r.capacity * r.head_dim, 8 + r.head_dim);
    const std::vector<std::uint16_t> half_cache = to_half(cache);

    const Result native = run_values(0, "kv_attention_values", scores, cache, r);
    // With a start of 0 the ring form must give the plain form's exact bits in both output and
    // weights.
    const Result ring = run_values(0, "kv_attention_values_ring", scores, cache, r);
    EXPECT_TRUE(same_bits(native.output, ring.output)) << what;
    EXPECT_TRUE(same_bits(native.scores, ring.scores)) << what;
    EXPECT_TRUE(same_bits(native.output, run_values(1, "kv_attention_values", scores, cache, r).output)) << what;
    check_against_reference(native, scores, cache, r, what + " f32");
    check_against_reference(run_values(2, "kv_attention_values", scores, cache, r), scores, cache, r, what + " f32 twin");
    const Result native16 = run_values(0, "kv_attention_values_f16", scores, half_cache, r);
    EXPECT_TRUE(same_bits(native16.output, run_values(0, "kv_attention_values_f16_ring", scores, half_cache, r).output))
        << what;
    check_against_reference(native16, scores, half_cache, r, what + " f16");
    check_against_reference(run_values(2, "kv_attention_values_f16", scores, half_cache, r), scores, half_cache, r,
                            what + " f16 twin");
    EXPECT_EQ(native.output.back(), -4.0f) << what;
    if (r.tokens == 0) continue;

    const std::vector<float> query = normal_values(static_cast<std::size_t>(r.heads) * r.head_dim, 9, 1.0f);
    const std::vector<float> got = run_scores(0, query, cache, r, scale, "kv_attention_scores");
    EXPECT_TRUE(same_bits(got, run_scores(0, query, cache, r, scale))) << what;
    const std::vector<float> twin = run_scores(2, query, cache, r, scale, "kv_attention_scores");
    // Half keys widen exactly: the f32 scores of the widened cache.
    std::vector<float> widened(half_cache.size());
    // Each half key widened to float, so the f32 kernel can be run on the very values the f16
    // kernel reads.
    for (std::size_t i = 0; i < widened.size(); ++i) widened[i] = static_cast<float>(cache_value(half_cache, i));
    const std::vector<float> got16 = run_scores(0, query, half_cache, r, scale, "kv_attention_scores_f16");
    // Widening a half to float is exact, so the f16 scores must match the f32 scores of the
    // widened cache bit for bit.
    EXPECT_TRUE(same_bits(got16, run_scores(0, query, widened, r, scale, "kv_attention_scores"))) << what;
    const std::vector<float> twin16 = run_scores(2, query, half_cache, r, scale, "kv_attention_scores_f16");
    const int group = r.heads / r.kv_heads;
    for (int half = 0; half < 2; ++half) {
      const std::vector<float>& keys = half ? widened : cache;
      for (int h = 0; h < r.heads; ++h) {
        for (int t = 0; t < r.tokens; ++t) {
          // The plain forms read slot t directly, with no ring offset.
          const float* key = keys.data() + (static_cast<std::size_t>(h / group) * r.capacity + t) * r.head_dim;
          double value = 0.0, magnitude = 0.0;
          for (int d = 0; d < r.head_dim; ++d) {
            const double term = static_cast<double>(query[static_cast<std::size_t>(h) * r.head_dim + d]) * key[d];
            value += term;
            magnitude += std::fabs(term);
          }
          const double bound = (r.head_dim + 8.0) * kUnit * magnitude * scale;
          const std::size_t at = static_cast<std::size_t>(h) * r.tokens + t;
          EXPECT_WITHIN((half ? got16 : got)[at], value * scale, bound, what + (half ? " f16" : " f32"));
          EXPECT_WITHIN((half ? twin16 : twin)[at], value * scale, bound, what + (half ? " f16 twin" : " f32 twin"));
        }
      }
    }
    EXPECT_EQ(got.back(), -4.0f) << what;
    EXPECT_EQ(got16.back(), -4.0f) << what;
  }
  // Head maps that are no grouping write nothing, natively or emulated.
  const std::vector<float> any(4096, 0.5f);
  // Here 2 query heads over 4 KV heads is rejected too, in both the scores and values plain forms
  // and both cache types.
  for (const Ring& bad : {Ring{6, 4, 8, 3, 4, 0}, Ring{2, 4, 8, 3, 4, 0}, Ring{2, 0, 8, 3, 4, 0}}) {
    for (int mode : {0, 2}) {
      for (float v : run_scores(mode, any, any, bad, 1.0f, "kv_attention_scores")) ASSERT_EQ(v, -4.0f) << mode;
      const std::vector<std::uint16_t> half_keys(4096, 0x3800);
      for (float v : run_scores(mode, any, half_keys, bad, 1.0f, "kv_attention_scores_f16")) ASSERT_EQ(v, -4.0f) << mode;
      for (const bool half : {false, true}) {
        const char* name = half ? "kv_attention_values_f16" : "kv_attention_values";
        const Result res = half ? run_values(mode, name, any, std::vector<std::uint16_t>(4096, 0), bad)
                                : run_values(mode, name, any, any, bad);
        EXPECT_TRUE(same_bits(res.scores, any)) << name << " mode " << mode;
        for (float v : res.output) ASSERT_EQ(v, -4.0f) << name << " mode " << mode;
      }
    }
  }
}

// Copies are byte copies: the twins' bits, nothing past the count, nothing
// at all for a count below 1.
TEST(AttentionOverrides, DraftHeadCopiesMatchTheirTwins) {
  // Counts 0 and -3 must copy nothing; 4099 spans several 256-element blocks with a partial last
  // one.
  for (int n : {1, 7, 1000, 4099, 0, -3}) {
    // At least one element, so the source vectors and the grid are never empty.
    const std::size_t width = static_cast<std::size_t>(n > 0 ? n : 1);
    const std::vector<float> left = normal_values(width, 11), right = normal_values(width, 12);
    std::vector<float> copied[2], joined[2];
    for (int side = 0; side < 2; ++side) {
      // Three guard elements past each destination's span show any write beyond the count.
      copied[side].assign(width + 3, -4.0f);
      joined[side].assign(2 * width + 3, -4.0f);
      const float* a = left.data();
      const float* b = right.data();
      float* c = copied[side].data();
      float* j = joined[side].data();
      int elements = n;
      std::vector<void*> copy_args = {&a, &c, &elements};
      std::vector<void*> pair_args = {&a, &b, &j, &elements};
      // One thread per element in blocks of 256, rounded up: 4099 gives 17 blocks.
      const unsigned grid = static_cast<unsigned>((width + 255) / 256);
      EXPECT_EQ(side == 0 ? launch_native("qwen_copy_vector", grid, 1, 256, 0, copy_args)
                          : launch_twin("qwen_copy_vector", grid, 1, 256, 0, copy_args),
                0);
      EXPECT_EQ(side == 0 ? launch_native("qwen_concat_pair", grid, 1, 256, 0, pair_args)
                          : launch_twin("qwen_concat_pair", grid, 1, 256, 0, pair_args),
                0);
    }
    EXPECT_TRUE(same_bits(copied[0], copied[1])) << n;
    EXPECT_TRUE(same_bits(joined[0], joined[1])) << n;
    // The first guard sits at the count, 0 for non-positive counts, and must still hold -4.
    const std::size_t count = n > 0 ? static_cast<std::size_t>(n) : 0;
    EXPECT_EQ(copied[0][count], -4.0f) << n;
    EXPECT_EQ(joined[0][2 * count], -4.0f) << n;
    if (n > 0) {
      EXPECT_EQ(copied[0][count - 1], left[count - 1]) << n;
      // The joined vector's second half starts at the count with the right vector's first element.
      EXPECT_EQ(joined[0][count], right[0]) << n;
    } else {
      EXPECT_EQ(copied[0][0], -4.0f) << n;
    }
  }
}

TEST(AttentionOverrides, F32StoreWritesItsSlotOrNothing) {
  const int kv_heads = 3, head_dim = 20, capacity = 6;
  const std::vector<float> current = normal_values(static_cast<std::size_t>(kv_heads) * head_dim, 5);
  // Slots 0 and 5 lie inside a capacity of 6; 6 and -1 do not and must leave the cache untouched.
  for (int slot : {0, 5, 6, -1}) {
    std::vector<float> caches[2];
    for (int side = 0; side < 2; ++side) {
      caches[side].assign(static_cast<std::size_t>(kv_heads) * capacity * head_dim, -2.0f);
      const float* c = current.data();
      float* cache = caches[side].data();
      int kh = kv_heads, hd = head_dim, s = slot, cap = capacity;
      std::vector<void*> args = {&c, &cache, &kh, &hd, &s, &cap};
      EXPECT_EQ(side == 0 ? launch_native("kv_store_f32", kv_heads, 1, 128, 0, args)
                          : launch_twin("kv_store_f32", kv_heads, 1, 128, 0, args),
                0);
    }
    EXPECT_TRUE(same_bits(caches[0], caches[1])) << "slot " << slot;
    std::size_t written = 0;
    // Counts elements changed from the fill value; this relies on no stored current value being
    // exactly -2.
    for (float v : caches[0]) written += v != -2.0f;
    // An in-range slot writes one row per KV head, 3 * 20 = 60 elements; an out-of-range slot
    // writes none.
    EXPECT_EQ(written, slot >= 0 && slot < capacity ? static_cast<std::size_t>(kv_heads) * head_dim : 0u) << slot;
  }
}

}  // namespace
}  // namespace override_test
