// Single-token decode of a benchmark model on the CPU backend against the
// machine's streaming read bandwidth, in a child process: shared by the
// dense and the mixture-of-experts decode benchmarks.
//
// The child opens the model with the asked KV cache type, optionally fills
// the cache with a prompt of random tokens (so that a decode reads a long
// context), then alternates rounds: the pool streams a buffer as large as
// the weights one token reads (capped at 2 GiB) with plain wide loads, then
// the runtime decodes a few tokens. Both are summed over the same rounds, so
// load on the machine weighs on both.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "backend/cpu/cpu_profile.h"
#include "backend/cpu/worker_pool.h"
#include "bench_child.h"
#include "bench_models.h"
#include "bench_stream.h"
#include "runtime/forward/rows_forward.h"
#include "runtime/native_runtime.h"
#include "tembrisol.h"

namespace tembrisol::bench {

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
  double expert_seconds = 0.0;  // the host expert stage over the measured tokens
};

// What a decode measurement runs: pool size (0: the default), CPU cap (an
// index of cap_name), KV cache type (TEMBRISOL_KV_*) and how many prompt
// tokens fill the cache first.
struct DecodeSetup {
  int threads = 0;
  long cap = 0;
  uint32_t cache = TEMBRISOL_KV_F32;
  int fill = 0;
};

inline const char* cache_name(uint32_t code) {
  static const char* const names[] = {"f32", "f16", "bf16", "q8_0", "turbo3", "turbo4"};
  return code < 6 ? names[code] : "?";
}

// Bytes per cached key or value element of a cache type.
inline double cache_element_bytes(uint32_t code) {
  switch (code) {
    case TEMBRISOL_KV_F16:
    case TEMBRISOL_KV_BF16: return 2.0;
    case TEMBRISOL_KV_Q8_0: return 34.0 / 32.0;
    case TEMBRISOL_KV_TURBO3: return 14.0 / 32.0;
    case TEMBRISOL_KV_TURBO4: return 18.0 / 32.0;
    default: return 4.0;
  }
}

// Keys and values a token's attention layers read at `context` cached tokens.
inline double decode_kv_bytes(const ModelShape& s, uint32_t cache, double context) {
  uint32_t attention_layers = 0;
  for (uint32_t l = 0; l < s.layers; ++l) attention_layers += is_attention_layer(s, l) ? 1 : 0;
  return 2.0 * attention_layers * s.kv_heads * s.head_dim * cache_element_bytes(cache) * context;
}

inline double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

inline void fail(DecodeFigures& f, const std::string& text) {
  std::snprintf(f.error, sizeof f.error, "%s", text.c_str());
}

// The prompt through the rows forward in chunks of the runtime's prefill
// rows, appended to the live sequence.
inline void fill_context(NativeRuntime& rt, const std::vector<uint32_t>& prompt) {
  const size_t chunk = rt.prefill.prefill_rows;
  for (size_t done = 0; done < prompt.size();) {
    const size_t n = std::min(chunk, prompt.size() - done);
    v2::rows_forward(rt, prompt.data() + done, static_cast<int32_t>(n));
    rt.sequence.slot_tokens.insert(rt.sequence.slot_tokens.end(), prompt.begin() + done, prompt.begin() + done + n);
    rt.sequence.cached_tokens += n;
    done += n;
  }
}

// The model at `path` and a prepared runtime on it, both for the caller to
// close; false with the error in f (nothing left open) when a step fails.
template <typename Figures>
bool open_prepared(const std::string& path, const RuntimeOptions& options, TembrisolV2Model*& model,
                   NativeRuntime*& rt, Figures& f) {
  model = nullptr;
  rt = nullptr;
  if (tembrisol_v2_model_open(path.c_str(), &model) != 0) {
    std::snprintf(f.error, sizeof f.error, "%s", tembrisol_v2_last_error());
    return false;
  }
  if (tembrisol_v2_qwen_runtime_create(model, &options, &rt) != 0 || tembrisol_v2_qwen_runtime_prepare(rt) != 0) {
    std::snprintf(f.error, sizeof f.error, "%s", tembrisol_v2_last_error());
    tembrisol_v2_qwen_runtime_destroy(rt);
    tembrisol_v2_model_close(model);
    rt = nullptr;
    model = nullptr;
    return false;
  }
  return true;
}

