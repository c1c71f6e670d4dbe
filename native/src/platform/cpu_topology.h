// Linux sources of the processor view: cores from sysfs topology, the
// process's affinity mask, hybrid core lists, available memory, fork hooks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tembrisol::v2 {

struct CoreCounts {
  int physical_cores = 0;     // cores with at least one allowed logical processor
  int performance_cores = 0;  // of those, cores of the performance class
};

// Logical processors the process may run on (sched_getaffinity); empty when
// the query fails.
std::vector<int> process_allowed_cpus();

// Pins the calling thread to one logical processor (pthread_setaffinity_np);
// false when refused.
bool pin_current_thread(int cpu);

// Counts cores under a sysfs root ("/sys" normally): logical processors are
// grouped into cores by (physical_package_id, core_id) from
// devices/system/cpu/cpuN/topology. Only processors in `allowed` count when it
// is not empty. Performance cores are those with a processor listed in
// devices/cpu_core/cpus; without that file every core is a performance core.
// Both counts are 0 when no processor can be read.
CoreCounts read_core_counts(const std::string& sysfs_root, const std::vector<int>& allowed);

// Parses a sysfs cpu list such as "0-3,8,10-11".
std::vector<int> parse_cpu_list(const std::string& text);

// MemAvailable of /proc/meminfo in bytes (sysinfo's free memory when that is
// missing; 0 when both fail), capped by the room a cgroup v2 memory limit
// leaves (limit minus usage, the tightest level of the process's cgroup
// path).
std::uint64_t available_physical_memory();
// The same from given files: meminfo, the process's cgroup list and the
// cgroup v2 mount.
std::uint64_t available_physical_memory_from(const std::string& meminfo,
                                             const std::string& self_cgroup,
                                             const std::string& cgroup_root);
// The room of the cgroup v2 limits on the path, UINT64_MAX without any.
std::uint64_t cgroup_memory_room(const std::string& self_cgroup, const std::string& cgroup_root);

// The machine's physical memory in bytes (_SC_PHYS_PAGES), capped by the
// tightest cgroup v2 memory.max on the process's path: what a creation or
// request may at most ask for (errors/memory_need.h).
std::uint64_t physical_memory();
// The same with the given cgroup list and cgroup v2 mount.
std::uint64_t physical_memory_from(const std::string& self_cgroup, const std::string& cgroup_root);

// Process id, for noticing that the process is a forked child.
long current_process_id();

// Registers a handler that runs in the child after fork (pthread_atfork).
void on_fork_child(void (*handler)());

}  // namespace tembrisol::v2
