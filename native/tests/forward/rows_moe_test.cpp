// Prompt rows of mixture-of-experts models through the rows forward on the
// CPU backend: the routed experts of a block run in the batched CPU MoE. A
// prompt prefilled in chunks (one range, and two pipelined halves from 128
// rows on) leaves the state and the continuation that token-by-token decode
// leaves, and the logits after it hold against the reference forward. A
// streamed expert's MMQ projection and its trace line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "experts/expert_test_util.h"
#include "forward/rows_test_util.h"
#include "runtime/forward/prefill_routed_experts.h"
#include "support/reference_forward.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

std::vector<uint32_t> prompt_tokens(size_t n, uint32_t vocabulary, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pick(0, vocabulary - 1);
  std::vector<uint32_t> out(n);
  for (uint32_t& t : out) t = pick(rng);
  return out;
}

class RowsMoe : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
  ScopedEnv no_history_{"TEMBRISOL_EXPERT_HISTORY", std::string("off")};
};

TEST_F(RowsMoe, PrefillEqualsTokenByTokenDecodeAndTheReference) {
  for (uint32_t type : {0u, 8u}) {
    TinyModelSpec spec = tiny_qwen35_moe();
    spec.matrix_type = type;
    spec.experts = 8;
    spec.experts_used = 3;
    OwnedModel m(write_tiny_model(spec, "rows_moe_" + std::to_string(type) + ".gguf"));
    ASSERT_NE(m.model, nullptr);
    const std::vector<uint32_t> prompt = prompt_tokens(200, spec.vocab, 11);
    const PrefillOutcome decoded = prefill_and_continue(m.model, prompt, 1, 4);
    ASSERT_EQ(decoded.failure, "");
    const ReferenceModel weights = load_reference_model(*m.model);
    ReferenceForward reference(weights);
    std::vector<float> expected;
    for (uint32_t t : prompt) expected = reference.step(t);
    EXPECT_LE(max_difference(decoded.logits, expected), 5e-4);
    // 16-row chunks; 150 rows (two pipelined halves of 64 and 86) then 46.
    for (uint32_t chunk : {16u, 150u}) {
      SCOPED_TRACE("weights " + std::to_string(type) + ", chunk " + std::to_string(chunk));
      const PrefillOutcome chunked = prefill_and_continue(m.model, prompt, chunk, 4);
      ASSERT_EQ(chunked.failure, "");
      EXPECT_LE(state_difference(chunked.state, decoded.state), 2e-5);
      EXPECT_LE(max_difference(chunked.logits, expected), 5e-4);
      EXPECT_EQ(chunked.tokens, decoded.tokens);
    }
  }
}

// Per-expert scales (the down scale among them) weigh prompt rows as they
// weigh decoded tokens.
TEST_F(RowsMoe, PerExpertScalesAgreeWithDecode) {
  ExpertModelSpec spec;
  spec.hidden = 64;
  spec.width = 32;
  spec.experts = 4;
  spec.used = 2;
  spec.gate = spec.up = spec.down = v2::GgmlType::F32;
  spec.gate_scale = {1.25f, 0.5f, 1.0f, 2.0f};
  spec.up_scale = {1.0f, 1.5f, 0.75f, 1.0f};
  spec.down_scale = {0.5f, 2.0f, 1.0f, 0.25f};
  OwnedModel m(write_expert_model(spec, "rows_moe_scales.gguf"));
  ASSERT_NE(m.model, nullptr);
  const std::vector<uint32_t> prompt = prompt_tokens(30, 96, 5);
  const PrefillOutcome decoded = prefill_and_continue(m.model, prompt, 1, 3);
  const PrefillOutcome chunked = prefill_and_continue(m.model, prompt, 12, 3);
  ASSERT_EQ(decoded.failure, "");
  ASSERT_EQ(chunked.failure, "");
  EXPECT_LE(state_difference(chunked.state, decoded.state), 2e-5);
  EXPECT_EQ(chunked.tokens, decoded.tokens);
}

// A streamed expert's projection through its MMQ kernel (the CPU backend
// claims a tensor-core device to take that road): the rows come out as the
// expert's rows times the input, and with TEMBRISOL_MMQ_TRACE set (read once;
// the ctest variant sets it) the launch is announced by one "[mmq] expert"
// line naming the kernel, the shape, the rows and the block's position.
TEST_F(RowsMoe, ExpertMmqLaunchIsTracedOnRequest) {
  ExpertModelSpec spec;
  spec.gate = spec.up = spec.down = v2::GgmlType::Q4_K;
  OwnedModel m(write_expert_model(spec, "rows_moe_mmq.gguf"));
  ASSERT_NE(m.model, nullptr);
  DecodeRun run(m.model, zero_options());
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.runtime();
  const v2::RoutedExpertTensors x = v2::routed_expert_tensors(rt, rt.layers.at(0));
  const int32_t H = x.hidden, F = x.width, rows = 5;
  std::mt19937 rng(3);
  std::normal_distribution<float> value(0.0f, 1.0f);
  std::vector<float> input(static_cast<size_t>(rows) * H), output(static_cast<size_t>(rows) * F, 0.0f);
  for (float& v : input) v = value(rng);
  std::vector<int8_t> codes(input.size());
  std::vector<uint8_t> scales(static_cast<size_t>(rows) * (H / 32) * 4);
  const float* in = input.data();
  int8_t* codes_out = codes.data();
  void* scales_out = scales.data();
  int32_t width = H, stride = (H / 32) * 2;
  void* args[] = {&in, &codes_out, &scales_out, &width, &stride};
  ASSERT_EQ(tembrisol_gpu_launch_named("quantize_q8_blocks_rows", static_cast<uint32_t>(H / 256), rows, 256, 0,
                                       rt.streams.main_stream, args),
            0);

  v2::RowsForwardContext ctx;
  ctx.rt = &rt;
  ctx.position = 7;
  ctx.first_row = 3;
  const uint32_t expert = 2;
  rt.device.tensor_cores = 1;
  testing::internal::CaptureStderr();
  v2::project_expert_rows(ctx, x.type[v2::kExpertGate], reinterpret_cast<uint64_t>(x.slice(v2::kExpertGate, expert)),
                          input.data(), codes.data(), scales.data(), output.data(), H, F, rows, 1.0f);
  const std::string trace = testing::internal::GetCapturedStderr();
  rt.device.tensor_cores = 0;
  ASSERT_EQ(tembrisol_gpu_stream_sync(rt.streams.main_stream), 0);

  const bool traced = std::getenv("TEMBRISOL_MMQ_TRACE") != nullptr;
  EXPECT_EQ(trace, traced ? "[mmq] expert q4k_q8_mmq 256x256 count=5 start=0 batch=5 pos=10\n" : "");
  for (int32_t r = 0; r < rows; ++r) {
    std::vector<double> expected(static_cast<size_t>(F));
    for (int32_t i = 0; i < F; ++i) {
      expected[static_cast<size_t>(i)] = row_dot_ref(x.slice(v2::kExpertGate, expert), x.type[v2::kExpertGate], H,
                                                     static_cast<uint64_t>(i), input.data() + r * H);
    }
    // The input rows' 8-bit codes bound the difference.
    EXPECT_LE(relative_error(output.data() + r * F, expected), 2e-2) << "row " << r;
  }
}

}  // namespace
}  // namespace tembrisol::test
