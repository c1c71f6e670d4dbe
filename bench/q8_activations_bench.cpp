// 8-bit activation paths: quantizing one 4096-value vector, and dotting 256
// weight rows of 4096 columns with it (AVX2 and VNNI twins per weight type,
// the IQ1_S dot, Q4_0 for one and eight tokens), in weight bytes per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "quant/cpu_features.h"
#include "quant/ggml_types.h"
#include "quant/q8_activations.h"

namespace {

namespace v2 = tembrisol::v2;
using v2::GgmlType;

// At 4096 values the vector splits exactly into 16 BlockQ8K blocks of 256 or 128 BlockQ8F32 blocks
// of 32, which is how the activation buffers below are sized.
constexpr int kColumns = 4096;
constexpr int kRows = 256;

// Standard-normal values from a fixed seed, so every run and every benchmark that passes the same
// seed gets the same vector.
std::vector<float> random_floats(int n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(static_cast<size_t>(n));
  for (auto& v : x) v = dist(rng);
  return x;
}

// Random codes with every f16 scale field set to a small normal value.
std::vector<uint8_t> random_rows(GgmlType t) {
  // The block count is 256 rows × 4096 columns over the type's values per block; with 32 values a
  // block that is 32768 blocks.
  const v2::GgmlTypeTraits* traits = v2::ggml_type_traits(t);
  const size_t blocks = static_cast<size_t>(kRows) * kColumns / traits->block_values;
  std::vector<uint8_t> data(blocks * traits->block_bytes);
  // Seeding with the type id gives each weight type its own bytes, repeatable across runs.
  std::mt19937 rng(static_cast<uint32_t>(t));
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  // Up to two byte offsets inside each block receive the scale, and SIZE_MAX marks an unused slot:
  // offset 0 by default, offsets 0 and 2 for Q5_K, and only offset 208 for Q6_K.
  size_t offsets[2] = {0, SIZE_MAX};
  if (t == GgmlType::Q5_K) offsets[1] = 2;
  if (t == GgmlType::Q6_K) offsets[0] = 208;
  // This pattern replaces the random bytes at the chosen offsets, which read as f16 could be
  // infinities or NaNs.
  const uint16_t scale = 0x2000;
  for (size_t b = 0; b < blocks; ++b)
    for (size_t off : offsets)
      if (off != SIZE_MAX) std::memcpy(&data[b * traits->block_bytes + off], &scale, 2);
  return data;
}

// All requested bits must be present, so has(0) is always true and the Q8F32 quantizer never
// skips.
bool has(uint32_t bits) { return (v2::cpu_features() & bits) == bits; }

// Counts only the weight matrix per iteration: one 4096-column row's bytes times 256 rows.
// Activation bytes are not included.
void set_weight_bytes(benchmark::State& state, GgmlType t) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(v2::tensor_row_bytes(t, kColumns, nullptr)) * kRows);
}

// One 4096-value vector quantized into Block blocks of kValues values.
template <typename Block, int kValues, void (*kQuantize)(const float*, int32_t, Block*), uint32_t kNeeds>
void BM_Quantize(benchmark::State& state) {
  if (!has(kNeeds)) return state.SkipWithError("CPU lacks the quantizer");
  const std::vector<float> x = random_floats(kColumns, 1);
  std::vector<Block> a(kColumns / kValues);
  for (auto _ : state) {
    kQuantize(x.data(), kColumns, a.data());
    benchmark::ClobberMemory();
  }
  // Throughput counts the f32 input, 4096 values × 4 bytes = 16 KiB per iteration.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kColumns * 4);
}

