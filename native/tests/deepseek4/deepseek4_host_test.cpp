// The host services of the DeepSeek4 expert path: prefetch of the chosen
// experts' slices and the pinning of expert threads.
#include <gtest/gtest.h>
#include <sched.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "deepseek4/layer_ffn.h"
#include "model/model.h"
#include "platform/cpu_topology.h"
#include "platform/memory_residency.h"
#include "runtime/tensor_types.h"
#include "support/scoped_env.h"
#include "support/tiny_deepseek4.h"
#include "tembrisol.h"

namespace {

int allowed_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

TEST(Deepseek4Host, PrefetchCountsTheChosenSlices) {
  tembrisol::test::TinyDeepseek4Spec spec;
  spec.ratios = {0, 4};
  auto model = tembrisol::v2::open_model(tembrisol::test::write_tiny_deepseek4(spec, "prefetch.gguf"));
  uint64_t slices = 0;  // one expert's gate, up and down bytes, the same on both layers
  for (const char* name : {"blk.0.ffn_gate_exps.weight", "blk.0.ffn_up_exps.weight", "blk.0.ffn_down_exps.weight"}) {
    slices += tembrisol::v2::expert_slice_bytes(model->tensors[tembrisol::v2::require_tensor_index(*model, name)],
                                                spec.experts);
  }
  for (const char* setting : {"off", "on"}) {
    tembrisol::test::ScopedEnv env("TEMBRISOL_DS4_PREFETCH", std::string(setting));
    Deepseek4Runtime* rt = nullptr;
    ASSERT_EQ(tembrisol_v2_deepseek4_runtime_create(model.get(), 32, &rt), 0) << tembrisol_v2_last_error();
    std::vector<float> logits(spec.vocab);
    for (uint32_t t = 0; t < 3; ++t) ASSERT_EQ(tembrisol_v2_deepseek4_forward(rt, t, logits.data()), 0);
    Deepseek4RuntimeInfo info{};
    ASSERT_EQ(tembrisol_v2_deepseek4_runtime_info(rt, &info), 0);
    const uint64_t want = std::strcmp(setting, "off") == 0 ? 0 : 3ull * 2 * spec.experts_used * slices;
    EXPECT_EQ(info.prefetched_bytes, want) << setting;
    tembrisol_v2_deepseek4_runtime_free(rt);
  }
  EXPECT_TRUE(tembrisol::v2::platform::prefetch_range(model->map_base + 5, 100));
  EXPECT_FALSE(tembrisol::v2::platform::prefetch_range(nullptr, 100));
}

// TEMBRISOL_DS4_AFFINITY is read once per process: extra.cmake runs this test
// again with "on" and with "ON" (which does not pin).
TEST(Deepseek4Host, ExpertThreadsArePinnedOnlyWhenAsked) {
  const char* value = std::getenv("TEMBRISOL_DS4_AFFINITY");
  const bool on = value != nullptr && std::strcmp(value, "on") == 0;
  const std::vector<int> cpus = tembrisol::v2::list_process_cpus();
  ASSERT_FALSE(cpus.empty());
  for (int cpu : cpus) EXPECT_LT(cpu, 64);
  const int before = allowed_count();
  const int size = tembrisol::v2::cpu_pool_size();
  std::vector<int> seen(static_cast<size_t>(size), -1);
  std::mutex lock;
  tembrisol::v2::parallel_for_each(64, [&](int64_t) {
    tembrisol::v2::pin_deepseek4_expert_thread();
    tembrisol::v2::pin_deepseek4_expert_thread();  // a pinned thread is left alone
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // room for every worker to take an item
    std::lock_guard<std::mutex> guard(lock);
    seen[static_cast<size_t>(tembrisol::v2::pool_worker_index())] = allowed_count();
  });
  EXPECT_EQ(seen[0], before);  // the submitting thread keeps its affinity
  EXPECT_EQ(allowed_count(), before);
  for (int t = 1; t < size; ++t) {
    if (seen[static_cast<size_t>(t)] < 0) continue;  // that worker took no item
    EXPECT_EQ(seen[static_cast<size_t>(t)], on && before > 1 ? 1 : before) << "worker " << t;
  }
}

}  // namespace
