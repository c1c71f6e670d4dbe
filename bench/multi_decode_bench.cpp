// Aggregate decode throughput of several sequences at once through the
// engine on the CPU backend, against the machine's read bandwidth and int8
// multiply-add peak measured in the same run.
//
// A runtime with 16 sequence slots serves N = 1, 2, 4, 8 and 16 greedy tasks
// of random 16-token prompts, submitted together through the C interface.
// Once every task has its first token, a fixed number of engine steps is
// timed; the tasks are then cancelled and the next N takes its turn. The
// rounds go over every N in turn, each round also streaming a buffer as
// large as the model's static weights over the worker pool and running the
// int8 peak loop on as many threads, so load on the machine weighs on every
// figure alike. The models are the dense and the mixture-of-experts bench
// shapes of bench_models.h in Q8_0 (written once into the benchmark folder).
//
// Counters, per N (n1 .. n16):
//   nN_tok_s    tokens per second over all tasks
//   nN_best     the same in the fastest round (the one other work on the
//               machine disturbed least)
//   nN_x        nN_best over n1_best (the same run)
//   nN_MB_step  bytes one step reads: the static weights once, the routed
//               experts the host expert stage read (each distinct expert of
//               a layer once), the cached keys and values of every task
//   nN_bw       nN_MB_step x steps per second over the streaming rate
//   nN_int8     int8 multiply-adds per second of the step's products
//               (every weight value times every vector it meets) over the
//               int8 peak
// and stream_GBps, int8_peak_Gmacs, threads.
//   build/bench/multi_decode_bench --benchmark_filter='BM_MultiDecode/0/'
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "bench_child.h"
#include "bench_decode.h"
#include "bench_models.h"
#include "bench_peak.h"
#include "bench_stream.h"
#include "runtime/native_runtime.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;
namespace tb = tembrisol::bench;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

constexpr int kCounts[] = {1, 2, 4, 8, 16};
constexpr int kCountKinds = 5;
constexpr int kMaxTasks = 16;
constexpr uint64_t kPromptTokens = 16;
constexpr int kRounds = 5;
// Steps timed per measurement: enough that a step's time dominates the
// clock reads, few enough that the context stays short.
constexpr int kSteps = 12;

struct MultiFigures {
  char error[256] = {};
  int threads = 0;
  double seconds[kCountKinds] = {};
  double tokens[kCountKinds] = {};
  double steps[kCountKinds] = {};
  double expert_reads[kCountKinds] = {};  // distinct experts the host stage read
  double kv_bytes[kCountKinds] = {};      // keys and values attended
  double best[kCountKinds] = {};          // tokens per second of the fastest round
  double stream_bytes = 0.0;
  double stream_seconds = 0.0;
  double peak_macs = 0.0;
  double peak_seconds = 0.0;
};

tb::ModelShape shape_of(int64_t index) {
  return index == 0 ? tb::qwen35_hybrid_shape(tb::kGgmlQ8_0) : tb::qwen35_moe_shape(tb::kGgmlQ8_0);
}

void fail(MultiFigures& f, const std::string& text) { std::snprintf(f.error, sizeof f.error, "%s", text.c_str()); }

// Bytes of one expert's gate, up and down slices (0 for a dense model).
uint64_t expert_bundle_bytes(const tb::ModelShape& s) {
  return s.experts == 0 ? 0 : tb::decode_routed_expert_bytes(s) / s.layers / s.experts_used;
}

// Routed experts the host expert stages have read so far.
uint64_t expert_reads(const NativeRuntime& rt) { return rt.counters.decode.routed_expert_reads; }

// Weight values one token multiplies: the static matrices once, its routed
// experts (the embedding row is a copy, not a product).
double token_macs(const tb::ModelShape& s) {
  double values = 0.0;
  for (const tb::BenchTensor& t : tb::model_tensors(s)) {
    if (t.type == tb::kGgmlF32 || t.name == "token_embd.weight") continue;
    double count = 1.0;
    for (uint64_t d : t.dims) count *= static_cast<double>(d);
    values += tb::is_routed_experts(t) ? count / s.experts * s.experts_used : count;
  }
  return values;
}

