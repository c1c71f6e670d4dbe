// Decode attention over turbo3 and turbo4 caches through the CPU entries:
// split scores and values over linear, ring and indexed slots, and the
// split-K turbo tiles with their merges, against a double-precision
// reference built from the host-decoded cache (the model's own domain).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "runtime/turboquant.h"
#include "turbo_test_util.h"

namespace {

using namespace kv_test;

// Picks the kernel-name suffix and argument list. Each mode's slots come from slots_of.
enum Mode { kLinear, kRing, kIndexed };

const char* mode_suffix(Mode m) { return m == kRing ? "_ring" : m == kIndexed ? "_indexed" : ""; }

// Two turbo caches of one type, random codes, and their decoded rows.
struct TurboPair {
  KvCache keys, values;
  // The rows are indexed by kv_head * capacity + slot, as key() and value() read them.
  std::vector<std::vector<float>> k, v;
  TurboPair(int bits, int kv_heads, int capacity, int head_dim, unsigned seed)
      : keys(turbo_type(bits), kv_heads, capacity, head_dim), values(turbo_type(bits), kv_heads, capacity, head_dim) {
    fill_turbo_random(keys, seed);
    // The value cache uses seed + 1, so it differs from the key cache.
    fill_turbo_random(values, seed + 1);
    k = decode_all(keys, 0);
    v = decode_all(values, 1);
  }
  const std::vector<float>& key(int g, int slot) const { return k[static_cast<std::size_t>(g) * keys.capacity + slot]; }
  const std::vector<float>& value(int g, int slot) const {
    return v[static_cast<std::size_t>(g) * values.capacity + slot];
  }
};

struct Reference {
  std::vector<double> scores, probabilities, output;
  // Per-position bound that grows with the square root of head_dim and with |q||k|. For head_dim
  // 64 it is 3.2e-5 * |q||k| * scale + 1e-6.
  std::vector<double> score_tolerance;
  // The comparisons scale their output tolerance by this value.
  double magnitude = 0.0;  // largest |v| of the attended rows
};

Reference reference(const float* q, const TurboPair& c, int g, const std::vector<int>& slots, double scale) {
  const int n = c.keys.head_dim;
  Reference r;
  double q_norm = 0.0;
  // Squared norm of the query, taken once for every position's tolerance.
  for (int d = 0; d < n; ++d) q_norm += static_cast<double>(q[d]) * q[d];
  double maximum = -INFINITY;
  for (int slot : slots) {
    const std::vector<float>& k = c.key(g, slot);
    double dot = 0.0, k_norm = 0.0;
    for (int d = 0; d < n; ++d) {
      dot += static_cast<double>(q[d]) * k[d];
      k_norm += static_cast<double>(k[d]) * k[d];
    }
    r.scores.push_back(dot * scale);
    // Rounding of the rotations and of an f32 dot in the rotated domain.
    r.score_tolerance.push_back(4e-6 * std::sqrt(static_cast<double>(n)) * std::sqrt(q_norm * k_norm) * scale + 1e-6);
    maximum = std::max(maximum, r.scores.back());
  }
  double sum = 0.0;
  // Subtracting the maximum makes the largest term exactly 1, so exp never overflows. Each term is
  // added to the sum as it is stored.
  for (double s : r.scores) sum += r.probabilities.emplace_back(std::exp(s - maximum));
  for (double& p : r.probabilities) p /= sum;
  r.output.assign(n, 0.0);
  for (std::size_t t = 0; t < slots.size(); ++t) {
    const std::vector<float>& v = c.value(g, slots[t]);
    for (int d = 0; d < n; ++d) {
      r.output[d] += r.probabilities[t] * v[d];
      r.magnitude = std::max(r.magnitude, std::fabs(static_cast<double>(v[d])));
    }
  }
  return r;
}

struct SplitRun {
  // The value kernel overwrites this array in place.
  std::vector<float> scores;  // after the values kernel: probabilities
  // A copy taken between the two kernels, holding the scores before softmax.
  std::vector<float> raw_scores;
  std::vector<float> output;
};

// Score kernel then value kernel of one mode. `slots` is the slot list of the
// indexed mode (ignored otherwise).
SplitRun run_split(int bits, Mode mode, const TurboPair& c, const std::vector<float>& query, int heads, int tokens,
                   int first, const std::vector<int>& slots, float scale) {
  SplitRun r;
  // There are no guard floats here. The sentinel -7 only shows whether a kernel wrote at all.
  r.scores.assign(static_cast<std::size_t>(heads) * tokens, -7.0f);
  r.output.assign(static_cast<std::size_t>(heads) * c.keys.head_dim, -7.0f);
  const float* q = query.data();
  const unsigned char* k = c.keys.data();
  const unsigned char* v = c.values.data();
  const int* s = slots.data();
  float* sc = r.scores.data();
  float* out = r.output.data();
  int h = heads, kvh = c.keys.kv_heads, hd = c.keys.head_dim, t = tokens, cap = c.keys.capacity, f = first;
  float sc_scale = scale;
  const std::string bits_name = std::to_string(bits);
  // For example, 3 bits in ring mode launches "kv_attention_scores_turbo3_ring".
  const std::string score_name = "kv_attention_scores_turbo" + bits_name + mode_suffix(mode);
  const std::string value_name = "kv_attention_values_turbo" + bits_name + mode_suffix(mode);
  // One block per 256 positions, rounded up: 257 tokens give 2 blocks.
  const unsigned score_blocks = static_cast<unsigned>((tokens + 255) / 256);
  if (mode == kLinear) {
    void* a[] = {&q, &k, &sc, &h, &kvh, &hd, &t, &cap, &sc_scale};
    EXPECT_EQ(launch_corpus(score_name, heads, score_blocks, 256, a), 0);
  } else if (mode == kRing) {
    void* a[] = {&q, &k, &sc, &h, &kvh, &hd, &t, &cap, &f, &sc_scale};
    EXPECT_EQ(launch_corpus(score_name, heads, score_blocks, 256, a), 0);
  } else {
    // Only indexed mode reads `s`. Other callers may pass an empty slot list.
    void* a[] = {&q, &k, &s, &sc, &h, &kvh, &hd, &t, &cap, &sc_scale};
    EXPECT_EQ(launch_corpus(score_name, heads, score_blocks, 256, a), 0);
  }
  r.raw_scores = r.scores;
  if (mode == kLinear) {
    void* a[] = {&sc, &v, &out, &h, &kvh, &hd, &t, &cap};
    EXPECT_EQ(launch_corpus(value_name, heads, 1, 256, a), 0);
  } else if (mode == kRing) {
    void* a[] = {&sc, &v, &out, &h, &kvh, &hd, &t, &cap, &f};
    EXPECT_EQ(launch_corpus(value_name, heads, 1, 256, a), 0);
  } else {
    void* a[] = {&sc, &v, &s, &out, &h, &kvh, &hd, &t, &cap};
    EXPECT_EQ(launch_corpus(value_name, heads, 1, 256, a), 0);
  }
  return r;
}

// Builds the slot list that each mode is expected to read.
std::vector<int> slots_of(Mode mode, int tokens, int first, int capacity, unsigned seed) {
  if (mode == kLinear) return ring_slots(tokens, 0, capacity);
  if (mode == kRing) return ring_slots(tokens, first, capacity);
  // A selection: distinct slots, ascending, with gaps.
  std::vector<int> all(capacity);
  std::iota(all.begin(), all.end(), 0);
  std::mt19937 rng(seed);
  // The shuffle is seeded, so a case's selection repeats from run to run. Keeping the first
  // `tokens` and sorting gives distinct ascending slots. This needs tokens <= capacity, which
  // every case meets.
  std::shuffle(all.begin(), all.end(), rng);
  all.resize(tokens);
  std::sort(all.begin(), all.end());
  return all;
}

void expect_matches(const SplitRun& run, const std::vector<float>& query, const TurboPair& c, int heads,
                    const std::vector<int>& slots, float scale, const std::string& what) {
  const int n = c.keys.head_dim;
  const int tokens = static_cast<int>(slots.size());
  // Head h reads KV head h / group. With 4 heads and 2 KV heads, heads 0 and 1 use KV head 0.
  const int group = heads / c.keys.kv_heads;
  for (int h = 0; h < heads; ++h) {
    const Reference ref = reference(query.data() + h * n, c, h / group, slots, scale);
    for (int t = 0; t < tokens; ++t) {
      ASSERT_NEAR(run.raw_scores[h * tokens + t], ref.scores[t], ref.score_tolerance[t]) << what << " head " << h << " t " << t;
      // Probabilities get an absolute tolerance of 1e-5 because they lie in [0, 1].
      ASSERT_NEAR(run.scores[h * tokens + t], ref.probabilities[t], 1e-5) << what << " probability " << t;
    }
    for (int d = 0; d < n; ++d) {
      ASSERT_NEAR(run.output[h * n + d], ref.output[d], 2e-5 * ref.magnitude + 1e-6) << what << " head " << h << " d " << d;
    }
  }
}

TEST(TurboSplitAttention, ScoresAndValuesMatchTheDecodedCacheInEveryMode) {
  struct Case {
    int head_dim, capacity, tokens, first;
  };
  // 257 tokens take two score blocks, the second mostly beyond the tokens;
  // the ring of 8 from slot 6 reads slots 6, 7, 0, 1, 2.
  const Case cases[] = {{32, 8, 5, 6}, {128, 300, 257, 250}, {512, 40, 33, 20}};
  for (int bits : {3, 4}) {
    for (const Case& c : cases) {
      const int heads = 4, kv_heads = 2;
      // The seed varies with bits and head_dim, so each case has its own cache.
      const TurboPair cache(bits, kv_heads, c.capacity, c.head_dim, 7 * bits + c.head_dim);
      const std::vector<float> query = random_vector(static_cast<std::size_t>(heads) * c.head_dim, c.tokens);
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
      for (Mode mode : {kLinear, kRing, kIndexed}) {
        // The indexed selection is seeded with tokens + bits.
        const std::vector<int> slots = slots_of(mode, c.tokens, c.first, c.capacity, c.tokens + bits);
        const SplitRun run = run_split(bits, mode, cache, query, heads, c.tokens, c.first, slots, scale);
        expect_matches(run, query, cache, heads, slots, scale,
                       "turbo" + std::to_string(bits) + mode_suffix(mode) + " head_dim " + std::to_string(c.head_dim));
      }
    }
  }
}

TEST(TurboSplitAttention, IdentitySlotsAndARingFromZeroGiveTheLinearBits) {
  for (int bits : {3, 4}) {
    // Tokens fill the whole capacity, so the identity slots cover every row.
    const int heads = 2, kv_heads = 1, head_dim = 64, capacity = 70, tokens = 70;
    const TurboPair cache(bits, kv_heads, capacity, head_dim, 99 + bits);
    const std::vector<float> query = random_vector(heads * head_dim, 5);
    const std::vector<int> identity = ring_slots(tokens, 0, capacity);
    const SplitRun linear = run_split(bits, kLinear, cache, query, heads, tokens, 0, identity, 0.125f);
    const SplitRun ring = run_split(bits, kRing, cache, query, heads, tokens, 0, identity, 0.125f);
    const SplitRun indexed = run_split(bits, kIndexed, cache, query, heads, tokens, 0, identity, 0.125f);
    for (const SplitRun* other : {&ring, &indexed}) {
      // memcmp compares bytes, so even +0 against -0 would count as a mismatch, which == would not
      // catch.
      EXPECT_EQ(std::memcmp(other->raw_scores.data(), linear.raw_scores.data(), linear.raw_scores.size() * 4), 0) << bits;
      EXPECT_EQ(std::memcmp(other->scores.data(), linear.scores.data(), linear.scores.size() * 4), 0) << bits;
      EXPECT_EQ(std::memcmp(other->output.data(), linear.output.data(), linear.output.size() * 4), 0) << bits;
    }
  }
}

TEST(TurboSplitAttention, ASingleTokenGivesItsValueRowBack) {
  for (int bits : {3, 4}) {
    const int head_dim = 256;
    const TurboPair cache(bits, 1, 3, head_dim, 17);
    const std::vector<float> query = random_vector(head_dim, 1);
    // The ring from 2 in capacity 3 reads slot 2 alone. The empty slot list is never read because
    // the mode is not indexed.
    const SplitRun run = run_split(bits, kRing, cache, query, 1, 1, 2, {}, 1.0f);
    // With one position, the softmax weight is exactly 1.
    EXPECT_EQ(run.scores[0], 1.0f);
    const std::vector<float>& row = cache.value(0, 2);
    // The output is held only within 1e-5 of the decoded row, not to the bit.
    for (int d = 0; d < head_dim; ++d) ASSERT_NEAR(run.output[d], row[d], 1e-5f) << bits << " " << d;
  }
}

TEST(TurboSplitAttention, LaunchesOutsideTheCacheOrTheCodecWriteNothing) {
  struct Case {
    const char* what;
    int heads, head_dim, first;
    Mode mode;
  };
  // Two KV heads throughout.
  const Case cases[] = {
      {"heads not a multiple of kv_heads", 3, 64, 0, kLinear},
      {"head_dim 96", 2, 96, 0, kLinear},
      {"head_dim 1024", 2, 1024, 0, kLinear},
      {"negative ring start", 2, 64, -1, kRing},
      {"ring start past the capacity", 2, 64, 9, kRing},
  };
  for (const Case& c : cases) {
    // The cache is allocated with head_dim 128, then each case overrides head_dim without
    // reallocating.
    TurboPair cache(4, 2, 8, 128, 3);  // bytes enough for every case
    cache.keys.head_dim = cache.values.head_dim = c.head_dim;
    // 4096 floats cover up to 3 heads at head_dim 1024.
    const std::vector<float> query = random_vector(4 * 1024, 2);
    const int tokens = 4;
    // No case is indexed, so the empty slot list is never read.
    SplitRun run = run_split(4, c.mode, cache, query, c.heads, tokens, c.first, {}, 1.0f);
    if (std::string(c.what) == "ring start past the capacity") {
      // The score kernel reduces any start; only the value kernel needs a slot.
      run.raw_scores.assign(run.raw_scores.size(), -7.0f);
    }
    // For the other four cases, both the scores and the output must still hold the sentinel.
    EXPECT_EQ(run.raw_scores, std::vector<float>(run.raw_scores.size(), -7.0f)) << c.what;
    EXPECT_EQ(run.output, std::vector<float>(run.output.size(), -7.0f)) << c.what;
  }
}

// Split-K over turbo caches: the tiles of width W, then the turbo merge of
// that width.
struct FusedRun {
  // `partial` holds one record of width + 2 floats per head and tile. Word 0 is the score term,
  // word 1 the denominator, and then the rotated value words.
  std::vector<float> partial, output;
};

// Width 128 uses the bare names, e.g. "_tiles". Other widths append the number, e.g. "_tiles256"
// or "kv_attention_fused_turbo_merge512".
std::string width_suffix(int width) { return width == 128 ? "" : std::to_string(width); }

// The two trailing arguments, when non-negative, replace the head_dim and tile count given to the
// merge only, so the merge's guard can be hit while the tiles run normally.
FusedRun run_fused(int bits, int width, const TurboPair& c, const std::vector<float>& query, int heads, int tokens,
                   int first, float scale, int merge_head_dim = -1, int merge_tiles = -1) {
  // One tile per 1024 positions, rounded up: 1025 tokens give 2 tiles and 2100 give 3.
  const int tiles = (tokens + 1023) / 1024;
  FusedRun r;
  r.partial.assign(static_cast<std::size_t>(heads) * tiles * (width + 2), -9.0f);
  r.output.assign(static_cast<std::size_t>(heads) * c.keys.head_dim, -9.0f);
  const float* q = query.data();
  const unsigned char* k = c.keys.data();
  const unsigned char* v = c.values.data();
  float* p = r.partial.data();
  float* out = r.output.data();
  int h = heads, kvh = c.keys.kv_heads, hd = c.keys.head_dim, t = tokens, cap = c.keys.capacity, f = first;
  float s = scale;
  void* tile_args[] = {&q, &k, &v, &p, &h, &kvh, &hd, &t, &cap, &f, &s};
  const std::string tile_name = "kv_attention_fused_turbo" + std::to_string(bits) + "_tiles" + width_suffix(width);
  // The grid is one block per head in x and one per tile in y.
  EXPECT_EQ(launch_corpus(tile_name, heads, tiles, 256, tile_args), 0);
  int merge_hd = merge_head_dim < 0 ? hd : merge_head_dim;
  int count = merge_tiles < 0 ? tiles : merge_tiles;
  // The merge receives the partial buffer through its own const pointer variable.
  const float* cp = p;
  void* merge_args[] = {&cp, &out, &h, &merge_hd, &count};
  EXPECT_EQ(launch_corpus("kv_attention_fused_turbo_merge" + width_suffix(width), heads, 1, 256, merge_args), 0);
  return r;
}

TEST(TurboFusedAttention, TilesAndMergeEqualTheReferenceAndTheSinglePass) {
  struct Case {
    int width, head_dim, tokens, capacity, first;
  };
  const Case cases[] = {
      {128, 64, 1, 4, 2},        {128, 128, 1025, 1030, 1027}, {256, 256, 257, 300, 0},
      {256, 64, 300, 310, 100},  {512, 512, 2100, 2100, 7},
  };
  for (int bits : {3, 4}) {
    for (const Case& c : cases) {
      const int heads = 2, kv_heads = 1;
      const TurboPair cache(bits, kv_heads, c.capacity, c.head_dim, c.tokens + bits);
      const std::vector<float> query = random_vector(static_cast<std::size_t>(heads) * c.head_dim, c.head_dim);
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.head_dim));
      const FusedRun fused = run_fused(bits, c.width, cache, query, heads, c.tokens, c.first, scale);
      const std::vector<int> slots = ring_slots(c.tokens, c.first, c.capacity);
      // The ring split run over the same slots serves as the single-pass result that the merged
      // output must match.
      const SplitRun split = run_split(bits, kRing, cache, query, heads, c.tokens, c.first, slots, scale);
      const std::string what = "turbo" + std::to_string(bits) + " W" + std::to_string(c.width) + " head_dim " +
                               std::to_string(c.head_dim) + " tokens " + std::to_string(c.tokens);
      for (int h = 0; h < heads; ++h) {
        // With one KV head, every query head reads KV head 0.
        const Reference ref = reference(query.data() + h * c.head_dim, cache, 0, slots, scale);
        for (int d = 0; d < c.head_dim; ++d) {
          const float got = fused.output[h * c.head_dim + d];
          ASSERT_NEAR(got, ref.output[d], 2e-5 * ref.magnitude + 1e-6) << what << " head " << h << " d " << d;
          ASSERT_NEAR(got, split.output[h * c.head_dim + d], 2e-5 * ref.magnitude + 1e-6) << what << " single pass";
        }
      }
      // Record words past head_dim keep what they held.
      const int tiles = (c.tokens + 1023) / 1024;
      for (int r = 0; r < heads * tiles; ++r) {
        // For example, W256 with head_dim 64 must leave words 66 through 257 of each record at -9.
        for (int w = 2 + c.head_dim; w < c.width + 2; ++w) ASSERT_EQ(fused.partial[r * (c.width + 2) + w], -9.0f) << what;
      }
    }
  }
}