// Argument: type id; second argument 1 for the VNNI twin.
void BM_RowDotQ8K(benchmark::State& state) {
  const auto t = static_cast<GgmlType>(state.range(0));
  const bool vnni = state.range(1) != 0;
  if (!has(v2::kCpuAvx2) || (vnni && !has(v2::kCpuAvxVnni))) return state.SkipWithError("CPU lacks the kernel");
  const std::vector<uint8_t> w = random_rows(t);
  const std::vector<float> x = random_floats(kColumns, 2);
  // The 4096 values are quantized once into 16 Q8K blocks outside the timed loop, so only the dots
  // are measured.
  std::vector<v2::BlockQ8K> a(kColumns / 256);
  v2::quantize_q8k_avx2(x.data(), kColumns, a.data());
  // Both kernels share one signature, so the pointer selects the twin. The VNNI one was gated
  // above on AVX-VNNI as well as AVX2.
  const auto dot = vnni ? v2::row_dot_q8k_vnni : v2::row_dot_q8k_avx2;
  for (auto _ : state) {
    float sum = 0.0f;
    // Accumulating all 256 results and handing the sum to DoNotOptimize keeps the calls from being
    // dropped.
    for (int r = 0; r < kRows; ++r) sum += dot(w.data(), static_cast<int32_t>(t), a.data(), kColumns, r);
    benchmark::DoNotOptimize(sum);
  }
  set_weight_bytes(state, t);
}

void BM_Iq1sRowDotQ8K(benchmark::State& state) {
  if (!has(v2::kCpuAvx2 | v2::kCpuAvxVnni)) return state.SkipWithError("needs AVX-VNNI");
  const std::vector<uint8_t> w = random_rows(GgmlType::IQ1_S);
  const std::vector<float> x = random_floats(kColumns, 3);
  std::vector<v2::BlockQ8K> a(kColumns / 256);
  v2::quantize_q8k_avx2(x.data(), kColumns, a.data());
  for (auto _ : state) {
    float sum = 0.0f;
    for (int r = 0; r < kRows; ++r) sum += v2::iq1s_row_dot_q8k_avx2(w.data(), a.data(), kColumns, r);
    benchmark::DoNotOptimize(sum);
  }
  set_weight_bytes(state, GgmlType::IQ1_S);
}

// Argument: tokens per weight pass (1 or 8); bytes count each row once.
void BM_Q40RowDotQ8F32(benchmark::State& state) {
  if (!has(v2::kCpuAvx2 | v2::kCpuAvxVnni)) return state.SkipWithError("needs AVX-VNNI");
  const int tokens = static_cast<int>(state.range(0));
  const std::vector<uint8_t> w = random_rows(GgmlType::Q4_0);
  // Each token gets its own 128 blocks from seed 10 + t. The blocks are sized before data() is
  // taken and never resized afterwards, so the pointers in ptrs stay valid.
  std::vector<std::vector<v2::BlockQ8F32>> acts(static_cast<size_t>(tokens));
  std::vector<const v2::BlockQ8F32*> ptrs;
  for (int t = 0; t < tokens; ++t) {
    const std::vector<float> x = random_floats(kColumns, 10 + t);
    acts[t].resize(kColumns / 32);
    v2::quantize_q8f32(x.data(), kColumns, acts[t].data());
    ptrs.push_back(acts[t].data());
  }
  // Room for one result per token, so at most 8 tokens; the registered arguments are 1 and 8.
  float out[8];
  for (auto _ : state) {
    for (int r = 0; r < kRows; ++r) v2::q40_row_dot_q8f32_multi(w.data(), ptrs.data(), tokens, kColumns, r, out);
    benchmark::DoNotOptimize(out);
  }
  set_weight_bytes(state, GgmlType::Q4_0);
  // Records the token count so the 1-token and 8-token instances can be told apart in the output.
  state.counters["tokens"] = tokens;
}

}  // namespace

// Template arguments are the block type, values per block, the quantizer and the feature bits it
// needs.
BENCHMARK(BM_Quantize<v2::BlockQ8K, 256, v2::quantize_q8k_avx2, v2::kCpuAvx2>)->Name("BM_QuantizeQ8K");
BENCHMARK(BM_Quantize<v2::BlockQ8F32, 32, v2::quantize_q8f32, 0>)->Name("BM_QuantizeQ8F32");
// Each of the five type ids runs with 0 (AVX2) and 1 (VNNI), ten instances in all.
BENCHMARK(BM_RowDotQ8K)->ArgsProduct({{17, 18, 13, 14, 8}, {0, 1}});
BENCHMARK(BM_Iq1sRowDotQ8K);
BENCHMARK(BM_Q40RowDotQ8F32)->Arg(1)->Arg(8);
