// Gemma 4 runtimes on the CPU backend: the binder's plans, the decode step
// against the reference forward, the CPU experts' token and rows forms, the
// prefill rows against decoding alone, the wide-head chunk attention, and
// the shared Gemma 4 fixtures' quick cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "gemma/gemma4_test_util.h"
#include "reference/forward_fixtures.h"
#include "runtime/forward/gemma4_decode.h"
#include "support/scoped_env.h"
#include "support/tiny_gemma4.h"

namespace tembrisol::test {
namespace {

class Gemma4Runtime : public testing::Test {
 protected:
  BackendScope cpu_{1};
  // The tests' models are written once each; no expert history beside them.
  ScopedEnv no_history_{"TEMBRISOL_EXPERT_HISTORY", std::string("off")};
};

const std::vector<uint32_t> kPrompt = {3, 17, 42, 5, 88, 61, 9, 33, 70, 2, 14, 95, 27, 50, 11, 64, 38, 80, 7, 23};

TEST_F(Gemma4Runtime, BinderFollowsEachLayerKind) {
  const TinyGemma4Spec spec;
  OwnedModel m(write_tiny_gemma4(spec, "gemma4_bind.gguf"));
  ASSERT_NE(m.model, nullptr);
  const RuntimeOptions options = GemmaRun::options(0, 0);
  OwnedRuntime rt;
  ASSERT_EQ(create_runtime(m.model, &options, rt), "");
  const auto& w = rt->weights;
  EXPECT_TRUE(rt->family.is_gemma4);
  EXPECT_EQ(w.lm_head, w.token_embedding);
  EXPECT_GE(w.rope_freqs, 0);
  EXPECT_EQ(w.ffn_width, spec.expert_ffn);
  ASSERT_EQ(rt->layers.size(), spec.windowed.size());
  for (size_t n = 0; n < spec.windowed.size(); ++n) {
    const auto& plan = rt->layers[n];
    ASSERT_EQ(plan.tensors.size(), 19u) << n;
    if (spec.windowed[n]) {
      EXPECT_EQ(plan.attention_window, spec.sliding_window);
      EXPECT_EQ(plan.head_dim, spec.swa_head_dim);
      EXPECT_EQ(plan.kv_head_count, spec.swa_kv_heads);
      EXPECT_EQ(plan.rope_base, spec.swa_rope_base);
      EXPECT_NE(plan.tensors[3], plan.tensors[2]);
    } else {
      EXPECT_EQ(plan.attention_window, 0u);
      EXPECT_EQ(plan.head_dim, spec.head_dim);
      EXPECT_EQ(plan.kv_head_count, spec.kv_heads);
      EXPECT_EQ(plan.rope_dims, spec.rope_dims);
      EXPECT_EQ(plan.tensors[3], plan.tensors[2]) << "values are read through the key projection";
    }
    EXPECT_NE(plan.expert_tensors[0], 0);
  }

  // A V projection on the global layers adds exactly its bytes: the shared
  // K projection was counted once.
  TinyGemma4Spec with_v = spec;
  with_v.global_values = true;
  OwnedModel mv(write_tiny_gemma4(with_v, "gemma4_bind_v.gguf"));
  OwnedRuntime rv;
  ASSERT_EQ(create_runtime(mv.model, &options, rv), "");
  uint64_t v_bytes = 0;
  for (size_t n = 0; n < spec.windowed.size(); ++n) {
    if (!spec.windowed[n]) v_bytes += mv.model->tensors.at(static_cast<size_t>(rv->layers[n].tensors[3])).size;
  }
  EXPECT_GT(v_bytes, 0u);
  EXPECT_EQ(rv->weights.static_bytes, w.static_bytes + v_bytes);
}

TEST_F(Gemma4Runtime, BinderRefusesALayerWithoutExperts) {
  TinyGemma4Spec spec;
  spec.omit = {"blk.1.ffn_gate_up_exps.weight"};
  OwnedModel m(write_tiny_gemma4(spec, "gemma4_no_experts.gguf"));
  ASSERT_NE(m.model, nullptr);
  EXPECT_EQ(create_error(m.model, GemmaRun::options(0, 0)),
            "required Qwen tensor is missing: blk.1.ffn_gate_up_exps.weight");
}

// The prompt token by token, then greedy steps: every step's logits against
// the reference, and the decode's token where the reference's lead is clear.
TEST_F(Gemma4Runtime, DecodeFollowsTheReference) {
  const TinyGemma4Spec spec;
  OwnedModel m(write_tiny_gemma4(spec, "gemma4_decode.gguf"));
  ASSERT_NE(m.model, nullptr);
  const ReferenceModel weights = load_reference_model(*m.model);
  const double tolerance = gemma_tolerance(false);
  for (uint32_t cache : {0u, 1u}) {
    SCOPED_TRACE("cache type " + std::to_string(cache));
    GemmaRun run(m.model, cache, cache);
    ASSERT_EQ(run.error(), "");
    ReferenceForward reference(weights);
    const double cache_tolerance = cache == 0 ? tolerance : tolerance + 0.02;
    uint32_t token = kPrompt[0];
    for (size_t step = 0; step < kPrompt.size() + 8; ++step) {
      if (step < kPrompt.size()) token = kPrompt[step];
      int next = -1;
      const std::vector<float> got = run.step(token, &next);
      const std::vector<float> want = reference.step(token);
      EXPECT_EQ(check_all_logits(got, want, cache_tolerance), "") << "step " << step;
      const uint32_t best = greedy_token(want);
      float runner_up = -INFINITY;
      for (size_t i = 0; i < want.size(); ++i) {
        if (i != best) runner_up = std::max(runner_up, want[i]);
      }
      if (want[best] - runner_up > 2 * cache_tolerance) {
        EXPECT_EQ(static_cast<uint32_t>(next), best) << step;
      }
      token = static_cast<uint32_t>(next);
    }
    EXPECT_EQ(run.runtime().sequence.cached_tokens, kPrompt.size() + 8);
  }
}

// The token and rows forms of the CPU experts give the same floats, and an
// id outside the layer contributes nothing.
TEST_F(Gemma4Runtime, CpuExpertsTokenAndRowsAgree) {
  const TinyGemma4Spec spec;
  OwnedModel m(write_tiny_gemma4(spec, "gemma4_experts.gguf"));
  ASSERT_NE(m.model, nullptr);
  GemmaRun run(m.model, 0, 0);
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.runtime();
  const int32_t H = static_cast<int32_t>(spec.hidden), W = static_cast<int32_t>(spec.expert_ffn);
  const int32_t E = static_cast<int32_t>(spec.experts), K = static_cast<int32_t>(spec.experts_used);
  const int32_t rows = 4;
  // Row 2 repeats an expert at both ranks; row 3 has ids outside the layer.
  const std::vector<int32_t> ids = {0, 3, 2, 1, 1, 1, E, -1};
  const std::vector<float> weights = {0.7f, 0.3f, 0.55f, 0.45f, 0.5f, 0.5f, 0.6f, 0.4f};
  std::vector<float> input(static_cast<size_t>(rows) * H);
  for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * static_cast<float>(i)) * 1.5f;
  std::vector<float> batched(input.size(), -1.0f);
  const v2::LayerPlan& plan = rt.layers[1];
  v2::gemma4_cpu_moe_rows(rt, plan, rows, ids.data(), weights.data(), input.data(), batched.data());
  std::vector<float> scratch(static_cast<size_t>(K) * W), single(H);
  // The rows GEMM (8-row interleaved weights) sums its integer blocks in its
  // own order: equal to rounding only.
  const bool gemm = env_is("TEMBRISOL_GEMMA_EXPERT_GEMM", '1') && v2::gemma4_q8_activations_enabled();
  for (int32_t r = 0; r < rows; ++r) {
    v2::gemma4_cpu_moe_token(rt, plan, ids.data() + r * K, weights.data() + r * K, K, input.data() + r * H,
                             scratch.data(), single.data());
    if (gemm) {
      for (int32_t o = 0; o < H; ++o) EXPECT_NEAR(single[o], batched[r * H + o], 1e-4 * (1 + std::fabs(single[o])));
    } else {
      EXPECT_EQ(std::memcmp(single.data(), batched.data() + r * H, H * sizeof(float)), 0) << "row " << r;
    }
  }
  if (gemm) { EXPECT_FALSE(rt.gemma_experts.repacked.empty()); }
  // The ids outside the layer leave a zero row; one valid rank alone equals
  // that rank with an invalid partner.
  for (int32_t o = 0; o < H; ++o) EXPECT_EQ(batched[3 * H + o], 0.0f);
  const int32_t lone[] = {0, -1};
  const float lone_weights[] = {0.7f, 0.9f};
  std::vector<float> alone(H);
  v2::gemma4_cpu_moe_token(rt, plan, lone, lone_weights, 1, input.data(), scratch.data(), alone.data());
  v2::gemma4_cpu_moe_token(rt, plan, lone, lone_weights, 2, input.data(), scratch.data(), single.data());
  EXPECT_EQ(alone, single);

