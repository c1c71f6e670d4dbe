// The host-side cost of a launch by name: the kernel-map lookup under its
// reader lock (uncontended, and with other threads looking up at the same
// time), and the whole CPU-backend launch of a one-block kernel.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/gpu/gpu_compile.h"
#include "backend/gpu/kernel_map.h"
#include "tembrisol.h"

namespace {

using namespace tembrisol::v2;

void fill_map_once() {
  static const bool filled = [] {
    std::vector<std::pair<std::string, KernelHandle>> entries;
    for (int i = 0; i < 600; ++i) entries.emplace_back("kernel_" + std::to_string(i), 0x1000u + i);
    entries.emplace_back("q4k_q8_matvec_transposed_warp", 0x42);
    kernel_map_store(entries);
    return true;
  }();
  (void)filled;
}

void BM_KernelMapLookup(benchmark::State& state) {
  fill_map_once();
  KernelHandle handle = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kernel_map_find("q4k_q8_matvec_transposed_warp", &handle));
    benchmark::DoNotOptimize(handle);
  }
}
BENCHMARK(BM_KernelMapLookup);
BENCHMARK(BM_KernelMapLookup)->Threads(4);

void BM_CpuLaunchNamedScaledAdd(benchmark::State& state) {
  tembrisol_backend_select(1);
  char error[256] = "";
  cpu_compile(error, sizeof(error));
  std::vector<float> target(256, 1.0f), source(256, 2.0f);
  float* t = target.data();
  const float* s = source.data();
  float scale = 0.5f;
  int elements = 256;
  void* args[] = {&t, &s, &scale, &elements};
  for (auto _ : state) {
    if (tembrisol_gpu_launch_named("scaled_add", 1, 1, 256, 0, nullptr, args) != 0) {
      state.SkipWithError("launch failed");
      break;
    }
  }
  tembrisol_backend_select(0);
}
BENCHMARK(BM_CpuLaunchNamedScaledAdd);

}  // namespace
