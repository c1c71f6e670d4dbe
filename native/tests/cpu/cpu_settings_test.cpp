// Thread-count rules, pool sizing and the emulate-list rule: pure functions
// of their inputs, tested over tables of cases; and the notices of the
// settings, in a child process.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "backend/cpu/cpu_launch.h"
#include "backend/cpu/topology.h"
#include "backend/cpu/worker_pool.h"
#include "quant/cpu_features.h"
#include "support/run_command.h"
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
  EXPECT_EQ(tv::cpu_pool_size_from(nullptr, 16, false, 8, 16).size, 8);
  EXPECT_EQ(tv::cpu_pool_size_from(nullptr, 16, true, 8, 16).size, 16);
  EXPECT_EQ(tv::cpu_pool_size_from("3", 16, false, 8, 16).size, 3);
  EXPECT_EQ(tv::cpu_pool_size_from("0", 16, false, 8, 16).size, 8);
  EXPECT_EQ(tv::cpu_pool_size_from("-2", 16, false, 8, 16).size, 8);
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

// TEMBRISOL_CPU_THREADS on a machine of 16 processors and 8 cores: a whole
// number above 0 is taken up to the processors, as the cpu_threads option
// is; anything else leaves the default of 8. A count past the processors and
// a value that is not a whole number of 0 or more are owed a notice.
TEST(CpuPoolRules, ThreadSettingIsHeldToTheProcessors) {
  struct Case {
    const char* value;
    int size;
    bool notice;
  };
  const Case cases[] = {
      {nullptr, 8, false},         {"0", 8, false},     {"1", 1, false},     {"12", 12, false},
      {"16", 16, false},           {"17", 16, true},    {"100000", 16, true}, {"1099511627776", 16, true},
      {"99999999999999999999999", 16, true},            {" 4", 4, false},    {"+4", 4, false},
      {"abc", 8, true},            {"-3", 8, true},     {"4x", 8, true},     {"4 ", 8, true},
      {"", 8, true},               {"1e3", 8, true},
  };
  for (const Case& c : cases) {
    const tv::CpuPoolSize got = tv::cpu_pool_size_from(c.value, 16, false, 8, 16);
    const std::string label = c.value != nullptr ? std::string("\"") + c.value + "\"" : "(unset)";
    EXPECT_EQ(got.size, c.size) << label;
    EXPECT_EQ(!got.notice.empty(), c.notice) << label << ": " << got.notice;
    if (c.notice) {
      EXPECT_NE(got.notice.find(std::string("TEMBRISOL_CPU_THREADS=\"") + c.value + "\""), std::string::npos);
    }
  }
  // One bound for the pool and the runtime option.
  EXPECT_EQ(tv::cpu_pool_size_from("100000", 16, false, 8, 16).size, tv::job_count(100000, 8, 16, 16, false));
  EXPECT_EQ(tv::cpu_pool_size_from("100000", 16, false, 8, 6).notice,
            "[tembrisol] TEMBRISOL_CPU_THREADS=\"100000\" is more than the 6 processors this process may use; "
            "the worker pool uses 6 threads\n");
  EXPECT_EQ(tv::cpu_pool_size_from("abc", 1, false, 1, 6).notice,
            "[tembrisol] TEMBRISOL_CPU_THREADS=\"abc\" ignored (want a whole number of threads, 0 for the default); "
            "the worker pool uses the default 1 thread\n");
}

// The settings are read once per process: a child run of this test with bad
// values starts the pool, stops it, starts it again and reads the feature
// word twice; each notice comes once, and the values taken instead hold.
TEST(CpuSettingNotices, EachIsPrintedOnceAndTheFallbackHolds) {
  if (std::getenv("TEMBRISOL_TEST_NOTICE_CHILD") != nullptr) {
    std::atomic<int> ran{0};
    for (int round = 0; round < 2; ++round) {
      tv::parallel_for_each(256, [&](std::int64_t) { ran.fetch_add(1); });
      EXPECT_EQ(tv::cpu_pool_size(), omp_get_num_procs());
      tv::stop_cpu_pool();
    }
    EXPECT_EQ(ran.load(), 512);
    EXPECT_EQ(tembrisol_cpu_features(), tv::cpu_probed_features());
    EXPECT_EQ(tv::cpu_features(), tv::cpu_probed_features());
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = -1;
  const std::string printed = tembrisol::test::run_command(
      "TEMBRISOL_TEST_NOTICE_CHILD=1 TEMBRISOL_CPU_THREADS=100000 TEMBRISOL_CPU_BACKEND=bogus '" + self +
          "' --gtest_filter=CpuSettingNotices.* 2>&1",
      status);
  EXPECT_EQ(status, 0) << printed;
  const auto count = [&printed](const std::string& text) {
    size_t n = 0;
    for (size_t at = printed.find(text); at != std::string::npos; at = printed.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[tembrisol] TEMBRISOL_CPU_THREADS=\"100000\" is more than the " +
                  std::to_string(omp_get_num_procs()) + " processors"),
            1u)
      << printed;
  EXPECT_EQ(count("[tembrisol] TEMBRISOL_CPU_BACKEND=\"bogus\" ignored (want scalar, avx2, avxvnni or avx512); "
                  "the host kernels keep every instruction set this processor offers\n"),
            1u)
      << printed;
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
