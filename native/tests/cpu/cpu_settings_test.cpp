// Thread-count rules, pool sizing and the emulate-list rule: pure functions
// of their inputs, tested over tables of cases.
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/cpu/cpu_launch.h"
#include "backend/cpu/topology.h"
#include "backend/cpu/worker_pool.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;

TEST(CpuTopologyRules, CorrectionAndThreadCounts) {
  EXPECT_EQ(tv::corrected_topology({0, 0}, 12).physical_cores, 6);
  EXPECT_EQ(tv::corrected_topology({0, 0}, 1).physical_cores, 1);
  EXPECT_EQ(tv::corrected_topology({0, 0}, 0).physical_cores, 1);
  EXPECT_EQ(tv::corrected_topology({8, 0}, 16).performance_cores, 8);
  EXPECT_EQ(tv::corrected_topology({14, 6}, 20).performance_cores, 6);

  struct JobCase {
    int override_threads, cores, procs, omp_max;
    bool env_set;
    int expected;
  };
  const JobCase cases[] = {
      {4, 8, 16, 16, false, 4},   {32, 8, 16, 16, false, 16}, {0, 8, 16, 16, false, 8},
      {0, 8, 16, 16, true, 16},   {0, 0, 16, 16, false, 1},   {-3, 8, 16, 4, false, 4},
  };
  for (const JobCase& c : cases) {
    EXPECT_EQ(tv::job_count(c.override_threads, c.cores, c.procs, c.omp_max, c.env_set), c.expected)
        << c.override_threads << " " << c.cores;
  }
  EXPECT_EQ(tv::capped_count(16, false, 8), 8);
  EXPECT_EQ(tv::capped_count(16, true, 8), 16);
  EXPECT_EQ(tv::capped_count(0, false, 8), 1);
  EXPECT_GE(tv::capped_thread_count(), 1);
  EXPECT_GE(tv::cpu_topology().physical_cores, 1);
  EXPECT_LE(tv::cpu_topology().performance_cores, tv::cpu_topology().physical_cores);
}

TEST(CpuPoolRules, SizeSpinsAndChunks) {
  EXPECT_EQ(tv::cpu_pool_size_from(nullptr, 16, false, 8), 8);
  EXPECT_EQ(tv::cpu_pool_size_from(nullptr, 16, true, 8), 16);
  EXPECT_EQ(tv::cpu_pool_size_from("3", 16, false, 8), 3);
  EXPECT_EQ(tv::cpu_pool_size_from("0", 16, false, 8), 8);
  EXPECT_EQ(tv::cpu_pool_size_from("-2", 16, false, 8), 8);
  EXPECT_EQ(tv::cpu_spin_budget_from(nullptr), 2000);
  EXPECT_EQ(tv::cpu_spin_budget_from("0"), 0);
  EXPECT_EQ(tv::cpu_spin_budget_from("-5"), 2000);
  EXPECT_EQ(tv::cpu_spin_budget_from("17"), 17);

  struct ChunkCase {
    long long items, per_chunk, chunks;
  };
  const ChunkCase chunks[] = {{1, 1, 1},      {64, 1, 64},     {65, 2, 33},   {100, 2, 50},
                              {4033, 64, 64}, {4096, 64, 64}, {0, 0, 0}};
  for (const ChunkCase& c : chunks) {
    const tv::ChunkPlan plan = tv::native_chunk_plan(c.items);
    EXPECT_EQ(plan.chunk_items, c.per_chunk) << c.items;
    EXPECT_EQ(plan.chunk_count, c.chunks) << c.items;
  }
}

TEST(CpuLaunchRules, EmulateListMatchesWholeItemsOnly) {
  struct Case {
    const char* list;
    const char* name;
    bool expected;
  };
  const Case cases[] = {
      {"rms_norm,route_topk", "rms_norm", true},
      {"rms_norm,route_topk", "route_topk", true},
      {"rms_norm,route_topk", "rms_norm_rows", false},
      {"rms_norm, route_topk", "route_topk", false},  // the blank is part of the item
      {"rms_norm_rows,rms_norm", "rms_norm", true},    // second occurrence matches
      {"", "rms_norm", false},
      {"xrms_norm", "rms_norm", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tv::emulate_list_matches(c.list, c.name), c.expected) << c.list;
}

TEST(BackendExports, SelectActiveAndIsCpu) {
  const int before = tembrisol_backend_active();
  EXPECT_EQ(tembrisol_backend_select(0), 0);
  EXPECT_EQ(tembrisol_backend_is_cpu(), 0);
  EXPECT_EQ(tembrisol_backend_select(1), 0);
  EXPECT_EQ(tembrisol_backend_is_cpu(), 1);
  EXPECT_EQ(tembrisol_backend_select(2), -1);
  EXPECT_EQ(tembrisol_backend_select(-1), -1);
  EXPECT_EQ(tembrisol_backend_active(), 1);
  EXPECT_EQ(tembrisol_backend_select(before), 0);
}
