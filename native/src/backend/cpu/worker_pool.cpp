#include "backend/cpu/worker_pool.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "backend/cpu/topology.h"
#include "platform/cpu_topology.h"
#include "platform/environment.h"

namespace tembrisol::v2 {
namespace {

const char kNonStandardText[] = "non-standard exception in a CPU kernel block";

struct CpuPoolJob {
  PoolTaskFn fn = nullptr;
  void* user = nullptr;
  std::int64_t count = 0;
  std::string* error = nullptr;
  std::int32_t worker_limit = 0;  // workers that may take indices besides the submitter
};

// All pool state lives in one heap object, so that a forked child (where no
// worker exists and any mutex may have been held by a thread that is gone)
// can drop it whole and start afresh.
struct CpuWorkerPool {
  std::mutex submit_mutex;  // one job at a time, whichever host thread submits
  bool started = false;
  std::atomic<int> size{0};  // participants, once started
  std::vector<std::thread> workers;
  // The hot words sit on cache lines of their own: workers spinning on the
  // ticket must not slow down the index counter the participants share.
  alignas(64) CpuPoolJob job;
  std::mutex error_mutex;
  alignas(64) std::atomic<std::int64_t> next_index{0};
  // Workers that joined the current job, against the job's worker limit.
  std::atomic<std::int32_t> joined{0};
  // Job ticket: the generation (one per published job, and one at stop) times
  // two, plus 1 while the job is open for workers to join.
  alignas(64) std::atomic<std::uint64_t> ticket{0};
  // Workers inside the current job; the submitter waits for them to leave.
  alignas(64) std::atomic<std::int32_t> active_workers{0};
  alignas(64) std::atomic<std::int32_t> sleeping_workers{0};
  std::atomic<bool> stop{false};
  std::mutex wake_mutex;
  std::condition_variable wake;
};

std::atomic<CpuWorkerPool*> g_pool{nullptr};
thread_local bool t_inside_job = false;
thread_local int t_worker_index = 0;

void forget_pool_in_child() {
  // The workers do not exist in the child: leak the old state untouched
  // (no joins, no unlocks) and let the next job start a new pool.
  g_pool.store(nullptr);
}

CpuWorkerPool& pool() {
  CpuWorkerPool* current = g_pool.load(std::memory_order_acquire);
  if (current != nullptr) return *current;
  static std::once_flag fork_hook;
  std::call_once(fork_hook, [] { on_fork_child(&forget_pool_in_child); });
  auto* fresh = new CpuWorkerPool();
  if (g_pool.compare_exchange_strong(current, fresh)) return *fresh;
  delete fresh;
  return *current;
}

void store_failure(std::string* error, const char* text) {
  if (error == nullptr || !error->empty()) return;
  try {
    error->assign(text);
  } catch (...) {
    // No room for the text: a placeholder still marks the failure.
    error->assign(1, '?');
  }
}

void run_serial(std::int64_t count, PoolTaskFn fn, void* user, std::string* error) {
  const bool outer = t_inside_job;
  t_inside_job = true;
  try {
    for (std::int64_t i = 0; i < count; ++i) fn(user, i);
  } catch (const std::exception& e) {
    store_failure(error, e.what());
  } catch (...) {
    store_failure(error, kNonStandardText);
  }
  t_inside_job = outer;
}

void take_share(CpuWorkerPool& p) {
  const CpuPoolJob job = p.job;
  t_inside_job = true;
  for (;;) {
    const std::int64_t i = p.next_index.fetch_add(1);
    if (i >= job.count) break;
    try {
      job.fn(job.user, i);
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(p.error_mutex);
        try {
          throw;
        } catch (const std::exception& e) {
          store_failure(job.error, e.what());
        } catch (...) {
          store_failure(job.error, kNonStandardText);
        }
      }
      p.next_index.store(job.count);
      break;
    }
  }
  t_inside_job = false;
}

// Polls of the ticket, with a pause between them, before a waiting thread
// yields: back-to-back launches follow each other within microseconds, and
// a yield is a system call that may hand the core to another process for a
// whole time slice. About 2-5 us on current cores.
constexpr int kPollsBeforeYield = 64;

inline void cpu_relax() { __builtin_ia32_pause(); }

// Whether `word` leaves `value` within the polls.
template <typename T>
bool polled_change(const std::atomic<T>& word, T value) {
  for (int i = 0; i < kPollsBeforeYield; ++i) {
    cpu_relax();
    if (word.load(std::memory_order_acquire) != value) return true;
  }
  return false;
}

int spin_budget() {
  static const int budget = cpu_spin_budget_from(std::getenv("TEMBRISOL_CPU_SPINS"));
  return budget;
}

// Workers spin for the spin budget (each pass polls briefly, then yields),
// then sleep until a job is published. A worker joins a job only while it is
// open: the submitter closes it once it has run out of indices itself, so a
// worker that wakes late (a busy machine) never holds a launch up; it finds
// the job closed and waits for the next.
void cpu_worker_loop(CpuWorkerPool* p, int index) {
  t_worker_index = index;
  const int budget = spin_budget();
  std::uint64_t served = 0;
  for (;;) {
    std::uint64_t seen = p->ticket.load(std::memory_order_acquire);
    int passes = 0;
    while ((seen >> 1) == served) {
      if (p->stop.load()) return;
      ++passes;
      if (passes < budget) {
        if (!polled_change(p->ticket, seen)) std::this_thread::yield();
      } else {
        std::unique_lock<std::mutex> lock(p->wake_mutex);
        p->sleeping_workers.fetch_add(1);
        p->wake.wait(lock, [&] { return (p->ticket.load() >> 1) != served || p->stop.load(); });
        p->sleeping_workers.fetch_sub(1);
        passes = 0;
      }
      seen = p->ticket.load(std::memory_order_acquire);
    }
    if (p->stop.load()) return;
    served = seen >> 1;
    if ((seen & 1) == 0) continue;  // closed before this worker arrived
    p->active_workers.fetch_add(1);
    // Recheck after announcing: either the submitter sees this worker and
    // waits for it, or this worker sees the job closed (or replaced).
    if (p->ticket.load() == seen && p->joined.fetch_add(1) < p->job.worker_limit) take_share(*p);
    p->active_workers.fetch_sub(1);
  }
}

void stop_workers(CpuWorkerPool& p) {
  if (p.workers.empty()) return;
  p.stop.store(true);
  p.ticket.store(((p.ticket.load() >> 1) + 1) << 1);
  {
    std::lock_guard<std::mutex> lock(p.wake_mutex);
    p.wake.notify_all();
  }
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& worker : p.workers) {
    if (worker.get_id() == self) {
      worker.detach();  // teardown on a worker itself: it cannot join itself
    } else if (worker.joinable()) {
      worker.join();
    }
  }
  p.workers.clear();
  p.stop.store(false);
}

