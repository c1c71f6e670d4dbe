// The f16 staging kernels of q8_0 and turbo caches (the ring unwrapped, turbo
// rows left rotated), the sparse-attention block key store and block scores
// against double references, and the kernel-table rows of the turbo, staging,
// rotation and indexer kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/turboquant.h"
#include "tembrisol.h"
#include "turbo_test_util.h"

namespace {

using namespace kv_test;

// Element d of (g, slot) as the dequant kernels read it, before the f16
// rounding: q8_0 scale x byte; turbo scale x level, still rotated.
float staged_element(const KvCache& cache, int g, int slot, int d) {
  // A q8_0 element is read back through the helper as it is stored. Every other type is decoded as
  // turbo, with 3 bits for turbo3 and 4 bits otherwise.
  if (cache.type == tv::kKvTypeQ8) return static_cast<float>(cache.element(g, slot, d));
  const int bits = cache.type == tv::kKvTypeTurbo3 ? 3 : 4;
  float block[32];
  // Each 32-element turbo block takes 2 + 4 x bits bytes, so 14 bytes for turbo3 and 18 for
  // turbo4. On turbo4, d = 40 decodes the block at byte 18 and returns its element 8.
  tv::turbo_decode_block(cache.row(g, slot) + (d / 32) * (2 + 4 * bits), bits, block);
  return block[d % 32];
}

// Any type that is neither q8_0 nor turbo3 gets the turbo4 kernel name.
const char* dequant_name(int type) {
  return type == tv::kKvTypeQ8 ? "kv_dequant_q8_f16"
                               : type == tv::kKvTypeTurbo3 ? "kv_dequant_turbo3_f16" : "kv_dequant_turbo4_f16";
}

// The output is prefilled with 0xBEEF so that any word the kernel leaves alone can be told apart
// from a written one.
std::vector<std::uint16_t> run_dequant(const KvCache& cache, int tokens, int first, int head_dim, std::size_t size) {
  std::vector<std::uint16_t> out(size, 0xBEEF);
  const unsigned char* c = cache.data();
  std::uint16_t* o = out.data();
  int kv_heads = cache.kv_heads, hd = head_dim, t = tokens, capacity = cache.capacity, f = first;
  // These are the kernel arguments in launch order (cache, output, kv_heads, head_dim, tokens,
  // capacity, first), each passed as the address of a local.
  void* args[] = {&c, &o, &kv_heads, &hd, &t, &capacity, &f};
  // The grid is one block per KV head by ceil(tokens / 8) token groups. For example, 10 tokens
  // give 2 groups.
  EXPECT_EQ(launch_corpus(dequant_name(cache.type), kv_heads, static_cast<unsigned>((tokens + 7) / 8), 256, args), 0);
  return out;
}

TEST(KvDequant, WindowsWidenInLogicalOrderAcrossTheRingWrap) {
  struct Case {
    int tokens, first;
  };
  // Staging token 0 is slot `first`; past the last slot comes slot 0. The
  // whole cache from slot 0 is the cache widened row by row; the whole ring
  // from slot 7 is its oldest-first order after 17 stored tokens.
  const Case cases[] = {{6, 7}, {10, 7}, {10, 0}, {9, 1}};
  // Every ring case runs on q8_0 and both turbo widths.
  for (int type : {tv::kKvTypeQ8, tv::kKvTypeTurbo3, tv::kKvTypeTurbo4}) {
    for (const Case& c : cases) {
      const int kv_heads = 2, capacity = 10, head_dim = 64;
      KvCache cache(type, kv_heads, capacity, head_dim);
      if (type == tv::kKvTypeQ8) {
        // The seed mixes type and token count, so each case stages different contents.
        cache.fill_random(type + c.tokens);
      } else {
        fill_turbo_random(cache, type + c.tokens);
      }
      // A block with scale 0 widens to zeros.
      std::memset(cache.row(1, 1) + tv::kv_row_bytes(type, 32), 0, 2);
      // Only kv_heads x tokens x head_dim halves are staged. The 64 extra halves in the buffer
      // catch any write past them.
      const std::size_t used = static_cast<std::size_t>(kv_heads) * c.tokens * head_dim;
      const std::vector<std::uint16_t> out = run_dequant(cache, c.tokens, c.first, head_dim, used + 64);
      for (int g = 0; g < kv_heads; ++g) {
        for (int t = 0; t < c.tokens; ++t) {
          // Logical token t reads slot (first + t) mod capacity. With first 7 and 6 tokens, that
          // is slots 7, 8, 9, 0, 1, 2.
          const int slot = (c.first + t) % capacity;
          for (int d = 0; d < head_dim; ++d) {
            const std::uint16_t want = tv::f32_to_half_bits(staged_element(cache, g, slot, d));
            // The staged buffer is head-major: [head][token][d].
            ASSERT_EQ(out[(static_cast<std::size_t>(g) * c.tokens + t) * head_dim + d], want)
                << dequant_name(type) << " head " << g << " token " << t << " d " << d;
            if (g == 1 && slot == 1 && d >= 32) {
              // The sign bit is masked because a zero scale times a negative level may give -0
              // rather than +0.
              ASSERT_EQ(want & 0x7fff, 0);
            }
          }
        }
      }
      // The spare halves after the staged window must still hold the fill value.
      for (std::size_t i = used; i < out.size(); ++i) ASSERT_EQ(out[i], 0xBEEF) << dequant_name(type);
    }
  }
}

TEST(KvDequant, WindowsOutsideTheCacheWriteNothing) {
  struct Case {
    const char* what;
    int tokens, first, head_dim;
  };
  // The cases are first equal to the capacity of 10, a negative first, 11 tokens in 10 slots, and
  // a head_dim of 48, which leaves a part block of 16.
  const Case cases[] = {
      {"first at the capacity", 4, 10, 64}, {"negative first", 4, -1, 64},
      {"more tokens than slots", 11, 0, 64}, {"head_dim of part blocks", 4, 0, 48},
  };
  for (int type : {tv::kKvTypeQ8, tv::kKvTypeTurbo4}) {
    KvCache cache(type, 2, 10, 64);
    // Nonzero cache bytes make sure any staging that did happen would show in the output.
    std::memset(cache.data(), 0x21, cache.bytes.size);
    for (const Case& c : cases) {
      // The output is sized for the largest case, 2 heads x 11 tokens x 64.
      const std::vector<std::uint16_t> out = run_dequant(cache, c.tokens, c.first, c.head_dim, 2 * 11 * 64);
      EXPECT_EQ(out, std::vector<std::uint16_t>(out.size(), 0xBEEF)) << dequant_name(type) << " " << c.what;
    }
  }
}

// The block key of a completed block in double: mean of its raw keys, RMS
// norm with the weights, half-split rotation at the block's first position.
std::vector<double> block_key_reference(const std::vector<std::vector<float>>& raw, int block, int ratio,
                                        const std::vector<float>& weights, int rotary_dim, double theta,
                                        double epsilon) {
  // The key length is taken from the weight count.
  const int n = static_cast<int>(weights.size());
  std::vector<double> pooled(n, 0.0);
  // Block b pools positions b x ratio through b x ratio + ratio - 1. Block 2 with ratio 4 pools
  // positions 8..11.
  for (int r = 0; r < ratio; ++r) {
    for (int d = 0; d < n; ++d) pooled[d] += raw[block * ratio + r][d];
  }
  double square = 0.0;
  for (double& p : pooled) {
    p /= ratio;
    square += p * p;
  }
  // The inverse RMS is 1 / sqrt(mean square + epsilon), applied to the pooled mean before the
  // per-dimension weight.
  const double inverse = 1.0 / std::sqrt(square / n + epsilon);
  std::vector<double> normed(n);
  for (int d = 0; d < n; ++d) normed[d] = pooled[d] * inverse * weights[d];
  std::vector<double> out = normed;
  // Dimension d is paired with d + half. With rotary_dim 0 the loop is skipped and the normed key
  // is returned as is. Dimensions from rotary_dim up are never rotated.
  const int half = rotary_dim / 2;
  for (int d = 0; d < half; ++d) {
    // The angle uses the block's first position, block x ratio, over theta^(2d / rotary_dim).
    // Block 1 with ratio 4 gives angle 4 at d = 0.
    const double angle = (static_cast<double>(block) * ratio) / std::pow(theta, 2.0 * d / rotary_dim);
    out[d] = normed[d] * std::cos(angle) - normed[d + half] * std::sin(angle);
    out[d + half] = normed[d + half] * std::cos(angle) + normed[d] * std::sin(angle);
  }
  return out;
}

// These are the host copies of the kernel's buffers: a ring of ratio raw rows and one block-key
// row per block, all filled with -5 so untouched words show.
struct KeyStore {
  int ratio, key_len, rotary_dim;
  float theta = 10000.0f, epsilon = 1e-6f;
  std::vector<float> ring, block_keys, weights;
  KeyStore(int ratio_, int key_len_, int rotary_dim_, int blocks)
      : ratio(ratio_), key_len(key_len_), rotary_dim(rotary_dim_),
        ring(static_cast<std::size_t>(ratio_) * key_len_, -5.0f),
        block_keys(static_cast<std::size_t>(blocks) * key_len_, -5.0f),
        weights(random_vector(key_len_, 77, 0.3f)) {
    // The random weights are shifted up by 1.0.
    for (float& w : weights) w += 1.0f;
  }
  // One raw key at one position is stored by a single 256-thread block. The ring, block keys and
  // weights are shared across calls.
  void store(const std::vector<float>& raw, int position) {
    const float* r = raw.data();
    float* g = ring.data();
    float* b = block_keys.data();
    const float* w = weights.data();
    int p = position, ra = ratio, kl = key_len, rd = rotary_dim;
    float th = theta, ep = epsilon;
    void* args[] = {&r, &g, &b, &w, &p, &ra, &kl, &rd, &th, &ep};
    ASSERT_EQ(launch_corpus("qsa_key_store", 1, 1, 256, args), 0);
  }
};

TEST(QsaKeyStore, RingRowsThenOneBlockKeyPerCompletedBlock) {
  // rotary_dim 64 rotates half of each 128-wide key, and 0 turns rotation off.
  for (int rotary_dim : {64, 0}) {
    const int ratio = 4, key_len = 128, blocks = 3;
    KeyStore s(ratio, key_len, rotary_dim, blocks);
    std::vector<std::vector<float>> raw;
    // There are 12 positions, making 3 full blocks of ratio 4.
    for (int p = 0; p < ratio * blocks; ++p) {
      raw.push_back(random_vector(key_len, 200 + p));
      // Snapshot before the store, so blocks that did not complete can be shown unchanged.
      const std::vector<float> blocks_before = s.block_keys;
      s.store(raw.back(), p);
      // The raw key is copied verbatim into ring row p % ratio.
      EXPECT_EQ(std::vector<float>(s.ring.begin() + (p % ratio) * key_len, s.ring.begin() + (p % ratio + 1) * key_len),
                raw.back())
          << p;
      // A block completes at its last position. p = 7 with ratio 4 completes block 1; other
      // positions complete none (-1).
      const int completed = p % ratio == ratio - 1 ? p / ratio : -1;
      for (int b = 0; b < blocks; ++b) {
        const std::vector<float> row(s.block_keys.begin() + b * key_len, s.block_keys.begin() + (b + 1) * key_len);
        if (b != completed) {
          // A block key is written once, by its last position.
          EXPECT_EQ(row, std::vector<float>(blocks_before.begin() + b * key_len, blocks_before.begin() + (b + 1) * key_len))
              << "position " << p << " block " << b;
          continue;
        }
        const std::vector<double> want =
            block_key_reference(raw, b, ratio, s.weights, rotary_dim, s.theta, s.epsilon);
        for (int d = 0; d < key_len; ++d) {
          // The tolerance is relative, 2e-5 x (1 + |want|).
          ASSERT_NEAR(row[d], want[d], 2e-5 * (1.0 + std::fabs(want[d]))) << "rotary " << rotary_dim << " block " << b
                                                                           << " d " << d;
        }
      }
    }
  }
}

TEST(QsaKeyStore, ARotaryWidthPastTheKeyWritesNothing) {
  // rotary_dim 80 exceeds key_len 64. Position 1 with ratio 2 would complete block 0, yet neither
  // buffer may change.
  KeyStore s(2, 64, 80, 1);
  const std::vector<float> ring = s.ring, blocks = s.block_keys;
  s.store(random_vector(64, 1), 1);
  EXPECT_EQ(s.ring, ring);
  EXPECT_EQ(s.block_keys, blocks);
}

TEST(QsaBlockScores, RectifiedHeadDotsSummedAndScaled) {
  // 300 blocks need two 256-thread groups.
  const int heads = 3, key_len = 128, blocks = 300;
  const std::vector<float> query = random_vector(static_cast<std::size_t>(heads) * key_len, 31);
  std::vector<float> keys = random_vector(static_cast<std::size_t>(blocks) * key_len, 32);
  // Block 7 points against every head: all its dots are negative.
  for (int d = 0; d < key_len; ++d) {
    keys[7 * key_len + d] = -(query[d] + query[key_len + d] + query[2 * key_len + d]);
  }
  // The constructed key makes no dot provably negative because of the cross terms between heads,
  // so the fixture checks each one.
  for (int h = 0; h < heads; ++h) {
    double dot = 0.0;
    for (int d = 0; d < key_len; ++d) dot += static_cast<double>(query[h * key_len + d]) * keys[7 * key_len + d];
    ASSERT_LT(dot, 0.0) << "the fixture's block 7 must score below zero for head " << h;
  }
  // A count of 0 must write no score at all.
  for (int count : {blocks, 0}) {
    // There are eight spare scores past the blocks, all set to -3 as a fill value.
    std::vector<float> scores(blocks + 8, -3.0f);
    const float* q = query.data();
    const float* k = keys.data();
    float* s = scores.data();
    int b = count, hh = heads, kl = key_len;
    void* args[] = {&q, &k, &s, &b, &hh, &kl};
    // The grid of (300 + 255) / 256 = 2 groups stays fixed while count varies, so blocks at or
    // past count must be skipped.
    ASSERT_EQ(launch_corpus("qsa_block_scores", (blocks + 255) / 256, 1, 256, args), 0);
    for (int i = 0; i < blocks + 8; ++i) {
      if (i >= count) {
        ASSERT_EQ(scores[i], -3.0f) << "count " << count << " block " << i;
        continue;
      }
      // The sum of absolute products scales the tolerance to the rounding that cancellation can
      // leave.
      double total = 0.0, size = 0.0;
      for (int h = 0; h < heads; ++h) {
        double dot = 0.0;
        for (int d = 0; d < key_len; ++d) {
          dot += static_cast<double>(query[h * key_len + d]) * keys[i * key_len + d];
          size += std::fabs(static_cast<double>(query[h * key_len + d]) * keys[i * key_len + d]);
        }
        // Each head adds only its positive part, max(dot, 0).
        total += std::max(dot, 0.0);
      }
      // The rectified sum is divided by sqrt(key_len), which is sqrt(128) here.
      ASSERT_NEAR(scores[i], total / std::sqrt(static_cast<double>(key_len)), 1e-6 * size) << i;
    }
    if (count == blocks) {
      // All three dots of block 7 rectify to zero, so its score is exactly 0.
      EXPECT_EQ(scores[7], 0.0f);
    }
  }
}

// Every kernel of these families has its row, with fibers exactly where the
// body meets a barrier or a warp exchange; a CPU compile binds them by name.
TEST(KvTurboKernelTable, EveryKernelHasItsRowAndFiberFlag) {
  // Each name is paired with whether its table row must ask for fibers.
  std::vector<std::pair<std::string, bool>> kernels = {
      {"kv_dequant_q8_f16", false},     {"kv_dequant_turbo3_f16", false}, {"kv_dequant_turbo4_f16", false},
      {"turbo_rotate_rows", true},      {"turbo_unrotate_rows", true},    {"qsa_key_store", true},
      {"qsa_block_scores", false},      {"kv_attention_fused_turbo_merge", true},
      {"kv_attention_fused_turbo_merge256", true}, {"kv_attention_fused_turbo_merge512", true},
  };
  // For each of 3 and 4 bits, the loops add the K/V store kernels with and without _rows, the
  // scores and values kernels in plain, ring and indexed modes, and the fused tiles at widths 128,
  // 256 and 512.
  for (const char* bits : {"3", "4"}) {
    for (const char* stream : {"_k", "_v"}) {
      kernels.emplace_back(std::string("kv_store_turbo") + bits + stream, true);
      kernels.emplace_back(std::string("kv_store_turbo") + bits + stream + "_rows", true);
    }
    for (const char* mode : {"", "_ring", "_indexed"}) {
      kernels.emplace_back(std::string("kv_attention_scores_turbo") + bits + mode, true);
      kernels.emplace_back(std::string("kv_attention_values_turbo") + bits + mode, true);
    }
    for (const char* width : {"", "256", "512"}) {
      kernels.emplace_back(std::string("kv_attention_fused_turbo") + bits + "_tiles" + width, true);
    }
  }
  // Backend 1 is selected, and compiling with no source binds the table. Lookups then go by name.
  ASSERT_EQ(tembrisol_backend_select(1), 0);
  char error[256] = "";
  tembrisol_gpu_compile(nullptr, nullptr, 0, 0, error, sizeof(error));
  for (const auto& [name, fibers] : kernels) {
    tv::KernelEntryFn entry = nullptr;
    // needs_fibers starts at 2, so a lookup that leaves it unset matches neither 0 nor 1.
    std::uint64_t needs_fibers = 2;
    ASSERT_TRUE(tv::find_emulated_kernel(name.c_str(), &entry, &needs_fibers)) << name;
    EXPECT_EQ(needs_fibers, fibers ? 1u : 0u) << name;
    EXPECT_EQ(tembrisol_gpu_kernel_available(name.c_str()), 1) << name;
  }
  // Backend 0 is restored for the tests that follow.
  tembrisol_backend_select(0);
}

}  // namespace
