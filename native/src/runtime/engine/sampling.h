// Sampling of a task's next token: the LM head projected into full logits,
// a candidate list in the library's logit order, the tool-call grammar, the
// response gate and the tool-call ban filtering candidates, repetition,
// presence and frequency penalties, and a draw with the task's own xorshift64*
// generator under temperature, top-p and min-p. Called only for tasks that
// need more than the forward pass's greedy token.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/engine/engine_task.h"

namespace tembrisol::v2 {

// Places of the sampling counters in RuntimeCounters::sampling.
enum SamplingCounter : size_t {
  kSampleTopkCalls = 0,
  kSampleTopkBytes = 1,
  kSampleLogitBytes = 2,
  kSampleNs = 3,
  kSampleFilterPasses = 4,
  kSampleFilterRemoved = 5,
  kSampleFilterEmpty = 6,
};
using SamplingCounters = std::array<uint64_t, 7>;

// Bytes each token id stands for (empty past the list).
using TokenBytes = std::vector<std::string>;

// The runtime's token bytes, built from the model's vocabulary on first use.
const TokenBytes& runtime_token_bytes(NativeRuntime& rt);

// Window non-zero and any penalty away from neutral (NaN counts as away).
bool penalties_active(const SamplingParams& p);

// Temperature above 0, declared tools, an active gate, forbidden tool calls
// or active penalties: the greedy token does not simply stand.
bool task_needs_sampling(const SamplerState& s);

// Tool calls not forbidden, or the recent output plus these bytes does not
// contain "<tool_call>".
bool tool_call_tag_allowed(const SamplerState& s, std::string_view bytes);

// One xorshift64* step of the state (0 is replaced first); a uniform value in
// [0, 1) with 53 random bits.
double next_uniform(uint64_t& state);

// Records an accepted token: the penalty window, the tool-call watcher, the
// response gate and the ban's tail text. Returns the token.
uint32_t sampler_accept_token(SamplerState& s, const TokenBytes& bytes, uint32_t token);

// Steps after the logits are on the host: candidates, constraint filter,
// penalties and the draw. `count` is the candidate count asked for (at most
// the vocabulary). When the filter leaves nothing of a shortened list, the
// whole vocabulary is filtered instead; when nothing of it passes either, it
// throws "native Qwen constraints allow no token here". Does not accept the
// token.
struct HostSample {
  uint32_t token = 0;
  bool drawn = false;  // the generator advanced
};
HostSample sample_host_logits(SamplerState& s, const TokenBytes& bytes, const float* logits,
                              uint32_t vocabulary, uint64_t count, uint32_t greedy, bool ban_filter,
                              SamplingCounters& counters);

// The task's next token in place of the greedy one, accepted into its state.
// Reads the runtime's sampling input row (final hidden state) and logits
// row; throws on device or transfer failures.
uint32_t sample_next_token(NativeRuntime& rt, SamplerState& s, uint32_t greedy);

}  // namespace tembrisol::v2
