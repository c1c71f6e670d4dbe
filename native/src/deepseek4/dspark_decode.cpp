/*
 * Runs the drafter's decoder over a block of up to block_size positions. dspark_decode_hidden
 * copies each position's hidden row into every residual copy. It then calls the attention stage
 * export and the feed-forward stage export for each layer in order, passing the block back and
 * forth between two buffers, X and Y. Finally it collapses each position's copies through the
 * output head and applies the weighted final norm. dspark_ffn_stage is one layer's feed-forward
 * half per position: copy the stream, mix the copies, norm, route to the top experts by biased
 * score and run the layer FFN on the copied stream.
 */
#include "deepseek4/dspark_decode.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "deepseek4/hyper_connection.h"
#include "deepseek4/layer_ffn.h"
#include "deepseek4/norm_rope.h"
#include "deepseek4/routing_ops.h"
#include "deepseek4/weight_products.h"
#include "errors/arguments.h"
#include "errors/last_error.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

// Every shape failure below is raised as a std::runtime_error that carries the built message.
[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

}  // namespace

void dspark_ffn_stage(DsparkRuntime* runtime, int layer, const float* input, int b, float* output, uint64_t capacity) {
  check_arguments("invalid DSpark FFN stage", {{runtime == nullptr, "the runtime is null"},
                                                {input == nullptr, "input is null"},
                                                {output == nullptr, "output is null"}});
  // Both layer and b are range-checked before anything is indexed: layer against the decoder's
  // layer count, and b against the sidecar's block size.
  const long long layers = static_cast<long long>(runtime->decoder->layers.size());
  const long long block = dspark_block_size(*runtime);
  check_arguments("invalid DSpark FFN stage",
                  {{layer < 0 || layer >= layers, range_text("layer", layer, 0, layers - 1).c_str()},
                   {b <= 0 || b > block, range_text("block_length", b, 1, block).c_str()}});
  Deepseek4Runtime& D = *runtime->decoder;
  const auto index = static_cast<uint32_t>(layer);
  const Deepseek4Layer& l = D.layers[index];
  const uint32_t C = D.hidden, B = D.copies;
  // stream is one position's whole residual, copies x hidden floats. For example, 4 copies of
  // width 4096 give 16384 floats, and b positions need b x stream floats of output capacity.
  const uint64_t stream = static_cast<uint64_t>(B) * C;
  if (capacity < static_cast<uint64_t>(b) * stream) {
    fail("DSpark FFN output is too small: capacity " + std::to_string(capacity) + ", needed " +
         std::to_string(static_cast<uint64_t>(b) * stream));
  }

  // Positions are processed in order, and each one reads and writes only its own stream slice of
  // input and output.
  for (uint64_t pos = 0; pos < static_cast<uint64_t>(b); ++pos) {
    Deepseek4Activations a = D.activations;
    float* S = output + pos * stream;
    // The result is built in output: the input stream is copied first and the FFN then updates S
    // in place, so input is left untouched.
    std::memcpy(S, input + pos * stream, stream * sizeof(float));
    // Computes hyper-connection weights from the whole stream. pre collapses the copies into one
    // row just below, while post and comb stay in a for deepseek4_layer_ffn.
    deepseek4_hc_weights_host(S, deepseek4_floats(D, l.hc_ffn_fn), deepseek4_floats(D, l.hc_ffn_scale),
                              deepseek4_floats(D, l.hc_ffn_base), C, B, D.sinkhorn_iterations, D.eps, D.eps,
                              a.pre.data(), a.post.data(), a.comb.data(), nullptr);
    deepseek4_hc_collapse_host(S, a.pre.data(), C, B, a.mixed.data());
    rms_norm_host(a.mixed.data(), C, D.eps, a.normed.data());
    const float* norm = deepseek4_floats(D, l.ffn_norm);
    // The plain RMS norm is scaled element by element by the layer's ffn_norm weights.
    for (uint32_t j = 0; j < C; ++j) a.normed[j] *= norm[j];
    // The router logits, one per expert, are cleared before the device matvec writes them.
    std::fill(a.router_logits.begin(), a.router_logits.end(), 0.0f);
    deepseek4_device_matvec(D, l.ffn_gate_inp, a.normed.data(), C, a.router_logits.data(), static_cast<int>(D.experts));
    // Creation refuses hash-routed sidecars, so every layer has its bias.
    deepseek4_router_host(a.router_logits.data(), deepseek4_floats(D, l.router_bias), D.experts, D.top_k,
                          D.route_scale, 1e-20f, true, a.expert_ids.data(), a.expert_weights.data());
    // In PerToken mode the experts routed just above run for this single position, and S is
    // updated in place.
    deepseek4_layer_ffn(D, index, S, a, Deepseek4FfnMode::PerToken);
  }
}

