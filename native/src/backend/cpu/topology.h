// The processor view every CPU thread count derives from, read once.
#pragma once

#include <cstdint>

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

// omp_get_max_threads() when OMP_NUM_THREADS is set, else the physical cores.
int physical_core_thread_count();

// omp_get_max_threads(), capped at the physical cores when OMP_NUM_THREADS is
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
// switches. The bound of the cpu_threads option and of TEMBRISOL_CPU_THREADS.
int bounded_thread_count(long long requested, int processors);

// The rule behind job_thread_count, with the OpenMP queries as arguments.
int job_count(std::int32_t cpu_thread_override, int core_count, int omp_num_procs,
              int omp_max_threads, bool omp_threads_env_set);

}  // namespace tembrisol::v2
