// Sampling of a task's next token: the LM head projected into full logits,
// a candidate list in the library's logit order, the tool-call grammar, the
// response gate and the tool-call ban filtering candidates, repetition,
// presence and frequency penalties, and a draw with the task's own xorshift64*
// generator under temperature, top-p and min-p. Called only for tasks that
// need more than the forward pass's greedy token.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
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

struct SamplingCandidate {
  uint32_t id;
  float logit;
};

struct HostSample {
  uint32_t token = 0;
  bool drawn = false;  // the generator advanced
};

// Fills the list with every token of the vocabulary in candidate order.
using WholeVocabulary = std::function<void(std::vector<SamplingCandidate>&)>;

// Steps after the candidates are on the host, in candidate order: the
// constraint filter, penalties and the draw. When the filter leaves nothing
// of a list shorter than the vocabulary, `whole_vocabulary` refills it and
// the filter runs again; when nothing passes either, it throws "native Qwen
// constraints allow no token here". An empty list gives the greedy token.
// Does not accept the token.
HostSample sample_candidates(SamplerState& s, const TokenBytes& bytes, std::vector<SamplingCandidate>& list,
                             uint32_t vocabulary, const WholeVocabulary& whole_vocabulary, uint32_t greedy,
                             bool ban_filter, SamplingCounters& counters);

// sample_candidates over the `count` best of a whole logits row on the host
// (`count` at most the vocabulary).
HostSample sample_host_logits(SamplerState& s, const TokenBytes& bytes, const float* logits,
                              uint32_t vocabulary, uint64_t count, uint32_t greedy, bool ban_filter,
                              SamplingCounters& counters);

// The largest vocabulary the device top-k reduces (256 first-pass blocks of
// 1,024 logits).
inline constexpr uint32_t kSamplingTopkVocabulary = 262144;

// One device top-k of the sampler: `count` (1 to 256) best of `vocabulary`
// logits into the result pair through the two scratch pairs, read back
// through the host staging buffer (ids at 0, values at the next 256-byte
// offset).
struct DeviceTopk {
  const float* logits = nullptr;
  uint32_t vocabulary = 0;
  uint32_t count = 0;
  int* ids = nullptr;
  float* values = nullptr;
  int* ids_a = nullptr;
  float* values_a = nullptr;
  int* ids_b = nullptr;
  float* values_b = nullptr;
  uint8_t* staging = nullptr;
  uint64_t staging_bytes = 0;
  void* stream = nullptr;
};

// The candidates of a device top-k in candidate order; false (and an empty
// list) when its first id is not a token, so the greedy token stands.
// Throws "native Qwen sampling top-k reduction failed", "... candidate
// workspace is too small" or "... candidate transfer failed".
bool device_topk_candidates(const DeviceTopk& topk, std::vector<SamplingCandidate>& out);

// The task's next token in place of the greedy one, accepted into its state.
// Reads the runtime's sampling input row (final hidden state) and logits
// row; the candidates come from the device top-k when the task has a top-k
// of at most 256 (TEMBRISOL_SAMPLING_GPU_TOPK "0" turns it off), else from
// the whole row; both read back through the runtime's host staging. Throws
// on device, staging or transfer failures.
uint32_t sample_next_token(NativeRuntime& rt, SamplerState& s, uint32_t greedy);

}  // namespace tembrisol::v2
