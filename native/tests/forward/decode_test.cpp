// Single-token decode through the export on tiny models, held against the
// plain reference forward: every KV cache type with F32 and Q8_0 weights, Q8
// activations, a sliding-window layer run well past its ring, ties, and the
// refusals and failures that must leave the sequence sound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "forward/decode_test_util.h"
#include "model/model.h"
#include "runtime/layer_plan.h"
#include "runtime/runtime_release.h"
#include "support/forward_cases.h"
#include "support/reference_forward.h"
#include "support/scoped_env.h"
#include "support/test_paths.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

const std::vector<uint32_t>& kPrompt = kDecodePrompt;

RuntimeOptions options_with_cache(uint32_t k, uint32_t v) {
  RuntimeOptions o = zero_options();
  o.cache_type_k = k;
  o.cache_type_v = v;
  return o;
}

// The store kernels of a cache type exist in this build's kernel table.
bool cache_kernels_present(uint32_t type) {
  static const char* const kStores[] = {"kv_store_f32", "kv_store_f16", "kv_store_bf16", "kv_store_q8",
                                        "kv_store_turbo3_k", "kv_store_turbo4_k"};
  compile_cpu_kernels();
  return tembrisol_gpu_kernel_available(kStores[type]) != 0;
}

class DecodeTiny : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

TEST_F(DecodeTiny, EveryCacheTypeWithF32AndQ8Weights) {
  // Logit differences by cache type: f32 holds the keys and values exactly
  // (what remains is summation order, about 1e-6), the 16-bit and 8-bit codes
  // round them (measured 1.6e-4, 1.6e-3 and 4.7e-3); the turbo codes keep 3
  // or 4 bits per rotated value.
  const struct {
    uint32_t type;
    double tolerance;
  } caches[] = {{0, 5e-5}, {1, 1e-3}, {2, 8e-3}, {3, 2e-2}, {4, 0.3}, {5, 0.15}};
  for (uint32_t weights : {0u, 8u}) {
    TinyModelSpec spec = tiny_qwen35_dense();
    spec.matrix_type = weights;
    OwnedModel m(write_tiny_model(spec, "cache_types.gguf"));
    for (const auto& cache : caches) {
      SCOPED_TRACE("weights " + std::to_string(weights) + ", cache " + std::to_string(cache.type));
      if (!cache_kernels_present(cache.type)) {
        std::printf("cache type %u skipped: its store kernels are not in this build\n", cache.type);
        continue;
      }
      const DecodeComparison c = compare_decode_with_reference(m.model, options_with_cache(cache.type, cache.type), 10,
                                                  cache.tolerance);
      std::printf("weights %u cache %u: worst %.3g\n", weights, cache.type, c.worst);
      EXPECT_EQ(c.failure, "");
      EXPECT_LE(c.worst, cache.tolerance);
      EXPECT_EQ(c.mismatch, "");
    }
  }
}


// A hidden width of 256 puts the projections of the block inputs on Q8
// activations (one f16 scale per 32 values), the narrower inputs on floats.
TEST_F(DecodeTiny, Q8ActivationsOnWholeSuperBlocks) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.hidden = 256;
  spec.matrix_type = 8;
  OwnedModel m(write_tiny_model(spec, "q8_activations.gguf"));
  const DecodeComparison c = compare_decode_with_reference(m.model, zero_options(), 10, 0.06);
  std::printf("q8 activations: worst %.3g\n", c.worst);
  EXPECT_EQ(c.failure, "");
  EXPECT_LE(c.worst, 0.06);  // measured 0.035
  EXPECT_GT(c.worst, 1e-4);  // the rounding of the activations shows
  EXPECT_EQ(c.mismatch, "");
}

