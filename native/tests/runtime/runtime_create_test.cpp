// Runtime creation: model acceptance, the Qwen binder's plans, option checks
// in their order, the automatic KV cache type, environment knobs and clamps.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/cpu_topology.h"
#include "runtime/binders/binders.h"
#include "runtime/runtime_create.h"
#include "runtime/runtime_test_util.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "support/tiny_gemma4.h"

namespace tembrisol::test {
namespace {

using v2::LayerPlan;

// Looks up a tensor's name from an index held in a plan or in the weights. The index is cast to
// size_t, so callers pass only non-negative indices that the binder filled in, never the -1 of an
// absent role.
std::string tensor_name(const NativeRuntime& rt, int64_t index) {
  return rt.model->tensors[static_cast<size_t>(index)].name;
}

// Keeps the plan's own tensor order, so comparing the whole vector checks both which tensors the
// binder picked and the order it stores them in.
std::vector<std::string> plan_names(const NativeRuntime& rt, const LayerPlan& plan) {
  std::vector<std::string> names;
  for (int64_t index : plan.tensors) names.push_back(tensor_name(rt, index));
  return names;
}

// Takes the suffixes by value and rewrites them in place. For example, the prefix "blk.3." and the
// suffix "attn_q.weight" give "blk.3.attn_q.weight".
std::vector<std::string> prefixed(const std::string& prefix, std::vector<std::string> suffixes) {
  for (std::string& s : suffixes) s = prefix + s;
  return suffixes;
}

// Every test in this fixture runs with backend 1 held open; the comments below treat that as the
// CPU backend. Tests that need backend 0 open their own scope inside the test.
class RuntimeCreate : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

// The tiny dense Qwen3.5 model has three DeltaNet layers (0 to 2) followed by one attention layer
// (3). create_runtime returns an empty string on success, and a null options pointer takes the
// defaults.
TEST_F(RuntimeCreate, DenseQwen35BindsAttentionAndDeltaLayers) {
  OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "dense.gguf"));
  ASSERT_NE(m.model, nullptr);
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  ASSERT_EQ(rt->layers.size(), 4u);
  // Each DeltaNet layer binds the same 14 tensors in the same order, from its attention norm
  // through the SSM tensors to the dense FFN triple.
  for (int n = 0; n < 3; ++n) {
    const LayerPlan& plan = rt->layers[n];
    const std::string p = "blk." + std::to_string(n) + ".";
    EXPECT_FALSE(plan.is_attention);
    EXPECT_TRUE(plan.dense_ffn);
    EXPECT_EQ(plan_names(*rt, plan),
              prefixed(p, {"attn_norm.weight", "attn_qkv.weight", "attn_gate.weight",
                           "ssm_out.weight", "ssm_alpha.weight", "ssm_beta.weight",
                           "ssm_conv1d.weight", "ssm_dt.bias", "ssm_a", "ssm_norm.weight",
                           "post_attention_norm.weight", "ffn_gate.weight", "ffn_up.weight",
                           "ffn_down.weight"}));
    // Geometry is derived only for attention layers, so DeltaNet plans keep head_dim 0.
    EXPECT_EQ(plan.head_dim, 0u);
    // A dense plan leaves all three expert slots at 0, not -1. Only the role table uses -1 for
    // absence.
    EXPECT_EQ(plan.expert_tensors, (std::array<int64_t, 3>{0, 0, 0}));
  }
  const LayerPlan& attention = rt->layers[3];
  EXPECT_TRUE(attention.is_attention);
  EXPECT_EQ(plan_names(*rt, attention),
            prefixed("blk.3.", {"attn_norm.weight", "attn_q.weight", "attn_k.weight",
                                "attn_v.weight", "attn_output.weight", "attn_q_norm.weight",
                                "attn_k_norm.weight", "post_attention_norm.weight",
                                "ffn_gate.weight", "ffn_up.weight", "ffn_down.weight"}));
  // With 2 query heads of 32, the gated query projection needs 2 x 2 x 32 = 128 rows. The single
  // KV head makes this grouped attention. Here 16 of the 32 head dimensions are rotated.
  EXPECT_EQ(attention.head_count, 2u);
  EXPECT_EQ(attention.kv_head_count, 1u);
  EXPECT_EQ(attention.head_dim, 32u);
  EXPECT_EQ(attention.rope_dims, 16u);
  EXPECT_FLOAT_EQ(attention.rope_base, 1e6f);
  EXPECT_EQ(attention.attention_window, 0u);
  // None of the optional role tensors exist in this model, so every role slot of every layer holds
  // the -1 marker.
  for (const LayerPlan& plan : rt->layers) {
    for (int r = 0; r < v2::kLayerRoleCount; ++r) EXPECT_EQ(plan.role_tensors[r], -1);
  }

  // Every tensor of a dense model without a draft block is static.
  uint64_t all = 0;
  // The sum runs over every tensor in the file, including the embedding, the norms and the head,
  // and the total must match static_bytes exactly.
  for (const auto& t : m.model->tensors) all += t.size;
  EXPECT_EQ(rt->weights.static_bytes, all);
  EXPECT_EQ(rt->weights.expert_bytes, 0u);
  EXPECT_EQ(tensor_name(*rt, rt->weights.token_embedding), "token_embd.weight");
  EXPECT_EQ(tensor_name(*rt, rt->weights.final_norm), "output_norm.weight");
  EXPECT_EQ(tensor_name(*rt, rt->weights.lm_head), "output.weight");
  // Layer 0 is a DeltaNet layer: its FFN gate sits at 10 + 1.
  EXPECT_EQ(rt->weights.ffn_width, 128u);
  // attn_qkv's 2 x 32 + 2 x 32 = 128 rows; the dense rule doubles the width.
  EXPECT_EQ(rt->weights.max_matrix_rows, 256u);
  // The head has the tiny writer's default matrix type 0, the same type the embedding has here.
  EXPECT_EQ(rt->weights.lm_head_type, 0u);
  EXPECT_FALSE(rt->draft.present);
}

