// Prompt processing on the CPU backend against the CPU's int8 peak, end to
// end through the rows forward.
//
// The models are the decode benchmark's random-weight files (bench_models.h):
// a Qwen3-0.6B-shaped model (hidden 1024, 28 attention layers, 16 query and
// 8 KV heads of 128 with the runtime's gated query, FFN 3072) in Q8_0 and in
// Q4_K, and the Qwen3.5-style hybrid of the same width (three gated DeltaNet
// layers to one attention layer) in both types. A prompt of 256 or 1024
// tokens runs from an empty sequence in chunks of the runtime's prefill rows.
//
// Each benchmark runs one model, one prompt length and one pool size in a
// child process of its own (the pool's size is fixed for a process's life):
// a warm-up chunk, then the VNNI peak on as many threads as the pool has,
// the measured prompt, and the peak again (the peak's figure is the mean of
// the two, so load on the machine weighs on both). Counters:
//   tok_per_s      prompt tokens per second
//   int8_GMACps    int8 multiply-adds of the weight products per second
//                  (projections and FFN; the LM head runs once per chunk)
//   peak_GMACps    the VNNI peak on the same number of threads
//   peak_ratio     int8_GMACps / peak_GMACps
//   threads        the pool's size
// With TEMBRISOL_CPU_PROFILE=1 the child also prints the ten slowest kernels
// of the measured prompt and the counters gain kernel_share (kernel time
// over the prompt's wall time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/cpu/cpu_profile.h"
#include "backend/cpu/worker_pool.h"
#include "bench_child.h"
#include "bench_decode.h"
#include "bench_models.h"
#include "bench_peak.h"
#include "runtime/forward/rows_forward.h"
#include "runtime/native_runtime.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;
namespace tb = tembrisol::bench;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct PrefillFigures {
  char error[256] = {};
  int threads = 0;
  int tokens = 0;
  double prefill_seconds = 0.0;
  double peak_macs_per_s = 0.0;
  double kernel_seconds = 0.0;  // with the profile on
};

void fail(PrefillFigures& f, const std::string& text) {
  std::snprintf(f.error, sizeof f.error, "%s", text.c_str());
}

// The prompt in chunks of the runtime's prefill rows from an empty sequence.
void prefill(NativeRuntime& rt, const std::vector<uint32_t>& prompt) {
  if (tembrisol_v2_qwen_runtime_reset(&rt) != 0) throw std::runtime_error(tembrisol_v2_last_error());
  const size_t chunk = rt.prefill.prefill_rows;
  for (size_t done = 0; done < prompt.size();) {
    const size_t n = std::min(chunk, prompt.size() - done);
    tv::rows_forward(rt, prompt.data() + done, static_cast<int32_t>(n));
    rt.sequence.slot_tokens.insert(rt.sequence.slot_tokens.end(), prompt.begin() + done, prompt.begin() + done + n);
    rt.sequence.cached_tokens += n;
    done += n;
  }
}

void measure_prefill(const std::string& path, const tb::ModelShape& shape, int tokens, int threads, uint32_t cache,
                     PrefillFigures& f) {
  if (threads > 0) setenv("TEMBRISOL_CPU_THREADS", std::to_string(threads).c_str(), 1);
  tembrisol_backend_select(1);
  TembrisolV2Model* model = nullptr;
  if (tembrisol_v2_model_open(path.c_str(), &model) != 0) return fail(f, tembrisol_v2_last_error());
  RuntimeOptions options;
  std::memset(&options, 0, sizeof options);
  options.context = 2048;
  options.cache_type_k = cache;
  options.cache_type_v = cache;
  NativeRuntime* rt = nullptr;
  if (tembrisol_v2_qwen_runtime_create(model, &options, &rt) != 0 || tembrisol_v2_qwen_runtime_prepare(rt) != 0) {
    fail(f, tembrisol_v2_last_error());
    tembrisol_v2_qwen_runtime_destroy(rt);
    tembrisol_v2_model_close(model);
    return;
  }
  f.threads = tv::cpu_pool_size();
  std::mt19937 rng(5);
  std::uniform_int_distribution<uint32_t> pick(0, shape.vocab - 1);
  std::vector<uint32_t> prompt(static_cast<size_t>(tokens));
  for (uint32_t& t : prompt) t = pick(rng);
  try {
    // Warm-up: the weights paged in, the workspaces touched.
    prefill(*rt, std::vector<uint32_t>(prompt.begin(), prompt.begin() + std::min<size_t>(prompt.size(), 256)));
    const bool profiling = tv::cpu_profile_enabled();
    const std::vector<tv::CpuProfileRow> warm_rows =
        profiling ? tv::cpu_profile_snapshot() : std::vector<tv::CpuProfileRow>{};
    f.peak_macs_per_s = tb::vnni_peak_macs_per_s(f.threads);
    const Clock::time_point t0 = Clock::now();
    prefill(*rt, prompt);
    f.prefill_seconds = seconds_since(t0);
    f.tokens = tokens;
    f.peak_macs_per_s = 0.5 * (f.peak_macs_per_s + tb::vnni_peak_macs_per_s(f.threads));
    if (profiling) {
      // The measured prompt's own rows: the warm-up's launches taken out.
      std::vector<tv::CpuProfileRow> rows = tv::cpu_profile_snapshot();
      for (tv::CpuProfileRow& row : rows) {
        for (const tv::CpuProfileRow& warm : warm_rows) {
          if (warm.name == row.name) {
            row.calls -= warm.calls;
            row.total_ns -= warm.total_ns;
          }
        }
        f.kernel_seconds += static_cast<double>(row.total_ns) * 1e-9;
      }
      std::sort(rows.begin(), rows.end(),
                [](const tv::CpuProfileRow& a, const tv::CpuProfileRow& b) { return a.total_ns > b.total_ns; });
      std::fprintf(stderr, "\n[prefill_bench] %s, %d tokens, %d threads: top kernels (%.1f ms in all)\n",
                   shape.name.c_str(), tokens, f.threads, f.prefill_seconds * 1e3);
      std::fprintf(stderr, "  %-40s %8s %10s %7s  %s\n", "kernel", "calls", "ms", "share", "impl");
      for (std::size_t i = 0; i < rows.size() && i < 10; ++i) {
        std::fprintf(stderr, "  %-40s %8llu %10.1f %6.1f%%  %s\n", rows[i].name.c_str(),
                     static_cast<unsigned long long>(rows[i].calls), static_cast<double>(rows[i].total_ns) * 1e-6,
                     static_cast<double>(rows[i].total_ns) * 1e-7 / f.prefill_seconds,
                     rows[i].native ? "native" : "emulated");
      }
    }
  } catch (const std::exception& e) {
    fail(f, e.what());
  }
  tembrisol_v2_qwen_runtime_destroy(rt);
  tembrisol_v2_model_close(model);
}

