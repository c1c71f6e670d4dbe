// The diffusion towers' f32 attention and 3 x 3 convolution on the CPU
// backend, in GFLOP/s against the f32 FMA peak measured in the same run
// (bench_peak.h): each iteration first runs an FMA loop on registers on the
// same threads, then the kernel; `peak_ratio` is the kernel's FLOP rate over
// the loop's, both summed over the same iterations so that load on the
// machine weighs on both. On one thread both are timed in the thread's own
// CPU time, so that the ratio holds on a shared machine; on the pool, in
// wall time. Arguments end in the mode, 0 the launch by name
// (the native CPU form) or 1 the emulated corpus entry (block by block on
// fibers; two orders of magnitude slower, so it gets smaller shapes), and
// the threads, 0 the worker pool or 1 one thread.
//
//   DiffAttention/<rows>/<heads>/<mode>/<threads>: non-causal attention of
//     `rows` fused qkv rows per head, head_dim 128 (4 rows² x 128 FLOP a
//     head). A 512 x 512 Z-Image step attends 1,024 image rows and the
//     caption's rows (1,152 here) over 30 heads in each of its layers.
//   DiffConv3x3/<channels>/<side>/<mode>/<threads>: a channels -> channels
//     3 x 3 convolution of a side x side image (18 channels² side² FLOP), at
//     the autoencoder decoder's shapes: 512 channels at 64 and 128, 256 at
//     256, 128 at 512 (a 512 x 512 decode runs some 2.2 TFLOP of them).
//   VisionAttention/<rows>/<heads>/<head_dim>/<mode>/<threads>: the vision
//     encoder's full attention over fused qkv rows (4 rows² x width FLOP), at
//     a 992 x 704 image's 2,728 patches with Qwen3-VL's 16 heads of 72.
//   FloatGemm/<rows>/<in>/<out>/<bf16>/<mode>/<threads>: the tiled float
//     GEMM (2 rows x in x out FLOP) with f32 or bf16 weights, at the
//     vision encoder's shapes (2,728 patch rows of a 992 x 704 image: the
//     qkv 1152 -> 3456 and the MLP 4304 -> 1152) and a Z-Image one (1,152
//     rows, 3840 -> 10240). Mode 2 is the native form's exact arithmetic
//     (product and sum rounded apart, as the corpus kernel).
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/cpu/worker_pool.h"
#include "bench_peak.h"

namespace tv = tembrisol::v2;
namespace tb = tembrisol::bench;

namespace {

using Clock = std::chrono::steady_clock;

std::vector<float> random_values(std::size_t n, unsigned seed, float sd) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, sd);
  std::vector<float> v(n);
  for (float& x : v) x = normal(rng);
  return v;
}

// Launch by name (the native form) or the emulated entry itself.
int launch(const char* name, bool emulated, unsigned gx, unsigned gy, void** args) {
  if (!emulated) return tv::launch_cpu_kernel(name, gx, gy, 256, 0, nullptr, args);
  tv::KernelEntryFn entry = nullptr;
  std::uint64_t fibers = 1;
  if (!tv::find_emulated_kernel(name, &entry, &fibers)) return -2;
  return tv::launch_emulated_entry(entry, fibers != 0, gx, gy, 256, 0, args);
}

// The same launch held to the calling thread: a launch from inside a pool
// job runs its chunks there.
int launch_one_thread(const char* name, bool emulated, unsigned gx, unsigned gy, void** args) {
  int status = -100;
  auto body = [&](std::int64_t) { status = launch(name, emulated, gx, gy, args); };
  tv::pool_parallel_for(
      1, [](void* user, std::int64_t i) { (*static_cast<decltype(body)*>(user))(i); }, &body, nullptr);
  return status;
}

