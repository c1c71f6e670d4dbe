/*
 * Turns the drafter's block outputs into tokens. For each position it reads the Markov state row
 * of the previous token from markov_w1 (the anchor for the first position). It projects that row
 * through markov_w2 into a vocabulary-wide correction, adds the caller's base logits, and takes
 * the argmax as the position's token. That token then becomes the next position's Markov input, so
 * positions are decided strictly in order. A position's confidence is the logistic of conf_proj
 * dotted with its hidden row followed by its Markov state.
 */
#include "deepseek4/dspark_heads.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek4/dspark_runtime.h"
#include "errors/arguments.h"
#include "errors/last_error.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// dims[0] is the inner width and dims[1] the outer count. So markov_w1 holds M values per
// vocabulary entry, and conf_proj is one row of H + M weights.
void require_shape(const TensorRecord& t, uint64_t inner, uint64_t outer) {
  if (t.dims.size() != 2 || t.dims[0] != inner || t.dims[1] != outer) fail("DSpark head tensor geometry is invalid");
}

}  // namespace

void dspark_heads(const TembrisolV2Model* model, const float* base_logits, const float* hidden, int b, int anchor,
                  float* out_logits, float* out_confidences, int32_t* out_tokens) {
  check_arguments("DSpark head arguments are required", {{model == nullptr, "the sidecar is null"},
                                                         {base_logits == nullptr, "base_logits is null"},
                                                         {hidden == nullptr, "hidden is null"},
                                                         {out_logits == nullptr, "logits is null"},
                                                         {out_confidences == nullptr, "confidences is null"},
                                                         {out_tokens == nullptr, "tokens is null"}});
  const long long block = model->config.block_size;
  check_arguments("invalid DSpark head block",
                  {{!is_dspark_sidecar(*model), "the model is not a DFlash/DSpark sidecar"},
                   {b <= 0 || b > block, range_text("block_length", b, 1, block).c_str()}});
  const uint64_t V = model->config.vocab_size;
  const uint64_t H = model->config.embedding_length;
  // A negative anchor is refused like one past the vocabulary.
  if (anchor < 0 || static_cast<uint64_t>(anchor) >= V) {
    fail("DSpark anchor is outside the vocabulary: anchor " + std::to_string(anchor) + ", vocabulary size " +
         std::to_string(V));
  }
  constexpr uint64_t M = kDsparkMarkovWidth;
  const TensorRecord& w1 = find_dspark_tensor(*model, "markov_w1.weight");
  const TensorRecord& w2 = find_dspark_tensor(*model, "markov_w2.weight");
  const TensorRecord& conf = find_dspark_tensor(*model, "conf_proj.weight");
  require_shape(w1, M, V);
  require_shape(w2, M, V);
  require_shape(conf, H + M, 1);
  // V is passed to the matvec as int and token ids are returned as int32_t, so a vocabulary past
  // INT32_MAX is refused.
  if (V > INT32_MAX) fail("DSpark head tensor geometry is invalid");

  // The conf_proj weights are decoded once before the loop instead of once per position.
  std::vector<float> conf_weights(H + M);
  for (uint64_t i = 0; i < H + M; ++i) conf_weights[i] = dspark_tensor_value(*model, conf, i);
  std::vector<float> state(M), correction(V);
  uint64_t t = static_cast<uint64_t>(anchor);
  for (uint64_t v = 0; v < static_cast<uint64_t>(b); ++v) {
    // This reads row t of markov_w1. For example, with M = 256 and token 10, the state is elements
    // 2560 through 2815.
    for (uint64_t i = 0; i < M; ++i) state[i] = dspark_tensor_value(*model, w1, t * M + i);
    if (tembrisol_v2_matvec(model, "markov_w2.weight", state.data(), static_cast<int>(M), correction.data(),
                            static_cast<int>(V)) != 0) {
      rethrow_last_error("DSpark Markov projection failed");
    }
    float* logits = out_logits + v * V;
    // base_logits is only read; the sums go to out_logits.
    const float* base = base_logits + v * V;
    uint64_t best = 0;
    for (uint64_t j = 0; j < V; ++j) {
      logits[j] = correction[j] + base[j];
      // Only a strictly larger value replaces the best: ties go to the lower id.
      if (logits[j] > logits[best]) best = j;
    }
    // The chosen token becomes the next position's Markov input.
    t = best;
    const float* row = hidden + v * H;
    double s = 0.0;
    // The dot product accumulates in double, the hidden part first and then the Markov part, and
    // is narrowed to float only for the logistic.
    for (uint64_t k = 0; k < H; ++k) s += static_cast<double>(row[k]) * static_cast<double>(conf_weights[k]);
    for (uint64_t k = 0; k < M; ++k) s += static_cast<double>(state[k]) * static_cast<double>(conf_weights[H + k]);
    // This is the logistic of s: s = 0 gives 0.5, large positive s approaches 1 and large negative
    // s approaches 0.
    out_confidences[v] = 1.0f / (std::exp(-static_cast<float>(s)) + 1.0f);
    out_tokens[v] = static_cast<int32_t>(t);
  }
}

}  // namespace tembrisol::v2
