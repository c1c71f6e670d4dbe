/*
 * Turns the processor view into thread counts. The core counts of the CPUs this process may use
 * are read once and patched when the read finds none. The OpenMP processor count is also read
 * once. Function-local statics keep the topology, the processor count, whether OMP_NUM_THREADS is
 * set and two team sizes from their first call, so later changes to the environment do not reach
 * them. Counts that pass through bounded_thread_count land in 1..processors.
 */
#include "backend/cpu/topology.h"

#include <omp.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/cpu_topology.h"
#include "platform/environment.h"

namespace tembrisol::v2 {

CpuTopology read_cpu_topology() {
  const CoreCounts counts = read_core_counts("/sys", process_allowed_cpus());
  return CpuTopology{counts.physical_cores, counts.performance_cores};
}

CpuTopology corrected_topology(CpuTopology topology, unsigned hardware_threads) {
  if (topology.physical_cores <= 0) {
    // With no core count read, 16 hardware threads give 8 cores, and 0 or 1 gives 1.
    topology.physical_cores = hardware_threads < 2 ? 1 : static_cast<std::int32_t>(hardware_threads / 2);
  }
  if (topology.performance_cores <= 0) topology.performance_cores = topology.physical_cores;
  return topology;
}

const CpuTopology& cpu_topology() {
  static const CpuTopology topology =
      corrected_topology(read_cpu_topology(), std::thread::hardware_concurrency());
  return topology;
}

int usable_processors() {
  static const int processors = std::max(1, omp_get_num_procs());
  return processors;
}

std::string omp_threads_notice(const char* omp_threads_env, int omp_max_threads, int processors) {
  if (omp_max_threads <= processors) return {};
  // A null variable text names the numeric maximum instead.
  const std::string value = omp_threads_env != nullptr ? omp_threads_env : std::to_string(omp_max_threads);
  const std::string bound = std::to_string(processors);
  return "[tembrisol] OMP_NUM_THREADS=\"" + value + "\" is more than the " + bound +
         " processors this process may use; the worker pool and the library's OpenMP teams use at most " + bound +
         (processors == 1 ? " thread\n" : " threads\n");
}

int omp_team_limit() {
  const int asked = omp_get_max_threads();
  const int processors = usable_processors();
  // A maximum above the processors that OpenMP chose by itself is clamped without a notice.
  if (asked > processors && omp_threads_set()) {
    print_notice_once(omp_threads_notice(std::getenv("OMP_NUM_THREADS"), asked, processors));
  }
  return bounded_thread_count(asked, processors);
}

bool omp_threads_set() {
  static const bool set = std::getenv("OMP_NUM_THREADS") != nullptr;
  return set;
}

int capped_count(int omp_max_threads, bool omp_threads_env_set, int physical_cores) {
  int count = omp_max_threads;
  // With a maximum of 16 and 8 physical cores, an unset OMP_NUM_THREADS gives 8 and a set one
  // keeps 16.
  if (!omp_threads_env_set) count = std::min(count, physical_cores);
  return std::max(1, count);
}

int bounded_thread_count(long long requested, int processors) {
  // Taking long long keeps large requests from wrapping: 0 gives 1, and 100000 on 12 processors
  // gives 12.
  return static_cast<int>(std::max(1LL, std::min<long long>(requested, processors)));
}

int job_count(std::int32_t cpu_thread_override, int core_count, int omp_num_procs,
              int omp_max_threads, bool omp_threads_env_set) {
  // Precedence is a positive override first, then a set OMP_NUM_THREADS, then the smaller of the
  // OpenMP maximum and the cores.
  if (cpu_thread_override > 0) return bounded_thread_count(cpu_thread_override, omp_num_procs);
  if (omp_threads_env_set) return bounded_thread_count(omp_max_threads, omp_num_procs);
  return bounded_thread_count(std::min(omp_max_threads, core_count), omp_num_procs);
}

int physical_core_thread_count() {
  static const int count =
      omp_threads_set() ? omp_team_limit() : static_cast<int>(cpu_topology().physical_cores);
  return count;
}

int capped_thread_count() {
  static const int count =
      capped_count(omp_team_limit(), omp_threads_set(), cpu_topology().physical_cores);
  return count;
}

int job_thread_count(std::int32_t cpu_thread_override, int core_count) {
  return job_count(cpu_thread_override, core_count, usable_processors(), omp_team_limit(), omp_threads_set());
}

int runtime_thread_count(std::int32_t cpu_thread_override) {
  return job_thread_count(cpu_thread_override, cpu_topology().physical_cores);
}

}  // namespace tembrisol::v2
