// The qwen4exp binder on the tiny qwen4exp fixture: globals with the output
// hyper-connection head as the final norm, the per-layer tensor lists and
// role slots (hyper-connections everywhere, indexers on attention layers,
// PLE only on listed layers), QSA ratios only under TEMBRISOL_QSA "1", the
// FFN width, and the refusals for a missing PLE table or tensor.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "model/model.h"
#include "runtime/binders/qwen4exp_binder.h"
#include "runtime/layer_plan.h"
#include "runtime/runtime_test_util.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

// Looked up under shared_dir(); both tests skip when it is absent.
constexpr const char* kFixture = "fixtures/forward/qwen4exp-tiny.gguf";

std::string fixture_path() { return shared_dir() + "/" + kFixture; }

bool have_fixture() { return !shared_dir().empty() && std::ifstream(fixture_path()).good(); }

// Binds a fresh runtime over the model and returns the runtime_error text, or "(bound)" on
// success, so each refusal is one string comparison. Exceptions of other types propagate and fail
// the test.
std::string bind_error(TembrisolV2Model* model) {
  NativeRuntime rt;
  rt.model = model;
  try {
    tv::bind_qwen4exp_plan(rt);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(bound)";
}

int64_t index_of(const TembrisolV2Model& model, const std::string& name) { return tv::find_tensor_index(model, name); }

TEST(Qwen4expBinder, TinyFixtureLayersRolesAndGlobals) {
  if (!have_fixture()) GTEST_SKIP() << shared_fixture_absent(kFixture);
  OwnedModel m(fixture_path());
  ASSERT_NE(m.model, nullptr);
  const TembrisolV2Model& model = *m.model;
  // The whole check runs twice, with TEMBRISOL_QSA unset and set to "1". Only qsa_compress_ratio
  // is expected to differ between the passes.
  for (const char* qsa : {"", "1"}) {
    SCOPED_TRACE(std::string("TEMBRISOL_QSA '") + qsa + "'");
    ScopedEnv env("TEMBRISOL_QSA", qsa[0] ? std::optional<std::string>(qsa) : std::nullopt);
    NativeRuntime rt;
    rt.model = &model;
    tv::bind_qwen4exp_plan(rt);
    EXPECT_EQ(rt.weights.token_embedding, index_of(model, "token_embd.weight"));
    // The output hyper-connection norm serves as the final norm, and hc_output_norm holds the same
    // index.
    EXPECT_EQ(rt.weights.final_norm, index_of(model, "output_hc_norm.weight"));
    EXPECT_EQ(rt.family.hc_output_norm, rt.weights.final_norm);
    EXPECT_EQ(rt.family.hc_output_up, index_of(model, "output_hc_up.weight"));
    EXPECT_EQ(rt.weights.lm_head, index_of(model, "output.weight"));
    EXPECT_EQ(rt.family.ple_token_embedding, index_of(model, "per_layer_token_embd.weight"));
    ASSERT_EQ(rt.layers.size(), 4u);
    for (uint32_t n = 0; n < 4; ++n) {
      SCOPED_TRACE("layer " + std::to_string(n));
      const tv::LayerPlan& p = rt.layers[n];
      // In this fixture, layer 3 is the only attention layer and layer 1 the only PLE layer.
      const bool attention = n == 3, ple = n == 1;
      EXPECT_EQ(p.is_attention, attention ? 1 : 0);
      EXPECT_EQ(p.attention_window, 0u);
      EXPECT_EQ(p.dense_ffn, 0);
      // norm, mixer, six FFN, six hyper-connection, indexers, PLE.
      EXPECT_EQ(p.tensors.size(), 1u + (attention ? 6 : 9) + 6 + 6 + (attention ? 4 : 0) + (ple ? 6 : 0));
      EXPECT_EQ(p.tensors[0], index_of(model, tv::layer_tensor_name(n, "hc_attn_norm.weight")));
      EXPECT_EQ(p.role(tv::LayerRole::HcAttnDown), index_of(model, tv::layer_tensor_name(n, "hc_attn_down.weight")));
      EXPECT_EQ(p.role(tv::LayerRole::HcFfnInject), index_of(model, tv::layer_tensor_name(n, "hc_ffn_inject.weight")));
      // A role a layer does not carry reads as -1.
      EXPECT_EQ(p.role(tv::LayerRole::IndexerKNorm),
                attention ? index_of(model, tv::layer_tensor_name(n, "indexer.k_norm.weight")) : -1);
      EXPECT_EQ(p.role(tv::LayerRole::PleConv), ple ? index_of(model, tv::layer_tensor_name(n, "ple_conv1d.weight")) : -1);
      EXPECT_EQ(p.role(tv::LayerRole::PleNormQuery),
                ple ? index_of(model, tv::layer_tensor_name(n, "ple_norm_query.weight")) : -1);
      EXPECT_EQ(p.role(tv::LayerRole::ExpertGateScale), -1);
      EXPECT_EQ(p.expert_tensors[2], index_of(model, tv::layer_tensor_name(n, "ffn_down_exps.weight")));
      // A compress ratio of 4 appears only on the attention layer, and only when QSA is "1".
      EXPECT_EQ(p.qsa_compress_ratio, attention && qsa[0] == '1' ? 4u : 0u);
      if (attention) {
        EXPECT_EQ(p.head_count, 4u);
        EXPECT_EQ(p.kv_head_count, 2u);
        EXPECT_EQ(p.head_dim, 32u);
      }
    }
    EXPECT_EQ(rt.weights.ffn_width, 16u);
    EXPECT_FALSE(rt.draft.present);
    EXPECT_GT(rt.weights.static_bytes, 0u);
    EXPECT_GT(rt.weights.expert_bytes, 0u);
  }
}

TEST(Qwen4expBinder, Refusals) {
  if (!have_fixture()) GTEST_SKIP() << shared_fixture_absent(kFixture);
  {
    // PLE layers listed, no table.
    OwnedModel m(fixture_path());
    // Renaming hides the tensor from lookup by name while leaving the rest of the fixture intact.
    m.model->tensors[static_cast<size_t>(index_of(*m.model, "per_layer_token_embd.weight"))].name = "renamed";
    EXPECT_EQ(bind_error(m.model), "qwen4exp GGUF names PLE layers but carries no per_layer_token_embd");
    // No PLE layers: no table is needed.
    m.model->config.ple_layers.clear();
    EXPECT_EQ(bind_error(m.model), "(bound)");
  }
  {
    // The indexer of an attention layer is required whatever the QSA switch.
    OwnedModel m(fixture_path());
    m.model->tensors[static_cast<size_t>(index_of(*m.model, "blk.3.indexer.q_norm.weight"))].name = "renamed";
    EXPECT_EQ(bind_error(m.model), "required Qwen tensor is missing: blk.3.indexer.q_norm.weight");
  }
  {
    // A draft block at layer 3 needs its nextn tensors.
    OwnedModel m(fixture_path());
    // Setting mtp_layer asks the binder for a draft block at layer 3, whose nextn tensors the
    // fixture does not name.
    m.model->mtp_layer = 3;
    EXPECT_EQ(bind_error(m.model), "required Qwen tensor is missing: blk.3.nextn.eh_proj.weight");
  }
  {
    OwnedModel m(fixture_path());
    m.model->config.head_count_kv = 0;
    EXPECT_EQ(bind_error(m.model),
              "GGUF attention geometry is incomplete: attention.head_count_kv is zero or attn_k is not a matrix: GGUF "
              "key qwen4exp.attention.head_count_kv is 0, so attention layer 3 has no key/value heads");
    // With block_count also zero, the block-count refusal is the one reported.
    m.model->config.block_count = 0;
    EXPECT_EQ(bind_error(m.model), "GGUF block_count is zero: the checkpoint has no layers to plan");
  }
}

}  // namespace
}  // namespace tembrisol::test
