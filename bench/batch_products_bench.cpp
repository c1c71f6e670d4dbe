// The multi-sequence decode's Q8_0 batch products on the CPU backend (each
// weight row read once for N vectors, every output the single kernel's
// bits), against the int8 multiply-add peak and the streaming read measured
// in the same run.
//
// One dense layer's products of the Qwen3.5-shaped bench model (hidden 1024:
// the DeltaNet group of 6,144 + 2,048 + 16 + 16 rows, the 2,048-wide output
// projection, the FFN gate and up group of 2 x 3,072 rows, the 3,072-wide
// down projection) through the batch entry points the decode calls, for
// N = 1, 2, 4, 8 and 16 vectors.
//   BM_BatchProducts/N/hot: the layer's matrices over and over (they stay in
//     the caches): the kernels' compute rate.
//   BM_BatchProducts/N/cold: 24 layers' matrices in turn (about 400 MB):
//     the rate with the weights coming from memory.
// Counters: macs_G (int8 multiply-adds per second, G), int8 (that over the
// peak of the same run), ns_unit (nanoseconds per row, vector and 64 values
// on one thread: wall time x threads over the units), GBps (weight bytes
// read per second), stream (GBps over the streaming read of the same run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "backend/cpu/batch_products.h"
#include "backend/cpu/override_q8_rows.h"
#include "backend/cpu/worker_pool.h"
#include "bench_models.h"
#include "bench_peak.h"
#include "bench_stream.h"

namespace tv = tembrisol::v2;
namespace tb = tembrisol::bench;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kKernel = "q80_q8_matvec_transposed_warp";

struct Matrix {
  int n = 0;
  int m = 0;
  std::vector<uint8_t> bytes;
};

// One layer: groups of matrices on one input.
struct Layer {
  std::vector<Matrix> qkv, out, gate_up, down;
};

Matrix random_matrix(int n, int m, tb::detail::Rng& rng) {
  Matrix x;
  x.n = n;
  x.m = m;
  x.bytes.resize(tb::type_bytes(tb::kGgmlQ8_0, static_cast<uint64_t>(n) * m));
  tb::detail::fill_blocks(tb::kGgmlQ8_0, x.bytes.data(), x.bytes.size(), 0.05f, rng);
  return x;
}

Layer random_layer(tb::detail::Rng& rng) {
  Layer l;
  for (int m : {6144, 2048, 16, 16}) l.qkv.push_back(random_matrix(1024, m, rng));
  l.out.push_back(random_matrix(2048, 1024, rng));
  for (int m : {3072, 3072}) l.gate_up.push_back(random_matrix(1024, m, rng));
  l.down.push_back(random_matrix(3072, 1024, rng));
  return l;
}

// The activations of N vectors at the widest input, as the quantizer writes
// them.
struct Vectors {
  std::vector<std::vector<int8_t>> codes;
  std::vector<std::vector<uint16_t>> scales;
  std::vector<std::vector<float>> outputs;  // one per (matrix slot, vector)
  Vectors(int count, tb::detail::Rng& rng) {
    for (int v = 0; v < count; ++v) {
      std::vector<float> x(3072);
      for (float& f : x) f = static_cast<float>(static_cast<int>(rng.next() % 2001) - 1000) * 1e-3f;
      codes.emplace_back(3072);
      scales.emplace_back(3072 / 32);
      tv::quantize_q8_groups(x.data(), 3072, codes.back().data(), scales.back().data(), 0, 3072 / 32);
    }
    for (int k = 0; k < 4 * count; ++k) outputs.emplace_back(8192);
  }
};

