// Single-token decode on the CPU backend against the machine's streaming
// read bandwidth, end to end through tembrisol_v2_qwen_runtime_decode.
//
// Each benchmark runs one model at one pool size in a child process of its
// own (the worker pool's size is fixed for a process's life), so one run
// covers 1, 2, 4 and all threads. The models are written once with random
// weights (bench_models.h): a Qwen3-0.6B-shaped model (hidden 1024, 28
// attention layers, 16 query and 8 KV heads of 128 with the runtime's gated
// query, FFN 3072, vocabulary 151,669) in Q8_0, in Q4_K and in Q4_K with its
// FFN down projections and LM head in Q6_K, the Qwen3.5-style
// hybrid of the same width (three gated DeltaNet layers to one attention
// layer), and an 8B-shaped Q4_K model when the memory allows.
//
// Arguments also pick the CPU cap (a capped run executes this program again
// under TEMBRISOL_CPU_BACKEND), the KV cache type and a prompt that fills
// the cache first (bench_decode.h). The child alternates rounds: the pool
// streams a buffer as large as the weights one token reads (capped at
// 2 GiB) with plain wide loads, then the runtime decodes a few tokens. Both
// are summed over the same rounds, so load on the machine weighs on both.
// Counters:
//   tok_per_s      decoded tokens per second
//   weight_MB      weight bytes one token reads (every matrix once, one
//                  embedding row)
//   kv_MB          cached keys and values one token reads
//   decode_GBps    (weight_MB + kv_MB) x tokens per second
//   stream_GBps    the pool's streaming read rate in the same rounds
//   bw_ratio       decode_GBps / stream_GBps
//   threads        the pool's size
// One line, e.g. the all-core Q4_K decode under the AVX2 cap:
//   build/bench/decode_bench --benchmark_filter='BM_Decode/1/0/1/0/0/'

// With TEMBRISOL_CPU_PROFILE=1 the child also prints the ten slowest kernels
// of its measured tokens from the CPU launch profile, and the counters gain kernel_share (the profile's
// kernel time over the wall time of the tokens: the rest is host work
// between launches).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/cpu/cpu_profile.h"
#include "backend/cpu/worker_pool.h"
#include "bench_child.h"
#include "bench_decode.h"
#include "bench_models.h"
#include "bench_stream.h"
#include "quant/cpu_features.h"
#include "quant/simd_common.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;
namespace tb = tembrisol::bench;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using tb::DecodeFigures;
using tb::fail;
using tb::process_cpu_seconds;

tb::ModelShape shape_of(int64_t index) {
  switch (index) {
    case 0: return tb::qwen3_06b_shape(tb::kGgmlQ8_0);
    case 1: return tb::qwen3_06b_shape(tb::kGgmlQ4_K);
    case 2: return tb::qwen35_hybrid_shape(tb::kGgmlQ8_0);
    case 3: return tb::qwen35_hybrid_shape(tb::kGgmlQ4_K);
    case 5: return tb::qwen3_06b_q4k_mixed_shape();
    default: return tb::qwen3_8b_shape();
  }
}

// Args: model index (0 0.6B Q8_0, 1 0.6B Q4_K, 2 hybrid Q8_0, 3 hybrid Q4_K,
// 4 8B Q4_K, 5 0.6B Q4_K with Q6_K FFN down and LM head), threads (0: the
// pool's default size), CPU cap (0 the machine's, 1 AVX2, 2 AVX2 with
// AVX-VNNI, 3 AVX-512, 4 scalar), KV cache type (TEMBRISOL_KV_*), prompt
// tokens in the cache before the measured tokens.
void BM_Decode(benchmark::State& state) {
  const tb::ModelShape shape = shape_of(state.range(0));
  tb::DecodeSetup setup;
  setup.threads = static_cast<int>(state.range(1));
  setup.cap = state.range(2);
  setup.cache = static_cast<uint32_t>(state.range(3));
  setup.fill = static_cast<int>(state.range(4));
  state.SetLabel(shape.name + (setup.cap != 0 ? std::string(" ") + tb::cap_name(setup.cap) : "") + " " +
                 tb::cache_name(setup.cache));
  uint64_t file_bytes = 0;
  for (const tb::BenchTensor& t : tb::model_tensors(shape)) file_bytes += t.bytes;
  // The mapped file, the stream buffer and the runtime's state fit beside
  // what the machine has free, with room to spare for its other work.
  if (tb::available_memory_bytes() < file_bytes + std::min<uint64_t>(file_bytes, uint64_t{2} << 30) + (uint64_t{3} << 30)) {
    state.SkipWithError("not enough free memory for this model");
    return;
  }
  const std::string path = tb::model_path_or_skip(state, shape);
  if (path.empty()) return;
  const std::string filter = tb::instance_filter(
      "BM_Decode", {state.range(0), state.range(1), state.range(2), state.range(3), state.range(4)});
  DecodeFigures f;
  for (auto _ : state) {
    f = tb::run_decode_child(path, shape, setup, filter);
    if (f.error[0] != '\0') {
      state.SkipWithError(f.error);
      return;
    }
    state.SetIterationTime(f.decode_seconds / std::max(1, f.tokens));
  }
  tb::decode_counters(state, shape, setup, f);
}

