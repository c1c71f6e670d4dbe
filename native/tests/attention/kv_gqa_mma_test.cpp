// The tensor-core grouped-query decode kernels have no CPU build (the CPU
// copy of their warp matrix steps does nothing). Here the steps are stood in
// for by emulations written from the PTX fragment definitions
// (support/kv_mma_emulation.h), so that the kernel body, with its staging,
// fragment addressing, register transpose and softmax butterflies, runs on
// the CPU: its records, merged by the corpus merge of the same width, must
// give the attention of a double reference within the operand type's
// precision.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "support/kv_mma_emulation.h"
#include "kv_test_util.h"

namespace tembrisol::v2::corpus {

#define TEMBRISOL_KV_MMA_EMULATION 1
#include "kernels/qwen/prologue.cuh"
#include "kernels/qwen/block_reduce.cuh"
#include "kernels/qwen/weight_decoders.cuh"
#include "kernels/attention/kv_layout.cuh"
#include "kernels/attention/kv_codecs.cuh"
#include "kernels/attention/kv_mma.cuh"
#include "kernels/attention/kv_gqa_mma_kernels.cu"

#define TEST_GQA_MMA(name, KT, OPERAND, DIM, SHARE, TILE)                                                     \
  __global__ void name(const float* query, const KT* keys, const KT* values, float* partial, int heads,      \
                       int kv_heads, int head_dim, int tokens, int capacity, int first, float scale) {       \
    kv_attention_gqa_mma_impl<KT, KT, OPERAND, DIM, SHARE, TILE>(query, keys, values, partial, heads,        \
                                                                 kv_heads, head_dim, tokens, capacity, first, \
                                                                 scale);                                      \
  }

TEST_GQA_MMA(emulated_gqa_mma_f16_256_s8_t512, __half, __half, 256, 8, 512)
TEST_GQA_MMA(emulated_gqa_mma_f16_256_s8_t256, __half, __half, 256, 8, 256)
TEST_GQA_MMA(emulated_gqa_mma_f16_128_s4_t256, __half, __half, 128, 4, 256)
TEST_GQA_MMA(emulated_gqa_mma_f16_128_s4_t512, __half, __half, 128, 4, 512)
TEST_GQA_MMA(emulated_gqa_mma_bf16_256_s8_t256, __nv_bfloat16, __nv_bfloat16, 256, 8, 256)
TEST_GQA_MMA(emulated_gqa_mma_bf16_128_s4_t512, __nv_bfloat16, __nv_bfloat16, 128, 4, 512)
TEST_GQA_MMA(emulated_gqa_mma_q8_256_s8_t512, unsigned char, __half, 256, 8, 512)
TEST_GQA_MMA(emulated_gqa_mma_q8_128_s4_t256, unsigned char, __half, 128, 4, 256)

}  // namespace tembrisol::v2::corpus

