// The CPU backend's process-wide worker pool: one job at a time, a job being
// a count of indices and a function called once per index. The submitting
// thread takes part and returns when every index ran or a failure cut the job
// short.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <type_traits>

namespace tembrisol::v2 {

using PoolTaskFn = void (*)(void* user, std::int64_t index);

// Runs fn(user, i) for i in [0, count) over the pool and the calling thread.
// The first failure's text goes into *error (when error is not null and the
// text is still empty) and stops further indices from being handed out.
// Submissions from several host threads are serialised; a submission from
// inside a job's function runs serially on the calling thread. At most
// max_participants threads (the caller included) take indices; 0 means the
// whole pool. Throws only when the pool cannot start (a worker thread cannot
// be created).
void pool_parallel_for(std::int64_t count, PoolTaskFn fn, void* user, std::string* error,
                       int max_participants = 0);

// pool_parallel_for for the native CPU kernels: a failing index fails the
// whole call, which throws std::runtime_error with the first failure's text so
// that the launch reports it instead of leaving output unwritten.
void parallel_for(std::int64_t count, PoolTaskFn fn, void* user, int max_participants = 0);

// Convenience over parallel_for for a callable taking the index.
template <typename Fn>
void parallel_for_each(std::int64_t count, Fn&& fn, int max_participants = 0) {
  using Callable = std::remove_reference_t<Fn>;
  parallel_for(
      count, [](void* user, std::int64_t i) { (*static_cast<Callable*>(user))(i); },
      const_cast<void*>(static_cast<const void*>(&fn)), max_participants);
}

// Chunking of the native CPU kernels over n items: chunks of 1 item when
// n <= 64, else of ceil(n / 64) items. With `chunks` given, the same rule
// for that many chunks instead of 64.
struct ChunkPlan {
  std::int64_t chunk_items = 0;
  std::int64_t chunk_count = 0;
};
ChunkPlan native_chunk_plan(std::int64_t items, std::int64_t chunks = 64);

// fn(i) for every i in [0, count) on the pool, in contiguous ranges of
// per_chunk items (0: the native chunk plan's) handed out as threads free
// up, on at most max_participants threads (0: the whole pool). Each item runs
// on one thread, so results that are written per item do not depend on the
// pool's size or timing. The host paths of every runtime loop through here:
// one set of threads in the process, whose idle waits poll briefly and then
// yield or sleep instead of spinning against other work.
template <typename Fn>
void parallel_items(std::int64_t count, Fn&& fn, std::int64_t per_chunk = 0, int max_participants = 0) {
  if (count <= 0) return;
  const std::int64_t per = per_chunk > 0 ? per_chunk : native_chunk_plan(count).chunk_items;
  const std::int64_t chunks = (count + per - 1) / per;
  // The first exception of an item reaches the caller as it was thrown (the
  // pool itself keeps only its text).
  std::exception_ptr failure;
  std::mutex failure_lock;
  std::string ignored;
  auto run_chunk = [&](std::int64_t c) {
    const std::int64_t end = c * per + per < count ? c * per + per : count;
    try {
      for (std::int64_t i = c * per; i < end; ++i) fn(i);
    } catch (...) {
      {
        std::lock_guard<std::mutex> guard(failure_lock);
        if (!failure) failure = std::current_exception();
      }
      throw;  // stops the job: no further chunk is handed out
    }
  };
  using Chunk = decltype(run_chunk);
  pool_parallel_for(
      chunks, [](void* user, std::int64_t c) { (*static_cast<Chunk*>(user))(c); }, &run_chunk, &ignored,
      max_participants);
  if (failure) std::rethrow_exception(failure);
}

// The calling thread's place in the pool: k on worker k (1 .. size - 1), 0
// on any other thread (a submitting thread takes part as participant 0).
int pool_worker_index();

// Participants of the pool (workers + the submitting thread); starts the pool.
int cpu_pool_size();

// The pool's size and the stderr notice its setting is owed (empty when
// none).
struct CpuPoolSize {
  int size = 1;
  std::string notice;
};

// The size rule: TEMBRISOL_CPU_THREADS when it is a whole number above 0, held
// to the processors; else the OpenMP maximum held to the processors and
// capped at the physical cores unless OMP_NUM_THREADS is set, at least 1. A
// TEMBRISOL_CPU_THREADS that is not a whole number of 0 or more, or either
// variable asking for more threads than the processors, is owed a notice
// (omp_threads_env: OMP_NUM_THREADS's text, for it; null names the number).
CpuPoolSize cpu_pool_size_from(const char* cpu_threads_env, int omp_max_threads, bool omp_threads_env_set,
                               int physical_cores, int processors, const char* omp_threads_env = nullptr);

// The spin budget rule for TEMBRISOL_CPU_SPINS: a whole number of 0 or more;
// unset gives 2000, and so does any other value, with a notice.
int cpu_spin_budget_from(const char* spins_env);

// Stops and joins the workers (library teardown).
void stop_cpu_pool();

}  // namespace tembrisol::v2