// One engine step, counting each task's token events; false (with the
// error set) on a failed step or a failed task.
bool step_once(NativeRuntime* rt, std::vector<EngineEvent>& events, std::vector<uint64_t>& tokens,
               const std::vector<uint64_t>& ids, MultiFigures& f) {
  uint64_t count = 0;
  if (tembrisol_v2_qwen_engine_step(rt, events.data(), events.size(), &count) != 0) {
    fail(f, tembrisol_v2_last_error());
    return false;
  }
  for (uint64_t e = 0; e < count; ++e) {
    if (events[e].kind == 2) {
      fail(f, "a task failed");
      return false;
    }
    if (events[e].kind != 0) continue;
    for (size_t k = 0; k < ids.size(); ++k) {
      if (ids[k] == events[e].task_id) tokens[k] += 1;
    }
  }
  return true;
}

// Steps until `done` holds; false when a step fails or `limit` steps pass.
template <typename Done>
bool step_until(NativeRuntime* rt, std::vector<EngineEvent>& events, std::vector<uint64_t>& tokens,
                const std::vector<uint64_t>& ids, MultiFigures& f, Done&& done, int limit) {
  for (int s = 0; s < limit && !done(); ++s) {
    if (!step_once(rt, events, tokens, ids, f)) return false;
  }
  return done();
}

void measure(const std::string& path, const tb::ModelShape& shape, int threads, MultiFigures& f) {
  if (threads > 0) setenv("TEMBRISOL_CPU_THREADS", std::to_string(threads).c_str(), 1);
  setenv("TEMBRISOL_EXPERT_HISTORY", "off", 1);
  tembrisol_backend_select(1);
  RuntimeOptions options;
  std::memset(&options, 0, sizeof options);
  options.context = 512;
  options.parallel = kMaxTasks;
  options.cache_type_k = TEMBRISOL_KV_F32;
  options.cache_type_v = TEMBRISOL_KV_F32;
  TembrisolV2Model* model = nullptr;
  NativeRuntime* rt = nullptr;
  if (!tb::open_prepared(path, options, model, rt, f)) return;
  f.threads = tv::cpu_pool_size();
  const uint64_t static_bytes = tb::decode_weight_bytes(shape) - tb::decode_routed_expert_bytes(shape);
  const tb::PatternBuffer buffer(std::min<uint64_t>(static_bytes, uint64_t{2} << 30));
  std::mt19937 rng(29);
  std::uniform_int_distribution<uint32_t> pick(0, shape.vocab - 1);
  std::vector<EngineEvent> events(4 * kMaxTasks + 8);
  const double per_token_kv = tb::decode_kv_bytes(shape, TEMBRISOL_KV_F32, 1.0);
  // Round 0 warms the mapping (a mixture-of-experts model touches the pages
  // of each expert when a token first picks it) and is not counted.
  for (int round = 0; round <= kRounds && f.error[0] == '\0'; ++round) {
    for (int kind = 0; kind < kCountKinds && f.error[0] == '\0'; ++kind) {
      const int n = kCounts[kind];
      std::vector<uint64_t> ids(static_cast<size_t>(n), 0), tokens(static_cast<size_t>(n), 0);
      for (int k = 0; k < n; ++k) {
        std::vector<uint32_t> prompt(kPromptTokens);
        for (uint32_t& t : prompt) t = pick(rng);
        if (tembrisol_v2_qwen_task_submit(rt, prompt.data(), prompt.size(), 200, nullptr, 0, &ids[k]) != 0) {
          fail(f, tembrisol_v2_last_error());
          break;
        }
      }
      const auto all_started = [&] {
        return std::all_of(tokens.begin(), tokens.end(), [](uint64_t t) { return t > 0; });
      };
      if (f.error[0] != '\0' || !step_until(rt, events, tokens, ids, f, all_started, 4 * kMaxTasks + 64)) break;
      uint64_t started = 0;
      for (uint64_t t : tokens) started += t;
      const uint64_t reads_before = expert_reads(*rt);
      const Clock::time_point start = Clock::now();
      int steps = 0;
      while (steps < kSteps && step_once(rt, events, tokens, ids, f)) ++steps;
      const double seconds = seconds_since(start);
      uint64_t ended = 0;
      for (uint64_t t : tokens) ended += t;
      if (round > 0) {
        f.seconds[kind] += seconds;
        f.best[kind] = std::max(f.best[kind], static_cast<double>(ended - started) / seconds);
        f.tokens[kind] += static_cast<double>(ended - started);
        f.steps[kind] += steps;
        f.expert_reads[kind] += static_cast<double>(expert_reads(*rt) - reads_before);
        // Each task attends its prompt and the tokens it has so far.
        double context = 0.0;
        for (uint64_t t : tokens) context += static_cast<double>(kPromptTokens + t) - 0.5 * steps;
        f.kv_bytes[kind] += per_token_kv * context * steps;
      }
      for (uint64_t id : ids) tembrisol_v2_qwen_task_cancel(rt, id);
      // Cancelled tasks report their last token and finish in one step.
      if (!step_until(rt, events, tokens, ids, f, [&] { return rt->engine.active.empty(); }, 8)) {
        if (f.error[0] == '\0') fail(f, "cancelled tasks did not finish");
        break;
      }
    }
    if (round == 0 || f.error[0] != '\0') continue;
    Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(buffer.stream());
    f.stream_seconds += seconds_since(t0);
    f.stream_bytes += static_cast<double>(buffer.size);
    t0 = Clock::now();
    const double macs = tb::vnni_peak_macs_per_s(f.threads, int64_t{1} << 20);
    const double peak_seconds = seconds_since(t0);
    f.peak_macs += macs * peak_seconds;
    f.peak_seconds += peak_seconds;
  }
  if (std::getenv("TEMBRISOL_CPU_PROFILE") != nullptr) tembrisol_cpu_profile_dump();
  tembrisol_v2_qwen_runtime_destroy(rt);
  tembrisol_v2_model_close(model);
}

}  // namespace

