/*
 * Chooses a task's next token when the forward pass's greedy token cannot simply stand.
 * sample_next_token returns the greedy token at once when nothing asks otherwise. Else it projects
 * the final hidden state into a logits row and gathers candidates, either by a device top-k read
 * back through the host staging buffer or from the whole row on the host. sample_candidates then
 * runs the constraint filter, widens to the whole vocabulary when the filter empties a shortened
 * list, applies penalties over the recent window, and draws under temperature, top-p and min-p
 * with the task's generator. Every path ends in sampler_accept_token, which feeds the chosen token
 * back into the penalty window, watcher, gate and ban tail, so the next call sees it.
 */
#include "runtime/engine/sampling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "platform/elapsed_time.h"
#include "platform/environment.h"
#include "quant/logit_order.h"
#include "runtime/forward/dense_projection.h"
#include "runtime/native_runtime.h"
#include "runtime/numeric_settings.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"
#include "tokenizer/bpe.h"

namespace tembrisol::v2 {

namespace {

using Clock = std::chrono::steady_clock;

// Every failure leaves as std::runtime_error; project_logits catches std::exception around the Q8
// head attempt, so a failure there falls through to the float path.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

constexpr std::string_view kToolCallTag = "<tool_call>";
// Ten earlier bytes plus the candidate's own bytes cover every placement of the eleven-byte tag
// that ends inside the candidate.
constexpr size_t kBanTailBytes = 10;
// Candidates kept whenever a filter or a penalty may move the choice.
constexpr uint64_t kConstrainedCandidates = 32;

// TEMBRISOL_TOOL_CALL_TEMPERATURE, read once.
float tool_call_temperature() {
  // Function-local statics: the setting is read on the first call only, so later changes to the
  // environment have no effect in this process.
  static const float value = tool_call_temperature_setting();
  return value;
}

bool tool_call_penalty_enabled() {
  // On only when the variable starts with '1'; when off, penalties are skipped while the tool-call
  // watcher is active.
  static const bool on = env_starts_with("TEMBRISOL_TOOL_CALL_PENALTY", '1');
  return on;
}

// TEMBRISOL_SAMPLING_GPU_TOPK: read once; off when it starts with "0".
bool device_topk_enabled() {
  static const bool on = env_on_unless_zero("TEMBRISOL_SAMPLING_GPU_TOPK", true);
  return on;
}

// Gates the Q8-activation LM head in project_logits; read once.
bool q8_sampling_head_enabled() {
  static const bool on = env_on_unless_zero("TEMBRISOL_IQ2_Q8_DECODE", true);
  return on;
}

// Ids past the table give empty bytes instead of an out-of-range read.
std::string_view bytes_of(const TokenBytes& bytes, uint32_t id) {
  return id < bytes.size() ? std::string_view(bytes[id]) : std::string_view();
}

// An active gate constrains candidates only outside phase 2.
bool gate_filters(const SamplerState& s) { return s.gate.active && s.gate.phase != 2; }

bool filter_applies(const SamplerState& s, bool ban_filter) {
  return s.watcher.active || gate_filters(s) || ban_filter;
}

// A candidate must pass each check that applies, in the order watcher, gate, ban; the ban check
// passes everything unless tool calls are forbidden.
bool candidate_allowed(const SamplerState& s, std::string_view bytes) {
  if (s.watcher.active && !tool_call_watch_allows(s.watcher, bytes)) return false;
  if (gate_filters(s) && !response_gate_accepts_bytes(s.gate, bytes)) return false;
  return tool_call_tag_allowed(s, bytes);
}

using Candidate = SamplingCandidate;

// Candidate order: higher logit first, ties to the lower id, NaN last.
bool ranks_before(const Candidate& a, const Candidate& b) {
  return logit_ranks_above(a.logit, a.id, b.logit, b.id);
}

// The `count` best of the whole row, sorted.
void collect_candidates(std::vector<Candidate>& out, const float* logits, uint32_t vocabulary, uint64_t count) {
  out.resize(vocabulary);
  for (uint32_t i = 0; i < vocabulary; ++i) out[i] = {i, logits[i]};
  // nth_element moves the `count` best by ranks_before to the front and the tail is dropped; the
  // sort then orders what remains. Example: logits 1, 3, 3, 0 with count 2 keep ids 1 and 2, id 1
  // first on the tie.
  if (count < vocabulary) {
    std::nth_element(out.begin(), out.begin() + static_cast<ptrdiff_t>(count), out.end(), ranks_before);
    out.resize(count);
  }
  std::sort(out.begin(), out.end(), ranks_before);
}

void filter_candidates(const SamplerState& s, const TokenBytes& bytes, std::vector<Candidate>& list,
                       SamplingCounters& counters) {
  // remove_if keeps the survivors' relative order, so the list stays in candidate order. The
  // counters record one pass, the number removed, and whether none survived.
  const size_t before = list.size();
  const auto kept = std::remove_if(list.begin(), list.end(), [&](const Candidate& c) {
    return !candidate_allowed(s, bytes_of(bytes, c.id));
  });
  list.erase(kept, list.end());
  counters[kSampleFilterPasses] += 1;
  counters[kSampleFilterRemoved] += before - list.size();
  if (list.empty()) counters[kSampleFilterEmpty] += 1;
}

void apply_penalties(const SamplingParams& p, const std::vector<int32_t>& recent, std::vector<Candidate>& list) {
  // A candidate in the window has its logit divided by the repetition penalty when positive,
  // multiplied otherwise, then loses the presence penalty and the frequency penalty per
  // occurrence. Example: logit 2.0, penalty 1.25, seen twice, presence 0.5, frequency 0.1 gives
  // 1.6 - 0.5 - 0.2 = 0.9.
  for (Candidate& c : list) {
    uint64_t seen = 0;
    for (int32_t t : recent) seen += static_cast<uint32_t>(t) == c.id ? 1 : 0;
    if (seen == 0) continue;
    if (p.repetition_penalty != 1.0f) {
      c.logit = c.logit > 0.0f ? c.logit / p.repetition_penalty : c.logit * p.repetition_penalty;
    }
    c.logit = c.logit - p.presence_penalty - static_cast<float>(seen) * p.frequency_penalty;
  }
  // Penalties can reorder logits; the re-sort restores candidate order, on which draw relies when
  // it treats the first entry as the largest.
  std::stable_sort(list.begin(), list.end(), ranks_before);
}

// The draw of step 11 over candidates in candidate order; `fallback` when the
// weights do not sum to a positive finite value.
HostSample draw(SamplingParams& p, float temperature, const std::vector<Candidate>& list, uint32_t fallback) {
  // A temperature of zero, below zero or NaN takes the first, best candidate without advancing the
  // generator.
  if (!(temperature > 0.0f)) return {list.front().id, false};
  const double t = temperature;
  // Subtracting the first, largest scaled logit makes the best weight 1 and keeps exp from
  // overflowing; a non-finite scaled logit weighs 0.
  const double top = static_cast<double>(list.front().logit) / t;
  // thread_local keeps the buffer's capacity across calls, one buffer per thread.
  thread_local std::vector<double> weights;
  weights.assign(list.size(), 0.0);
  double sum = 0.0;
  for (size_t i = 0; i < list.size(); ++i) {
    const double scaled = static_cast<double>(list[i].logit) / t;
    weights[i] = std::isfinite(scaled) ? std::exp(scaled - top) : 0.0;
    sum += weights[i];
  }
  // Example: a first logit of +inf makes its own weight 0 and every other exp(scaled - top) 0, so
  // the sum is 0 and the fallback is returned.
  if (!(sum > 0.0) || !std::isfinite(sum)) return {fallback, false};
  size_t kept = list.size();
  // Top-p keeps the shortest prefix whose normalised mass reaches top_p. Example: weights 1, 0.5,
  // 0.5 (sum 2) and top_p 0.6 give running sums 0.5 then 1.0, so kept is 2. If rounding keeps
  // every running sum below top_p, the whole list stays.
  if (p.top_p < 1.0f) {
    double running = 0.0;
    for (size_t i = 0; i < list.size(); ++i) {
      running += weights[i] / sum;
      if (running >= p.top_p) {
        kept = i + 1;
        break;
      }
    }
  }
  // Min-p keeps the leading run whose weights are at least min_p times the best weight. Stopping
  // at the first lighter one suffices because weights fall along the sorted list; the first
  // candidate always stays.
  if (p.min_p > 0.0f) {
    const double floor = static_cast<double>(p.min_p) * weights[0];
    size_t j = 1;
    while (j < kept && weights[j] >= floor) ++j;
    kept = j;
  }
  double total = 0.0;
  for (size_t i = 0; i < kept; ++i) total += weights[i];
  // The target is uniform over the kept mass, and the first candidate whose running weight reaches
  // it is drawn; the return after the loop covers rounding that leaves the last running sum just
  // below the target.
  const double target = next_uniform(p.random_state) * total;
  double running = 0.0;
  for (size_t i = 0; i < kept; ++i) {
    running += weights[i];
    if (running >= target) return {list[i].id, true};
  }
  return {list[kept - 1].id, true};
}

// Full logits of the sampling row: the LM head over the final hidden state,
// then the Gemma 4 / Muse Glimmer softcap.
void project_logits(NativeRuntime& rt, float* hidden, float* logits) {
  const ArchConfig& c = rt.model->config;
  const int32_t width = static_cast<int32_t>(c.embedding_length);
  const int32_t vocabulary = static_cast<int32_t>(c.vocab_size);
  void* stream = rt.streams.main_stream;
  const int64_t head = rt.weights.lm_head;
  // This branch launches the named matvec on the head's device tensor with ceil(vocabulary / 8)
  // blocks of 256 threads; a vocabulary of 10 gives 2 blocks.
  if (rt.family.is_gemma4) {
    const void* weights = rt.weights.device_tensors.at(static_cast<size_t>(head));
    int32_t h = width, v = vocabulary;
    void* args[] = {&weights, &hidden, &logits, &h, &v};
    if (tembrisol_gpu_launch_named("gemma_q4_0_matvec", static_cast<uint32_t>((vocabulary + 7) / 8), 1, 256, 0, stream,
                                   args) != 0) {
      fail("native Gemma 4 sampling LM-head projection failed");
    }
  } else {
    const int32_t type = effective_tensor_type(rt, head);
    uint8_t* base = static_cast<uint8_t*>(rt.device.workspace);
    const WorkspaceLayout& layout = rt.device.decode_layout;
    StreamHolder holder{stream};
    ProjectionContext ctx;
    ctx.rt = &rt;
    ctx.holder = &holder;
    // The Q8 head needs a layout that reaches the Q8Scales region and a non-empty Q8Values buffer;
    // otherwise only the float-activation path runs.
    ctx.q8.enabled = q8_sampling_head_enabled() && layout.regions.size() > static_cast<size_t>(DecodeBuffer::Q8Scales) &&
                     layout[DecodeBuffer::Q8Values].bytes != 0;
    if (ctx.q8.enabled) {
      ctx.q8.values = base + layout[DecodeBuffer::Q8Values].offset;
      ctx.q8.scales = base + layout[DecodeBuffer::Q8Scales].offset;
    }
    bool projected = false;
    if (q8_kernel_for(ctx, type, width) != nullptr) {
      // The Q8-activation head only saves time: when its quantisation or its
      // product fails to launch, the float-activation product below serves.
      try {
        dense_projection(ctx, head, hidden, logits, width, vocabulary);
        projected = true;
      } catch (const std::exception&) {
      }
    }
    if (!projected) {
      // Cleared before the retry so dense_projection takes the float-activation path even when the
      // Q8 attempt was the one that threw.
      ctx.q8.enabled = false;
      try {
        dense_projection(ctx, head, hidden, logits, width, vocabulary);
      } catch (const std::exception&) {
        fail("native Qwen sampling LM-head projection failed for tensor type " + ggml_type_id_text(type));
      }
    }
  }
  if (rt.family.is_gemma4 || rt.family.is_muse_glimmer) {
    float scale = c.logit_scale;
    float cap = c.final_logit_softcapping;
    // A zero scale with a non-zero cap runs as scale 1, so only the cap applies; both zero skip
    // the launch.
    if (scale != 0.0f || cap != 0.0f) {
      if (scale == 0.0f) scale = 1.0f;
      int32_t v = vocabulary;
      void* args[] = {&logits, &v, &scale, &cap};
      if (tembrisol_gpu_launch_named("muse_logit_softcap", static_cast<uint32_t>((vocabulary + 255) / 256), 1, 256, 0,
                                     stream, args) != 0) {
        fail("native Muse Glimmer logit softcap failed");
      }
    }
  }
}

}  // namespace

const TokenBytes& runtime_token_bytes(NativeRuntime& rt) {
  TokenBytes& bytes = rt.engine.token_bytes;
  // Built once and cached in the engine; without a model the empty table is returned and the build
  // is tried again on the next call.
  if (bytes.empty() && rt.model != nullptr) {
    const auto& texts = rt.model->vocabulary.tokens;
    bytes.reserve(texts.size());
    for (const std::string& text : texts) bytes.push_back(token_text_to_bytes(text));
  }
  return bytes;
}

bool penalties_active(const SamplingParams& p) {
  // A zero window turns every penalty off whatever its value; comparisons with NaN are unequal, so
  // a NaN penalty counts as active.
  if (p.penalty_window == 0) return false;
  return p.repetition_penalty != 1.0f || p.presence_penalty != 0.0f || p.frequency_penalty != 0.0f;
}

bool task_needs_sampling(const SamplerState& s) {
  return s.params.temperature > 0.0f || !s.watcher.tools.empty() || s.gate.active || s.tool_calls_forbidden ||
         penalties_active(s.params);
}

bool tool_call_tag_allowed(const SamplerState& s, std::string_view bytes) {
  if (!s.tool_calls_forbidden) return true;
  // The candidate is appended to the last accepted bytes so a tag split across tokens is caught: a
  // tail ending "<tool_" with the candidate "call>" is refused.
  std::string joined = s.tail;
  joined.append(bytes);
  return joined.find(kToolCallTag) == std::string::npos;
}

double next_uniform(uint64_t& state) {
  // Xorshift maps a zero state to zero forever, so zero is replaced before stepping.
  uint64_t x = state != 0 ? state : kRandomStateFallback;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  // The product's top 53 bits, scaled by 2^-53, give a double in [0, 1).
  return static_cast<double>((x * 0x2545f4914f6cdd1dull) >> 11) * 0x1.0p-53;
}

uint32_t sampler_accept_token(SamplerState& s, const TokenBytes& bytes, uint32_t token) {
  SamplingParams& p = s.params;
  // The window records tokens only while penalties are active, trimmed to the last penalty_window
  // ids.
  if (penalties_active(p)) {
    s.recent.push_back(static_cast<int32_t>(token));
    if (s.recent.size() > p.penalty_window) {
      s.recent.erase(s.recent.begin(), s.recent.end() - static_cast<ptrdiff_t>(p.penalty_window));
    }
  }
  // Without watcher tools, gate or ban, the token's bytes are not needed.
  if (s.watcher.tools.empty() && !s.gate.active && !s.tool_calls_forbidden) return token;
  const std::string_view text = bytes_of(bytes, token);
  for (unsigned char c : text) {
    if (!s.watcher.tools.empty()) tool_call_watch(s.watcher, c);
  }
  if (s.gate.active) {
    for (unsigned char c : text) {
      // A byte the gate rejects switches the gate off for the rest of the task instead of failing.
      if (!response_gate_accept(s.gate, c)) {
        s.gate.active = 0;
        break;
      }
    }
    const JsonShapeRecognizer& r = s.gate.recognizer;
    if (s.gate.active && s.gate.phase == 4 && r.started && r.bracket_stack.empty() && !r.in_string &&
        !r.in_number && r.pending_literal.empty()) {
      s.gate.active = 0;  // the JSON value is complete
    }
  }
  if (s.tool_calls_forbidden) {
    s.tail.append(text);
    // Only the last kBanTailBytes bytes are kept, as much as tool_call_tag_allowed needs.
    if (s.tail.size() > kBanTailBytes) s.tail.erase(0, s.tail.size() - kBanTailBytes);
  }
  return token;
}

HostSample sample_host_logits(SamplerState& s, const TokenBytes& bytes, const float* logits, uint32_t vocabulary,
                              uint64_t count, uint32_t greedy, bool ban_filter, SamplingCounters& counters) {
  // An empty vocabulary returns the greedy token undrawn; count is clamped to [1, vocabulary], so
  // a count of 0 means 1.
  if (vocabulary == 0) return {greedy, false};
  count = std::min<uint64_t>(std::max<uint64_t>(count, 1), vocabulary);
  thread_local std::vector<Candidate> list;
  collect_candidates(list, logits, vocabulary, count);
  // Widening reuses the same host row, so it needs no further transfer.
  return sample_candidates(s, bytes, list, vocabulary, [&](std::vector<Candidate>& all) {
    collect_candidates(all, logits, vocabulary, vocabulary);
  }, greedy, ban_filter, counters);
}

HostSample sample_candidates(SamplerState& s, const TokenBytes& bytes, std::vector<SamplingCandidate>& list,
                             uint32_t vocabulary, const WholeVocabulary& whole_vocabulary, uint32_t greedy,
                             bool ban_filter, SamplingCounters& counters) {
  if (list.empty()) return {greedy, false};
  const bool filtered = filter_applies(s, ban_filter);
  if (filtered) {
    // Widening can only help a list shorter than the vocabulary; a full list that filters to
    // nothing goes straight to the throw.
    const bool shortened = list.size() < vocabulary;
    filter_candidates(s, bytes, list, counters);
    if (list.empty() && shortened) {
      // Every one of the best candidates breaks a constraint: look at the
      // whole vocabulary before giving up.
      whole_vocabulary(list);
      filter_candidates(s, bytes, list, counters);
    }
    if (list.empty()) fail("native Qwen constraints allow no token here");
  }
  float temperature = s.params.temperature;
  // A non-negative tool-call temperature can only lower the task's temperature while the watcher
  // is active; a negative setting leaves it alone.
  if (s.watcher.active && tool_call_temperature() >= 0.0f) {
    temperature = std::min(temperature, tool_call_temperature());
  }
  // An empty window would change nothing, so penalties are skipped then.
  if (penalties_active(s.params) && !s.recent.empty() && !(s.watcher.active && !tool_call_penalty_enabled())) {
    apply_penalties(s.params, s.recent, list);
  }
  // A filtered list's fallback is its best survivor: the greedy token may be
  // one the filter refused.
  return draw(s.params, temperature, list, filtered ? list.front().id : greedy);
}

bool device_topk_candidates(const DeviceTopk& d, std::vector<SamplingCandidate>& out) {
  out.clear();
  const int count = static_cast<int>(d.vocabulary);
  const int top_k = static_cast<int>(d.count);
  if (tembrisol_gpu_sampling_topk(d.logits, d.ids, d.values, d.ids_a, d.values_a, d.ids_b, d.values_b, count, top_k,
                                  d.stream) != 0) {
    fail("native Qwen sampling top-k reduction failed: " + std::to_string(d.count) + " of " +
         std::to_string(d.vocabulary) + " logits");
  }
  // Ids and values take 4 bytes each; values start at the next 256-byte boundary. Example: count
  // 40 gives 160 bytes of ids, values at 256, so 416 bytes of staging.
  const uint64_t bytes = 4ull * d.count;
  const uint64_t values_at = round_up_256(bytes);
  if (d.staging == nullptr || values_at + bytes > d.staging_bytes) {
    fail("native Qwen sampling candidate workspace is too small: " + std::to_string(d.count) +
         " candidates need " + std::to_string(values_at + bytes) + " bytes of staging, it holds " +
         std::to_string(d.staging == nullptr ? 0 : d.staging_bytes));
  }
  if (tembrisol_gpu_download(d.staging, d.ids, bytes, d.stream) != 0 ||
      tembrisol_gpu_download(d.staging + values_at, d.values, bytes, d.stream) != 0 ||
      tembrisol_gpu_stream_sync(d.stream) != 0) {
    fail("native Qwen sampling candidate transfer failed");
  }
  const auto* ids = reinterpret_cast<const int32_t*>(d.staging);
  const auto* values = reinterpret_cast<const float*>(d.staging + values_at);
  // NaN logits and positions past the row sort last with no real token;
  // only the leading real candidates may be drawn.
  const int real = real_topk_candidates(ids, values, static_cast<int>(d.count));
  // The list stays cleared, so the caller keeps the greedy token.
  if (real == 0 || static_cast<uint32_t>(ids[0]) >= d.vocabulary) return false;
  out.resize(static_cast<size_t>(real));
  for (int i = 0; i < real; ++i) out[static_cast<size_t>(i)] = {static_cast<uint32_t>(ids[i]), values[i]};
  return true;
}

uint32_t sample_next_token(NativeRuntime& rt, SamplerState& s, uint32_t greedy) {
  const TokenBytes& bytes = runtime_token_bytes(rt);
  const SamplingParams& p = s.params;
  // True when tool calls are forbidden and the greedy token would complete the tag.
  const bool banned = s.tool_calls_forbidden && !tool_call_tag_allowed(s, bytes_of(bytes, greedy));
  const bool penalties = penalties_active(p);
  // Greedy temperature with no filter, penalty or ban returns the greedy token without projecting
  // logits.
  if (!(p.temperature > 0.0f) && !s.watcher.active && !gate_filters(s) && !penalties && !banned) {
    return sampler_accept_token(s, bytes, greedy);
  }
  // A random draw may pick a token that completes the tag, so the ban filters whenever the
  // temperature is positive, not only when it refuses the greedy token.
  const bool ban_filter = banned || (s.tool_calls_forbidden && p.temperature > 0.0f);
  const Clock::time_point start = Clock::now();
  SamplingCounters& counters = rt.counters.sampling;
  // Every later return goes through finish, so the sampling time is counted and the token is
  // accepted.
  const auto finish = [&](uint32_t token) {
    counters[kSampleNs] += elapsed_ns(start);
    return sampler_accept_token(s, bytes, token);
  };
  float* hidden = rt.decode_outputs.final_hidden;
  float* logits = rt.decode_outputs.logits;
  if (hidden == nullptr || logits == nullptr) fail("native Qwen sampling state is unavailable");

  const uint32_t vocabulary = static_cast<uint32_t>(rt.model->config.vocab_size);
  // n is top_k capped at the vocabulary, or the whole vocabulary when top_k is 0. A filter or
  // penalties raise it to at least 32 so that some candidates survive: top_k 1 with penalties on
  // and a vocabulary of 1000 gives 32.
  uint64_t n = p.top_k != 0 ? std::min<uint64_t>(vocabulary, static_cast<uint32_t>(p.top_k)) : vocabulary;
  if (filter_applies(s, ban_filter) || penalties) {
    n = std::min<uint64_t>(vocabulary, std::max<uint64_t>(n, kConstrainedCandidates));
  }
  // A single candidate can only be the greedy token, so the logits are not projected.
  if (n == 1) {
    rt.sequence.last_token = greedy;
    rt.sequence.greedy = 1;
    return finish(greedy);
  }

  project_logits(rt, hidden, logits);
  void* stream = rt.streams.main_stream;
  uint8_t* staging = static_cast<uint8_t*>(rt.device.host_workspace);
  // Without a host workspace the size is 0, so the checks below fail with a size message.
  const uint64_t staging_bytes = staging == nullptr ? 0 : rt.device.host_workspace_bytes;
  // The whole row through the staging buffer: the path without a device
  // top-k, and the widening of a filter that left none of the best.
  const auto whole_row = [&]() -> const float* {
    const uint64_t bytes = static_cast<uint64_t>(vocabulary) * sizeof(float);
    if (bytes > staging_bytes) {
      fail("native Qwen sampling workspace is too small: the logits row needs " + std::to_string(bytes) +
           " bytes of staging, it holds " + std::to_string(staging_bytes));
    }
    if (tembrisol_gpu_download(staging, logits, bytes, stream) != 0 || tembrisol_gpu_stream_sync(stream) != 0) {
      fail("native Qwen sampling logits transfer failed");
    }
    counters[kSampleLogitBytes] += bytes;
    return reinterpret_cast<const float*>(staging);
  };
  const WorkspaceLayout& layout = rt.device.decode_layout;
  HostSample chosen;
  // The device path needs a non-zero top_k, n within kSamplingTopkMax, a vocabulary within
  // kSamplingTopkVocabulary, and a layout holding the scratch regions; otherwise the whole row is
  // downloaded.
  if (device_topk_enabled() && p.top_k != 0 && n <= kSamplingTopkMax && vocabulary <= kSamplingTopkVocabulary &&
      layout.regions.size() > static_cast<size_t>(DecodeBuffer::TopkScratchValuesB)) {
    uint8_t* base = static_cast<uint8_t*>(rt.device.workspace);
    const auto at = [&](DecodeBuffer b) { return base + layout[b].offset; };
    DeviceTopk d;
    d.logits = logits;
    d.vocabulary = vocabulary;
    d.count = static_cast<uint32_t>(n);
    d.ids = reinterpret_cast<int*>(at(DecodeBuffer::TopkIndices));
    d.values = reinterpret_cast<float*>(at(DecodeBuffer::TopkValues));
    d.ids_a = reinterpret_cast<int*>(at(DecodeBuffer::TopkScratchIndicesA));
    d.values_a = reinterpret_cast<float*>(at(DecodeBuffer::TopkScratchValuesA));
    d.ids_b = reinterpret_cast<int*>(at(DecodeBuffer::TopkScratchIndicesB));
    d.values_b = reinterpret_cast<float*>(at(DecodeBuffer::TopkScratchValuesB));
    d.staging = staging;
    d.staging_bytes = staging_bytes;
    d.stream = stream;
    thread_local std::vector<Candidate> list;
    if (!device_topk_candidates(d, list)) {
      rt.sequence.last_token = greedy;
      rt.sequence.greedy = 1;
      return finish(greedy);
    }
    counters[kSampleTopkCalls] += 1;
    // An id and a value of 4 bytes each per candidate.
    counters[kSampleTopkBytes] += n * 8;
    // The whole row is downloaded only if the filter leaves none of the device candidates.
    chosen = sample_candidates(s, bytes, list, vocabulary, [&](std::vector<Candidate>& all) {
      collect_candidates(all, whole_row(), vocabulary, vocabulary);
    }, greedy, ban_filter, counters);
  } else {
    chosen = sample_host_logits(s, bytes, whole_row(), vocabulary, n, greedy, ban_filter, counters);
  }
  rt.sequence.last_token = chosen.token;
  // Set whenever the chosen token equals the forward pass's argmax, drawn or not.
  rt.sequence.greedy = chosen.token == greedy ? 1 : 0;
  return finish(chosen.token);
}

}  // namespace tembrisol::v2
