// Cost of the export guard on the success path.
#include <benchmark/benchmark.h>

#include "capi/guard.h"

static void BM_CapiGuardSuccess(benchmark::State& state) {
  int value = 0;
  for (auto _ : state) {
    int r = tembrisol::v2::capi_guard([&] { return value; });
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CapiGuardSuccess);
