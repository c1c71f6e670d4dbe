// A prepared runtime on the CPU backend that decodes through the export and
// reads each step's logits from the hidden state the decode publishes, and
// the comparisons the decode tests make against the reference forward.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/native_runtime.h"
#include "runtime/runtime_test_util.h"
#include "support/forward_cases.h"
#include "support/reference_forward.h"

namespace tembrisol::test {

// Fills the CPU backend's kernel map, as a prepare does, so that launches by
// name and availability queries work without a runtime.
inline void compile_cpu_kernels() {
  char log[256] = {};
  tembrisol_gpu_compile("", nullptr, 0, 0, log, sizeof log);
}

// The largest logit other than `best`'s.
inline float runner_up_logit(const std::vector<float>& logits, uint32_t best) {
  float runner_up = -INFINITY;
  for (size_t v = 0; v < logits.size(); ++v) {
    if (v != best) runner_up = std::max(runner_up, logits[v]);
  }
  return runner_up;
}

class DecodeRun {
 public:
  DecodeRun(const TembrisolV2Model* model, const RuntimeOptions& options) : model_(model) {
    error_ = create_runtime(model, &options, rt_);
    if (error_.empty() && tembrisol_v2_qwen_runtime_prepare(rt_.runtime) != 0) error_ = tembrisol_v2_last_error();
  }

  // "" when the runtime was created and prepared.
  const std::string& error() const { return error_; }
  NativeRuntime& runtime() { return *rt_; }
  uint64_t position() const { return rt_->sequence.cached_tokens; }

  // "" or the decode's failure text; the greedy token goes to next.
  std::string decode(int token, int* next) {
    return tembrisol_v2_qwen_runtime_decode(rt_.runtime, token, next) == 0 ? "" : tembrisol_v2_last_error();
  }

  // The logits of the last decode: the published final hidden state (host
  // memory on the CPU backend) through the host LM head.
  std::vector<float> logits() const {
    const uint64_t hidden = model_->config.embedding_length;
    const uint64_t vocabulary = model_->config.vocab_size;
    std::vector<float> h(hidden), out(vocabulary);
    std::memcpy(h.data(), rt_->decode_outputs.final_hidden, hidden * sizeof(float));
    EXPECT_EQ(tembrisol_v2_qwen_lm_head(model_, h.data(), out.data(), vocabulary, hidden), 0)
        << tembrisol_v2_last_error();
    return out;
  }

  // One step as the forward-case checks take it: decode, then the logits;
  // the decode's own token must be their argmax.
  std::vector<float> step(uint32_t token) {
    int next = -1;
    const std::string failure = decode(static_cast<int>(token), &next);
    EXPECT_EQ(failure, "");
    std::vector<float> l = logits();
    if (failure.empty()) expect_greedy(l, next);
    return l;
  }

  // The argmax of the logits, unless its lead over the runner-up is within
  // the arithmetic's rounding of the host and device head.
  static void expect_greedy(const std::vector<float>& logits, int token) {
    const uint32_t best = greedy_token(logits);
    if (logits[best] - runner_up_logit(logits, best) > 1e-4f) {
      EXPECT_EQ(static_cast<uint32_t>(token), best);
    }
  }

 private:
  const TembrisolV2Model* model_;
  OwnedRuntime rt_;
  std::string error_;
};

inline double max_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double worst = a.size() == b.size() ? 0.0 : INFINITY;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i]));
  }
  return worst;
}

// The reference's greedy token for one step; a decode token `next` other
// than it is noted in `mismatch` (the first one only) where the reference's
// lead over its runner-up is clear of twice the tolerance.
inline uint32_t note_greedy_mismatch(const std::vector<float>& expected, int next, size_t step, double tolerance,
                                     std::string& mismatch) {
  const uint32_t best = greedy_token(expected);
  const float runner_up = runner_up_logit(expected, best);
  if (static_cast<uint32_t>(next) != best && expected[best] - runner_up > 2 * tolerance && mismatch.empty()) {
    mismatch = "step " + std::to_string(step) + ": token " + std::to_string(next) + ", reference " +
               std::to_string(best);
  }
  return best;
}

inline const std::vector<uint32_t> kDecodePrompt = {5, 17, 3, 88, 41, 9};

struct DecodeComparison {
  double worst = 0.0;            // largest logit difference over the steps
  std::string mismatch;          // the first token the decode got wrong, if any
  std::string failure;           // a decode failure text, if any
  std::vector<uint32_t> tokens;  // the decode's greedy tokens
};

// Feeds the prompt, then `steps` greedy tokens of the reference, to both the
// decode and the reference forward; the decode's token must be the
// reference's wherever the reference's lead is clear of the tolerance.
inline DecodeComparison compare_decode_with_reference(const TembrisolV2Model* model, const RuntimeOptions& options,
                                                      size_t steps, double tolerance,
                                                      const std::vector<uint32_t>& prompt = kDecodePrompt) {
  DecodeComparison c;
  DecodeRun run(model, options);
  if (!run.error().empty()) {
    c.failure = "prepare: " + run.error();
    return c;
  }
  const ReferenceModel weights = load_reference_model(*model);
  ReferenceForward reference(weights);
  std::vector<uint32_t> inputs = prompt;
  for (size_t i = 0; i < inputs.size(); ++i) {
    int next = -1;
    const std::string failure = run.decode(static_cast<int>(inputs[i]), &next);
    if (!failure.empty()) {
      c.failure = "token " + std::to_string(i) + ": " + failure;
      return c;
    }
    c.tokens.push_back(static_cast<uint32_t>(next));
    const std::vector<float> expected = reference.step(inputs[i]);
    c.worst = std::max(c.worst, max_difference(run.logits(), expected));
    const uint32_t best = note_greedy_mismatch(expected, next, i, tolerance, c.mismatch);
    if (i + 1 == inputs.size() && inputs.size() < prompt.size() + steps) inputs.push_back(best);
  }
  return c;
}

}  // namespace tembrisol::test
