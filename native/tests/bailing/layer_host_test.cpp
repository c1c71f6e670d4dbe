// Whole Bailing layers on the host: against the plain reference forward layer
// by layer (both KDA gate forms, both tensor layouts, quantized matrices, a
// low-rank query, clamps), blocks against token steps, and the capture.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bailing/layer_host.h"
#include "bailing/weight_rows.h"
#include "bailing_test_support.h"
#include "support/bailing_reference.h"

namespace tv2 = tembrisol::v2;
using namespace tembrisol::test;

namespace {

// Rows of the embedding table are stored back to back, each bailing_row_bytes wide for the table's
// type at width H. Row `token` is decoded to floats.
std::vector<float> embed(const BailingRuntime& rt, uint32_t token) {
  const uint64_t H = rt.geometry.hidden;
  std::vector<float> row(H);
  tv2::bailing_dequantize_row(rt.token_embd.data + token * tv2::bailing_row_bytes(rt.token_embd.type, H),
                              rt.token_embd.type, H, row.data());
  return row;
}

// The output step after the last layer: RMS norm with output_norm, then the output matrix, giving
// one logit per vocabulary entry.
std::vector<float> head(const BailingRuntime& rt, const float* hidden) {
  const uint64_t H = rt.geometry.hidden;
  std::vector<float> normed(H), logits(rt.model->config.vocab_size);
  tv2::bailing_rms_norm_host(hidden, rt.output_norm, H, rt.geometry.rms_epsilon, normed.data());
  tv2::bailing_matvec_host(rt.output, normed.data(), H, logits.size(), logits.data());
  return logits;
}

// Largest magnitude, never below 1. Dividing a difference by it gives a relative error for large
// vectors and an absolute one for small vectors: a vector peaking at 0.3 is divided by 1, one
// peaking at 40 by 40.
double scale_of(const std::vector<float>& v) {
  double s = 1.0;
  for (float x : v) s = std::max(s, static_cast<double>(std::fabs(x)));
  return s;
}

struct Case {
  const char* what;
  TinyBailingSpec spec;
};

// Each case has its own seed, so the weights differ between cases as well as the structure.
std::vector<Case> reference_cases() {
  std::vector<Case> cases;
  cases.push_back({"f32, unbounded gate", TinyBailingSpec{}});
  TinyBailingSpec safe;
  safe.safe_gate = true;
  safe.seed = 2;
  cases.push_back({"bounded gate", safe});
  TinyBailingSpec low_rank;
  low_rank.q_lora = 16;
  low_rank.converter_layout = false;
  low_rank.interval_key = true;
  low_rank.layers = 5;
  // The clamp lists hold one value per layer: five entries, to match layers.
  low_rank.clamp_exp = {0.0f, 0.5f, 0.3f, 0.0f, 0.5f};
  low_rank.clamp_shexp = {0.0f, 0.2f, 0.0f, 0.4f, 0.3f};
  low_rank.seed = 3;
  cases.push_back({"low-rank query, runtime layout, clamps", low_rank});
  TinyBailingSpec f16;
  f16.matrix_type = 1;
  f16.seed = 4;
  cases.push_back({"f16 matrices", f16});
  TinyBailingSpec q8;
  q8.matrix_type = 8;
  q8.groups = 1;
  q8.groups_used = 0;
  q8.shared_expert = false;
  q8.seed = 5;
  cases.push_back({"q8_0 matrices, no groups, no shared expert", q8});
  return cases;
}

}  // namespace

// Slot 0 is stepped token by token and checked against the reference after every layer. Slot 1
// then takes the prompt as one block, and only its last row's logits are checked, against the
// reference's final step.
TEST(BailingLayers, MatchTheReferenceForward) {
  const std::vector<uint32_t> prompt = {3, 17, 90, 4, 4, 61, 28};
  for (const Case& c : reference_cases()) {
    // Every case writes the same file name, so each iteration overwrites the previous model. The
    // file is opened twice: raw for the reference weights, and as a runtime model.
    const std::string path = write_tiny_bailing(c.spec, "reference_case.gguf");
    auto raw = tv2::open_model(path);
    const BailingRefModel weights = load_bailing_reference(*raw);
    BailingReference reference(weights);
    testing::internal::CaptureStderr();
    auto model = open_bailing(path);
    testing::internal::GetCapturedStderr();
    // Two slots, so the token walk and the block walk each start from an empty cache.
    BailingRuntimePtr rt = host_runtime(*model, 32, 2);
    const tv2::BailingGeometry& g = rt->geometry;
    double worst_layer = 0.0, worst_logit = 0.0;
    std::vector<float> logits, want;
    // Slot 0 token by token, layer by layer.
    for (uint32_t p = 0; p < prompt.size(); ++p) {
      // step must run first: it returns this token's logits and refreshes layer_outputs, which the
      // loop below reads layer by layer.
      want = reference.step(prompt[p]);
      std::vector<float> x = embed(*rt, prompt[p]);
      for (size_t l = 0; l < rt->layers.size(); ++l) {
        // Runs in place on x at position p and advances slot 0's cache for layer l.
        tv2::bailing_layer_token_host(x.data(), rt->layers[l], g, p, rt->slots[0].caches[l], x.data());
        const std::vector<float>& ref = reference.layer_outputs()[l];
        worst_layer = std::max(worst_layer, max_difference(x, ref) / scale_of(ref));
      }
      logits = head(*rt, x.data());
      worst_logit = std::max(worst_logit, max_difference(logits, want) / scale_of(want));
    }
    EXPECT_LT(worst_layer, 2e-5) << c.what;
    EXPECT_LT(worst_logit, 2e-5) << c.what;

    // Slot 1: the whole prompt as one block per layer.
    const uint64_t H = g.hidden, n = prompt.size();
    std::vector<float> rows(n * H);
    for (uint64_t t = 0; t < n; ++t) {
      const auto e = embed(*rt, prompt[t]);
      std::copy(e.begin(), e.end(), rows.begin() + t * H);
    }
    for (size_t l = 0; l < rt->layers.size(); ++l) {
      tv2::bailing_layer_rows_host(rows.data(), n, rt->layers[l], g, 0, rt->slots[1].caches[l], rows.data(), nullptr);
    }
    // Only the last row is checked: want still holds the reference logits for the final token of
    // the loop above.
    EXPECT_LT(max_difference(head(*rt, rows.data() + (n - 1) * H), want) / scale_of(want), 2e-5) << c.what;
  }
}

