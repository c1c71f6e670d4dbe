// Gemma 4 runtimes on the CPU backend for the runtime tests: decode through
// the export, prefill chunks through the Gemma 4 rows pass, logits from the
// published final hidden state (host LM head, then the model's softcap),
// and the tolerance the run's arithmetic allows against the reference.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "forward/decode_test_util.h"
#include "quant/row_kernels.h"
#include "runtime/experts/gemma4_cpu_experts.h"
#include "runtime/forward/gemma4_prefill.h"
#include "support/forward_cases.h"
#include "support/reference_forward.h"

namespace tembrisol::test {

inline bool env_is(const char* name, char c) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] == c;
}

// Prefill chunks run the per-token arithmetic (every kernel per row, or the
// rows kernels without the 8-bit tile product and chunk attention, with the
// CPU backend's native one-token forms that they twin emulated): a
// prefilled prompt then gives the decode's bits.
inline bool prefill_is_exact() {
  return env_is("TEMBRISOL_GEMMA_ROWS_KERNELS", '0') ||
         (env_is("TEMBRISOL_GEMMA_MMQ", '0') && env_is("TEMBRISOL_GEMMA_PREFILL_ATTENTION", '0') &&
          std::getenv("TEMBRISOL_CPU_EMULATE") != nullptr);
}

// Logit tolerance against f32 arithmetic: 8-bit activations in the CPU
// experts (or in the prefill's tile product) move the tiny model's logits by
// up to about a tenth.
inline double gemma_tolerance(bool prefill) {
  const bool eight_bit = v2::gemma4_q8_activations_enabled() || (prefill && !prefill_is_exact());
  return eight_bit ? 0.25 : 2e-3;
}

class GemmaRun {
 public:
  GemmaRun(const TembrisolV2Model* model, uint32_t cache_k, uint32_t cache_v)
      : model_(model), run_(model, options(cache_k, cache_v)) {}

  static RuntimeOptions options(uint32_t k, uint32_t v) {
    RuntimeOptions o = zero_options();
    o.cache_type_k = k;
    o.cache_type_v = v;
    o.moe_device = 1;
    return o;
  }

  const std::string& error() const { return run_.error(); }
  // "" or the decode's failure text.
  std::string decode(int token, int* next) { return run_.decode(token, next); }
  NativeRuntime& runtime() { return run_.runtime(); }

  // Decodes one token; the logits that follow it (softcapped), and the
  // decode's own greedy token in *next.
  std::vector<float> step(uint32_t token, int* next = nullptr) {
    int out = -1;
    EXPECT_EQ(run_.decode(static_cast<int>(token), &out), "");
    if (next != nullptr) *next = out;
    std::vector<float> l = logits();
    DecodeRun::expect_greedy(l, out);
    const float cap = model_->config.final_logit_softcapping;
    if (cap > 0.0f) {
      for (float& v : l) v = cap * std::tanh(v / cap);
    }
    return l;
  }

  // Chunks of at most `chunk` rows; "" or the failure text.
  std::string prefill(const uint32_t* tokens, size_t count, size_t chunk) {
    try {
      for (size_t done = 0; done < count;) {
        const size_t n = std::min(chunk, count - done);
        v2::gemma4_prefill_rows(runtime(), tokens + done, static_cast<int32_t>(n));
        done += n;
      }
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // The head (the embedding table, tied) over the published final hidden
  // state of the last decode, before the softcap.
  std::vector<float> logits() {
    const TembrisolV2Model& m = *model_;
    const v2::TensorRecord& table = m.tensors.at(static_cast<size_t>(runtime().weights.lm_head));
    const int32_t hidden = static_cast<int32_t>(m.config.embedding_length);
    std::vector<float> out(m.config.vocab_size);
    const std::vector<float> h = final_hidden();
    for (size_t i = 0; i < out.size(); ++i) {
      out[i] = v2::weight_row_dot(v2::tensor_data(m, table), table.type, h.data(), hidden, i);
    }
    return out;
  }

  // The published final hidden state of the last decode.
  std::vector<float> final_hidden() {
    const size_t n = model_->config.embedding_length;
    const float* h = runtime().decode_outputs.final_hidden;
    return std::vector<float>(h, h + n);
  }

 private:
  const TembrisolV2Model* model_;
  DecodeRun run_;
};

}  // namespace tembrisol::test

namespace tembrisol::test {

// The Gemma 4 fixture (Q4_0 file) through the runtime: the prompt decoded
// token by token, or its first tokens prefilled in chunks of `chunk` rows as
// the prefill driver does (0: none), then the greedy continuation. With
// 8-bit activations logits move by up to about 0.2 (fixture README), so
// only the tokens are held tightly then.
inline std::string run_gemma_case(const TembrisolV2Model* model, const ForwardCase& c, uint32_t chunk,
                                  uint32_t cache = 0) {
  const bool eight_bit = v2::gemma4_q8_activations_enabled() || (chunk != 0 && !prefill_is_exact());
  const double tolerance = eight_bit || cache != 0 ? 0.5 : 1e-3;
  GemmaRun run(model, cache, cache);
  if (!run.error().empty()) return c.name + ": prepare: " + run.error();
  size_t covered = 0;
  if (chunk > 1) {
    while (c.prompt_ids.size() > 1 && covered + 3 <= c.prompt_ids.size()) {
      covered += std::min<size_t>(c.prompt_ids.size() - covered - 1, chunk);
    }
  }
  size_t calls = 0;
  return run_forward_case(
      c,
      [&](uint32_t token) -> std::vector<float> {
        if (calls++ < covered) {
          if (calls == covered) {
            const std::string failure = run.prefill(c.prompt_ids.data(), covered, chunk);
            EXPECT_EQ(failure, "");
          }
          return {};
        }
        return run.step(token);
      },
      tolerance);
}

}  // namespace tembrisol::test
