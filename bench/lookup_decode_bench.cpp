// Prompt-lookup speculative decoding against plain greedy decoding on the
// CPU backend, on a repetitive prompt (lines of "code" that repeat), with the
// machine's read bandwidth measured in the same run.
//
// The model is a random-weight Qwen3.5-style dense model big enough that its
// weights dominate a decode step: 4 layers (argument 0: attention only;
// argument 1: three DeltaNet layers and one attention layer, whose rejected
// drafts cost a replay pass), hidden 2048, FFN 5632, vocabulary 8192, Q8_0
// matrices (about 0.2 GiB). The files are written once into the temporary
// folder (TEMBRISOL_BENCH_DIR overrides it).
//
//   LookupDecode/<arg>: per iteration, one blocking generate of 96 tokens
//     without drafts, then the same with TEMBRISOL_LOOKUP_DRAFTS=7
//     (n-gram 2..32), each after a reset so both prefill the prompt from
//     scratch and only their decode phases are compared. Counters:
//     plain_ms_per_token and lookup_ms_per_token (decode phase), speedup,
//     tokens_per_verify (tokens emitted per speculative round),
//     accepted_per_round, rounds_share (decode steps that were rounds),
//     weights_GBps (static weight bytes per plain token over its time),
//     stream_GBps (a 1 GiB buffer read over the worker pool) and bw_ratio.
//     A speculative run that differs from the plain one is an error.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/worker_pool.h"
#include "runtime/native_runtime.h"
#include "support/tiny_model.h"
#include "tembrisol.h"

namespace tv = tembrisol::v2;
namespace tt = tembrisol::test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kNewTokens = 96;

tt::TinyModelSpec model_spec(bool recurrent) {
  tt::TinyModelSpec s = tt::tiny_qwen35_dense();
  s.hidden = 2048;
  s.layers = recurrent ? std::vector<tt::TinyLayer>{tt::TinyLayer::Delta, tt::TinyLayer::Delta,
                                                     tt::TinyLayer::Delta, tt::TinyLayer::Attention}
                       : std::vector<tt::TinyLayer>(4, tt::TinyLayer::Attention);
  s.full_attention_interval = recurrent ? 4 : 1;
  s.vocab = 8192;
  s.context = 2048;
  s.heads = 16;
  s.kv_heads = 2;
  s.head_dim = 128;
  s.rope_dims = 64;
  s.delta_key_heads = 8;
  s.delta_value_heads = 16;
  s.delta_head_dim = 128;
  s.ffn = 5632;
  s.matrix_type = 8;  // Q8_0
  return s;
}

uint64_t file_size(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string ensure_model(bool recurrent) {
  const char* dir = std::getenv("TEMBRISOL_BENCH_DIR");
  const std::string base = dir != nullptr && *dir ? dir : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  const std::string path = base + (recurrent ? "/tembrisol-lookup-bench-delta.gguf" : "/tembrisol-lookup-bench-attn.gguf");
  const std::vector<uint8_t> bytes = tt::tiny_model_writer(model_spec(recurrent)).bytes();
  if (file_size(path) == bytes.size()) return path;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return "";
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (std::fclose(f) != 0 || !ok) {
    std::remove(path.c_str());
    return "";
  }
  return path;
}

// Eight lines of twelve tokens, repeated in a pattern with a few edits, as
// source code with repeated statements reads.
std::vector<uint32_t> repetitive_prompt() {
  std::vector<std::vector<uint32_t>> lines(8);
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (auto& line : lines) {
    for (int i = 0; i < 12; ++i) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      line.push_back(static_cast<uint32_t>(state % 8000) + 100);
    }
  }
  std::vector<uint32_t> prompt;
  const int order[] = {0, 1, 2, 1, 2, 3, 4, 1, 2, 5, 6, 1, 2, 7, 1, 2, 3, 4, 1, 2};
  for (size_t k = 0; k < sizeof order / sizeof order[0]; ++k) {
    std::vector<uint32_t> line = lines[static_cast<size_t>(order[k])];
    line[5] = 50 + static_cast<uint32_t>(k % 3);  // a changing argument
    prompt.insert(prompt.end(), line.begin(), line.end());
  }
  return prompt;
}

struct Run {
  std::vector<uint32_t> tokens;
  std::vector<double> at;  // seconds since the call began, per token
};

int collect(int token, void* user) {
  auto* run = static_cast<std::pair<Run*, Clock::time_point>*>(user);
  run->first->tokens.push_back(static_cast<uint32_t>(token));
  run->first->at.push_back(std::chrono::duration<double>(Clock::now() - run->second).count());
  return 0;
}

NativeRuntime* open_runtime(TembrisolV2Model* model, const char* drafts) {
  if (drafts != nullptr) {
    setenv("TEMBRISOL_LOOKUP_DRAFTS", drafts, 1);
    setenv("TEMBRISOL_LOOKUP_NGRAM_MIN", "2", 1);
  } else {
    unsetenv("TEMBRISOL_LOOKUP_DRAFTS");
  }
  RuntimeOptions options;
  std::memset(&options, 0, sizeof options);
  options.context = 2048;
  NativeRuntime* rt = nullptr;
  if (tembrisol_v2_qwen_runtime_create(model, &options, &rt) != 0 || tembrisol_v2_qwen_runtime_prepare(rt) != 0) {
    tembrisol_v2_qwen_runtime_destroy(rt);
    return nullptr;
  }
  return rt;
}

