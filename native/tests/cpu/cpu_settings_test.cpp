// Thread-count rules, pool sizing and the emulate-list rule: pure functions
// of their inputs, tested over tables of cases; and the notices of the
// settings, in a child process.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/cpu/topology.h"
#include "backend/cpu/worker_pool.h"
#include "model/quant_driver.h"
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
      // OMP_NUM_THREADS past the processors: held to them, set or not.
      {0, 8, 16, 100000, true, 16},  {0, 32, 16, 100000, false, 16},
  };
  for (const JobCase& c : cases) {
    EXPECT_EQ(tv::job_count(c.override_threads, c.cores, c.procs, c.omp_max, c.env_set), c.expected)
        << c.override_threads << " " << c.cores;
  }
  EXPECT_EQ(tv::capped_count(16, false, 8), 8);
  EXPECT_EQ(tv::capped_count(16, true, 8), 16);
  EXPECT_EQ(tv::capped_count(0, false, 8), 1);
  EXPECT_GE(tv::capped_thread_count(), 1);
  EXPECT_LE(tv::capped_thread_count(), omp_get_num_procs());
  EXPECT_EQ(tv::omp_team_limit(), std::min(omp_get_max_threads(), omp_get_num_procs()));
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

// The pool's size on a machine of 16 processors and 8 cores, from
// TEMBRISOL_CPU_THREADS and OMP_NUM_THREADS (which sizes it when the first
// does not): a whole number above 0 is taken up to the processors, as the
// cpu_threads option is; without either the default is 8. A count past the
// processors from either variable, and a TEMBRISOL_CPU_THREADS that is not a
// whole number of 0 or more, are owed a notice naming the variable.
TEST(CpuPoolRules, ThreadSettingIsHeldToTheProcessors) {
  struct Case {
    const char* value;
    const char* omp;  // OMP_NUM_THREADS, as OpenMP's maximum reads it
    int size;
    bool notice, omp_notice;
  };
  const Case cases[] = {
      {nullptr, nullptr, 8, false, false},   {"0", nullptr, 8, false, false},
      {"1", nullptr, 1, false, false},       {"12", nullptr, 12, false, false},
      {"16", nullptr, 16, false, false},     {"17", nullptr, 16, true, false},
      {"100000", nullptr, 16, true, false},  {"1099511627776", nullptr, 16, true, false},
      {"99999999999999999999999", nullptr, 16, true, false},
      {" 4", nullptr, 4, false, false},      {"+4", nullptr, 4, false, false},
      {"abc", nullptr, 8, true, false},      {"-3", nullptr, 8, true, false},
      {"4x", nullptr, 8, true, false},       {"4 ", nullptr, 8, true, false},
      {"", nullptr, 8, true, false},         {"1e3", nullptr, 8, true, false},
      // OMP_NUM_THREADS set: no cap at the cores, but none past the processors.
      {nullptr, "12", 12, false, false},     {nullptr, "16", 16, false, false},
      {nullptr, "2", 2, false, false},       {nullptr, "17", 16, false, true},
      {nullptr, "100000", 16, false, true},  {"0", "100000", 16, false, true},
      {"abc", "100000", 16, true, true},     {"4", "100000", 4, false, false},
      {"100000", "100000", 16, true, false},
  };
  for (const Case& c : cases) {
    const int omp_max = c.omp != nullptr ? std::atoi(c.omp) : 16;
    const tv::CpuPoolSize got = tv::cpu_pool_size_from(c.value, omp_max, c.omp != nullptr, 8, 16, c.omp);
    const std::string label = std::string(c.value != nullptr ? std::string("\"") + c.value + "\"" : "(unset)") +
                              " with OMP_NUM_THREADS " + (c.omp != nullptr ? c.omp : "(unset)");
    EXPECT_EQ(got.size, c.size) << label;
    const bool named = got.notice.find("TEMBRISOL_CPU_THREADS=\"") != std::string::npos;
    const bool omp_named = got.notice.find("OMP_NUM_THREADS=\"") != std::string::npos;
    EXPECT_EQ(named, c.notice) << label << ": " << got.notice;
    EXPECT_EQ(omp_named, c.omp_notice) << label << ": " << got.notice;
    if (c.notice) {
      EXPECT_NE(got.notice.find(std::string("TEMBRISOL_CPU_THREADS=\"") + c.value + "\""), std::string::npos);
    }
    // One bound for the pool, the runtime option and the OpenMP teams.
    if (c.value == nullptr) {
      EXPECT_EQ(got.size, tv::job_count(0, 8, 16, omp_max, c.omp != nullptr)) << label;
    }
  }
  EXPECT_EQ(tv::cpu_pool_size_from("100000", 16, false, 8, 16).size, tv::job_count(100000, 8, 16, 16, false));
  EXPECT_EQ(tv::cpu_pool_size_from("100000", 16, false, 8, 6).notice,
            "[tembrisol] TEMBRISOL_CPU_THREADS=\"100000\" is more than the 6 processors this process may use; "
            "the worker pool uses 6 threads\n");
  EXPECT_EQ(tv::cpu_pool_size_from("abc", 1, false, 1, 6).notice,
            "[tembrisol] TEMBRISOL_CPU_THREADS=\"abc\" ignored (want a whole number of threads, 0 for the default); "
            "the worker pool uses the default 1 thread\n");
  EXPECT_EQ(tv::cpu_pool_size_from(nullptr, 100000, true, 4, 6, "100000").notice,
            "[tembrisol] OMP_NUM_THREADS=\"100000\" is more than the 6 processors this process may use; the worker "
            "pool and the library's OpenMP teams use at most 6 threads\n");
  // Without the text (a caller that has only OpenMP's maximum) the number is named.
  EXPECT_EQ(tv::cpu_pool_size_from(nullptr, 100000, true, 4, 6).notice,
            tv::omp_threads_notice("100000", 100000, 6));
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

// Threads of this process now (/proc/self/status), -1 when unreadable.
int process_threads() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// OMP_NUM_THREADS past the processors sizes neither the pool nor any team of
// the library past them: a child run with it set to 8 more than the
// processors starts the pool, asks every thread-count rule and quantizes a
// catalogue on an OpenMP team; the process then holds at most the pool's
// workers, OpenMP's team and the main thread, and the variable is named once.
TEST(CpuSettingNotices, OmpNumThreadsIsHeldToTheProcessors) {
  const int processors = omp_get_num_procs();
  if (std::getenv("TEMBRISOL_TEST_OMP_CHILD") != nullptr) {
    std::atomic<int> ran{0};
    tv::parallel_for_each(256, [&](std::int64_t) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 256);
    EXPECT_EQ(tv::cpu_pool_size(), processors);
    EXPECT_EQ(tv::omp_team_limit(), processors);
    EXPECT_LE(tv::capped_thread_count(), processors);
    EXPECT_LE(tv::physical_core_thread_count(), processors);
    EXPECT_LE(tv::job_thread_count(0, 100000), processors);
    EXPECT_LE(tv::runtime_thread_count(0), processors);
    // One job per tensor, more jobs than threads asked for.
    std::vector<float> values(1024, 0.5f);
    tv::HfTensorCatalogue catalogue;
    for (int i = 0; i < 4 * (processors + 8); ++i) {
      tv::HfTensorEntry e;
      e.name = "blk." + std::to_string(i) + ".ffn_up.weight";
      e.dims = {256, 4};
      e.bytes = values.size() * sizeof(float);
      e.pieces.push_back({reinterpret_cast<const uint8_t*>(values.data()), 0, e.bytes});
      catalogue.push_back(e);
    }
    EXPECT_EQ(tv::quantize_catalogue(catalogue, {8, 8, 8, 0}, nullptr).entries.size(), catalogue.size());
    EXPECT_LE(process_threads(), 2 * processors + 1);
    return;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string asked = std::to_string(processors + 8);
  int status = -1;
  const std::string printed = tembrisol::test::run_command(
      "env -u TEMBRISOL_CPU_THREADS TEMBRISOL_TEST_OMP_CHILD=1 OMP_NUM_THREADS=" + asked + " '" + self +
          "' --gtest_filter=CpuSettingNotices.OmpNumThreadsIsHeldToTheProcessors 2>&1",
      status);
  EXPECT_EQ(status, 0) << printed;
  const std::string notice = "[tembrisol] OMP_NUM_THREADS=\"" + asked + "\" is more than the " +
                             std::to_string(processors) + " processors this process may use; the worker pool and " +
                             "the library's OpenMP teams use at most " + std::to_string(processors) + " thread";
  const size_t first = printed.find(notice);
  EXPECT_NE(first, std::string::npos) << printed;
  EXPECT_EQ(printed.find(notice, first + 1), std::string::npos) << printed;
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
