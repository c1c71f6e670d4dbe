// The native CPU matrix kernels against the machine's streaming read
// bandwidth, measured in the same run on the same bytes, and the launch
// overhead of one decode layer's worth of native kernel launches.
//
//   Q8Matvec/F32Matvec: one matrix-vector launch over a matrix twice the
//     last-level cache (at least 512 MiB), on one thread (arg 1) or on the
//     whole worker pool (arg 0). Each iteration first streams the matrix's
//     bytes with plain wide loads, then runs the kernel; `bw_ratio` is the
//     kernel's weight bytes per second over the stream's, both summed over
//     the same iterations so that load on the machine weighs on both.
//   IqQ8Matvec/<type>/<1 or 0>: the same for the IQ types' products on Q8
//     activations, one row per type of the table below (IQ2_XXS, IQ2_XS,
//     IQ2_S, IQ3_XXS, IQ3_S, IQ4_XS, IQ1_S, IQ1_M), over one shared buffer
//     whose super-block scales are set for the type under test.
//   Q8ActMatvec: the Q8_0 and K-quant single-token products on Q8 activations
//     the decode runs (a row of kQ8ActTypes), timed the same way over a
//     matrix of that type; args: type row, 1 one thread or 0 the pool, and
//     0 a matrix from memory or 1 one of 1 MiB that stays in the core's L2
//     cache (the kernel's compute ceiling).
//   PromptPanels/<type>: the whole-prompt product of a type (`<type>_q8_mmq`:
//     Q8_0, Q4_K, Q5_K, Q6_K, Q3_K, Q2_K) on one thread, 256 token rows of
//     1024 values against 3072 weight rows (the matrix stays in the core's
//     L2 cache: the kernel's compute rate, repack included), in thread CPU
//     time, beside the 512-bit VNNI peak loop on the same thread in the same
//     run (also thread CPU time), so load on the machine weighs on neither.
//     `GMACps` int8 multiply-adds per second, `peak_ratio` against the
//     peak. Run under TEMBRISOL_CPU_BACKEND=avx2 or avxvnni for the 256-bit
//     forms, e.g.
//       TEMBRISOL_CPU_BACKEND=avx2 build/bench/cpu_overrides_bench --benchmark_filter=BM_PromptPanels
//   LayerLaunchOverhead: the launches of a Qwen3-0.6B-shaped layer (hidden
//     1024, 16 query and 8 KV heads of 128, FFN 3072, Q8_0 weights, 512
//     cached tokens) with every reduction width cut to one block and every
//     projection to 64 rows (the same 64 chunks), so that what remains is the
//     fixed cost of resolving, dispatching and joining the launches;
//     `overhead_share` sets it against the time the real layer's weights
//     take to stream at the pool's measured bandwidth.
//     `layer_us` is the real layer's time, 28 layers' weights cycled so that
//     they come from memory; `layer_bw_ratio` is the weights' streaming time
//     over it (the layer also reads 512 cached value rows per KV head and
//     does its norm and rotary work).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "bench_models.h"
#include "bench_peak.h"
#include "bench_stream.h"
#include "backend/cpu/worker_pool.h"
#include "quant/cpu_features.h"
#include "quant/simd_common.h"
#include "quant/small_floats.h"

namespace tv = tembrisol::v2;
namespace tb = tembrisol::bench;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::size_t last_level_cache_bytes() {
  std::ifstream in("/sys/devices/system/cpu/cpu0/cache/index3/size");
  std::string text;
  if (!(in >> text) || text.empty()) return std::size_t{32} << 20;
  std::size_t value = std::stoull(text);
  if (text.back() == 'K') value <<= 10;
  if (text.back() == 'M') value <<= 20;
  return value;
}

std::size_t working_set_bytes() {
  return std::max<std::size_t>(2 * last_level_cache_bytes(), std::size_t{512} << 20);
}