inline void measure_decode(const std::string& path, const ModelShape& shape, const DecodeSetup& setup,
                           DecodeFigures& f) {
  using Clock = std::chrono::steady_clock;
  const auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  if (setup.threads > 0) setenv("TEMBRISOL_CPU_THREADS", std::to_string(setup.threads).c_str(), 1);
  setenv("TEMBRISOL_TIMING", "1", 1);
  setenv("TEMBRISOL_EXPERT_HISTORY", "off", 1);
  tembrisol_backend_select(1);
  RuntimeOptions options;
  std::memset(&options, 0, sizeof options);
  options.context = static_cast<uint64_t>(std::max(1024, (setup.fill + 512 + 255) / 256 * 256));
  options.cache_type_k = setup.cache;
  options.cache_type_v = setup.cache;
  TembrisolV2Model* model = nullptr;
  NativeRuntime* rt = nullptr;
  if (!open_prepared(path, options, model, rt, f)) return;
  f.threads = v2::cpu_pool_size();
  const uint64_t weight_bytes = decode_weight_bytes(shape);
  const PatternBuffer buffer(std::min<uint64_t>(weight_bytes, uint64_t{2} << 30));
  // Enough tokens per round for about 4 GB of weights, 2 to 16.
  const int per_round = static_cast<int>(std::clamp<uint64_t>(uint64_t{4000000000} / weight_bytes, 2, 16));
  constexpr int kRounds = 5;
  // A mixture-of-experts model warms up longer: the mapping's pages of an
  // expert are touched when a token first picks it, and after 64 tokens
  // nearly every expert of every layer has been picked.
  const int kWarmup = shape.experts != 0 ? 64 : 4;
  int token = 1, next = 0;
  try {
    if (setup.fill > 0) {
      std::mt19937 rng(11);
      std::uniform_int_distribution<uint32_t> pick(0, shape.vocab - 1);
      std::vector<uint32_t> prompt(static_cast<size_t>(setup.fill));
      for (uint32_t& t : prompt) t = pick(rng);
      fill_context(*rt, prompt);
    }
  } catch (const std::exception& e) {
    fail(f, e.what());
  }
  for (int i = 0; i < kWarmup && f.error[0] == '\0'; ++i) {
    if (tembrisol_v2_qwen_runtime_decode(rt, token, &next) != 0) {
      fail(f, tembrisol_v2_last_error());
      break;
    }
    token = next;
  }
  const bool profiling = v2::cpu_profile_enabled();
  auto profile_totals = [] {
    double ns = 0.0, calls = 0.0;
    for (const v2::CpuProfileRow& row : v2::cpu_profile_snapshot()) {
      ns += static_cast<double>(row.total_ns);
      calls += static_cast<double>(row.calls);
    }
    return std::pair<double, double>(ns, calls);
  };
  const auto before = profile_totals();
  std::vector<v2::CpuProfileRow> warm_rows = profiling ? v2::cpu_profile_snapshot() : std::vector<v2::CpuProfileRow>{};
  RuntimeInfo info_before{};
  tembrisol_v2_qwen_runtime_info(rt, &info_before);
  for (int round = 0; round < kRounds && f.error[0] == '\0'; ++round) {
    Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(buffer.stream());
    f.stream_seconds += seconds_since(t0);
    f.stream_bytes += static_cast<double>(buffer.size);
    t0 = Clock::now();
    const double cpu0 = process_cpu_seconds();
    for (int i = 0; i < per_round; ++i) {
      if (tembrisol_v2_qwen_runtime_decode(rt, token, &next) != 0) {
        fail(f, tembrisol_v2_last_error());
        break;
      }
      token = next;
      ++f.tokens;
    }
    f.decode_seconds += seconds_since(t0);
    f.cpu_seconds += process_cpu_seconds() - cpu0;
  }
  RuntimeInfo info_after{};
  tembrisol_v2_qwen_runtime_info(rt, &info_after);
  f.expert_seconds = static_cast<double>(info_after.cpu_expert_ns - info_before.cpu_expert_ns) * 1e-9;
  if (profiling) {
    const auto after = profile_totals();
    f.kernel_seconds = (after.first - before.first) * 1e-9;
    f.launches = after.second - before.second;
    // The measured tokens' own rows: the warm-up's launches taken out.
    std::vector<v2::CpuProfileRow> rows = v2::cpu_profile_snapshot();
    for (v2::CpuProfileRow& row : rows) {
      for (const v2::CpuProfileRow& warm : warm_rows) {
        if (warm.name == row.name) {
          row.calls -= warm.calls;
          row.total_ns -= warm.total_ns;
        }
      }
    }
    std::sort(rows.begin(), rows.end(),
              [](const v2::CpuProfileRow& a, const v2::CpuProfileRow& b) { return a.total_ns > b.total_ns; });
    // The ten slowest kernels, each as a share of the tokens' wall time.
    std::fprintf(stderr, "\n[decode] %s, %d threads, %s cache, %d filled: top kernels of %d tokens (%.2f ms a token)\n",
                 shape.name.c_str(), f.threads, cache_name(setup.cache), setup.fill, f.tokens,
                 f.decode_seconds * 1e3 / std::max(1, f.tokens));
    std::fprintf(stderr, "  %-38s %9s %9s %7s  %s\n", "kernel", "calls/tok", "us/tok", "share", "impl");
    for (std::size_t i = 0; i < rows.size() && i < 10; ++i) {
      const double per_token_us = static_cast<double>(rows[i].total_ns) * 1e-3 / std::max(1, f.tokens);
      std::fprintf(stderr, "  %-38s %9.1f %9.1f %6.1f%%  %s\n", rows[i].name.c_str(),
                   static_cast<double>(rows[i].calls) / std::max(1, f.tokens), per_token_us,
                   static_cast<double>(rows[i].total_ns) * 1e-7 / f.decode_seconds, rows[i].native ? "native" : "emulated");
    }
    if (f.expert_seconds > 0.0) {
      std::fprintf(stderr, "  %-38s %9s %9.1f %6.1f%%  host\n", "(host expert stage)", "",
                   f.expert_seconds * 1e6 / std::max(1, f.tokens), f.expert_seconds * 100.0 / f.decode_seconds);
    }
  }
  tembrisol_v2_qwen_runtime_destroy(rt);
  tembrisol_v2_model_close(model);
}

