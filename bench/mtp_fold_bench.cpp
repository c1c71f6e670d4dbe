// Repair of a rejected speculative round on a DeltaNet model, CPU backend:
// folding the kept rows into the restored recurrent state against replaying
// them through the whole model.
//
// The model has the lookup decode benchmark's geometry with three DeltaNet
// layers and one attention layer: hidden 2048, FFN 5632, vocabulary 8192,
// DeltaNet 16 value heads of width 128, Q8_0 matrices (about 0.2 GiB). It is
// written once into the temporary folder (TEMBRISOL_BENCH_DIR overrides it).
//
//   FoldRepair/<fold>/<kept>: per iteration (untimed) a reset, the prompt's
//     prefill and the plain greedy continuation; then one timed round of 7
//     drafts that follow the continuation for kept - 1 drafts and then go
//     wrong, so kept rows stay. fold 1 folds them, fold 0 replays them
//     (TEMBRISOL_MTP_FOLD=0). Counters: repair_ms (the repair alone, from
//     the runtime's counters), round_ms (the whole round), decode_ms (one
//     plain decode step of the same runtime, the cost of one weight pass).
//     A round that keeps another row count is an error.
#include <benchmark/benchmark.h>


#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "bench_delta_model.h"
#include "bench_files.h"
#include "runtime/engine/mtp_rounds.h"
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

constexpr uint32_t kDrafts = 7;

tt::TinyModelSpec model_spec() { return delta_bench_spec(); }

std::string ensure_model() {
  return tembrisol::bench::ensure_bench_file("tembrisol-fold-bench-delta.gguf",
                                             tt::tiny_model_writer(model_spec()).bytes());
}

// Reset and prefill; `tokens` gets the first generated token.
bool start(NativeRuntime* rt, std::vector<uint32_t>& tokens, uint64_t count) {
  tokens.clear();
  const std::vector<uint32_t> p = delta_bench_prompt();
  return tembrisol_v2_qwen_runtime_reset(rt) == 0 &&
         tembrisol_v2_qwen_runtime_generate(rt, p.data(), p.size(), count, collect_token, &tokens) == 0 &&
         tokens.size() == count;
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void BM_FoldRepair(benchmark::State& state) {
  setenv("TEMBRISOL_EXPERT_HISTORY", "off", 1);
  setenv("TEMBRISOL_IQ2_Q8_DECODE", "0", 0);
  const bool fold = state.range(0) != 0;
  const uint32_t kept = static_cast<uint32_t>(state.range(1));
  const std::string path = ensure_model();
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
  // Lookup drafting lays out the slot's copy and capture areas; the rounds
  // below bring their own drafts.
  setenv("TEMBRISOL_LOOKUP_DRAFTS", "7", 1);
  RuntimeOptions options;
  std::memset(&options, 0, sizeof options);
  options.context = 1024;
  NativeRuntime* rt = nullptr;
  if (tembrisol_v2_qwen_runtime_create(model, &options, &rt) != 0 || tembrisol_v2_qwen_runtime_prepare(rt) != 0) {
    state.SkipWithError(tembrisol_v2_last_error());
    tembrisol_v2_qwen_runtime_destroy(rt);
    tembrisol_v2_model_close(model);
    return;
  }
  unsetenv("TEMBRISOL_LOOKUP_DRAFTS");
  if (fold) {
    unsetenv("TEMBRISOL_MTP_FOLD");
  } else {
    setenv("TEMBRISOL_MTP_FOLD", "0", 1);
  }
  // The plain continuation (drafting off for this generate: too few repeats
  // in the prompt for a lookup match, and a round would not change it).
  std::vector<uint32_t> plain;
  double repair_s = 0, round_s = 0, decode_s = 0;
  uint64_t rounds = 0;
  if (!start(rt, plain, kDrafts + 2)) {
    state.SkipWithError(tembrisol_v2_last_error());
  } else {
    std::vector<uint32_t> drafts(plain.begin() + 1, plain.begin() + 1 + kDrafts);
    if (kept - 1 < kDrafts) drafts[kept - 1] = (plain[kept] + 1) % 8192;
    for (auto _ : state) {
      state.PauseTiming();
      std::vector<uint32_t> first;
      const bool ok = start(rt, first, 1);
      state.ResumeTiming();
      if (!ok) {
        state.SkipWithError(tembrisol_v2_last_error());
        break;
      }
      const uint64_t repair_before = rt->counters.speculation.rejected_round_ns;
      uint32_t out[tv::kMaxVerifyRows] = {};
      const Clock::time_point t = Clock::now();
      const uint32_t emitted = tv::run_speculative_round(*rt, first[0], kDrafts, out, nullptr, drafts.data());
      round_s += seconds_since(t);
      repair_s += static_cast<double>(rt->counters.speculation.rejected_round_ns - repair_before) * 1e-9;
      if (emitted != kept) {
        state.SkipWithError("the round kept another row count than asked for");
        break;
      }
      state.PauseTiming();
      int next = 0;
      const Clock::time_point d = Clock::now();
      const bool decoded = tembrisol_v2_qwen_runtime_decode(rt, static_cast<int>(out[emitted - 1]), &next) == 0;
      decode_s += seconds_since(d);
      state.ResumeTiming();
      if (!decoded) {
        state.SkipWithError(tembrisol_v2_last_error());
        break;
      }
      ++rounds;
    }
  }
  if (rounds != 0) {
    const double r = static_cast<double>(rounds);
    state.counters["repair_ms"] = repair_s / r * 1e3;
    state.counters["round_ms"] = round_s / r * 1e3;
    state.counters["decode_ms"] = decode_s / r * 1e3;
    state.counters["threads"] = tv::cpu_pool_size();
  }
  unsetenv("TEMBRISOL_MTP_FOLD");
  tembrisol_v2_qwen_runtime_destroy(rt);
  tembrisol_v2_model_close(model);
}

BENCHMARK(BM_FoldRepair)
    ->ArgNames({"fold", "kept"})
    ->ArgsProduct({{1, 0}, {1, 4, 7}})
    ->Iterations(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