// 64-byte aligned bytes filled by a cheap generator.
struct Buffer {
  std::uint8_t* data = nullptr;
  std::size_t size = 0;
  explicit Buffer(std::size_t n) : size(n) {
    data = static_cast<std::uint8_t*>(std::aligned_alloc(64, (n + 63) / 64 * 64));
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ n;
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      std::memcpy(data + i, &state, 8);
    }
  }
  ~Buffer() { std::free(data); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

// Q8_0 rows of `columns` values with small positive scales and random codes.
void make_q8(Buffer& b, std::size_t rows, int columns) {
  const std::size_t blocks = rows * static_cast<std::size_t>(columns / 32);
  for (std::size_t k = 0; k < blocks; ++k) {
    const std::uint16_t d = static_cast<std::uint16_t>(0x1C00 | (b.data[34 * k + 2] & 0x3F));
    std::memcpy(b.data + 34 * k, &d, 2);
  }
}

// f32 values in [-1, 1).
void make_f32(Buffer& b) {
  for (std::size_t i = 0; i + 4 <= b.size; i += 4) {
    std::uint32_t bits;
    std::memcpy(&bits, b.data + i, 4);
    const float v = static_cast<float>(static_cast<std::int32_t>(bits)) * (1.0f / 2147483648.0f);
    std::memcpy(b.data + i, &v, 4);
  }
}

// The whole buffer on the calling thread, or in 64 contiguous pieces over the
// worker pool as the native kernels split their rows.
std::uint64_t stream(const Buffer& b, bool pool) {
  return pool ? tb::stream_on_pool(b.data, b.size) : tb::stream_range(b.data, b.size);
}

// A launch held to the calling thread: launched from inside a pool job, a
// native kernel runs its chunks serially.
int launch_on(bool pool, const char* name, unsigned grid_x, std::vector<void*>& args) {
  if (pool) return tv::launch_cpu_kernel(name, grid_x, 1, 256, 0, nullptr, args.data());
  int status = -100;
  auto body = [&](std::int64_t) { status = tv::launch_cpu_kernel(name, grid_x, 1, 256, 0, nullptr, args.data()); };
  tv::pool_parallel_for(
      1, [](void* user, std::int64_t i) { (*static_cast<decltype(body)*>(user))(i); }, &body, nullptr);
  return status;
}

void report(benchmark::State& state, double bytes, double kernel_seconds, double stream_seconds, bool pool) {
  const double iterations = static_cast<double>(state.iterations());
  const double kernel_rate = bytes * iterations / kernel_seconds;
  const double stream_rate = bytes * iterations / stream_seconds;
  state.counters["weights_GBps"] = kernel_rate / 1e9;
  state.counters["stream_GBps"] = stream_rate / 1e9;
  state.counters["bw_ratio"] = kernel_rate / stream_rate;
  state.counters["threads"] = pool ? tv::cpu_pool_size() : 1;
  state.counters["level"] = tv::cpu_features() & tv::kCpuAvx512 ? 2 : tv::cpu_features() & tv::kCpuAvx2 ? 1 : 0;
}

constexpr int kColumns = 4096;

// Alternates a streaming read of the matrix with one launch of `kernel` over
// it, timing each, and reports the kernel's rate beside the stream's.
void time_against_stream(benchmark::State& state, const Buffer& matrix, bool pool, const char* kernel,
                         unsigned grid, std::vector<void*>& args) {
  double kernel_seconds = 0.0, stream_seconds = 0.0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(stream(matrix, pool));
    stream_seconds += seconds_since(t0);
    t0 = Clock::now();
    if (launch_on(pool, kernel, grid, args) != 0) state.SkipWithError("launch failed");
    benchmark::ClobberMemory();
    const double t = seconds_since(t0);
    kernel_seconds += t;
    state.SetIterationTime(t);
  }
  report(state, static_cast<double>(matrix.size), kernel_seconds, stream_seconds, pool);
}

void BM_Q8Matvec(benchmark::State& state) {
  const bool pool = state.range(0) == 0;
  const std::size_t row_bytes = kColumns / 32 * 34;
  static const std::size_t rows = working_set_bytes() / row_bytes + 1;
  static Buffer* matrix = [] {
    auto* b = new Buffer(rows * row_bytes);
    make_q8(*b, rows, kColumns);
    return b;
  }();
  std::vector<float> x(kColumns, 0.5f), out(rows);
  const unsigned char* p = matrix->data;
  const float* v = x.data();
  float* o = out.data();
  int in = kColumns, count = static_cast<int>(rows);
  std::vector<void*> args = {&p, &v, &o, &in, &count};
  time_against_stream(state, *matrix, pool, "q8_matvec_transposed_warp", (count + 7) / 8, args);
}

