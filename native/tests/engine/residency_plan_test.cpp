// The expert residency plan: its budget for the available memory, the
// experts it plans (used ones only, within the budget, round-robin over the
// layers), the automatic plan that finds its pages resident and touches
// nothing, and the page query that counts what the kernel cannot report on
// as missing.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <vector>

#include "engine_test_util.h"
#include "runtime/engine/residency_plan.h"
#include "runtime/experts/expert_slices.h"
#include "support/scoped_env.h"

namespace tembrisol::test {
namespace {

namespace tv = tembrisol::v2;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

TEST(ResidencyPlan, BudgetForTheAvailableMemory) {
  EXPECT_EQ(tv::residency_budget(3 * kGiB, 0, true), 64 * kMiB);
  EXPECT_EQ(tv::residency_budget(8 * kGiB, 0, true), 128 * kMiB);
  EXPECT_EQ(tv::residency_budget(32 * kGiB, 0, true), 256 * kMiB);
  EXPECT_EQ(tv::residency_budget(5 * kGiB / 2, 1024, false), 512 * kMiB);
  EXPECT_EQ(tv::residency_budget(16 * kGiB, 1024, false), 1024 * kMiB);
  EXPECT_EQ(tv::residency_budget(2 * kGiB, 0, true), 0u);
  EXPECT_EQ(tv::residency_budget(2 * kGiB, 64, false), 0u);
  EXPECT_EQ(tv::residency_budget(32 * kGiB, 0, false), 0u);
}

TEST(ResidencyPlan, PageQueryCountsUnreportedPagesAsMissing) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  void* mapped = mmap(nullptr, 4 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  uint8_t* bytes = static_cast<uint8_t*>(mapped);
  bytes[0] = 1;         // the first page is in memory
  bytes[page + 7] = 1;  // and the second
  const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
  std::vector<uintptr_t> planned, missing;
  // Two ranges sharing the second page, one reaching into the third.
  EXPECT_TRUE(tv::query_page_residency({{base + 10, page}, {base + page + 5, page}}, page, planned, missing));
  EXPECT_EQ(planned, (std::vector<uintptr_t>{base, base + page, base + 2 * page}));
  EXPECT_EQ(missing, (std::vector<uintptr_t>{base + 2 * page}));

  // Unmapped pages cannot be reported on: all of them count as missing.
  ASSERT_EQ(munmap(bytes + 2 * page, 2 * page), 0);
  planned.clear();
  missing.clear();
  EXPECT_FALSE(tv::query_page_residency({{base, page}, {base + 2 * page, 2 * page}}, page, planned, missing));
  EXPECT_EQ(planned.size(), 3u);
  EXPECT_EQ(missing, (std::vector<uintptr_t>{base + 2 * page, base + 3 * page}));
  munmap(mapped, 2 * page);
}

TEST(ResidencyPlan, PlansTheUsedExpertsOfEveryLayer) {
  BackendScope cpu(1);
  ScopedEnv no_history("TEMBRISOL_EXPERT_HISTORY", std::string("off"));
  TinyModelSpec spec = tiny_qwen35_moe();
  spec.matrix_type = 8;
  OwnedModel m(write_tiny_model(spec, "residency_plan.gguf"));
  EngineRun run(m.model);
  ASSERT_EQ(run.error(), "");
  NativeRuntime& rt = run.rt();
  ASSERT_NE(rt.moe_mode, tv::kMoeGpu);
  const uint64_t E = rt.model->config.expert_count;
  rt.expert_cache.usage.assign(rt.layers.size() * E, tv::ExpertUsage{});
  // Two used experts in layer 0, one in layer 2; the rest never ran.
  rt.expert_cache.usage[0 * E + 1] = {5, 10};
  rt.expert_cache.usage[0 * E + 3] = {5, 12};
  rt.expert_cache.usage[2 * E + 0] = {1, 3};

  // No prefetch option, or too little memory: no plan at all.
  tv::plan_expert_residency_with(rt, 8 * kGiB);
  rt.options.cpu_prefetch = 1;
  tv::plan_expert_residency_with(rt, 2 * kGiB);
  EXPECT_EQ(rt.counters.residency_plan.value, 0u);
  EXPECT_EQ(rt.counters.residency_plan.counters[0], 0u);

  // A fixed budget touches every missing page.
  tv::plan_expert_residency_with(rt, 8 * kGiB);
  const auto& c = rt.counters.residency_plan.counters;
  EXPECT_EQ(rt.counters.residency_plan.value, 1 * kMiB);
  EXPECT_EQ(c[0], 3u);
  const tv::RoutedExpertTensors x = tv::routed_expert_tensors(rt, rt.layers[0]);
  EXPECT_EQ(c[1], 3 * x.bundle_bytes());
  EXPECT_GT(c[3], 0u);
  EXPECT_EQ(c[5], c[4]);
  EXPECT_EQ(rt.counters.residency_plan.plans, 0u);

  rt.options.cpu_prefetch = 0;
  rt.options.cpu_prefetch_auto = 1;
  const uint64_t planned = c[0];
  tv::plan_expert_residency_with(rt, 3 * kGiB);
  EXPECT_EQ(rt.counters.residency_plan.value, 64 * kMiB);
  EXPECT_EQ(c[0], planned + 3);
  // Automatic plans leave fewer than 8 MiB of missing pages alone.
  EXPECT_EQ(rt.counters.residency_plan.plans, 1u);
}

}  // namespace
}  // namespace tembrisol::test
