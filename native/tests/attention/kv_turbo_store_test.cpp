// TurboQuant stores and the host half of the codec: rows stored by the turbo
// store kernels on the CPU backend come back through the host decoder within
// the codebooks' quantization error, and only with the right sign stream and
// the inverse rotation; the _rows twins wrap around a ring; the host
// transform and rotation agree bit for bit with the corpus rotation kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/turboquant.h"
#include "turbo_test_util.h"

namespace {

using namespace kv_test;

std::string store_name(int bits, bool values, bool rows) {
  return "kv_store_turbo" + std::to_string(bits) + (values ? "_v" : "_k") + (rows ? "_rows" : "");
}

std::vector<std::uint8_t> bytes_of(const KvCache& cache) {
  return std::vector<std::uint8_t>(cache.data(), cache.data() + cache.bytes.size);
}

int store(const std::string& name, const float* source, KvCache& cache, int position, unsigned grid_x,
          unsigned grid_y = 1, int row_stride = -1) {
  unsigned char* c = cache.data();
  int kv_heads = cache.kv_heads, head_dim = cache.head_dim, capacity = cache.capacity;
  void* args[] = {&source, &c, &kv_heads, &head_dim, &position, &capacity, &row_stride};
  return launch_corpus(name, grid_x, grid_y, 256, args);
}

// Lloyd-Max error of the unit Gaussian is 0.035 (3 bits) and 0.0095 (4 bits)
// of the energy; a rotated row's coordinates are close to Gaussian.
double allowed_error(int bits) { return bits == 3 ? 0.06 : 0.02; }

TEST(TurboStore, RowsComeBackThroughTheHostDecoderOnlyWithTheirStream) {
  for (int bits : {3, 4}) {
    for (int head_dim : {32, 128, 512}) {
      for (bool values : {false, true}) {
        const std::string name = store_name(bits, values, false);
        const int kv_heads = 2, capacity = 4, position = 2;
        KvCache cache(turbo_type(bits), kv_heads, capacity, head_dim);
        std::memset(cache.data(), 0x3C, cache.bytes.size);
        const std::vector<std::uint8_t> before = bytes_of(cache);
        const std::vector<float> source = random_vector(static_cast<std::size_t>(kv_heads) * head_dim, head_dim + bits);
        ASSERT_EQ(store(name, source.data(), cache, position, kv_heads), 0) << name;
        ASSERT_TRUE(cache.bytes.guards_intact()) << name;
        const std::uint32_t stream = values ? 1 : 0;
        for (int g = 0; g < kv_heads; ++g) {
          const float* want = source.data() + g * head_dim;
          const std::vector<float> back = decode_row(cache, g, position, stream);
          EXPECT_LT(relative_error(back.data(), want, head_dim), allowed_error(bits)) << name << " " << head_dim;
          // The other stream's signs, or no inverse rotation at all, do not
          // give the row back.
          const std::vector<float> crossed = decode_row(cache, g, position, 1 - stream);
          EXPECT_GT(relative_error(crossed.data(), want, head_dim), 0.5) << name << " " << head_dim;
          std::vector<float> rotated(head_dim);
          const std::uint8_t* row = cache.row(g, position);
          const int block_bytes = 2 + 4 * bits;
          for (int b = 0; b < head_dim / 32; ++b) tv::turbo_decode_block(row + b * block_bytes, bits, &rotated[32 * b]);
          EXPECT_GT(relative_error(rotated.data(), want, head_dim), 0.5) << name << " " << head_dim;
        }
        // Nothing outside the stored slot changed.
        for (int g = 0; g < kv_heads; ++g) {
          for (int s = 0; s < capacity; ++s) {
            if (s == position) continue;
            const std::size_t offset = static_cast<std::size_t>(cache.row(g, s) - cache.data());
            EXPECT_EQ(std::memcmp(cache.row(g, s), before.data() + offset, cache.row_bytes), 0) << name;
          }
        }
      }
    }
  }
}

TEST(TurboStore, KeyAndValueFormsRotateDifferentlyAndZeroRowsStoreZeroBytes) {
  for (int bits : {3, 4}) {
    const int head_dim = 64;
    KvCache keys(turbo_type(bits), 1, 1, head_dim), values(turbo_type(bits), 1, 1, head_dim);
    std::vector<float> source = random_vector(head_dim, 7);
    ASSERT_EQ(store(store_name(bits, false, false), source.data(), keys, 0, 1), 0);
    ASSERT_EQ(store(store_name(bits, true, false), source.data(), values, 0, 1), 0);
    EXPECT_NE(bytes_of(keys), bytes_of(values)) << bits;

    source.assign(head_dim, 0.0f);
    std::memset(keys.data(), 0x77, keys.bytes.size);
    ASSERT_EQ(store(store_name(bits, false, false), source.data(), keys, 0, 1), 0);
    EXPECT_EQ(bytes_of(keys), std::vector<std::uint8_t>(keys.bytes.size, 0)) << bits;
  }
}

TEST(TurboStore, BatchedRowsWrapAroundTheRingAndMatchSingleStores) {
  for (int bits : {3, 4}) {
    for (bool values : {false, true}) {
      const int kv_heads = 2, capacity = 5, head_dim = 64, rows = 3, stride = kv_heads * head_dim + 7;
      const std::vector<float> source = random_vector(static_cast<std::size_t>(rows) * stride, 11 + bits);
      KvCache batched(turbo_type(bits), kv_heads, capacity, head_dim);
      KvCache single(turbo_type(bits), kv_heads, capacity, head_dim);
      std::memset(batched.data(), 0x5A, batched.bytes.size);
      std::memset(single.data(), 0x5A, single.bytes.size);
      // The batch starts at the last slot: its rows land in slots 4, 0 and 1.
      ASSERT_EQ(store(store_name(bits, values, true), source.data(), batched, capacity - 1, kv_heads, rows, stride), 0);
      for (int r = 0; r < rows; ++r) {
        ASSERT_EQ(store(store_name(bits, values, false), source.data() + r * stride, single, (capacity - 1 + r) % capacity,
                        kv_heads),
                  0);
      }
      EXPECT_EQ(bytes_of(batched), bytes_of(single)) << bits << " " << values;
      ASSERT_TRUE(batched.bytes.guards_intact());
      for (int g = 0; g < kv_heads; ++g) {
        for (int s : {2, 3}) EXPECT_EQ(batched.row(g, s)[0], 0x5A) << "slot " << s << " stays untouched";
      }
    }
  }
}

TEST(TurboStore, LaunchesOutsideTheCodecOrTheCacheWriteNothing) {
  struct Case {
    const char* what;
    int head_dim, position, capacity, grid_x;
  };
  // head_dim 96 is not a power of two (the transform would pair past the
  // row); 1024 is wider than the shared row.
  const Case cases[] = {
      {"head_dim 96", 96, 0, 2, 1},     {"head_dim 1024", 1024, 0, 2, 1}, {"position at capacity", 64, 2, 2, 1},
      {"negative position", 64, -1, 2, 1}, {"blocks past kv_heads", 64, 0, 2, 3},
  };
  for (const Case& c : cases) {
    const int kv_heads = 1;
    // A cache of whole blocks for the widest row of the case.
    KvCache cache(tv::kKvTypeTurbo4, kv_heads, 2, c.head_dim % 32 == 0 ? c.head_dim : 128);
    cache.head_dim = c.head_dim;
    std::memset(cache.data(), 0x11, cache.bytes.size);
    const std::vector<float> source = random_vector(4 * 1024, 3);
    unsigned char* p = cache.data();
    const float* s = source.data();
    int heads = kv_heads, head_dim = c.head_dim, position = c.position, capacity = c.capacity;
    void* args[] = {&s, &p, &heads, &head_dim, &position, &capacity};
    ASSERT_EQ(launch_corpus("kv_store_turbo4_k", c.grid_x, 1, 256, args), 0) << c.what;
    if (std::string(c.what) == "blocks past kv_heads") {
      // Head 0 was stored; the blocks beyond the KV heads wrote nothing.
      for (std::size_t i = static_cast<std::size_t>(cache.row_bytes); i < cache.bytes.size; ++i) {
        ASSERT_EQ(cache.data()[i], 0x11) << c.what << " byte " << i;
      }
    } else {
      EXPECT_EQ(bytes_of(cache), std::vector<std::uint8_t>(cache.bytes.size, 0x11)) << c.what;
    }
    EXPECT_TRUE(cache.bytes.guards_intact()) << c.what;
  }
}

TEST(TurboHostCodec, SignsMatchTheCorpusTable) {
  const float stream0[] = {1, 1, -1, -1, -1, -1, 1, 1};
  const float stream1[] = {-1, 1, 1, 1, 1, -1, 1, -1};
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(tv::turbo_sign(i, 0), stream0[i]) << i;
    EXPECT_EQ(tv::turbo_sign(i, 1), stream1[i]) << i;
  }
}