  // Stacks of another type are refused before any work.
  v2::LayerPlan wrong = plan;
  wrong.expert_tensors[2] = plan.expert_tensors[1];
  try {
    v2::gemma4_cpu_moe_token(rt, wrong, ids.data(), weights.data(), K, input.data(), scratch.data(), single.data());
    ADD_FAILURE() << "a Q4_0 scale stack was accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "native Gemma 4 expects Q4_0 experts and f32 expert scales");
  }
}

// Prefilled chunks (the windowed layers' rings wrap inside them) then decode
// give what decoding every token gives: the same bits when the chunks run
// the per-token arithmetic, else within the 8-bit products' rounding.
TEST_F(Gemma4Runtime, PrefillThenDecodeEqualsDecodeOnly) {
  const TinyGemma4Spec spec;
  OwnedModel m(write_tiny_gemma4(spec, "gemma4_prefill.gguf"));
  ASSERT_NE(m.model, nullptr);
  const bool exact = prefill_is_exact();
  const double tolerance = gemma_tolerance(true);
  for (uint32_t cache : {0u, 1u}) {
    SCOPED_TRACE("cache type " + std::to_string(cache));
    GemmaRun decoded(m.model, cache, cache), prefilled(m.model, cache, cache);
    ASSERT_EQ(decoded.error(), "");
    ASSERT_EQ(prefilled.error(), "");
    const size_t chunked = kPrompt.size() - 1;
    for (size_t i = 0; i < chunked; ++i) decoded.step(kPrompt[i]);
    ASSERT_EQ(prefilled.prefill(kPrompt.data(), chunked, 7), "");
    EXPECT_EQ(prefilled.runtime().sequence.cached_tokens, chunked);
    EXPECT_EQ(prefilled.runtime().sequence.slot_tokens, decoded.runtime().sequence.slot_tokens);
    EXPECT_EQ(prefilled.runtime().counters.prefill.rows, chunked);
    uint32_t a_token = kPrompt.back(), b_token = kPrompt.back();
    for (int step = 0; step < 6; ++step) {
      int a = -1, b = -1;
      const std::vector<float> want = decoded.step(a_token, &a);
      const std::vector<float> got = prefilled.step(b_token, &b);
      if (exact) {
        EXPECT_EQ(decoded.final_hidden(), prefilled.final_hidden()) << "step " << step;
      } else {
        EXPECT_EQ(check_all_logits(got, want, tolerance), "") << "step " << step;
      }
      EXPECT_EQ(a, b) << "step " << step;
      a_token = static_cast<uint32_t>(a);
      b_token = static_cast<uint32_t>(b);
    }
  }
}

// Global layers wider than 256 attend a chunk with the wide f16 kernel (with
// f16 caches only); the result follows decoding alone.
TEST_F(Gemma4Runtime, WideHeadsTakeTheWidePrefillKernel) {
  TinyGemma4Spec spec;
  spec.head_dim = 288;
  spec.rope_dims = 64;
  OwnedModel m(write_tiny_gemma4(spec, "gemma4_wide.gguf"));
  ASSERT_NE(m.model, nullptr);
  GemmaRun f16(m.model, 1, 1), bf16(m.model, 2, 2), mixed(m.model, 1, 0);
  ASSERT_EQ(f16.error(), "");
  ASSERT_EQ(bf16.error(), "");
  ASSERT_EQ(mixed.error(), "");
  const bool chunks = !env_is("TEMBRISOL_GEMMA_ROWS_KERNELS", '0') && !env_is("TEMBRISOL_GEMMA_PREFILL_ATTENTION", '0');
  for (size_t n = 0; n < spec.windowed.size(); ++n) {
    const char* want = !spec.windowed[n] && chunks ? "gemma_kv_prefill_wide_f16" : nullptr;
    EXPECT_STREQ(v2::gemma4_chunk_attention_kernel(f16.runtime(), f16.runtime().layers[n]), want) << n;
    EXPECT_EQ(v2::gemma4_chunk_attention_kernel(bf16.runtime(), bf16.runtime().layers[n]), nullptr) << n;
    EXPECT_EQ(v2::gemma4_chunk_attention_kernel(mixed.runtime(), mixed.runtime().layers[n]), nullptr) << n;
  }
  GemmaRun decoded(m.model, 1, 1);
  ASSERT_EQ(decoded.error(), "");
  const size_t chunked = 13;
  for (size_t i = 0; i < chunked; ++i) decoded.step(kPrompt[i]);
  ASSERT_EQ(f16.prefill(kPrompt.data(), chunked, 16), "");
  int a = -1, b = -1;
  const std::vector<float> want = decoded.step(kPrompt[chunked], &a);
  const std::vector<float> got = f16.step(kPrompt[chunked], &b);
  EXPECT_EQ(check_all_logits(got, want, gemma_tolerance(true) + 0.02), "");
  EXPECT_EQ(a, b);
}

TEST_F(Gemma4Runtime, PrefillRefusesBadChunks) {
  const TinyGemma4Spec spec;
  OwnedModel m(write_tiny_gemma4(spec, "gemma4_refusals.gguf"));
  ASSERT_NE(m.model, nullptr);
  GemmaRun run(m.model, 0, 0);
  ASSERT_EQ(run.error(), "");
  const uint32_t capacity = run.runtime().prefill.max_step_rows;
  const std::vector<uint32_t> many(capacity + 1, 1);
  try {
    v2::gemma4_prefill_rows(run.runtime(), many.data(), static_cast<int32_t>(capacity + 1));
    ADD_FAILURE() << "an oversized chunk ran";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "native Gemma 4 prefill chunk exceeds the rows capacity");
  }
  const uint32_t bad[] = {1, 2, spec.vocab};
  EXPECT_EQ(run.prefill(bad, 3, 3), "native Gemma 4 prompt token is out of range");
  EXPECT_EQ(run.runtime().sequence.cached_tokens, 0u);
  EXPECT_TRUE(run.runtime().sequence.slot_tokens.empty());
}

