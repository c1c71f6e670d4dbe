// The chunked-prefill attention kernels through the CPU launch path (emulated
// blocks on the worker pool, fibers for the warp shuffles): one chunk of
// prompt rows of a 16-head layer with 4 KV heads and head_dim 128 against an
// f16 or q8_0 cache, at the start of a prompt and after 1024 cached
// positions. Items are query rows x heads; the counter "positions" is the
// (row, position) pairs attended per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "quant/small_floats.h"

namespace tv = tembrisol::v2;

namespace {

constexpr int kHeads = 16, kKvHeads = 4, kHeadDim = 128;

struct Cache {
  std::unique_ptr<std::uint8_t[], void (*)(void*)> bytes{nullptr, &std::free};
};

// Random rows: f16 values, or q8_0 blocks with a small scale.
Cache make_cache(bool q8, int capacity) {
  const std::size_t row = q8 ? kHeadDim / 32 * 34 : kHeadDim * 2;
  const std::size_t size = row * kKvHeads * capacity;
  Cache c;
  c.bytes.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, (size + 63) / 64 * 64)));
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  if (q8) {
    for (std::size_t i = 0; i < size; ++i) c.bytes[i] = static_cast<std::uint8_t>(rng());
    const std::uint16_t scale = tv::f32_to_half_bits(1.0f / 64);
    for (std::size_t b = 0; b < size / 34; ++b) std::memcpy(c.bytes.get() + b * 34, &scale, 2);
  } else {
    for (std::size_t i = 0; i < size / 2; ++i) {
      const std::uint16_t h = tv::f32_to_half_bits(normal(rng));
      std::memcpy(c.bytes.get() + 2 * i, &h, 2);
    }
  }
  return c;
}

void prefill(benchmark::State& state, bool q8) {
  const int rows = static_cast<int>(state.range(0));
  const int base = static_cast<int>(state.range(1));
  const int capacity = base + rows;
  const Cache keys = make_cache(q8, capacity), values = make_cache(q8, capacity);
  std::vector<float> queries(static_cast<std::size_t>(rows) * kHeads * kHeadDim);
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (float& x : queries) x = normal(rng);
  std::vector<float> output(queries.size());
  const float* q = queries.data();
  const void* k = keys.bytes.get();
  const void* v = values.bytes.get();
  float* o = output.data();
  int heads = kHeads, kv_heads = kKvHeads, head_dim = kHeadDim, position = base, count = rows, cap = capacity;
  float scale = 0.088388f;
  void* args[] = {&q, &k, &v, &o, &heads, &kv_heads, &head_dim, &position, &count, &cap, &scale};
  const char* kernel = q8 ? "kv_attention_prefill_q8" : "kv_attention_prefill_f16";
  for (auto _ : state) {
    if (tv::launch_cpu_kernel(kernel, kHeads, (rows + 31) / 32, 256, 0, nullptr, args) != 0) {
      state.SkipWithError("launch failed");
      break;
    }
    benchmark::DoNotOptimize(output.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * rows * kHeads);
  // Row r attends base + r + 1 positions.
  const double pairs = static_cast<double>(rows) * base + static_cast<double>(rows) * (rows + 1) / 2;
  state.counters["positions"] =
      benchmark::Counter(pairs * kHeads * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK_CAPTURE(prefill, f16, false)->Args({128, 0})->Args({64, 1024})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(prefill, q8, true)->Args({128, 0})->Args({64, 1024})->Unit(benchmark::kMillisecond)->UseRealTime();