TEST(TurboHostCodec, TransformTwiceGivesTheRowBack) {
  for (int n : {32, 64, 512}) {
    const std::vector<float> start = random_vector(n, n);
    std::vector<float> v = start;
    tv::turbo_fwht(v.data(), n);
    EXPECT_GT(relative_error(v.data(), start.data(), n), 0.1) << "one transform moves the row";
    tv::turbo_fwht(v.data(), n);
    for (int i = 0; i < n; ++i) EXPECT_NEAR(v[i], start[i], 1e-5f * (1.0f + std::fabs(start[i]))) << n << " " << i;
  }
  std::vector<float> odd(96, 1.0f);
  EXPECT_THROW(tv::turbo_fwht(odd.data(), 96), std::invalid_argument);
}

// The dump's window decoder over f32, f16, bf16 and q8_0 caches: every value
// exactly as the kernels read it, rows k x tokens + j around the ring.
TEST(HostKvDecoders, PlainTypesDecodeExactlyInWindowOrder) {
  for (int type : {tv::kKvTypeF32, tv::kKvTypeF16, tv::kKvTypeBf16, tv::kKvTypeQ8}) {
    KvCache cache(type, 2, 6, 64);
    cache.fill_random(type + 3);
    tv::KvWindow window;
    window.kv_heads = 2;
    window.capacity = 6;
    window.head_dim = 64;
    window.tokens = 4;
    window.first = 4;
    const std::vector<float> rows = tv::decode_kv_window(cache.data(), kv_type(type), window, 0);
    ASSERT_EQ(rows.size(), 2u * 4 * 64);
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < 4; ++j) {
        for (int d = 0; d < 64; ++d) {
          ASSERT_EQ(rows[(k * 4 + j) * 64 + d], static_cast<float>(cache.element(k, (4 + j) % 6, d)))
              << type_name(type) << " head " << k << " token " << j << " d " << d;
        }
      }
    }
  }
}

