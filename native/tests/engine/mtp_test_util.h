// Shared pieces of the MTP head tests: runtime options with drafts, device
// downloads, the head's KV entries in the reference's layout, and the
// comparisons the tests make against the reference head.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "engine_test_util.h"
#include "runtime/engine/mtp_rounds.h"
#include "runtime/forward/mtp_draft.h"
#include "support/forward_cases.h"
#include "support/reference_forward.h"

namespace tembrisol::test {

inline RuntimeOptions mtp_options(uint32_t drafts) {
  RuntimeOptions o = zero_options();  // f32 caches
  o.mtp_drafts = drafts;
  return o;
}

inline std::vector<float> download(NativeRuntime& rt, const void* device, uint64_t values) {
  std::vector<float> host(values);
  EXPECT_EQ(tembrisol_gpu_download(host.data(), device, values * 4, rt.streams.main_stream), 0);
  EXPECT_EQ(tembrisol_gpu_stream_sync(rt.streams.main_stream), 0);
  return host;
}

// The head's f32 cache as the reference lays it out: per position, kv_heads
// rows of head_dim values (the device keeps one ring per KV head).
struct HeadCache {
  std::vector<float> keys, values;
};

inline HeadCache head_cache(NativeRuntime& rt, uint64_t positions) {
  const tembrisol::v2::LayerPlan& plan = rt.draft.plan;
  const uint64_t kv = rt.model->config.head_count_kv;
  const uint64_t d = rt.model->tensors[static_cast<size_t>(plan.tensors[2])].dims[1] / kv;
  const uint64_t capacity = plan.kv_capacity;
  const uint8_t* base = static_cast<const uint8_t*>(rt.slots.slot_state);
  const std::vector<float> k = download(rt, base + plan.state_k, kv * capacity * d);
  const std::vector<float> v = download(rt, base + plan.state_v, kv * capacity * d);
  HeadCache c;
  for (uint64_t p = 0; p < positions; ++p) {
    for (uint64_t h = 0; h < kv; ++h) {
      const uint64_t at = (h * capacity + p) * d;
      c.keys.insert(c.keys.end(), k.begin() + static_cast<long>(at), k.begin() + static_cast<long>(at + d));
      c.values.insert(c.values.end(), v.begin() + static_cast<long>(at), v.begin() + static_cast<long>(at + d));
    }
  }
  return c;
}

// Largest difference relative to the reference's scale.
inline double relative_difference(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size()) return 1e9;
  double scale = 1.0, diff = 0.0;
  for (size_t i = 0; i < got.size(); ++i) {
    scale = std::max(scale, std::fabs(double(want[i])));
    diff = std::max(diff, std::fabs(double(got[i]) - double(want[i])));
  }
  return diff / scale;
}

// The margin of the best logit over the second one.
inline double top_margin(const std::vector<float>& logits) {
  std::vector<float> sorted = logits;
  std::partial_sort(sorted.begin(), sorted.begin() + 2, sorted.end(), std::greater<float>());
  return double(sorted[0]) - double(sorted[1]);
}

inline std::vector<uint32_t> prompt_of(uint32_t count, uint32_t vocabulary) {
  std::vector<uint32_t> p;
  for (uint32_t i = 0; i < count; ++i) p.push_back((7 * i + 3) % vocabulary);
  return p;
}

// The prompt through the reference target and head as the runtime feeds
// them: the head gets every token after the first, paired with the target's
// row before it. Returns the target's greedy token after the prompt; its
// last row is left in `previous`.
inline uint32_t feed_reference_prompt(ReferenceForward& target, ReferenceMtpHead& head,
                                      const std::vector<uint32_t>& prompt, std::vector<float>& previous) {
  uint32_t greedy = 0;
  for (size_t i = 0; i < prompt.size(); ++i) {
    if (i > 0) head.kv_step(prompt[i], previous);
    greedy = greedy_token(target.step(prompt[i]));
    previous = target.last_hidden();
  }
  return greedy;
}

// Values [from, to) of v.
inline std::vector<float> part_of(const std::vector<float>& v, long from, long to) {
  return std::vector<float>(v.begin() + from, v.begin() + to);
}

// A commit of `kept` made-up verified rows (`width` values each) from the
// round's `start`: the head's cache before and after it, the reference
// head's entries for the same tokens and rows (placeholders below start + 1
// only set the rotary position), and where the rewritten entries lie.
struct CommitCheck {
  std::vector<uint32_t> tokens;
  std::vector<float> rows;
  HeadCache before, after;
  std::vector<float> want_keys, want_values;
  long first = 0, last = 0, end = 0;  // entries start + 1 .. start + kept - 1 are [first, last)
};

// Fatal failures stop it: call it under ASSERT_NO_FATAL_FAILURE.
inline void commit_made_up_rows(NativeRuntime& rt, const ReferenceModel& weights, uint64_t start, uint32_t kept,
                                uint64_t width, uint32_t vocab, CommitCheck& c) {
  for (uint32_t i = 0; i < kept; ++i) {
    c.tokens.push_back((5 * i + kept) % vocab);
    for (uint64_t j = 0; j < width; ++j) c.rows.push_back(std::sin(0.37f * static_cast<float>(j + 11 * i + kept)));
  }
  void* device_rows = nullptr;
  ASSERT_EQ(tembrisol_gpu_alloc(c.rows.size() * 4, &device_rows), 0);
  ASSERT_EQ(tembrisol_gpu_upload(device_rows, c.rows.data(), c.rows.size() * 4, rt.streams.main_stream), 0);
  const uint64_t span = start + tembrisol::v2::kMaxVerifyRows + 2;
  c.before = head_cache(rt, span);
  tembrisol::v2::mtp_commit_verified(rt, start, c.tokens.data(), kept, static_cast<const float*>(device_rows));
  tembrisol_gpu_free(device_rows);
  c.after = head_cache(rt, span);

  ReferenceMtpHead head(weights);
  const std::vector<float> zero(width, 0.0f);
  while (head.position() <= start) head.kv_step(0, zero);
  for (uint32_t i = 1; i < kept; ++i) {
    head.kv_step(c.tokens[i], std::vector<float>(c.rows.begin() + static_cast<long>((i - 1) * width),
                                                 c.rows.begin() + static_cast<long>(i * width)));
  }
  c.want_keys = head.keys();
  c.want_values = head.values();
  const long row = static_cast<long>(c.before.keys.size() / span);
  c.first = static_cast<long>(start + 1) * row;
  c.last = static_cast<long>(start + kept) * row;
  c.end = static_cast<long>(c.after.keys.size());
}

}  // namespace tembrisol::test
