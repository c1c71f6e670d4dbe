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
// The child alternates rounds: the pool streams a buffer as large as the
// weights one token reads (capped at 2 GiB) with plain wide loads, then the
// runtime decodes a few tokens. Both are summed over the same rounds, so
// load on the machine weighs on both. Counters:
//   tok_per_s      decoded tokens per second
//   weight_MB      weight bytes one token reads (every matrix once, one
//                  embedding row)
//   decode_GBps    weight_MB x tokens per second
//   stream_GBps    the pool's streaming read rate in the same rounds
//   bw_ratio       decode_GBps / stream_GBps
//   threads        the pool's size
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

// ---- The measurement, in a child process.

struct DecodeFigures {
  char error[256] = {};
  int threads = 0;
  int tokens = 0;
  double decode_seconds = 0.0;
  double stream_bytes = 0.0;
  double stream_seconds = 0.0;
  double kernel_seconds = 0.0;  // with the profile on
  double launches = 0.0;
  double weight_bytes = 0.0;  // per token, when the child sizes its own weights
  double cpu_seconds = 0.0;   // processor time of the whole child over the tokens
};

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void fail(DecodeFigures& f, const std::string& text) {
  std::snprintf(f.error, sizeof f.error, "%s", text.c_str());
}

void measure_decode(const std::string& path, const tb::ModelShape& shape, int threads, DecodeFigures& f) {
  if (threads > 0) setenv("TEMBRISOL_CPU_THREADS", std::to_string(threads).c_str(), 1);
  tembrisol_backend_select(1);
  TembrisolV2Model* model = nullptr;
  if (tembrisol_v2_model_open(path.c_str(), &model) != 0) return fail(f, tembrisol_v2_last_error());
  RuntimeOptions options;
  std::memset(&options, 0, sizeof options);
  options.context = 1024;
  NativeRuntime* rt = nullptr;
  if (tembrisol_v2_qwen_runtime_create(model, &options, &rt) != 0 || tembrisol_v2_qwen_runtime_prepare(rt) != 0) {
    fail(f, tembrisol_v2_last_error());
    tembrisol_v2_qwen_runtime_destroy(rt);
    tembrisol_v2_model_close(model);
    return;
  }
  f.threads = tv::cpu_pool_size();
  const uint64_t weight_bytes = tb::decode_weight_bytes(shape);
  const size_t stream_size = static_cast<size_t>(std::min<uint64_t>(weight_bytes, uint64_t{2} << 30)) / 256 * 256;
  auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, stream_size));
  for (size_t i = 0; i < stream_size; i += 8) {
    const uint64_t v = i * 0x9E3779B97F4A7C15ull;
    std::memcpy(buffer + i, &v, 8);
  }
  // Enough tokens per round for about 4 GB of weights, 2 to 16.
  const int per_round = static_cast<int>(std::clamp<uint64_t>(uint64_t{4000000000} / weight_bytes, 2, 16));
  constexpr int kRounds = 5;
  constexpr int kWarmup = 4;
  int token = 1, next = 0;
  for (int i = 0; i < kWarmup; ++i) {
    if (tembrisol_v2_qwen_runtime_decode(rt, token, &next) != 0) {
      fail(f, tembrisol_v2_last_error());
      break;
    }
    token = next;
  }
  const bool profiling = tv::cpu_profile_enabled();
  auto profile_totals = [] {
    double ns = 0.0, calls = 0.0;
    for (const tv::CpuProfileRow& row : tv::cpu_profile_snapshot()) {
      ns += static_cast<double>(row.total_ns);
      calls += static_cast<double>(row.calls);
    }
    return std::pair<double, double>(ns, calls);
  };
  const auto before = profile_totals();
  std::vector<tv::CpuProfileRow> warm_rows = profiling ? tv::cpu_profile_snapshot() : std::vector<tv::CpuProfileRow>{};
  for (int round = 0; round < kRounds && f.error[0] == '\0'; ++round) {
    Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(tb::stream_on_pool(buffer, stream_size));
    f.stream_seconds += seconds_since(t0);
    f.stream_bytes += static_cast<double>(stream_size);
    t0 = Clock::now();
    for (int i = 0; i < per_round; ++i) {
      if (tembrisol_v2_qwen_runtime_decode(rt, token, &next) != 0) {
        fail(f, tembrisol_v2_last_error());
        break;
      }
      token = next;
      ++f.tokens;
    }
    f.decode_seconds += seconds_since(t0);
  }
  if (profiling) {
    const auto after = profile_totals();
    f.kernel_seconds = (after.first - before.first) * 1e-9;
    f.launches = after.second - before.second;
    // The measured tokens' own rows: the warm-up's launches taken out.
    std::vector<tv::CpuProfileRow> rows = tv::cpu_profile_snapshot();
    for (tv::CpuProfileRow& row : rows) {
      for (const tv::CpuProfileRow& warm : warm_rows) {
        if (warm.name == row.name) {
          row.calls -= warm.calls;
          row.total_ns -= warm.total_ns;
        }
      }
    }
    std::sort(rows.begin(), rows.end(),
              [](const tv::CpuProfileRow& a, const tv::CpuProfileRow& b) { return a.total_ns > b.total_ns; });
    // The ten slowest kernels, each as a share of the tokens' wall time.
    std::fprintf(stderr, "\n[decode_bench] %s, %d threads: top kernels of %d tokens (%.1f ms a token)\n",
                 shape.name.c_str(), f.threads, f.tokens, f.decode_seconds * 1e3 / std::max(1, f.tokens));
    std::fprintf(stderr, "  %-38s %9s %9s %7s  %s\n", "kernel", "calls/tok", "us/tok", "share", "impl");
    for (std::size_t i = 0; i < rows.size() && i < 10; ++i) {
      const double per_token_us = static_cast<double>(rows[i].total_ns) * 1e-3 / std::max(1, f.tokens);
      std::fprintf(stderr, "  %-38s %9.1f %9.1f %6.1f%%  %s\n", rows[i].name.c_str(),
                   static_cast<double>(rows[i].calls) / std::max(1, f.tokens), per_token_us,
                   static_cast<double>(rows[i].total_ns) * 1e-7 / f.decode_seconds, rows[i].native ? "native" : "emulated");
    }
  }
  std::free(buffer);
  tembrisol_v2_qwen_runtime_destroy(rt);
  tembrisol_v2_model_close(model);
}