void dspark_decode_hidden(DsparkRuntime* runtime, const float* hidden, int b, float* collapsed, float* normed,
                          uint64_t capacity) {
  check_arguments("invalid DSpark decode block", {{runtime == nullptr, "the runtime is null"},
                                                   {hidden == nullptr, "hidden is null"},
                                                   {collapsed == nullptr, "collapsed is null"},
                                                   {normed == nullptr, "normed is null"}});
  const long long block = dspark_block_size(*runtime);
  check_arguments("invalid DSpark decode block",
                  {{b <= 0 || b > block, range_text("block_length", b, 1, block).c_str()}});
  Deepseek4Runtime& D = *runtime->decoder;
  const uint32_t C = D.hidden, B = D.copies;
  const auto positions = static_cast<uint64_t>(b);
  // capacity is per output: collapsed and normed each need b x hidden floats. For example, b = 3
  // with width 4096 needs 12288 floats each.
  if (capacity < positions * C) {
    fail("DSpark hidden output is too small: capacity " + std::to_string(capacity) + ", needed " +
         std::to_string(positions * C));
  }
  const uint64_t stream = static_cast<uint64_t>(B) * C;
  // X feeds each layer's attention stage and receives that layer's FFN output. Y holds the
  // attention output between the two stages.
  std::vector<float> X(positions * stream), Y(positions * stream);
  for (uint64_t pos = 0; pos < positions; ++pos) {
    // Every residual copy of a position starts as the same hidden row.
    for (uint32_t copy = 0; copy < B; ++copy) {
      std::memcpy(X.data() + pos * stream + static_cast<uint64_t>(copy) * C, hidden + pos * C, C * sizeof(float));
    }
  }
  const auto layers = static_cast<int>(D.layers.size());
  // The order matters, because each attention stage reads the X left by the previous layer's FFN
  // stage. After the last layer, X holds the final streams.
  for (int L = 0; L < layers; ++L) {
    // The stages go through their exported entry points. A nonzero status means an error was
    // recorded, which rethrow_last_error raises with this context.
    if (tembrisol_v2_dspark_attention_stage(runtime, L, X.data(), b, Y.data(), Y.size()) != 0) {
      rethrow_last_error("DSpark attention stage failed");
    }
    if (tembrisol_v2_dspark_ffn_stage(runtime, L, Y.data(), b, X.data(), X.size()) != 0) {
      rethrow_last_error("DSpark FFN stage failed");
    }
  }
  std::vector<float> head_weights(B);
  const float* norm = deepseek4_floats(D, D.output_norm);
  for (uint64_t pos = 0; pos < positions; ++pos) {
    float* row = collapsed + pos * C;
    // The output head mixes the position's copies into one hidden row written to collapsed.
    // head_weights is scratch for its mixing weights.
    deepseek4_head_host(X.data() + pos * stream, deepseek4_floats(D, D.output_hc_fn),
                        deepseek4_floats(D, D.output_hc_scale), deepseek4_floats(D, D.output_hc_base), C, B, D.eps,
                        D.eps, head_weights.data(), row);
    float* out = normed + pos * C;
    // normed gets the RMS norm of the collapsed row times output_norm, while collapsed keeps the
    // values from before the norm.
    rms_norm_host(row, C, D.eps, out);
    for (uint32_t j = 0; j < C; ++j) out[j] *= norm[j];
  }
}

}  // namespace tembrisol::v2
