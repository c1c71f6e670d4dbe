// The processor view every CPU thread count derives from, read once.
#pragma once

#include <cstdint>
#include <string>

namespace tembrisol::v2 {

struct CpuTopology {
  std::int32_t physical_cores = 0;
  std::int32_t performance_cores = 0;
};

// A fresh read of the cores the process may use; {0, 0} when it fails.
CpuTopology read_cpu_topology();

// Fills the gaps of a read: no cores means half the hardware threads (at
// least 1); no performance cores means all cores count as performance cores.
CpuTopology corrected_topology(CpuTopology read, unsigned hardware_threads);

// The process-wide view, read and corrected on first use.
const CpuTopology& cpu_topology();

// The processors this process may use (omp_get_num_procs, which honours the
// affinity mask), read once: no pool or OpenMP team of the library runs more
// threads than these, whatever OMP_NUM_THREADS asks.
int usable_processors();

// OpenMP's maximum team (omp_get_max_threads, OMP_NUM_THREADS when set) held
// to usable_processors(); an OMP_NUM_THREADS asking for more is named once on
// stderr. The team of every OpenMP region the library opens without a size
// of its own, and the base of the team sizes below.
int omp_team_limit();

// The notice of an OMP_NUM_THREADS (its text) that asks for more threads than
// the processors; empty when it does not.
std::string omp_threads_notice(const char* omp_threads_env, int omp_max_threads, int processors);

// omp_team_limit() when OMP_NUM_THREADS is set, else the physical cores.
int physical_core_thread_count();

// omp_team_limit(), capped at the physical cores when OMP_NUM_THREADS is
// unset, and at least 1.
int capped_thread_count();

// The OpenMP team size for one CPU job. cpu_thread_override is the runtime
// options' thread override (0 for none; a negative value counts as none).
int job_thread_count(std::int32_t cpu_thread_override, int core_count);

// job_thread_count over the physical cores of cpu_topology().
int runtime_thread_count(std::int32_t cpu_thread_override);

// Whether OMP_NUM_THREADS is set, tested once per process.
bool omp_threads_set();

// The rule behind capped_thread_count and the worker pool size.
int capped_count(int omp_max_threads, bool omp_threads_env_set, int physical_cores);

// A thread count asked for (above 0) held to the processors the process may
// use (omp_get_num_procs): more threads than processors only cost memory and
// switches. The one bound of every thread count: the cpu_threads option,
// TEMBRISOL_CPU_THREADS, OMP_NUM_THREADS and every OpenMP team.
int bounded_thread_count(long long requested, int processors);

// The rule behind job_thread_count, with the OpenMP queries as arguments; the
// result never exceeds omp_num_procs.
int job_count(std::int32_t cpu_thread_override, int core_count, int omp_num_procs,
              int omp_max_threads, bool omp_threads_env_set);

}  // namespace tembrisol::v2
