// The Laguna, Muse Glimmer and V2-Avoziri binders: tensor order, per-layer
// geometry and rotary settings, roles, counters, and their refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/binders/binders.h"
#include "runtime/runtime_test_util.h"

namespace tembrisol::test {
namespace {

using v2::LayerPlan;
using v2::LayerRole;

// Each index in plan.tensors is taken as a position in the model's tensor list, and the names come
// back in the plan's order, so comparing against a list checks order as well as membership.
std::vector<std::string> plan_names(const NativeRuntime& rt, const LayerPlan& plan) {
  std::vector<std::string> names;
  for (int64_t index : plan.tensors) names.push_back(rt.model->tensors[static_cast<size_t>(index)].name);
  return names;
}

// Takes the suffixes by value and rewrites each in place, so layer 2 with "ffn_up.weight" gives
// "blk.2.ffn_up.weight".
std::vector<std::string> prefixed(int layer, std::vector<std::string> suffixes) {
  for (std::string& s : suffixes) s = "blk." + std::to_string(layer) + "." + s;
  return suffixes;
}

// Linear search that returns the first tensor with this exact name, or -1 when none has it. A
// role() that is absent also reads -1, so comparing a role with the index of a name the file lacks
// passes.
int64_t index_of(const NativeRuntime& rt, const std::string& name) {
  for (size_t i = 0; i < rt.model->tensors.size(); ++i) {
    if (rt.model->tensors[i].name == name) return static_cast<int64_t>(i);
  }
  return -1;
}

// The name must be one the model holds, since index_of's result is used as a position without a
// check.
uint64_t bytes_of(const NativeRuntime& rt, const std::string& name) {
  return rt.model->tensors[static_cast<size_t>(index_of(rt, name))].size;
}

// Every test in the suite holds a BackendScope built with 1 for its whole run.
class FamilyBinders : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

// Layer 0 is windowed with a dense FFN, and layers 1 and 2 are full-attention MoE layers. Each
// plan lists its attention tensors first and its FFN tensors after them.
TEST_F(FamilyBinders, LagunaLayersTakeTheirHeadsRotaryKindAndYarn) {
  OwnedModel m(write_tiny_model(tiny_laguna(), "laguna.gguf"));
  ASSERT_NE(m.model, nullptr);
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  EXPECT_TRUE(rt->family.is_laguna);
  ASSERT_EQ(rt->layers.size(), 3u);
  // Both layer kinds share these nine attention tensors. Dense layers add the three FFN matrices;
  // MoE layers add the router, the shared expert matrices and the router bias. The routed expert
  // tensors stay out of plan.tensors and sit in expert_tensors instead.
  const std::vector<std::string> attention = {"attn_norm.weight",   "attn_q.weight",      "attn_k.weight",
                                              "attn_v.weight",      "attn_output.weight", "attn_q_norm.weight",
                                              "attn_k_norm.weight", "attn_gate.weight",   "ffn_norm.weight"};
  std::vector<std::string> dense = attention;
  dense.insert(dense.end(), {"ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"});
  std::vector<std::string> moe = attention;
  moe.insert(moe.end(), {"ffn_gate_inp.weight", "ffn_gate_shexp.weight", "ffn_up_shexp.weight",
                         "ffn_down_shexp.weight", "exp_probs_b.bias"});
  EXPECT_EQ(plan_names(*rt, rt->layers[0]), prefixed(0, dense));
  EXPECT_EQ(plan_names(*rt, rt->layers[1]), prefixed(1, moe));
  EXPECT_EQ(plan_names(*rt, rt->layers[2]), prefixed(2, moe));

  // Windowed layers: 16 rotary channels at base 10,000, no YaRN. The full
  // layer: its own head count, all 32 channels at 500,000, YaRN factor 4.
  const LayerPlan& windowed = rt->layers[0];
  // A non-zero window marks the windowed layer. The full layer below reads 0.
  EXPECT_EQ(windowed.attention_window, 4u);
  EXPECT_EQ(windowed.head_count, 4u);
  EXPECT_EQ(windowed.kv_head_count, 2u);
  EXPECT_EQ(windowed.head_dim, 32u);
  EXPECT_EQ(windowed.rope_dims, 16u);
  EXPECT_EQ(windowed.rope_base, 10000.0f);
  EXPECT_EQ(windowed.rope_freq_scale, 1.0f);
  EXPECT_EQ(windowed.yarn_ext_factor, 0.0f);
  EXPECT_TRUE(windowed.dense_ffn);
  EXPECT_EQ(windowed.role(LayerRole::RouterBias), -1);

  const LayerPlan& full = rt->layers[1];
  EXPECT_EQ(full.attention_window, 0u);
  EXPECT_EQ(full.head_count, 2u);
  EXPECT_EQ(full.rope_dims, 32u);
  EXPECT_EQ(full.rope_base, 500000.0f);
  // The frequency scale is the inverse of the YaRN factor: 1 / 4 = 0.25. An extension factor of 1
  // marks YaRN as on, against 0 on the windowed layer.
  EXPECT_EQ(full.rope_freq_scale, 0.25f);
  EXPECT_EQ(full.yarn_ext_factor, 1.0f);
  EXPECT_FLOAT_EQ(full.yarn_attn_factor, 1.1f);
  EXPECT_EQ(full.yarn_orig_context, 64u);
  EXPECT_FALSE(full.dense_ffn);
  // Position 13 is the nine attention tensors, then ffn_gate_inp (9), the three shared expert
  // matrices (10 to 12), then exp_probs_b.bias (13).
  EXPECT_EQ(full.role(LayerRole::RouterBias), full.tensors[13]);
  EXPECT_EQ(full.expert_tensors[0], index_of(*rt, "blk.1.ffn_gate_exps.weight"));
  EXPECT_EQ(full.expert_tensors[2], index_of(*rt, "blk.1.ffn_down_exps.weight"));

  // Only layers 1 and 2 hold routed experts, and expert_bytes must be exactly their gate, up and
  // down tensors' sizes added up. Dense layer 0 adds nothing.
  uint64_t experts = 0;
  for (int n = 1; n < 3; ++n) {
    for (const char* e : {"ffn_gate_exps.weight", "ffn_up_exps.weight", "ffn_down_exps.weight"}) {
      experts += bytes_of(*rt, "blk." + std::to_string(n) + "." + e);
    }
  }
  EXPECT_EQ(rt->weights.expert_bytes, experts);
  EXPECT_EQ(rt->weights.ffn_width, 32u);  // expert_feed_forward_length, not the dense width
  EXPECT_GE(rt->weights.max_matrix_rows, 2u * 96u);
}

// With no original context in the file, the YaRN context falls back to the spec's context length.
// A factor of 1 leaves the layer as if YaRN were absent: extension 0, scale 1.
TEST_F(FamilyBinders, LagunaYarnFallsBackToTheContextAndFactorOneLeavesItOff) {
  {
    TinyModelSpec s = tiny_laguna();
    s.yarn_original_context = 0;
    OwnedModel m(write_tiny_model(s, "laguna_ctx.gguf"));
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
    EXPECT_EQ(rt->layers[1].yarn_orig_context, s.context);
  }
  {
    TinyModelSpec s = tiny_laguna();
    s.yarn_factor = 1.0f;
    OwnedModel m(write_tiny_model(s, "laguna_one.gguf"));
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
    EXPECT_EQ(rt->layers[1].yarn_ext_factor, 0.0f);
    EXPECT_EQ(rt->layers[1].rope_freq_scale, 1.0f);
  }
}

// All three layers are dense. Layers 0 and 1 are windowed and rotate all 32 channels, while layer
// 2 has no window and 0 rotary channels. Layer 2's plan also wraps attention and FFN in post
// norms.
TEST_F(FamilyBinders, MuseGlimmerRotatesOnlyWindowedLayers) {
  OwnedModel m(write_tiny_model(tiny_muse_glimmer(), "muse.gguf"));
  ASSERT_NE(m.model, nullptr);
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  EXPECT_TRUE(rt->family.is_muse_glimmer);
  ASSERT_EQ(rt->layers.size(), 3u);
  EXPECT_EQ(plan_names(*rt, rt->layers[2]),
            prefixed(2, {"attn_norm.weight", "attn_q.weight", "attn_k.weight", "attn_v.weight",
                         "attn_output.weight", "attn_q_norm.weight", "attn_k_norm.weight", "attn_gate.weight",
                         "post_attention_norm.weight", "ffn_norm.weight", "ffn_gate.weight", "ffn_up.weight",
                         "ffn_down.weight", "post_ffw_norm.weight"}));
  for (int n = 0; n < 3; ++n) {
    const LayerPlan& plan = rt->layers[n];
    SCOPED_TRACE(n);
    EXPECT_TRUE(plan.dense_ffn);
    EXPECT_EQ(plan.head_dim, 32u);
    EXPECT_EQ(plan.rope_base, 10000.0f);
    EXPECT_EQ(plan.attention_window, n < 2 ? 4u : 0u);
    EXPECT_EQ(plan.rope_dims, n < 2 ? 32u : 0u);
    // A dense layer's expert slots are left as zeros, not the -1 that role() gives for an absent
    // tensor.
    EXPECT_EQ(plan.expert_tensors, (std::array<int64_t, 3>{0, 0, 0}));
  }
  // The dense feed-forward width sets the width, and with no routed experts the expert byte count
  // is 0.
  EXPECT_EQ(rt->weights.ffn_width, 128u);
  EXPECT_EQ(rt->weights.max_matrix_rows, 256u);  // twice feed_forward_length
  EXPECT_EQ(rt->weights.expert_bytes, 0u);
}

// Layer 0 is dense, and layers 1 and 2 are MoE layers that carry value experts, so the runtime
// counts 2 value-expert layers.
TEST_F(FamilyBinders, K2HorizonLeadingDenseLayersMoeAndValueExperts) {
  OwnedModel m(write_tiny_model(tiny_k2_horizon(), "k2.gguf"));
  ASSERT_NE(m.model, nullptr);
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  EXPECT_TRUE(rt->family.is_k2_horizon);
  ASSERT_EQ(rt->layers.size(), 3u);
  EXPECT_EQ(rt->value_experts.layers, 2u);

  const LayerPlan& dense = rt->layers[0];
  EXPECT_TRUE(dense.dense_ffn);
  EXPECT_EQ(plan_names(*rt, dense),
            prefixed(0, {"attn_norm.weight", "attn_q.weight", "attn_k.weight", "attn_v.weight",
                         "attn_output.weight", "post_attention_norm.weight", "ffn_gate.weight", "ffn_up.weight",
                         "ffn_down.weight", "attn_gate.weight"}));
  // The dense layer has no value experts, and its attention gate comes last, at position 9, after
  // the FFN matrices.
  EXPECT_EQ(dense.role(LayerRole::ValueExperts), -1);
  EXPECT_EQ(dense.role(LayerRole::AttnGate), dense.tensors[9]);
  EXPECT_EQ(dense.head_dim, 32u);
  EXPECT_EQ(dense.rope_dims, 16u);
  EXPECT_EQ(dense.rope_base, 10000.0f);

  // The MoE layer is windowed, and its V slot holds no value projection.
  const LayerPlan& mova = rt->layers[1];
  EXPECT_FALSE(mova.dense_ffn);
  EXPECT_EQ(mova.attention_window, 4u);
  EXPECT_EQ(mova.tensors[3], mova.tensors[0]);  // the V position is a placeholder
  std::vector<std::string> names = plan_names(*rt, mova);
  // The placeholder slot repeats attn_norm's index, so its name is replaced before the list is
  // compared.
  names[3] = "blk.1.(placeholder)";
  EXPECT_EQ(names, prefixed(1, {"attn_norm.weight", "attn_q.weight", "attn_k.weight", "(placeholder)",
                                "attn_output.weight", "post_attention_norm.weight", "ffn_gate_inp.weight",
                                "ffn_gate_shexp.weight", "ffn_up_shexp.weight", "ffn_down_shexp.weight",
                                "exp_probs_b.bias", "attn_gate.weight", "attn_v_gate.weight",
                                "attn_v_gate.bias"}));
  // Roles are checked against the tensors found by name rather than by plan position, since the
  // optional tensors shift positions.
  EXPECT_EQ(mova.role(LayerRole::RouterBias), index_of(*rt, "blk.1.exp_probs_b.bias"));
  EXPECT_EQ(mova.role(LayerRole::ValueGate), index_of(*rt, "blk.1.attn_v_gate.weight"));
  EXPECT_EQ(mova.role(LayerRole::ValueGateBias), index_of(*rt, "blk.1.attn_v_gate.bias"));
  EXPECT_EQ(mova.role(LayerRole::ValueExperts), index_of(*rt, "blk.1.attn_v_exps.weight"));

  // The value experts are counted nowhere; everything else of the layers is
  // static except the routed experts.
  uint64_t statics = bytes_of(*rt, "token_embd.weight") + bytes_of(*rt, "output_norm.weight") +
                     bytes_of(*rt, "output.weight");
  uint64_t experts = 0;
  for (const LayerPlan& plan : rt->layers) {
    for (size_t i = 0; i < plan.tensors.size(); ++i) {
      if (i == 3 && plan.role(LayerRole::ValueExperts) >= 0) continue;
      statics += rt->model->tensors[static_cast<size_t>(plan.tensors[i])].size;
    }
    // Only MoE layers add expert tensors. A dense layer's zero slots would otherwise count tensor
    // 0's size.
    if (!plan.dense_ffn) {
      for (int64_t e : plan.expert_tensors) experts += rt->model->tensors[static_cast<size_t>(e)].size;
    }
  }
  EXPECT_EQ(rt->weights.static_bytes, statics);
  EXPECT_EQ(rt->weights.expert_bytes, experts);
  EXPECT_EQ(rt->weights.ffn_width, 32u);
  // 2 x max(expert, shared, dense widths, 128 query values)
  EXPECT_EQ(rt->weights.max_matrix_rows, 256u);
}

// Dropping the attention gate, the router bias and the value gate bias takes layer 2's plan from
// 14 entries to 11, and attn_v_gate.weight becomes its last entry.
TEST_F(FamilyBinders, K2HorizonWithoutOptionalTensors) {
  TinyModelSpec s = tiny_k2_horizon();
  s.attention_gate = false;
  s.router_bias = false;
  s.value_gate_bias = false;
  OwnedModel m(write_tiny_model(s, "k2_plain.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  const LayerPlan& mova = rt->layers[2];
  EXPECT_EQ(mova.role(LayerRole::AttnGate), -1);
  EXPECT_EQ(mova.role(LayerRole::RouterBias), -1);
  EXPECT_EQ(mova.role(LayerRole::ValueGateBias), -1);
  // The three absent roles read -1 rather than holding a placeholder position.
  ASSERT_EQ(mova.tensors.size(), 11u);
  EXPECT_EQ(mova.tensors.back(), index_of(*rt, "blk.2.attn_v_gate.weight"));
}

// Each binder's refusals, with their texts.
TEST_F(FamilyBinders, Refusals) {
  // One refusal: a spec changed from a family's tiny model and the exact text creation must return
  // for it.
  struct Case {
    const char* what;
    TinyModelSpec spec;
    std::string text;
  };
  std::vector<Case> cases;
  {
    TinyModelSpec s = tiny_laguna();
    // reshape writes the named tensor with this shape in place of its own; omit leaves the tensor
    // out of the file.
    s.reshape["blk.1.attn_gate.weight"] = {64, 64};
    cases.push_back({"Laguna per-channel gate", s,
                     "native Laguna supports only the per-head attention gate: blk.1.attn_gate.weight has shape "
                     "[64, 64], but layer 1 has 2 query heads (GGUF key laguna.attention.head_count)"});
  }
  {
    TinyModelSpec s = tiny_laguna();
    // A one-dimensional gate of 64 x 4 = 256 values is refused before any head count is compared.
    s.reshape["blk.0.attn_gate.weight"] = {64 * 4};
    cases.push_back({"Laguna gate vector", s,
                     "native Laguna attention gate blk.0.attn_gate.weight is not a matrix: it needs one row per "
                     "gate value"});
  }
  {
    TinyModelSpec s = tiny_laguna();
    s.omit.insert("blk.2.exp_probs_b.bias");
    cases.push_back({"Laguna router bias", s, "required Qwen tensor is missing: blk.2.exp_probs_b.bias"});
  }
  {
    TinyModelSpec s = tiny_muse_glimmer();
    s.reshape["blk.1.attn_gate.weight"] = {64, 4};
    cases.push_back({"Muse per-head gate", s,
                     "native Muse Glimmer expects a per-channel attention gate: blk.1.attn_gate.weight has shape "
                     "[64, 4], but head_count x head_dim = 4 x 32 (GGUF key muse-glimmer.attention.head_count, GGUF "
                     "key muse-glimmer.attention.key_length)"});
  }
  {
    TinyModelSpec s = tiny_muse_glimmer();
    s.reshape["blk.0.attn_gate.weight"] = {64 * 128};
    cases.push_back({"Muse gate vector", s,
                     "native Muse Glimmer attention gate blk.0.attn_gate.weight is not a matrix: it needs one row "
                     "per gate value"});
  }
  {
    TinyModelSpec s = tiny_muse_glimmer();
    s.omit.insert("blk.2.post_ffw_norm.weight");
    cases.push_back({"Muse post-FFN norm", s, "required Qwen tensor is missing: blk.2.post_ffw_norm.weight"});
  }
  {
    TinyModelSpec s = tiny_k2_horizon();
    s.reshape["blk.0.attn_gate.weight"] = {64, 4};
    cases.push_back({"K2 per-head gate", s,
                     "native V2-Avoziri expects a per-channel attention gate: blk.0.attn_gate.weight has shape "
                     "[64, 4], but head_count x head_dim = 4 x 32 (head_count from GGUF key "
                     "v2-avoziri.attention.head_count, head_dim from blk.0.attn_k.weight)"});
  }
  {
    TinyModelSpec s = tiny_k2_horizon();
    s.reshape["blk.0.attn_gate.weight"] = {64 * 128};
    cases.push_back({"K2 gate vector", s,
                     "native V2-Avoziri attention gate blk.0.attn_gate.weight is not a matrix: it needs one row "
                     "per gate value"});
  }
  {
    TinyModelSpec s = tiny_k2_horizon();
    // The value-expert tensor must match hidden x (kv heads x head_dim) x expert count exactly: 64
    // x (2 x 32) x 4. A count of 3 is refused.
    s.reshape["blk.1.attn_v_exps.weight"] = {64, 64, 3};
    cases.push_back({"K2 value experts count", s,
                     "V2-Avoziri attn_v_exps geometry does not match hidden x kv x value_expert_count: "
                     "blk.1.attn_v_exps.weight has shape [64, 64, 3], but the configuration gives it [64, 64, 4] "
                     "(GGUF key v2-avoziri.embedding_length, head_count_kv x head_dim = 2 x 32, GGUF key "
                     "v2-avoziri.attention.value_expert_count)"});
  }
  {
    TinyModelSpec s = tiny_k2_horizon();
    // A trailing dimension of 1 is refused too, so the rank must match as well as the sizes.
    s.reshape["blk.1.attn_v_exps.weight"] = {64, 64, 4, 1};
    cases.push_back({"K2 value experts rank", s,
                     "V2-Avoziri attn_v_exps geometry does not match hidden x kv x value_expert_count: "
                     "blk.1.attn_v_exps.weight has shape [64, 64, 4, 1], but the configuration gives it [64, 64, 4] "
                     "(GGUF key v2-avoziri.embedding_length, head_count_kv x head_dim = 2 x 32, GGUF key "
                     "v2-avoziri.attention.value_expert_count)"});
  }
  {
    TinyModelSpec s = tiny_k2_horizon();
    s.omit.insert("blk.2.attn_v_gate.weight");
    cases.push_back({"K2 value gate", s, "required Qwen tensor is missing: blk.2.attn_v_gate.weight"});
  }
  {
    TinyModelSpec s = tiny_k2_horizon();
    // Flattening the 64 x 64 key matrix gives the 4096 in the text.
    s.reshape["blk.0.attn_k.weight"] = {64 * 64};
    cases.push_back({"K2 key vector", s,
                     "GGUF attention geometry is incomplete: attention.head_count_kv is zero or attn_k is not a "
                     "matrix: blk.0.attn_k.weight has shape [4096], not a matrix of key rows"});
  }
  // Every case writes the same file name, each one over the last. Each model is opened and checked
  // before the next write, and it is created with zero options.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OwnedModel m(write_tiny_model(c.spec, "refused.gguf"));
    ASSERT_NE(m.model, nullptr);
    EXPECT_EQ(create_error(m.model, zero_options()), c.text);
  }
}

}  // namespace
}  // namespace tembrisol::test
