// Plain double-precision reference of a gated DeltaNet mixer's core, one
// token at a time: the short causal convolution with SiLU, and the gated
// delta rule (beta, decay, L2-normalized query and key, state update,
// read-out, RMS norm and output gate). Straight loops for tests to hold the
// kernels and the forward passes against.
#pragma once

#include <vector>

namespace tembrisol::test {

struct GatedDeltaShape {
  int key_heads = 1;
  int value_heads = 1;
  int key_dim = 128;
  int value_dim = 128;
  // Key head of value head h: h / (value_heads / key_heads) when set (heads
  // grouped), else h mod key_heads (heads interleaved).
  bool grouped_key_heads = false;

  // Floats per token of the convolved input: the queries of all key heads,
  // then their keys, then the values of all value heads.
  int row_width() const { return 2 * key_heads * key_dim + value_heads * value_dim; }
  int key_head_of(int value_head) const;
  // Floats of the recurrent state: per value head key_dim x value_dim,
  // element (k, j) of head h at (h * key_dim + k) * value_dim + j.
  int state_size() const { return value_heads * key_dim * value_dim; }
};

struct GatedDeltaWeights {
  // Per value head: log decay = decay_scale[h] * softplus(logit + dt_bias[h])
  // (a negative coefficient, or -exp(A_log)).
  std::vector<float> decay_scale;
  std::vector<float> dt_bias;
  std::vector<float> norm_weights;  // value_dim, shared by the heads
  float epsilon = 1e-6f;
  bool gate_sigmoid = false;  // sigmoid(z) instead of z * sigmoid(z)
  bool clamp_gate = true;     // z clamped to +-80 inside the sigmoid
};

// One token: `convolved` is its row, `gates` its value_heads x value_dim
// output gates, beta and decay logits one per value head. Updates `state`
// (state_size() values) and writes value_heads x value_dim outputs, and when
// `core` is given the read-outs before the norm and gate.
void gated_delta_reference_token(const GatedDeltaShape& shape, const GatedDeltaWeights& weights,
                                 const float* convolved, const float* gates, const float* beta_logits,
                                 const float* decay_logits, std::vector<double>& state, double* output,
                                 double* core = nullptr);

// `tokens` tokens in order, rows and per-token scalars packed as the kernels
// take them; output is resized to tokens x value_heads x value_dim.
void gated_delta_reference(const GatedDeltaShape& shape, const GatedDeltaWeights& weights,
                           const float* convolved, const float* gates, const float* beta_logits,
                           const float* decay_logits, int tokens, std::vector<double>& state,
                           std::vector<double>& output);

// Causal depthwise convolution of `tokens` rows of `channels` inputs: per
// channel the state holds the last kernel_size inputs, oldest first, tap i
// applied to entry i; output is SiLU of the sum. Updates `state`
// (channels x kernel_size) and resizes output to tokens x channels.
void delta_conv_reference(const float* inputs, const float* weights, int tokens, int channels,
                          int kernel_size, std::vector<double>& state, std::vector<double>& output);

}  // namespace tembrisol::test