// Starts size - 1 workers. A worker that cannot be created fails the job that
// started the pool; the workers made before it are stopped again and a later
// job tries anew.
void start_cpu_pool(CpuWorkerPool& p) {
  if (p.started) return;
  const CpuPoolSize sized = cpu_pool_size_from(std::getenv("TEMBRISOL_CPU_THREADS"), omp_get_max_threads(),
                                               omp_threads_set(), cpu_topology().physical_cores,
                                               usable_processors(), std::getenv("OMP_NUM_THREADS"));
  // The pool may start again (after teardown or a failed start), and the
  // OpenMP teams name OMP_NUM_THREADS too: each line is printed once per
  // process.
  std::istringstream lines(sized.notice);
  for (std::string line; std::getline(lines, line);) print_notice_once(line + "\n");
  const int size = sized.size;
  try {
    p.workers.reserve(static_cast<std::size_t>(size - 1));
    for (int i = 1; i < size; ++i) p.workers.emplace_back(cpu_worker_loop, &p, i);
  } catch (...) {
    stop_workers(p);
    throw;
  }
  p.started = true;
  p.size.store(size);
}

std::string thread_count_text(int count) {
  return std::to_string(count) + (count == 1 ? " thread" : " threads");
}

struct PoolTeardown {
  ~PoolTeardown() { stop_cpu_pool(); }
};
PoolTeardown g_pool_teardown;

}  // namespace