namespace {

void BM_MultiDecode(benchmark::State& state) {
  const tb::ModelShape shape = shape_of(state.range(0));
  const int threads = static_cast<int>(state.range(1));
  state.SetLabel(shape.name);
  const std::string path = tb::model_path_or_skip(state, shape);
  if (path.empty()) return;
  MultiFigures f;
  for (auto _ : state) {
    f = tb::run_in_child<MultiFigures>([&](MultiFigures& mine) { measure(path, shape, threads, mine); });
    if (f.error[0] != '\0') {
      state.SkipWithError(f.error);
      return;
    }
    state.SetIterationTime(f.seconds[0] / std::max(1.0, f.steps[0]));
  }
  const double stream_rate = f.stream_bytes / f.stream_seconds;
  const double peak = f.peak_macs / f.peak_seconds;
  const double static_bytes = static_cast<double>(tb::decode_weight_bytes(shape) - tb::decode_routed_expert_bytes(shape));
  const double bundle = static_cast<double>(expert_bundle_bytes(shape));
  const double one_best = f.best[0];
  for (int kind = 0; kind < kCountKinds; ++kind) {
    const std::string n = "n" + std::to_string(kCounts[kind]) + "_";
    const double rate = f.tokens[kind] / f.seconds[kind];
    const double steps = std::max(1.0, f.steps[kind]);
    const double step_bytes = static_bytes + (f.expert_reads[kind] * bundle + f.kv_bytes[kind]) / steps;
    state.counters[n + "tok_s"] = rate;
    state.counters[n + "best"] = f.best[kind];
    state.counters[n + "x"] = f.best[kind] / one_best;
    state.counters[n + "MB_step"] = step_bytes / 1e6;
    state.counters[n + "bw"] = step_bytes * steps / f.seconds[kind] / stream_rate;
    state.counters[n + "int8"] = token_macs(shape) * rate / peak;
  }
  state.counters["stream_GBps"] = stream_rate / 1e9;
  state.counters["int8_peak_Gmacs"] = peak / 1e9;
  state.counters["threads"] = f.threads;
}

// Args: model (0 the Qwen3.5-shaped dense Q8_0, 1 the Qwen3.5-MoE-shaped
// Q8_0), threads (0: the pool's default size).
BENCHMARK(BM_MultiDecode)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
