// The dot routines of the matrix overrides against a lane-by-lane
// transcription of each level's order of arithmetic (bit for bit), the
// grouped forms against the single dots, and the dispatch against the level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_dots.h"
#include "override_test_util.h"
#include "quant/cpu_features.h"
#include "quant/small_floats.h"

namespace override_test {
namespace {

// Q8_0 blocks with random codes and scales of either sign.
std::vector<std::uint8_t> q8_blocks(int count, unsigned seed) {
  // Seeding `mt19937` with `seed` makes each call with the same seed give the same blocks. Every
  // block gets a scale drawn from ±0.02, stored as half bits in its first two bytes. Every
  // remaining byte gets a random code.
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_real_distribution<float> scale(-0.02f, 0.02f);
  // One block takes `kQ8BlockBytes` bytes: the two-byte scale, then the codes that `code_of` reads
  // from offset 2 onward.
  std::vector<std::uint8_t> b(static_cast<std::size_t>(count) * tv::kQ8BlockBytes);
  for (int k = 0; k < count; ++k) {
    const std::uint16_t d = tv::f32_to_half_bits(scale(rng));
    std::memcpy(&b[k * tv::kQ8BlockBytes], &d, 2);
    // Any byte value 0..255 may be drawn, so once `code_of` reinterprets it as signed, codes from
    // -128 to 127 all occur.
    for (int j = 2; j < tv::kQ8BlockBytes; ++j) b[k * tv::kQ8BlockBytes + j] = static_cast<std::uint8_t>(byte(rng));
  }
  return b;
}

// Widens the block's leading two bytes through `qwen_half_value`. `memcpy` is used because a block
// may start at any byte offset.
float scale_of(const std::uint8_t* block) {
  std::uint16_t h;
  std::memcpy(&h, block, 2);
  return tv::qwen_half_value(h);
}
// Reinterpreting the byte as `int8_t` turns 0x80 into -128 and 0xFF into -1 before the widening to
// float.
float code_of(const std::uint8_t* block, int j) { return static_cast<float>(static_cast<std::int8_t>(block[2 + j])); }

// Scalar order: inside each block, value j goes to running sum `j % 4` (value 5 lands in `l[1]`).
// The four sums are combined as `(l3 + l2) + (l1 + l0)`, multiplied by the block scale once, and
// added to a float total block by block.
float spec_scalar(const std::uint8_t* b, const float* x, int blocks) {
  float total = 0.0f;
  // Blocks are 34 bytes apart and each covers 32 entries of `x`.
  for (int k = 0; k < blocks; ++k, b += 34, x += 32) {
    float l[4] = {0, 0, 0, 0};
    for (int j = 0; j < 32; ++j) l[j % 4] += code_of(b, j) * x[j];
    total += ((l[3] + l[2]) + (l[1] + l[0])) * scale_of(b);
  }
  return total;
}

// AVX2 order: four 8-lane accumulators persist across all blocks, and value `8m + l` feeds
// `a[m][l]`. Each step is a fused multiply-add of `(code * scale)` and x, so the scale enters
// before the product, unlike the scalar order.
float spec_avx2(const std::uint8_t* b, const float* x, int blocks) {
  float a[4][8] = {};
  for (int k = 0; k < blocks; ++k, b += 34, x += 32) {
    const float d = scale_of(b);
    for (int m = 0; m < 4; ++m)
      for (int l = 0; l < 8; ++l) a[m][l] = std::fma(code_of(b, 8 * m + l) * d, x[8 * m + l], a[m][l]);
  }
  float v[8], w[4], z[2];
  // The four accumulators are folded per lane, then halves are added: 8 lanes to 4, 4 to 2, 2 to
  // 1.
  for (int l = 0; l < 8; ++l) v[l] = (a[3][l] + a[2][l]) + (a[1][l] + a[0][l]);
  for (int l = 0; l < 4; ++l) w[l] = v[l] + v[l + 4];
  for (int l = 0; l < 2; ++l) z[l] = w[l] + w[l + 2];
  return z[0] + z[1];
}

// AVX-512 order: two 16-lane accumulators, `lo` for values 0..15 and `hi` for values 16..31 of
// every block. They are added lane by lane, then halved 16 to 8 to 4 to 2, with a last add of the
// two remaining lanes.
float spec_avx512(const std::uint8_t* b, const float* x, int blocks) {
  float lo[16] = {}, hi[16] = {};
  for (int k = 0; k < blocks; ++k, b += 34, x += 32) {
    const float d = scale_of(b);
    for (int l = 0; l < 16; ++l) {
      lo[l] = std::fma(code_of(b, l) * d, x[l], lo[l]);
      hi[l] = std::fma(code_of(b, 16 + l) * d, x[16 + l], hi[l]);
    }
  }
  float v[16];
  for (int l = 0; l < 16; ++l) v[l] = lo[l] + hi[l];
  // The width passes are 8, 4, 2; after the width-2 pass only `v[0]` and `v[1]` still carry the
  // sum.
  for (int width = 8; width >= 2; width /= 2)
    for (int l = 0; l < width; ++l) v[l] = v[l] + v[l + width];
  return v[0] + v[1];
}

// Four interleaved sums run over whole groups of four, and a separate tail sum covers the rest,
// added last. For n = 5, each `s[k]` holds one product and `tail` is `a[4]*b[4]`; for n = 0 the
// result is `0 + 0`.
float spec_f32(const float* a, const float* b, int n) {
  float s[4] = {0, 0, 0, 0};
  int i = 0;
  for (; i + 4 <= n; i += 4)
    for (int k = 0; k < 4; ++k) s[k] += a[i + k] * b[i + k];
  float tail = 0.0f;
  for (; i < n; ++i) tail += a[i] * b[i];
  return ((s[3] + s[2]) + (s[1] + s[0])) + tail;
}

// Wider levels are called only when the probed feature bits include them, so machines without AVX2
// or AVX-512 run just the scalar checks.
bool has_avx2() { return (tv::cpu_probed_features() & tv::kCpuAvx2) != 0; }
bool has_avx512() { return (tv::cpu_probed_features() & tv::kCpuAvx512) != 0; }

// Block counts 1, 3, 37 and 128 use different seeds. Comparing bit patterns means any change in
// the order of additions or in fused versus separate rounding fails the test.
TEST(OverrideDots, EveryQ8LevelFollowsItsOrderOfArithmetic) {
  for (int blocks : {1, 3, 37, 128}) {
    const std::vector<std::uint8_t> m = q8_blocks(blocks, 11 + blocks);
    const std::vector<float> x = normal_values(static_cast<std::size_t>(blocks) * 32, 12 + blocks);
    EXPECT_EQ(bits_of(tv::q8_dot_scalar(m.data(), x.data(), blocks)), bits_of(spec_scalar(m.data(), x.data(), blocks)))
        << blocks;
    if (has_avx2()) {
      EXPECT_EQ(bits_of(tv::q8_dot_avx2(m.data(), x.data(), blocks)), bits_of(spec_avx2(m.data(), x.data(), blocks)))
          << blocks;
    }
    if (has_avx512()) {
      EXPECT_EQ(bits_of(tv::q8_dot_avx512(m.data(), x.data(), blocks)),
                bits_of(spec_avx512(m.data(), x.data(), blocks)))
          << blocks;
    }
  }
}

TEST(OverrideDots, LevelsAgreeToRoundingAndSubnormalScalesConvertExactly) {
  const int blocks = 64;
  std::vector<std::uint8_t> m = q8_blocks(blocks, 21);
  // Half-precision subnormal scales: 2^-24 and 1023 x 2^-24.
  const std::uint16_t tiny[2] = {0x0001, 0x03FF};
  // The subnormal scale patterns are written into block 0 and block 1 (byte offset 34), over the
  // random scales.
  std::memcpy(&m[0], &tiny[0], 2);
  std::memcpy(&m[34], &tiny[1], 2);
  const std::vector<float> x = normal_values(static_cast<std::size_t>(blocks) * 32, 22);
  double exact = 0.0, magnitude = 0.0;
  for (int k = 0; k < blocks; ++k) {
    // Blocks 0 and 1 use the exact values named in the comment above, computed in double; every
    // other block uses its stored half scale.
    const double d = k == 0 ? std::ldexp(1.0, -24) : k == 1 ? 1023.0 * std::ldexp(1.0, -24) : scale_of(&m[34 * k]);
    for (int j = 0; j < 32; ++j) {
      // The terms are summed in double, along with their absolute values, so the bound scales with
      // the size of the terms, not with a sum that may cancel.
      const double term = code_of(&m[34 * k], j) * d * x[32 * k + j];
      exact += term;
      magnitude += std::fabs(term);
    }
  }
  // The allowance is `blocks + 16` multiples of `kUnit` times the absolute sum; all three levels
  // must land inside it.
  const double bound = (blocks + 16) * kUnit * magnitude;
  EXPECT_WITHIN(tv::q8_dot_scalar(m.data(), x.data(), blocks), exact, bound, "scalar");
  if (has_avx2()) {
    EXPECT_WITHIN(tv::q8_dot_avx2(m.data(), x.data(), blocks), exact, bound, "avx2");
  }
  if (has_avx512()) {
    EXPECT_WITHIN(tv::q8_dot_avx512(m.data(), x.data(), blocks), exact, bound, "avx512");
  }
  // One block alone with the smallest subnormal scale: every product is exact
  // in double, so the scalar level's single rounding steps are all there is.
  const double one = tv::q8_dot_scalar(m.data(), x.data(), 1);
  double first = 0.0, first_magnitude = 0.0;
  for (int j = 0; j < 32; ++j) {
    first += code_of(&m[0], j) * std::ldexp(1.0, -24) * x[j];
    first_magnitude += std::fabs(code_of(&m[0], j) * std::ldexp(1.0, -24) * x[j]);
  }
  // The extra 1e-45 gives absolute slack, because the relative bound alone can shrink below the
  // spacing of float subnormals for such small products.
  EXPECT_WITHIN(one, first, 16 * kUnit * first_magnitude + 1e-45, "subnormal scale");
}

TEST(OverrideDots, PairsAndGroupedFormsKeepTheSingleDotBits) {
  const int blocks = 9;
  std::vector<std::vector<std::uint8_t>> rows;
  std::vector<std::vector<float>> xs;
  for (int k = 0; k < 8; ++k) {
    rows.push_back(q8_blocks(blocks, 31 + k));
    xs.push_back(normal_values(static_cast<std::size_t>(blocks) * 32, 41 + k));
  }
  // The grouped forms must reproduce whichever single routine this level selects: 2 selects
  // AVX-512, 1 selects AVX2, anything else the scalar routine.
  const int level = tv::q8_dot_level();
  auto single = [&](int r, int t) {
    return level == 2 ? tv::q8_dot_avx512(rows[r].data(), xs[t].data(), blocks)
           : level == 1 ? tv::q8_dot_avx2(rows[r].data(), xs[t].data(), blocks)
                        : tv::q8_dot_scalar(rows[r].data(), xs[t].data(), blocks);
  };
  const std::uint8_t* row_ptrs[8];
  const float* x_ptrs[8];
  for (int k = 0; k < 8; ++k) {
    row_ptrs[k] = rows[k].data();
    x_ptrs[k] = xs[k].data();
  }
  // For 1 to 8 rows against the same vector (`x_ptrs[3]`), each `out[i]` must carry exactly the
  // single dot of row i.
  for (int r = 1; r <= 8; ++r) {
    float out[8];
    tv::q8_dot_rows(row_ptrs, r, x_ptrs[3], blocks, out);
    for (int i = 0; i < r; ++i) EXPECT_EQ(bits_of(out[i]), bits_of(single(i, 3))) << r << " rows";
  }
  // The output of `q8_dot_block` is row-major, r by t: `out[i * t + j]` is row i against vector j.
  // For r = 2 and t = 3, `out[4]` is row 1 against vector 1.
  for (int r = 1; r <= 4; ++r) {
    for (int t = 1; t <= 4; ++t) {
      float out[16];
      tv::q8_dot_block(row_ptrs, r, x_ptrs, t, blocks, out);
      for (int i = 0; i < r; ++i)
        for (int j = 0; j < t; ++j) EXPECT_EQ(bits_of(out[i * t + j]), bits_of(single(i, j))) << r << "x" << t;
    }
  }
  // q8_row_dot is the single dot of the level on row r of a matrix.
  std::vector<std::uint8_t> matrix;
  // Rows 0 to 3 are packed back to back, each `blocks * 34` bytes, into one matrix.
  for (int k = 0; k < 4; ++k) matrix.insert(matrix.end(), rows[k].begin(), rows[k].end());
  for (int r = 0; r < 4; ++r) {
    // The width passed is 9 × 32 + 31, yet the expected bits are the 9-block dot of row r. The 31
    // trailing values must neither add a block nor move where row r begins.
    EXPECT_EQ(bits_of(tv::q8_row_dot(matrix.data(), r, xs[1].data(), blocks * 32 + 31)), bits_of(single(r, 1)));
  }
  // `g` and `u` are reused by both pair checks; each branch overwrites them before comparing.
  float g = 0.0f, u = 0.0f;
  if (has_avx2()) {
    // One call fills two outputs from two rows against a shared vector, and each must equal that
    // row's own single dot.
    tv::q8_dot_pair_avx2(row_ptrs[0], row_ptrs[1], x_ptrs[2], blocks, &g, &u);
    EXPECT_EQ(bits_of(g), bits_of(tv::q8_dot_avx2(row_ptrs[0], x_ptrs[2], blocks)));
    EXPECT_EQ(bits_of(u), bits_of(tv::q8_dot_avx2(row_ptrs[1], x_ptrs[2], blocks)));
  }
  if (has_avx512()) {
    tv::q8_dot_pair_avx512(row_ptrs[0], row_ptrs[1], x_ptrs[2], blocks, &g, &u);
    EXPECT_EQ(bits_of(g), bits_of(tv::q8_dot_avx512(row_ptrs[0], x_ptrs[2], blocks)));
    EXPECT_EQ(bits_of(u), bits_of(tv::q8_dot_avx512(row_ptrs[1], x_ptrs[2], blocks)));
  }
}

TEST(OverrideDots, LevelFollowsTheFeatureWord) {
  const std::uint32_t word = tv::cpu_features();
  // AVX-512 is tested first, so a word with both bits expects level 2; neither bit expects 0.
  const int expected = (word & tv::kCpuAvx512) != 0 ? 2 : (word & tv::kCpuAvx2) != 0 ? 1 : 0;
  EXPECT_EQ(tv::q8_dot_level(), expected);
}

TEST(OverrideDots, FloatDotKeepsFourRunningSumsAtEveryWidth) {
  // n = 0 has no products at all; 1 and 3 use only the tail; 4 has no tail; 5 and 17 have a
  // one-value tail; 1023 is 255 groups plus 3.
  for (int n : {0, 1, 3, 4, 5, 17, 1023}) {
    std::vector<std::vector<float>> rows, xs;
    for (int k = 0; k < 4; ++k) {
      rows.push_back(normal_values(static_cast<std::size_t>(n), 50 + k));
      xs.push_back(normal_values(static_cast<std::size_t>(n), 60 + k));
    }
    EXPECT_EQ(bits_of(tv::dot_f32(rows[0].data(), xs[0].data(), n)),
              bits_of(spec_f32(rows[0].data(), xs[0].data(), n)))
        << n;
    const float* rp[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
    const float* xp[4] = {xs[0].data(), xs[1].data(), xs[2].data(), xs[3].data()};
    for (int r = 1; r <= 4; ++r) {
      for (int t = 1; t <= 4; ++t) {
        float out[16];
        // Every cell of the grouped float product must equal the reference order for its row and
        // vector, for every r by t up to 4 by 4.
        tv::dot_f32_block(rp, r, xp, t, n, out);
        for (int i = 0; i < r; ++i)
          for (int j = 0; j < t; ++j)
            EXPECT_EQ(bits_of(out[i * t + j]), bits_of(spec_f32(rp[i], xp[j], n))) << n << " " << r << "x" << t;
      }
    }
  }
}

TEST(OverrideDots, TreesFollowTheGpuReductionOrder) {
  // Values whose sum depends on the order: 1 + tiny terms.
  std::vector<float> v(96);
  // Every seventh value is 1.0 and the rest are tiny, so the float sum depends on the pairing of
  // additions.
  for (int i = 0; i < 96; ++i) v[i] = i % 7 == 0 ? 1.0f : 1e-8f * static_cast<float>(i);
  std::vector<float> work(128);
  // Padded to 128: stride 64 adds v[64 + i] onto v[i], then 32, ...
  std::vector<float> t(128, 0.0f);
  std::copy(v.begin(), v.end(), t.begin());
  // Strides 64, 32, ... 1 fold the zero-padded buffer, leaving the pairwise sum in `t[0]`. The
  // padding zeros at 96..127 take part, as the padded sum must.
  for (int stride = 64; stride >= 1; stride /= 2)
    for (int i = 0; i < stride; ++i) t[i] += t[i + stride];
  EXPECT_EQ(bits_of(tv::padded_tree_sum(v.data(), 96, work.data())), bits_of(t[0]));
  // The warp sum reads only the first 32 values and folds by offsets 16, 8, 4, 2, 1.
  std::vector<float> w(v.begin(), v.begin() + 32);
  for (int offset = 16; offset >= 1; offset /= 2)
    for (int l = 0; l < offset; ++l) w[l] += w[l + offset];
  EXPECT_EQ(bits_of(tv::warp_tree_sum(v.data())), bits_of(w[0]));
}

TEST(OverrideDots, AFailingChunkFailsTheWholeCall) {
  std::vector<int> ran(100, 0);
  // The chunk starting at 10 throws, and `EXPECT_THROW` requires the exception to reach the caller
  // of `for_each_chunk`.
  EXPECT_THROW(tv::for_each_chunk(100,
                                  [&](std::int64_t begin, std::int64_t end) {
                                    if (begin == 10) throw std::runtime_error("chunk failed");
                                    for (std::int64_t i = begin; i < end; ++i) ran[i] = 1;
                                  }),
               std::runtime_error);
  // The chunking rule: 100 items in 50 chunks of 2.
  int calls = 0;
  std::int64_t covered = 0;
  tv::for_each_chunk(100, [&](std::int64_t begin, std::int64_t end) {
    // The counters are updated atomically because chunks may run on several threads at once.
    __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
    __atomic_add_fetch(&covered, end - begin, __ATOMIC_RELAXED);
    EXPECT_EQ(end - begin, 2);
  });
  EXPECT_EQ(calls, 50);
  EXPECT_EQ(covered, 100);
  // With zero items the callback must never be called.
  tv::for_each_chunk(0, [&](std::int64_t, std::int64_t) { ADD_FAILURE() << "no chunk for no items"; });
}

// Long runs first, then single chunks: every chunk of the rule still runs
// exactly once, with the rule's bounds, on the pool as on the calling thread.
TEST(OverrideDots, PoolIndicesCoverEveryChunkOnce) {
  // The item counts include 1, chunk-size edges and a large uneven count. Each runs on the pool
  // and on the calling thread, and both must follow the same plan.
  for (std::int64_t items : {1, 2, 63, 64, 65, 100, 1000, 3072, 4096, 151669}) {
    for (bool on_pool : {true, false}) {
      const tv::ChunkPlan plan = tv::native_chunk_plan(items);
      std::vector<int> seen(static_cast<std::size_t>(plan.chunk_count), 0);
      tv::for_each_chunk(items, [&](std::int64_t begin, std::int64_t end) {
        // The chunk index is recovered from `begin`. The next check requires `begin` to be an
        // exact multiple of `chunk_items`, so this division is exact.
        const std::int64_t k = begin / plan.chunk_items;
        EXPECT_EQ(begin, k * plan.chunk_items);
        // Each chunk ends one chunk later, except the last, which is clipped to `items`.
        EXPECT_EQ(end, std::min(items, begin + plan.chunk_items));
        __atomic_add_fetch(&seen[static_cast<std::size_t>(k)], 1, __ATOMIC_RELAXED);
      }, on_pool);
      // A count of exactly 1 in every slot shows no chunk was skipped or run twice.
      for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(seen[k], 1) << items << " items, chunk " << k;
    }
  }
  for (std::int64_t chunks = 1; chunks <= 64; ++chunks) {
    const tv::ChunkRuns runs = tv::pool_chunk_runs(chunks);
    // For 1 to 64 chunks, `long_runs` runs of `run` chunks plus the remaining `indices -
    // long_runs` single chunks must add up to `chunks` exactly.
    EXPECT_EQ(runs.long_runs * runs.run + (runs.indices - runs.long_runs), chunks);
    EXPECT_LE(runs.long_runs * runs.run, chunks);
  }
}

}  // namespace
}  // namespace override_test
