// Corpus weight kernels on a 4096 x 4096 matrix through the CPU launch path
// (emulated blocks spread over the worker pool, all cores), beside the host row
// kernels on the same matrix (dispatched SIMD family, one core and all cores
// by OpenMP), in bytes of weights per second.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "quant/ggml_types.h"
#include "quant/row_kernels.h"
#include "quant/weight_type_kernels.h"

namespace tv = tembrisol::v2;
using tv::GgmlType;

namespace {

// 16,777,216 weights; as Q8_0, at 32 values and 34 bytes a block, that is 524,288 blocks and
// 17,825,792 bytes, the figure the bytes-per-second counters use.
constexpr int kRows = 4096, kCols = 4096;

// 16-byte aligned storage for Q8 activation codes (read as 16-byte vectors).
template <typename T>
struct AlignedAllocator {
  using value_type = T;
  AlignedAllocator() = default;
  // The converting constructor lets std::vector rebind the allocator; all instances compare equal,
  // since any of them can free what another allocated.
  template <typename U>
  AlignedAllocator(const AlignedAllocator<U>&) {}
  // The alignment of 64 covers the 16-byte reads; the byte count is rounded up to a multiple of 64
  // because aligned_alloc requires the size to be a multiple of the alignment, so 10 bytes become
  // 64.
  T* allocate(std::size_t n) { return static_cast<T*>(std::aligned_alloc(64, (n * sizeof(T) + 63) / 64 * 64)); }
  void deallocate(T* p, std::size_t) { std::free(p); }
  friend bool operator==(const AlignedAllocator&, const AlignedAllocator&) { return true; }
};

struct Matrix {
  // Freed with std::free because make_matrix allocates with aligned_alloc.
  std::unique_ptr<std::uint8_t[], void (*)(void*)> data{nullptr, &std::free};
  std::size_t bytes = 0;
};

// Random codes with a small f16 scale (and minimum) in every block.
Matrix make_matrix(GgmlType t) {
  const auto* traits = tv::ggml_type_traits(t);
  // Size follows the type's traits: blocks = 16,777,216 / block_values, bytes = blocks x
  // block_bytes.
  const std::size_t blocks = static_cast<std::size_t>(kRows) * kCols / traits->block_values;
  Matrix m;
  m.bytes = blocks * traits->block_bytes;
  m.data.reset(static_cast<std::uint8_t*>(std::aligned_alloc(64, (m.bytes + 63) / 64 * 64)));
  // Fixed seed, so every run fills the same codes; the writes below then replace the first two
  // bytes of each block (and the next two for Q4_K), so no block keeps random bits there that
  // could form an infinite or NaN half.
  std::mt19937 rng(42);
  for (std::size_t i = 0; i < m.bytes; ++i) m.data[i] = static_cast<std::uint8_t>(rng());
  const std::uint16_t scale = 0x2C00;  // 2^-4
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint8_t* p = m.data.get() + b * traits->block_bytes;
    std::memcpy(p, &scale, 2);
    if (t == GgmlType::Q4_K) std::memcpy(p + 2, &scale, 2);
  }
  return m;
}

const Matrix& matrix(GgmlType t) {
  // Both matrices are built on the first call and kept for the process; any type other than Q8_0
  // gets the Q4_K matrix.
  static const Matrix q8 = make_matrix(GgmlType::Q8_0), q4k = make_matrix(GgmlType::Q4_K);
  return t == GgmlType::Q8_0 ? q8 : q4k;
}

std::vector<float> input_vector() {
  // Seed 1, so each benchmark multiplies the same standard-normal vector.
  std::mt19937 rng(1);
  std::normal_distribution<float> dist;
  std::vector<float> v(kCols);
  for (float& f : v) f = dist(rng);
  return v;
}