void BM_F32Matvec(benchmark::State& state) {
  const bool pool = state.range(0) == 0;
  const std::size_t row_bytes = kColumns * 4;
  static const std::size_t rows = working_set_bytes() / row_bytes + 1;
  static Buffer* matrix = [] {
    auto* b = new Buffer(rows * row_bytes);
    make_f32(*b);
    return b;
  }();
  std::vector<float> x(kColumns, 0.5f), out(rows);
  const float* m = reinterpret_cast<const float*>(matrix->data);
  const float* v = x.data();
  float* o = out.data();
  int in = kColumns, count = static_cast<int>(rows);
  std::vector<void*> args = {&m, &v, &o, &in, &count};
  time_against_stream(state, *matrix, pool, "qwen_f32_matvec_warp", (count + 7) / 8, args);
}

// ---- The IQ types on Q8 activations.

struct IqType {
  const char* name;
  const char* kernel;
  int bytes_per_256;
};
const IqType kIqTypes[] = {
    {"IQ2_XXS", "iq2xxs_q8_matvec_transposed_warp", 66}, {"IQ2_XS", "iq2xs_q8_matvec_transposed_warp", 74},
    {"IQ2_S", "iq2s_q8_matvec_transposed_warp", 82},     {"IQ3_XXS", "iq3xxs_q8_matvec_transposed_warp", 98},
    {"IQ3_S", "iq3s_q8_matvec_transposed_warp", 110},    {"IQ4_XS", "iq4xs_q8_matvec_transposed_warp", 136},
    {"IQ1_S", "iq1s_q8_matvec_transposed_warp", 50},     {"IQ1_M", "iq1m_q8_matvec_transposed_warp", 56},
};

// Random code bytes with every super-block's f16 scale set to a small
// normal value (IQ1_M keeps it in the top nibbles of its four scale words),
// so that no NaN or subnormal reaches the float arithmetic.
void stamp_iq_scales(Buffer& b, const IqType& t) {
  const std::size_t blocks = b.size / static_cast<std::size_t>(t.bytes_per_256);
  const bool iq1m = std::strcmp(t.name, "IQ1_M") == 0;
  for (std::size_t k = 0; k < blocks; ++k) {
    std::uint8_t* block = b.data + k * static_cast<std::size_t>(t.bytes_per_256);
    const std::uint16_t d = static_cast<std::uint16_t>(0x1C00 | (block[1] & 0x3F));
    if (!iq1m) {
      std::memcpy(block, &d, 2);
      continue;
    }
    for (int w = 0; w < 4; ++w) block[49 + 2 * w] = static_cast<std::uint8_t>((block[49 + 2 * w] & 0x0F) | (((d >> (4 * w)) & 15) << 4));
  }
}

void BM_IqQ8Matvec(benchmark::State& state) {
  const IqType& t = kIqTypes[state.range(0)];
  const bool pool = state.range(1) == 0;
  static Buffer* matrix = new Buffer(working_set_bytes());
  static const IqType* stamped = nullptr;
  if (stamped != &t) {
    stamp_iq_scales(*matrix, t);
    stamped = &t;
  }
  const std::size_t row_bytes = static_cast<std::size_t>(kColumns / 256 * t.bytes_per_256);
  const std::size_t rows = matrix->size / row_bytes;
  std::vector<std::int8_t> codes(kColumns);
  for (int i = 0; i < kColumns; ++i) codes[static_cast<std::size_t>(i)] = static_cast<std::int8_t>((i * 37) % 255 - 127);
  std::vector<std::uint16_t> scales(kColumns / 32, tv::f32_to_half_bits(0.01f));
  std::vector<float> out(rows);
  const unsigned char* p = matrix->data;
  const std::int8_t* c = codes.data();
  const std::uint16_t* sc = scales.data();
  float* o = out.data();
  int in = kColumns, count = static_cast<int>(rows);
  std::vector<void*> args = {&p, &c, &sc, &o, &in, &count};
  state.SetLabel(t.name);
  // The kernel reads all but the last partial row of the buffer the stream reads.
  time_against_stream(state, *matrix, pool, t.kernel, static_cast<unsigned>(count), args);
}

