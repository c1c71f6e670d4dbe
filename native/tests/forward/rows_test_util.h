// Driving the rows forward as the prefill driver does (chunks of rows while
// at least three prompt tokens remain, the rest through the single-token
// decode), and reading back what it leaves: the slot's state block and the
// greedy tokens of verify rows.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "forward/decode_test_util.h"
#include "runtime/forward/rows_forward.h"
#include "runtime/native_runtime.h"
#include "support/scoped_env.h"
#include "tembrisol.h"

namespace tembrisol::test {

// One chunk through the rows forward, then what the driver records: the
// tokens join the slot's list and count. "" or the failure text.
inline std::string run_chunk(NativeRuntime& rt, const uint32_t* tokens, int32_t rows,
                             int32_t* verify_tokens = nullptr) {
  try {
    tembrisol::v2::rows_forward(rt, tokens, rows, verify_tokens);
  } catch (const std::exception& e) {
    return e.what();
  }
  tembrisol::v2::ActiveSequence& live = rt.sequence;
  live.slot_tokens.insert(live.slot_tokens.end(), tokens, tokens + rows);
  live.cached_tokens += static_cast<uint64_t>(rows);
  live.slot_empty = 0;
  return "";
}

// The prompt tokens the driver's chunk path covers with chunks of `chunk`
// rows: it runs while three tokens remain and never takes the last one.
inline size_t chunked_prompt_tokens(size_t prompt, uint32_t chunk) {
  size_t done = 0;
  while (chunk > 1 && prompt > 1 && done + 3 <= prompt) done += std::min<size_t>(prompt - done - 1, chunk);
  return done;
}

// Prefills the prompt like the driver: chunks, then the decode of the rest.
// Returns the decode's greedy token after the last prompt token, or -1 with
// the failure in *error.
inline int prefill_prompt(DecodeRun& run, const std::vector<uint32_t>& prompt, uint32_t chunk,
                          std::string* error) {
  const size_t covered = chunked_prompt_tokens(prompt.size(), chunk);
  for (size_t done = 0; done < covered;) {
    const int32_t n = static_cast<int32_t>(std::min<size_t>(chunk, covered - done));
    *error = run_chunk(run.runtime(), prompt.data() + done, n);
    if (!error->empty()) return -1;
    done += static_cast<size_t>(n);
  }
  int next = -1;
  for (size_t i = covered; i < prompt.size(); ++i) {
    *error = run.decode(static_cast<int>(prompt[i]), &next);
    if (!error->empty()) return -1;
  }
  return next;
}

// The active slot's state block (keys, values, convolution and recurrent
// state) as floats: with f32 caches every value in it is one.
inline std::vector<float> slot_state(NativeRuntime& rt) {
  std::vector<float> values(rt.slots.slot_state_bytes / sizeof(float));
  EXPECT_EQ(tembrisol_gpu_download(values.data(), rt.slots.slot_state, values.size() * sizeof(float),
                                   rt.streams.main_stream),
            0);
  EXPECT_EQ(tembrisol_gpu_stream_sync(rt.streams.main_stream), 0);
  return values;
}

// A prompt prefilled in `chunk`-row chunks (1: every token through the
// decode) with f32 weights' `cache` caches, then a greedy continuation.
struct PrefillOutcome {
  std::vector<float> state;   // the slot's state after the prompt
  std::vector<float> logits;  // after the last prompt token
  std::vector<int> tokens;    // the token after the prompt, then the greedy continuation
  std::string failure;
};

inline PrefillOutcome prefill_and_continue(const TembrisolV2Model* model, const std::vector<uint32_t>& prompt,
                                           uint32_t chunk, int steps, uint32_t cache = TEMBRISOL_KV_F32) {
  PrefillOutcome o;
  ScopedEnv rows("TEMBRISOL_PREFILL_ROWS", std::to_string(chunk));
  RuntimeOptions options = zero_options();
  options.cache_type_k = cache;
  options.cache_type_v = cache;
  DecodeRun run(model, options);
  if (!run.error().empty()) {
    o.failure = "prepare: " + run.error();
    return o;
  }
  int next = prefill_prompt(run, prompt, chunk, &o.failure);
  if (!o.failure.empty()) return o;
  o.state = slot_state(run.runtime());
  o.logits = run.logits();
  o.tokens.push_back(next);
  for (int i = 0; i < steps; ++i) {
    o.failure = run.decode(next, &next);
    if (!o.failure.empty()) return o;
    o.tokens.push_back(next);
  }
  return o;
}

// max |a - b| / (1 + |b|) over two states of one layout.
inline double state_difference(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return INFINITY;
  double worst = 0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = std::fabs(static_cast<double>(a[i]) - b[i]) / (1.0 + std::fabs(static_cast<double>(b[i])));
    worst = std::max(worst, std::isnan(d) ? INFINITY : d);
  }
  return worst;
}

}  // namespace tembrisol::test