// One position: the record holds its score, denominator 1 and the decoded
// rotated V row (block scale times level, no inverse rotation).
TEST(TurboFusedAttention, ARecordOfOnePositionHoldsTheRotatedValueRow) {
  const int bits = 3, head_dim = 128;
  const TurboPair cache(bits, 1, 2, head_dim, 4);
  const std::vector<float> query = random_vector(head_dim, 8);
  // One token from ring start 1 in capacity 2 reads slot 1 only, giving a single record.
  const FusedRun run = run_fused(bits, 128, cache, query, 1, 1, 1, 0.5f);
  const Reference ref = reference(query.data(), cache, 0, {1}, 0.5f);
  EXPECT_NEAR(run.partial[0], ref.scores[0], ref.score_tolerance[0]);
  EXPECT_EQ(run.partial[1], 1.0f);
  std::vector<float> rotated(head_dim);
  const std::uint8_t* row = cache.values.row(0, 1);
  // The row is read as 32-element blocks of 14 bytes, each decoded without the inverse rotation.
  // The record must equal this bit for bit.
  for (int b = 0; b < head_dim / 32; ++b) tv::turbo_decode_block(row + 14 * b, bits, &rotated[32 * b]);
  for (int d = 0; d < head_dim; ++d) EXPECT_EQ(run.partial[2 + d], rotated[d]) << d;
}