// ---- The layer products alone: the decode's matrix-vector launches (per
// layer q with its gate, k, v, output, gate, up, down; 28 layers of the
// 0.6B shape) by name through the CPU launcher, on random weights, against
// the streaming read in the same rounds. Separates the products and their
// launches from the rest of a token. TEMBRISOL_BENCH_HOT=1 runs the first
// layer's matrices over and over (they stay in the caches): the kernels'
// own compute rate, without the memory.

struct ProductMatrix {
  int n = 0;  // values per row
  int m = 0;  // rows
  std::vector<uint8_t> bytes;
};

void measure_products(uint32_t type, int threads, DecodeFigures& f) {
  if (threads > 0) setenv("TEMBRISOL_CPU_THREADS", std::to_string(threads).c_str(), 1);
  f.threads = tv::cpu_pool_size();
  const tb::ModelShape shape = tb::qwen3_06b_shape(type);
  const int hidden = static_cast<int>(shape.hidden);
  const int q_rows = static_cast<int>(2 * shape.heads * shape.head_dim);
  const int kv_rows = static_cast<int>(shape.kv_heads * shape.head_dim);
  const int attn = static_cast<int>(shape.heads * shape.head_dim);
  const int ffn = static_cast<int>(shape.ffn);
  const std::pair<int, int> layer[] = {{hidden, q_rows}, {hidden, kv_rows}, {hidden, kv_rows}, {attn, hidden},
                                       {hidden, ffn},    {hidden, ffn},     {ffn, hidden}};
  tb::detail::Rng rng{42};
  std::vector<ProductMatrix> matrices;
  uint64_t weight_bytes = 0;
  for (uint32_t l = 0; l < shape.layers; ++l) {
    for (const auto& [n, m] : layer) {
      ProductMatrix p;
      p.n = n;
      p.m = m;
      p.bytes.resize(tb::type_bytes(type, static_cast<uint64_t>(n) * m));
      tb::detail::fill_blocks(type, p.bytes.data(), p.bytes.size(), 0.05f, rng);
      weight_bytes += p.bytes.size();
      matrices.push_back(std::move(p));
    }
  }
  std::vector<int8_t> codes(static_cast<size_t>(ffn));
  std::vector<uint16_t> scales(static_cast<size_t>(ffn / 32), 0x2000);  // f16 2^-7
  for (int8_t& c : codes) c = static_cast<int8_t>(static_cast<int>(rng.next() % 255) - 127);
  std::vector<float> output(static_cast<size_t>(q_rows));
  const char* kernel = type == tb::kGgmlQ8_0 ? "q80_q8_matvec_transposed_warp" : "q4k_q8_matvec_transposed_warp";
  const char* hot_env = std::getenv("TEMBRISOL_BENCH_HOT");
  const bool hot = hot_env != nullptr && hot_env[0] == '1';
  auto token = [&]() -> bool {
    for (size_t i = 0; i < matrices.size(); ++i) {
      ProductMatrix& p = matrices[hot ? i % 7 : i];
      const uint8_t* packed = p.bytes.data();
      const int8_t* code_ptr = codes.data();
      const void* scale_ptr = scales.data();
      float* out = output.data();
      void* args[] = {&packed, &code_ptr, &scale_ptr, &out, &p.n, &p.m};
      if (tv::launch_cpu_kernel(kernel, static_cast<uint32_t>((p.m + 7) / 8), 1, 256, 0, nullptr, args) != 0) {
        fail(f, std::string(kernel) + " failed");
        return false;
      }
    }
    return true;
  };
  const tb::PatternBuffer buffer(weight_bytes);
  for (int i = 0; i < 3 && f.error[0] == '\0'; ++i) token();
  constexpr int kRounds = 5, kPerRound = 6;
  for (int round = 0; round < kRounds && f.error[0] == '\0'; ++round) {
    Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(buffer.stream());
    f.stream_seconds += seconds_since(t0);
    f.stream_bytes += static_cast<double>(buffer.size);
    t0 = Clock::now();
    const double cpu0 = process_cpu_seconds();
    for (int i = 0; i < kPerRound && token(); ++i) ++f.tokens;
    f.decode_seconds += seconds_since(t0);
    f.cpu_seconds += process_cpu_seconds() - cpu0;
  }
  f.launches = static_cast<double>(matrices.size()) * f.tokens;
  f.weight_bytes = static_cast<double>(weight_bytes);
}

