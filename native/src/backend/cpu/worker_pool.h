// The CPU backend's process-wide worker pool: one job at a time, a job being
// a count of indices and a function called once per index. The submitting
// thread takes part and returns when every index ran or a failure cut the job
// short.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

namespace tembrisol::v2 {

using PoolTaskFn = void (*)(void* user, std::int64_t index);

// Runs fn(user, i) for i in [0, count) over the pool and the calling thread.
// The first failure's text goes into *error (when error is not null and the
// text is still empty) and stops further indices from being handed out.
// Submissions from several host threads are serialised; a submission from
// inside a job's function runs serially on the calling thread. Throws only when
// the pool cannot start (a worker thread cannot be created).
void pool_parallel_for(std::int64_t count, PoolTaskFn fn, void* user, std::string* error);

// pool_parallel_for for the native CPU kernels: a failing index fails the
// whole call, which throws std::runtime_error with the first failure's text so
// that the launch reports it instead of leaving output unwritten.
void parallel_for(std::int64_t count, PoolTaskFn fn, void* user);

// Convenience over parallel_for for a callable taking the index.
template <typename Fn>
void parallel_for_each(std::int64_t count, Fn&& fn) {
  using Callable = std::remove_reference_t<Fn>;
  parallel_for(
      count, [](void* user, std::int64_t i) { (*static_cast<Callable*>(user))(i); },
      const_cast<void*>(static_cast<const void*>(&fn)));
}

// Chunking of the native CPU kernels over n items: chunks of 1 item when
// n <= 64, else of ceil(n / 64) items.
struct ChunkPlan {
  std::int64_t chunk_items = 0;
  std::int64_t chunk_count = 0;
};
ChunkPlan native_chunk_plan(std::int64_t items);

// Participants of the pool (workers + the submitting thread); starts the pool.
int cpu_pool_size();

// The size rule: TEMBRISOL_CPU_THREADS when above 0, else the OpenMP maximum
// capped at the physical cores unless OMP_NUM_THREADS is set, at least 1.
int cpu_pool_size_from(const char* cpu_threads_env, int omp_max_threads, bool omp_threads_env_set,
                       int physical_cores);

// The spin budget rule for TEMBRISOL_CPU_SPINS: default and negative give 2000.
int cpu_spin_budget_from(const char* spins_env);

// Stops and joins the workers (library teardown).
void stop_cpu_pool();

}  // namespace tembrisol::v2