// Each code written at its bit position by hand: 3-bit codes 2, 5, 10, 13,
// 18, 21, 26 and 29 straddle two bytes; the last 4-bit code is the high
// nibble of the block's last byte.
TEST(TurboHostCodec, BlockDecodeReadsEveryCodeIncludingStraddles) {
  const std::vector<float> levels3 = {TEMBRISOL_TURBO_CB3_LEVELS};
  const std::vector<float> levels4 = {TEMBRISOL_TURBO_CB4_LEVELS};
  for (int bits : {3, 4}) {
    const std::vector<float>& levels = bits == 3 ? levels3 : levels4;
    std::vector<std::uint8_t> block(2 + 4 * bits, 0);
    const std::uint16_t scale = tv::f32_to_half_bits(-1.25f);
    std::memcpy(block.data(), &scale, 2);
    std::vector<int> codes(32);
    for (int i = 0; i < 32; ++i) {
      codes[i] = (5 * i + 3) % (1 << bits);
      for (int k = 0; k < bits; ++k) {
        if ((codes[i] >> k) & 1) block[2 + (i * bits + k) / 8] |= static_cast<std::uint8_t>(1u << ((i * bits + k) % 8));
      }
    }
    float out[32];
    tv::turbo_decode_block(block.data(), bits, out);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], -1.25f * levels[codes[i]]) << bits << " code " << i;
  }
  float out[32];
  std::vector<std::uint8_t> block(18, 0);
  EXPECT_THROW(tv::turbo_decode_block(block.data(), 2, out), std::invalid_argument);
}

