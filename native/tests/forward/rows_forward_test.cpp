// The rows forward on tiny models: a prompt prefilled in chunks leaves the
// same caches, recurrent state and next token as the same prompt decoded
// token by token (F32 weights, and Q8_0 weights on Q8 activations); verify
// rows give the greedy token of every row for each kind of LM head; and the
// refusals come before any device work.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "forward/rows_test_util.h"
#include "runtime/forward/mtp_draft.h"
#include "runtime/layer_plan.h"
#include "support/reference_forward.h"
#include "support/scoped_env.h"
#include "support/tiny_model.h"

namespace tembrisol::test {
namespace {

std::vector<uint32_t> random_tokens(size_t n, uint32_t vocabulary, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> pick(0, vocabulary - 1);
  std::vector<uint32_t> out(n);
  for (uint32_t& t : out) t = pick(rng);
  return out;
}

RuntimeOptions f32_cache_options() {
  RuntimeOptions o = zero_options();
  o.cache_type_k = TEMBRISOL_KV_F32;
  o.cache_type_v = TEMBRISOL_KV_F32;
  return o;
}

// A prepared runtime whose rows capacity is max(chunk, 9).
struct ChunkRun {
  ScopedEnv rows;
  DecodeRun run;
  ChunkRun(const TembrisolV2Model* model, uint32_t chunk, const RuntimeOptions& options)
      : rows("TEMBRISOL_PREFILL_ROWS", std::to_string(chunk)), run(model, options) {}
};

class RowsTiny : public ::testing::Test {
 protected:
  BackendScope cpu_{1};
};

// The Q8_0 prompt products run natively unless TEMBRISOL_CPU_EMULATE lists
// them (extra.cmake runs this test again that way).
bool native_q8_products() { return tembrisol::v2::resolve_cpu_kernel("q80_q8_matmul_tiled").native != nullptr; }

TEST_F(RowsTiny, ChunkedPrefillEqualsTokenByTokenDecode) {
  // F32 weights: summation order only (measured 1.1e-6). Q8_0 weights on Q8
  // activations: the emulated products add in the decode kernel's order, so
  // the same activation codes come out and only the other kernels' order
  // remains (measured 7e-9); the native ones round their block sums another
  // way, and one activation code flipped by that, carried on by the
  // recurrence, moves the state by up to 1.5e-2 (measured), inside the
  // activations' own rounding (the decode's logits sit 3.5e-2 from exact).
  const struct {
    uint32_t type;
    uint32_t hidden;
    double tolerance;
  } weights[] = {{0, 64, 2e-5}, {8, 256, native_q8_products() ? 3e-2 : 2e-5}};
  for (const auto& w : weights) {
    TinyModelSpec spec = tiny_qwen35_dense();
    spec.matrix_type = w.type;
    spec.hidden = w.hidden;
    OwnedModel m(write_tiny_model(spec, "chunks_" + std::to_string(w.type) + ".gguf"));
    const std::vector<uint32_t> prompt = random_tokens(43, spec.vocab, 7);
    const PrefillOutcome decoded = prefill_and_continue(m.model, prompt, 1, 4);
    ASSERT_EQ(decoded.failure, "");
    // Chunks of 16 rows, and the whole prompt but its last token in one block.
    for (uint32_t chunk : {16u, 42u}) {
      SCOPED_TRACE("weights " + std::to_string(w.type) + ", chunk " + std::to_string(chunk));
      const PrefillOutcome chunked = prefill_and_continue(m.model, prompt, chunk, 4);
      ASSERT_EQ(chunked.failure, "");
      const double difference = state_difference(chunked.state, decoded.state);
      std::printf("weights %u chunk %u: state difference %.3g\n", w.type, chunk, difference);
      EXPECT_LE(difference, w.tolerance);
      EXPECT_EQ(chunked.tokens, decoded.tokens);
    }
  }
}

// Held against the reference forward where its lead is clear.
void expect_reference_tokens(const ReferenceModel& weights, const std::vector<uint32_t>& prefix,
                             const std::vector<uint32_t>& block, const std::vector<int32_t>& got, double margin) {
  ReferenceForward reference(weights);
  for (uint32_t t : prefix) reference.step(t);
  for (size_t i = 0; i < block.size(); ++i) {
    const std::vector<float> logits = reference.step(block[i]);
    const uint32_t best = greedy_token(logits);
    if (logits[best] - runner_up_logit(logits, best) > margin) {
      EXPECT_EQ(got[i], static_cast<int32_t>(best)) << "row " << i;
    }
  }
}

TEST_F(RowsTiny, VerifyRowsGiveTheGreedyTokenOfEveryRow) {
  // F32 head (one argmax launch per row), Q8_0 head (one launch for all
  // rows), Q4_K head on a 256-wide model (Q8 activations, per row).
  const struct {
    uint32_t type;
    uint32_t hidden;
  } heads[] = {{0, 64}, {8, 64}, {12, 256}};
  for (const auto& h : heads) {
    SCOPED_TRACE("head type " + std::to_string(h.type));
    TinyModelSpec spec = tiny_qwen35_dense();
    spec.matrix_type = h.type;
    spec.hidden = h.hidden;
    OwnedModel m(write_tiny_model(spec, "verify_" + std::to_string(h.type) + ".gguf"));
    const int64_t head = tembrisol::v2::find_tensor_index(*m.model, "output.weight");
    ASSERT_GE(head, 0);
    ASSERT_EQ(static_cast<uint32_t>(m.model->tensors[static_cast<size_t>(head)].type), h.type);
    const std::vector<uint32_t> prefix = random_tokens(7, spec.vocab, 3);
    const std::vector<uint32_t> block = random_tokens(9, spec.vocab, 4);

    DecodeRun verify(m.model, f32_cache_options());
    ASSERT_EQ(verify.error(), "");
    std::string failure;
    prefill_prompt(verify, prefix, 1, &failure);
    ASSERT_EQ(failure, "");
    std::vector<int32_t> rows(block.size(), -1);
    ASSERT_EQ(run_chunk(verify.runtime(), block.data(), static_cast<int32_t>(block.size()), rows.data()), "");

    DecodeRun decode(m.model, f32_cache_options());
    ASSERT_EQ(decode.error(), "");
    prefill_prompt(decode, prefix, 1, &failure);
    ASSERT_EQ(failure, "");
    std::vector<int32_t> decoded;
    for (uint32_t t : block) {
      int next = -1;
      ASSERT_EQ(decode.decode(static_cast<int>(t), &next), "");
      decoded.push_back(next);
    }
    EXPECT_EQ(rows, decoded);
    EXPECT_LE(state_difference(slot_state(verify.runtime()), slot_state(decode.runtime())), 1e-3);
    expect_reference_tokens(load_reference_model(*m.model), prefix, block, rows, 0.05);
  }
}

TEST_F(RowsTiny, RefusalsComeBeforeAnyWork) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.context = 40;
  OwnedModel m(write_tiny_model(spec, "refusals.gguf"));
  RuntimeOptions options = f32_cache_options();
  options.context = 40;
  ChunkRun c(m.model, 12, options);
  ASSERT_EQ(c.run.error(), "");
  NativeRuntime& rt = c.run.runtime();
  ASSERT_EQ(rt.prefill.max_step_rows, 12u);
  const std::vector<uint32_t> tokens = random_tokens(30, spec.vocab, 5);
  ASSERT_EQ(run_chunk(rt, tokens.data(), 12), "");
  const std::vector<float> before = slot_state(rt);

