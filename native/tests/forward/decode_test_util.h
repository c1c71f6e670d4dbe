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
    float runner_up = -INFINITY;
    for (size_t i = 0; i < logits.size(); ++i) {
      if (i != best) runner_up = std::max(runner_up, logits[i]);
    }
    if (logits[best] - runner_up > 1e-4f) {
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

}  // namespace tembrisol::test