// The host rotation is the corpus rotation: turbo_rotate_rows equals the
// host transform of the sign-flipped row, and turbo_unrotate_rows equals the
// host inverse rotation, bit for bit; unrotating with the rotating stream
// gives the rows back, with the other stream it does not.
TEST(TurboRotationKernels, AgreeWithTheHostAndInvertEachOther) {
  for (int dim : {32, 128, 512}) {
    const int rows = 3;
    const std::vector<float> start = random_vector(static_cast<std::size_t>(rows) * dim, 100 + dim);
    for (int stream : {0, 1}) {
      std::vector<float> data = start;
      float* p = data.data();
      int r = rows, n = dim, s = stream;
      void* args[] = {&p, &r, &n, &s};
      ASSERT_EQ(launch_corpus("turbo_rotate_rows", rows, 1, 256, args), 0);
      for (int row = 0; row < rows; ++row) {
        std::vector<float> host(start.begin() + row * dim, start.begin() + (row + 1) * dim);
        for (int i = 0; i < dim; ++i) host[i] *= tv::turbo_sign(i, stream);
        tv::turbo_fwht(host.data(), dim);
        ASSERT_EQ(std::memcmp(host.data(), p + row * dim, dim * 4), 0) << dim << " stream " << stream;
      }
      const std::vector<float> rotated = data;
      for (int back : {0, 1}) {
        data = rotated;
        s = back;
        ASSERT_EQ(launch_corpus("turbo_unrotate_rows", rows, 1, 256, args), 0);
        for (int row = 0; row < rows; ++row) {
          std::vector<float> host(dim);
          tv::turbo_inverse_rotate(rotated.data() + row * dim, host.data(), dim, back);
          ASSERT_EQ(std::memcmp(host.data(), p + row * dim, dim * 4), 0) << dim << " back " << back;
        }
        const double error = relative_error(data.data(), start.data(), rows * dim);
        if (back == stream) {
          EXPECT_LT(error, 1e-10) << dim;
        } else {
          EXPECT_GT(error, 0.5) << dim;
        }
      }
    }
  }
}

TEST(TurboRotationKernels, RowsPastTheCountOrUnfitWidthsStayUnchanged) {
  const std::vector<float> start = random_vector(4 * 96, 5);
  for (int dim : {96, 48}) {
    std::vector<float> data = start;
    float* p = data.data();
    int rows = 2, n = dim, s = 0;
    void* args[] = {&p, &rows, &n, &s};
    ASSERT_EQ(launch_corpus("turbo_rotate_rows", 2, 1, 256, args), 0);
    EXPECT_EQ(data, start) << dim;
  }
  std::vector<float> data = start;
  float* p = data.data();
  int rows = 1, n = 64, s = 1;
  void* args[] = {&p, &rows, &n, &s};
  ASSERT_EQ(launch_corpus("turbo_unrotate_rows", 3, 1, 256, args), 0);
  EXPECT_NE(std::vector<float>(data.begin(), data.begin() + 64), std::vector<float>(start.begin(), start.begin() + 64));
  EXPECT_EQ(std::vector<float>(data.begin() + 64, data.end()), std::vector<float>(start.begin() + 64, start.end()));
}

}  // namespace
