// Prompt processing on the CPU backend: prefill tokens per second of a
// Qwen3-0.6B-shaped model with Q8_0 weights (hidden 1024, 28 attention
// layers, 16 query and 8 KV heads of width 128 with the output gate the
// runtime's Qwen attention carries, FFN 3072, tied 151,936-row embedding),
// written once per process with random weights into the temporary folder.
// A prompt of 256 or 1024 tokens runs through the rows forward in chunks of
// the runtime's prefill rows (256 for a dense model), on the whole worker
// pool and on one thread (the run then sits inside a one-item pool job,
// where every launch runs serially). The counters give tokens per second
// and the int8 multiply-adds of the weight products per second; the
// VnniPeak benchmarks measure the CPU's own int8 rate in the same run: a
// tight loop of independent 512-bit vpdpbusd on every core, and on one.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "model/model.h"
#include "runtime/forward/rows_forward.h"
#include "runtime/native_runtime.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;
namespace tt = tembrisol::test;

namespace {

constexpr uint64_t kHidden = 1024, kLayers = 28, kHeads = 16, kKvHeads = 8, kHeadDim = 128, kFfn = 3072;

// int8 multiply-adds of the weight products per prompt token: the query
// and gate, key, value and output projections and the SwiGLU FFN.
constexpr double kMacsPerToken =
    static_cast<double>(kLayers) * (kHidden * (2 * kHeads * kHeadDim) + 2 * kHidden * (kKvHeads * kHeadDim) +
                                    (kHeads * kHeadDim) * kHidden + 3 * kHidden * kFfn);

tt::TinyModelSpec qwen3_shape() {
  tt::TinyModelSpec s;
  s.architecture = "qwen35";
  s.hidden = kHidden;
  s.layers.assign(kLayers, tt::TinyLayer::Attention);
  s.full_attention_interval = 1;
  s.vocab = 151936;
  s.context = 2048;
  s.heads = kHeads;
  s.kv_heads = kKvHeads;
  s.head_dim = kHeadDim;
  s.rope_dims = kHeadDim;
  s.ffn = kFfn;
  s.tied_embeddings = true;
  s.matrix_type = 8;
  return s;
}

// The model and a prepared runtime, made on first use and kept.
struct Prepared {
  std::string path;
  TembrisolV2Model* model = nullptr;
  NativeRuntime* runtime = nullptr;
  std::string error;

  Prepared() {
    tembrisol_backend_select(1);
    path = (std::filesystem::temp_directory_path() / ("tembrisol-prefill-bench-" + std::to_string(getpid()) + ".gguf"))
               .string();
    try {
      tt::tiny_model_writer(qwen3_shape()).write(path);
    } catch (const std::exception& e) {
      error = std::string("writing the model: ") + e.what();
      return;
    }
    RuntimeOptions options;
    std::memset(&options, 0, sizeof options);
    options.context = 2048;
    if (tembrisol_v2_model_open(path.c_str(), &model) != 0 ||
        tembrisol_v2_qwen_runtime_create(model, &options, &runtime) != 0 ||
        tembrisol_v2_qwen_runtime_prepare(runtime) != 0) {
      error = tembrisol_v2_last_error();
    }
  }
  ~Prepared() {
    tembrisol_cpu_profile_dump();  // with TEMBRISOL_CPU_PROFILE=1: where the time went
    tembrisol_v2_qwen_runtime_destroy(runtime);
    tembrisol_v2_model_close(model);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

Prepared& prepared() {
  static Prepared p;
  return p;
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

void BM_Prefill(benchmark::State& state) {
  Prepared& p = prepared();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  const size_t tokens = static_cast<size_t>(state.range(0));
  const bool one_thread = state.range(1) != 0;
  std::mt19937 rng(5);
  std::uniform_int_distribution<uint32_t> pick(0, 151935);
  std::vector<uint32_t> prompt(tokens);
  for (uint32_t& t : prompt) t = pick(rng);
  for (auto _ : state) {
    std::string failure;
    if (one_thread) {
      auto body = [&](int64_t) { prefill(*p.runtime, prompt); };
      tv::pool_parallel_for(
          1, [](void* user, int64_t i) { (*static_cast<decltype(body)*>(user))(i); }, &body, &failure);
    } else {
      try {
        prefill(*p.runtime, prompt);
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
  const double processed = static_cast<double>(tokens) * static_cast<double>(state.iterations());
  state.counters["tokens_per_s"] = benchmark::Counter(processed, benchmark::Counter::kIsRate);
  state.counters["int8_macs_per_s"] = benchmark::Counter(processed * kMacsPerToken, benchmark::Counter::kIsRate);
  state.counters["threads"] = one_thread ? 1 : tv::cpu_pool_size();
}

// Sixteen independent accumulators of 512-bit vpdpbusd: 64 int8 products
// per instruction, no loads.
__attribute__((target("avx512f,avx512bw,avx512vnni"))) int64_t vnni_loop(int64_t rounds) {
  __m512i acc[16];
  for (int i = 0; i < 16; ++i) acc[i] = _mm512_set1_epi32(i);
  const __m512i a = _mm512_set1_epi8(3), b = _mm512_set1_epi8(-2);
  for (int64_t r = 0; r < rounds; ++r) {
    for (int i = 0; i < 16; ++i) acc[i] = _mm512_dpbusd_epi32(acc[i], a, b);
    __asm__ volatile("" : "+v"(acc[0]), "+v"(acc[1]), "+v"(acc[2]), "+v"(acc[3]));
  }
  __m512i sum = acc[0];
  for (int i = 1; i < 16; ++i) sum = _mm512_add_epi32(sum, acc[i]);
  alignas(64) int32_t lanes[16];
  _mm512_store_si512(lanes, sum);
  int64_t total = 0;
  for (int32_t v : lanes) total += v;
  return total;
}

void BM_VnniPeak(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx512vnni")) {
    state.SkipWithError("no AVX-512 VNNI");
    return;
  }
  const int threads = state.range(0) != 0 ? static_cast<int>(state.range(0))
                                          : static_cast<int>(std::thread::hardware_concurrency());
  constexpr int64_t kRounds = 1 << 22;
  std::atomic<int64_t> sink{0};
  for (auto _ : state) {
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t) team.emplace_back([&] { sink += vnni_loop(kRounds); });
    for (std::thread& t : team) t.join();
  }
  benchmark::DoNotOptimize(sink.load());
  const double macs = static_cast<double>(kRounds) * 16 * 64 * threads * static_cast<double>(state.iterations());
  state.counters["int8_macs_per_s"] = benchmark::Counter(macs, benchmark::Counter::kIsRate);
  state.counters["threads"] = threads;
}

}  // namespace

BENCHMARK(BM_Prefill)->ArgsProduct({{256, 1024}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_VnniPeak)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