TEST(TurboFusedAttention, UnfitShapesAndTileCountsWriteNothing) {
  // Tiles: 96 is not a power of two (the plain tiles would take it), 512
  // exceeds the width; the merge then reads untouched records, so only the
  // tile guard is seen here.
  for (int head_dim : {96, 512}) {
    // The cache is allocated with head_dim 512 so that both overridden widths fit within its
    // bytes.
    TurboPair cache(4, 1, 4, 512, 1);
    cache.keys.head_dim = cache.values.head_dim = head_dim;
    const std::vector<float> query = random_vector(1024, 1);
    // 2 heads and 3 tokens give a single tile per head.
    const FusedRun run = run_fused(4, 128, cache, query, 2, 3, 0, 1.0f);
    EXPECT_EQ(run.partial, std::vector<float>(run.partial.size(), -9.0f)) << head_dim;
  }
  // Merges: head_dim 48 or 96, or a tile count of 0 or 513, leave the output.
  const TurboPair cache(4, 1, 4, 64, 2);
  const std::vector<float> query = random_vector(128, 3);
  struct Case {
    int merge_head_dim, tiles;
  };
  // These merge head_dim and tile-count overrides are out of contract, while the tiles themselves
  // run with head_dim 64 and one tile.
  for (const Case& c : {Case{48, 1}, Case{96, 1}, Case{64, 0}, Case{64, 513}}) {
    const FusedRun run = run_fused(4, 128, cache, query, 2, 3, 0, 1.0f, c.merge_head_dim, c.tiles);
    EXPECT_EQ(run.output, std::vector<float>(run.output.size(), -9.0f)) << c.merge_head_dim << " " << c.tiles;
  }
}

}  // namespace
