// Row dots over a 4096 x 4096 weight matrix on one core, per type and kernel
// family, in bytes of weights per second. Also the multi-vector and pair forms
// that the host expert paths use.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "quant/block_formats.h"
#include "quant/cpu_features.h"
#include "quant/row_kernels.h"
#include "quant/row_simd.h"

namespace tv2 = tembrisol::v2;
using tv2::GgmlType;

namespace {

// Each matrix holds 4096 × 4096 = 16,777,216 values; its byte size follows from the type's block
// traits.
constexpr int kRows = 4096, kCols = 4096;

// Random codes with small finite f16 scales in every block.
std::vector<uint8_t> make_matrix(GgmlType t) {
  const auto* traits = tv2::ggml_type_traits(t);
  const size_t blocks = static_cast<size_t>(kRows) * kCols / traits->block_values;
  std::vector<uint8_t> data(blocks * traits->block_bytes);
  // The same seed 42 for every type, so the codes differ only in layout.
  std::mt19937 rng(42);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  const uint16_t scale = 0x2C00;  // 2^-4
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t* p = data.data() + b * traits->block_bytes;
    // The scale goes to bytes 0 and 2 for Q4_K and to byte 208 for Q6_K. Every other type, Q8_0
    // and IQ4_XS included, gets it at byte 0.
    switch (t) {
      case GgmlType::Q4_K: std::memcpy(p, &scale, 2); std::memcpy(p + 2, &scale, 2); break;
      case GgmlType::Q6_K: std::memcpy(p + 208, &scale, 2); break;
      default: std::memcpy(p, &scale, 2); break;
    }
  }
  return data;
}

// The first call builds all four matrices at once, so whichever benchmark runs first pays for
// them. Any type other than Q8_0, Q4_K or Q6_K gets the IQ4_XS matrix.
const std::vector<uint8_t>& matrix(GgmlType t) {
  static std::vector<uint8_t> q8 = make_matrix(GgmlType::Q8_0), q4k = make_matrix(GgmlType::Q4_K),
                              q6k = make_matrix(GgmlType::Q6_K), iq4 = make_matrix(GgmlType::IQ4_XS);
  switch (t) {
    case GgmlType::Q8_0: return q8;
    case GgmlType::Q4_K: return q4k;
    case GgmlType::Q6_K: return q6k;
    default: return iq4;
  }
}

// A default normal distribution (mean 0, deviation 1). The callers use different seeds, so the
// vectors differ between forms.
std::vector<float> vector_of(int n, int seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist;
  std::vector<float> v(n);
  for (auto& f : v) f = dist(rng);
  return v;
}

enum Family { kScalar, kAvx2, kAvx512 };

