// The composite block steps and the decoder KV-cache record on the CPU
// backend: each composite must give exactly what chaining its operators by
// hand gives, refuse impossible geometry before any work, and the cached
// step must advance its record once per success and stop at capacity.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kernels/corpus_launch.h"
#include "ops_test_util.h"
#include "quant/small_floats.h"

namespace tembrisol::v2::testing {
namespace {

using corpus_test::normal_values;

// PlanarQ4 weights: rows x columns nibbles and one f16 scale per 32 values.
struct Q4Weights {
  // Each byte packs two 4-bit values, so there are rows × columns / 2 bytes.
  std::vector<uint8_t> nibbles;
  std::vector<uint16_t> scales;
  // Sizes assume rows × columns is a multiple of 32. For 64 × 64, that is 2048 nibble bytes and
  // 128 scales.
  Q4Weights(int rows, int columns, unsigned seed)
      : nibbles(static_cast<size_t>(rows) * columns / 2), scales(static_cast<size_t>(rows) * columns / 32) {
    std::mt19937 rng(seed);
    // Random bytes put every nibble value into the matrix.
    for (uint8_t& b : nibbles) b = static_cast<uint8_t>(rng());
    std::uniform_real_distribution<float> scale(1.0f / 512.0f, 1.0f / 64.0f);
    // Scales lie between 1/512 and 1/64 and are stored as half-precision bits.
    for (uint16_t& s : scales) s = f32_to_half_bits(scale(rng));
  }
};

// Floats are compared with memcmp, so NaNs and zero signs must match too. A fatal ASSERT here only
// returns from this helper, and the caller's test goes on.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(0, std::memcmp(&got[i], &want[i], sizeof(float))) << what << " at " << i << ": " << got[i]
                                                                  << " vs " << want[i];
  }
}

class CompositeExports : public CpuOpsTest {};

TEST_F(CompositeExports, ProjectionAndResidualEqualTheirChainedOperators) {
  const int n = 64;
  const Q4Weights w(n, n, 3);
  const std::vector<float> input = normal_values(n, 4);
  const std::vector<float> norm = normal_values(n, 5, 0.1f);
  for (int one_centered : {0, 1}) {
    // chained_normed and chained hold the same work done by hand with the separate operator
    // exports.
    std::vector<float> normed(n), projected(n), chained_normed(n), chained(n);
    ASSERT_EQ(tembrisol_v2_gpu_dense_projection(input.data(), norm.data(), normed.data(), w.nibbles.data(),
                                                w.scales.data(), projected.data(), n, n, 1e-6f, one_centered),
              0);
    ASSERT_EQ(tembrisol_v2_gpu_rms_norm(input.data(), norm.data(), chained_normed.data(), n, 1e-6f, one_centered), 0);
    ASSERT_EQ(tembrisol_v2_gpu_q4_matvec(w.nibbles.data(), w.scales.data(), chained_normed.data(), chained.data(),
                                         nullptr, n, n),
              0);
    // The composite must also leave its normalised input in normed, identical to the standalone
    // RMS norm.
    expect_same_bits(normed, chained_normed, "normed");
    expect_same_bits(projected, chained, "projection");

    // normed is reused as scratch; the residual is compared on its own output.
    std::vector<float> residual(n);
    ASSERT_EQ(tembrisol_v2_gpu_dense_residual(input.data(), norm.data(), normed.data(), w.nibbles.data(),
                                              w.scales.data(), residual.data(), n, n, 1e-6f, one_centered),
              0);
    // chained already holds the projection, so adding the input at scale 1 gives the hand-built
    // residual.
    ASSERT_EQ(tembrisol_gpu_scaled_add(chained.data(), input.data(), 1.0f, n), 0);
    expect_same_bits(residual, chained, "residual");
  }

  // A residual needs a square matrix; nothing is written before the refusal.
  std::vector<float> normed(2 * n, -7.0f), out(n, -7.0f);
  // n/2 rows by n columns is not square, which the residual refuses with the geometry status -3.
  const Q4Weights wide(n / 2, n, 6);
  EXPECT_EQ(tembrisol_v2_gpu_dense_residual(input.data(), norm.data(), normed.data(), wide.nibbles.data(),
                                            wide.scales.data(), out.data(), n / 2, n, 1e-6f, 0),
            -3);
  for (float v : normed) EXPECT_EQ(v, -7.0f);
  // An operator's own refusal comes back unchanged.
  EXPECT_EQ(tembrisol_v2_gpu_dense_projection(input.data(), norm.data(), normed.data(), nullptr, w.scales.data(),
                                              out.data(), n, n, 1e-6f, 0),
            -1);
}

