// KV store kernels and the f32 append through their CPU entries: each cache
// type at head widths 64, 128 and 256 writes exactly the encoded rows of its
// slots and not one byte elsewhere; batches wrap around a ring; slots outside
// the cache write nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "kv_test_util.h"

namespace {

using namespace kv_test;

// Host q8_0 encoding of 32 floats: the f32 scale max|x| / 127 quantizes,
// its f16 value is stored.
std::vector<std::uint8_t> q8_block(const float* x) {
  float amax = 0.0f;
  for (int i = 0; i < 32; ++i) amax = std::max(amax, std::fabs(x[i]));
  const float scale = amax / 127.0f;
  const float inverse = scale > 0.0f ? 1.0f / scale : 0.0f;
  std::vector<std::uint8_t> out(34);
  const std::uint16_t h = tv::f32_to_half_bits(scale);
  std::memcpy(out.data(), &h, 2);
  for (int i = 0; i < 32; ++i) {
    const float q = std::max(-127.0f, std::min(127.0f, std::nearbyint(x[i] * inverse)));
    out[2 + i] = static_cast<std::uint8_t>(static_cast<std::int8_t>(q));
  }
  return out;
}

// The bytes a store must leave in a row for the source floats.
std::vector<std::uint8_t> encoded_row(int type, const float* x, int head_dim) {
  std::vector<std::uint8_t> out;
  for (int d = 0; d < head_dim; ++d) {
    if (type == tv::kKvTypeQ8) {
      if (d % 32 == 0) {
        const std::vector<std::uint8_t> b = q8_block(x + d);
        out.insert(out.end(), b.begin(), b.end());
      }
    } else if (type == tv::kKvTypeF32) {
      std::uint8_t b[4];
      std::memcpy(b, x + d, 4);
      out.insert(out.end(), b, b + 4);
    } else {
      const std::uint16_t h = type == tv::kKvTypeF16 ? tv::f32_to_half_bits(x[d]) : tv::f32_to_bf16_bits(x[d]);
      out.push_back(static_cast<std::uint8_t>(h));
      out.push_back(static_cast<std::uint8_t>(h >> 8));
    }
  }
  return out;
}

std::string store_name(int type) {
  if (type == tv::kKvTypeQ8) return "kv_store_q8";
  return "kv_store" + (type == tv::kKvTypeF32 ? std::string("_f32") : type_suffix(type));
}

// Checks every row of `cache` against `before`, except the rows in `written`
// (slot -> source row), which must hold the encoding of their source.
void expect_rows(const KvCache& cache, const std::vector<std::uint8_t>& before,
                 const std::vector<std::pair<int, const float*>>& written, const std::string& what) {
  ASSERT_TRUE(cache.bytes.guards_intact()) << what;
  for (int g = 0; g < cache.kv_heads; ++g) {
    for (int s = 0; s < cache.capacity; ++s) {
      const std::uint8_t* row = cache.row(g, s);
      const std::size_t offset = static_cast<std::size_t>(row - cache.data());
      std::vector<std::uint8_t> want(before.begin() + offset, before.begin() + offset + cache.row_bytes);
      for (const auto& w : written) {
        if (w.first == s) want = encoded_row(cache.type, w.second + g * cache.head_dim, cache.head_dim);
      }
      ASSERT_EQ(std::vector<std::uint8_t>(row, row + cache.row_bytes), want) << what << " head " << g << " slot " << s;
    }
  }
}

std::vector<std::uint8_t> snapshot(const KvCache& cache) {
  return std::vector<std::uint8_t>(cache.data(), cache.data() + cache.bytes.size);
}

const int kTypes[] = {tv::kKvTypeF32, tv::kKvTypeF16, tv::kKvTypeBf16, tv::kKvTypeQ8};

TEST(KvStore, EachTypeWritesItsSlotOnly) {
  for (int type : kTypes) {
    for (int head_dim : {64, 128, 256}) {
      const std::string what = std::string(type_name(type)) + " d" + std::to_string(head_dim);
      int kv_heads = 3, position = 4, capacity = 7;
      KvCache cache(type, kv_heads, capacity, head_dim);
      cache.fill_random(head_dim + type);
      const std::vector<std::uint8_t> before = snapshot(cache);
      const std::vector<float> current = random_vector(static_cast<std::size_t>(kv_heads) * head_dim, 7 + type, 3.0f);
      const float* c = current.data();
      void* p = cache.data();
      void* args[] = {&c, &p, &kv_heads, &head_dim, &position, &capacity};
      // One block more than there are heads: it writes nothing.
      ASSERT_EQ(launch_corpus(store_name(type), kv_heads + 1, 1, 256, args), 0);
      expect_rows(cache, before, {{position, c}}, what);
    }
  }
}

TEST(KvStore, RowsWrapAroundTheRingAndFollowTheStride) {
  for (int type : kTypes) {
    int kv_heads = 2, head_dim = 64, capacity = 6, position = capacity - 1;
    int row_stride = kv_heads * head_dim + 40;  // padded source rows
    const int rows = 3;
    KvCache cache(type, kv_heads, capacity, head_dim);
    cache.fill_random(3);
    const std::vector<std::uint8_t> before = snapshot(cache);
    const std::vector<float> source = random_vector(static_cast<std::size_t>(row_stride) * rows, 11);
    const float* c = source.data();
    void* p = cache.data();
    void* args[] = {&c, &p, &kv_heads, &head_dim, &position, &capacity, &row_stride};
    ASSERT_EQ(launch_corpus(store_name(type) + "_rows", kv_heads, rows, 128, args), 0);
    // Rows at slots capacity - 1, 0 and 1.
    expect_rows(cache, before, {{5, c}, {0, c + row_stride}, {1, c + 2 * row_stride}}, type_name(type));
  }
}

TEST(KvStore, SlotsOutsideTheCacheWriteNothing) {
  for (int type : kTypes) {
    int kv_heads = 2, head_dim = 32, capacity = 4;
    KvCache cache(type, kv_heads, capacity, head_dim);
    cache.fill_random(5);
    const std::vector<std::uint8_t> before = snapshot(cache);
    const std::vector<float> current = random_vector(static_cast<std::size_t>(kv_heads) * head_dim * 2, 6);
    const float* c = current.data();
    void* p = cache.data();
    int row_stride = kv_heads * head_dim;
    for (int position : {-1, capacity, capacity + 3}) {
      int zero = 0;
      void* single[] = {&c, &p, &kv_heads, &head_dim, &position, &capacity};
      ASSERT_EQ(launch_corpus(store_name(type), kv_heads, 1, 64, single), 0);
      void* empty[] = {&c, &p, &kv_heads, &head_dim, &position, &zero};
      ASSERT_EQ(launch_corpus(store_name(type), kv_heads, 1, 64, empty), 0);
    }
    // A batch may start past the capacity (it wraps), but not below zero.
    int negative = -2;
    void* rows[] = {&c, &p, &kv_heads, &head_dim, &negative, &capacity, &row_stride};
    ASSERT_EQ(launch_corpus(store_name(type) + "_rows", kv_heads, 2, 64, rows), 0);
    expect_rows(cache, before, {}, type_name(type));
  }
}

TEST(KvStore, Bf16KeepsNanAndRoundsToNearestEven) {
  int kv_heads = 1, head_dim = 32, position = 0, capacity = 1;
  std::vector<float> current(32, 0.0f);
  const std::uint32_t patterns[] = {
      0x7F800001u,  // NaN whose plain rounding would give infinity
      0xFFFFFFFFu,  // NaN whose plain rounding would wrap to zero
      0x3F808000u,  // halfway, even below: stays 0x3F80
      0x3F818000u,  // halfway, odd below: rounds up to 0x3F82
      0x3F808001u,  // above halfway
      0x7F7FFFFFu,  // the largest float rounds to infinity
  };
  for (std::size_t i = 0; i < std::size(patterns); ++i) std::memcpy(&current[i], &patterns[i], 4);
  KvCache cache(tv::kKvTypeBf16, kv_heads, capacity, head_dim);
  const float* c = current.data();
  void* p = cache.data();
  void* args[] = {&c, &p, &kv_heads, &head_dim, &position, &capacity};
  ASSERT_EQ(launch_corpus("kv_store_bf16", 1, 1, 32, args), 0);
  std::uint16_t stored[6];
  std::memcpy(stored, cache.data(), sizeof stored);
  EXPECT_TRUE(std::isnan(tv::bf16_to_f32(stored[0])));
  EXPECT_TRUE(std::isnan(tv::bf16_to_f32(stored[1])));
  EXPECT_EQ(stored[2], 0x3F80);
  EXPECT_EQ(stored[3], 0x3F82);
  EXPECT_EQ(stored[4], 0x3F81);
  EXPECT_EQ(stored[5], 0x7F80);
}

TEST(KvStore, Q8RoundsTiesToEvenWithinPlusMinus127) {
  int kv_heads = 1, head_dim = 64, position = 0, capacity = 1;
  std::vector<float> current(64, 0.0f);
  // Block 0: max |x| = 127 makes the scale exactly 1, so the codes are the
  // values rounded: ties go to the even integer.
  const float values[] = {-127.0f, 0.5f, 1.5f, 2.5f, -0.5f, -1.5f, -2.5f, 126.5f, 3.49f, -3.51f};
  const int codes[] = {-127, 0, 2, 2, 0, -2, -2, 126, 3, -4};
  for (std::size_t i = 0; i < std::size(values); ++i) current[i] = values[i];
  // Block 1 stays zero: scale 0 and codes 0.
  KvCache cache(tv::kKvTypeQ8, kv_heads, capacity, head_dim);
  const float* c = current.data();
  void* p = cache.data();
  void* args[] = {&c, &p, &kv_heads, &head_dim, &position, &capacity};
  ASSERT_EQ(launch_corpus("kv_store_q8", 1, 1, 32, args), 0);
  const std::uint8_t* row = cache.data();
  EXPECT_EQ(row[0] | row[1] << 8, 0x3C00);  // 1.0 in f16
  for (std::size_t i = 0; i < std::size(codes); ++i) EXPECT_EQ(static_cast<std::int8_t>(row[2 + i]), codes[i]) << i;
  for (int i = 0; i < 34; ++i) EXPECT_EQ(row[34 + i], 0) << i;
  // Extreme values of either sign never give -128.
  for (int i = 0; i < 32; ++i) current[i] = i % 2 ? -1e30f : 1e30f;
  ASSERT_EQ(launch_corpus("kv_store_q8", 1, 1, 32, args), 0);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(static_cast<std::int8_t>(row[2 + i]), i % 2 ? -127 : 127) << i;
}

TEST(KvAppend, WritesOnePositionOfEveryHeadInBothCaches) {
  int kv_heads = 3, head_dim = 96, capacity = 5;
  KvCache keys(tv::kKvTypeF32, kv_heads, capacity, head_dim), values(tv::kKvTypeF32, kv_heads, capacity, head_dim);
  keys.fill_random(1);
  values.fill_random(2);
  const std::vector<std::uint8_t> keys_before = snapshot(keys), values_before = snapshot(values);
  const std::vector<float> k = random_vector(static_cast<std::size_t>(kv_heads) * head_dim, 3);
  const std::vector<float> v = random_vector(static_cast<std::size_t>(kv_heads) * head_dim, 4);
  const float* kp = k.data();
  const float* vp = v.data();
  void* kc = keys.data();
  void* vc = values.data();
  for (int position : {capacity, -1}) {  // outside the cache: nothing
    void* args[] = {&kp, &vp, &kc, &vc, &kv_heads, &head_dim, &position, &capacity};
    ASSERT_EQ(launch_corpus("kv_append", kv_heads, 1, 256, args), 0);
  }
  int position = capacity - 1;
  void* args[] = {&kp, &vp, &kc, &vc, &kv_heads, &head_dim, &position, &capacity};
  ASSERT_EQ(launch_corpus("kv_append", kv_heads + 2, 1, 64, args), 0);
  expect_rows(keys, keys_before, {{capacity - 1, kp}}, "keys");
  expect_rows(values, values_before, {{capacity - 1, vp}}, "values");
}

}  // namespace