// In the MoE model, only tensors whose names contain "_exps.weight" count as expert bytes.
// Everything else, the router and shared-expert tensors included, is static.
TEST_F(RuntimeCreate, MoeLayersBindRouterSharedExpertAndExperts) {
  TinyModelSpec spec = tiny_qwen35_moe();
  OwnedModel m(write_tiny_model(spec, "moe.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  uint64_t experts = 0, statics = 0;
  for (const auto& t : m.model->tensors) {
    (t.name.find("_exps.weight") != std::string::npos ? experts : statics) += t.size;
  }
  EXPECT_EQ(rt->weights.expert_bytes, experts);
  EXPECT_EQ(rt->weights.static_bytes, statics);
  const LayerPlan& plan = rt->layers[3];
  EXPECT_FALSE(plan.dense_ffn);
  const std::vector<std::string> names = plan_names(*rt, plan);
  // The first seven names of attention layer 3 are its attention tensors. The FFN part starts at
  // position 7 with the post-attention norm, then comes the router, then the shared expert's gate,
  // up and down, and last its own input gate.
  EXPECT_EQ(std::vector<std::string>(names.begin() + 7, names.end()),
            prefixed("blk.3.", {"post_attention_norm.weight", "ffn_gate_inp.weight",
                                "ffn_gate_shexp.weight", "ffn_up_shexp.weight",
                                "ffn_down_shexp.weight", "ffn_gate_inp_shexp.weight"}));
  EXPECT_EQ(tensor_name(*rt, plan.expert_tensors[0]), "blk.3.ffn_gate_exps.weight");
  EXPECT_EQ(tensor_name(*rt, plan.expert_tensors[1]), "blk.3.ffn_up_exps.weight");
  EXPECT_EQ(tensor_name(*rt, plan.expert_tensors[2]), "blk.3.ffn_down_exps.weight");
  // Without optional scale tensors, the expert gate-scale role stays -1 and the shared gate scale
  // falls back to 1.0.
  EXPECT_EQ(plan.role(v2::LayerRole::ExpertGateScale), -1);
  EXPECT_EQ(plan.shared_gate_scale, 1.0f);
  // The shared expert's gate (position 12 of the DeltaNet layer 0) gives the
  // width; a MoE first layer does not double it.
  EXPECT_EQ(rt->weights.ffn_width, spec.shared_ffn);
  // The MoE model reaches only 128 matrix rows, half of the dense model's 256, because the
  // doubling is tied to a dense first layer.
  EXPECT_EQ(rt->weights.max_matrix_rows, 128u);
}

TEST_F(RuntimeCreate, QuantizedTinyModelsCreate) {
  struct Case {
    uint32_t type;
    uint32_t hidden;
  } cases[] = {{0, 64}, {30, 64}, {8, 64}, {12, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TinyModelSpec spec = tiny_qwen35_moe();
    spec.matrix_type = c.type;
    spec.hidden = c.hidden;
    spec.mtp = true;
    OwnedModel m(write_tiny_model(spec, "typed.gguf"));
    ASSERT_NE(m.model, nullptr);
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
    const auto& embedding = m.model->tensors[static_cast<size_t>(rt->weights.token_embedding)];
    EXPECT_EQ(static_cast<uint32_t>(embedding.type), c.type);
    EXPECT_EQ(rt->weights.lm_head_type, c.type);
    // Layer 0's first expert slot is the gate expert tensor, so its type confirms that the expert
    // matrices were written in the case's type too.
    const auto& gate = m.model->tensors[static_cast<size_t>(rt->layers[0].expert_tensors[0])];
    EXPECT_EQ(static_cast<uint32_t>(gate.type), c.type);
    EXPECT_TRUE(rt->draft.present);
  }
}

// Three scale tensors are added to layer 1: one-element tensors of type 0 for the shared gate and
// shared down, and a four-element expert up scale. The shared scales are read as floats into the
// plan, and the expert scale is bound as a role index.
TEST_F(RuntimeCreate, OptionalExpertScalesFillRolesAndSharedScales) {
  GgufWriter w = tiny_model_writer(tiny_qwen35_moe());
  const float gate_scale = 0.5f, down_scale = 2.0f;
  std::vector<uint8_t> g(4), d(4), e(16);
  // The float's four bytes are copied into the tensor payload, so the binder reads back exactly
  // 0.5 and 2.0.
  std::memcpy(g.data(), &gate_scale, 4);
  std::memcpy(d.data(), &down_scale, 4);
  w.tensor("blk.1.ffn_gate_shexp.scale", {1}, 0, g)
      .tensor("blk.1.ffn_down_shexp.scale", {1}, 0, d)
      .tensor("blk.1.ffn_up_exps.scale", {4}, 0, e);
  const std::string path = temp_dir() + "/moe-scales.gguf";
  w.write(path);
  OwnedModel m(path);
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  const LayerPlan& plan = rt->layers[1];
  EXPECT_EQ(plan.shared_gate_scale, 0.5f);
  // No shared up scale was written, so that one keeps the default 1.0 while its neighbours take
  // the written values.
  EXPECT_EQ(plan.shared_up_scale, 1.0f);
  EXPECT_EQ(plan.shared_down_scale, 2.0f);
  EXPECT_EQ(tensor_name(*rt, plan.role(v2::LayerRole::ExpertUpScale)), "blk.1.ffn_up_exps.scale");
  EXPECT_EQ(plan.role(v2::LayerRole::ExpertGateScale), -1);
  // Scale tensors are looked up, not counted.
  uint64_t experts = 0;
  for (const auto& t : m.model->tensors) {
    if (t.name.find("_exps.weight") != std::string::npos) experts += t.size;
  }
  EXPECT_EQ(rt->weights.expert_bytes, experts);
}

// With mtp on, the tiny writer adds a block blk.4 after the four decoder layers. That block
// becomes the draft plan and does not count as a fifth layer.
TEST_F(RuntimeCreate, DraftBlockBindsIntoDraftBytes) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.mtp = true;
  OwnedModel m(write_tiny_model(spec, "mtp.gguf"));
  OwnedRuntime rt;
  RuntimeOptions o = zero_options();
  o.mtp_drafts = 2;
  // Two MTP drafts are requested; this succeeds because the model carries a draft block.
  ASSERT_EQ(create_runtime(m.model, &o, rt), "");
  EXPECT_EQ(rt->layers.size(), 4u);
  ASSERT_TRUE(rt->draft.present);
  const LayerPlan& d = rt->draft.plan;
  EXPECT_TRUE(d.is_attention);
  EXPECT_EQ(plan_names(*rt, d).front(), "blk.4.attn_norm.weight");
  EXPECT_EQ(d.head_dim, 0u);  // no geometry is derived for the draft block
  EXPECT_EQ(d.rope_base, 0.0f);
  // The draft block's extra tensors, the projection and the shared head norm, are bound by name
  // under blk.4.nextn.
  EXPECT_EQ(tensor_name(*rt, rt->draft.eh_proj), "blk.4.nextn.eh_proj.weight");
  EXPECT_EQ(tensor_name(*rt, rt->draft.output_norm), "blk.4.nextn.shared_head_norm.weight");
  // Every blk.4 tensor counts as draft bytes and every other tensor as static, so the two sums
  // split the file with no overlap.
  uint64_t draft = 0, statics = 0;
  for (const auto& t : m.model->tensors) {
    (t.name.rfind("blk.4.", 0) == 0 ? draft : statics) += t.size;
  }
  EXPECT_EQ(rt->weights.draft_bytes, draft);
  EXPECT_EQ(rt->weights.static_bytes, statics);
}

// When the draft block lacks its shared head norm, the draft output norm reuses the main final
// norm's index instead of refusing.
TEST_F(RuntimeCreate, DraftBlockWithoutSharedHeadNormUsesTheFinalNorm) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.mtp = true;
  spec.mtp_shared_head_norm = false;
  OwnedModel m(write_tiny_model(spec, "mtp-noshared.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  // Comparing indices shows that the same tensor is shared, not copied.
  EXPECT_EQ(rt->draft.output_norm, rt->weights.final_norm);
  uint64_t draft = 0;
  for (const auto& t : m.model->tensors) {
    if (t.name.rfind("blk.4.", 0) == 0) draft += t.size;
  }
  EXPECT_EQ(rt->weights.draft_bytes, draft);
}

// Tied embeddings write no separate head, so the head index equals the embedding index.
// static_bytes equalling the file total shows that the shared tensor is counted once.
TEST_F(RuntimeCreate, TiedHeadIsTheEmbeddingCountedOnce) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.tied_embeddings = true;
  OwnedModel m(write_tiny_model(spec, "tied.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  EXPECT_EQ(rt->weights.lm_head, rt->weights.token_embedding);
  uint64_t all = 0;
  for (const auto& t : m.model->tensors) all += t.size;
  EXPECT_EQ(rt->weights.static_bytes, all);
}

// The tied model has no output.weight, so the binder falls back to the added lm_head.weight. The
// head's type, 30, is then reported instead of the table's type 1.
TEST_F(RuntimeCreate, LmHeadWeightIsTakenWhenOutputIsAbsent) {
  GgufWriter w = tiny_model_writer([] {
    TinyModelSpec s = tiny_qwen35_dense();
    s.tied_embeddings = true;
    s.matrix_type = 1;  // an F16 table
    return s;
  }());
  // 64 x 96 elements at 2 bytes each, zero-filled. Only the shape and type matter to binding.
  std::vector<uint8_t> head(64 * 96 * 2, 0);
  w.tensor("lm_head.weight", {64, 96}, 30, head);  // a BF16 head
  const std::string path = temp_dir() + "/lm-head.gguf";
  w.write(path);
  OwnedModel m(path);
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  EXPECT_EQ(tensor_name(*rt, rt->weights.lm_head), "lm_head.weight");
  EXPECT_EQ(rt->weights.lm_head_type, 30u);
}

TEST_F(RuntimeCreate, RopeDimensionsAndBaseDefault) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.omit_keys = {"rope.dimension_count"};  // the whole head turns
  spec.rope_base = 0.0f;
  OwnedModel m(write_tiny_model(spec, "rope.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  // Without the dimension count, all 32 head dimensions rotate. A stored base of 0 is replaced by
  // 1e6.
  EXPECT_EQ(rt->layers[3].rope_dims, 32u);
  EXPECT_FLOAT_EQ(rt->layers[3].rope_base, 1000000.0f);
}

TEST_F(RuntimeCreate, SlidingWindowMarksGiveLayerWindows) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.layers = {TinyLayer::Attention, TinyLayer::Attention, TinyLayer::Delta, TinyLayer::Attention};
  // With the interval at 0, the layer kinds come from the explicit list, so layer 2 is the
  // DeltaNet layer.
  spec.full_attention_interval = 0;
  spec.sliding_window = 64;
  // The pattern has one flag per layer. A true flag on an attention layer gives it the 64-token
  // window, a false flag leaves 0 (full attention), and layer 2's true flag has no effect because
  // it is DeltaNet.
  spec.window_pattern = {true, false, true, true};
  OwnedModel m(write_tiny_model(spec, "window.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
  EXPECT_EQ(rt->layers[0].attention_window, 64u);
  EXPECT_EQ(rt->layers[1].attention_window, 0u);
  EXPECT_EQ(rt->layers[2].attention_window, 0u);  // DeltaNet layers keep 0
  EXPECT_EQ(rt->layers[3].attention_window, 64u);
}

// Refusals of the model and of the binder, each with its text.
TEST_F(RuntimeCreate, ModelRefusals) {
  struct Case {
    const char* what;
    TinyModelSpec spec;
    std::string text;
  };
  std::vector<Case> cases;
  {
    TinyModelSpec s = tiny_qwen35_dense();
    // Turning the query gate off halves blk.3.attn_q.weight to 64 rows, while the gated layout
    // needs 2 x 2 heads x 32 = 128 rows.
    s.architecture = "qwen3";
    s.query_gate = false;
    cases.push_back({"gateless qwen3", s,
                     "native Qwen attention needs a gated query projection: blk.3.attn_q.weight "
                     "has 64 rows, but query and gate take 2 x head_count x head_dim = 128 (a "
                     "plain Qwen3 attention without the gate cannot run here); the text runtime runs "
                     "Qwen3.5 (gated) models, and this plain Qwen3 file serves as the Z-Image tower's "
                     "caption encoder (tembrisol_v2_diffusion_create)"});
  }
  // Qwen3-VL and Qwen3 MoE text models have the same gateless attention.
  const struct {
    const char* arch;
    const char* use;
  } gateless[] = {
      {"qwen3vl", ", and this Qwen3-VL file serves as the Qwen-Image 2.1 tower's caption encoder "
                  "(tembrisol_v2_diffusion_create)"},
      {"qwen3moe", ""},
  };
  for (const auto& g : gateless) {
    // Only qwen3moe is built from the MoE spec. Its refusal text carries no caption-encoder
    // suffix, because its use string is empty.
    TinyModelSpec s = std::string(g.arch) == "qwen3moe" ? tiny_qwen35_moe() : tiny_qwen35_dense();
    s.architecture = g.arch;
    s.query_gate = false;
    cases.push_back({g.arch, s,
                     std::string("native Qwen attention needs a gated query projection: blk.3.attn_q.weight "
                                 "has 64 rows, but query and gate take 2 x head_count x head_dim = 128 (a "
                                 "plain Qwen3 attention without the gate cannot run here); the text runtime "
                                 "runs Qwen3.5 (gated) models") +
                         g.use});
  }
  {
    TinyModelSpec s = tiny_qwen35_dense();
    s.architecture = "llama";
    // An unknown architecture is refused with the list of supported families and the name read
    // from the file.
    cases.push_back({"llama", s, "native runtime supports Qwen, Gemma 4, Laguna, Muse Glimmer and V2-Avoziri models: this model's architecture is \"llama\""});
  }
  {
    TinyModelSpec s = tiny_qwen35_dense();
    s.architecture = "deepseek4";
    cases.push_back({"deepseek4", s,
                     "native runtime supports Qwen, Gemma 4, Laguna, Muse Glimmer and V2-Avoziri models: this "
                     "model's architecture is \"deepseek4\"; DeepSeek4 models run through "
                     "tembrisol_v2_deepseek4_runtime_create"});
  }
  {
    TinyModelSpec s = tiny_qwen35_moe();
    s.experts_used = 0;  // neither a dense FFN nor a complete expert setup
    cases.push_back({"incomplete", s, "Qwen runtime config is incomplete: neither a dense FFN (blk.0.ffn_gate.weight) nor expert_count and expert_used_count"});
  }
  {
    TinyModelSpec s = tiny_qwen35_moe();
    // Dropping one shared-expert gate in layer 2 gives a refusal that names exactly that tensor.
    s.omit = {"blk.2.ffn_gate_shexp.weight"};
    cases.push_back({"no shared expert", s, "required Qwen tensor is missing: blk.2.ffn_gate_shexp.weight"});
  }
  {
    TinyModelSpec s = tiny_qwen35_dense();
    // The final norm is looked up under three names in turn; the refusal lists all three once none
    // is found.
    s.omit = {"output_norm.weight"};
    cases.push_back({"no final norm", s,
                     "required Qwen model tensor is missing: the model has none of output_norm.weight, "
                     "model.norm.weight, norm.weight"});
  }
  {
    TinyModelSpec s = tiny_qwen35_dense();
    // Flattening attn_k to one dimension of 64 x 32 = 2048 elements leaves no key-row count, so
    // the geometry check reports the shape.
    s.reshape["blk.3.attn_k.weight"] = {64 * 32};
    cases.push_back({"attn_k not a matrix", s,
                     "GGUF attention geometry is incomplete: attention.head_count_kv is zero or "
                     "attn_k is not a matrix: blk.3.attn_k.weight has shape [2048], not a matrix of key rows"});
  }
  {
    TinyModelSpec s = tiny_qwen35_dense();
    // Zero KV heads trips the same geometry refusal, this time naming the GGUF key and the
    // attention layer.
    s.kv_heads = 0;
    cases.push_back({"no kv heads", s,
                     "GGUF attention geometry is incomplete: attention.head_count_kv is zero or "
                     "attn_k is not a matrix: GGUF key qwen35.attention.head_count_kv is 0, so attention "
                     "layer 3 has no key/value heads"});
  }
  {
    TinyModelSpec s = tiny_qwen35_dense();
    // A one-dimensional attn_q of 64 x 128 elements gives the query's own refusal, not the
    // geometry one.
    s.reshape["blk.3.attn_q.weight"] = {64 * 128};
    cases.push_back({"attn_q not a matrix", s,
                     "native Qwen attention query blk.3.attn_q.weight is not a matrix"});
  }
  {
    TinyModelSpec s = tiny_qwen35_dense();
    // The FFN width is read from layer 0's gate rows, so a flat gate is refused with that reason.
    s.reshape["blk.0.ffn_gate.weight"] = {64 * 128};
    cases.push_back({"gate not a matrix", s,
                     "native Qwen FFN gate blk.0.ffn_gate.weight is not a matrix, so the FFN "
                     "width is unknown"});
  }
  {
    TinyModelSpec s = tiny_qwen35_dense();
    // Only for this architecture does the loop add the two hyper_connection keys. The expected
    // refusal then names the absent output_hc_norm.weight tensor.
    s.architecture = "qwen4exp";
    cases.push_back({"qwen4exp without its output mixer", s,
                     "required Qwen tensor is missing: output_hc_norm.weight"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GgufWriter w = tiny_model_writer(c.spec);
    if (c.spec.architecture == "qwen4exp") {
      w.u32("qwen4exp.hyper_connection.count", 2).u32("qwen4exp.hyper_connection.low_rank", 4);
    }
    // Every case rewrites the same path before opening it, so each model reflects only its own
    // case.
    const std::string path = temp_dir() + "/refused.gguf";
    w.write(path);
    OwnedModel m(path);
    ASSERT_NE(m.model, nullptr);
    EXPECT_EQ(create_error(m.model, zero_options()), c.text);
  }
}

// The output pointer is preset to a sentinel so the test can check that a failed create leaves the
// caller's pointer untouched. Each null argument gets its own text, and destroying null must
// simply return.
TEST_F(RuntimeCreate, NullArgumentsAreRefused) {
  NativeRuntime* rt = reinterpret_cast<NativeRuntime*>(0x1);
  EXPECT_EQ(tembrisol_v2_qwen_runtime_create(nullptr, nullptr, &rt), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "model and runtime output are required: the model is null");
  EXPECT_EQ(rt, reinterpret_cast<NativeRuntime*>(0x1));
  OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "null-out.gguf"));
  EXPECT_EQ(tembrisol_v2_qwen_runtime_create(m.model, nullptr, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "model and runtime output are required: out is null");
  tembrisol_v2_qwen_runtime_destroy(nullptr);
}

// Each option outside its range gets its own text; when two are wrong, the
// earlier check reports.
TEST_F(RuntimeCreate, OptionRefusalsInOrder) {
  OwnedModel moe(write_tiny_model(tiny_qwen35_moe(), "options-moe.gguf"));
  ASSERT_NE(moe.model, nullptr);
  using Edit = void (*)(RuntimeOptions&);
  struct Case {
    Edit edit;
    std::string text;
  };
  // The prompt-cache refusal quotes the machine's physical memory in MiB, obtained by shifting the
  // byte count right by 20.
  const std::string prompt_cache = "native Qwen prompt_cache_mib must be -1 (automatic) or a MiB count from 0 to " +
                                   std::to_string(v2::physical_memory() >> 20) + " (the machine's memory): ";
  // The cases are listed in the order the checks run. Several fail only on this MoE model or on
  // the CPU backend: expert_top_k above the trained 2, strict residency, and MTP without a draft
  // block.
  const Case cases[] = {
      {[](RuntimeOptions& o) { o.device = -1; }, "Qwen runtime device must be non-negative: -1"},
      {[](RuntimeOptions& o) { o.moe_device = 3; }, "Qwen runtime MoE device is invalid: 3 (0, 1 or 2)"},
      {[](RuntimeOptions& o) { o.mtp_drafts = 9; }, "native Qwen MTP supports at most 8 drafts: 9"},
      {[](RuntimeOptions& o) { o.expert_top_k = 3; },
       "native Qwen expert_top_k cannot exceed the model's trained expert_used_count: 3 > 2"},
      {[](RuntimeOptions& o) { o.expert_paging = 3; }, "native Qwen expert paging mode is invalid: 3 (0, 1 or 2)"},
      {[](RuntimeOptions& o) { o.expert_top_p = 1.5f; }, "native Qwen expert_top_p must be within [0, 1]: 1.5"},
      {[](RuntimeOptions& o) { o.expert_top_p = -0.1f; }, "native Qwen expert_top_p must be within [0, 1]: -0.1"},
      {[](RuntimeOptions& o) { o.expert_top_p = std::numeric_limits<float>::quiet_NaN(); },
       "native Qwen expert_top_p must be within [0, 1]: nan"},
      {[](RuntimeOptions& o) { o.prefill_cache_seed = 257; },
       "native Qwen prefill_cache_seed supports at most 256 experts per layer: 257"},
      {[](RuntimeOptions& o) { o.cpu_prefetch_auto = 2; }, "native Qwen cpu_prefetch_auto must be boolean: 2"},
      {[](RuntimeOptions& o) { o.cpu_prefetch = 1; o.cpu_prefetch_auto = 1; },
       "native Qwen CPU prefetch modes are mutually exclusive"},
      {[](RuntimeOptions& o) { o.next_layer_prefetch = 65; },
       "native Qwen next-layer prefetch supports at most 64 experts: 65"},
      {[](RuntimeOptions& o) { o.hybrid_prefill_cpu = 2; }, "native Qwen hybrid prefill policy is invalid: hybrid_prefill_cpu is 2 (0 or 1)"},
      {[](RuntimeOptions& o) { o.expert_residency = 2; }, "native Qwen expert residency policy is invalid: expert_residency is 2 (0 or 1)"},
      {[](RuntimeOptions& o) { o.prefill_cache_seed_auto = 2; },
       "native Qwen prefill cache seed auto policy is invalid: prefill_cache_seed_auto is 2 (0 or 1)"},
      {[](RuntimeOptions& o) { o.strict_resident = 2; }, "native Qwen strict resident policy is invalid: strict_resident is 2 (0 or 1)"},
      {[](RuntimeOptions& o) { o.dense_requant = 3; }, "native Qwen dense requant policy is invalid: dense_requant is 3 (0, 1 or 2)"},
      // The CPU backend places experts on the CPU, which strict residency refuses.
      {[](RuntimeOptions& o) { o.strict_resident = 1; },
       "native Qwen strict resident policy requires streamed GPU execution"},
      {[](RuntimeOptions& o) { o.prompt_cache_mib = -2; }, prompt_cache + "-2"},
      // About 2 PiB of host memory for spilled prefixes.
      {[](RuntimeOptions& o) { o.prompt_cache_mib = INT32_MAX; }, prompt_cache + "2147483647"},
      {[](RuntimeOptions& o) { o.cpu_threads = -1; },
       "native Qwen cpu_threads must be 0 (the default team) or a thread count of 1 or more: -1"},
      {[](RuntimeOptions& o) { o.next_layer_prefetch = 8; o.mtp_drafts = 1; },
       "native Qwen next-layer prefetch does not support MTP yet"},
      {[](RuntimeOptions& o) { o.cache_type_k = 7; },
       "native Qwen cache_type_k must be 0 (f32), 1 (f16), 2 (bf16), 3 (q8_0), 4 (turbo3), 5 "
       "(turbo4), or 6 (auto): 7"},
      {[](RuntimeOptions& o) { o.cache_type_v = 7; },
       "native Qwen cache_type_v must be 0 (f32), 1 (f16), 2 (bf16), 3 (q8_0), 4 (turbo3), 5 "
       "(turbo4), or 6 (auto): 7"},
      // One past the largest prompt image; a huge count went on to a memory
      // need that named no option.
      {[](RuntimeOptions& o) { o.image_max_tokens = 1048577; },
       "native Qwen image_max_tokens is 1048577, outside 0..1048576 (the image tokens of the largest image a "
       "prompt admits; 0 reserves no vision workspace and the first image sizes it)"},
      {[](RuntimeOptions& o) { o.mtp_drafts = 1; },
       "native Qwen MTP was requested but the model has no draft block"},
      {[](RuntimeOptions& o) { o.parallel = 2; o.scratch_context = 1000; o.context = 999; },
       "native Qwen scratch context (1000) exceeds the context window (999)"},
      {[](RuntimeOptions& o) { o.scratch_context = 100; },
       "native Qwen scratch context needs --parallel 2 or more; with a single slot there are no "
       "side slots to shrink"},
  };
  // Each case is tried alone and then on top of every later case's edit. For example, moe_device 3
  // still reports even with mtp_drafts 9, top_p NaN and the rest set, which proves each check runs
  // before all later ones.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].text);
    RuntimeOptions o = zero_options();
    cases[i].edit(o);
    EXPECT_EQ(create_error(moe.model, o), cases[i].text);
    // With every later case's fault present as well, this one still reports
    // (its own edit goes last where two cases touch the same field).
    o = zero_options();
    for (size_t j = i + 1; j < std::size(cases); ++j) cases[j].edit(o);
    // Several cases touch the same field (expert_top_p, mtp_drafts, next_layer_prefetch,
    // strict_resident, prompt_cache_mib, scratch_context). Applying this case's edit last makes
    // its own value the one that is checked.
    cases[i].edit(o);
    EXPECT_EQ(create_error(moe.model, o), cases[i].text);
  }
}

// Each value sits on the accepted edge of the range whose outside the previous test refuses: top_p
// 1, top_k equal to the trained 2, seed 256, prefetch 64 and the largest image.
TEST_F(RuntimeCreate, BoundaryOptionsAreAccepted) {
  OwnedModel moe(write_tiny_model(tiny_qwen35_moe(), "accepted-moe.gguf"));
  RuntimeOptions o = zero_options();
  o.expert_top_p = 1.0f;
  o.expert_top_k = 2;
  o.prefill_cache_seed = 256;
  o.next_layer_prefetch = 64;
  o.prompt_cache_mib = 0;
  // Three slots make a scratch context legal, and setting it equal to the 300-token context checks
  // that the bound is inclusive.
  o.parallel = 3;
  o.context = 300;
  o.scratch_context = 300;  // equal to the context is accepted
  o.cache_type_k = 5;
  o.cache_type_v = 3;
  o.image_max_tokens = 1048576;  // the largest prompt image
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(moe.model, &o, rt), "");
  EXPECT_EQ(rt->options.cache_type_k, 5u);
  EXPECT_EQ(rt->options.cache_type_v, 3u);
  // Next-layer prefetch sizes the co-activation table: (layers - 1) x E x E.
  EXPECT_EQ(rt->expert_cache.coactivation.size(), 3u * 4 * 4);
}

// With default options, the context comes from the model's 512. There are four snapshots, one
// slot, and expert placement moved to the CPU, and prefill chunks are 256 rows for a dense FFN and
// 1024 for MoE (checked at the end).
TEST_F(RuntimeCreate, DefaultsAndClamps) {
  OwnedModel dense(write_tiny_model(tiny_qwen35_dense(), "clamps.gguf"));
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(dense.model, nullptr, rt), "");
  EXPECT_EQ(rt->options.context, 512u);  // the model's context length
  EXPECT_EQ(rt->prefill.snapshots.size(), 4u);
  EXPECT_EQ(rt->slots.slot_count, 1u);
  EXPECT_EQ(rt->moe_mode, 1u);  // the CPU backend places experts on the CPU
  EXPECT_EQ(rt->options.moe_device, 1u);
  EXPECT_EQ(rt->options.cache_type_k, 0u);
  EXPECT_EQ(rt->prefill.prefill_rows, 256u);  // a dense FFN
  EXPECT_EQ(rt->host_spill_budget, 0u);
  EXPECT_EQ(rt->lookup.drafts, 0u);
  EXPECT_EQ(rt->lookup.ngram_min, 4u);
  EXPECT_EQ(rt->lookup.ngram_max, 32u);

  struct Case {
    uint32_t parallel, snapshots, slots, kept;
  } cases[] = {{0, 0, 1, 4}, {40, 1000, 16, 256}, {16, 256, 16, 256}, {3, 7, 3, 7}};
  for (const Case& c : cases) {
    RuntimeOptions o = zero_options();
    o.parallel = c.parallel;
    o.snapshots = c.snapshots;
    o.snapshot_interval = 77;
    o.prompt_cache_mib = 5;
    OwnedRuntime r;
    ASSERT_EQ(create_runtime(dense.model, &o, r), "");
    EXPECT_EQ(r->slots.slot_count, c.slots);
    EXPECT_EQ(r->prefill.snapshots.size(), c.kept);
    EXPECT_EQ(r->prefill.snapshot_interval, 77u);
    // An explicit prompt cache is counted in MiB, so 5 becomes 5 << 20 = 5242880 bytes of host
    // spill budget.
    EXPECT_EQ(r->host_spill_budget, 5u << 20);
  }

  // A model without a context length gets 4096 tokens.
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.context = 0;
  OwnedModel no_context(write_tiny_model(spec, "no-context.gguf"));
  OwnedRuntime r;
  ASSERT_EQ(create_runtime(no_context.model, nullptr, r), "");
  EXPECT_EQ(r->options.context, 4096u);
  OwnedModel moe(write_tiny_model(tiny_qwen35_moe(), "rows-moe.gguf"));
  OwnedRuntime m;
  ASSERT_EQ(create_runtime(moe.model, nullptr, m), "");
  EXPECT_EQ(m->prefill.prefill_rows, 1024u);
}

TEST_F(RuntimeCreate, AutomaticHostSpillBudget) {
  // The automatic budget is not proportional. 24 GiB of memory gives 3072 MiB, an eighth, while
  // 100 GiB gives 8192 MiB, less than an eighth, and no memory gives no budget.
  EXPECT_EQ(v2::automatic_host_spill_budget(24ull << 30), 3072ull << 20);
  EXPECT_EQ(v2::automatic_host_spill_budget(100ull << 30), 8192ull << 20);
  EXPECT_EQ(v2::automatic_host_spill_budget(0), 0u);
  // The automatic budget of this machine is printed and kept.
  OwnedModel dense(write_tiny_model(tiny_qwen35_dense(), "spill.gguf"));
  RuntimeOptions o = zero_options();
  // A value of -1 asks for the automatic budget of this machine. The result must be positive and a
  // whole number of MiB.
  o.prompt_cache_mib = -1;
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(dense.model, &o, rt), "");
  EXPECT_GT(rt->host_spill_budget, 0u);
  EXPECT_EQ(rt->host_spill_budget % (1u << 20), 0u);
}

// Type 6 asks the runtime to choose. Only a MoE model with a context above 32768 and a head of 32
// gets type 5; the dense model, exactly 32768 tokens, and heads of 80 or 16 all get type 1.
TEST_F(RuntimeCreate, AutomaticKvCacheType) {
  struct Case {
    const char* what;
    bool moe;
    uint32_t head_dim;
    uint64_t context;
    uint32_t expected;
  } cases[] = {
      {"dense above 32768", false, 32, 65536, 1},
      {"MoE above 32768, power-of-two heads", true, 32, 65536, 5},
      {"MoE at 32768", true, 32, 32768, 1},
      {"MoE with a head of 80", true, 80, 65536, 1},
      {"MoE with a head of 16", true, 16, 65536, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TinyModelSpec spec = c.moe ? tiny_qwen35_moe() : tiny_qwen35_dense();
    spec.head_dim = c.head_dim;
    OwnedModel m(write_tiny_model(spec, "auto-kv.gguf"));
    RuntimeOptions o = zero_options();
    o.context = c.context;
    // Both cache types are set to automatic, so each case checks that K and V resolve alike.
    o.cache_type_k = 6;
    o.cache_type_v = 6;
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, &o, rt), "");
    EXPECT_EQ(rt->options.cache_type_k, c.expected);
    EXPECT_EQ(rt->options.cache_type_v, c.expected);
  }
  // Only the automatic one is resolved.
  OwnedModel m(write_tiny_model(tiny_qwen35_moe(), "auto-kv-one.gguf"));
  RuntimeOptions o = zero_options();
  o.context = 65536;
  o.cache_type_k = 3;
  o.cache_type_v = 6;
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, &o, rt), "");
  EXPECT_EQ(rt->options.cache_type_k, 3u);
  EXPECT_EQ(rt->options.cache_type_v, 5u);
}

