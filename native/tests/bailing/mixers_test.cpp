// The token mixers of the Bailing host path: latent attention over its
// latent cache, the rotation, the KDA gate forms, short convolution and
// recurrence, and block forms against token steps.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "bailing/kda_gate.h"
#include "bailing/kda_host.h"
#include "bailing/mla_host.h"
#include "bailing/tembrisol_v2_bailing.h"
#include "bailing_test_support.h"

namespace tv2 = tembrisol::v2;
using namespace tembrisol::test;

namespace {

// Fixed-seed normal samples, so two calls with the same seed give the same values.
std::vector<float> random_values(size_t n, uint32_t seed, float scale = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// Members are destroyed in reverse order of declaration, so rt is destroyed before the model it
// was built from.
struct TinyRuntime {
  std::unique_ptr<TembrisolV2Model> model;
  BailingRuntimePtr rt;
};

// Notices printed while the model opens are captured and dropped; the runtime is built with 64.
TinyRuntime tiny_runtime(const TinyBailingSpec& spec, const std::string& file) {
  TinyRuntime t;
  testing::internal::CaptureStderr();
  t.model = open_bailing(write_tiny_bailing(spec, file));
  testing::internal::GetCapturedStderr();
  t.rt = host_runtime(*t.model, 64);
  return t;
}

}  // namespace

// With a single cached position the attention weight is 1, so each head's output is just its value
// rows of kv_b times the latent. Each head holds 4 nope rows, then 5 value rows, each of width 6,
// so head h's value row r starts at float (h x 9 + 4 + r) x 6.
TEST(BailingMla, FirstPositionIsTheValueFoldOfItsOwnLatent) {
  const uint64_t heads = 3, nope = 4, rope = 2, v = 5, lora = 6;
  const auto kv_b = random_values(heads * (nope + v) * lora, 1);
  const auto latents = random_values(lora, 2), keys = random_values(rope, 3);
  const auto qn = random_values(heads * nope, 4), qr = random_values(heads * rope, 5);
  std::vector<float> out(heads * v);
  tv2::mla_attention_absorbed(qn.data(), qr.data(), kv_b.data(), latents.data(), keys.data(), 1, heads, nope, rope, v,
                              lora, out.data());
  for (uint64_t h = 0; h < heads; ++h) {
    for (uint64_t r = 0; r < v; ++r) {
      const float* row = kv_b.data() + (h * (nope + v) + nope + r) * lora;
      double want = 0.0;
      for (uint64_t k = 0; k < lora; ++k) want += static_cast<double>(row[k]) * latents[k];
      EXPECT_NEAR(out[h * v + r], want, 1e-5) << h << " " << r;
    }
  }
}

TEST(BailingMla, RotationPairsAdjacentChannels) {
  // Width 6 with a rope part of 4: the first two channels stay; pair 0 turns
  // by the position, pair 1 by position / theta^(1/2).
  float row[6] = {9.0f, 8.0f, 1.0f, 0.0f, 0.0f, 1.0f};
  // Width 6, rope part 4, position 3, theta 100. Pair 0 turns by 3 radians and pair 1 by 3 /
  // 100^(1/2) = 0.3, so (1, 0) becomes (cos 3, sin 3) and (0, 1) becomes (-sin 0.3, cos 0.3).
  tv2::partial_rope_norm(row, 6, 4, 3, 100.0f);
  EXPECT_EQ(row[0], 9.0f);
  EXPECT_EQ(row[1], 8.0f);
  EXPECT_NEAR(row[2], std::cos(3.0), 1e-6);
  EXPECT_NEAR(row[3], std::sin(3.0), 1e-6);
  EXPECT_NEAR(row[4], -std::sin(0.3), 1e-6);
  EXPECT_NEAR(row[5], std::cos(0.3), 1e-6);
  float same[4] = {1.0f, 2.0f, 3.0f, 4.0f};
  // Position 0 turns every pair by zero, leaving the row as it was.
  tv2::partial_rope_norm(same, 4, 4, 0, 10000.0f);
  EXPECT_EQ(same[1], 2.0f);
  EXPECT_EQ(same[3], 4.0f);
  tv2::partial_rope_norm(same, 4, 6, 9, 10000.0f);  // wider than the row: nothing
  EXPECT_EQ(same[0], 1.0f);
}

// Evaluating position 5 after ten positions drops positions 5 to 9 first. The cache is left at six
// positions and must match a fresh cache fed positions 0 to 4 and then y.
TEST(BailingMla, ReevaluatingAPositionCutsTheCacheBack) {
  TinyRuntime t = tiny_runtime(TinyBailingSpec{}, "mla_cut.gguf");
  const tv2::BailingLayer& layer = t.rt->layers[1];
  ASSERT_TRUE(layer.is_mla);
  const tv2::BailingGeometry& g = t.rt->geometry;
  tv2::BailingLayerCache& cache = t.rt->slots[0].caches[1];
  const auto xs = random_values(10 * g.hidden, 11);
  std::vector<float> out(g.hidden), again(g.hidden);
  for (uint64_t p = 0; p < 10; ++p) tv2::bailing_mla_token_host(xs.data() + p * g.hidden, layer, g, p, cache, out.data());
  EXPECT_EQ(cache.length, 10u);
  const auto y = random_values(g.hidden, 12);
  tv2::bailing_mla_token_host(y.data(), layer, g, 5, cache, out.data());
  EXPECT_EQ(cache.length, 6u);
  // The same as positions 0-4 and then y at 5 in a fresh cache.
  tv2::BailingLayerCache fresh;
  tv2::size_bailing_layer_cache(fresh, layer, g, 64);
  for (uint64_t p = 0; p < 5; ++p) tv2::bailing_mla_token_host(xs.data() + p * g.hidden, layer, g, p, fresh, again.data());
  tv2::bailing_mla_token_host(y.data(), layer, g, 5, fresh, again.data());
  // Compared exactly: both caches hold the same positions when y is evaluated.
  EXPECT_EQ(out, again);
}

TEST(BailingKda, GateForms) {
  const tv2::BailingKdaGate plain{0, -5.0f}, bounded{1, -5.0f};
  // softplus(25) is 25 itself, softplus(0) is log 2.
  EXPECT_FLOAT_EQ(tv2::bailing_softplus(25.0f), 25.0f);
  EXPECT_FLOAT_EQ(tv2::bailing_softplus(0.0f), 0.693147f);
  // The plain decay is exp(-a x softplus(z)): 0.5 x 25 gives exp(-12.5), and 2 x log 2 gives
  // exp(-log 4) = 0.25.
  EXPECT_FLOAT_EQ(tv2::bailing_kda_decay(25.0f, 0.5f, plain), std::exp(-12.5f));
  EXPECT_FLOAT_EQ(tv2::bailing_kda_decay(0.0f, 2.0f, plain), 0.25f);
  // The bounded form: exp(lower_bound x sigmoid(a z)), between exp(-5) and 1.
  EXPECT_FLOAT_EQ(tv2::bailing_kda_decay(0.0f, 2.0f, bounded), std::exp(-2.5f));
  EXPECT_FLOAT_EQ(tv2::bailing_kda_decay(0.5f, 2.0f, bounded), std::exp(-5.0f / (1.0f + std::exp(-1.0f))));
  EXPECT_NEAR(tv2::bailing_kda_decay(40.0f, 2.0f, bounded), std::exp(-5.0f), 1e-9);
  EXPECT_NEAR(tv2::bailing_kda_decay(-40.0f, 2.0f, bounded), 1.0f, 1e-9);
}

TEST(BailingKda, ShortConvolutionWindow) {
  // Two channels of width 4, taps 1, 2, 3, 4: the first row sees zeros; the
  // fourth sees the three raw inputs before it.
  const float taps[8] = {1, 2, 3, 4, 1, 2, 3, 4};
  // The window holds the three previous inputs of each channel, channel by channel: 2 x 3 = 6
  // values, all zero at the start.
  std::vector<float> window(6, 0.0f);
  const float inputs[4][2] = {{1, -1}, {2, -2}, {3, -3}, {4, -4}};
  float out[2];
  auto silu = [](float v) { return v / (1.0f + std::exp(-v)); };
  // First row: only the last tap meets a nonzero input, so the sum is 4 x 1 = 4.
  tv2::bailing_short_conv_host(inputs[0], taps, 2, 4, window.data(), out);
  EXPECT_FLOAT_EQ(out[0], silu(4.0f));
  for (int t = 1; t < 4; ++t) tv2::bailing_short_conv_host(inputs[t], taps, 2, 4, window.data(), out);
  // After four rows the taps 1, 2, 3, 4 meet the inputs 1, 2, 3, 4: 1 + 4 + 9 + 16 = 30. Channel 1
  // mirrors this at -30.
  EXPECT_FLOAT_EQ(out[0], silu(1 * 1 + 2 * 2 + 3 * 3 + 4 * 4));
  EXPECT_FLOAT_EQ(out[1], silu(-30.0f));
  // The window now keeps the last three inputs of each channel, oldest first.
  EXPECT_EQ(window, (std::vector<float>{2, 3, 4, -2, -3, -4}));
  // Width 1: no window at all.
  tv2::bailing_short_conv_host(inputs[1], taps + 3, 1, 1, nullptr, out);
  EXPECT_FLOAT_EQ(out[0], silu(8.0f));
}

// The state is updated from k, v, the gate and beta even when the query is zero, while the output
// stays zero.
TEST(BailingKda, ZeroQueryGivesZeroOutputButMovesTheState) {
  const uint64_t heads = 2, dim = 4, channels = heads * dim;
  const std::vector<float> q(channels, 0.0f);
  const auto k = random_values(channels, 1), v = random_values(channels, 2), f = random_values(channels, 3);
  const auto beta = random_values(heads, 4), dt = random_values(channels, 5);
  const float a_log[2] = {-0.5f, 0.2f};
  std::vector<float> state = random_values(heads * dim * dim, 6);
  const std::vector<float> before = state;
  // out starts at 1, so an entry left unwritten would fail the zero check.
  std::vector<float> out(channels, 1.0f);
  tv2::bailing_kda_recurrent_host(q.data(), k.data(), v.data(), f.data(), beta.data(), a_log, dt.data(), 1, heads,
                                  dim, 1e-6f, {}, state.data(), out.data());
  for (float o : out) EXPECT_EQ(o, 0.0f);
  EXPECT_GT(max_difference(state, before), 1e-3);
}

// Also with 16 heads: the token step then runs its heads on a team.
TEST(BailingKda, BlockOfTenThenOneEqualsElevenTokens) {
  // Each head count runs with both gate forms. With 16 heads the head width is also 16, and the
  // file name carries the head count.
  for (uint32_t heads : {2u, 16u})
  for (bool safe : {false, true}) {
    TinyBailingSpec spec;
    spec.safe_gate = safe;
    spec.heads = heads;
    spec.kda_head_dim = heads == 16 ? 16 : spec.kda_head_dim;
    TinyRuntime t = tiny_runtime(spec, std::string(safe ? "kda_block_safe" : "kda_block") + std::to_string(heads) + ".gguf");
    const tv2::BailingLayer& layer = t.rt->layers[0];
    ASSERT_FALSE(layer.is_mla);
    const tv2::BailingGeometry& g = t.rt->geometry;
    const auto xs = random_values(11 * g.hidden, 21);
    // Two caches of capacity 16: rows takes ten rows as a block and then one token step, while
    // tokens takes eleven token steps.
    tv2::BailingLayerCache rows, tokens;
    tv2::size_bailing_layer_cache(rows, layer, g, 16);
    tv2::size_bailing_layer_cache(tokens, layer, g, 16);
    std::vector<float> block_out(11 * g.hidden), token_out(11 * g.hidden);
    tv2::bailing_kda_rows_host(xs.data(), 10, layer, g, rows, block_out.data(), nullptr);
    // The token step continues, at row 10, from the state and windows the block left.
    tv2::bailing_kda_token_host(xs.data() + 10 * g.hidden, layer, g, rows, block_out.data() + 10 * g.hidden);
    for (uint64_t r = 0; r < 11; ++r) {
      tv2::bailing_kda_token_host(xs.data() + r * g.hidden, layer, g, tokens, token_out.data() + r * g.hidden);
    }
    EXPECT_LT(max_difference(rows.state, tokens.state), 1e-5) << safe << " " << heads;
    // The convolution windows must match exactly; the state and outputs only within 1e-5.
    EXPECT_EQ(rows.query_window, tokens.query_window);
    EXPECT_EQ(rows.key_window, tokens.key_window);
    EXPECT_EQ(rows.value_window, tokens.value_window);
    EXPECT_LT(max_difference(block_out, token_out), 1e-5) << safe << " " << heads;
  }
}