// No decode kernel reads IQ4_NL: prepare turns the static matrices into Q8_0
// once, and routed experts run on the host's IQ4_NL rows.
TEST_F(DecodeTiny, Iq4nlWeightsDecodeThroughTheirQ8_0Form) {
  for (const bool moe : {false, true}) {
    SCOPED_TRACE(moe ? "moe" : "dense");
    TinyModelSpec spec = moe ? tiny_qwen35_moe() : tiny_qwen35_dense();
    spec.hidden = 256;
    spec.matrix_type = 20;
    OwnedModel m(write_tiny_model(spec, moe ? "iq4nl_moe.gguf" : "iq4nl.gguf"));
    const DecodeComparison c = compare_decode_with_reference(m.model, zero_options(), 10, 0.06);
    std::printf("iq4_nl %s: worst %.3g\n", moe ? "moe" : "dense", c.worst);
    EXPECT_EQ(c.failure, "");
    EXPECT_LE(c.worst, 0.06);  // measured 0.026 to 0.032: Q8_0 and Q8 activations round
    EXPECT_EQ(c.mismatch, "");
  }
}

// A windowed layer keeps a ring of its window plus the prefill rows (at least
// 9); 30 tokens wrap it twice while the full layer beside it keeps every
// token.
TEST_F(DecodeTiny, SlidingWindowLayerPastItsRing) {
  ScopedEnv rows("TEMBRISOL_PREFILL_ROWS", std::string("1"));
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.layers = {TinyLayer::Attention, TinyLayer::Delta, TinyLayer::Attention};
  spec.full_attention_interval = 0;
  spec.sliding_window = 3;
  spec.window_pattern = {true, false, false};
  spec.matrix_type = 8;
  OwnedModel m(write_tiny_model(spec, "ring.gguf"));
  for (uint32_t cache : {0u, 3u}) {
    SCOPED_TRACE("cache " + std::to_string(cache));
    {
      DecodeRun probe(m.model, options_with_cache(cache, cache));
      ASSERT_EQ(probe.error(), "");
      EXPECT_EQ(probe.runtime().layers[0].kv_capacity, 12u);
      EXPECT_EQ(probe.runtime().layers[2].kv_capacity, spec.context);
    }
    const double tolerance = cache == 0 ? 5e-5 : 3e-2;
    const DecodeComparison c = compare_decode_with_reference(m.model, options_with_cache(cache, cache), 24, tolerance);
    std::printf("ring cache %u: worst %.3g\n", cache, c.worst);
    EXPECT_EQ(c.failure, "");
    EXPECT_LE(c.worst, tolerance);
    EXPECT_EQ(c.mismatch, "");
  }
}

// Head widths that take the other decode attention paths: fused per-head
// tiles at 128 and 256, and grouped-query rows at 256 with groups of 4.
TEST_F(DecodeTiny, TiledAttentionPaths) {
  const struct {
    uint32_t head_dim, heads, kv_heads, cache;
    const char* path;  // the diagnostic line's text, when it names a kernel
  } cases[] = {
      {128, 2, 1, 1, nullptr},
      {256, 4, 1, 1, "kv_attention_gqa_rows_f16_256_s4_t256"},
      {256, 2, 1, 3, nullptr},
      {256, 4, 1, 3, "kv_attention_gqa_rows_q8_256_s4_t256"},
  };
  ScopedEnv diag("TEMBRISOL_ATTENTION_DIAG", std::string("1"));
  for (const auto& k : cases) {
    SCOPED_TRACE("head width " + std::to_string(k.head_dim) + ", heads " + std::to_string(k.heads) + ", cache " +
                 std::to_string(k.cache));
    TinyModelSpec spec = tiny_qwen35_dense();
    spec.layers = {TinyLayer::Delta, TinyLayer::Attention};
    spec.full_attention_interval = 2;
    spec.head_dim = k.head_dim;
    spec.heads = k.heads;
    spec.kv_heads = k.kv_heads;
    spec.matrix_type = 8;
    OwnedModel m(write_tiny_model(spec, "paths.gguf"));
    testing::internal::CaptureStderr();
    const DecodeComparison c = compare_decode_with_reference(m.model, options_with_cache(k.cache, k.cache), 10, 2e-2);
    const std::string lines = testing::internal::GetCapturedStderr();
    std::printf("head %u heads %u cache %u: worst %.3g\n", k.head_dim, k.heads, k.cache, c.worst);
    EXPECT_EQ(c.failure, "");
    EXPECT_LE(c.worst, 2e-2);
    EXPECT_EQ(c.mismatch, "");
    if (k.path != nullptr) {
      EXPECT_NE(lines.find(std::string("[attention] decode path: ") + k.path), std::string::npos) << lines;
    }
  }
}

