// Single-token steps of the Bailing and DeepSeek4 host paths on the shared
// fixtures' tiny checkpoints (../shared/fixtures/bailing, .../deepseek4):
// steps so small that they are mostly the teams' hand-offs, which is what a
// busy machine punishes when idle threads spin. Each benchmark runs its
// family alone, or (argument 1) after a Qwen runtime decoded a few tokens of
// the shared qwen35-moe fixture on the CPU backend in the same process.
//
//   ms_per_step   wall time of one single-token step (Bailing: one-token
//                 evaluation of a slot; DeepSeek4: one forward with logits)
//
// To compare with a busy machine, run it beside as many busy loops as there
// are cores (e.g. `for i in $(seq 8); do (while :; do :; done) & done`),
// with and without OMP_WAIT_POLICY=passive.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_models.h"
#include "tembrisol.h"

namespace tb = tembrisol::bench;

namespace {

using Clock = std::chrono::steady_clock;

std::string fixture(const char* relative) {
  const char* shared = std::getenv("TEMBRISOL_SHARED_DIR");
  const std::string base = shared != nullptr ? shared : std::string(TEMBRISOL_SOURCE_DIR) + "/../shared";
  return base + "/fixtures/" + relative;
}

// A Qwen runtime on the CPU backend decodes eight tokens, then is released;
// false when the fixture or the runtime is not there.
bool run_qwen_first() {
  TembrisolV2Model* model = nullptr;
  if (tembrisol_v2_model_open(fixture("forward/qwen35-moe.gguf").c_str(), &model) != 0) return false;
  const int previous = tembrisol_backend_active();
  tembrisol_backend_select(1);
  RuntimeOptions options;
  std::memset(&options, 0, sizeof options);
  NativeRuntime* rt = nullptr;
  bool ok = tembrisol_v2_qwen_runtime_create(model, &options, &rt) == 0 && tembrisol_v2_qwen_runtime_prepare(rt) == 0;
  int token = 1;
  for (int i = 0; ok && i < 8; ++i) ok = tembrisol_v2_qwen_runtime_decode(rt, token, &token) == 0;
  if (rt != nullptr) tembrisol_v2_qwen_runtime_destroy(rt);
  tembrisol_backend_select(previous);
  tembrisol_v2_model_close(model);
  return ok;
}

// Steps a family's runtime through `step(token, logits)` until the state's
// budget ends; the context restarts every `context` tokens. `open` opens the
// model and the runtime and returns the model (null on failure).
template <typename Open, typename Step, typename Reset>
void time_steps(benchmark::State& state, uint32_t context, Open&& open, Step&& step, Reset&& reset) {
  if (state.range(0) != 0 && !run_qwen_first()) {
    state.SkipWithError("the Qwen fixture did not decode on the CPU backend");
    return;
  }
  const TembrisolV2Model* model = open();
  ModelConfig config{};
  if (model == nullptr || tembrisol_v2_model_config(model, &config) != 0) {
    state.SkipWithError(tembrisol_v2_last_error());
    return;
  }
  std::vector<float> logits(config.vocab_size);
  uint32_t token = 1, position = 0;
  double seconds = 0.0;
  for (auto _ : state) {
    if (++position >= context) {
      reset();
      position = 1;
    }
    const Clock::time_point start = Clock::now();
    if (!step(token, logits.data())) {
      state.SkipWithError(tembrisol_v2_last_error());
      break;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    token = tb::greedy_token(logits);
  }
  state.counters["ms_per_step"] = seconds / static_cast<double>(state.iterations()) * 1e3;
}

void BM_BailingStep(benchmark::State& state) {
  TembrisolV2Model* model = nullptr;
  BailingRuntime* rt = nullptr;
  time_steps(
      state, 200,
      [&]() -> const TembrisolV2Model* {
        const bool ok = tembrisol_v2_model_open(fixture("bailing/bailing-tiny.gguf").c_str(), &model) == 0 &&
                        tembrisol_v2_bailing_create(model, 256, &rt) == 0;
        return ok ? model : nullptr;
      },
      [&](uint32_t token, float* logits) { return tembrisol_v2_bailing_eval(rt, &token, 1, logits) == 0; },
      [&] { tembrisol_v2_bailing_reset(rt); });
  if (rt != nullptr) tembrisol_v2_bailing_destroy(rt);
  if (model != nullptr) tembrisol_v2_model_close(model);
}

void BM_Deepseek4Step(benchmark::State& state) {
  TembrisolV2Model* model = nullptr;
  Deepseek4Runtime* rt = nullptr;
  time_steps(
      state, 200,
      [&]() -> const TembrisolV2Model* {
        const bool ok = tembrisol_v2_model_open(fixture("deepseek4/deepseek4-tiny.gguf").c_str(), &model) == 0 &&
                        tembrisol_v2_deepseek4_runtime_create(model, 256, &rt) == 0;
        return ok ? model : nullptr;
      },
      [&](uint32_t token, float* logits) { return tembrisol_v2_deepseek4_forward(rt, token, logits) == 0; },
      [&] { tembrisol_v2_deepseek4_runtime_reset(rt); });
  if (rt != nullptr) tembrisol_v2_deepseek4_runtime_free(rt);
  if (model != nullptr) tembrisol_v2_model_close(model);
}

BENCHMARK(BM_BailingStep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Deepseek4Step)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
