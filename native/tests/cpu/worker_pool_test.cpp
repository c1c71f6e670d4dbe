/*
 * Tests the CPU worker pool through its four entry points (pool_parallel_for, parallel_for,
 * parallel_for_each, parallel_items), each given a callback that records which indices ran and on
 * which thread. Counter and Failing reach the callbacks through the void* user argument, and their
 * atomics are read only after the call returns. The tests cover one run per index, keeping the
 * first failure and stopping early, nested and concurrent submission, per-call thread limits, a
 * forked child, and in-order running on a single thread.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/cpu/worker_pool.h"

namespace tv = tembrisol::v2;

namespace {

// One hit count per index. off_caller counts calls made on a thread other than caller, so the test
// must set caller before submitting.
struct Counter {
  std::vector<std::atomic<int>> hits;
  std::thread::id caller;
  std::atomic<int> off_caller{0};
  explicit Counter(std::size_t n) : hits(n) {}
};

// Pool callback shape: user is cast back to Counter, and i must be below hits.size().
void count_index(void* user, std::int64_t i) {
  auto* c = static_cast<Counter*>(user);
  c->hits[static_cast<std::size_t>(i)].fetch_add(1);
  if (std::this_thread::get_id() != c->caller) c->off_caller.fetch_add(1);
}

TEST(CpuWorkerPool, EveryIndexRunsOnceAndSmallJobsStayOnTheCaller) {
  for (std::int64_t count : {0, 1, 2, 7, 1000}) {
    Counter c(static_cast<std::size_t>(count) + 1);
    c.caller = std::this_thread::get_id();
    std::string error;
    tv::pool_parallel_for(count, &count_index, &c, &error);
    EXPECT_TRUE(error.empty());
    for (std::int64_t i = 0; i < count; ++i) EXPECT_EQ(c.hits[i].load(), 1) << i;
    // Only jobs of 0 or 1 indices must stay on the caller; larger jobs may run partly on workers.
    if (count <= 1) {
      EXPECT_EQ(c.off_caller.load(), 0);
    }
  }
  EXPECT_GE(tv::cpu_pool_size(), 1);
}

struct Failing {
  std::atomic<int> calls{0};
};

// Index 5 fails; the indices after it take a while, so that the failure is
// recorded long before they could all have been handed out.
void fail_at_five(void* user, std::int64_t i) {
  static_cast<Failing*>(user)->calls.fetch_add(1);
  if (i == 5) throw std::runtime_error("index five failed");
  if (i > 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void always_fail(void*, std::int64_t) { throw std::runtime_error("a later failure"); }

void throw_int(void*, std::int64_t i) {
  if (i == 3) throw 42;
}

TEST(CpuWorkerPool, FirstFailureIsKeptAndStopsTheJob) {
  Failing f;
  std::string error;
  tv::pool_parallel_for(100, &fail_at_five, &f, &error);
  EXPECT_EQ(error, "index five failed");
  // Once the failure is recorded no further index is handed out.
  EXPECT_LT(f.calls.load(), 60);

  // A text that is already set is never overwritten by a later failure.
  error = "first";
  tv::pool_parallel_for(100, &always_fail, nullptr, &error);
  EXPECT_EQ(error, "first");

  error.clear();
  tv::pool_parallel_for(10, &throw_int, nullptr, &error);
  // A thrown int is not a std::exception, so it is reported with this fixed text instead of
  // what().
  EXPECT_EQ(error, "non-standard exception in a CPU kernel block");

  // parallel_for reports the failure instead of returning with missing work.
  Failing g;
  // Unlike pool_parallel_for, which fills in a text, parallel_for turns the failure into a throw.
  EXPECT_THROW(tv::parallel_for(100, &fail_at_five, &g), std::runtime_error);
  // The pool is intact afterwards.
  Counter c(64);
  c.caller = std::this_thread::get_id();
  tv::parallel_for(64, &count_index, &c);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(c.hits[i].load(), 1);
}

void nested_job(void* user, std::int64_t) {
  auto* total = static_cast<std::atomic<int>*>(user);
  // A pool call made from inside a pool job: 8 outer indices times 10 inner ones must give 80,
  // which shows the inner call completes from whatever thread runs it.
  tv::parallel_for_each(10, [&](std::int64_t) { total->fetch_add(1); });
}

TEST(CpuWorkerPool, NestedAndConcurrentSubmissionsBothComplete) {
  std::atomic<int> total{0};
  tv::parallel_for(8, &nested_job, &total);
  EXPECT_EQ(total.load(), 80);

  // Two host threads submitting at once: submissions are serialised, neither
  // job loses or repeats an index.
  std::vector<std::thread> hosts;
  std::atomic<int> wrong{0};
  for (int h = 0; h < 2; ++h) {
    hosts.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        // 257 indices per round, 50 rounds on each host thread; every index not hit exactly once
        // adds to wrong.
        Counter c(257);
        c.caller = std::this_thread::get_id();
        tv::parallel_for(257, &count_index, &c);
        for (int i = 0; i < 257; ++i) {
          if (c.hits[i].load() != 1) wrong.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& t : hosts) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A type outside std::exception, so the catch proves parallel_items rethrows the item's own
// exception object.
struct ItemFailure {
  int index;
};

TEST(CpuWorkerPool, ItemsTakeRangesOnAtMostTheThreadsAskedFor) {
  const int size = tv::cpu_pool_size();
  for (int limit : {0, 1, 2}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::vector<std::atomic<int>> hits(1000);
    std::mutex lock;
    std::set<std::thread::id> threads;
    std::set<int> workers;
    tv::parallel_items(
        1000,
        [&](std::int64_t i) {
          hits[static_cast<std::size_t>(i)].fetch_add(1);
          std::this_thread::sleep_for(std::chrono::microseconds(20));
          std::lock_guard<std::mutex> guard(lock);
          threads.insert(std::this_thread::get_id());
          // Worker indices are checked to lie in [0, size); the submitting thread itself reports
          // 0, as the check after the loop shows.
          workers.insert(tv::pool_worker_index());
        },
        7, limit);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
    // Limit 0 allows up to the whole pool; limit 1 must keep every item on the caller (checked
    // below).
    EXPECT_LE(static_cast<int>(threads.size()), limit == 0 ? size : limit);
    for (int w : workers) {
      EXPECT_GE(w, 0);
      EXPECT_LT(w, size);
    }
    if (limit == 1) {
      EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
    }
  }
  EXPECT_EQ(tv::pool_worker_index(), 0);  // the submitting thread

  // An item's exception reaches the caller as thrown, and stops the rest.
  std::atomic<int> calls{0};
  try {
    tv::parallel_items(500, [&](std::int64_t i) {
      calls.fetch_add(1);
      if (i == 3) throw ItemFailure{3};
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }, 1);
    ADD_FAILURE() << "no exception";
  } catch (const ItemFailure& f) {
    EXPECT_EQ(f.index, 3);
  }
  // 500 items of 200 µs each; fewer than 400 calls shows the remaining items were not run after
  // item 3 threw.
  EXPECT_LT(calls.load(), 400);
}

TEST(CpuWorkerPool, ForkedChildStartsItsOwnPool) {
  Counter warm(100);
  warm.caller = std::this_thread::get_id();
  // The workers exist before fork, and only the forking thread is copied into the child, so the
  // child's pool call must start workers of its own.
  tv::parallel_for(100, &count_index, &warm);  // the parent's workers exist
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Counter c(500);
    c.caller = std::this_thread::get_id();
    std::string error;
    tv::pool_parallel_for(500, &count_index, &c, &error);
    bool ok = error.empty();
    for (int i = 0; i < 500; ++i) ok = ok && c.hits[i].load() == 1;
    // _exit leaves out the exit handlers and gtest teardown inherited from the parent; the exit
    // status alone carries the result.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run by ctest with TEMBRISOL_CPU_THREADS=1 (extra.cmake): one participant,
// indices in order on the calling thread.
TEST(CpuWorkerPoolSingle, OneThreadRunsInIndexOrder) {
  const char* threads = std::getenv("TEMBRISOL_CPU_THREADS");
  if (threads == nullptr || std::string(threads) != "1") GTEST_SKIP() << "needs TEMBRISOL_CPU_THREADS=1";
  EXPECT_EQ(tv::cpu_pool_size(), 1);
  std::vector<std::int64_t> order;
  // order is filled without a lock, which relies on the single participant running every index on
  // the calling thread.
  tv::parallel_for_each(20, [&](std::int64_t i) { order.push_back(i); });
  ASSERT_EQ(order.size(), 20u);
  for (std::int64_t i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