void iq_types(benchmark::internal::Benchmark* b) {
  for (int pool = 1; pool >= 0; --pool) {
    for (int i = 0; i < static_cast<int>(std::size(kIqTypes)); ++i) b->Args({i, pool});
  }
}

// Weight types of the products on Q8 activations: the kernel and the bytes
// per 256 values; the blocks come from the model writer's generator.
struct Q8ActType {
  const char* label;
  std::uint32_t ggml_type;
  const char* kernel;
  int bytes_per_256;
};
const Q8ActType kQ8ActTypes[] = {
    {"q8_0", tb::kGgmlQ8_0, "q80_q8_matvec_transposed_warp", 272},
    {"q4_k", tb::kGgmlQ4_K, "q4k_q8_matvec_transposed_warp", 144},
    {"q6_k", tb::kGgmlQ6_K, "q6k_q8_matvec_transposed_warp", 210},
    {"q5_k", tb::kGgmlQ5_K, "q5k_q8_matvec_transposed_warp", 176},
    {"q3_k", tb::kGgmlQ3_K, "q3k_q8_matvec_transposed_warp", 110},
    {"q2_k", tb::kGgmlQ2_K, "q2k_q8_matvec_transposed_warp", 84},
};
constexpr int kQ8ActTypeCount = static_cast<int>(sizeof(kQ8ActTypes) / sizeof(kQ8ActTypes[0]));

void BM_Q8ActMatvec(benchmark::State& state) {
  const Q8ActType& type = kQ8ActTypes[state.range(0)];
  const bool pool = state.range(1) == 0;
  const bool hot = state.range(2) == 1;
  state.SetLabel(std::string(type.label) + (hot ? " in L2" : ""));
  const std::size_t row_bytes = static_cast<std::size_t>(type.bytes_per_256) * (kColumns / 256);
  const std::size_t rows = (hot ? std::size_t{1} << 20 : working_set_bytes()) / row_bytes + 1;
  Buffer matrix(rows * row_bytes);
  tb::detail::Rng rng{0x5EEDull + static_cast<std::uint64_t>(state.range(0))};
  tb::detail::fill_blocks(type.ggml_type, matrix.data, matrix.size, 0.02f, rng);
  // Codes and f16 scales of an activation as the quantizer makes them.
  std::vector<std::int8_t> codes(kColumns);
  std::vector<std::uint16_t> scales(kColumns / 32);
  for (int i = 0; i < kColumns; ++i) codes[static_cast<std::size_t>(i)] = static_cast<std::int8_t>(static_cast<int>(rng.next() % 255) - 127);
  for (std::uint16_t& s : scales) s = tv::f32_to_half_bits(0.01f);
  std::vector<float> out(rows);
  const unsigned char* p = matrix.data;
  const signed char* c = codes.data();
  const void* sc = scales.data();
  float* o = out.data();
  int in = kColumns, count = static_cast<int>(rows);
  std::vector<void*> args = {&p, &c, &sc, &o, &in, &count};
  time_against_stream(state, matrix, pool, type.kernel, static_cast<unsigned>(count), args);
}

void q8_act_args(benchmark::internal::Benchmark* b) {
  for (int t = 0; t < kQ8ActTypeCount; ++t) {
    for (int threads : {1, 0}) b->Args({t, threads, 0});
    b->Args({t, 1, 1});
  }
}

// ---- Whole-prompt products on one thread.

