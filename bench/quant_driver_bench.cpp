// The checkpoint quantization driver on a 64 M-value f32 catalogue (16
// tensors of 4096 x 1024) with the default OpenMP team (all cores), and the
// single-threaded block quantizers per type. Throughput is in input bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "model/quant_driver.h"
#include "quant/quantize_iq.h"
#include "quant/quantize_kquants.h"

namespace {

using namespace tembrisol::v2;

// Built once on first use and shared by every benchmark in the file: 64 << 20 = 67,108,864 floats
// (256 MiB), normal with standard deviation 0.02.
const std::vector<float>& source_values() {
  static const std::vector<float> values = [] {
    std::vector<float> v(std::size_t(64) << 20);
    std::mt19937 rng(1);
    std::normal_distribution<float> dist(0.0f, 0.02f);
    for (float& x : v) x = dist(rng);
    return v;
  }();
  return values;
}

// Sixteen entries (64 M / 4 M values) index into the shared buffer. Entry t's single piece starts
// at byte t × 16 MiB and spans 16 MiB.
HfTensorCatalogue catalogue() {
  const std::vector<float>& v = source_values();
  const auto* bytes = reinterpret_cast<const uint8_t*>(v.data());
  // 4096 × 1024 = 4,194,304 values, 16 MiB as f32.
  const uint64_t tensor_values = 4096 * 1024;
  HfTensorCatalogue c;
  for (uint64_t t = 0; t < v.size() / tensor_values; ++t) {
    HfTensorEntry e;
    e.name = "blk." + std::to_string(t) + ".ffn_up.weight";
    e.dims = {4096, 1024};
    e.source_type = 0;
    e.bytes = tensor_values * 4;
    e.pieces = {{bytes, t * tensor_values * 4, tensor_values * 4}};
    c.push_back(std::move(e));
  }
  return c;
}

void BM_QuantizeCatalogue(benchmark::State& state) {
  const uint32_t type = uint32_t(state.range(0));
  const HfTensorCatalogue c = catalogue();
  // The benchmarked type id goes into each of the first three settings fields.
  const QuantizationSettings settings{type, type, type, 0};
  uint64_t input = 0;
  // The input total, 16 × 16 MiB = 256 MiB, is the basis of the reported throughput.
  for (const HfTensorEntry& e : c) input += e.bytes;
  for (auto _ : state) {
    QuantizedWeights q = quantize_catalogue(c, settings, nullptr);
    benchmark::DoNotOptimize(q.data.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input));
}
// Wall time is used because the driver runs an OpenMP team, and CPU time would add up over its
// threads. The iteration counts are fixed, two for Q4_K and one for IQ2_XS.
BENCHMARK(BM_QuantizeCatalogue)->Arg(12)->Name("QuantizeCatalogue/Q4_K")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_QuantizeCatalogue)->Arg(17)->Name("QuantizeCatalogue/IQ2_XS")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

template <void (*Quantize)(const float*, uint64_t, uint8_t*)>
void BM_QuantizeRun(benchmark::State& state) {
  const float* x = source_values().data();
  // 65536 / 32 × 34 + 65536 = 135,168 bytes: 34 bytes per 32 values plus 65536 further bytes.
  std::vector<uint8_t> out(65536 / 32 * 34 + 65536);
  for (auto _ : state) {
    Quantize(x, 65536, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  // Input per iteration is the first 65536 values of the shared buffer, 256 KiB.
  state.SetBytesProcessed(int64_t(state.iterations()) * 65536 * 4);
}

template <void (*Quantize)(const float*, uint64_t, uint8_t*, const float*, uint64_t, uint64_t, uint64_t)>
void BM_QuantizeIqRun(benchmark::State& state) {
  const float* x = source_values().data();
  std::vector<uint8_t> out(65536);
  for (auto _ : state) {
    // The IQ quantizers take four more arguments; all are passed as null or zero here.
    Quantize(x, 65536, out.data(), nullptr, 0, 0, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 65536 * 4);
}

BENCHMARK(BM_QuantizeRun<quantize_to_q80>)->Name("QuantizeRun/Q8_0");
BENCHMARK(BM_QuantizeRun<quantize_to_q2k>)->Name("QuantizeRun/Q2_K");
BENCHMARK(BM_QuantizeRun<quantize_to_q3k>)->Name("QuantizeRun/Q3_K");
BENCHMARK(BM_QuantizeRun<quantize_to_q4k>)->Name("QuantizeRun/Q4_K");
BENCHMARK(BM_QuantizeRun<quantize_to_q5k>)->Name("QuantizeRun/Q5_K");
BENCHMARK(BM_QuantizeRun<quantize_to_q6k>)->Name("QuantizeRun/Q6_K");
BENCHMARK(BM_QuantizeIqRun<quantize_to_iq2xs>)->Name("QuantizeRun/IQ2_XS");
BENCHMARK(BM_QuantizeIqRun<quantize_to_iq3xxs>)->Name("QuantizeRun/IQ3_XXS");
BENCHMARK(BM_QuantizeIqRun<quantize_to_iq4xs>)->Name("QuantizeRun/IQ4_XS");

// The K-quant scale search of one super-block, in each form.
void BM_KquantScaleSearch(benchmark::State& state) {
  const float* x = source_values().data();
  float scales[8], mins[8];
  // Argument 0 selects the scalar form and any other value the AVX2 form; ArgNames labels the
  // argument "avx2".
  const auto search = state.range(0) ? kquant_scale_search_avx2 : kquant_scale_search_scalar;
  for (auto _ : state) {
    // Both forms read the start of the shared buffer and write eight scales and eight mins each
    // call.
    search(x, 15, -1.0f, 20, scales, mins);
    benchmark::DoNotOptimize(scales);
  }
}
BENCHMARK(BM_KquantScaleSearch)->Arg(0)->Arg(1)->ArgNames({"avx2"});

}  // namespace
