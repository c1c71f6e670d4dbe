/*
 * Computes a gated DeltaNet mixer's core in double precision with plain loops.
 * gated_delta_reference walks the tokens in order and hands each token's row, gates and per-head
 * scalars to gated_delta_reference_token, which reads and rewrites the caller's state in place, so
 * the state carries over between calls and tokens must arrive in sequence. delta_conv_reference
 * keeps its own per-channel window state, separate from the delta state, and shifts it the same
 * way, one token at a time.
 */
#include "support/gated_delta_reference.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace tembrisol::test {
namespace {

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Above 20, exp(x) dwarfs the 1, so log1p(exp(x)) equals x to double precision; returning x
// directly also keeps exp from overflowing on large logits.
double softplus(double x) { return x > 20.0 ? x : std::log1p(std::exp(x)); }

// Inverse L2 norm with the kernels' 1e-6 inside the root.
double inverse_norm(const float* v, int n) {
  double squares = 0.0;
  for (int i = 0; i < n; ++i) squares += double(v[i]) * double(v[i]);
  // The 1e-6 keeps an all-zero vector finite: its inverse norm comes out as 1000 rather than
  // infinity.
  return 1.0 / std::sqrt(squares + 1e-6);
}

}  // namespace

int GatedDeltaShape::key_head_of(int value_head) const {
  // Grouped, 4 value heads over 2 key heads map 0,1 to key head 0 and 2,3 to key head 1; max(1,
  // ...) keeps the division defined when value_heads < key_heads. Interleaved, the same heads map
  // to 0,1,0,1.
  if (grouped_key_heads) return value_head / std::max(1, value_heads / key_heads);
  return value_head % key_heads;
}

void gated_delta_reference_token(const GatedDeltaShape& shape, const GatedDeltaWeights& weights,
                                 const float* convolved, const float* gates, const float* beta_logits,
                                 const float* decay_logits, std::vector<double>& state, double* output,
                                 double* core_out) {
  const int dk = shape.key_dim;
  const int dv = shape.value_dim;
  // Checked before any write, because each head indexes h * dk * dv into the state.
  if (static_cast<int>(state.size()) != shape.state_size()) throw std::invalid_argument("state size");
  std::vector<double> q(dk), k(dk), core(dv);
  for (int h = 0; h < shape.value_heads; ++h) {
    const int kh = shape.key_head_of(h);
    const float* query = convolved + kh * dk;
    const float* key = convolved + (shape.key_heads + kh) * dk;
    const float* value = convolved + 2 * shape.key_heads * dk + h * dv;
    // The query gets the extra 1/sqrt(dk) scale on top of its L2 normalization; the key is only
    // normalized.
    const double query_scale = inverse_norm(query, dk) / std::sqrt(double(dk));
    const double key_scale = inverse_norm(key, dk);
    for (int i = 0; i < dk; ++i) {
      q[i] = query[i] * query_scale;
      k[i] = key[i] * key_scale;
    }
    const double beta = sigmoid(beta_logits[h]);
    // With a negative decay_scale and softplus >= 0, decay falls in (0, 1]; e.g. scale -1 and
    // softplus 0.693 give decay 0.5.
    const double decay =
        std::exp(double(weights.decay_scale[h]) * softplus(double(decay_logits[h]) + weights.dt_bias[h]));
    double* s = state.data() + static_cast<std::size_t>(h) * dk * dv;
    // Each value column j is handled alone: decay the column, read what the state predicts for key
    // k, add beta times the prediction error along k, then read with q. The read uses the updated
    // state, so the token's own value reaches its output.
    for (int j = 0; j < dv; ++j) {
      double memory = 0.0;
      for (int i = 0; i < dk; ++i) {
        s[i * dv + j] *= decay;
        memory += s[i * dv + j] * k[i];
      }
      const double delta = (value[j] - memory) * beta;
      double read = 0.0;
      for (int i = 0; i < dk; ++i) {
        s[i * dv + j] += k[i] * delta;
        read += s[i * dv + j] * q[i];
      }
      core[j] = read;
    }
    // The pre-norm read-outs let a test check the recurrence apart from the norm and gate.
    if (core_out != nullptr) std::copy(core.begin(), core.end(), core_out + h * dv);
    double squares = 0.0;
    for (int j = 0; j < dv; ++j) squares += core[j] * core[j];
    // RMS over one head's dv read-outs; epsilon keeps an all-zero head finite.
    const double inverse_rms = 1.0 / std::sqrt(squares / dv + weights.epsilon);
    for (int j = 0; j < dv; ++j) {
      const double z = gates[h * dv + j];
      // Clamping to ±80 bounds the exponent inside the sigmoid; with gate_sigmoid false the gate
      // is SiLU, z * sigmoid(z).
      const double logistic = sigmoid(weights.clamp_gate ? std::clamp(z, -80.0, 80.0) : z);
      output[h * dv + j] =
          core[j] * inverse_rms * weights.norm_weights[j] * (weights.gate_sigmoid ? logistic : z * logistic);
    }
  }
}

void gated_delta_reference(const GatedDeltaShape& shape, const GatedDeltaWeights& weights,
                           const float* convolved, const float* gates, const float* beta_logits,
                           const float* decay_logits, int tokens, std::vector<double>& state,
                           std::vector<double>& output) {
  const std::size_t out_width = static_cast<std::size_t>(shape.value_heads) * shape.value_dim;
  // Output is resized and zeroed, but state is not reset: it continues from whatever the caller
  // passes in.
  output.assign(static_cast<std::size_t>(tokens) * out_width, 0.0);
  for (int t = 0; t < tokens; ++t) {
    gated_delta_reference_token(shape, weights, convolved + static_cast<std::size_t>(t) * shape.row_width(),
                                gates + t * out_width, beta_logits + static_cast<std::size_t>(t) * shape.value_heads,
                                decay_logits + static_cast<std::size_t>(t) * shape.value_heads, state,
                                output.data() + t * out_width);
  }
}

void delta_conv_reference(const float* inputs, const float* weights, int tokens, int channels,
                          int kernel_size, std::vector<double>& state, std::vector<double>& output) {
  if (static_cast<int>(state.size()) != channels * kernel_size) throw std::invalid_argument("conv state size");
  output.assign(static_cast<std::size_t>(tokens) * channels, 0.0);
  for (int t = 0; t < tokens; ++t) {
    for (int c = 0; c < channels; ++c) {
      double* window = state.data() + static_cast<std::size_t>(c) * kernel_size;
      // Shifts the window one slot toward the front, dropping the oldest input; e.g. with kernel
      // 4, [a,b,c,d] becomes [b,c,d,x] once the new input x is stored.
      std::copy(window + 1, window + kernel_size, window);
      window[kernel_size - 1] = inputs[static_cast<std::size_t>(t) * channels + c];
      double sum = 0.0;
      for (int i = 0; i < kernel_size; ++i) sum += window[i] * weights[c * kernel_size + i];
      // SiLU of the tap sum.
      output[static_cast<std::size_t>(t) * channels + c] = sum * sigmoid(sum);
    }
  }
}

}  // namespace tembrisol::test