// Geometry of the attention step: hidden 64, four query heads over two KV
// heads of width 16.
constexpr int kHidden = 64, kHeads = 4, kKvHeads = 2, kHeadDim = 16, kCapacity = 3;
// QKV rows hold four query heads, then two key heads and two value heads: (4 + 4) × 16 = 128.
constexpr int kQkvRows = (kHeads + 2 * kKvHeads) * kHeadDim;

// Fixed seeds give every AttentionBlock the same weights and norm, so two instances can run the
// same step side by side.
struct AttentionBlock {
  Q4Weights qkv{kQkvRows, kHidden, 11};
  Q4Weights out{kHidden, kHeads * kHeadDim, 12};
  std::vector<float> norm = normal_values(kHidden, 13, 0.1f);
  std::vector<float> normed = std::vector<float>(kHidden);
  std::vector<float> qkv_values = std::vector<float>(kQkvRows);
  std::vector<float> attention = std::vector<float>(kHeads * kHeadDim);
  // Cache rows are laid out per position: kCapacity × kKvHeads × kHeadDim = 3 × 2 × 16 = 96
  // floats, zeroed before any append.
  std::vector<float> keys = std::vector<float>(kCapacity * kKvHeads * kHeadDim, 0.0f);
  std::vector<float> values = std::vector<float>(kCapacity * kKvHeads * kHeadDim, 0.0f);
};

// The step built by hand from the operator exports.
void chained_step(AttentionBlock& b, const std::vector<float>& input, int position, std::vector<float>& output) {
  ASSERT_EQ(tembrisol_v2_gpu_rms_norm(input.data(), b.norm.data(), b.normed.data(), kHidden, 1e-6f, 1), 0);
  ASSERT_EQ(tembrisol_v2_gpu_q4_matvec(b.qkv.nibbles.data(), b.qkv.scales.data(), b.normed.data(),
                                       b.qkv_values.data(), nullptr, kQkvRows, kHidden),
            0);
  // The projection output is split into query (64 floats), key (32) and value (32), in that order.
  const float* q = b.qkv_values.data();
  const float* k = q + kHeads * kHeadDim;
  const float* v = k + kKvHeads * kHeadDim;
  // The append at position comes first, so attention over position + 1 rows includes the new
  // token. The score scale is 1/sqrt(16) = 0.25.
  ASSERT_EQ(tembrisol_gpu_kv_append(k, v, b.keys.data(), b.values.data(), kKvHeads, kHeadDim, position, kCapacity), 0);
  ASSERT_EQ(tembrisol_gpu_attention_cache(q, b.keys.data(), b.values.data(), b.attention.data(), kHeads, kKvHeads,
                                          kHeadDim, position + 1, kCapacity, 1.0f / std::sqrt(float(kHeadDim))),
            0);
  // The attention output is projected back to the hidden size, and the input is then added as the
  // residual.
  ASSERT_EQ(tembrisol_v2_gpu_q4_matvec(b.out.nibbles.data(), b.out.scales.data(), b.attention.data(), output.data(),
                                       nullptr, kHidden, kHeads * kHeadDim),
            0);
  ASSERT_EQ(tembrisol_gpu_scaled_add(output.data(), input.data(), 1.0f, kHidden), 0);
}

