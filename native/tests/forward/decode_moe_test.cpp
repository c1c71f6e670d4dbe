// The single-token decode of mixture-of-experts models on the CPU backend
// (routed experts on the host) and of dense models whose FFN blocks stay in
// host memory, held against the plain reference forward: routed experts with
// a shared expert in F32 and quantized weights, per-expert scales (the down
// scale folded into the routing weights), the experts-used cut of the
// options, and the host FFN.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "experts/expert_test_util.h"
#include "forward/decode_test_util.h"
#include "support/forward_cases.h"
#include "support/reference_forward.h"
#include "support/scoped_env.h"
#include "support/tiny_model.h"

namespace tembrisol::test {
namespace {

const std::vector<uint32_t> kPrompt = {5, 17, 3, 88, 41, 9, 60, 2};

// Largest logit difference over the prompt and `steps` greedy steps of the
// reference; the decode's token must be the reference's where the lead is
// clear of the tolerance.
double decode_against_reference(const TembrisolV2Model* model, const RuntimeOptions& options, size_t steps,
                                double tolerance) {
  DecodeRun run(model, options);
  EXPECT_EQ(run.error(), "");
  if (!run.error().empty()) return INFINITY;
  const ReferenceModel weights = load_reference_model(*model);
  ReferenceForward reference(weights);
  std::vector<uint32_t> inputs = kPrompt;
  double worst = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    int next = -1;
    const std::string failure = run.decode(static_cast<int>(inputs[i]), &next);
    EXPECT_EQ(failure, "") << "token " << i;
    if (!failure.empty()) return INFINITY;
    const std::vector<float> expected = reference.step(inputs[i]);
    worst = std::max(worst, max_difference(run.logits(), expected));
    const uint32_t best = greedy_token(expected);
    if (expected[best] - runner_up_logit(expected, best) > 2 * tolerance) {
      EXPECT_EQ(static_cast<uint32_t>(next), best) << "step " << i;
    }
    if (i + 1 == inputs.size() && inputs.size() < kPrompt.size() + steps) inputs.push_back(best);
  }
  return worst;
}

class DecodeMoe : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
  ScopedEnv no_history_{"TEMBRISOL_EXPERT_HISTORY", std::string("off")};
};

// Routed experts with a shared expert, all through the host: F32 weights on
// the plain path (summation order only), Q8_0 and Q4_K at widths of whole
// super-blocks on the decode's row dots over 8-bit activations (Q8_0 at a
// width of 64 on the Q8 path). The device projections keep float
// activations here, so that what remains of the quantized cases is the host
// path's 8-bit activations.
TEST_F(DecodeMoe, TinyModelsMatchTheReference) {
  ScopedEnv float_projections("TEMBRISOL_IQ2_Q8_DECODE", std::string("0"));
  struct Case {
    uint32_t type, hidden, expert_ffn;
    double tolerance;
  } cases[] = {
      {0, 64, 32, 5e-5},
      {8, 64, 32, 5e-5},
      {8, 256, 256, 8e-2},  // measured 0.024
      {12, 256, 256, 8e-2},  // measured 0.021
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type) + " hidden " + std::to_string(c.hidden));
    TinyModelSpec spec = tiny_qwen35_moe();
    spec.matrix_type = c.type;
    spec.hidden = c.hidden;
    spec.expert_ffn = c.expert_ffn;
    spec.shared_ffn = c.expert_ffn;
    spec.experts = 8;
    spec.experts_used = 3;
    OwnedModel m(write_tiny_model(spec, "moe_decode.gguf"));
    ASSERT_NE(m.model, nullptr);
    const double worst = decode_against_reference(m.model, zero_options(), 8, c.tolerance);
    EXPECT_LE(worst, c.tolerance);
  }
}

// Per-expert gate, up and down scales: the reference weighs each expert by
// its down scale, as the batched and device roads do; so must the
// single-token road.
TEST_F(DecodeMoe, PerExpertScalesAndTheDownScaleFold) {
  ExpertModelSpec spec;
  spec.hidden = 64;
  spec.width = 32;
  spec.experts = 4;
  spec.used = 2;
  spec.gate = spec.up = spec.down = v2::GgmlType::F32;
  spec.gate_scale = {1.25f, 0.5f, 1.0f, 2.0f};
  spec.up_scale = {1.0f, 1.5f, 0.75f, 1.0f};
  spec.down_scale = {0.5f, 2.0f, 1.0f, 0.25f};
  OwnedModel m(write_expert_model(spec, "moe_scales.gguf"));
  ASSERT_NE(m.model, nullptr);
  EXPECT_LE(decode_against_reference(m.model, zero_options(), 6, 5e-5), 5e-5);
}

// The options' experts-used cut routes each token to fewer experts: the
// model decodes as the same model trained with that many experts per token.
TEST_F(DecodeMoe, ExpertTopKCutsTheRoutes) {
  TinyModelSpec spec = tiny_qwen35_moe();
  spec.experts = 8;
  spec.experts_used = 4;
  OwnedModel cut(write_tiny_model(spec, "moe_cut.gguf"));
  spec.experts_used = 2;
  OwnedModel two(write_tiny_model(spec, "moe_two.gguf"));
  RuntimeOptions o = zero_options();
  o.expert_top_k = 2;
  DecodeRun a(cut.model, o), b(two.model, zero_options());
  ASSERT_EQ(a.error(), "");
  ASSERT_EQ(b.error(), "");
  for (uint32_t token : kPrompt) {
    int na = -1, nb = -1;
    ASSERT_EQ(a.decode(static_cast<int>(token), &na), "");
    ASSERT_EQ(b.decode(static_cast<int>(token), &nb), "");
    EXPECT_LE(max_difference(a.logits(), b.logits()), 1e-5);
  }
  EXPECT_EQ(a.runtime().counters.decode.experts_kept_by_filter, kPrompt.size() * 2 * 4);
}

// Dense FFN blocks kept in host memory run through the host FFN.
TEST_F(DecodeMoe, HostFfnBlocksMatchTheReference) {
  ScopedEnv blocks("TEMBRISOL_HOST_FFN_BLOCKS", std::string("4"));
  ScopedEnv format("TEMBRISOL_HOST_FFN_FORMAT", std::string("off"));
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.matrix_type = 8;
  OwnedModel m(write_tiny_model(spec, "host_ffn.gguf"));
  ASSERT_NE(m.model, nullptr);
  DecodeRun probe(m.model, zero_options());
  ASSERT_EQ(probe.error(), "");
  size_t on_host = 0;
  for (const v2::LayerPlan& plan : probe.runtime().layers) on_host += plan.ffn_on_host;
  ASSERT_GT(on_host, 0u);
  EXPECT_LE(decode_against_reference(m.model, zero_options(), 4, 5e-5), 5e-5);
}

}  // namespace
}  // namespace tembrisol::test
