// Cost of a speculative verify pass on the CPU backend against one
// single-token decode of the same runtime: a verify of r rows should cost
// about one weight pass, not r of them.
//
// Models (written once into the temporary folder, TEMBRISOL_BENCH_DIR
// overrides it): three DeltaNet layers and one attention layer, 16/2 heads
// of width 128, DeltaNet 8/16 heads of width 128, vocabulary 8192.
//   0: Q8_0, hidden 2048, FFN 5632 (every width a multiple of 256)
//   1: Q8_0, hidden 1920, FFN 5600 (hidden and FFN widths not multiples of 256)
//   2: Q4_K, hidden 2048, FFN 5632
//   3: Q8_0, hidden 2048, four attention layers
//
//   Verify/<model>/<rows>: per iteration one plain decode step (decode_ms)
//   and one rows pass of `rows` tokens in its verify phase (verify_ms, the
//   greedy token of every row). The verify pass does not move the slot, so
//   each iteration verifies at the same positions. Counter ratio is
//   verify_ms / decode_ms. With TEMBRISOL_CPU_PROFILE=1 the slowest kernels
//   of the verify passes are printed per run, with their emulated or native
//   form.
#include <benchmark/benchmark.h>


#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "backend/cpu/cpu_profile.h"
#include "backend/cpu/worker_pool.h"
#include "bench_delta_model.h"
#include "bench_files.h"
#include "runtime/forward/rows_forward.h"
#include "runtime/native_runtime.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;
namespace tt = tembrisol::test;

namespace {

using Clock = std::chrono::steady_clock;
using tembrisol::bench::collect_token;
using tembrisol::bench::delta_bench_prompt;
using tembrisol::bench::delta_bench_spec;

tt::TinyModelSpec model_spec(int which) {
  tt::TinyModelSpec s = delta_bench_spec();
  if (which == 1) {
    s.hidden = 1920;
    s.ffn = 5600;
  } else if (which == 2) {
    s.matrix_type = 12;  // Q4_K
  } else if (which == 3) {
    s.layers.assign(4, tt::TinyLayer::Attention);
    s.full_attention_interval = 1;
  }
  return s;
}

std::string ensure_model(int which) {
  return tembrisol::bench::ensure_bench_file("tembrisol-verify-bench-" + std::to_string(which) + ".gguf",
                                             tt::tiny_model_writer(model_spec(which)).bytes());
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::map<std::string, tv::CpuProfileRow> profile_by_name() {
  std::map<std::string, tv::CpuProfileRow> out;
  for (const tv::CpuProfileRow& row : tv::cpu_profile_snapshot()) out[row.name] = row;
  return out;
}

// Adds the launches between two profile snapshots to `sum`.
void add_difference(std::map<std::string, tv::CpuProfileRow>& sum, const std::map<std::string, tv::CpuProfileRow>& before,
                    const std::map<std::string, tv::CpuProfileRow>& after) {
  for (const auto& [name, a] : after) {
    const auto b = before.find(name);
    tv::CpuProfileRow& d = sum[name];
    d.name = name;
    d.native = a.native;
    d.calls += a.calls - (b != before.end() ? b->second.calls : 0);
    d.total_ns += a.total_ns - (b != before.end() ? b->second.total_ns : 0);
  }
}

void print_profile(const std::map<std::string, tv::CpuProfileRow>& sum, double passes, const std::string& label) {
  std::vector<tv::CpuProfileRow> rows;
  uint64_t total = 0;
  for (const auto& [name, d] : sum) {
    if (d.calls == 0) continue;
    total += d.total_ns;
    rows.push_back(d);
  }
  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.total_ns > y.total_ns; });
  std::fprintf(stderr, "%s: kernels %.2f ms per pass\n", label.c_str(), static_cast<double>(total) * 1e-6 / passes);
  for (size_t i = 0; i < rows.size() && i < 12; ++i) {
    std::fprintf(stderr, "  %-40s %6.1f calls %8.2f ms %5.1f%% %s\n", rows[i].name.c_str(),
                 static_cast<double>(rows[i].calls) / passes, static_cast<double>(rows[i].total_ns) * 1e-6 / passes,
                 100.0 * static_cast<double>(rows[i].total_ns) / static_cast<double>(total),
                 rows[i].native ? "native" : "emulated");
  }
}