// With the kernel profile on, every chunk reports its launches by name.
TEST_F(Gemma4Runtime, RowsProfileReportsEachChunk) {
  if (!env_is("TEMBRISOL_KERNEL_PROFILE", '1')) GTEST_SKIP() << "runs with TEMBRISOL_KERNEL_PROFILE=1";
  const TinyGemma4Spec spec;
  OwnedModel m(write_tiny_gemma4(spec, "gemma4_profile.gguf"));
  ASSERT_NE(m.model, nullptr);
  GemmaRun run(m.model, 0, 0);
  ASSERT_EQ(run.error(), "");
  testing::internal::CaptureStderr();
  const std::string failure = run.prefill(kPrompt.data(), 8, 5);
  const std::string report = testing::internal::GetCapturedStderr();
  ASSERT_EQ(failure, "");
  EXPECT_NE(report.find("[rows-profile] chunk of 5 rows at position 0:"), std::string::npos) << report;
  EXPECT_NE(report.find("[rows-profile] chunk of 3 rows at position 5:"), std::string::npos) << report;
  EXPECT_NE(report.find("gemma_q4_0_embedding"), std::string::npos) << report;
}

// The F32 fixture's matrices cannot be read by the Q4_0 kernels: refused at
// creation with the tensor's name and type, not at the first step.
TEST_F(Gemma4Runtime, CreationRefusesMatricesThatAreNotQ4_0) {
  const std::string dir = forward_dir();
  if (dir.empty()) GTEST_SKIP() << "no shared fixtures folder (set TEMBRISOL_SHARED_DIR)";
  OwnedModel m(dir + "gemma4-tiny.gguf");
  ASSERT_NE(m.model, nullptr);
  NativeRuntime* runtime = nullptr;
  const RuntimeOptions options = GemmaRun::options(0, 0);
  EXPECT_EQ(tembrisol_v2_qwen_runtime_create(m.model, &options, &runtime), -1);
  EXPECT_EQ(runtime, nullptr);
  EXPECT_STREQ(tembrisol_v2_last_error(), "native Gemma 4 expects Q4_0 weights: token_embd.weight has type 0 (F32)");
}

}  // namespace
}  // namespace tembrisol::test
