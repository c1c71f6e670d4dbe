#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/cpu_topology.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;
using tembrisol::v2::CoreCounts;
using tembrisol::v2::parse_cpu_list;
using tembrisol::v2::read_core_counts;

namespace {

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text << "\n";
}

// A fake sysfs tree: logical processor i sits on core core_of[i].
std::string fake_sysfs(const std::string& name, const std::vector<int>& core_of,
                       const std::string& performance_list = "") {
  const fs::path root = fs::path(tembrisol::test::temp_dir()) / name;
  write(root / "devices/system/cpu/present", "0-" + std::to_string(core_of.size() - 1));
  for (std::size_t cpu = 0; cpu < core_of.size(); ++cpu) {
    const fs::path topo = root / ("devices/system/cpu/cpu" + std::to_string(cpu)) / "topology";
    write(topo / "core_id", std::to_string(core_of[cpu]));
    write(topo / "physical_package_id", "0");
  }
  if (!performance_list.empty()) write(root / "devices/cpu_core/cpus", performance_list);
  return root.string();
}

TEST(CpuTopologyRead, CountsCoresAffinityAndPerformanceClass) {
  // 8 cores with two hardware threads each (siblings i and i + 8).
  std::vector<int> smt(16);
  for (int i = 0; i < 16; ++i) smt[i] = i % 8;
  const std::string smt_root = fake_sysfs("smt", smt);
  CoreCounts all = read_core_counts(smt_root, {});
  EXPECT_EQ(all.physical_cores, 8);
  EXPECT_EQ(all.performance_cores, 8);
  // Restricted to the processors of three cores (both siblings of two, one of the third).
  CoreCounts three = read_core_counts(smt_root, {0, 8, 1, 9, 2});
  EXPECT_EQ(three.physical_cores, 3);

  // Hybrid: 6 performance cores with two threads (cpus 0-11), 8 efficient cores (12-19).
  std::vector<int> hybrid;
  for (int i = 0; i < 12; ++i) hybrid.push_back(i / 2);
  for (int i = 0; i < 8; ++i) hybrid.push_back(6 + i);
  CoreCounts mixed = read_core_counts(fake_sysfs("hybrid", hybrid, "0-11"), {});
  EXPECT_EQ(mixed.physical_cores, 14);
  EXPECT_EQ(mixed.performance_cores, 6);

  CoreCounts missing = read_core_counts(tembrisol::test::temp_dir() + "/nothing", {});
  EXPECT_EQ(missing.physical_cores, 0);
  EXPECT_EQ(missing.performance_cores, 0);
}

TEST(CpuTopologyRead, ParsesCpuListsAndQueriesTheMachine) {
  EXPECT_EQ(parse_cpu_list("0-3,8,10-11"), (std::vector<int>{0, 1, 2, 3, 8, 10, 11}));
  EXPECT_EQ(parse_cpu_list(""), std::vector<int>{});
  EXPECT_EQ(parse_cpu_list("5"), std::vector<int>{5});
  EXPECT_FALSE(tembrisol::v2::process_allowed_cpus().empty());
  EXPECT_GT(tembrisol::v2::available_physical_memory(), 0u);
  CoreCounts real = read_core_counts("/sys", tembrisol::v2::process_allowed_cpus());
  EXPECT_GE(real.physical_cores, 1);
  EXPECT_LE(real.performance_cores, real.physical_cores);
}

}  // namespace

namespace {

// MemAvailable capped by the tightest cgroup v2 room on the process's path.
TEST(CpuTopologyRead, AvailableMemoryHonoursCgroupLimits) {
  const fs::path root = fs::path(tembrisol::test::temp_dir()) / "memory";
  write(root / "meminfo", "MemTotal: 33554432 kB\nMemAvailable: 16777216 kB");  // 16 GiB
  write(root / "cgroup-none", "0::/");
  write(root / "cgroup-deep", "4:memory:/ignored\n0::/app/worker");
  const std::string meminfo = (root / "meminfo").string();
  const std::string mount = (root / "fs").string();
  using tembrisol::v2::available_physical_memory_from;
  EXPECT_EQ(available_physical_memory_from(meminfo, (root / "cgroup-none").string(), mount), 16ull << 30);
  EXPECT_EQ(available_physical_memory_from(meminfo, (root / "missing").string(), mount), 16ull << 30);

  // No limits anywhere ("max"): MemAvailable.
  write(root / "fs/app/memory.max", "max");
  write(root / "fs/app/memory.current", "100");
  write(root / "fs/app/worker/memory.max", "max");
  write(root / "fs/app/worker/memory.current", "100");
  EXPECT_EQ(available_physical_memory_from(meminfo, (root / "cgroup-deep").string(), mount), 16ull << 30);
  // A parent limit of 4 GiB with 1 GiB in use leaves 3 GiB.
  write(root / "fs/app/memory.max", std::to_string(4ull << 30));
  write(root / "fs/app/memory.current", std::to_string(1ull << 30));
  EXPECT_EQ(available_physical_memory_from(meminfo, (root / "cgroup-deep").string(), mount), 3ull << 30);
  // A tighter limit below it wins; usage above a limit leaves nothing.
  write(root / "fs/app/worker/memory.max", std::to_string(2ull << 30));
  write(root / "fs/app/worker/memory.current", std::to_string(1536ull << 20));
  EXPECT_EQ(available_physical_memory_from(meminfo, (root / "cgroup-deep").string(), mount), 512ull << 20);
  write(root / "fs/app/worker/memory.current", std::to_string(3ull << 30));
  EXPECT_EQ(available_physical_memory_from(meminfo, (root / "cgroup-deep").string(), mount), 0u);
}

// The machine's memory for the refusals of oversized requests: the pages the
// kernel reports, capped by the tightest cgroup v2 limit (not by its usage).
TEST(CpuTopologyRead, PhysicalMemoryIsCappedByTheCgroupLimit) {
  const fs::path root = fs::path(tembrisol::test::temp_dir()) / "physical";
  write(root / "cgroup", "0::/app/worker");
  const std::string cgroup = (root / "cgroup").string(), mount = (root / "fs").string();
  using tembrisol::v2::physical_memory_from;
  const uint64_t machine = physical_memory_from((root / "missing").string(), mount);
  EXPECT_GT(machine, 0u);
  EXPECT_LT(machine, UINT64_MAX);
  EXPECT_LE(tembrisol::v2::physical_memory(), machine);
  write(root / "fs/app/memory.max", std::to_string(4ull << 30));
  write(root / "fs/app/memory.current", std::to_string(3ull << 30));
  write(root / "fs/app/worker/memory.max", "max");
  EXPECT_EQ(physical_memory_from(cgroup, mount), std::min<uint64_t>(machine, 4ull << 30));
  write(root / "fs/app/worker/memory.max", std::to_string(1ull << 30));
  EXPECT_EQ(physical_memory_from(cgroup, mount), std::min<uint64_t>(machine, 1ull << 30));
}

}  // namespace
