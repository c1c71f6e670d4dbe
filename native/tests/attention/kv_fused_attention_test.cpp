// Split-K decode attention: the per-head fused tiles and the grouped-query
// rows kernels write partial records that the merge of their width turns
// into outputs equal to a single-pass double reference; the records' layout,
// the merge on its own, and launches outside the contract.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kv_test_util.h"

namespace {

using namespace kv_test;

// Every output and partial buffer starts as this value, so unwritten words can be detected.
constexpr float kUnwritten = -12345.0f;
const int kFusedTypes[] = {tv::kKvTypeF16, tv::kKvTypeBf16, tv::kKvTypeQ8};

// Width 128 carries no suffix. Other widths append their number, as in "256".
std::string width_suffix(int width) { return width == 128 ? "" : std::to_string(width); }

struct Geometry {
  // first is the slot of the oldest token, and tokens run on from it modulo capacity.
  int heads, kv_heads, head_dim, tokens, capacity, first;
};

// Launches a tile kernel with its eleven arguments; returns the partial
// buffer (records of every head, then one spare record of guard floats).
std::vector<float> run_tiles(const std::string& kernel, unsigned grid_x, unsigned grid_y, int width,
                             const KvCache& keys, const KvCache& values, const std::vector<float>& query,
                             const Geometry& g, float scale, int tile_count) {
  // Each record holds width + 2 floats: the maximum, the denominator and width value sums. There
  // are heads x tile_count records plus one spare, so 2 heads x 2 tiles at width 128 give 650
  // floats.
  std::vector<float> partial(static_cast<std::size_t>(g.heads) * tile_count * (width + 2) + width + 2, kUnwritten);
  const float* q = query.data();
  const void* k = keys.data();
  const void* v = values.data();
  float* p = partial.data();
  int heads = g.heads, kv_heads = g.kv_heads, head_dim = g.head_dim, tokens = g.tokens, capacity = g.capacity,
      first = g.first;
  float sc = scale;
  // These are the eleven kernel arguments in order, each passed as the address of a local.
  void* args[] = {&q, &k, &v, &p, &heads, &kv_heads, &head_dim, &tokens, &capacity, &first, &sc};
  // Fused callers pass heads x tiles as the grid, while GQA callers pass kv_heads x tiles.
  EXPECT_EQ(launch_corpus(kernel, grid_x, grid_y, 256, args), 0) << kernel;
  return partial;
}

std::vector<float> run_merge(int width, const std::vector<float>& partial, int heads, int head_dim, int tile_count) {
  // Eight spare floats after heads x head_dim catch writes past the last row.
  std::vector<float> output(static_cast<std::size_t>(heads) * head_dim + 8, kUnwritten);
  const float* p = partial.data();
  float* o = output.data();
  int h = heads, d = head_dim, t = tile_count;
  void* args[] = {&p, &o, &h, &d, &t};
  // The merge runs one block per head.
  EXPECT_EQ(launch_corpus("kv_attention_fused_merge" + width_suffix(width), heads, 1, 256, args), 0);
  return output;
}

// Output against the double reference; nothing past the heads' rows.
void expect_reference(const std::vector<float>& output, const KvCache& keys, const KvCache& values,
                      const std::vector<float>& query, const Geometry& g, float scale, const std::string& what) {
  // Slots come in logical order from first, wrapping at the capacity.
  const std::vector<int> slots = ring_slots(g.tokens, g.first, g.capacity);
  for (int h = 0; h < g.heads; ++h) {
    // Query heads map to KV heads in contiguous groups. With 16 heads over 2 KV heads, heads 0..7
    // read KV head 0 and heads 8..15 read KV head 1.
    const int kv_head = h / (g.heads / g.kv_heads);
    const RefHead ref = reference_head(query.data() + h * g.head_dim, keys, values, kv_head, slots, scale);
    for (int d = 0; d < g.head_dim; ++d) {
      // The tolerance scales with the reference's magnitude.
      ASSERT_NEAR(output[static_cast<std::size_t>(h) * g.head_dim + d], ref.output[d], 2e-5 * ref.magnitude)
          << what << " head " << h << " d " << d;
    }
  }
  for (std::size_t i = static_cast<std::size_t>(g.heads) * g.head_dim; i < output.size(); ++i) {
    ASSERT_EQ(output[i], kUnwritten) << what;
  }
}

std::string fused_name(int type, int width) {
  return "kv_attention_fused" + type_suffix(type) + "_tiles" + width_suffix(width);
}

TEST(KvFusedTiles, TilesAndMergeEqualTheSinglePass) {
  // Token counts around the tile of 1024 and past several tiles; rings that
  // wrap (first = capacity - 3) and caches that have not (first = 0).
  for (int type : kFusedTypes) {
    for (int tokens : {1, 255, 256, 257, 1024, 3000}) {
      const int capacity = tokens + 5;
      // Odd token counts start at capacity - 3 so the ring wraps. For 255 tokens the capacity is
      // 260 and the slots run 257..259, then 0..251.
      const Geometry g{2, 1, 128, tokens, capacity, tokens % 2 ? capacity - 3 : 0};
      KvCache keys(type, g.kv_heads, capacity, g.head_dim), values(type, g.kv_heads, capacity, g.head_dim);
      keys.fill_random(tokens);
      values.fill_random(tokens + 1);
      const std::vector<float> query = random_vector(static_cast<std::size_t>(g.heads) * g.head_dim, 5);
      const float scale = 1.0f / std::sqrt(128.0f);
      // Tiles cover 1024 positions each, so 3000 tokens need 3 tiles and 1024 tokens need 1.
      const int tiles = (tokens + 1023) / 1024;
      const std::vector<float> partial = run_tiles(fused_name(type, 128), g.heads, tiles, 128, keys, values, query, g,
                                                   scale, tiles);
      expect_reference(run_merge(128, partial, g.heads, g.head_dim, tiles), keys, values, query, g, scale,
                       fused_name(type, 128) + " t" + std::to_string(tokens));
    }
  }
}

TEST(KvFusedTiles, EveryWidthAndGroupedHeads) {
  // head_dim at and below each width; heads 16 over 2 KV heads.
  for (int type : kFusedTypes) {
    for (int width : {128, 256, 512}) {
      // The smaller head_dim is width / 2 + 32, which is 96, 160 and 288 for the three widths. All
      // are multiples of 32.
      for (int head_dim : {width, width / 2 + 32}) {
        // 300 tokens from slot 307 of 310 wrap after three slots and fit in one tile.
        const Geometry g{16, 2, head_dim, 300, 310, 307};
        KvCache keys(type, g.kv_heads, g.capacity, head_dim), values(type, g.kv_heads, g.capacity, head_dim);
        keys.fill_random(head_dim);
        values.fill_random(head_dim + 1);
        const std::vector<float> query = random_vector(static_cast<std::size_t>(g.heads) * head_dim, 6);
        const std::vector<float> partial = run_tiles(fused_name(type, width), g.heads, 1, width, keys, values, query,
                                                     g, 0.07f, 1);
        expect_reference(run_merge(width, partial, g.heads, head_dim, 1), keys, values, query, g, 0.07f,
                         fused_name(type, width) + " d" + std::to_string(head_dim));
      }
    }
  }
}

TEST(KvFusedTiles, RecordsHoldTheTileStateAndNothingPastHeadDim) {
  // head_dim 64 on the width-128 kernel: words 2..65 written, 66..129 kept.
  // 1027 tokens: the second tile has 3 positions, so five warps see none.
  const int type = tv::kKvTypeF16;
  const Geometry g{2, 2, 64, 1027, 1030, 0};
  KvCache keys(type, 2, g.capacity, 64), values(type, 2, g.capacity, 64);
  keys.fill_random(1);
  values.fill_random(2);
  const std::vector<float> query = random_vector(2 * 64, 3);
  const float scale = 0.125f;
  const std::vector<float> partial = run_tiles(fused_name(type, 128), 2, 2, 128, keys, values, query, g, scale, 2);
  for (int h = 0; h < 2; ++h) {
    for (int tile = 0; tile < 2; ++tile) {
      // The record stride is 130 floats (width 128 + 2), and the record index is head x 2 + tile.
      const float* record = partial.data() + (h * 2 + tile) * 130;
      std::vector<int> slots;
      // With first 0, a tile's slots equal its positions. Tile 1 holds 1024..1026.
      for (int t = tile * 1024; t < std::min(g.tokens, tile * 1024 + 1024); ++t) slots.push_back(t);
      // With as many heads as KV heads, head h reads KV head h.
      const RefHead ref = reference_head(query.data() + h * 64, keys, values, h, slots, scale);
      double maximum = -INFINITY, denominator = 0.0;
      for (double s : ref.scores) maximum = std::max(maximum, s);
      for (double s : ref.scores) denominator += std::exp(s - maximum);
      // Word 0 holds the tile's maximum score and word 1 holds the sum of exp(score - maximum).
      // Words 2.. hold value sums that are not yet normalized, so they equal the output times the
      // denominator.
      EXPECT_NEAR(record[0], maximum, 1e-5);
      EXPECT_NEAR(record[1], denominator, 1e-5 * denominator);
      for (int d = 0; d < 64; ++d) EXPECT_NEAR(record[2 + d], ref.output[d] * denominator, 1e-4 * denominator);
      for (int w = 66; w < 130; ++w) ASSERT_EQ(record[w], kUnwritten) << "word " << w;
    }
  }
  // One token: maximum = its score, denominator 1, values its V row.
  const Geometry one{2, 2, 64, 1, 1030, 1029};
  // A single token sits in slot 1029, with one tile.
  const std::vector<float> single = run_tiles(fused_name(type, 128), 2, 1, 128, keys, values, query, one, scale, 1);
  const RefHead ref = reference_head(query.data(), keys, values, 0, {1029}, scale);
  EXPECT_NEAR(single[0], ref.scores[0], 1e-5);
  // Its weight is exp(0), exactly 1.
  EXPECT_EQ(single[1], 1.0f);
  // With weight 1, each value sum is the V row element itself, compared exactly.
  for (int d = 0; d < 64; ++d) EXPECT_EQ(single[2 + d], static_cast<float>(values.element(0, 1029, d)));
}

TEST(KvFusedTiles, LaunchesOutsideTheContractWriteNothing) {
  struct Bad {
    Geometry g;
    unsigned grid_y;
    const char* why;
  };
  const Bad cases[] = {
      {{4, 2, 80, 10, 12, 0}, 1, "head_dim not a multiple of 32"},
      {{4, 2, 160, 10, 12, 0}, 1, "head_dim above the width"},
      {{6, 4, 64, 10, 12, 0}, 1, "heads not a multiple of kv_heads"},
      {{2, 4, 64, 10, 12, 0}, 1, "fewer heads than kv_heads"},
      {{4, 2, 64, 10, 12, -1}, 1, "a negative ring start"},
      {{4, 2, 64, 10, 12, 12}, 1, "a ring start at the capacity"},
      {{4, 2, 64, 13, 12, 5}, 1, "more tokens than the cache holds"},
  };
  for (int type : kFusedTypes) {
    // Four KV heads of dimension 160 cover the largest geometry among the cases.
    KvCache keys(type, 4, 12, 160), values(type, 4, 12, 160);
    keys.fill_random(1);
    values.fill_random(2);
    // The query covers the most heads times the largest head_dim in any case.
    const std::vector<float> query = random_vector(8 * 160, 3);
    for (const Bad& b : cases) {
      const std::vector<float> partial = run_tiles(fused_name(type, 128), b.g.heads, b.grid_y, 128, keys, values,
                                                   query, b.g, 0.1f, 1);
      // The whole partial buffer, spare record included, must stay at the fill value.
      for (float x : partial) ASSERT_EQ(x, kUnwritten) << type_name(type) << ": " << b.why;
    }
    // A grid taller than the tile count: the extra tiles would overwrite the
    // next head's records; they write nothing.
    const Geometry g{2, 1, 64, 10, 12, 0};
    // The tile count is 1 but the grid is 3 tiles tall. Tiles 1 and 2 of head 0 would land on head
    // 1's record and the spare record.
    const std::vector<float> partial = run_tiles(fused_name(type, 128), 2, 3, 128, keys, values, query, g, 0.1f, 1);
    // Everything from the spare record on must stay unwritten.
    for (std::size_t i = 2 * 130; i < partial.size(); ++i) ASSERT_EQ(partial[i], kUnwritten) << type_name(type);
    // Word 66 is past head_dim 64, so it must be unwritten in each head's record.
    for (int h = 0; h < 2; ++h) EXPECT_EQ(partial[h * 130 + 66], kUnwritten);
  }
}

TEST(KvFusedMerge, CombinesRecordsAndRefusesTileCountsOutsideItsRange) {
  // 512 hand-made records of width 256, head_dim 40: maxima 0..6, some empty.
  const int width = 256, head_dim = 40, heads = 3, tiles = 512;
  // Each record has 258 floats (width 256 + 2), and the unused value words stay 0.
  std::vector<float> partial(static_cast<std::size_t>(heads) * tiles * (width + 2), 0.0f);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(0.5f, 2.0f);
  for (int h = 0; h < heads; ++h) {
    for (int t = 0; t < tiles; ++t) {
      float* r = partial.data() + (static_cast<std::size_t>(h) * tiles + t) * (width + 2);
      if (t % 97 == 5) {  // a tile without positions
        // An empty tile uses -FLT_MAX as its maximum and 0 as its denominator. In the reference
        // its weight exp(-FLT_MAX - maximum) underflows to 0.
        r[0] = -3.402823466e+38f;
        r[1] = 0.0f;
        continue;
      }
      // The maxima cycle through 0..6 with head and tile, so the rescaling factors vary across
      // tiles.
      r[0] = static_cast<float>((t + h) % 7);
      r[1] = unit(rng);
      for (int d = 0; d < head_dim; ++d) r[2 + d] = unit(rng) - 1.0f;
    }
  }
  const std::vector<float> out = run_merge(width, partial, heads, head_dim, tiles);
  for (int h = 0; h < heads; ++h) {
    double maximum = -INFINITY, denominator = 0.0;
    std::vector<double> sums(head_dim, 0.0);
    // The global maximum over all tiles of the head is found first, using the 258-float stride.
    for (int t = 0; t < tiles; ++t) maximum = std::max(maximum, static_cast<double>(partial[(h * tiles + t) * 258]));
    for (int t = 0; t < tiles; ++t) {
      const float* r = partial.data() + (static_cast<std::size_t>(h) * tiles + t) * 258;
      // Each tile's sums and denominator are rescaled by exp(m_t - M) before they are added.
      const double f = std::exp(r[0] - maximum);
      denominator += r[1] * f;
      for (int d = 0; d < head_dim; ++d) sums[d] += r[2 + d] * f;
    }
    // The merged output is the rescaled sums over the rescaled denominator.
    for (int d = 0; d < head_dim; ++d) EXPECT_NEAR(out[h * head_dim + d], sums[d] / denominator, 1e-5) << h << " " << d;
  }
  for (std::size_t i = heads * head_dim; i < out.size(); ++i) EXPECT_EQ(out[i], kUnwritten);
  // Tile counts 0, -1 and 513, and a head_dim above the width: nothing.
  for (int t : {0, -1, 513}) {
    // A single head with tile counts outside 1..512 must leave the whole output untouched.
    for (float x : run_merge(width, partial, 1, head_dim, t)) ASSERT_EQ(x, kUnwritten) << t;
  }
  // head_dim 129 on the width-128 merge must also write nothing.
  for (float x : run_merge(128, partial, 1, 129, 1)) ASSERT_EQ(x, kUnwritten);
}

std::string gqa_name(int type, int share, int tile) {
  // For example, share 4 and tile 256 give "kv_attention_gqa_rows" + suffix + "_256_s4_t256".
  return "kv_attention_gqa_rows" + type_suffix(type) + "_256_s" + std::to_string(share) + "_t" + std::to_string(tile);
}

void check_gqa(int type, int share, int tile, const Geometry& g, unsigned seed) {
  KvCache keys(type, g.kv_heads, g.capacity, g.head_dim), values(type, g.kv_heads, g.capacity, g.head_dim);
  keys.fill_random(seed);
  values.fill_random(seed + 1);
  const std::vector<float> query = random_vector(static_cast<std::size_t>(g.heads) * g.head_dim, seed + 2);
  const float scale = 1.0f / std::sqrt(static_cast<float>(g.head_dim));
  // Tiles are ceil(tokens / tile). For 600 tokens that is 3 with tile 256 and 2 with tile 512.
  const int tiles = (g.tokens + tile - 1) / tile;
  const std::string name = gqa_name(type, share, tile);
  // The grid has one block per KV head, serving its share of query heads, with width-256 records.
  const std::vector<float> partial = run_tiles(name, g.kv_heads, tiles, 256, keys, values, query, g, scale, tiles);
  expect_reference(run_merge(256, partial, g.heads, g.head_dim, tiles), keys, values, query, g, scale,
                   name + " d" + std::to_string(g.head_dim) + " t" + std::to_string(g.tokens));
}

TEST(KvGqaRows, EveryMemberEqualsTheSinglePass) {
  for (int type : kFusedTypes) {
    for (int share : {4, 8}) {
      for (int tile : {256, 512}) {
        // A wrapped ring over two tiles, and a narrower head on a linear cache.
        check_gqa(type, share, tile, {2 * share, 2, 256, 600, 610, 605}, 10 * share + tile);
        // The narrow case has head_dim 64, a single KV head, and 33 tokens from slot 0.
        check_gqa(type, share, tile, {share, 1, 64, 33, 40, 0}, 3);
      }
    }
  }
}

TEST(KvGqaRows, LongContextsOverManyTiles) {
  for (int type : kFusedTypes) {
    for (int tokens : {1, 255, 256, 257, 1024, 3000}) {
      // 3000 tokens use tile 512 (6 tiles) and the rest use 256. Odd counts start at slot tokens -
      // 1 of tokens + 2, so the ring wraps.
      check_gqa(type, 4, tokens > 2000 ? 512 : 256, {4, 1, 128, tokens, tokens + 2, tokens % 2 ? tokens - 1 : 0},
                static_cast<unsigned>(tokens));
    }
  }
}

TEST(KvGqaRows, LaunchesOutsideTheContractWriteNothing) {
  struct Bad {
    Geometry g;
    const char* why;
  };
  // The kernel used below expects heads = 2 KV heads x share 4 = 8.
  const Bad cases[] = {
      {{9, 2, 64, 10, 12, 0}, "heads not kv_heads x share"},
      {{8, 2, 288, 10, 12, 0}, "head_dim above 256"},
      {{8, 2, 200, 10, 12, 0}, "head_dim not a multiple of 32"},
      {{8, 2, 64, 10, 12, -2}, "a negative ring start"},
      {{8, 2, 64, 13, 12, 0}, "more tokens than the cache holds"},
  };
  for (int type : kFusedTypes) {
    // A head_dim of 288 covers the largest case.
    KvCache keys(type, 2, 12, 288), values(type, 2, 12, 288);
    keys.fill_random(1);
    values.fill_random(2);
    const std::vector<float> query = random_vector(9 * 288, 3);
    for (const Bad& b : cases) {
      // Every case runs the share-4, tile-256 kernel on a 2 x 1 grid with one tile.
      const std::vector<float> partial = run_tiles(gqa_name(type, 4, 256), 2, 1, 256, keys, values, query, b.g, 0.1f,
                                                   1);
      for (float x : partial) ASSERT_EQ(x, kUnwritten) << type_name(type) << ": " << b.why;
    }
  }
}

}  // namespace