// The Q8-activation kernels, with the activation quantized once beforehand.
void corpus_q8(benchmark::State& state, GgmlType t, const char* kernel) {
  const Matrix& m = matrix(t);
  const std::vector<float> x = input_vector();
  // Static, shared by the q8_0 and q4_k runs and rewritten on each call; 4,096 codes with one
  // scale per 32 values, so 128 scales.
  alignas(16) static signed char codes[kCols];
  static std::uint16_t scales[kCols / 32];
  {
    const float* in = x.data();
    signed char* c = codes;
    std::uint16_t* s = scales;
    int n = kCols;
    void* args[] = {&in, &c, &s, &n};
    // Quantized once, before the loop, so the timed launches carry only the matrix-vector product;
    // the grid is 128 blocks of 32 threads.
    if (tv::launch_cpu_kernel("quantize_q8_blocks", kCols / 32, 1, 32, 0, nullptr, args) != 0) {
      state.SkipWithError("quantize_q8_blocks failed");
      return;
    }
  }
  std::vector<float> out(kRows);
  const unsigned char* p = m.data.get();
  const signed char* c = codes;
  const std::uint16_t* s = scales;
  float* o = out.data();
  int n = kCols, size = kRows;
  // Each argument is passed as the address of a local, so these locals must stay alive across
  // every launch in the loop.
  void* args[] = {&p, &c, &s, &o, &n, &size};
  const auto threads = static_cast<std::uint32_t>(tv::q8_matvec_block_size(kCols));
  for (auto _ : state) {
    // One block per output row, 4,096 of them, with the block size q8_matvec_block_size gives for
    // 4,096 columns.
    if (tv::launch_cpu_kernel(kernel, kRows, 1, threads, 0, nullptr, args) != 0) {
      state.SkipWithError("launch failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  // Counts only the weight bytes; activation codes and outputs are left out.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(m.bytes));
}

// Prompt kernels on 32 token rows quantized once beforehand: the dp4a tiled
// kernel in one launch, the eight-row kernel in four. Items are token rows.
void corpus_q8_prompt(benchmark::State& state, GgmlType t, const char* kernel, bool tiled) {
  constexpr int kTokens = 32;
  const Matrix& m = matrix(t);
  std::mt19937 rng(2);
  std::normal_distribution<float> dist;
  std::vector<float> x(static_cast<std::size_t>(kTokens) * kCols);
  for (float& f : x) f = dist(rng);
  // Each token row's scales start 256 entries apart: 2 x 4,096 / 32.
  constexpr int kScaleStride = 2 * kCols / 32;
  static std::vector<signed char, AlignedAllocator<signed char>> codes(static_cast<std::size_t>(kTokens) * kCols);
  static std::vector<std::uint16_t> scales(static_cast<std::size_t>(kTokens) * kScaleStride);
  {
    const float* in = x.data();
    signed char* c = codes.data();
    std::uint16_t* s = scales.data();
    int n = kCols, stride = kScaleStride;
    void* args[] = {&in, &c, &s, &n, &stride};
    // The grid is 16 blocks across a row by 32 rows, 256 threads a block.
    if (tv::launch_cpu_kernel("quantize_q8_blocks_rows", kCols / 256, kTokens, 256, 0, nullptr, args) != 0) {
      state.SkipWithError("quantize_q8_blocks_rows failed");
      return;
    }
  }
  std::vector<float> out(static_cast<std::size_t>(kTokens) * kRows);
  for (auto _ : state) {
    // Tiled: one launch over all 32 rows, 256 blocks of 256 threads. Otherwise four launches of
    // eight rows, 4,096 blocks of 128 threads each; for first = 16 the codes and outputs move
    // 65,536 entries and the scales 4,096.
    const int chunk = tiled ? kTokens : 8;
    for (int first = 0; first < kTokens; first += chunk) {
      const unsigned char* p = m.data.get();
      const signed char* c = codes.data() + static_cast<std::size_t>(first) * kCols;
      const std::uint16_t* s = scales.data() + static_cast<std::size_t>(first) * kScaleStride;
      float* o = out.data() + static_cast<std::size_t>(first) * kRows;
      int n = kCols, size = kRows, rows = chunk, stride = kScaleStride;
      void* args[] = {&p, &c, &s, &o, &n, &size, &rows, &stride};
      const int status = tiled ? tv::launch_cpu_kernel(kernel, kRows / 16, 1, 256, 0, nullptr, args)
                               : tv::launch_cpu_kernel(kernel, kRows, 1, 128, 0, nullptr, args);
      if (status != 0) {
        state.SkipWithError("launch failed");
        return;
      }
    }
    benchmark::ClobberMemory();
  }
  // Items are token rows, 32 an iteration; bytes count the matrix once an iteration, whether it
  // took one launch or four.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kTokens);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(m.bytes));
}

// The float-activation warp-per-row kernels.
void corpus_float(benchmark::State& state, GgmlType t, const char* kernel) {
  const Matrix& m = matrix(t);
  const std::vector<float> x = input_vector();
  std::vector<float> out(kRows);
  const unsigned char* p = m.data.get();
  const float* v = x.data();
  float* o = out.data();
  int n = kCols, size = kRows;
  void* args[] = {&p, &v, &o, &n, &size};
  for (auto _ : state) {
    // 512 blocks of 256 threads, eight of the 4,096 rows per block.
    if (tv::launch_cpu_kernel(kernel, kRows / 8, 1, 256, 0, nullptr, args) != 0) {
      state.SkipWithError("launch failed");
      return;
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(m.bytes));
}

// Host row kernels over every row: one core, or all cores by OpenMP.
void host_rows(benchmark::State& state, GgmlType t, bool all_cores) {
  const Matrix& m = matrix(t);
  const std::vector<float> x = input_vector();
  std::vector<float> out(kRows);
  // One thread, or as many as OpenMP reports; the static schedule splits the rows into equal
  // contiguous runs, and each thread writes only its own out[r].
  const int threads = all_cores ? omp_get_max_threads() : 1;
  for (auto _ : state) {
#pragma omp parallel for num_threads(threads) schedule(static)
    for (int r = 0; r < kRows; ++r) out[r] = tv::weight_row_dot(m.data.get(), t, x.data(), kCols, r);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = threads;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(m.bytes));
}

}  // namespace

// Each capture passes the kernel by its name string beside the matrix type to build.
BENCHMARK_CAPTURE(corpus_q8, q8_0, GgmlType::Q8_0, "q80_q8_matvec_transposed_warp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(corpus_q8, q4_k, GgmlType::Q4_K, "q4k_q8_matvec_transposed_warp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(corpus_q8_prompt, q8_0_tiled, GgmlType::Q8_0, "q80_q8_matmul_tiled", true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(corpus_q8_prompt, q8_0_rows, GgmlType::Q8_0, "q80_q8_matvec_transposed_rows", false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(corpus_float, q8_0, GgmlType::Q8_0, "q8_matvec_transposed_warp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(corpus_float, q4_k, GgmlType::Q4_K, "q4k_matvec_transposed_warp")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(host_rows, q8_0_one_core, GgmlType::Q8_0, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(host_rows, q8_0_all_cores, GgmlType::Q8_0, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(host_rows, q4_k_one_core, GgmlType::Q4_K, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(host_rows, q4_k_all_cores, GgmlType::Q4_K, true)->Unit(benchmark::kMillisecond)->UseRealTime();