// Rows of the LM head that are equal give exactly equal logits: the lowest
// id among the largest wins.
TEST_F(DecodeTiny, EqualLogitsGiveTheLowerId) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.matrix_type = 8;
  spec.omit = {"output.weight"};
  GgufWriter w = tiny_model_writer(spec);
  std::vector<float> head(static_cast<size_t>(spec.hidden) * spec.vocab);
  for (uint32_t r = 0; r < spec.vocab; ++r) {
    for (uint32_t c = 0; c < spec.hidden; ++c) {
      const float v = 0.05f * static_cast<float>((c * 7 + 3) % 11) - 0.25f;
      // Rows 9 and 40 hold v, every other row -v / 2: whatever the hidden
      // state, two rows or all the others tie at the top.
      head[static_cast<size_t>(r) * spec.hidden + c] = (r == 9 || r == 40) ? v : -0.5f * v;
    }
  }
  std::vector<uint8_t> bytes(head.size() * sizeof(float));
  std::memcpy(bytes.data(), head.data(), bytes.size());
  w.tensor("output.weight", {spec.hidden, spec.vocab}, 0, bytes);
  const std::string path = temp_dir() + "/ties.gguf";
  w.write(path);
  OwnedModel m(path);
  DecodeRun run(m.model, zero_options());
  ASSERT_EQ(run.error(), "");
  std::vector<uint32_t> seen;
  for (uint32_t token : kPrompt) {
    int next = -1;
    ASSERT_EQ(run.decode(static_cast<int>(token), &next), "");
    const std::vector<float> logits = run.logits();
    const float top = *std::max_element(logits.begin(), logits.end());
    EXPECT_GE(std::count(logits.begin(), logits.end(), top), 2);
    EXPECT_EQ(static_cast<uint32_t>(next), greedy_token(logits));
    seen.push_back(static_cast<uint32_t>(next));
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), 9u), seen.end()) << "the pair never won; pick other values";
}

// Refusals before any device work leave the sequence where it was: the next
// tokens continue exactly as if the refused call had not been made.
TEST_F(DecodeTiny, RefusalsLeaveThePositionAndTheSequence) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.matrix_type = 8;
  OwnedModel m(write_tiny_model(spec, "refusals.gguf"));
  RuntimeOptions options = zero_options();
  options.context = 8;
  options.context_explicit = 1;
  DecodeRun run(m.model, options);
  ASSERT_EQ(run.error(), "");
  const ReferenceModel weights = load_reference_model(*m.model);
  ReferenceForward reference(weights);
  int next = -1;
  EXPECT_EQ(run.decode(-1, nullptr), "invalid native Qwen decode arguments: next_token is null");
  EXPECT_EQ(tembrisol_v2_qwen_runtime_decode(nullptr, 1, &next), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid native Qwen decode arguments: the runtime is null");
  for (size_t i = 0; i < 8; ++i) {
    if (i == 3) {
      for (int bad : {static_cast<int>(spec.vocab), -1}) {
        EXPECT_EQ(run.decode(bad, &next), "native Qwen input token is out of range: token " +
                                              std::to_string(static_cast<uint32_t>(bad)) +
                                              " is not below the vocabulary size 96");
        EXPECT_EQ(run.position(), 3u);
      }
      run.runtime().phase.cancelled = 1;
      EXPECT_EQ(run.decode(1, &next), "native Qwen runtime is cancelled");
      run.runtime().phase.cancelled = 0;
      EXPECT_EQ(run.position(), 3u);
    }
    const uint32_t token = kPrompt[i % kPrompt.size()];
    ASSERT_EQ(run.decode(static_cast<int>(token), &next), "");
    EXPECT_LE(max_difference(run.logits(), reference.step(token)), 1e-4) << "token " << i;
  }
  EXPECT_EQ(run.decode(1, &next), "native Qwen context limit exceeded: 8 tokens cached, context 8");
  EXPECT_EQ(run.position(), 8u);
  EXPECT_EQ(run.runtime().sequence.slot_tokens.size(), 8u);

  OwnedRuntime unprepared;
  ASSERT_EQ(create_runtime(m.model, &options, unprepared), "");
  EXPECT_EQ(tembrisol_v2_qwen_runtime_decode(unprepared.runtime, 1, &next), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "native Qwen runtime is not prepared for decode");
}

