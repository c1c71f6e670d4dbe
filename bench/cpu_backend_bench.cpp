// CPU backend costs: one fiber switch, an empty launch over 64 blocks through
// the worker pool, a barrier-heavy block of 256 threads, and a pool job's
// hand-out and join between back-to-back jobs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/cpu/cuda_prelude.h"
#include "backend/cpu/kernel_entry.h"
#include "backend/cpu/worker_pool.h"
#include "platform/fiber.h"

namespace tembrisol::v2::corpus {

__global__ void bench_empty_kernel(int*) {}

__global__ void bench_barrier_kernel(int* out) {
  TEMBRISOL_SHARED_ARRAY(int, slots, 256);
  int value = threadIdx.x;
  for (int round = 0; round < 16; ++round) {
    slots[threadIdx.x] = value;
    __syncthreads();
    value += slots[(threadIdx.x + 1) & 255];
    __syncthreads();
  }
  if (threadIdx.x == 0) out[blockIdx.x] = value;
}

}  // namespace tembrisol::v2::corpus

namespace tv = tembrisol::v2;

namespace {

struct PingPong {
  tv::Fiber main;
  tv::Fiber other;
};

void bounce(void* raw) {
  auto* p = static_cast<PingPong*>(raw);
  for (;;) tv::fiber_switch(p->other, p->main);
}

// Arg: 1 the stack's guard in the page tables (where the kernel has them),
// 0 guard words checked at every switch away (kernels before Linux 6.13).
void BM_FiberSwitch(benchmark::State& state) {
  tv::FiberStacks stacks;
  if (tv::map_fiber_stacks(stacks, 1, tv::kFiberStackBytes, state.range(0) != 0) != 0) {
    state.SkipWithError("cannot map a fiber stack");
    return;
  }
  PingPong p;
  tv::fiber_create(p.other, stacks, 0, &bounce, &p);
  for (auto _ : state) tv::fiber_switch(p.main, p.other);  // two switches: there and back
  state.SetItemsProcessed(state.iterations() * 2);
  state.counters["ns_per_switch"] = benchmark::Counter(
      static_cast<double>(state.iterations() * 2), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetLabel(stacks.page_guards ? "page guards" : "guard words");
  tv::fiber_destroy(p.other);
  tv::unmap_fiber_stacks(stacks);
}
BENCHMARK(BM_FiberSwitch)->Arg(1)->Arg(0);

void BM_EmptyLaunch64Blocks(benchmark::State& state) {
  int dummy = 0;
  int* p = &dummy;
  void* args[] = {&p};
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    if (tv::launch_emulated_entry(&tv::kernel_entry<&tv::corpus::bench_empty_kernel>, false, 64, 1, threads, 0, args) != 0) {
      state.SkipWithError("launch failed");
      break;
    }
  }
}
BENCHMARK(BM_EmptyLaunch64Blocks)->Arg(1)->Arg(32)->Arg(256)->UseRealTime();

void BM_BarrierBlock256(benchmark::State& state) {
  int out[64] = {};
  int* p = out;
  void* args[] = {&p};
  const auto blocks = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    if (tv::launch_emulated_entry(&tv::kernel_entry<&tv::corpus::bench_barrier_kernel>, true, blocks, 1, 256, 0, args) != 0) {
      state.SkipWithError("launch failed");
      break;
    }
  }
  // 32 barriers per thread per block.
  state.counters["barriers_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * blocks * 32,
                                                        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BarrierBlock256)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace

// A real fiber kernel from the corpus: one RMS norm block (shuffle tree and
// two block barriers in its reduction) over a 4096-wide vector.
void BM_RmsNormBlock(benchmark::State& state) {
  std::vector<float> x(4096, 0.5f), w(4096, 1.0f), out(4096);
  const float* xp = x.data();
  const float* wp = w.data();
  float* op = out.data();
  int n = 4096, one_centered = 0;
  float epsilon = 1e-6f;
  void* args[] = {&xp, &wp, &op, &n, &epsilon, &one_centered};
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    if (tv::launch_cpu_kernel("rms_norm", 1, 1, threads, 0, nullptr, args) != 0) {
      state.SkipWithError("launch failed");
      break;
    }
  }
}
BENCHMARK(BM_RmsNormBlock)->Arg(32)->Arg(128)->Arg(256)->Arg(512)->Arg(1024)->UseRealTime();

namespace {

using BenchClock = std::chrono::steady_clock;

void busy_for(std::chrono::nanoseconds span) {
  const BenchClock::time_point until = BenchClock::now() + span;
  while (BenchClock::now() < until) {
  }
}

// One pool job of `indices` indices, each busy for `work_ns`, after `gap_ns`
// of host work on the submitting thread (the time between a decode's
// launches). Counters: the job's time beyond its ideal share of the work
// spread over the pool (hand-out, wake-up, join and imbalance).
void BM_PoolJob(benchmark::State& state) {
  const std::int64_t indices = state.range(0);
  const std::chrono::nanoseconds work(state.range(1));
  const std::chrono::nanoseconds gap(state.range(2));
  const int threads = tv::cpu_pool_size();
  double job_seconds = 0.0;
  for (auto _ : state) {
    busy_for(gap);
    const BenchClock::time_point t0 = BenchClock::now();
    tv::parallel_for_each(indices, [&](std::int64_t) { busy_for(work); });
    const double t = std::chrono::duration<double>(BenchClock::now() - t0).count();
    job_seconds += t;
    state.SetIterationTime(t);
  }
  const double per_job = job_seconds / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  const double rounds = static_cast<double>((indices + threads - 1) / threads);
  state.counters["overhead_us"] = per_job * 1e6 - rounds * static_cast<double>(work.count()) * 1e-3;
  state.counters["threads"] = threads;
}
BENCHMARK(BM_PoolJob)
    ->Args({16, 0, 0})
    ->Args({16, 4000, 0})
    ->Args({16, 4000, 5000})
    ->Args({16, 4000, 100000})
    ->Args({64, 1000, 5000})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
