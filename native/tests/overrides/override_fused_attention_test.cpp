// The split-K decode attention over 16-bit, q8_0 and TurboQuant caches (tile
// kernels of each width and their merges), the stores into those caches and
// the prompt's widening and rotation kernels, against their emulated twins:
// stores byte for byte (a zero block, a NaN, a row the turbo codec cannot
// hold, a slot past the cache, a batch of rows wrapping the ring); the f16
// window and the turbo rotations bit for bit; the split scores and values
// of every type and slot mode;
// tiles and merges across two tiles with a ring that wraps, grouped-query
// heads, each side's records merged by the other's merge, a double
// reference over the decoded cache, and launches that must write nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "override_test_util.h"
#include "runtime/turboquant.h"
#include "quant/small_floats.h"

namespace override_test {
namespace {

// Describes one cache type: the key and value store kernels, the base name of the tile kernel,
// whether it uses the turbo codec with how many code bits, and bytes per 32-value block.
struct Cache {
  const char* store_k;
  const char* store_v;
  const char* tiles;  // the 128-wide kernel; "256" and "512" follow the name
  bool turbo;
  int bits;           // turbo code bits
  int block_bytes;    // per 32 values (0: two bytes per value)
};
// Five types in all. Only the turbo types have separate key and value stores; the others use one
// store name for both.
const Cache kCaches[] = {
    {"kv_store_f16", "kv_store_f16", "kv_attention_fused_f16_tiles", false, 0, 0},
    {"kv_store_bf16", "kv_store_bf16", "kv_attention_fused_bf16_tiles", false, 0, 0},
    {"kv_store_q8", "kv_store_q8", "kv_attention_fused_q8_tiles", false, 0, 34},
    {"kv_store_turbo3_k", "kv_store_turbo3_v", "kv_attention_fused_turbo3_tiles", true, 3, 14},
    {"kv_store_turbo4_k", "kv_store_turbo4_v", "kv_attention_fused_turbo4_tiles", true, 4, 18},
};

// Two bytes per value for the 16-bit caches, otherwise whole blocks: q8 at head_dim 128 is 4 × 34
// = 136 bytes, turbo3 is 4 × 14 = 56.
std::int64_t row_bytes(const Cache& c, int head_dim) {
  return c.block_bytes == 0 ? 2LL * head_dim : static_cast<std::int64_t>(head_dim / 32) * c.block_bytes;
}

// Selects the native launch, the native launch on one thread, or the emulated twin.
enum Runner { kNative, kOneThread, kTwin };

// Every launch in this file uses 256 threads per block and passes 0 for the last launch argument.
int run(Runner how, const char* name, unsigned gx, unsigned gy, std::vector<void*> args) {
  switch (how) {
    case kTwin: return launch_twin(name, gx, gy, 256, 0, args);
    case kOneThread: return launch_native_one_thread(name, gx, gy, 256, 0, args);
    default: return launch_native(name, gx, gy, 256, 0, args);
  }
}

// One token's rows into slot `slot` of a cache of `capacity` rows.
void store(Runner how, const char* name, const std::vector<float>& rows, std::vector<std::uint8_t>& cache,
           int kv_heads, int head_dim, int slot, int capacity) {
  const float* in = rows.data();
  std::uint8_t* out = cache.data();
  // One block per KV head. The cache is indexed by head, then slot, with `capacity` slots per
  // head.
  EXPECT_EQ(run(how, name, static_cast<unsigned>(kv_heads), 1, {&in, &out, &kv_heads, &head_dim, &slot, &capacity}), 0)
      << name;
}

TEST(FusedAttentionOverrides, StoresWriteTheTwinsBytes) {
  const int kv_heads = 3, capacity = 5;
  for (const Cache& c : kCaches) {
    for (const char* name : {c.store_k, c.store_v}) {
      for (int head_dim : {64, 128, 96}) {
        const std::string what = std::string(name) + " head_dim " + std::to_string(head_dim);
        std::vector<float> rows = normal_values(static_cast<std::size_t>(kv_heads) * head_dim, 7 + head_dim, 2.0f);
        // Head 1 starts with 32 zeros, so its first block is all zero.
        for (int d = 0; d < 32; ++d) rows[static_cast<std::size_t>(head_dim) + d] = 0.0f;  // head 1: a zero block
        // Head 2 gets a NaN at its sixth value.
        rows[static_cast<std::size_t>(2 * head_dim) + 5] = std::nanf("");
        const std::size_t bytes = static_cast<std::size_t>(kv_heads * capacity * row_bytes(c, head_dim));
        // Both caches are prefilled with 0xA5, so bytes a store leaves alone must match as well.
        std::vector<std::uint8_t> native(bytes, 0xA5), twin(bytes, 0xA5);
        store(kNative, name, rows, native, kv_heads, head_dim, 3, capacity);
        store(kTwin, name, rows, twin, kv_heads, head_dim, 3, capacity);
        EXPECT_TRUE(same_bits(native, twin)) << what;
        // 96 is no power of two: the turbo stores write nothing.
        if (c.turbo && head_dim == 96) { EXPECT_EQ(native, std::vector<std::uint8_t>(bytes, 0xA5)) << what; }
        std::vector<std::uint8_t> untouched(bytes, 0xA5);
        // Slot `capacity` is one past the ring, and the cache must come back with every byte still
        // 0xA5.
        store(kNative, name, rows, untouched, kv_heads, head_dim, capacity, capacity);
        EXPECT_EQ(untouched, std::vector<std::uint8_t>(bytes, 0xA5)) << what << ": slot past the cache";
      }
    }
  }
}

// `width` picks the tile kernel (128, 256 or 512). `tokens` are read from the ring of `capacity`
// slots starting at slot `first`.
struct Shape {
  int width, heads, kv_heads, head_dim, tokens, capacity, first;
};

struct Filled {
  std::vector<std::uint8_t> keys, values;
};

// A ring of `capacity` rows filled through the native stores.
Filled fill(const Cache& c, const Shape& s) {
  Filled f;
  // Every slot of both caches is written through the native stores, keys seeded `100 + slot` and
  // values `9000 + slot`, so each row differs.
  const std::size_t bytes = static_cast<std::size_t>(s.kv_heads * s.capacity * row_bytes(c, s.head_dim));
  f.keys.assign(bytes, 0);
  f.values.assign(bytes, 0);
  for (int slot = 0; slot < s.capacity; ++slot) {
    const std::vector<float> k = normal_values(static_cast<std::size_t>(s.kv_heads) * s.head_dim, 100 + slot, 1.0f);
    const std::vector<float> v = normal_values(static_cast<std::size_t>(s.kv_heads) * s.head_dim, 9000 + slot, 1.0f);
    store(kNative, c.store_k, k, f.keys, s.kv_heads, s.head_dim, slot, s.capacity);
    store(kNative, c.store_v, v, f.values, s.kv_heads, s.head_dim, slot, s.capacity);
  }
  return f;
}

// Width 128 uses the bare name and other widths append the number: a turbo merge at width 256
// becomes "kv_attention_fused_turbo_merge256".
std::string width_name(const char* base, int width, bool merge, bool turbo) {
  std::string name = merge ? (turbo ? "kv_attention_fused_turbo_merge" : "kv_attention_fused_merge") : base;
  if (width != 128) name += std::to_string(width);
  return name;
}

// One tile per 1024 tokens, rounded up: 1300 tokens give 2 tiles, 700 give 1.
int tiles_of(int tokens) { return (tokens + 1023) / 1024; }

std::vector<float> tiles(Runner how, const Cache& c, const Shape& s, const Filled& f, const std::vector<float>& query) {
  const int count = tiles_of(s.tokens);
  // Each head and tile gets `width + 2` floats, followed by one -6 sentinel.
  std::vector<float> partial(static_cast<std::size_t>(s.heads) * count * (s.width + 2) + 1, -6.0f);
  const float* q = query.data();
  const void* k = f.keys.data();
  const void* v = f.values.data();
  float* p = partial.data();
  int heads = s.heads, kv = s.kv_heads, dim = s.head_dim, tokens = s.tokens, capacity = s.capacity, first = s.first;
  // Scores are scaled by 1/sqrt(head_dim), the same scale the double reference applies.
  float scale = 1.0f / std::sqrt(static_cast<float>(s.head_dim));
  const std::string name = width_name(c.tiles, s.width, false, c.turbo);
  // The grid is heads by tiles, so each block handles one query head over one tile of tokens.
  EXPECT_EQ(run(how, name.c_str(), static_cast<unsigned>(s.heads), static_cast<unsigned>(count),
                {&q, &k, &v, &p, &heads, &kv, &dim, &tokens, &capacity, &first, &scale}),
            0)
      << name;
  return partial;
}

std::vector<float> merge(Runner how, const Cache& c, const Shape& s, const std::vector<float>& partial) {
  // The merged output is `heads * head_dim` floats plus one -7 sentinel. The tile count passed to
  // the merge comes from `tokens`.
  std::vector<float> out(static_cast<std::size_t>(s.heads) * s.head_dim + 1, -7.0f);
  const float* p = partial.data();
  float* o = out.data();
  int heads = s.heads, dim = s.head_dim, count = tiles_of(s.tokens);
  const std::string name = width_name(c.tiles, s.width, true, c.turbo);
  EXPECT_EQ(run(how, name.c_str(), static_cast<unsigned>(s.heads), 1, {&p, &o, &heads, &dim, &count}), 0) << name;
  return out;
}

// Row `slot` of KV head h as the attention reads it, in the original domain.
std::vector<double> decoded_row(const Cache& c, const std::vector<std::uint8_t>& cache, const Shape& s, int h,
                                int slot, unsigned stream) {
  // Rows are laid out head by head, each head owning `capacity` rows of `row_bytes` bytes.
  const std::uint8_t* row = cache.data() + (static_cast<std::int64_t>(h) * s.capacity + slot) * row_bytes(c, s.head_dim);
  std::vector<float> out(static_cast<std::size_t>(s.head_dim));
  for (int d = 0; d < s.head_dim; ++d) {
    if (c.block_bytes == 0) {
      std::uint16_t bits;
      std::memcpy(&bits, row + 2 * d, 2);
      // The bf16 type is recognized by its tile name; its 16 bits become the high half of a float
      // with a zero low half.
      if (std::string(c.tiles).find("bf16") != std::string::npos) {
        const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
        std::memcpy(&out[static_cast<std::size_t>(d)], &wide, 4);
      } else {
        out[static_cast<std::size_t>(d)] = tv::qwen_half_value(bits);
      }
    } else if (!c.turbo) {
      const std::uint8_t* block = row + (d / 32) * 34;
      std::uint16_t bits;
      std::memcpy(&bits, block, 2);
      // A q8 value is its block's half scale times the signed code.
      out[static_cast<std::size_t>(d)] = tv::qwen_half_value(bits) * static_cast<std::int8_t>(block[2 + d % 32]);
    }
  }
  // Turbo rows are decoded block by block, then inverse-rotated with `stream`. Callers pass 0 for
  // keys and 1 for values.
  if (c.turbo) {
    for (int b = 0; b < s.head_dim / 32; ++b) tv::turbo_decode_block(row + b * c.block_bytes, c.bits, out.data() + 32 * b);
    tv::turbo_inverse_rotate(out.data(), out.data(), s.head_dim, stream);
  }
  return std::vector<double>(out.begin(), out.end());
}

TEST(FusedAttentionOverrides, TilesAndMergesMatchTheirTwinsAndTheReference) {
  // Two tiles, the second partial; a ring that wraps inside the first tile;
  // groups of two and four query heads; each width with a head width below it.
  const Shape shapes[] = {{128, 4, 2, 128, 1300, 1500, 900}, {256, 8, 2, 64, 700, 800, 0}, {512, 2, 1, 256, 1100, 1100, 1050}};
  for (const Cache& c : kCaches) {
    for (const Shape& s : shapes) {
      const std::string what = std::string(c.tiles) + " width " + std::to_string(s.width);
      const Filled f = fill(c, s);
      const std::vector<float> query = normal_values(static_cast<std::size_t>(s.heads) * s.head_dim, 77, 1.0f);
      const std::vector<float> native_partial = tiles(kNative, c, s, f, query);
      const std::vector<float> twin_partial = tiles(kTwin, c, s, f, query);
      // Running the native tiles on a single thread must give the same bits as the threaded
      // launch.
      EXPECT_TRUE(same_bits(native_partial, tiles(kOneThread, c, s, f, query))) << what;
      const std::vector<float> native = merge(kNative, c, s, native_partial);
      const std::vector<float> twin = merge(kTwin, c, s, twin_partial);
      // Each side's records through the other side's merge.
      const std::vector<float> native_by_twin = merge(kTwin, c, s, native_partial);
      const std::vector<float> twin_by_native = merge(kNative, c, s, twin_partial);
      // Query head h reads KV head `h / group`: with 8 heads over 2 KV heads the group is 4, and
      // head 5 reads KV head 1.
      const int group = s.heads / s.kv_heads;
      const double scale = 1.0 / std::sqrt(static_cast<double>(s.head_dim));
      for (int h = 0; h < s.heads; ++h) {
        // Softmax over the decoded keys and values, in double.
        std::vector<double> scores(static_cast<std::size_t>(s.tokens));
        // The largest score is subtracted before `exp`, so no weight overflows and the largest
        // weight is 1.
        double maximum = -INFINITY;
        for (int t = 0; t < s.tokens; ++t) {
          const int slot = (s.first + t) % s.capacity;
          const std::vector<double> key = decoded_row(c, f.keys, s, h / group, slot, 0u);
          double dot = 0;
          for (int d = 0; d < s.head_dim; ++d) dot += key[static_cast<std::size_t>(d)] * query[static_cast<std::size_t>(h * s.head_dim + d)];
          scores[static_cast<std::size_t>(t)] = dot * scale;
          maximum = std::max(maximum, scores[static_cast<std::size_t>(t)]);
        }
        std::vector<double> expected(static_cast<std::size_t>(s.head_dim), 0.0);
        double total = 0;
        for (int t = 0; t < s.tokens; ++t) {
          const double w = std::exp(scores[static_cast<std::size_t>(t)] - maximum);
          total += w;
          const std::vector<double> value = decoded_row(c, f.values, s, h / group, (s.first + t) % s.capacity, 1u);
          for (int d = 0; d < s.head_dim; ++d) expected[static_cast<std::size_t>(d)] += w * value[static_cast<std::size_t>(d)];
        }
        for (int d = 0; d < s.head_dim; ++d) {
          const std::size_t at = static_cast<std::size_t>(h * s.head_dim + d);
          // Averages of unit values over ~1,000 weights; the turbo rotation
          // adds a transform of 64 to 256 terms.
          const double bound = 2e-5;
          const std::string where = what + " head " + std::to_string(h) + " dim " + std::to_string(d);
          EXPECT_WITHIN(native[at], expected[static_cast<std::size_t>(d)] / total, bound, where);
          EXPECT_WITHIN(native[at], twin[at], bound, where + " twin");
          EXPECT_WITHIN(native_by_twin[at], native[at], 1e-6, where + " native records, twin merge");
          EXPECT_WITHIN(twin_by_native[at], twin[at], 1e-6, where + " twin records, native merge");
        }
      }
      // Writes must not go past the merged output or past the last tile record.
      EXPECT_EQ(native[static_cast<std::size_t>(s.heads) * s.head_dim], -7.0f) << what;
      EXPECT_EQ(native_partial.back(), -6.0f) << what;
    }
  }
}

TEST(FusedAttentionOverrides, LaunchesOutsideTheContractWriteNothing) {
  const Cache& c = kCaches[0];
  const Shape base = {128, 4, 2, 128, 300, 400, 0};
  const Filled f = fill(c, base);
  // The query is sized for a head_dim of 256, so the over-wide shape passes a buffer that covers
  // every query value it could read.
  const std::vector<float> query = normal_values(static_cast<std::size_t>(base.heads) * 256, 5, 1.0f);
  Shape wide = base;
  wide.head_dim = 256;  // above the width
  Shape start = base;
  start.first = 400;  // the ring start at the capacity
  Shape heads = base;
  heads.heads = 3;  // not a multiple of the KV heads
  // A head_dim above the width, a ring start equal to the capacity, and 3 heads over 2 KV heads
  // must each leave every partial at -6.
  for (const Shape& s : {wide, start, heads}) {
    const std::vector<float> partial = tiles(kNative, c, s, f, query);
    for (float v : partial) ASSERT_EQ(v, -6.0f);
  }
  // A merge of more tiles than a head may have.
  Shape many = base;
  // 513 × 1024 tokens give 513 tiles. The merge is handed only 4 floats and must leave every
  // output at -7.
  many.tokens = 513 * 1024;
  const std::vector<float> out = merge(kNative, c, many, std::vector<float>(4, 0.0f));
  for (float v : out) ASSERT_EQ(v, -7.0f);
}

TEST(FusedAttentionOverrides, RowStoresWindowsAndRotationsMatchTheirTwins) {
  // Five rows from position 4 in a 7-slot ring, and 300 floats between input rows, more than the 2
  // × 128 a row uses.
  const int kv_heads = 2, capacity = 7, rows = 5, position = 4, stride = 300;
  for (const Cache& c : kCaches) {
    for (int head_dim : {64, 128}) {
      const std::string what = std::string(c.store_k) + " head_dim " + std::to_string(head_dim);
      std::vector<float> input = normal_values(static_cast<std::size_t>(rows) * stride, 31 + head_dim, 1.5f);
      // The NaN sits in the first input row, so both sides must encode it the same way.
      input[3] = std::nanf("");
      const std::size_t bytes = static_cast<std::size_t>(kv_heads * capacity * row_bytes(c, head_dim));
      for (const char* base : {c.store_k, c.store_v}) {
        const std::string name = std::string(base) + "_rows";
        // Both caches start filled with 0x5A, so slots the batch does not reach are compared too.
        std::vector<std::uint8_t> cache[2] = {std::vector<std::uint8_t>(bytes, 0x5A), std::vector<std::uint8_t>(bytes, 0x5A)};
        for (int side = 0; side < 2; ++side) {
          const float* in = input.data();
          std::uint8_t* out = cache[side].data();
          int kv = kv_heads, dim = head_dim, pos = position, cap = capacity, rs = stride;
          // Rows 4, 5, 6, 0, 1 of the ring.
          EXPECT_EQ(run(side == 0 ? kNative : kTwin, name.c_str(), kv_heads, rows, {&in, &out, &kv, &dim, &pos, &cap, &rs}),
                    0);
        }
        EXPECT_TRUE(same_bits(cache[0], cache[1])) << name << " " << what;
      }
      // The 16-bit caches have no dequantizing window, so only the block caches go on.
      if (c.block_bytes == 0) continue;
      // The f16 window of 6 tokens from slot 3 of a filled ring.
      const Shape s = {128, 2, kv_heads, head_dim, 6, capacity, 3};
      const Filled f = fill(c, s);
      // The kernel name comes from the cache type: turbo3, turbo4 or q8.
      const std::string dequant = std::string("kv_dequant_") + (c.turbo ? (c.bits == 3 ? "turbo3" : "turbo4") : "q8") + "_f16";
      std::vector<std::uint16_t> window[2];
      for (int side = 0; side < 2; ++side) {
        // Three 0x7777 words follow the window; the last one must survive.
        window[side].assign(static_cast<std::size_t>(kv_heads) * 6 * head_dim + 3, 0x7777);
        const std::uint8_t* k = f.keys.data();
        std::uint16_t* out = window[side].data();
        int kv = kv_heads, dim = head_dim, tokens = 6, cap = capacity, first = 3;
        // The window is 6 tokens from slot 3 of the 7-slot ring, so it wraps after 4 tokens.
        EXPECT_EQ(run(side == 0 ? kNative : kTwin, dequant.c_str(), kv_heads, 1, {&k, &out, &kv, &dim, &tokens, &cap, &first}), 0);
      }
      EXPECT_TRUE(same_bits(window[0], window[1])) << dequant << " " << what;
      EXPECT_EQ(window[0].back(), 0x7777) << dequant;
    }
  }
  // Rotations in place, both streams; a width that is no power of two is left alone.
  for (const char* name : {"turbo_rotate_rows", "turbo_unrotate_rows"}) {
    for (int dim : {64, 256, 96}) {
      for (int stream : {0, 1}) {
        std::vector<float> data[2];
        for (int side = 0; side < 2; ++side) {
          // Both sides regenerate the input from the same seed, so they start from equal data. At
          // dim 96 this regenerated input is also what the rotation must leave behind.
          data[side] = normal_values(static_cast<std::size_t>(3) * dim, 5 + dim, 1.0f);
          float* p = data[side].data();
          int count = 3, d = dim, st = stream;
          EXPECT_EQ(run(side == 0 ? kNative : kTwin, name, 3, 1, {&p, &count, &d, &st}), 0);
        }
        EXPECT_TRUE(same_bits(data[0], data[1])) << name << " dim " << dim << " stream " << stream;
        if (dim == 96) { EXPECT_TRUE(same_bits(data[0], normal_values(static_cast<std::size_t>(3) * dim, 5 + dim, 1.0f))); }
      }
    }
  }
}


// The split scores and values of every cache type in the three slot modes
// (the plain cache, a ring that wraps, an index list) against their twins
// and the decoded cache in double.
TEST(FusedAttentionOverrides, SplitScoresAndValuesOfEveryTypeAndMode) {
  // 37 tokens from slot 31 of a 50-slot ring wrap at token 19. The index list repeats slot 17, so
  // one row is read twice.
  const Shape s = {128, 4, 2, 64, 37, 50, 31};
  const std::vector<int> index = {3, 49, 0, 17, 17, 22, 8, 40, 41, 2, 30, 11};
  for (const Cache& c : kCaches) {
    const Filled f = fill(c, s);
    // The type part comes from the tile name: "kv_attention_fused_q8_tiles" gives "_q8".
    std::string type = std::string(c.tiles).substr(std::string("kv_attention_fused_").size());
    type = "_" + type.substr(0, type.size() - std::string("_tiles").size());
    const std::vector<float> query = normal_values(static_cast<std::size_t>(s.heads) * s.head_dim, 12, 1.0f);
    for (int mode = 0; mode < 3; ++mode) {
      const char* suffix = mode == 0 ? "" : mode == 1 ? "_ring" : "_indexed";
      const int tokens = mode == 2 ? static_cast<int>(index.size()) : s.tokens;
      // The token-to-slot map for each mode: the plain cache reads slot t, the ring reads from
      // `first` modulo the capacity, the indexed mode follows the list.
      const auto slot_of = [&](int t) { return mode == 0 ? t : mode == 1 ? (s.first + t) % s.capacity : index[static_cast<std::size_t>(t)]; };
      const std::string scores_name = "kv_attention_scores" + type + suffix;
      const std::string values_name = "kv_attention_values" + type + suffix;
      std::vector<float> scores[2];
      for (int side = 0; side < 2; ++side) {
        scores[side].assign(static_cast<std::size_t>(s.heads) * tokens + 1, -3.0f);
        const float* q = query.data();
        const void* k = f.keys.data();
        const int* list = index.data();
        float* out = scores[side].data();
        int heads = s.heads, kv = s.kv_heads, dim = s.head_dim, count = tokens, cap = s.capacity, first = s.first;
        float scale = 0.125f;
        // The ring kernels take `first` before the scale; the indexed kernels take the slot list
        // right after the keys.
        std::vector<void*> args = mode == 0 ? std::vector<void*>{&q, &k, &out, &heads, &kv, &dim, &count, &cap, &scale}
                                  : mode == 1 ? std::vector<void*>{&q, &k, &out, &heads, &kv, &dim, &count, &cap, &first, &scale}
                                              : std::vector<void*>{&q, &k, &list, &out, &heads, &kv, &dim, &count, &cap, &scale};
        // The grid is heads by the token count in groups of 256, rounded up.
        EXPECT_EQ(run(side == 0 ? kNative : kTwin, scores_name.c_str(), static_cast<unsigned>(s.heads),
                      static_cast<unsigned>((tokens + 255) / 256), args), 0) << scores_name;
      }
      std::vector<float> outputs[2];
      for (int side = 0; side < 2; ++side) {
        // Both value kernels get a fresh copy of the twin's scores, so any difference between them
        // comes from the value pass alone.
        std::vector<float> probabilities = scores[1];  // the same scores into both sides
        outputs[side].assign(static_cast<std::size_t>(s.heads) * s.head_dim + 1, -5.0f);
        float* p = probabilities.data();
        const void* v = f.values.data();
        const int* list = index.data();
        float* o = outputs[side].data();
        int heads = s.heads, kv = s.kv_heads, dim = s.head_dim, count = tokens, cap = s.capacity, first = s.first;
        std::vector<void*> args = mode == 0 ? std::vector<void*>{&p, &v, &o, &heads, &kv, &dim, &count, &cap}
                                  : mode == 1 ? std::vector<void*>{&p, &v, &o, &heads, &kv, &dim, &count, &cap, &first}
                                              : std::vector<void*>{&p, &v, &list, &o, &heads, &kv, &dim, &count, &cap};
        // Q8_0 has no plain-cache value kernel.
        if (mode == 0 && std::string(type) == "_q8") continue;
        EXPECT_EQ(run(side == 0 ? kNative : kTwin, values_name.c_str(), static_cast<unsigned>(s.heads), 1, args), 0)
            << values_name;
      }
      const int group = s.heads / s.kv_heads;
      for (int h = 0; h < s.heads; ++h) {
        std::vector<double> weights(static_cast<std::size_t>(tokens));
        double maximum = -INFINITY, total = 0;
        for (int t = 0; t < tokens; ++t) {
          const std::vector<double> key = decoded_row(c, f.keys, s, h / group, slot_of(t), 0u);
          double dot = 0;
          for (int d = 0; d < s.head_dim; ++d) dot += key[static_cast<std::size_t>(d)] * query[static_cast<std::size_t>(h * s.head_dim + d)];
          const std::size_t at = static_cast<std::size_t>(h) * tokens + t;
          // 0.125 is the scale passed to the score kernels, so the double dot is scaled the same
          // way.
          EXPECT_WITHIN(scores[0][at], dot * 0.125, 2e-5, scores_name + " head " + std::to_string(h));
          EXPECT_WITHIN(scores[0][at], scores[1][at], 2e-5, scores_name + " twin");
          // The softmax reference uses the twin's scores, the same ones fed to both value kernels.
          weights[static_cast<std::size_t>(t)] = scores[1][at];
          maximum = std::max(maximum, weights[static_cast<std::size_t>(t)]);
        }
        if (mode == 0 && std::string(type) == "_q8") continue;
        std::vector<double> expected(static_cast<std::size_t>(s.head_dim), 0.0);
        for (int t = 0; t < tokens; ++t) {
          const double w = std::exp(weights[static_cast<std::size_t>(t)] - maximum);
          total += w;
          const std::vector<double> value = decoded_row(c, f.values, s, h / group, slot_of(t), 1u);
          for (int d = 0; d < s.head_dim; ++d) expected[static_cast<std::size_t>(d)] += w * value[static_cast<std::size_t>(d)];
        }
        for (int d = 0; d < s.head_dim; ++d) {
          const std::size_t at = static_cast<std::size_t>(h * s.head_dim + d);
          // The value output must match the weighted average of the decoded values in double, and
          // the twin's output, within 2e-5.
          EXPECT_WITHIN(outputs[0][at], expected[static_cast<std::size_t>(d)] / total, 2e-5, values_name + " head " + std::to_string(h));
          EXPECT_WITHIN(outputs[0][at], outputs[1][at], 2e-5, values_name + " twin");
        }
      }
    }
  }
}
}  // namespace
}  // namespace override_test