// The same twelve rows go through four layers, as one block in slot 0 and as twelve token steps in
// slot 1; the outputs and every cache buffer are then compared.
TEST(BailingLayers, BlockOfTwelveEqualsTwelveTokens) {
  TinyBailingSpec spec;
  spec.layers = 4;
  testing::internal::CaptureStderr();
  auto model = open_bailing(write_tiny_bailing(spec, "twelve.gguf"));
  testing::internal::GetCapturedStderr();
  BailingRuntimePtr rt = host_runtime(*model, 16, 2);
  const tv2::BailingGeometry& g = rt->geometry;
  const uint64_t H = g.hidden, n = 12;
  std::vector<float> block(n * H), tokens(n * H);
  for (uint64_t t = 0; t < n; ++t) {
    // Token ids 1, 6, 11, up to 56: one every five ids.
    const auto e = embed(*rt, static_cast<uint32_t>(5 * t + 1));
    std::copy(e.begin(), e.end(), block.begin() + t * H);
  }
  tokens = block;
  // Layer-major order: both paths finish layer l before l + 1, so the two inputs to each layer
  // agree up to the error already built up.
  for (size_t l = 0; l < rt->layers.size(); ++l) {
    tv2::bailing_layer_rows_host(block.data(), n, rt->layers[l], g, 0, rt->slots[0].caches[l], block.data(), nullptr);
    for (uint64_t t = 0; t < n; ++t) {
      tv2::bailing_layer_token_host(tokens.data() + t * H, rt->layers[l], g, t, rt->slots[1].caches[l],
                                    tokens.data() + t * H);
    }
  }
  EXPECT_LT(max_difference(block, tokens), 1e-5);
  for (size_t l = 0; l < rt->layers.size(); ++l) {
    const tv2::BailingLayerCache &a = rt->slots[0].caches[l], &b = rt->slots[1].caches[l];
    EXPECT_EQ(a.length, b.length) << l;
    EXPECT_LT(max_difference(a.latents, b.latents), 1e-5) << l;
    EXPECT_LT(max_difference(a.rope_keys, b.rope_keys), 1e-5) << l;
    EXPECT_LT(max_difference(a.state, b.state), 1e-5) << l;
    EXPECT_LT(max_difference(a.key_window, b.key_window), 1e-5) << l;
  }
  // After the block, layer 1's cache counts all twelve positions.
  EXPECT_EQ(rt->slots[0].caches[1].length, n);
}

// Passing a capture to the block path for one row must leave the output unchanged and fill the
// capture with the raw projections.
TEST(BailingLayers, OneCapturedRowTakesTheBlockPath) {
  testing::internal::CaptureStderr();
  auto model = open_bailing(write_tiny_bailing(TinyBailingSpec{}, "capture.gguf"));
  testing::internal::GetCapturedStderr();
  BailingRuntimePtr rt = host_runtime(*model, 8, 2);
  const tv2::BailingGeometry& g = rt->geometry;
  const tv2::BailingLayer& layer = rt->layers[2];
  ASSERT_FALSE(layer.is_mla);
  const uint64_t H = g.hidden, C = g.heads * g.kda_head_dim;
  const std::vector<float> x = embed(*rt, 7);
  // q starts at -1, so an entry the capture left unwritten would not match want.
  std::vector<float> q(C, -1.0f), k(C), v(C), f(C), b(g.heads);
  const tv2::BailingKdaCapture capture{q.data(), k.data(), v.data(), f.data(), b.data()};
  std::vector<float> captured(H), plain(H);
  // Slots 0 and 1 give the two runs separate fresh caches, so the plain run sees no state from the
  // captured one.
  tv2::bailing_layer_rows_host(x.data(), 1, layer, g, 0, rt->slots[0].caches[2], captured.data(), &capture);
  tv2::bailing_layer_rows_host(x.data(), 1, layer, g, 0, rt->slots[1].caches[2], plain.data(), nullptr);
  EXPECT_LT(max_difference(captured, plain), 1e-6);
  // The capture holds the raw query projection of the normalised row.
  std::vector<float> normed(H), want(C);
  tv2::bailing_rms_norm_host(x.data(), layer.attn_norm, H, g.rms_epsilon, normed.data());
  tv2::bailing_matvec_host(layer.ssm_q, normed.data(), H, C, want.data());
  // Compared exactly, not within a tolerance: the expected value is the same host norm and matvec
  // applied to the same row.
  EXPECT_EQ(q, want);
  std::vector<float> want_b(g.heads);
  // The beta capture is the ssm_b projection of the normalised row, one value per head.
  tv2::bailing_matvec_host(layer.ssm_b, normed.data(), H, g.heads, want_b.data());
  EXPECT_EQ(b, want_b);
}