// Release gives the state blocks back: a runtime prepared again starts an
// empty sequence, as a fresh one does.
TEST_F(DecodeTiny, PreparedAgainAfterReleaseStartsEmpty) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.matrix_type = 8;
  OwnedModel m(write_tiny_model(spec, "again.gguf"));
  DecodeRun run(m.model, zero_options());
  ASSERT_EQ(run.error(), "");
  int next = -1;
  for (uint32_t token : {5u, 6u, 7u}) ASSERT_EQ(run.decode(static_cast<int>(token), &next), "");
  tv::release_native_runtime(run.runtime());
  EXPECT_EQ(run.position(), 0u);
  EXPECT_EQ(run.runtime().decode_outputs.final_hidden, nullptr);
  ASSERT_EQ(tembrisol_v2_qwen_runtime_prepare(&run.runtime()), 0) << tembrisol_v2_last_error();
  const ReferenceModel weights = load_reference_model(*m.model);
  ReferenceForward reference(weights);
  ASSERT_EQ(run.decode(5, &next), "");
  EXPECT_LE(max_difference(run.logits(), reference.step(5)), 5e-5);
}

// A failure after this token's recurrent state was written: a model with
// DeltaNet layers loses its live sequence (and its state is zeroed), so the
// next token starts a fresh sequence; a model of attention layers only keeps
// its position, and its next token overwrites the half-written cache row.
TEST_F(DecodeTiny, FailureInsideATokenLeavesNoAdvancedState) {
  for (bool recurrent : {true, false}) {
    SCOPED_TRACE(recurrent ? "DeltaNet model" : "attention model");
    TinyModelSpec spec = tiny_qwen35_dense();
    if (!recurrent) {
      spec.layers = {TinyLayer::Attention, TinyLayer::Attention};
      spec.full_attention_interval = 1;
    }
    spec.matrix_type = 8;
    OwnedModel m(write_tiny_model(spec, recurrent ? "fail_delta.gguf" : "fail_attention.gguf"));
    DecodeRun run(m.model, zero_options());
    ASSERT_EQ(run.error(), "");
    NativeRuntime& rt = run.runtime();
    const ReferenceModel weights = load_reference_model(*m.model);
    ReferenceForward reference(weights);
    int next = -1;
    for (size_t i = 0; i < 3; ++i) {
      ASSERT_EQ(run.decode(static_cast<int>(kPrompt[i]), &next), "");
      reference.step(kPrompt[i]);
    }
    // The last layer's output projection turns into a type no kernel
    // serves, so the token fails after every earlier layer ran.
    const std::string name = "blk." + std::to_string(spec.layers.size() - 1) + ".attn_output.weight";
    const size_t index = static_cast<size_t>(tv::find_tensor_index(*m.model, name));
    const int32_t stored = rt.weights.type_overrides.at(index);
    rt.weights.type_overrides[index] = static_cast<int32_t>(tv::GgmlType::MXFP4);
    EXPECT_EQ(run.decode(static_cast<int>(kPrompt[3]), &next), "native Qwen dense projection type is unsupported: 39 (MXFP4)");
    rt.weights.type_overrides[index] = stored;
    if (recurrent) {
      EXPECT_EQ(run.position(), 0u);
      EXPECT_TRUE(rt.sequence.slot_tokens.empty());
      const uint8_t* state = static_cast<const uint8_t*>(rt.slots.slot_state);
      EXPECT_EQ(std::count(state, state + rt.slots.slot_state_bytes, 0), static_cast<long>(rt.slots.slot_state_bytes));
      reference.reset();
      ASSERT_EQ(run.decode(static_cast<int>(kPrompt[3]), &next), "");
      EXPECT_LE(max_difference(run.logits(), reference.step(kPrompt[3])), 1e-4);
    } else {
      EXPECT_EQ(run.position(), 3u);
      ASSERT_EQ(run.decode(static_cast<int>(kPrompt[3]), &next), "");
      EXPECT_LE(max_difference(run.logits(), reference.step(kPrompt[3])), 1e-4);
    }
  }
}

}  // namespace
}  // namespace tembrisol::test
