/*
 * Counts the physical cores the process may use by collecting distinct (package, core) id pairs
 * from sysfs, one read per allowed processor.
 */
#include "platform/core_count.h"

#include <sched.h>

#include <fstream>
#include <set>
#include <string>
#include <utility>

namespace tembrisol::v2::platform {
namespace {

bool read_topology_id(int cpu, const char* field, long* out) {
  std::ifstream in("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/" + field);
  return static_cast<bool>(in >> *out);
}

}  // namespace

int physical_core_count() noexcept {
  // The function is noexcept, so any exception from the file streams or the set becomes 0 instead
  // of ending the program.
  try {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
    std::set<std::pair<long, long>> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &mask)) continue;
      long package = 0, core = 0;
      // A processor is counted only when both of its ids can be read.
      if (read_topology_id(cpu, "physical_package_id", &package) && read_topology_id(cpu, "core_id", &core))
        cores.emplace(package, core);
    }
    return static_cast<int>(cores.size());
  } catch (...) {
    return 0;
  }
}

}  // namespace tembrisol::v2::platform