// The calling thread's CPU time, or the wall time, in seconds.
double now_seconds(bool thread_time) {
  if (thread_time) {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

// Iterations of kernel (flop each) interleaved with the peak loop.
template <typename Kernel>
void measure(benchmark::State& state, double flop, bool one_thread, Kernel&& kernel) {
  constexpr std::int64_t kRounds = std::int64_t{1} << 20;
  double kernel_seconds = 0, peak_seconds = 0;
  for (auto _ : state) {
    double start = now_seconds(one_thread);
    tb::f32_peak_seconds(kRounds, one_thread);
    peak_seconds += now_seconds(one_thread) - start;
    start = now_seconds(one_thread);
    if (kernel() != 0) {
      state.SkipWithError("launch failed");
      return;
    }
    kernel_seconds += now_seconds(one_thread) - start;
  }
  const double iterations = static_cast<double>(state.iterations());
  const int threads = one_thread ? 1 : tv::cpu_pool_size();
  const double peak = tb::f32_fma_loop_flop(kRounds) * threads * iterations / peak_seconds;
  const double rate = flop * iterations / kernel_seconds;
  state.counters["GFLOPs"] = rate * 1e-9;
  state.counters["peak_GFLOPs"] = peak * 1e-9;
  state.counters["peak_ratio"] = rate / peak;
  state.counters["threads"] = threads;
}

void DiffAttention(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int heads = static_cast<int>(state.range(1));
  const bool emulated = state.range(2) != 0;
  const bool one_thread = state.range(3) != 0;
  constexpr int kHeadDim = 128;
  const int stride = 3 * heads * kHeadDim;
  const std::vector<float> qkv = random_values(static_cast<std::size_t>(rows) * stride, 1, 1.0f);
  std::vector<float> output(static_cast<std::size_t>(rows) * heads * kHeadDim);
  const float* q = qkv.data();
  const float* k = q + heads * kHeadDim;
  const float* v = k + heads * kHeadDim;
  float* o = output.data();
  int h = heads, kv_heads = heads, head_dim = kHeadDim, q_first = 0, q_rows = rows, kv_rows = rows,
      q_stride = stride, kv_stride = stride, causal = 0;
  float scale = 1.0f / std::sqrt(static_cast<float>(kHeadDim));
  void* args[] = {&q, &k, &v, &o, &h, &kv_heads, &head_dim, &q_first, &q_rows, &kv_rows, &q_stride, &kv_stride,
                  &scale, &causal};
  const unsigned gx = static_cast<unsigned>((rows + 31) / 32), gy = static_cast<unsigned>(heads);
  measure(state, 4.0 * rows * static_cast<double>(rows) * kHeadDim * heads, one_thread, [&] {
    const int status = one_thread ? launch_one_thread("diff_attention_rows", emulated, gx, gy, args)
                                  : launch("diff_attention_rows", emulated, gx, gy, args);
    benchmark::DoNotOptimize(output.data());
    return status;
  });
}

void DiffConv3x3(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const int side = static_cast<int>(state.range(1));
  const bool emulated = state.range(2) != 0;
  const bool one_thread = state.range(3) != 0;
  const std::size_t plane = static_cast<std::size_t>(side) * side;
  const std::vector<float> input = random_values(channels * plane, 2, 1.0f);
  const std::vector<float> weight = random_values(static_cast<std::size_t>(channels) * channels * 9, 3, 0.02f);
  const std::vector<float> bias = random_values(channels, 4, 0.1f);
  std::vector<float> output(channels * plane);
  const float* in = input.data();
  const float* w = weight.data();
  const float* b = bias.data();
  float* o = output.data();
  int ci = channels, co = channels, height = side, width = side, kernel = 3;
  void* args[] = {&in, &w, &b, &o, &ci, &co, &height, &width, &kernel};
  const unsigned gx = static_cast<unsigned>((side + 31) / 32);
  const unsigned gy = static_cast<unsigned>((side + 31) / 32 * ((channels + 3) / 4));
  measure(state, 18.0 * channels * static_cast<double>(channels) * static_cast<double>(plane), one_thread, [&] {
    const int status = one_thread ? launch_one_thread("diff_conv2d", emulated, gx, gy, args)
                                  : launch("diff_conv2d", emulated, gx, gy, args);
    benchmark::DoNotOptimize(output.data());
    return status;
  });
}

void VisionAttention(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int heads = static_cast<int>(state.range(1));
  const int head_dim = static_cast<int>(state.range(2));
  const bool emulated = state.range(3) != 0;
  const bool one_thread = state.range(4) != 0;
  const std::vector<float> qkv = random_values(static_cast<std::size_t>(rows) * 3 * heads * head_dim, 1, 1.0f);
  std::vector<float> output(static_cast<std::size_t>(rows) * heads * head_dim);
  const float* in = qkv.data();
  float* o = output.data();
  int h = heads, d = head_dim, r = rows;
  float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  void* args[] = {&in, &o, &h, &d, &r, &scale};
  const unsigned gx = static_cast<unsigned>((rows + 31) / 32), gy = static_cast<unsigned>(heads);
  measure(state, 4.0 * rows * static_cast<double>(rows) * head_dim * heads, one_thread, [&] {
    const int status = one_thread ? launch_one_thread("vision_attention_rows", emulated, gx, gy, args)
                                  : launch("vision_attention_rows", emulated, gx, gy, args);
    benchmark::DoNotOptimize(output.data());
    return status;
  });
}

void FloatGemm(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  const int in = static_cast<int>(state.range(1));
  const int out = static_cast<int>(state.range(2));
  const bool bf16 = state.range(3) != 0;
  const bool emulated = state.range(4) == 1;
  const bool exact = state.range(4) == 2;
  const bool one_thread = state.range(5) != 0;
  const std::vector<float> input = random_values(static_cast<std::size_t>(rows) * in, 5, 1.0f);
  const std::vector<float> weights = random_values(static_cast<std::size_t>(in) * out, 6, 0.03f);
  std::vector<std::uint16_t> words(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &weights[i], 4);
    words[i] = static_cast<std::uint16_t>(bits >> 16);
  }
  const std::vector<float> bias = random_values(out, 7, 0.1f);
  std::vector<float> output(static_cast<std::size_t>(rows) * out);
  const void* m = bf16 ? static_cast<const void*>(words.data()) : static_cast<const void*>(weights.data());
  const float* b = bias.data();
  const float* x = input.data();
  float* o = output.data();
  int k = in, n = out, r = rows;
  void* args[] = {&m, &b, &x, &o, &k, &n, &r};
  const char* name = bf16 ? "vision_bf16_gemm_rows" : "vision_f32_gemm_rows";
  const unsigned gx = static_cast<unsigned>((out + 63) / 64), gy = static_cast<unsigned>((rows + 63) / 64);
  measure(state, 2.0 * rows * static_cast<double>(in) * out, one_thread, [&] {
    const tv::CpuExactArithmeticScope scope(exact);
    const int status = one_thread ? launch_one_thread(name, emulated, gx, gy, args) : launch(name, emulated, gx, gy, args);
    benchmark::DoNotOptimize(output.data());
    return status;
  });
}

}  // namespace

BENCHMARK(DiffAttention)
    ->Args({1152, 30, 0, 0})
    ->Args({4096, 4, 0, 0})
    ->Args({1152, 2, 0, 1})
    ->Args({1152, 2, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(DiffConv3x3)
    ->Args({512, 64, 0, 0})
    ->Args({512, 128, 0, 0})
    ->Args({256, 256, 0, 0})
    ->Args({128, 512, 0, 0})
    ->Args({128, 64, 0, 1})
    ->Args({64, 64, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(VisionAttention)
    ->Args({2728, 16, 72, 0, 0})
    ->Args({1024, 2, 72, 0, 1})
    ->Args({256, 2, 72, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(FloatGemm)
    ->Args({2728, 1152, 3456, 1, 0, 0})
    ->Args({2728, 4304, 1152, 1, 0, 0})
    ->Args({1152, 3840, 10240, 0, 0, 0})
    ->Args({2728, 1152, 3456, 1, 2, 0})
    ->Args({512, 1152, 1152, 1, 0, 1})
    ->Args({512, 1152, 1152, 1, 2, 1})
    ->Args({2728, 1152, 256, 1, 0, 1})
    ->Args({2728, 1152, 256, 0, 0, 1})
    ->Args({128, 1152, 256, 1, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