struct PromptType {
  const char* label;
  std::uint32_t ggml_type;
  const char* kernel;
  int bytes_per_256;
};
constexpr PromptType kPromptTypes[] = {
    {"q8_0", tb::kGgmlQ8_0, "q80_q8_mmq", 272}, {"q4_k", tb::kGgmlQ4_K, "q4k_q8_mmq", 144},
    {"q5_k", tb::kGgmlQ5_K, "q5k_q8_mmq", 176}, {"q6_k", tb::kGgmlQ6_K, "q6k_q8_mmq", 210},
    {"q3_k", tb::kGgmlQ3_K, "q3k_q8_mmq", 110}, {"q2_k", tb::kGgmlQ2_K, "q2k_q8_mmq", 84},
};
constexpr int kPromptTypeCount = static_cast<int>(sizeof(kPromptTypes) / sizeof(kPromptTypes[0]));

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// The VNNI peak loop's multiply-adds per second of this thread's CPU time.
double thread_vnni_peak() {
  if (!tb::vnni_available()) return 0.0;
  constexpr std::int64_t kRounds = std::int64_t{1} << 22;
  const double t0 = thread_seconds();
  benchmark::DoNotOptimize(tb::vnni_loop(kRounds));
  return static_cast<double>(kRounds) * tb::kVnniMacsPerRound / (thread_seconds() - t0);
}

void BM_PromptPanels(benchmark::State& state) {
  const PromptType& type = kPromptTypes[state.range(0)];
  constexpr int kIn = 1024, kOut = 3072, kTokens = 256;
  const char* cap = std::getenv("TEMBRISOL_CPU_BACKEND");
  state.SetLabel(std::string(type.label) + " " + (cap != nullptr ? cap : "machine"));
  Buffer matrix(static_cast<std::size_t>(kOut) * type.bytes_per_256 * (kIn / 256));
  tb::detail::Rng rng{0x9A7Eull + static_cast<std::uint64_t>(state.range(0))};
  tb::detail::fill_blocks(type.ggml_type, matrix.data, matrix.size, 0.02f, rng);
  std::vector<std::int8_t> codes(static_cast<std::size_t>(kTokens) * kIn);
  for (std::int8_t& c : codes) c = static_cast<std::int8_t>(static_cast<int>(rng.next() % 255) - 127);
  std::vector<std::uint16_t> scales(static_cast<std::size_t>(kTokens) * (kIn / 32), tv::f32_to_half_bits(0.01f));
  std::vector<float> out(static_cast<std::size_t>(kTokens) * kOut);
  const unsigned char* p = matrix.data;
  const signed char* c = codes.data();
  const void* sc = scales.data();
  float* o = out.data();
  int in = kIn, count = kOut, tokens = kTokens, stride = kIn / 32;
  std::vector<void*> args = {&p, &c, &sc, &o, &in, &count, &tokens, &stride};
  double peak = thread_vnni_peak(), kernel_seconds = 0.0;
  for (auto _ : state) {
    const double t0 = thread_seconds();
    if (launch_on(false, type.kernel, 1, args) != 0) state.SkipWithError("launch failed");
    benchmark::ClobberMemory();
    const double t = thread_seconds() - t0;
    kernel_seconds += t;
    state.SetIterationTime(t);
  }
  peak = 0.5 * (peak + thread_vnni_peak());
  const double macs = static_cast<double>(kIn) * kOut * kTokens * static_cast<double>(state.iterations());
  state.counters["GMACps"] = macs / kernel_seconds / 1e9;
  state.counters["peak_GMACps"] = peak / 1e9;
  state.counters["peak_ratio"] = peak > 0.0 ? macs / kernel_seconds / peak : 0.0;
}

// ---- One decode layer of a Qwen3-0.6B-shaped model.

constexpr int kHidden = 1024, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kFfn = 3072, kLayers = 28;
constexpr int kContext = 512, kCapacity = 4096;

std::size_t q8_bytes(int rows, int columns) { return static_cast<std::size_t>(rows) * (columns / 32) * 34; }

// Every layer's matrices in one allocation, layer after layer, so that the
// model's weights stream as a whole.
struct LayerWeights {
  Buffer* all = nullptr;
  std::vector<const std::uint8_t*> q, k, v, o, gate, up, down;  // one per layer
};

std::size_t layer_weight_bytes() {
  return q8_bytes(kHeads * kHeadDim, kHidden) + 2 * q8_bytes(kKvHeads * kHeadDim, kHidden) +
         q8_bytes(kHidden, kHeads * kHeadDim) + 2 * q8_bytes(kFfn, kHidden) + q8_bytes(kHidden, kFfn);
}

