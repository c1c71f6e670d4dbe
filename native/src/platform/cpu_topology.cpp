/*
 * Reads Linux processor and memory facts from sysfs, procfs and the cgroup v2 tree. The path
 * parameters let these reads be pointed at other roots. Core counting parses the present list,
 * filters it by the allowed processors and groups them by topology ids. Both memory queries take a
 * host figure and cap it with the shared walk in cgroup_memory_bound: the total uses limits alone,
 * and the available figure uses limits minus usage.
 */
#include "platform/cpu_topology.h"

#include <pthread.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace tembrisol::v2 {
namespace {

bool read_int(const std::string& path, long& value) {
  std::ifstream in(path);
  if (!in) return false;
  in >> value;
  // True only when a number was parsed.
  return static_cast<bool>(in);
}

bool read_text(const std::string& path, std::string& text) {
  std::ifstream in(path);
  if (!in) return false;
  std::getline(in, text);
  // Only the first line is kept; a file that opens but is empty still returns true, with empty
  // text.
  return true;
}

}  // namespace

std::vector<int> parse_cpu_list(const std::string& text) {
  std::vector<int> cpus;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) {
    if (item.empty()) continue;
    char* end = nullptr;
    long first = std::strtol(item.c_str(), &end, 10);
    // An item that does not start with a non-negative number is skipped rather than treated as an
    // error.
    if (end == item.c_str() || first < 0) continue;
    long last = first;
    if (*end == '-') {
      const char* start = end + 1;
      last = std::strtol(start, &end, 10);
      if (end == start || last < first) continue;
    }
    // "0-3,8" yields 0, 1, 2, 3 and 8; a reversed range such as "5-2" is skipped, and one range
    // yields at most 65536 entries.
    for (long cpu = first; cpu <= last && cpu - first < 65536; ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

bool pin_current_thread(int cpu) {
  // CPU_SET on an index outside the fixed set would be out of range, so such indices are refused
  // first.
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

std::vector<int> process_allowed_cpus() {
  std::vector<int> cpus;
  // sched_getaffinity fails when the mask it is given is smaller than the kernel's, so the size
  // doubles from 1024 to 65536 until the call succeeds. Each attempt frees its set, and if every
  // attempt fails the list comes back empty.
  for (int count = 1024; count <= 65536; count *= 2) {
    cpu_set_t* set = CPU_ALLOC(count);
    if (set == nullptr) return cpus;
    const std::size_t size = CPU_ALLOC_SIZE(count);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      for (int cpu = 0; cpu < count; ++cpu) {
        if (CPU_ISSET_S(cpu, size, set)) cpus.push_back(cpu);
      }
      CPU_FREE(set);
      return cpus;
    }
    CPU_FREE(set);
  }
  return cpus;
}

CoreCounts read_core_counts(const std::string& sysfs_root, const std::vector<int>& allowed) {
  const std::set<int> allowed_set(allowed.begin(), allowed.end());
  std::string present_text;
  std::vector<int> present;
  if (read_text(sysfs_root + "/devices/system/cpu/present", present_text)) {
    present = parse_cpu_list(present_text);
  }
  std::set<int> performance_cpus;
  bool hybrid = false;
  std::string core_text;
  if (read_text(sysfs_root + "/devices/cpu_core/cpus", core_text)) {
    for (int cpu : parse_cpu_list(core_text)) performance_cpus.insert(cpu);
    // A file that exists but lists nothing leaves hybrid false, so every core then counts as a
    // performance core.
    hybrid = !performance_cpus.empty();
  }
  std::set<std::pair<long, long>> cores;
  std::set<std::pair<long, long>> fast_cores;
  for (int cpu : present) {
    // An empty allowed list means no filtering, not that nothing is allowed.
    if (!allowed_set.empty() && allowed_set.count(cpu) == 0) continue;
    const std::string base = sysfs_root + "/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    long package = 0;
    long core = 0;
    if (!read_int(base + "core_id", core)) continue;  // offline processor
    // A missing package id puts the core in package 0 instead of dropping it.
    if (!read_int(base + "physical_package_id", package)) package = 0;
    cores.insert({package, core});
    // Pairs merge sibling threads: processors 0 and 1 that both report (0, 0) count once. A core
    // is fast when any of its allowed processors is listed.
    if (!hybrid || performance_cpus.count(cpu) != 0) fast_cores.insert({package, core});
  }
  CoreCounts counts;
  counts.physical_cores = static_cast<int>(cores.size());
  counts.performance_cores = static_cast<int>(fast_cores.size());
  return counts;
}

std::uint64_t available_physical_memory() {
  return available_physical_memory_from("/proc/meminfo", "/proc/self/cgroup", "/sys/fs/cgroup");
}

namespace {

// The tightest of the cgroup v2 levels on the process's path, by what each
// level leaves: its memory.max alone, or memory.max minus memory.current.
std::uint64_t cgroup_memory_bound(const std::string& self_cgroup, const std::string& cgroup_root,
                                  bool minus_usage) {
  // The unified hierarchy's line reads "0::/path".
  std::ifstream in(self_cgroup);
  std::string line, path;
  bool found = false;
  while (in && std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) {
      path = line.substr(3);
      found = true;
      break;
    }
  }
  // With no v2 line no cgroup limit applies, and the bound stays unlimited.
  if (!found) return UINT64_MAX;
  // Every level's limit applies; the tightest room wins.
  std::uint64_t room = UINT64_MAX;
  while (true) {
    const std::string dir = cgroup_root + (path == "/" ? std::string() : path);
    std::string max_text, current_text;
    // A level whose limit reads "max", or is empty, adds no bound.
    if (read_text(dir + "/memory.max", max_text) && max_text != "max" && !max_text.empty()) {
      const unsigned long long limit = std::strtoull(max_text.c_str(), nullptr, 10);
      if (!minus_usage) {
        room = std::min<std::uint64_t>(room, limit);
      } else if (read_text(dir + "/memory.current", current_text)) {
        const unsigned long long usage = std::strtoull(current_text.c_str(), nullptr, 10);
        room = std::min<std::uint64_t>(room, limit > usage ? limit - usage : 0);
      }
    }
    if (path.empty() || path == "/") break;
    const size_t slash = path.rfind('/');
    // Climbs one level: "/a/b" becomes "/a", then "/", which maps to the cgroup root itself and
    // ends the loop once it has been read.
    path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
  }
  return room;
}

}  // namespace

std::uint64_t cgroup_memory_room(const std::string& self_cgroup, const std::string& cgroup_root) {
  return cgroup_memory_bound(self_cgroup, cgroup_root, true);
}

std::uint64_t physical_memory() {
  return physical_memory_from("/proc/self/cgroup", "/sys/fs/cgroup");
}

std::uint64_t physical_memory_from(const std::string& self_cgroup, const std::string& cgroup_root) {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  // If sysconf fails, the host total counts as unlimited, so the cgroup bound decides the result,
  // and that bound may itself be UINT64_MAX.
  const std::uint64_t total = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                                                    : UINT64_MAX;
  // A container's memory limit is the whole machine to the process.
  return std::min(total, cgroup_memory_bound(self_cgroup, cgroup_root, false));
}

std::uint64_t available_physical_memory_from(const std::string& meminfo,
                                             const std::string& self_cgroup,
                                             const std::string& cgroup_root) {
  std::uint64_t available = 0;
  bool known = false;
  std::ifstream in(meminfo);
  std::string line;
  while (in && std::getline(in, line)) {
    if (line.rfind("MemAvailable:", 0) == 0) {
      // 13 is the length of "MemAvailable:"; strtoull skips the spaces, and the kB figure is
      // turned into bytes.
      unsigned long long kib = std::strtoull(line.c_str() + 13, nullptr, 10);
      available = static_cast<std::uint64_t>(kib) * 1024;
      known = true;
      break;
    }
  }
  if (!known) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0;
    // freeram counts units of mem_unit bytes, so the product is in bytes.
    available = static_cast<std::uint64_t>(info.freeram) * info.mem_unit;
  }
  // A container's memory limit caps what the host's counters call available.
  return std::min(available, cgroup_memory_room(self_cgroup, cgroup_root));
}

long current_process_id() { return static_cast<long>(getpid()); }

// Only the child handler is registered; no prepare or parent hook is set.
void on_fork_child(void (*handler)()) { pthread_atfork(nullptr, nullptr, handler); }

}  // namespace tembrisol::v2
