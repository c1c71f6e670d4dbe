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

}  // namespace tembrisol::test