TEST_F(RuntimeCreate, EnvironmentKnobs) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.mtp = true;
  OwnedModel m(write_tiny_model(spec, "knobs.gguf"));
  {
    // Lookup drafting via the environment yields to MTP drafting. The notice goes to stderr, the
    // lookup draft count stays 0, and creation still succeeds.
    ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", "3");
    RuntimeOptions o = zero_options();
    o.mtp_drafts = 2;
    OwnedRuntime rt;
    testing::internal::CaptureStderr();
    ASSERT_EQ(create_runtime(m.model, &o, rt), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "[tembrisol] TEMBRISOL_LOOKUP_DRAFTS ignored: the draft block is drafting "
                  "(--mtp-drafts)\n"),
              std::string::npos);
    EXPECT_EQ(rt->lookup.drafts, 0u);
  }
  {
    // Eight lookup drafts is a hard refusal, not a clamp, even with default options.
    ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", "8");
    EXPECT_EQ(create_error(m.model, zero_options()),
              "TEMBRISOL_LOOKUP_DRAFTS supports at most 7 drafts (8 rows keep the dense "
              "projections on the batched matvec)");
  }
  {
    ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", "7");
    // N-gram bounds of 0 are raised to 1, so both the minimum and the maximum become 1.
    ScopedEnv min("TEMBRISOL_LOOKUP_NGRAM_MIN", "0");
    ScopedEnv max("TEMBRISOL_LOOKUP_NGRAM_MAX", "0");
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
    EXPECT_EQ(rt->lookup.drafts, 7u);
    EXPECT_EQ(rt->lookup.ngram_min, 1u);
    EXPECT_EQ(rt->lookup.ngram_max, 1u);
    // Lookup drafting forbids a scratch context and next-layer prefetch.
    RuntimeOptions o = zero_options();
    // Two slots would allow a scratch context, yet lookup drafting, set by the still-open
    // variables, refuses it.
    o.parallel = 2;
    o.scratch_context = 16;
    EXPECT_EQ(create_error(m.model, o),
              "native Qwen scratch context is unavailable under MTP drafting, which runs one slot");
  }
  {
    ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", "2");
    // A maximum of 2 below the default minimum of 4 is raised to meet the minimum, so both bounds
    // end at 4.
    ScopedEnv max("TEMBRISOL_LOOKUP_NGRAM_MAX", "2");
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
    EXPECT_EQ(rt->lookup.ngram_min, 4u);
    EXPECT_EQ(rt->lookup.ngram_max, 4u);
  }
  {
    // Without the drafts variable the n-gram bounds are not read.
    ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", std::nullopt);
    ScopedEnv min("TEMBRISOL_LOOKUP_NGRAM_MIN", "9");
    OwnedRuntime rt;
    ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
    EXPECT_EQ(rt->lookup.ngram_min, 4u);
  }
  // The chunk rows are held to 0..4096; a value that is not a whole number
  // leaves the family's default. Either is named on stderr.
  struct RowsCase {
    const char* value;
    uint32_t rows;
    const char* notice;
  };
  // A value below 0 or above 4096 is clamped with a notice, a value in range is used silently, and
  // text that is not a whole number keeps the dense default of 256 with a notice.
  const RowsCase rows_cases[] = {
      {"-5", 0, "[tembrisol] TEMBRISOL_PREFILL_ROWS=\"-5\" is less than 0; uses 0\n"},
      {"9000", 4096, "[tembrisol] TEMBRISOL_PREFILL_ROWS=\"9000\" is more than 4096; uses 4096\n"},
      {"100", 100, ""},
      {"12x", 256,
       "[tembrisol] TEMBRISOL_PREFILL_ROWS=\"12x\" ignored (want a whole number from 0 to 4096); uses the default "
       "256\n"},
  };
  for (const RowsCase& c : rows_cases) {
    ScopedEnv env("TEMBRISOL_PREFILL_ROWS", c.value);
    OwnedRuntime rt;
    testing::internal::CaptureStderr();
    ASSERT_EQ(create_runtime(m.model, nullptr, rt), "");
    // The whole captured stderr must equal the notice, so the in-range value 100 must print
    // nothing at all.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.notice) << c.value;
    EXPECT_EQ(rt->prefill.prefill_rows, c.rows) << c.value;
  }
}