const LayerWeights& layer_weights() {
  static const LayerWeights w = [] {
    LayerWeights l;
    const std::size_t per_layer = layer_weight_bytes();
    l.all = new Buffer(per_layer * kLayers);
    // Every matrix's columns are a multiple of 32: the blocks tile the whole
    // allocation, so one pass sets every scale.
    make_q8(*l.all, per_layer * kLayers / 34, 32);
    std::size_t at = 0;
    auto take = [&](std::vector<const std::uint8_t*>& list, int rows, int columns) {
      list.push_back(l.all->data + at);
      at += q8_bytes(rows, columns);
    };
    for (int i = 0; i < kLayers; ++i) {
      take(l.q, kHeads * kHeadDim, kHidden);
      take(l.k, kKvHeads * kHeadDim, kHidden);
      take(l.v, kKvHeads * kHeadDim, kHidden);
      take(l.o, kHidden, kHeads * kHeadDim);
      take(l.gate, kFfn, kHidden);
      take(l.up, kFfn, kHidden);
      take(l.down, kHidden, kFfn);
    }
    return l;
  }();
  return w;
}

// Activations and caches of the layer, shared by every launch.
struct LayerState {
  std::vector<float> hidden = std::vector<float>(kHidden, 0.1f), normed = std::vector<float>(kHidden),
                     norm_weights = std::vector<float>(kFfn, 1.0f), q = std::vector<float>(kHeads * kHeadDim),
                     k = std::vector<float>(kKvHeads * kHeadDim), v = std::vector<float>(kKvHeads * kHeadDim),
                     q_rot = std::vector<float>(kHeads * kHeadDim), k_rot = std::vector<float>(kKvHeads * kHeadDim),
                     scores = std::vector<float>(static_cast<std::size_t>(kHeads) * kContext),
                     cache = std::vector<float>(static_cast<std::size_t>(kKvHeads) * kCapacity * kHeadDim, 0.01f),
                     attended = std::vector<float>(kHeads * kHeadDim), projected = std::vector<float>(kHidden),
                     ffn = std::vector<float>(kFfn), down = std::vector<float>(kHidden);
};

// The layer's native launches in decode order. With `fixed_only` every
// reduction width is one Q8_0 block (32 values), every projection 64 rows
// and the context 32 tokens: the same launches, pool jobs and chunk counts
// with next to no arithmetic, so what remains is the fixed cost of resolving,
// dispatching and joining them.
int run_layer(LayerState& s, const LayerWeights& w, int layer, bool fixed_only) {
  int status = 0;
  auto launch = [&](const char* name, std::vector<void*> args) {
    status |= tv::launch_cpu_kernel(name, 1, 1, 256, 0, nullptr, args.data());
  };
  const float* hidden = s.hidden.data();
  const float* nw = s.norm_weights.data();
  float* normed = s.normed.data();
  int hidden_size = fixed_only ? 32 : kHidden, attn_size = fixed_only ? 32 : kHeads * kHeadDim,
      ffn_in = fixed_only ? 32 : kFfn;
  // Sixty-four rows still make the 64 chunks that every projection of the
  // real layer hands to the pool, one row each.
  int q_rows = fixed_only ? 64 : kHeads * kHeadDim, kv_rows = fixed_only ? 64 : kKvHeads * kHeadDim,
      out_rows = fixed_only ? 64 : kHidden, ffn_rows = fixed_only ? 64 : kFfn;
  // The rotary kernels run on the calling thread at the real width as at
  // this one.
  int rope_dim = fixed_only ? 2 : kHeadDim;
  float epsilon = 1e-6f, theta = 1000000.0f, one = 1.0f;
  int zero = 0, heads = kHeads, kv_heads = kKvHeads, head_dim = kHeadDim, position = 700;
  // 32 cached tokens: the fewest that still send the value sums to the pool,
  // as 512 do.
  int tokens = fixed_only ? 32 : kContext, capacity = kCapacity, first = 100;
  const unsigned char *wq = w.q[layer], *wk = w.k[layer], *wv = w.v[layer], *wo = w.o[layer],
                      *wg = w.gate[layer], *wu = w.up[layer], *wd = w.down[layer];
  float *q = s.q.data(), *k = s.k.data(), *v = s.v.data(), *q_rot = s.q_rot.data(), *k_rot = s.k_rot.data();
  float *scores = s.scores.data(), *attended = s.attended.data(), *projected = s.projected.data();
  float *ffn = s.ffn.data(), *down = s.down.data(), *residual = s.hidden.data();
  const float* cache = s.cache.data();
  const float *cq = q, *ck = k, *cnormed = normed, *cattended = attended, *cffn = ffn, *cprojected = projected,
              *cdown = down;

  launch("rms_norm", {&hidden, &nw, &normed, &hidden_size, &epsilon, &zero});
  launch("q8_matvec_transposed_warp", {&wq, &cnormed, &q, &hidden_size, &q_rows});
  launch("q8_matvec_transposed_warp", {&wk, &cnormed, &k, &hidden_size, &kv_rows});
  launch("q8_matvec_transposed_warp", {&wv, &cnormed, &v, &hidden_size, &kv_rows});
  launch("qwen_attention_key", {&cq, &nw, &q_rot, &heads, &rope_dim, &rope_dim, &position, &theta, &epsilon});
  launch("qwen_attention_key", {&ck, &nw, &k_rot, &kv_heads, &rope_dim, &rope_dim, &position, &theta, &epsilon});
  launch("kv_attention_values_ring",
         {&scores, &cache, &attended, &heads, &kv_heads, &head_dim, &tokens, &capacity, &first});
  launch("q8_matvec_transposed_warp", {&wo, &cattended, &projected, &attn_size, &out_rows});
  launch("scaled_add", {&residual, &cprojected, &one, &hidden_size});
  launch("rms_norm", {&hidden, &nw, &normed, &hidden_size, &epsilon, &zero});
  launch("q8_swiglu_transposed_warp", {&wg, &wu, &cnormed, &ffn, &hidden_size, &ffn_rows});
  launch("q8_matvec_transposed_warp", {&wd, &cffn, &down, &ffn_in, &out_rows});
  launch("scaled_add", {&residual, &cdown, &one, &hidden_size});
  return status;
}