TEST_F(CompositeExports, CachedStepsAdvanceUntilTheCacheIsFullThenResetRewinds) {
  // block runs the cached export and reference runs the hand-built chain, both with equal weights
  // and zeroed caches.
  AttentionBlock block, reference;
  DecoderKvCache* cache = nullptr;
  ASSERT_EQ(tembrisol_v2_kv_cache_create(block.keys.data(), block.values.data(), kCapacity, kKvHeads, kHeadDim,
                                         &cache),
            0);
  // Starting at -1 proves the query wrote the position.
  int position = -1;
  ASSERT_EQ(tembrisol_v2_kv_cache_position(cache, &position), 0);
  EXPECT_EQ(position, 0);

  // Exactly kCapacity steps fill every cache row.
  for (int step = 0; step < kCapacity; ++step) {
    const std::vector<float> input = normal_values(kHidden, 100 + step);
    std::vector<float> output(kHidden), expected(kHidden);
    ASSERT_EQ(tembrisol_v2_gpu_decoder_attention_cached(
                  cache, input.data(), block.norm.data(), block.normed.data(), block.qkv.nibbles.data(),
                  block.qkv.scales.data(), block.qkv_values.data(), block.attention.data(), block.out.nibbles.data(),
                  block.out.scales.data(), output.data(), kHidden, kHeads, 1e-6f, 1),
              0)
        << step;
    // The reference is given the step as its position explicitly, while the cached export takes it
    // from its record.
    chained_step(reference, input, step, expected);
    expect_same_bits(output, expected, "cached step");
    ASSERT_EQ(tembrisol_v2_kv_cache_position(cache, &position), 0);
    EXPECT_EQ(position, step + 1);
  }
  // The cache record writes into the key and value buffers given at creation, so after three steps
  // they match the reference's buffers.
  expect_same_bits(block.keys, reference.keys, "cache keys");
  expect_same_bits(block.values, reference.values, "cache values");
  // With every row written, the plain attention form reads the same rows.
  std::vector<float> plain(kHeads * kHeadDim);
  // reference.qkv_values still holds the last step's query. Plain attention over all kCapacity
  // rows therefore repeats that last cached attention.
  ASSERT_EQ(tembrisol_v2_gpu_attention(reference.qkv_values.data(), reference.keys.data(), reference.values.data(),
                                       plain.data(), kHeads, kKvHeads, kHeadDim, kCapacity,
                                       1.0f / std::sqrt(float(kHeadDim))),
            0);
  expect_same_bits(plain, reference.attention, "attention");

  // Full: -3, position and buffers unchanged, no text.
  const std::vector<float> input = normal_values(kHidden, 200);
  // The -7 sentinel shows whether the refused step touched the output.
  std::vector<float> output(kHidden, -7.0f);
  const std::vector<float> keys_before = block.keys;
  EXPECT_EQ(tembrisol_v2_gpu_decoder_attention_cached(
                cache, input.data(), block.norm.data(), block.normed.data(), block.qkv.nibbles.data(),
                block.qkv.scales.data(), block.qkv_values.data(), block.attention.data(), block.out.nibbles.data(),
                block.out.scales.data(), output.data(), kHidden, kHeads, 1e-6f, 1),
            -3);
  ASSERT_EQ(tembrisol_v2_kv_cache_position(cache, &position), 0);
  EXPECT_EQ(position, kCapacity);
  EXPECT_EQ(output[0], -7.0f);
  expect_same_bits(block.keys, keys_before, "keys after refusal");

  // A failing operator's status also leaves the position where it was.
  ASSERT_EQ(tembrisol_v2_kv_cache_reset(cache), 0);
  EXPECT_EQ(tembrisol_v2_gpu_decoder_attention_cached(cache, input.data(), block.norm.data(), block.normed.data(),
                                                      nullptr, block.qkv.scales.data(), block.qkv_values.data(),
                                                      block.attention.data(), block.out.nibbles.data(),
                                                      block.out.scales.data(), output.data(), kHidden, kHeads, 1e-6f,
                                                      1),
            -1);
  ASSERT_EQ(tembrisol_v2_kv_cache_position(cache, &position), 0);
  EXPECT_EQ(position, 0);
  expect_same_bits(block.keys, keys_before, "reset leaves the buffers");
  tembrisol_v2_kv_cache_destroy(cache);
  // Destroy accepts a null record.
  tembrisol_v2_kv_cache_destroy(nullptr);
}