DecodeFigures run_child(const std::string& path, const tb::ModelShape& shape, int threads) {
  return tb::run_in_child<DecodeFigures>([&](DecodeFigures& f) { measure_decode(path, shape, threads, f); });
}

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
// pool's default size).
void BM_Decode(benchmark::State& state) {
  const tb::ModelShape shape = shape_of(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  state.SetLabel(shape.name);
  uint64_t file_bytes = 0;
  for (const tb::BenchTensor& t : tb::model_tensors(shape)) file_bytes += t.bytes;
  // The mapped file, the stream buffer and the runtime's state fit beside
  // what the machine has free, with room to spare for its other work.
  if (tb::available_memory_bytes() < file_bytes + std::min<uint64_t>(file_bytes, uint64_t{2} << 30) + (uint64_t{3} << 30)) {
    state.SkipWithError("not enough free memory for this model");
    return;
  }
  std::string path;
  try {
    path = tb::bench_model_path(shape);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  DecodeFigures f;
  for (auto _ : state) {
    f = run_child(path, shape, threads);
    if (f.error[0] != '\0') {
      state.SkipWithError(f.error);
      return;
    }
    state.SetIterationTime(f.decode_seconds / std::max(1, f.tokens));
  }
  const double weight_bytes = static_cast<double>(tb::decode_weight_bytes(shape));
  const double tokens_per_second = f.tokens / f.decode_seconds;
  const double stream_rate = f.stream_bytes / f.stream_seconds;
  state.counters["tok_per_s"] = tokens_per_second;
  state.counters["weight_MB"] = weight_bytes / 1e6;
  state.counters["decode_GBps"] = weight_bytes * tokens_per_second / 1e9;
  state.counters["stream_GBps"] = stream_rate / 1e9;
  state.counters["bw_ratio"] = weight_bytes * tokens_per_second / stream_rate;
  state.counters["threads"] = f.threads;
  if (f.launches > 0) {
    state.counters["kernel_share"] = f.kernel_seconds / f.decode_seconds;
    state.counters["launches_per_tok"] = f.launches / f.tokens;
  }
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
  const size_t stream_size = static_cast<size_t>(weight_bytes) / 256 * 256;
  auto* buffer = static_cast<uint8_t*>(std::aligned_alloc(4096, stream_size));
  for (size_t i = 0; i < stream_size; i += 8) {
    const uint64_t v = i * 0x9E3779B97F4A7C15ull;
    std::memcpy(buffer + i, &v, 8);
  }
  for (int i = 0; i < 3 && f.error[0] == '\0'; ++i) token();
  constexpr int kRounds = 5, kPerRound = 6;
  for (int round = 0; round < kRounds && f.error[0] == '\0'; ++round) {
    Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(tb::stream_on_pool(buffer, stream_size));
    f.stream_seconds += seconds_since(t0);
    f.stream_bytes += static_cast<double>(stream_size);
    t0 = Clock::now();
    const double cpu0 = process_cpu_seconds();
    for (int i = 0; i < kPerRound && token(); ++i) ++f.tokens;
    f.decode_seconds += seconds_since(t0);
    f.cpu_seconds += process_cpu_seconds() - cpu0;
  }
  f.launches = static_cast<double>(matrices.size()) * f.tokens;
  f.weight_bytes = static_cast<double>(weight_bytes);
  std::free(buffer);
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

void decode_args(benchmark::internal::Benchmark* b) {
  for (int model = 0; model <= 5; ++model) {
    for (int threads : {1, 2, 4, 0}) b->Args({model, threads});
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