// Args: type (0 Q8_0, 1 Q4_K), threads (0: the pool's default size).
// Counters as BM_Decode's for the products alone, us_per_launch and
// cpu_GBps.
void BM_DecodeProducts(benchmark::State& state) {
  const uint32_t type = state.range(0) == 0 ? tb::kGgmlQ8_0 : tb::kGgmlQ4_K;
  const int threads = static_cast<int>(state.range(1));
  DecodeFigures f;
  for (auto _ : state) {
    f = tb::run_in_child<DecodeFigures>([&](DecodeFigures& mine) { measure_products(type, threads, mine); });
    if (f.error[0] != '\0') {
      state.SkipWithError(f.error);
      return;
    }
    state.SetIterationTime(f.decode_seconds / std::max(1, f.tokens));
  }
  const double weight_bytes = f.weight_bytes;
  const double stream_rate = f.stream_bytes / f.stream_seconds;
  const double rate = weight_bytes * f.tokens / f.decode_seconds;
  state.counters["weight_MB"] = weight_bytes / 1e6;
  state.counters["decode_GBps"] = rate / 1e9;
  state.counters["stream_GBps"] = stream_rate / 1e9;
  state.counters["bw_ratio"] = rate / stream_rate;
  state.counters["us_per_launch"] = f.decode_seconds * 1e6 / std::max(1.0, f.launches);
  // Weight bytes per second of processor time: on one thread the kernels'
  // own rate, little changed by other load on the machine.
  state.counters["cpu_GBps"] = weight_bytes * f.tokens / f.cpu_seconds / 1e9;
  state.counters["threads"] = f.threads;
}

// Every model at 1, 2, 4 and all threads on the machine's own instruction
// set with an f32 cache from an empty sequence; the Q8_0, Q4_K and Q4_K_M
// models again under the AVX2 caps; the Q8_0 model at 4,064 cached tokens
// with each cache type.
void decode_args(benchmark::internal::Benchmark* b) {
  for (int model = 0; model <= 5; ++model) {
    for (int threads : {1, 2, 4, 0}) b->Args({model, threads, 0, TEMBRISOL_KV_F32, 0});
  }
  for (int cap : {1, 2}) {
    for (int model : {0, 1, 5}) {
      for (int threads : {1, 0}) b->Args({model, threads, cap, TEMBRISOL_KV_F32, 0});
    }
  }
  for (int cache = TEMBRISOL_KV_F32; cache <= TEMBRISOL_KV_TURBO4; ++cache) {
    for (int threads : {1, 0}) b->Args({0, threads, 0, cache, 4064});
  }
}

}  // namespace

void product_args(benchmark::internal::Benchmark* b) {
  for (int type = 0; type <= 1; ++type) {
    for (int threads : {1, 2, 4, 0}) b->Args({type, threads});
  }
}

BENCHMARK(BM_DecodeProducts)->Apply(product_args)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decode)->Apply(decode_args)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