TEST_F(CompositeExports, RefusalsOfTheStepAndTheRecord) {
  AttentionBlock b;
  const std::vector<float> input = normal_values(kHidden, 1);
  std::vector<float> output(kHidden, -7.0f);
  const struct {
    int heads, kv_heads, head_dim, position, capacity;
  } bad[] = {{6, 4, 16, 0, 3}, {4, 0, 16, 0, 3}, {0, 2, 16, 0, 3}, {4, 2, 0, 0, 3},
             {4, 2, 16, 3, 3}, {4, 2, 16, -1, 3}, {1 << 16, 1, 1 << 15, 0, 3}};
  for (const auto& c : bad) {
    EXPECT_EQ(tembrisol_v2_gpu_decoder_attention_step(
                  input.data(), b.norm.data(), b.normed.data(), b.qkv.nibbles.data(), b.qkv.scales.data(),
                  b.qkv_values.data(), b.keys.data(), b.values.data(), b.attention.data(), b.out.nibbles.data(),
                  b.out.scales.data(), output.data(), kHidden, c.heads, c.kv_heads, c.head_dim, c.position,
                  c.capacity, 1e-6f, 1),
              -3)
        << c.heads << " " << c.kv_heads << " " << c.head_dim << " " << c.position;
  }
  // Both checks show nothing was written. normed still holds the zeros it was built with, so no
  // RMS norm ran.
  EXPECT_EQ(output[0], -7.0f);
  EXPECT_EQ(b.normed[0], 0.0f);

  // A non-null marker address is placed in cache to show that failed creates leave the out pointer
  // alone. It is never used as a record.
  DecoderKvCache* cache = reinterpret_cast<DecoderKvCache*>(&b);
  float buffer[4];
  const struct {
    const void* keys;
    const void* values;
    int capacity, kv_heads, head_dim;
    DecoderKvCache** out;
  } create[] = {{buffer, buffer, 1, 1, 1, nullptr}, {nullptr, buffer, 1, 1, 1, &cache},
                {buffer, nullptr, 1, 1, 1, &cache}, {buffer, buffer, 0, 1, 1, &cache},
                {buffer, buffer, 1, -1, 1, &cache}, {buffer, buffer, 1, 1, 0, &cache}};
  for (const auto& c : create) {
    EXPECT_EQ(tembrisol_v2_kv_cache_create(c.keys, c.values, c.capacity, c.kv_heads, c.head_dim, c.out), -1);
    EXPECT_STREQ(tembrisol_v2_last_error(), "invalid KV cache arguments");
  }
  // After all six refusals, the out pointer still holds the marker.
  EXPECT_EQ(cache, reinterpret_cast<DecoderKvCache*>(&b));

  int position = 0;
  EXPECT_EQ(tembrisol_v2_kv_cache_position(nullptr, &position), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid KV cache position");
  // A valid record over the four-float buffer: one position, one KV head, width 4.
  ASSERT_EQ(tembrisol_v2_kv_cache_create(buffer, buffer, 1, 1, 4, &cache), 0);
  EXPECT_EQ(tembrisol_v2_kv_cache_position(cache, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid KV cache position");
  tembrisol_v2_kv_cache_destroy(cache);
  // A null record is refused with its own message by reset, and by the cached step below.
  EXPECT_EQ(tembrisol_v2_kv_cache_reset(nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid KV cache");
  EXPECT_EQ(tembrisol_v2_gpu_decoder_attention_cached(nullptr, input.data(), b.norm.data(), b.normed.data(),
                                                      b.qkv.nibbles.data(), b.qkv.scales.data(), b.qkv_values.data(),
                                                      b.attention.data(), b.out.nibbles.data(), b.out.scales.data(),
                                                      output.data(), kHidden, kHeads, 1e-6f, 1),
            -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid KV cache");
}

}  // namespace
}  // namespace tembrisol::v2::testing
