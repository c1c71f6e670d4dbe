// The sampler's two candidate sources on the CPU backend, for a 151,936-token
// vocabulary (Qwen3's) at top-k 20, 40 and 256, temperature 1:
//   DeviceTopk: the top-k reduction over the logits row (the native CPU
//     forms of its two kernels, blocks spread over the worker pool), its
//     ids and values read back, then the draw over them.
//   WholeRow: the row copied to the staging buffer, the k best picked on the
//     host, then the same draw.
// Both start from the same logits in "device" memory (host memory on this
// backend); `row_ratio` is DeviceTopk's time over WholeRow's in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/engine/sampling.h"
#include "tembrisol.h"

using namespace tembrisol::v2;

namespace {

constexpr uint32_t kVocabulary = 151936;

struct Row {
  std::vector<float> logits = std::vector<float>(kVocabulary);
  std::vector<int> ids = std::vector<int>(256), scratch_ids = std::vector<int>(65536);
  std::vector<float> values = std::vector<float>(256), scratch_values = std::vector<float>(65536);
  std::vector<uint8_t> staging = std::vector<uint8_t>(4 * kVocabulary);
  Row() {
    uint64_t s = 0x9e3779b97f4a7c15ull;
    for (float& v : logits) {
      s = s * 6364136223846793005ull + 1442695040888963407ull;
      v = static_cast<float>(static_cast<int64_t>(s >> 40) - (1 << 23)) * (8.0f / (1 << 23));
    }
  }
};

bool select_cpu() {
  static const bool ready = [] {
    char error[256] = "";
    return tembrisol_backend_select(1) == 0 && tembrisol_gpu_compile(nullptr, nullptr, 0, 0, error, sizeof error) == 0;
  }();
  return ready;
}

SamplerState sampler(int top_k, uint64_t seed) {
  SamplerState s;
  s.params.temperature = 1.0f;
  s.params.top_k = top_k;
  s.params.top_p = 1.0f;
  s.params.random_state = seed;
  return s;
}

double device_topk_once(Row& row, int top_k, uint64_t seed) {
  const auto start = std::chrono::steady_clock::now();
  DeviceTopk d;
  d.logits = row.logits.data();
  d.vocabulary = kVocabulary;
  d.count = static_cast<uint32_t>(top_k);
  d.ids = row.ids.data();
  d.values = row.values.data();
  d.ids_a = row.scratch_ids.data();
  d.values_a = row.scratch_values.data();
  d.ids_b = row.scratch_ids.data() + 32768;
  d.values_b = row.scratch_values.data() + 32768;
  d.staging = row.staging.data();
  d.staging_bytes = row.staging.size();
  thread_local std::vector<SamplingCandidate> list;
  device_topk_candidates(d, list);
  SamplerState s = sampler(top_k, seed);
  SamplingCounters counters{};
  const TokenBytes bytes;
  benchmark::DoNotOptimize(sample_candidates(s, bytes, list, kVocabulary, nullptr, 0, false, counters));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double whole_row_once(Row& row, int top_k, uint64_t seed) {
  const auto start = std::chrono::steady_clock::now();
  std::memcpy(row.staging.data(), row.logits.data(), 4 * kVocabulary);
  SamplerState s = sampler(top_k, seed);
  SamplingCounters counters{};
  const TokenBytes bytes;
  benchmark::DoNotOptimize(sample_host_logits(s, bytes, reinterpret_cast<const float*>(row.staging.data()),
                                              kVocabulary, static_cast<uint64_t>(top_k), 0, false, counters));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CandidateSources(benchmark::State& state) {
  if (!select_cpu()) {
    state.SkipWithError("the CPU backend did not compile its kernels");
    return;
  }
  const int top_k = static_cast<int>(state.range(0));
  Row row;
  double device = 0.0, whole = 0.0;
  uint64_t seed = 1;
  for (auto _ : state) {
    device += device_topk_once(row, top_k, seed);
    whole += whole_row_once(row, top_k, seed);
    ++seed;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["device_us"] = device / n * 1e6;
  state.counters["row_us"] = whole / n * 1e6;
  state.counters["row_ratio"] = device / whole;
}

}  // namespace

BENCHMARK(BM_CandidateSources)->Arg(20)->Arg(40)->Arg(256)->Unit(benchmark::kMicrosecond)->UseRealTime();