// The lookup settings belong to creating the runtime: a value that is not a
// whole number within the range refuses creation with the range, instead
// of being read as a number it does not say.
TEST_F(RuntimeCreate, LookupSettingsOutsideTheirRangeRefuseCreation) {
  OwnedModel m(write_tiny_model(tiny_qwen35_dense(), "lookup_knobs.gguf"));
  struct Case {
    const char* drafts;
    const char* ngram_min;
    const char* ngram_max;
    const char* error;
  };
  // Empty, signed negative, trailing-text and over-range values are refused with the range. A
  // twenty-digit draft count instead gets the "at most 7" refusal. Leading whitespace and a plus
  // sign, as in " +3", are accepted, while a trailing space is not.
  const Case cases[] = {
      {"4x", nullptr, nullptr, "TEMBRISOL_LOOKUP_DRAFTS=\"4x\" is not a whole number from 0 to 7"},
      {"abc", nullptr, nullptr, "TEMBRISOL_LOOKUP_DRAFTS=\"abc\" is not a whole number from 0 to 7"},
      {"-1", nullptr, nullptr, "TEMBRISOL_LOOKUP_DRAFTS=\"-1\" is not a whole number from 0 to 7"},
      {"", nullptr, nullptr, "TEMBRISOL_LOOKUP_DRAFTS=\"\" is not a whole number from 0 to 7"},
      {"99999999999999999999", nullptr, nullptr,
       "TEMBRISOL_LOOKUP_DRAFTS supports at most 7 drafts (8 rows keep the dense projections on the batched "
       "matvec)"},
      {"3", "-3", nullptr, "TEMBRISOL_LOOKUP_NGRAM_MIN=\"-3\" is not a whole number from 0 to 4294967295"},
      {"3", "4294967296", nullptr,
       "TEMBRISOL_LOOKUP_NGRAM_MIN=\"4294967296\" is not a whole number from 0 to 4294967295"},
      {"3", nullptr, "-3", "TEMBRISOL_LOOKUP_NGRAM_MAX=\"-3\" is not a whole number from 0 to 4294967295"},
      {"3", nullptr, "32 ", "TEMBRISOL_LOOKUP_NGRAM_MAX=\"32 \" is not a whole number from 0 to 4294967295"},
      {"3", "2", "4294967295", ""},
      {" +3", "8", "16", ""},
  };
  for (const Case& c : cases) {
    // A null field in a case means the variable is unset for that case, not set to an empty
    // string.
    const auto value = [](const char* v) { return v != nullptr ? std::optional<std::string>(v) : std::nullopt; };
    ScopedEnv drafts("TEMBRISOL_LOOKUP_DRAFTS", value(c.drafts));
    ScopedEnv min("TEMBRISOL_LOOKUP_NGRAM_MIN", value(c.ngram_min));
    ScopedEnv max("TEMBRISOL_LOOKUP_NGRAM_MAX", value(c.ngram_max));
    OwnedRuntime rt;
    EXPECT_EQ(create_runtime(m.model, nullptr, rt), c.error) << c.drafts << " " << (c.ngram_min ? c.ngram_min : "-")
                                                             << " " << (c.ngram_max ? c.ngram_max : "-");
    // Only the two accepted cases reach these checks. Both read 3 drafts, and the first character
    // of ngram_max tells them apart: 4294967295 versus 16.
    if (std::string(c.error).empty() && rt.runtime != nullptr) {
      EXPECT_EQ(rt->lookup.drafts, 3u);
      EXPECT_EQ(rt->lookup.ngram_max, c.ngram_max != nullptr && c.ngram_max[0] == '4' ? 4294967295u : 16u);
    }
  }
}