// Decode-phase seconds of one generate: from the first token (the end of
// the prefill) to the last.
bool generate(NativeRuntime* rt, const std::vector<uint32_t>& prompt, Run& run, double& decode_seconds) {
  run = Run{};
  if (tembrisol_v2_qwen_runtime_reset(rt) != 0) return false;
  std::pair<Run*, Clock::time_point> user{&run, Clock::now()};
  if (tembrisol_v2_qwen_runtime_generate(rt, prompt.data(), prompt.size(), kNewTokens, collect, &user) != 0) {
    return false;
  }
  decode_seconds = run.at.back() - run.at.front();
  return run.tokens.size() == kNewTokens;
}

uint64_t stream_sum(const uint8_t* p, size_t n) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  const uint64_t* w = reinterpret_cast<const uint64_t*>(p);
  for (size_t i = 0; i + 4 <= n / 8; i += 4) {
    a += w[i];
    b += w[i + 1];
    c += w[i + 2];
    d += w[i + 3];
  }
  return a + b + c + d;
}

double stream_rate() {
  const size_t size = size_t{1} << 30;
  auto* data = static_cast<uint8_t*>(std::aligned_alloc(64, size));
  for (size_t i = 0; i < size; i += 4096) data[i] = static_cast<uint8_t>(i >> 12);
  std::memset(data, 1, size);
  uint64_t sums[64] = {};
  const size_t piece = size / 64;
  double best = 0.0;
  for (int round = 0; round < 3; ++round) {
    const Clock::time_point start = Clock::now();
    tv::parallel_for_each(64, [&](int64_t k) { sums[k] += stream_sum(data + static_cast<size_t>(k) * piece, piece); });
    best = std::max(best, static_cast<double>(size) / std::chrono::duration<double>(Clock::now() - start).count());
  }
  uint64_t total = 0;
  for (uint64_t s : sums) total += s;
  benchmark::DoNotOptimize(total);
  std::free(data);
  return best;
}

void BM_LookupDecode(benchmark::State& state) {
  setenv("TEMBRISOL_EXPERT_HISTORY", "off", 1);
  // The decode's projections on float activations, whose native CPU forms
  // stream Q8_0 rows at memory speed (the Q8-activation ones run emulated).
  setenv("TEMBRISOL_IQ2_Q8_DECODE", "0", 0);
  const bool recurrent = state.range(0) != 0;
  const std::string path = ensure_model(recurrent);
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
  NativeRuntime* plain = open_runtime(model, nullptr);
  NativeRuntime* lookup = open_runtime(model, "7");
  unsetenv("TEMBRISOL_LOOKUP_DRAFTS");
  if (plain == nullptr || lookup == nullptr) {
    state.SkipWithError(tembrisol_v2_last_error());
  } else {
    const std::vector<uint32_t> prompt = repetitive_prompt();
    Run a, b;
    double plain_s = 0, lookup_s = 0, one = 0;
    uint64_t rounds = 0, accepted = 0, iterations = 0;
    for (auto _ : state) {
      const uint64_t rounds_before = lookup->counters.speculation.lookup_rounds;
      const uint64_t accepted_before = lookup->counters.speculation.accepted;
      if (!generate(plain, prompt, a, one)) {
        state.SkipWithError(tembrisol_v2_last_error());
        break;
      }
      plain_s += one;
      if (!generate(lookup, prompt, b, one)) {
        state.SkipWithError(tembrisol_v2_last_error());
        break;
      }
      lookup_s += one;
      if (a.tokens != b.tokens) {
        state.SkipWithError("speculative output differs from plain greedy output");
        break;
      }
      rounds += lookup->counters.speculation.lookup_rounds - rounds_before;
      accepted += lookup->counters.speculation.accepted - accepted_before;
      ++iterations;
    }
    if (iterations != 0) {
      const double decoded = static_cast<double>((kNewTokens - 1) * iterations);
      const double bandwidth = stream_rate();
      const double weights = static_cast<double>(plain->weights.static_bytes);
      const double weights_rate = weights * decoded / plain_s;
      state.counters["plain_ms_per_token"] = plain_s / decoded * 1e3;
      state.counters["lookup_ms_per_token"] = lookup_s / decoded * 1e3;
      state.counters["speedup"] = plain_s / lookup_s;
      const double r = static_cast<double>(rounds);
      state.counters["tokens_per_verify"] = r > 0 ? (r + static_cast<double>(accepted)) / r : 0.0;
      state.counters["accepted_per_round"] = r > 0 ? static_cast<double>(accepted) / r : 0.0;
      state.counters["rounds_share"] = r / (decoded - static_cast<double>(accepted));
      state.counters["weights_MiB"] = weights / (1u << 20);
      state.counters["weights_GBps"] = weights_rate / 1e9;
      state.counters["stream_GBps"] = bandwidth / 1e9;
      state.counters["bw_ratio"] = weights_rate / bandwidth;
      state.counters["threads"] = tv::cpu_pool_size();
    }
  }
  tembrisol_v2_qwen_runtime_destroy(lookup);
  tembrisol_v2_qwen_runtime_destroy(plain);
  tembrisol_v2_model_close(model);
}

BENCHMARK(BM_LookupDecode)->Arg(0)->Arg(1)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