// Runs measure_prefill in a fresh child process (under the CPU cap `cap`,
// an index of cap_name) and returns its figures.
PrefillFigures run_child(const std::string& path, const tb::ModelShape& shape, int tokens, int threads, long cap,
                         uint32_t cache, const std::string& filter) {
  return tb::run_in_child<PrefillFigures>(
      [&](PrefillFigures& f) { measure_prefill(path, shape, tokens, threads, cache, f); }, tb::cap_name(cap), filter);
}

tb::ModelShape shape_of(int64_t index) {
  switch (index) {
    case 0: return tb::qwen3_06b_shape(tb::kGgmlQ8_0);
    case 1: return tb::qwen3_06b_shape(tb::kGgmlQ4_K);
    case 2: return tb::qwen35_hybrid_shape(tb::kGgmlQ8_0);
    case 3: return tb::qwen35_hybrid_shape(tb::kGgmlQ4_K);
    case 4: return tb::qwen3_06b_q4k_mixed_shape();
    case 5: return tb::qwen35_moe_shape(tb::kGgmlQ8_0);
    default: return tb::qwen35_moe_shape(tb::kGgmlQ4_K, true);
  }
}

// Args: model index (0 0.6B Q8_0, 1 0.6B Q4_K, 2 hybrid Q8_0, 3 hybrid
// Q4_K, 4 0.6B Q4_K_M mix, 5 Qwen3.5-MoE shape Q8_0, 6 the same Q4_K_M),
// prompt tokens, threads (0: the pool's default size), CPU cap (0 the
// machine's, 1 AVX2, 2 AVX2 with AVX-VNNI; the peak stays the machine's
// AVX-512 VNNI one), KV cache type (TEMBRISOL_KV_*).
void BM_Prefill(benchmark::State& state) {
  const tb::ModelShape shape = shape_of(state.range(0));
  const int tokens = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  const long cap = state.range(3);
  const uint32_t cache = static_cast<uint32_t>(state.range(4));
  state.SetLabel(shape.name + (cap != 0 ? std::string(" ") + tb::cap_name(cap) : "") + " " + tb::cache_name(cache));
  const std::string path = tb::model_path_or_skip(state, shape);
  if (path.empty()) return;
  PrefillFigures f;
  for (auto _ : state) {
    f = run_child(path, shape, tokens, threads, cap, cache,
                  tb::instance_filter("BM_Prefill",
                                      {state.range(0), state.range(1), state.range(2), state.range(3), state.range(4)}));
    if (f.error[0] != '\0') {
      state.SkipWithError(f.error);
      return;
    }
    state.SetIterationTime(f.prefill_seconds);
  }
  const double macs_per_s = tb::prompt_macs_per_token(shape) * f.tokens / f.prefill_seconds;
  state.counters["tok_per_s"] = f.tokens / f.prefill_seconds;
  state.counters["int8_GMACps"] = macs_per_s * 1e-9;
  state.counters["peak_GMACps"] = f.peak_macs_per_s * 1e-9;
  state.counters["peak_ratio"] = f.peak_macs_per_s > 0.0 ? macs_per_s / f.peak_macs_per_s : 0.0;
  state.counters["threads"] = f.threads;
  if (f.kernel_seconds > 0.0) state.counters["kernel_share"] = f.kernel_seconds / f.prefill_seconds;
}

void prefill_args(benchmark::internal::Benchmark* b) {
  for (int model = 0; model <= 6; ++model) {
    for (int tokens : {256, 1024}) {
      for (int threads : {1, 0}) b->Args({model, tokens, threads, 0, TEMBRISOL_KV_F32});
    }
  }
  for (int cap : {1, 2}) {
    for (int model : {0, 1, 4}) b->Args({model, 1024, 0, cap, TEMBRISOL_KV_F32});
  }
  for (int cache = TEMBRISOL_KV_F16; cache <= TEMBRISOL_KV_TURBO4; ++cache) b->Args({0, 1024, 0, 0, cache});
}

}  // namespace

BENCHMARK(BM_Prefill)->Apply(prefill_args)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