// On backend 0, the requested MoE placement 2 is kept as the mode, not moved to the CPU. Strict
// residency with placement 0 is accepted here, though the CPU backend refused it above.
TEST_F(RuntimeCreate, GpuBackendKeepsTheRequestedPlacement) {
  BackendScope gpu(0);
  OwnedModel moe(write_tiny_model(tiny_qwen35_moe(), "gpu-moe.gguf"));
  RuntimeOptions o = zero_options();
  o.moe_device = 2;
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(moe.model, &o, rt), "");
  EXPECT_EQ(rt->moe_mode, 2u);
  o.moe_device = 0;
  o.strict_resident = 1;
  OwnedRuntime strict;
  EXPECT_EQ(create_runtime(moe.model, &o, strict), "");
}

}  // namespace
}  // namespace tembrisol::test

namespace tembrisol::test {
namespace {

// What the other families cannot do yet is refused at creation, each with
// its own text: drafting by MTP (and on Gemma 4 by prompt lookup, whose
// verification runs the rows forward), Gemma 4's per-layer embeddings,
// shared-KV tail layers, next-layer prefetch and device expert placement.
TEST(RuntimeCreateFamilies, UnbuiltFamilyFeaturesAreRefused) {
  // The non-Qwen families are written as tiny files once and reopened per case. Each case sets
  // moe_device 1 before its edit, so only the edited feature can cause the refusal.
  BackendScope cpu(1);
  const std::string gemma = write_tiny_gemma4(TinyGemma4Spec{}, "refused_gemma4.gguf");
  const std::string laguna = write_tiny_model(tiny_laguna(), "refused_laguna.gguf");
  const std::string muse = write_tiny_model(tiny_muse_glimmer(), "refused_muse.gguf");
  const std::string k2 = write_tiny_model(tiny_k2_horizon(), "refused_k2.gguf");
  // Writes the default tiny Gemma 4 file with one extra key set to 2. This produces the
  // per-layer-embedding and shared-KV variants.
  const auto gemma_with = [](const char* key, const char* file) {
    GgufWriter w = tiny_gemma4_writer(TinyGemma4Spec{});
    w.u32(key, 2);
    const std::string path = temp_dir() + "/" + file;
    w.write(path);
    return path;
  };
  const std::string ple = gemma_with("gemma4.embedding_length_per_layer_input", "refused_gemma4_ple.gguf");
  const std::string shared_kv = gemma_with("gemma4.attention.shared_kv_layers", "refused_gemma4_kv.gguf");
  using Edit = void (*)(RuntimeOptions&);
  const Edit mtp = [](RuntimeOptions& o) { o.mtp_drafts = 2; };
  const Edit none = [](RuntimeOptions&) {};
  struct Case {
    // The path is held by reference; the strings it refers to are locals declared above and
    // outlive the case array.
    const std::string& path;
    Edit edit;
    int backend;
    const char* lookup_drafts;
    const char* text;
  };
  const Case cases[] = {
      {gemma, mtp, 1, nullptr, "native Gemma 4 MTP is not implemented"},
      {laguna, mtp, 1, nullptr, "native Laguna MTP is not implemented"},
      {muse, mtp, 1, nullptr, "native Muse Glimmer MTP is not implemented"},
      {k2, mtp, 1, nullptr, "native V2-Avoziri MTP is not implemented"},
      {ple, none, 1, nullptr, "native Gemma 4 per-layer embeddings are not implemented"},
      {shared_kv, none, 1, nullptr, "native Gemma 4 shared-KV tail layers are not implemented"},
      {gemma, [](RuntimeOptions& o) { o.next_layer_prefetch = 8; }, 1, nullptr,
       "native Gemma 4 next-layer prefetch is not implemented"},
      // The CPU backend moves experts to the CPU itself; a GPU backend keeps
      // the asked placement.
      {gemma, [](RuntimeOptions& o) { o.moe_device = 0; }, 0, nullptr,
       "native Gemma 4 supports --moe-device cpu or hybrid"},
      {gemma, none, 1, "2",
       "native Gemma 4 lookup drafts are not implemented: TEMBRISOL_LOOKUP_DRAFTS verifies drafts in the rows "
       "forward, which does not run Gemma 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The backend is chosen per case. Only the moe_device 0 case runs on backend 0, where the
    // placement is kept and Gemma 4 then refuses it.
    BackendScope backend(c.backend);
    // A null lookup_drafts unsets the variable, so only the last case turns on prompt-lookup
    // drafting.
    ScopedEnv lookup("TEMBRISOL_LOOKUP_DRAFTS",
                     c.lookup_drafts != nullptr ? std::optional<std::string>(c.lookup_drafts) : std::nullopt);
    OwnedModel m(c.path);
    ASSERT_NE(m.model, nullptr) << tembrisol_v2_last_error();
    RuntimeOptions o = zero_options();
    o.moe_device = 1;
    c.edit(o);
    EXPECT_EQ(create_error(m.model, o), c.text);
  }
  // Without them the same models create.
  for (const std::string* path : {&gemma, &laguna, &muse, &k2}) {
    OwnedModel m(*path);
    EXPECT_EQ(create_error(m.model, zero_options()), "(created)") << *path;
  }
}

}  // namespace
}  // namespace tembrisol::test
