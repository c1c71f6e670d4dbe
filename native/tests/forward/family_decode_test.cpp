// Single-token decode of the Laguna, Muse Glimmer and V2-Avoziri tiny models
// through the export, held against the reference forward: per-layer head
// counts, YaRN on full layers and per-head gates (Laguna), adjacent-pair rope
// on window layers and sandwich norms (Muse Glimmer), grouped norms, leading
// dense layers, per-channel gates and value experts (V2-Avoziri); windows run
// past their rings; F32 and Q8_0 weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "forward/decode_test_util.h"
#include "support/forward_cases.h"
#include "support/reference_forward.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tembrisol::test {
namespace {

class FamilyDecode : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

struct FamilyCase {
  std::string what;
  TinyModelSpec spec;
  double tolerance;
};

std::vector<FamilyCase> family_cases() {
  std::vector<FamilyCase> cases;
  for (uint32_t type : {0u, 8u}) {
    // Q8_0 weights give the reference the same decoded values; what remains
    // is the order of the sums (and Q8 activations on 256-wide inputs).
    const double tolerance = type == 0 ? 1e-4 : 2e-3;
    const std::string suffix = type == 0 ? " f32" : " q8_0";
    TinyModelSpec laguna = tiny_laguna();
    laguna.matrix_type = type;
    cases.push_back({"laguna" + suffix, laguna, tolerance});
    TinyModelSpec muse = tiny_muse_glimmer();
    muse.matrix_type = type;
    cases.push_back({"muse glimmer" + suffix, muse, tolerance});
    TinyModelSpec k2 = tiny_k2_horizon();
    k2.matrix_type = type;
    cases.push_back({"v2-avoziri" + suffix, k2, tolerance});
  }
  return cases;
}

TEST_F(FamilyDecode, GreedyTokensAndLogitsEqualTheReference) {
  compile_cpu_kernels();
  for (const FamilyCase& fc : family_cases()) {
    SCOPED_TRACE(fc.what);
    if (fc.spec.architecture == "muse-glimmer" && tembrisol_gpu_kernel_available("gemma_head_rms") == 0) {
      std::printf("%s skipped: gemma_head_rms is not in this build\n", fc.what.c_str());
      continue;
    }
    OwnedModel m(write_tiny_model(fc.spec, "family.gguf"));
    ASSERT_NE(m.model, nullptr);
    // Ten greedy steps past a six-token prompt: the window-4 layers wrap.
    const DecodeComparison c = compare_decode_with_reference(m.model, zero_options(), 10, fc.tolerance);
    std::printf("%s: worst %.3g\n", fc.what.c_str(), c.worst);
    EXPECT_EQ(c.failure, "");
    EXPECT_LE(c.worst, fc.tolerance);
    EXPECT_EQ(c.mismatch, "");
  }
}

// Without the optional tensors: no gate (the output projection reads the
// attention output itself), no router or value-gate bias.
TEST_F(FamilyDecode, K2HorizonWithoutOptionalTensors) {
  TinyModelSpec s = tiny_k2_horizon();
  s.attention_gate = false;
  s.router_bias = false;
  s.value_gate_bias = false;
  s.expert_weights_norm = false;
  s.norm_groups = 0;  // four groups by default
  OwnedModel m(write_tiny_model(s, "k2_plain.gguf"));
  ASSERT_NE(m.model, nullptr);
  const DecodeComparison c = compare_decode_with_reference(m.model, zero_options(), 6, 1e-4);
  EXPECT_EQ(c.failure, "");
  EXPECT_LE(c.worst, 1e-4);
  EXPECT_EQ(c.mismatch, "");
}

}  // namespace
}  // namespace tembrisol::test
