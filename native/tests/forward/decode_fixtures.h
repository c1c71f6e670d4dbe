// The forward fixtures the single-token decode runs today (the dense Qwen3.5
// model as GGUF file and as checkpoint folder, the mixture-of-experts model
// and the qwen4exp model as GGUF files), and one case through the decode
// export.
#pragma once

#include <string>
#include <vector>

#include "forward/decode_test_util.h"
#include "reference/forward_fixtures.h"
#include "support/forward_cases.h"
#include "support/scoped_env.h"

namespace tembrisol::test {

// Quick cases: prompts of 1 and 5 tokens (with all their logits), 17 and 64
// tokens, each with its 24 greedy steps.
inline const std::vector<FixtureModel>& decode_fixtures() {
  static const std::vector<FixtureModel> all = {
      {"qwen35-dense.gguf", "qwen35-dense.cases.jsonl", {0, 2, 3, 4}},
      {"qwen35-dense", "qwen35-dense.cases.jsonl", {0, 3}},
      {"qwen35-moe.gguf", "qwen35-moe.cases.jsonl", {0, 2, 3, 4}},
      {"qwen4exp-tiny.gguf", "qwen4exp-tiny.cases.jsonl", {0, 2, 3, 4}},
  };
  return all;
}

// "" or the differences of one case, run on a fresh runtime with an f32 KV
// cache (the fixture's logits hold within 1e-3 only there).
inline std::string run_decode_case(const TembrisolV2Model* model, const ForwardCase& c, int greedy_steps = -1) {
  // The fixtures are shared: no expert history is written beside them.
  ScopedEnv no_history("TEMBRISOL_EXPERT_HISTORY", std::string("off"));
  RuntimeOptions options = zero_options();
  options.cache_type_k = TEMBRISOL_KV_F32;
  options.cache_type_v = TEMBRISOL_KV_F32;
  DecodeRun run(model, options);
  if (!run.error().empty()) return c.name + ": prepare: " + run.error();
  return run_forward_case(c, [&](uint32_t token) { return run.step(token); }, 1e-3, greedy_steps);
}

}  // namespace tembrisol::test