// A group's products of N vectors; false when the batch form declines.
bool run_group(const std::vector<Matrix>& group, Vectors& vec, int count, double& macs, double& bytes) {
  const int n = group[0].n;
  std::vector<const void*> weights;
  std::vector<int> rows;
  std::vector<std::vector<float*>> outs(group.size());
  std::vector<float* const*> outputs;
  for (size_t k = 0; k < group.size(); ++k) {
    weights.push_back(group[k].bytes.data());
    rows.push_back(group[k].m);
    for (int v = 0; v < count; ++v) outs[k].push_back(vec.outputs[k * count + v].data());
    outputs.push_back(outs[k].data());
    macs += static_cast<double>(group[k].n) * group[k].m * count;
    bytes += static_cast<double>(group[k].bytes.size());
  }
  std::vector<const int8_t*> codes;
  std::vector<const void*> scales;
  for (int v = 0; v < count; ++v) {
    codes.push_back(vec.codes[v].data());
    scales.push_back(vec.scales[v].data());
  }
  if (group.size() == 1) {
    return tv::batch_q8_matvec(kKernel, tb::kGgmlQ8_0, weights[0], codes.data(), scales.data(), outs[0].data(), count,
                               n, group[0].m);
  }
  return tv::batch_q8_matvec_group(kKernel, tb::kGgmlQ8_0, weights.data(), rows.data(), outputs.data(),
                                   static_cast<int>(group.size()), codes.data(), scales.data(), count, n);
}

// Args: vectors, 0 hot / 1 cold.
void BM_BatchProducts(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const bool cold = state.range(1) != 0;
  const int threads = tv::cpu_pool_size();
  tb::detail::Rng rng{7};
  std::vector<Layer> layers;
  for (int l = 0; l < (cold ? 24 : 1); ++l) layers.push_back(random_layer(rng));
  Vectors vec(count, rng);
  uint64_t layer_bytes = 0;
  for (const Layer& l : layers) {
    for (const auto* g : {&l.qkv, &l.out, &l.gate_up, &l.down}) {
      for (const Matrix& x : *g) layer_bytes += x.bytes.size();
    }
  }
  const tb::PatternBuffer buffer(std::max<uint64_t>(layer_bytes, uint64_t{256} << 20));
  double macs = 0.0, bytes = 0.0, seconds = 0.0, stream_seconds = 0.0, stream_bytes = 0.0, peak_macs = 0.0,
         peak_seconds = 0.0;
  size_t next = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(buffer.stream());
    stream_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    stream_bytes += static_cast<double>(buffer.size);
    t0 = Clock::now();
    const double peak = tb::vnni_peak_macs_per_s(threads, int64_t{1} << 20);
    const double ps = std::chrono::duration<double>(Clock::now() - t0).count();
    peak_macs += peak * ps;
    peak_seconds += ps;
    t0 = Clock::now();
    for (int pass = 0; pass < (cold ? 24 : 40); ++pass) {
      const Layer& l = layers[next++ % layers.size()];
      for (const auto* g : {&l.qkv, &l.out, &l.gate_up, &l.down}) {
        if (!run_group(*g, vec, count, macs, bytes)) {
          state.SkipWithError("the batch form declined");
          return;
        }
      }
    }
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double peak = peak_macs / peak_seconds;
  state.counters["macs_G"] = macs / seconds / 1e9;
  state.counters["int8"] = macs / seconds / peak;
  state.counters["ns_unit"] = seconds * threads / (macs / 64.0) * 1e9;
  state.counters["GBps"] = bytes / seconds / 1e9;
  state.counters["stream"] = bytes / seconds / (stream_bytes / stream_seconds);
  state.counters["peak_G"] = peak / 1e9;
  state.counters["threads"] = threads;
}

BENCHMARK(BM_BatchProducts)
    ->ArgsProduct({{1, 2, 4, 8, 16}, {0, 1}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// What a batch product does on the calling thread before its rows go to the
// pool: each vector's activation read into the form the batch dots take
// (arrays kept from call to call, as the product keeps them).
void BM_BatchActivations(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const int n = static_cast<int>(state.range(1));
  tb::detail::Rng rng{5};
  Vectors vec(count, rng);
  const tv::TypeRows& type = *tv::q8_type_rows(tb::kGgmlQ8_0);
  std::vector<tv::Q8Activation> kept(static_cast<size_t>(count));
  for (auto _ : state) {
    for (int v = 0; v < count; ++v) {
      tv::size_activation_for(type, kept[v], vec.codes[v].data(), n);
      tv::fill_activation_groups(type, kept[v], vec.scales[v].data(), 0, n / 32);
      benchmark::DoNotOptimize(kept[v].biased.data());
    }
  }
}

BENCHMARK(BM_BatchActivations)->ArgsProduct({{8}, {1024, 3072}});

}  // namespace