CpuPoolSize cpu_pool_size_from(const char* cpu_threads_env, int omp_max_threads, bool omp_threads_env_set,
                               int physical_cores, int processors, const char* omp_threads_env) {
  // Without TEMBRISOL_CPU_THREADS the OpenMP maximum sizes the pool, held to
  // the processors as the setting is: OMP_NUM_THREADS=100000 would otherwise
  // start 100,000 threads.
  const int fallback = capped_count(bounded_thread_count(omp_max_threads, processors), omp_threads_env_set,
                                    physical_cores);
  const std::string omp_notice =
      omp_threads_env_set ? omp_threads_notice(omp_threads_env, omp_max_threads, processors) : std::string();
  if (cpu_threads_env == nullptr) return {fallback, omp_notice};
  const std::string setting = std::string("[tembrisol] TEMBRISOL_CPU_THREADS=\"") + cpu_threads_env + "\" ";
  const std::optional<long long> requested = whole_number(cpu_threads_env);
  if (!requested || *requested < 0) {
    return {fallback, setting + "ignored (want a whole number of threads, 0 for the default); the worker pool "
                                "uses the default " + thread_count_text(fallback) + "\n" + omp_notice};
  }
  if (*requested == 0) return {fallback, omp_notice};
  const int size = bounded_thread_count(*requested, processors);
  if (size == *requested) return {size, {}};
  return {size, setting + "is more than the " + std::to_string(processors) +
                    " processors this process may use; the worker pool uses " + thread_count_text(size) + "\n"};
}

int cpu_spin_budget_from(const char* spins_env) {
  static const WholeRule rule{.last = INT_MAX, .otherwise = "the default 2000"};
  return static_cast<int>(whole_from("TEMBRISOL_CPU_SPINS", spins_env, rule).value_or(2000));
}

void pool_parallel_for(std::int64_t count, PoolTaskFn fn, void* user, std::string* error,
                       int max_participants) {
  if (count <= 0) return;
  if (t_inside_job || max_participants == 1) {
    run_serial(count, fn, user, error);
    return;
  }
  CpuWorkerPool& p = pool();
  std::lock_guard<std::mutex> submit(p.submit_mutex);
  start_cpu_pool(p);
  if (p.workers.empty() || count <= 1) {
    run_serial(count, fn, user, error);
    return;
  }
  const auto workers = static_cast<std::int32_t>(p.workers.size());
  const std::int32_t limit = max_participants > 1 ? std::min(workers, max_participants - 1) : workers;
  p.job = CpuPoolJob{fn, user, count, error, limit};
  p.next_index.store(0);
  p.joined.store(0);
  const std::uint64_t generation = (p.ticket.load() >> 1) + 1;
  p.ticket.store((generation << 1) | 1);  // publish: fields first, then the open ticket
  if (p.sleeping_workers.load() > 0) {
    std::lock_guard<std::mutex> lock(p.wake_mutex);
    p.wake.notify_all();
  }
  take_share(p);
  // No index is left to hand out: close the job and wait for the workers
  // that joined it to finish theirs.
  p.ticket.store(generation << 1);
  while (p.active_workers.load() > 0) {
    if (!polled_change(p.active_workers, p.active_workers.load())) std::this_thread::yield();
  }
}

void parallel_for(std::int64_t count, PoolTaskFn fn, void* user, int max_participants) {
  std::string error;
  pool_parallel_for(count, fn, user, &error, max_participants);
  if (!error.empty()) throw std::runtime_error(error);
}

ChunkPlan native_chunk_plan(std::int64_t items, std::int64_t chunks) {
  if (items <= 0) return ChunkPlan{};
  if (chunks < 1) chunks = 1;
  const std::int64_t per_chunk = items <= chunks ? 1 : (items + chunks - 1) / chunks;
  return ChunkPlan{per_chunk, (items + per_chunk - 1) / per_chunk};
}

int pool_worker_index() { return t_worker_index; }

int cpu_pool_size() {
  CpuWorkerPool& p = pool();
  // Known once started, without the submission lock (which a job's own item
  // must never wait for).
  if (const int known = p.size.load(); known > 0) return known;
  std::lock_guard<std::mutex> submit(p.submit_mutex);
  start_cpu_pool(p);
  return static_cast<int>(p.workers.size()) + 1;
}

void stop_cpu_pool() {
  CpuWorkerPool* p = g_pool.load();
  if (p == nullptr) return;
  // Teardown from inside a running job (exit() called by a kernel) must not
  // wait for itself: the process is ending and takes the workers with it.
  std::unique_lock<std::mutex> submit(p->submit_mutex, std::try_to_lock);
  if (!submit.owns_lock()) return;
  stop_workers(*p);
  p->started = false;
  p->size.store(0);
}

}  // namespace tembrisol::v2
