// Planar Q4 matrix-vector speed in weight bytes per second, beside the
// machine's streaming read bandwidth, each with one thread and with all.
//
// The export itself runs on the calling thread; the multi-threaded figures
// split the rows over an OpenMP team the way a host would.
//   Q4Matvec/hot:     one 4096 x 4096 matrix, used again and again (caches).
//   Q4Matvec/stream:  a pool of such matrices of about 1 GiB, cycled so that
//                     every call reads its weights from memory.
//   StreamSum:        sum of 1 GiB of 64-bit words.
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <omp.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tembrisol.h"

namespace {

constexpr int kRows = 4096;
constexpr int kColumns = 4096;
constexpr size_t kBlocks = static_cast<size_t>(kRows) * kColumns / 32;
constexpr size_t kMatrixBytes = kBlocks * 16 + kBlocks * 2;
constexpr size_t kGiB = size_t{1} << 30;

struct Matrix {
  std::vector<uint8_t> packed;
  std::vector<uint16_t> scales;
};

Matrix make_matrix(uint32_t seed) {
  std::mt19937 rng(seed);
  Matrix m;
  m.packed.resize(kBlocks * 16);
  m.scales.resize(kBlocks);
  for (size_t i = 0; i < m.packed.size(); i += 4) {
    const uint32_t r = rng();
    std::memcpy(&m.packed[i], &r, 4);
  }
  for (auto& s : m.scales) s = static_cast<uint16_t>(0x2000 | (rng() & 0x3FF));  // small positive halves
  return m;
}

std::vector<float> make_vector() {
  std::mt19937 rng(5);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> x(kColumns);
  for (auto& v : x) v = dist(rng);
  return x;
}

int thread_count(const benchmark::State& state) {
  return state.range(0) == 0 ? omp_get_num_procs() : static_cast<int>(state.range(0));
}

// Rows split evenly over the team; 4096 columns keep every slice on a block
// boundary.
void matvec_split(const Matrix& m, const float* x, float* out, int threads) {
#pragma omp parallel num_threads(threads)
  {
    const int t = omp_get_thread_num(), n = omp_get_num_threads();
    const int first = static_cast<int>(static_cast<int64_t>(kRows) * t / n);
    const int last = static_cast<int>(static_cast<int64_t>(kRows) * (t + 1) / n);
    const size_t block = static_cast<size_t>(first) * kColumns / 32;
    if (last > first)
      tembrisol_q4_matvec(m.packed.data() + 16 * block, m.scales.data() + block, x, out + first, last - first,
                          kColumns);
  }
}

void BM_Q4MatvecHot(benchmark::State& state) {
  const int threads = thread_count(state);
  const Matrix m = make_matrix(1);
  const std::vector<float> x = make_vector();
  std::vector<float> out(kRows);
  for (auto _ : state) {
    matvec_split(m, x.data(), out.data(), threads);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMatrixBytes));
  state.counters["threads"] = threads;
}

void BM_Q4MatvecStream(benchmark::State& state) {
  const int threads = thread_count(state);
  static const std::vector<Matrix> pool = [] {
    std::vector<Matrix> p;
    for (size_t i = 0; i < kGiB / kMatrixBytes; ++i) p.push_back(make_matrix(static_cast<uint32_t>(i + 1)));
    return p;
  }();
  const std::vector<float> x = make_vector();
  std::vector<float> out(kRows);
  size_t next = 0;
  for (auto _ : state) {
    matvec_split(pool[next], x.data(), out.data(), threads);
    next = (next + 1) % pool.size();
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMatrixBytes));
  state.counters["threads"] = threads;
}

__attribute__((target("avx2"))) uint64_t sum_words(const uint64_t* p, size_t n) {
  __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
  for (size_t i = 0; i + 16 <= n; i += 16) {
    a0 = _mm256_add_epi64(a0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
    a1 = _mm256_add_epi64(a1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 4)));
    a2 = _mm256_add_epi64(a2, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 8)));
    a3 = _mm256_add_epi64(a3, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 12)));
  }
  const __m256i s = _mm256_add_epi64(_mm256_add_epi64(a0, a1), _mm256_add_epi64(a2, a3));
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), s);
  return lanes[0] + lanes[1] + lanes[2] + lanes[3];
}

void BM_StreamSum(benchmark::State& state) {
  const int threads = thread_count(state);
  static const std::vector<uint64_t> data = [] {
    std::vector<uint64_t> d(kGiB / sizeof(uint64_t));
    for (size_t i = 0; i < d.size(); ++i) d[i] = i;
    return d;
  }();
  const size_t n = data.size();
  for (auto _ : state) {
    uint64_t total = 0;
#pragma omp parallel num_threads(threads) reduction(+ : total)
    {
      const size_t t = static_cast<size_t>(omp_get_thread_num()), k = static_cast<size_t>(omp_get_num_threads());
      const size_t first = n * t / k / 16 * 16, last = n * (t + 1) / k / 16 * 16;
      total += sum_words(data.data() + first, last - first);
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
  state.counters["threads"] = threads;
}

}  // namespace

// Argument: threads (0 = every processor).
BENCHMARK(BM_Q4MatvecHot)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Q4MatvecStream)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamSum)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