constexpr int kLayerLaunches = 13;

void BM_LayerLaunchOverhead(benchmark::State& state) {
  const LayerWeights& w = layer_weights();
  LayerState s;
  const std::size_t weight_bytes = layer_weight_bytes();
  // The pool's streaming bandwidth over the model's weights and the real
  // layers cycled through all 28, taken in turns so that load on the machine
  // weighs on both.
  double stream_seconds = 0.0, layer_seconds = 0.0;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(stream(*w.all, true));
    stream_seconds += seconds_since(t0);
    t0 = Clock::now();
    for (int l = 0; l < kLayers; ++l) {
      if (run_layer(s, w, l, false) != 0) state.SkipWithError("launch failed");
    }
    layer_seconds += seconds_since(t0);
  }
  const double stream_rate = kRounds * static_cast<double>(w.all->size) / stream_seconds;
  const int layers_run = kRounds * kLayers;
  double fixed_seconds = 0.0;
  int layer = 0;
  for (auto _ : state) {
    const Clock::time_point t0 = Clock::now();
    if (run_layer(s, w, layer, true) != 0) state.SkipWithError("launch failed");
    const double t = seconds_since(t0);
    fixed_seconds += t;
    state.SetIterationTime(t);
    layer = (layer + 1) % kLayers;
  }
  const double overhead = fixed_seconds / static_cast<double>(state.iterations());
  const double streaming = static_cast<double>(weight_bytes) / stream_rate;
  state.counters["overhead_us"] = overhead * 1e6;
  state.counters["per_launch_us"] = overhead * 1e6 / kLayerLaunches;
  state.counters["stream_us"] = streaming * 1e6;
  state.counters["overhead_share"] = overhead / streaming;
  state.counters["layer_us"] = layer_seconds / layers_run * 1e6;
  state.counters["layer_bw_ratio"] = streaming / (layer_seconds / layers_run);
  state.counters["stream_GBps"] = stream_rate / 1e9;
  state.counters["threads"] = tv::cpu_pool_size();
}

}  // namespace

BENCHMARK(BM_Q8Matvec)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_F32Matvec)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_IqQ8Matvec)->Apply(iq_types)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Q8ActMatvec)->Apply(q8_act_args)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PromptPanels)->DenseRange(0, kPromptTypeCount - 1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_LayerLaunchOverhead)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