void BM_Verify(benchmark::State& state) {
  setenv("TEMBRISOL_EXPERT_HISTORY", "off", 1);
  const int which = static_cast<int>(state.range(0));
  const int32_t rows = static_cast<int32_t>(state.range(1));
  const std::string path = ensure_model(which);
  if (path.empty()) {
    state.SkipWithError("cannot write the benchmark model");
    return;
  }
  tembrisol_backend_select(1);
  TembrisolV2Model* model = nullptr;
  if (tembrisol_v2_model_open(path.c_str(), &model) != 0) {
    state.SkipWithError(tembrisol_v2_last_error());
    return;
  }
  RuntimeOptions options;
  std::memset(&options, 0, sizeof options);
  options.context = 1024;
  NativeRuntime* rt = nullptr;
  std::vector<uint32_t> first;
  const std::vector<uint32_t> p = delta_bench_prompt();
  if (tembrisol_v2_qwen_runtime_create(model, &options, &rt) != 0 || tembrisol_v2_qwen_runtime_prepare(rt) != 0 ||
      tembrisol_v2_qwen_runtime_generate(rt, p.data(), p.size(), 1, collect_token, &first) != 0 || first.size() != 1) {
    state.SkipWithError(tembrisol_v2_last_error());
    tembrisol_v2_qwen_runtime_destroy(rt);
    tembrisol_v2_model_close(model);
    return;
  }
  std::vector<uint32_t> tokens(static_cast<size_t>(rows));
  for (int32_t i = 0; i < rows; ++i) tokens[static_cast<size_t>(i)] = 200 + 31 * static_cast<uint32_t>(i);
  std::vector<int32_t> verified(static_cast<size_t>(rows));
  const bool profiling = tv::cpu_profile_enabled();
  // One untimed round warms the caches and the pool.
  int next = static_cast<int>(first[0]);
  tv::rows_forward(*rt, tokens.data(), rows, verified.data());
  if (tembrisol_v2_qwen_runtime_decode(rt, next, &next) != 0) {
    state.SkipWithError(tembrisol_v2_last_error());
  }
  double verify_s = 0, decode_s = 0;
  uint64_t rounds = 0;
  std::map<std::string, tv::CpuProfileRow> verify_profile, decode_profile;
  for (auto _ : state) {
    const auto d0 = profiling ? profile_by_name() : std::map<std::string, tv::CpuProfileRow>{};
    const Clock::time_point d = Clock::now();
    if (tembrisol_v2_qwen_runtime_decode(rt, next, &next) != 0) {
      state.SkipWithError(tembrisol_v2_last_error());
      break;
    }
    decode_s += seconds_since(d);
    const auto d1 = profiling ? profile_by_name() : std::map<std::string, tv::CpuProfileRow>{};
    const Clock::time_point v = Clock::now();
    try {
      tv::rows_forward(*rt, tokens.data(), rows, verified.data());
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      break;
    }
    verify_s += seconds_since(v);
    if (profiling) {
      add_difference(decode_profile, d0, d1);
      add_difference(verify_profile, d1, profile_by_name());
    }
    ++rounds;
  }
  if (rounds != 0) {
    const double r = static_cast<double>(rounds);
    state.counters["verify_ms"] = verify_s / r * 1e3;
    state.counters["decode_ms"] = decode_s / r * 1e3;
    state.counters["ratio"] = verify_s / decode_s;
    state.counters["threads"] = tv::cpu_pool_size();
    if (profiling) {
      const std::string label = "model " + std::to_string(which) + ", " + std::to_string(rows) + " rows";
      print_profile(decode_profile, r, label + ", decode");
      print_profile(verify_profile, r, label + ", verify");
    }
  }
  tembrisol_v2_qwen_runtime_destroy(rt);
  tembrisol_v2_model_close(model);
}

BENCHMARK(BM_Verify)
    ->ArgNames({"model", "rows"})
    ->ArgsProduct({{0, 1, 2, 3}, {2, 4, 9}})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
