// Split decode attention: the score kernels of every K cache type and the
// value kernels of every V cache type, over linear, ring and indexed slots,
// against a double reference; the three slot modes agree to the bit; launches
// outside the kernels' contract write nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kv_test_util.h"

namespace {

using namespace kv_test;

// Selects the kernel-name suffix and the argument list of each launch. The reference pairs kLinear
// with slots 0..tokens-1, kRing with slots from `first` modulo capacity, and kIndexed with an
// explicit slot list.
enum Mode { kLinear, kRing, kIndexed };

// The suffix follows the type suffix in the kernel name, e.g. "kv_attention_values_bf16_indexed".
// Linear mode adds nothing.
const char* mode_suffix(Mode m) { return m == kRing ? "_ring" : (m == kIndexed ? "_indexed" : ""); }

// Holds one score launch and one value launch. Every buffer starts at kUnwritten, so any element
// still holding it was not written by either kernel.
struct Split {
  std::vector<float> scores;         // after the score kernel (with 16 guard floats)
  std::vector<float> probabilities;  // the score array after the value kernel
  std::vector<float> output;         // heads x head_dim, then 16 guard floats
};

// Sentinel that fills every score and output float before the launches. The guard and contract
// checks compare against it exactly.
constexpr float kUnwritten = -12345.0f;

// One score launch and one value launch on the given caches and slots.
Split run_split(Mode mode, const KvCache& keys, const KvCache& values, const std::vector<float>& query, int heads,
                int tokens, int first, const std::vector<int>& slot_list, float scale, unsigned value_threads = 256) {
  // The 16 extra floats past heads * tokens are never a valid target. For example, 4 heads and 12
  // tokens give 48 scores and 64 floats in all.
  Split r;
  r.scores.assign(static_cast<std::size_t>(heads) * tokens + 16, kUnwritten);
  r.output.assign(static_cast<std::size_t>(heads) * keys.head_dim + 16, kUnwritten);
  // The launch takes an array of pointers to argument values, so each argument is copied into a
  // local that outlives the launch call.
  const float* q = query.data();
  const void* k = keys.data();
  const void* v = values.data();
  const int* slots = slot_list.data();
  float* s = r.scores.data();
  float* o = r.output.data();
  int h = heads, kv_heads = keys.kv_heads, head_dim = keys.head_dim, t = tokens, capacity = keys.capacity, f = first;
  float sc = scale;
  // An f32 cache has no type suffix, so f32 keys in linear mode launch plain
  // "kv_attention_scores".
  const std::string scores_name = "kv_attention_scores" + type_suffix(keys.type) + mode_suffix(mode);
  const std::string values_name = "kv_attention_values" + type_suffix(values.type) + mode_suffix(mode);
  // Grid y for the score kernel is one block per 256 positions, rounded up: 12 tokens give 1 block
  // and 300 tokens give 2.
  const unsigned chunks = static_cast<unsigned>((tokens + 255) / 256);
  if (mode == kLinear) {
    void* a[] = {&q, &k, &s, &h, &kv_heads, &head_dim, &t, &capacity, &sc};
    EXPECT_EQ(launch_corpus(scores_name, heads, chunks, 256, a), 0);
  } else if (mode == kRing) {
    // Ring mode inserts the start `f` before the scale.
    void* a[] = {&q, &k, &s, &h, &kv_heads, &head_dim, &t, &capacity, &f, &sc};
    EXPECT_EQ(launch_corpus(scores_name, heads, chunks, 256, a), 0);
  } else {
    // Indexed mode passes the slot pointer right after the key cache.
    void* a[] = {&q, &k, &slots, &s, &h, &kv_heads, &head_dim, &t, &capacity, &sc};
    EXPECT_EQ(launch_corpus(scores_name, heads, chunks, 256, a), 0);
  }
  std::vector<float> kept = r.scores;
  if (mode == kLinear) {
    void* a[] = {&s, &v, &o, &h, &kv_heads, &head_dim, &t, &capacity};
    // One block per head with `value_threads` threads. The contract test widens this to 512.
    EXPECT_EQ(launch_corpus(values_name, heads, 1, value_threads, a), 0);
  } else if (mode == kRing) {
    void* a[] = {&s, &v, &o, &h, &kv_heads, &head_dim, &t, &capacity, &f};
    EXPECT_EQ(launch_corpus(values_name, heads, 1, value_threads, a), 0);
  } else {
    void* a[] = {&s, &v, &slots, &o, &h, &kv_heads, &head_dim, &t, &capacity};
    EXPECT_EQ(launch_corpus(values_name, heads, 1, value_threads, a), 0);
  }
  r.probabilities = r.scores;
  r.scores = kept;
  return r;
}

const int kTypes[] = {tv::kKvTypeF32, tv::kKvTypeF16, tv::kKvTypeBf16, tv::kKvTypeQ8};

// `first` matters only in ring mode. Linear and indexed runs ignore it.
struct Shape {
  int heads, kv_heads, head_dim, tokens, capacity, first;
};

// Runs one split launch, then compares every head with a double reference over the same slots. It
// also checks that the 16 guard floats after the scores and the output still hold kUnwritten.
void check_against_reference(int k_type, int v_type, const Shape& c, Mode mode) {
  KvCache keys(k_type, c.kv_heads, c.capacity, c.head_dim), values(v_type, c.kv_heads, c.capacity, c.head_dim);
  // The seeds depend on type and width, and the value seed is offset by 10, so keys and values of
  // the same type differ.
  keys.fill_random(c.head_dim + k_type);
  values.fill_random(c.head_dim + 10 + v_type);
  const std::vector<float> query = random_vector(static_cast<std::size_t>(c.heads) * c.head_dim, c.tokens);
  std::vector<int> slots = ring_slots(c.tokens, mode == kRing ? c.first : 0, c.capacity);
  if (mode == kIndexed) {  // a sparse selection: every third slot, descending
    // For capacity 20 and 12 tokens this gives 19, 16, 13, 10, 7, 4, 1, 18, 15, 12, 9, 6. Since 3
    // is coprime to 20 (and to 40, used below), the slots stay distinct.
    for (int t = 0; t < c.tokens; ++t) slots[t] = (c.capacity - 1 - 3 * t % c.capacity + c.capacity) % c.capacity;
  }
  // For example, head_dim 64 gives a scale of 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
  const Split r = run_split(mode, keys, values, query, c.heads, c.tokens, c.first, slots, scale);
  const std::string what = std::string(type_name(k_type)) + "/" + type_name(v_type) + mode_suffix(mode) + " " +
                           std::to_string(c.heads) + "/" + std::to_string(c.kv_heads) + " d" +
                           std::to_string(c.head_dim) + " t" + std::to_string(c.tokens);
  // The q8_0 value kernel in linear mode leaves the score array as the score kernel left it, so no
  // probabilities can be checked there.
  const bool q8_plain = v_type == tv::kKvTypeQ8 && mode == kLinear;
  for (int h = 0; h < c.heads; ++h) {
    // Grouped-query mapping: 4 heads over 2 KV heads send heads 0 and 1 to KV head 0, and heads 2
    // and 3 to KV head 1.
    const int g = h / (c.heads / c.kv_heads);
    const RefHead ref = reference_head(query.data() + h * c.head_dim, keys, values, g, slots, scale);
    for (int t = 0; t < c.tokens; ++t) {
      const std::size_t i = static_cast<std::size_t>(h) * c.tokens + t;
      // The tolerance scales with the sum of |q_d k_d| rather than the dot product, so cancelling
      // terms do not shrink it.
      ASSERT_NEAR(r.scores[i], ref.scores[t], 1e-6 * ref.score_magnitudes[t] + 1e-7)
          << what << " score " << h << "," << t;
      if (q8_plain) {
        ASSERT_EQ(r.probabilities[i], r.scores[i]) << what;  // left as it was
      } else {
        ASSERT_NEAR(r.probabilities[i], ref.probabilities[t], 1e-5 * ref.probabilities[t] + 1e-7) << what;
      }
    }
    for (int d = 0; d < c.head_dim; ++d) {
      const float got = r.output[static_cast<std::size_t>(h) * c.head_dim + d];
      if (c.tokens == 1) {
        // With one token, the softmax gives exp(0) / exp(0) = 1, so the output must equal the
        // decoded value element bit for bit.
        ASSERT_EQ(got, static_cast<float>(values.element(g, slots[0], d))) << what;  // weight exactly 1
      } else {
        // `magnitude` is the largest |v| over the attended rows, as reference_head computes it.
        ASSERT_NEAR(got, ref.output[d], 2e-5 * ref.magnitude) << what << " head " << h << " d " << d;
      }
    }
  }
  // Probabilities reflect both kernels, so checking them past heads * tokens covers writes by
  // either kernel.
  for (std::size_t i = static_cast<std::size_t>(c.heads) * c.tokens; i < r.scores.size(); ++i) {
    ASSERT_EQ(r.probabilities[i], kUnwritten) << what << " past the scores";
  }
  for (std::size_t i = static_cast<std::size_t>(c.heads) * c.head_dim; i < r.output.size(); ++i) {
    ASSERT_EQ(r.output[i], kUnwritten) << what << " past the output";
  }
}

TEST(KvSplitAttention, EveryCacheTypeAndWidthMatchesTheReference) {
  // A ring that wraps (first = capacity - 3); the linear and indexed forms
  // over the same geometry; more than one chunk of 256 positions.
  for (int type : kTypes) {
    for (int head_dim : {64, 128, 256}) {
      // The ring from 17 in capacity 20 reads slots 17, 18, 19 and then 0 through 8.
      const Shape shape{4, 2, head_dim, 12, 20, 17};
      for (Mode mode : {kLinear, kRing, kIndexed}) check_against_reference(type, type, shape, mode);
    }
    // 300 tokens take two score chunks, and the ring from 307 in capacity 310 wraps after three
    // slots. q8_0 runs this with head_dim 64 instead of 96.
    check_against_reference(type, type, {3, 1, 96 - 32 * (type == tv::kKvTypeQ8), 300, 310, 307}, kRing);
    // The ring from 3 in capacity 4 reads slot 3 alone, which takes the exact-equality branch.
    check_against_reference(type, type, {2, 2, 64, 1, 4, 3}, kRing);  // one token: its value row
  }
}

TEST(KvSplitAttention, KAndVCachesOfDifferentTypesPair) {
  // Mixed types with q8_0 keys and bf16 values, four query heads per KV head, and capacity equal
  // to tokens.
  check_against_reference(tv::kKvTypeQ8, tv::kKvTypeBf16, {8, 2, 64, 40, 40, 0}, kLinear);
  // q8_0 values in ring mode, so their probabilities are checked against the reference. Group size
  // is 1, and the ring from 45 wraps after 5 slots.
  check_against_reference(tv::kKvTypeF16, tv::kKvTypeQ8, {8, 8, 64, 40, 50, 45}, kRing);
  // All four heads share KV head 0, and the indexed slots are spread over capacity 40.
  check_against_reference(tv::kKvTypeF32, tv::kKvTypeF16, {4, 1, 128, 33, 40, 0}, kIndexed);
}

TEST(KvSplitAttention, IdentitySlotsAndARingFromZeroGiveTheLinearBits) {
  for (int type : kTypes) {
    // 270 tokens span two score chunks, and capacity 300 leaves slots that none of the modes read.
    const int heads = 4, kv_heads = 2, head_dim = 64, tokens = 270, capacity = 300;
    KvCache keys(type, kv_heads, capacity, head_dim), values(type, kv_heads, capacity, head_dim);
    keys.fill_random(1);
    values.fill_random(2);
    const std::vector<float> query = random_vector(heads * head_dim, 3);
    const std::vector<int> identity = ring_slots(tokens, 0, capacity);
    const Split linear = run_split(kLinear, keys, values, query, heads, tokens, 0, identity, 0.125f);
    const Split ring = run_split(kRing, keys, values, query, heads, tokens, 0, identity, 0.125f);
    const Split indexed = run_split(kIndexed, keys, values, query, heads, tokens, 0, identity, 0.125f);
    // The vectors are compared with ==, so every float must match exactly, with no tolerance.
    EXPECT_EQ(ring.scores, linear.scores) << type_name(type);
    EXPECT_EQ(indexed.scores, linear.scores) << type_name(type);
    // Ring and indexed are compared for every type, q8_0 included. Only linear q8_0 values are
    // excused below.
    EXPECT_EQ(indexed.probabilities, ring.probabilities) << type_name(type);
    EXPECT_EQ(indexed.output, ring.output) << type_name(type);
    // The q8_0 linear value kernel divides once at the end instead: same
    // values up to rounding, not the same bits.
    if (type != tv::kKvTypeQ8) {
      EXPECT_EQ(ring.probabilities, linear.probabilities) << type_name(type);
      EXPECT_EQ(ring.output, linear.output) << type_name(type);
    }
  }
}

TEST(KvSplitAttention, LaunchesOutsideTheContractWriteNothing) {
  const int head_dim = 32, capacity = 8, tokens = 6;
  struct Bad {
    int heads, kv_heads, first;
    unsigned value_threads;
    const char* why;
  };
  const Bad cases[] = {
      {6, 4, 2, 256, "heads not a multiple of kv_heads (KV heads 4 and 5 do not exist)"},
      {2, 4, 2, 256, "fewer heads than kv_heads (group size 0)"},
      {4, 0, 2, 256, "no KV heads"},
      {4, 2, -3, 256, "a negative ring start"},
      {4, 2, 2, 512, "a block wider than the reductions"},
  };
  for (int type : kTypes) {
    // These four-head caches supply the bytes that each bad case copies in.
    KvCache keys(type, 4, capacity, head_dim), values(type, 4, capacity, head_dim);
    keys.fill_random(1);
    values.fill_random(2);
    const std::vector<float> query = random_vector(8 * head_dim, 3);
    for (const Bad& b : cases) {
      KvCache k(type, b.kv_heads > 0 ? b.kv_heads : 1, capacity, head_dim);
      // Only the leading bytes, as many as the smaller cache holds, are copied.
      std::memcpy(k.data(), keys.data(), k.bytes.size);
      KvCache v(type, b.kv_heads > 0 ? b.kv_heads : 1, capacity, head_dim);
      std::memcpy(v.data(), values.data(), v.bytes.size);
      k.kv_heads = v.kv_heads = b.kv_heads;
      for (Mode mode : {kLinear, kRing, kIndexed}) {
        // A negative start is passed only to the ring kernels, whose argument list is the only one
        // that carries it.
        if (mode != kRing && b.first < 0) continue;
        const std::vector<int> slots = ring_slots(tokens, 0, capacity);
        const Split r = run_split(mode, k, v, query, b.heads, tokens, b.first, slots, 0.5f, b.value_threads);
        // In every case and mode, neither the output nor its guard floats may be touched.
        for (float x : r.output) ASSERT_EQ(x, kUnwritten) << type_name(type) << mode_suffix(mode) << ": " << b.why;
        // With 512 value threads the score launch is valid and is expected to write, so only the
        // output is checked there.
        if (b.value_threads == 256) {
          for (float x : r.scores) ASSERT_EQ(x, kUnwritten) << type_name(type) << mode_suffix(mode) << ": " << b.why;
        }
      }
    }
  }
}

}  // namespace