namespace {

using namespace kv_test;
namespace corpus = tembrisol::v2::corpus;

constexpr float kUnwritten = -12345.0f;

struct Member {
  tv::KernelEntryFn entry;
  const char* name;
  int type, width, share, tile;
};

const Member kMembers[] = {
    {&tv::kernel_entry<&corpus::emulated_gqa_mma_f16_256_s8_t512>, "f16_256_s8_t512", tv::kKvTypeF16, 256, 8, 512},
    {&tv::kernel_entry<&corpus::emulated_gqa_mma_f16_256_s8_t256>, "f16_256_s8_t256", tv::kKvTypeF16, 256, 8, 256},
    {&tv::kernel_entry<&corpus::emulated_gqa_mma_f16_128_s4_t256>, "f16_128_s4_t256", tv::kKvTypeF16, 128, 4, 256},
    {&tv::kernel_entry<&corpus::emulated_gqa_mma_f16_128_s4_t512>, "f16_128_s4_t512", tv::kKvTypeF16, 128, 4, 512},
    {&tv::kernel_entry<&corpus::emulated_gqa_mma_bf16_256_s8_t256>, "bf16_256_s8_t256", tv::kKvTypeBf16, 256, 8, 256},
    {&tv::kernel_entry<&corpus::emulated_gqa_mma_bf16_128_s4_t512>, "bf16_128_s4_t512", tv::kKvTypeBf16, 128, 4, 512},
    {&tv::kernel_entry<&corpus::emulated_gqa_mma_q8_256_s8_t512>, "q8_256_s8_t512", tv::kKvTypeQ8, 256, 8, 512},
    {&tv::kernel_entry<&corpus::emulated_gqa_mma_q8_128_s4_t256>, "q8_128_s4_t256", tv::kKvTypeQ8, 128, 4, 256},
};

struct Geometry {
  int heads, kv_heads, head_dim, tokens, capacity, first;
};

std::vector<float> run_member(const Member& m, const KvCache& keys, const KvCache& values,
                              const std::vector<float>& query, const Geometry& g, float scale, int tiles) {
  std::vector<float> partial(static_cast<std::size_t>(g.heads) * tiles * (m.width + 2) + m.width + 2, kUnwritten);
  const float* q = query.data();
  const void* k = keys.data();
  const void* v = values.data();
  float* p = partial.data();
  int heads = g.heads, kv_heads = g.kv_heads, head_dim = g.head_dim, tokens = g.tokens, capacity = g.capacity,
      first = g.first;
  float sc = scale;
  void* args[] = {&q, &k, &v, &p, &heads, &kv_heads, &head_dim, &tokens, &capacity, &first, &sc};
  EXPECT_EQ(tv::launch_emulated_entry(m.entry, true, g.kv_heads, tiles, 256, 0, args), 0) << m.name;
  return partial;
}

TEST(KvGqaMma, RecordsMergeToTheAttentionWithinTheOperandPrecision) {
  // 300 tokens on a ring that wraps inside a window (first = capacity - 3),
  // so tiles of 256 or 512 end in a window of 12 live positions; and 5
  // tokens, where only warp 0 has a window.
  for (const Member& m : kMembers) {
    for (int tokens : {300, 5}) {
      const int kv_heads = 2;
      const Geometry g{kv_heads * m.share, kv_heads, m.width, tokens, tokens + 9, tokens + 6};
      KvCache keys(m.type, kv_heads, g.capacity, g.head_dim), values(m.type, kv_heads, g.capacity, g.head_dim);
      keys.fill_random(tokens + m.width);
      values.fill_random(tokens + m.width + 1);
      const std::vector<float> query = random_vector(static_cast<std::size_t>(g.heads) * g.head_dim, m.share);
      const float scale = 1.0f / std::sqrt(static_cast<float>(g.head_dim));
      const int tiles = (tokens + m.tile - 1) / m.tile;
      const std::vector<float> partial = run_member(m, keys, values, query, g, scale, tiles);
      for (std::size_t i = static_cast<std::size_t>(g.heads) * tiles * (m.width + 2); i < partial.size(); ++i) {
        ASSERT_EQ(partial[i], kUnwritten) << m.name;
      }
      std::vector<float> output(static_cast<std::size_t>(g.heads) * g.head_dim, kUnwritten);
      const float* p = partial.data();
      float* o = output.data();
      int heads = g.heads, head_dim = g.head_dim, tile_count = tiles;
      void* merge_args[] = {&p, &o, &heads, &head_dim, &tile_count};
      ASSERT_EQ(launch_corpus(m.width == 256 ? "kv_attention_fused_merge256" : "kv_attention_fused_merge", g.heads, 1,
                              256, merge_args),
                0);
      // Query, K, V and probabilities enter the products in the operand
      // type: about three of its rounding steps of the largest value.
      const double step = m.type == tv::kKvTypeBf16 ? 1.0 / 128 : 1.0 / 1024;
      const std::vector<int> slots = ring_slots(tokens, g.first, g.capacity);
      for (int h = 0; h < g.heads; ++h) {
        const RefHead ref = reference_head(query.data() + h * g.head_dim, keys, values, h / m.share, slots, scale);
        for (int d = 0; d < g.head_dim; ++d) {
          ASSERT_NEAR(output[static_cast<std::size_t>(h) * g.head_dim + d], ref.output[d], 3 * step * ref.magnitude)
              << m.name << " tokens " << tokens << " head " << h << " d " << d;
        }
      }
    }
  }
}

TEST(KvGqaMma, LaunchesOutsideTheContractWriteNothing) {
  const Member& m = kMembers[0];  // width 256, groups of 8, tiles of 512
  struct Bad {
    Geometry g;
    unsigned tiles;
    const char* why;
  };
  const Bad cases[] = {
      {{16, 2, 192, 20, 24, 0}, 1, "head_dim below the width"},
      {{17, 2, 256, 20, 24, 0}, 1, "heads not kv_heads x 8"},
      {{16, 2, 256, 20, 24, -1}, 1, "a negative ring start"},
      {{16, 2, 256, 25, 24, 0}, 1, "more tokens than the cache holds"},
      {{16, 2, 256, 20, 24, 0}, 2, "a grid taller than the tile count"},
  };
  KvCache keys(m.type, 2, 24, 256), values(m.type, 2, 24, 256);
  keys.fill_random(1);
  values.fill_random(2);
  const std::vector<float> query = random_vector(17 * 256, 3);
  for (const Bad& b : cases) {
    const std::vector<float> partial = run_member(m, keys, values, query, b.g, 0.1f, b.tiles);
    // A two-tile grid over one tile of tokens: tile 0 writes the records of
    // a one-tile launch, the extra tile writes nothing.
    const std::size_t from = b.tiles == 2 ? static_cast<std::size_t>(b.g.heads) * 258 : 0;
    for (std::size_t h = 0; h < from / 258; ++h) ASSERT_NE(partial[h * 258 + 1], kUnwritten) << b.why;
    for (std::size_t i = from; i < partial.size(); ++i) ASSERT_EQ(partial[i], kUnwritten) << b.why << " at " << i;
  }
}

}  // namespace
