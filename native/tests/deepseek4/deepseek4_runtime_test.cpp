// Creation and release of DeepSeek4 runtimes over tiny models.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "deepseek4/runtime.h"
#include "model/model.h"
#include "support/test_paths.h"
#include "support/tiny_deepseek4.h"
#include "tembrisol.h"

namespace {

using tembrisol::test::TinyDeepseek4Spec;
using tembrisol::test::write_tiny_deepseek4;

// Each test owns its runtime through this holder: model, the runtime pointer, the create status
// and the error text captured right after a failed create.
struct Opened {
  std::unique_ptr<TembrisolV2Model> model;
  Deepseek4Runtime* runtime = nullptr;
  int status = 0;
  std::string error;
  // The destructor body runs before the members are destroyed, so the runtime is freed while the
  // model it was created from is still alive; after a failed create the pointer stays null.
  ~Opened() { tembrisol_v2_deepseek4_runtime_free(runtime); }
};

// Writes a tiny checkpoint from the spec, opens it and creates a runtime for the given context.
// The last error is copied only when creation fails, because a later call may replace it.
std::unique_ptr<Opened> create(const TinyDeepseek4Spec& spec, uint32_t context, const std::string& file) {
  auto o = std::make_unique<Opened>();
  o->model = tembrisol::v2::open_model(write_tiny_deepseek4(spec, file));
  o->status = tembrisol_v2_deepseek4_runtime_create(o->model.get(), context, &o->runtime);
  if (o->status != 0) o->error = tembrisol_v2_last_error();
  return o;
}

TEST(Deepseek4Runtime, CreationBindsEveryLayerKind) {
  TinyDeepseek4Spec spec;
  // Three layers, one per ratio: 0 makes a window-only layer, and 4 and 8 make compressed layers.
  spec.ratios = {0, 4, 8};
  spec.hash_layers = 1;
  spec.copies = 2;
  auto o = create(spec, 128, "kinds.gguf");
  ASSERT_EQ(o->status, 0) << o->error;
  const Deepseek4Runtime& rt = *o->runtime;
  // One runtime layer per entry of spec.ratios.
  ASSERT_EQ(rt.layers.size(), 3u);
  EXPECT_EQ(rt.hidden, 64u);
  EXPECT_EQ(rt.copies, 2u);
  EXPECT_EQ(rt.head_dim, 32u);
  EXPECT_FLOAT_EQ(rt.freq_scale, 0.25f);
  // With freq_scale 0.25 the scale factor is 4, so the expected value is 1 / (0.1 · ln 4 + 1) ≈ 1
  // / 1.1386 ≈ 0.878.
  EXPECT_FLOAT_EQ(rt.yarn_attn_factor, 1.0f / (0.1f * std::log(4.0f) + 1.0f));
  EXPECT_FLOAT_EQ(rt.route_scale, 1.5f);
  EXPECT_EQ(rt.output >= 0 && rt.token_embd >= 0, true);

  // Ratio 0 keeps only a sliding window: window_cache holds window_rows × head_dim = 8 × 32
  // floats. No compressor is bound and no compressed key state is allocated.
  const auto& window = rt.layers[0];
  EXPECT_EQ(window.ratio, 0u);
  EXPECT_EQ(window.window_rows, 8u);
  EXPECT_EQ(window.window_cache.size(), 8u * 32u);
  EXPECT_GE(window.routing_table, 0);  // the hash layer routes by table
  EXPECT_EQ(window.router_bias, -1);
  EXPECT_EQ(window.compressor_kv, -1);
  EXPECT_TRUE(window.kv_state.empty());

  // Layer 1 has ratio 4 and an indexer, and it routes by score, so its router bias is bound
  // instead of a table.
  const auto& overlap = rt.layers[1];
  EXPECT_EQ(overlap.routing_table, -1);
  EXPECT_GE(overlap.router_bias, 0);
  EXPECT_EQ(overlap.state_width, 64u);
  EXPECT_EQ(overlap.state_rows, 8u);
  // Worked bound: a 128-token context at ratio 4 gives 128 / 4 = 32 blocks, plus one, so 33.
  EXPECT_EQ(overlap.max_blocks, 128u / 4 + 1);
  EXPECT_EQ(overlap.indexer_dim, 32u);
  EXPECT_EQ(overlap.indexer_width, 64u);
  EXPECT_EQ(overlap.kv_state.size(), 8u * 64u);
  // Score state starts at negative infinity, so an empty slot never wins a comparison against a
  // real score.
  EXPECT_TRUE(std::isinf(overlap.score_state[0]) && overlap.score_state[0] < 0);
  EXPECT_EQ(overlap.indexer_score_state.size(), 64u * 8u);
  EXPECT_TRUE(overlap.compressed.empty() && overlap.indexer_keys.empty());

  // Ratio 8 without an indexer: 128 / 8 + 1 = 17 blocks, and indexer_proj is unbound (-1).
  const auto& plain = rt.layers[2];
  EXPECT_EQ(plain.state_width, 32u);
  EXPECT_EQ(plain.state_rows, 8u);
  EXPECT_EQ(plain.max_blocks, 128u / 8 + 1);
  EXPECT_EQ(plain.indexer_dim, 0u);
  EXPECT_EQ(plain.indexer_proj, -1);

  // Keys: the window plus the larger block bound (the indexed layer keeps
  // top_k = 2 blocks; the plain one may show all 17).
  EXPECT_EQ(rt.activations.keys.size(), (8u + 17u) * 32u);
  // 33 matches the ratio-4 layer's max_blocks, the larger of the two compressed layers' bounds.
  EXPECT_EQ(rt.activations.block_scores.size(), 33u);
  // Stream buffers are copies × hidden (2 × 64); gates_k is the same two copies × 32.
  EXPECT_EQ(rt.activations.streams.size(), 2u * 64u);
  EXPECT_EQ(rt.activations.gates_k.size(), 2u * 32u);
}

// Checks how the requested context interacts with the spec's window and with the checkpoint's
// stored context length, including refusal at both ends.
TEST(Deepseek4Runtime, ContextAndWindowLimits) {
  TinyDeepseek4Spec spec;
  spec.window = 1000;
  auto wide = create(spec, 200, "wide_window.gguf");
  ASSERT_EQ(wide->status, 0) << wide->error;
  EXPECT_EQ(wide->runtime->layers[0].window_rows, 200u);  // the window is clamped to the context

  spec.window = 0;
  auto none = create(spec, 100, "no_window.gguf");
  ASSERT_EQ(none->status, 0) << none->error;
  // A window of 0 is treated as unbounded, so the window rows take the full context of 100.
  EXPECT_EQ(none->runtime->layers[0].window_rows, 100u);

  // 257 is one past the checkpoint's 256, so creation is refused.
  auto too_long = create(spec, 257, "past_context.gguf");
  EXPECT_EQ(too_long->status, -1);
  EXPECT_EQ(too_long->error,
            "deepseek4 context limit exceeds the checkpoint context length: context 257, the checkpoint's 256");
  // A refused create leaves the out pointer null here, which the Opened destructor then frees.
  EXPECT_EQ(too_long->runtime, nullptr);

  spec.context = 0;  // a checkpoint without a context length accepts any
  auto open = create(spec, 4096, "open_context.gguf");
  EXPECT_EQ(open->status, 0) << open->error;

  // A zero context is refused by the argument check even when the checkpoint sets no limit.
  auto zero = create(spec, 0, "zero_context.gguf");
  EXPECT_EQ(zero->status, -1);
  EXPECT_EQ(zero->error, "model, context limit and output are required: context is 0");
}

// A dflash checkpoint creates successfully but leaves both output and token_embd at -1, unlike the
// deepseek4 case.
TEST(Deepseek4Runtime, DflashBindsNoEmbeddingOrHead) {
  TinyDeepseek4Spec spec;
  spec.architecture = "dflash";
  auto o = create(spec, 64, "dflash.gguf");
  ASSERT_EQ(o->status, 0) << o->error;
  EXPECT_EQ(o->runtime->output, -1);
  EXPECT_EQ(o->runtime->token_embd, -1);
}

TEST(Deepseek4Runtime, RefusedModels) {
  // Starts every case from a two-layer model (window layer 0, ratio-4 layer 1) and applies one
  // change, so each case breaks exactly one thing.
  auto with = [](auto change) {
    TinyDeepseek4Spec spec;
    spec.ratios = {0, 4};
    change(spec);
    return spec;
  };
  struct Case {
    const char* name;
    TinyDeepseek4Spec spec;
    std::string text;
  } cases[] = {
      {"no head", with([](TinyDeepseek4Spec& s) { s.omit = {"output.weight"}; }), "model is missing output.weight"},
      {"no embedding", with([](TinyDeepseek4Spec& s) { s.omit = {"token_embd.weight"}; }),
       "model is missing token_embd.weight"},
      {"no output norm", with([](TinyDeepseek4Spec& s) { s.omit = {"output_norm.weight"}; }),
       "model is missing output_norm.weight"},
      {"layer tensor", with([](TinyDeepseek4Spec& s) { s.omit = {"blk.1.attn_sinks.weight"}; }),
       "deepseek4 layer is missing blk.1.attn_sinks.weight"},
      {"hash layer without table", with([](TinyDeepseek4Spec& s) { s.omit = {"blk.0.ffn_gate_tid2eid.weight"}; }),
       "deepseek4 layer is missing blk.0.ffn_gate_tid2eid.weight"},
      {"score layer without bias", with([](TinyDeepseek4Spec& s) { s.omit = {"blk.1.exp_probs_b.bias"}; }),
       "deepseek4 layer is missing blk.1.exp_probs_b.bias"},
      {"table and bias", with([](TinyDeepseek4Spec& s) { s.hash_layer_bias = true; }),
       "deepseek4 layer 0 must carry either a routing table or a router bias, not both or neither"},
      {"compressor", with([](TinyDeepseek4Spec& s) { s.omit = {"blk.1.attn_compressor_ape.weight"}; }),
       "deepseek4 layer is missing blk.1.attn_compressor_ape.weight"},
      {"indexer", with([](TinyDeepseek4Spec& s) { s.omit = {"blk.1.indexer.proj.weight"}; }),
       "deepseek4 layer is missing blk.1.indexer.proj.weight"},
      {"table type", with([](TinyDeepseek4Spec& s) { s.types = {{"blk.0.ffn_gate_tid2eid.weight", 0}}; }),
       "deepseek4 tensor blk.0.ffn_gate_tid2eid.weight is stored as 0 (F32); it is read only as I32"},
      {"embedding the element reader cannot read",
       with([](TinyDeepseek4Spec& s) { s.types = {{"token_embd.weight", 2}}; }),
       "deepseek4 tensor token_embd.weight is stored as 2 (Q4_0); it is read only as F32, F16, BF16, Q5_0, Q8_0, "
       "Q2_K, Q3_K, Q4_K, Q5_K, Q6_K, IQ2_XXS, IQ2_XS, IQ3_XXS, IQ4_NL, IQ3_S, IQ2_S, IQ4_XS, IQ1_M, NVFP4 or Q2_0"},
      {"no ratios", with([](TinyDeepseek4Spec& s) { s.ratio_key = false; }),
       "compress-ratio array is shorter than the layer count"},
  };
  // Every case rewrites the same file name. A load failure is reported and skipped so that each
  // expected refusal comes from runtime creation, not from opening the model.
  for (Case& c : cases) {
    const std::string path = write_tiny_deepseek4(c.spec, "refused.gguf");
    std::unique_ptr<TembrisolV2Model> model;
    try {
      model = tembrisol::v2::open_model(path);
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
      continue;
    }
    // A non-null sentinel shows whether a failing create writes to out at all.
    Deepseek4Runtime* rt = reinterpret_cast<Deepseek4Runtime*>(0x1);
    EXPECT_EQ(tembrisol_v2_deepseek4_runtime_create(model.get(), 64, &rt), -1) << c.name;
    EXPECT_EQ(std::string(tembrisol_v2_last_error()), c.text) << c.name;
    EXPECT_EQ(rt, reinterpret_cast<Deepseek4Runtime*>(0x1)) << c.name;  // untouched
  }
}

// Every vector the forward reads as f32 words (norms, sinks, hyper-connection
// weights, the router bias, the compressors' position tables, the head's
// weights), stored as another type, is refused by name at creation.
TEST(Deepseek4Runtime, VectorsOfAnotherTypeAreRefusedByName) {
  // Layer 0 is a window layer routed by table, layer 1 a ratio-4 layer with
  // an indexer routed by score. Whether the tensor's rows can be whole Q8_0
  // blocks at all.
  const struct {
    const char* name;
    bool q8;
  } roles[] = {
      {"blk.0.attn_norm.weight", true},
      {"blk.1.attn_q_a_norm.weight", false},
      {"blk.0.attn_kv_a_norm.weight", true},
      {"blk.1.attn_sinks.weight", false},
      {"blk.0.hc_attn_fn.weight", true},
      {"blk.1.hc_attn_scale.weight", false},
      {"blk.0.hc_attn_base.weight", false},
      {"blk.1.hc_ffn_fn.weight", true},
      {"blk.0.hc_ffn_scale.weight", false},
      {"blk.1.hc_ffn_base.weight", false},
      {"blk.1.ffn_norm.weight", true},
      {"blk.1.exp_probs_b.bias", false},
      {"blk.1.attn_compressor_ape.weight", true},
      {"blk.1.attn_compressor_norm.weight", true},
      {"blk.1.indexer_compressor_ape.weight", true},
      {"blk.1.indexer_compressor_norm.weight", true},
      {"output_hc_fn.weight", true},
      {"output_hc_scale.weight", false},
      {"output_hc_base.weight", false},
      {"output_norm.weight", true},
  };
  // Each stored type paired with the text the error message uses for it.
  const struct {
    uint32_t id;
    const char* text;
  } types[] = {{1, "1 (F16)"}, {30, "30 (BF16)"}, {8, "8 (Q8_0)"}};
  TinyDeepseek4Spec base;
  base.ratios = {0, 4};
  // With every vector left as F32 the model creates, so each refusal below comes only from the one
  // retyped tensor.
  ASSERT_EQ(create(base, 64, "stored_f32.gguf")->status, 0);
  // 20 roles × F16 and BF16, plus Q8_0 for the 11 roles whose rows fit whole Q8_0 blocks, gives 51
  // creations. Each must fail and name that tensor.
  for (const auto& role : roles) {
    for (const auto& type : types) {
      if (type.id == 8 && !role.q8) continue;  // no file holds these rows as Q8_0
      TinyDeepseek4Spec spec = base;
      spec.types = {{role.name, type.id}};
      auto o = create(spec, 64, "stored_type.gguf");
      EXPECT_EQ(o->status, -1) << role.name << " as " << type.text;
      EXPECT_EQ(o->error, std::string("deepseek4 tensor ") + role.name + " is stored as " + type.text +
                              "; it is read only as F32");
    }
  }
}

// With a key length of 0 the indexer projection is still bound, but no indexer key state is
// allocated, so that layer keeps no indexer keys.
TEST(Deepseek4Runtime, IndexerKeyLengthZeroBindsButNeverIndexes) {
  TinyDeepseek4Spec spec;
  spec.indexer_dim = 0;
  auto o = create(spec, 64, "no_indexer.gguf");
  ASSERT_EQ(o->status, 0) << o->error;
  EXPECT_GE(o->runtime->layers[1].indexer_proj, 0);
  EXPECT_EQ(o->runtime->layers[1].indexer_dim, 0u);
  EXPECT_TRUE(o->runtime->layers[1].indexer_kv_state.empty());
}

// Covers refusal by architecture name and the null-argument checks.
TEST(Deepseek4Runtime, NonDeepseekModelsAndNullArguments) {
  TinyDeepseek4Spec spec;
  spec.architecture = "qwen3";
  auto o = create(spec, 64, "qwen_named.gguf");
  EXPECT_EQ(o->status, -1);
  EXPECT_EQ(o->error, "not a deepseek4/dflash model: this model's architecture is \"qwen3\"");
  Deepseek4Runtime* rt = nullptr;
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_create(nullptr, 64, &rt), -1);
  EXPECT_EQ(std::string(tembrisol_v2_last_error()), "model, context limit and output are required: the model is null");
  // The qwen3-named model is passed with a null out, and the error names out rather than the
  // architecture, so the argument checks run before the architecture check.
  EXPECT_EQ(tembrisol_v2_deepseek4_runtime_create(o->model.get(), 64, nullptr), -1);
  EXPECT_EQ(std::string(tembrisol_v2_last_error()), "model, context limit and output are required: out is null");
  // Freeing null is exercised directly; the test only requires that the call returns.
  tembrisol_v2_deepseek4_runtime_free(nullptr);
}

}  // namespace