// The model's decode figures under `setup`, measured in a child process.
// `filter`: the --benchmark_filter pattern of the calling instance (for a
// capped measurement, which runs in a fresh program).
inline DecodeFigures run_decode_child(const std::string& path, const ModelShape& shape, const DecodeSetup& setup,
                                      const std::string& filter) {
  return run_in_child<DecodeFigures>([&](DecodeFigures& f) { measure_decode(path, shape, setup, f); },
                                     cap_name(setup.cap), filter);
}

// The filter pattern of a benchmark instance from its name and arguments.
inline std::string instance_filter(const char* name, std::initializer_list<int64_t> args) {
  std::string pattern = std::string("^") + name;
  for (int64_t a : args) pattern += "/" + std::to_string(a);
  return pattern + "/";
}

// Common counters of a decode: tok_per_s, weight_MB, kv_MB (keys and values
// read per token at the mean context), decode_GBps and bw_ratio (weights
// and cache bytes per second against the stream), stream_GBps, threads.
inline void decode_counters(benchmark::State& state, const ModelShape& shape, const DecodeSetup& setup,
                            const DecodeFigures& f) {
  const double weight_bytes = static_cast<double>(decode_weight_bytes(shape));
  const double tokens_per_second = f.tokens / f.decode_seconds;
  const double stream_rate = f.stream_bytes / f.stream_seconds;
  // The measured tokens sit after the fill and the warm-up.
  const double context = setup.fill + (shape.experts != 0 ? 64 : 4) + 0.5 * f.tokens;
  const double kv_bytes = decode_kv_bytes(shape, setup.cache, context);
  state.counters["tok_per_s"] = tokens_per_second;
  state.counters["weight_MB"] = weight_bytes / 1e6;
  state.counters["kv_MB"] = kv_bytes / 1e6;
  state.counters["decode_GBps"] = (weight_bytes + kv_bytes) * tokens_per_second / 1e9;
  state.counters["stream_GBps"] = stream_rate / 1e9;
  state.counters["bw_ratio"] = (weight_bytes + kv_bytes) * tokens_per_second / stream_rate;
  state.counters["threads"] = f.threads;
  if (f.launches > 0) {
    state.counters["kernel_share"] = f.kernel_seconds / f.decode_seconds;
    state.counters["launches_per_tok"] = f.launches / f.tokens;
  }
}

}  // namespace tembrisol::bench