void row_dot(benchmark::State& state, GgmlType t, Family family) {
  const uint32_t features = tv2::cpu_features();
  // The scalar family never skips. AVX2 and AVX-512 skip when their feature bit is absent.
  if ((family == kAvx2 && !(features & tv2::kCpuAvx2)) || (family == kAvx512 && !(features & tv2::kCpuAvx512))) {
    state.SkipWithError("kernel family not available on this CPU");
    return;
  }
  const auto& w = matrix(t);
  const auto x = vector_of(kCols, 1);
  std::vector<float> out(kRows);
  // Every iteration dots all 4096 rows, so the bytes processed per iteration equal the whole
  // matrix size.
  for (auto _ : state) {
    for (int r = 0; r < kRows; ++r) {
      switch (family) {
        case kScalar: out[r] = tv2::weight_row_dot_scalar(w.data(), t, x.data(), kCols, r); break;
        case kAvx2: out[r] = tv2::row_dot_avx2(w.data(), t, x.data(), kCols, r); break;
        case kAvx512: out[r] = tv2::row_dot_avx512(w.data(), t, x.data(), kCols, r); break;
      }
    }
    // DoNotOptimize and ClobberMemory keep the stores into out from being removed.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.size()));
}

// The dispatched eight-vector and gate/up forms (the feature word picks the family).
void row_dot_x8(benchmark::State& state, GgmlType t) {
  // No feature check here, because the kernel dispatches itself on the feature word.
  const auto& w = matrix(t);
  std::vector<std::vector<float>> xs;
  const float* xp[8];
  for (int k = 0; k < 8; ++k) xs.push_back(vector_of(kCols, 10 + k));
  // The pointers are taken only after all eight push_backs, once xs has stopped growing.
  for (int k = 0; k < 8; ++k) xp[k] = xs[k].data();
  float out[8];
  for (auto _ : state) {
    for (int r = 0; r < kRows; ++r) {
      // One call reads row r once and writes its dots with all eight vectors into out[0..7].
      tv2::weight_row_dot_x8(w.data(), t, xp, kCols, r, out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.size()));
}

void row_pair(benchmark::State& state, GgmlType t) {
  const auto& w = matrix(t);
  const auto x = vector_of(kCols, 3);
  float g, u;
  for (auto _ : state) {
    for (int r = 0; r < kRows / 2; ++r) {
      // The matrix is split in halves, with the second half starting at w.size() / 2. Rows 0 to
      // 2047 of each half are dotted into g and u, so one pass reads the whole matrix once.
      tv2::weight_row_pair_dot(w.data(), w.data() + w.size() / 2, t, x.data(), kCols, r, &g, &u);
      benchmark::DoNotOptimize(g);
      benchmark::DoNotOptimize(u);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(w.size()));
}

// Four rows a pass against one vector (the host expert products' form).
void rows_at_x4(benchmark::State& state, GgmlType t) {
  const auto& w = matrix(t);
  const auto x = vector_of(kCols, 5);
  // Bytes of one row: the matrix size over 4096 rows.
  const size_t row_bytes = w.size() / kRows;
  // 256 or 4096 as registered. The loop steps by four and reads rows r to r + 3, so the count must
  // be a multiple of 4.
  const int rows_used = static_cast<int>(state.range(0));
  std::vector<float> out(kRows);
  for (auto _ : state) {
    for (int r = 0; r < rows_used; r += 4) {
      const uint8_t* rows[4];
      for (int i = 0; i < 4; ++i) rows[i] = w.data() + static_cast<size_t>(r + i) * row_bytes;
      // The four dots go into out[r..r+3].
      tv2::weight_rows_dot_at(rows, t, x.data(), kCols, 4, out.data() + r);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // Counts only the rows used, for example 256 × row_bytes for the smaller instance.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * rows_used * static_cast<int64_t>(row_bytes));
}

}  // namespace

BENCHMARK_CAPTURE(row_dot, q8_0_scalar, GgmlType::Q8_0, kScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(row_dot, q8_0_avx2, GgmlType::Q8_0, kAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(row_dot, q8_0_avx512, GgmlType::Q8_0, kAvx512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(row_dot, q4_k_scalar, GgmlType::Q4_K, kScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(row_dot, q4_k_avx2, GgmlType::Q4_K, kAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(row_dot, q4_k_avx512, GgmlType::Q4_K, kAvx512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(row_dot, q6_k_scalar, GgmlType::Q6_K, kScalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(row_dot, q6_k_avx2, GgmlType::Q6_K, kAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(row_dot, q6_k_avx512, GgmlType::Q6_K, kAvx512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(row_dot, iq4_xs_scalar, GgmlType::IQ4_XS, kScalar)->Unit(benchmark::kMillisecond);
// IQ4_XS is registered without an AVX-512 instance.
BENCHMARK_CAPTURE(row_dot, iq4_xs_avx2, GgmlType::IQ4_XS, kAvx2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(row_dot_x8, q4_k, GgmlType::Q4_K)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(row_dot_x8, q8_0, GgmlType::Q8_0)->Unit(benchmark::kMillisecond);
// Runs over the first 256 rows and over all 4096.
BENCHMARK_CAPTURE(rows_at_x4, q4_k, GgmlType::Q4_K)->Arg(256)->Arg(kRows)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(row_pair, q4_k, GgmlType::Q4_K)->Unit(benchmark::kMillisecond);
