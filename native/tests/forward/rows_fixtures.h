// The forward fixtures through prefill and decode: a case's prompt fed as the
// prefill driver feeds it (chunks of rows through the rows forward while
// three tokens remain, the rest through the single-token decode), then the
// greedy continuation through the decode.
#pragma once

#include <string>
#include <vector>

#include "forward/decode_fixtures.h"
#include "forward/rows_test_util.h"
#include "support/scoped_env.h"

namespace tembrisol::test {

// A ForwardStep that holds back the prompt tokens the chunks cover and runs
// them when the first decoded position is asked for; the positions inside
// the chunks answer no logits (the case checks only the last prompt
// position and the continuation).
class PrefillSteps {
 public:
  PrefillSteps(DecodeRun& run, size_t prompt_tokens, uint32_t chunk)
      : run_(run), chunk_(chunk), covered_(chunked_prompt_tokens(prompt_tokens, chunk)) {}

  std::vector<float> operator()(uint32_t token) {
    if (calls_++ < covered_) {
      held_.push_back(token);
      return {};
    }
    for (size_t done = 0; done < held_.size();) {
      const int32_t n = static_cast<int32_t>(std::min<size_t>(chunk_, held_.size() - done));
      const std::string failure = run_chunk(run_.runtime(), held_.data() + done, n);
      EXPECT_EQ(failure, "");
      done += static_cast<size_t>(n);
    }
    held_.clear();
    return run_.step(token);
  }

 private:
  DecodeRun& run_;
  uint32_t chunk_;
  size_t covered_;
  size_t calls_ = 0;
  std::vector<uint32_t> held_;
};

// "" or the differences of one case run with `chunk` prefill rows on a fresh
// runtime with an f32 KV cache.
inline std::string run_prefill_case(const TembrisolV2Model* model, const ForwardCase& c, uint32_t chunk) {
  ScopedEnv rows("TEMBRISOL_PREFILL_ROWS", std::to_string(chunk));
  RuntimeOptions options = zero_options();
  options.cache_type_k = TEMBRISOL_KV_F32;
  options.cache_type_v = TEMBRISOL_KV_F32;
  DecodeRun run(model, options);
  if (!run.error().empty()) return c.name + ": prepare: " + run.error();
  PrefillSteps steps(run, c.prompt_ids.size(), chunk);
  return run_forward_case(c, [&](uint32_t token) { return steps(token); }, 1e-3);
}

}  // namespace tembrisol::test