  struct Refusal {
    const char* what;
    std::vector<uint32_t> tokens;
    int32_t rows;
    const char* text;
  };
  std::vector<uint32_t> bad = tokens;
  bad[3] = spec.vocab;
  const Refusal refusals[] = {
      {"capacity + 1", tokens, 13, "native Qwen rows forward batch exceeds the prepared capacity: 13 rows, capacity 12"},
      {"no rows", tokens, 0, "native Qwen rows forward batch exceeds the prepared capacity: 0 rows, capacity 12"},
      {"token", bad, 5,
       "native Qwen input token is out of range: token 96 at row 3 is not below the vocabulary size 96"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(run_chunk(rt, r.tokens.data(), r.rows), r.text) << r.what;
  }
  rt.phase.cancelled.store(1);
  EXPECT_EQ(run_chunk(rt, tokens.data(), 4), "native Qwen runtime is cancelled");
  rt.phase.cancelled.store(0);
  EXPECT_EQ(rt.sequence.cached_tokens, 12u);
  EXPECT_EQ(state_difference(slot_state(rt), before), 0.0);

  // The capacity itself is a valid block; rows past the context are not.
  ASSERT_EQ(run_chunk(rt, tokens.data() + 12, 12), "");
  ASSERT_EQ(run_chunk(rt, tokens.data() + 24, 6), "");
  const std::vector<float> full = slot_state(rt);
  std::vector<uint32_t> more(11, 1);
  EXPECT_EQ(run_chunk(rt, more.data(), 11),
            "native Qwen context limit exceeded: 30 tokens cached and 11 rows need more than the context of 40");
  EXPECT_EQ(state_difference(slot_state(rt), full), 0.0);
  EXPECT_EQ(run_chunk(rt, more.data(), 10), "");
}

// With MTP drafting a prompt block leaves its last hidden row as the draft
// head's carried row; a verify block leaves the carried row alone.
TEST_F(RowsTiny, PromptBlocksCarryTheirLastHiddenRowToTheDraftHead) {
  TinyModelSpec spec = tiny_qwen35_dense();
  spec.mtp = true;
  OwnedModel m(write_tiny_model(spec, "rows_mtp_carry.gguf"));
  RuntimeOptions o = f32_cache_options();
  o.mtp_drafts = 1;
  DecodeRun run(m.model, o);
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.runtime();
  const uint64_t h = rt.model->config.embedding_length;
  const auto carried = [&] {
    std::vector<float> row(h);
    EXPECT_EQ(tembrisol_gpu_download(row.data(), tembrisol::v2::mtp_carry_row(rt), h * 4, rt.streams.main_stream), 0);
    EXPECT_EQ(tembrisol_gpu_stream_sync(rt.streams.main_stream), 0);
    return row;
  };
  const std::vector<uint32_t> tokens = {1, 2, 3};
  float* last = nullptr;
  tembrisol::v2::rows_forward(rt, tokens.data(), 3, nullptr, &last);
  ASSERT_EQ(rt.speculative.carry_valid, 1);
  std::vector<float> want(h);
  ASSERT_EQ(tembrisol_gpu_download(want.data(), last + 2 * h, h * 4, rt.streams.main_stream), 0);
  ASSERT_EQ(tembrisol_gpu_stream_sync(rt.streams.main_stream), 0);
  EXPECT_EQ(carried(), want);
  int32_t verified[2] = {};
  tembrisol::v2::rows_forward(rt, tokens.data(), 2, verified);
  EXPECT_EQ(carried(), want);
}

}  // namespace
}  // namespace tembrisol::test
