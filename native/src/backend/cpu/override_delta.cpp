// Native CPU forms of the gated delta-rule recurrence: one token over every
// value head (the split kernel), and a chunk of prompt tokens with head width
// 128 (the chunk kernel). A value head owns its state block and output
// channels, so heads are chunked over the pool and each head's tokens run in
// order on one thread. The norms keep the GPU kernels' summation trees (the
// block's padded pairwise tree, or the four warp shuffle trees), so the CPU
// and GPU states stay close over long sequences. Also the one-token step of
// the mixer's short causal convolution.
#include <cmath>
#include <cstdint>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "backend/cpu/override_vector.h"

namespace tembrisol::v2 {
namespace {

constexpr float kNormEpsilon = 1e-6f;
constexpr int kChunkDim = 128;
// The float nearest 1 / sqrt(128): the attention scale of a 128-wide query.
constexpr float kChunkQueryScale = 0.088388346f;

inline float delta_beta(float logit) { return 1.0f / (std::exp(-logit) + 1.0f); }

// exp(coefficient * softplus(logit + bias)); softplus is linear above 20.
inline float delta_decay(float logit, float bias, float coefficient) {
  float u = logit + bias;
  if (!(u > 20.0f)) u = std::log1p(std::exp(u));
  return std::exp(u * coefficient);
}

// The output gate's factor: sigmoid(g), or g * sigmoid(g) with g itself
// unclamped; g is clamped to +-80 only inside the exponential.
inline float delta_gate(float g, int gate_sigmoid) {
  const float e = std::exp(-std::fmin(80.0f, std::fmax(-80.0f, g)));
  return gate_sigmoid != 0 ? 1.0f / (e + 1.0f) : g / (e + 1.0f);
}

// Sum of the squares of 128 values as four warps would: a shuffle tree per 32
// values, the warp sums then added in order.
float four_warp_square_sum(const float* x) {
  float warp_sums[4];
  for (int w = 0; w < 4; ++w) {
    float squares[32];
    for (int l = 0; l < 32; ++l) squares[l] = x[32 * w + l] * x[32 * w + l];
    warp_sums[w] = warp_tree_sum(squares);
  }
  return ((warp_sums[0] + warp_sums[1]) + warp_sums[2]) + warp_sums[3];
}

float padded_square_sum(const float* x, int n, float* squares, float* work) {
  for (int i = 0; i < n; ++i) squares[i] = x[i] * x[i];
  return padded_tree_sum(squares, n, work);
}

struct DeltaArgs {
  const float* convolved;
  const float* gates;
  const float* beta_logits;
  const float* decay_logits;
  const float* decay_coefficients;
  const float* dt_bias;
  const float* norm_weights;
  float* state;
  float* output;
};

DeltaArgs delta_args(void** args) {
  return DeltaArgs{launch_arg<const float*>(args, 0), launch_arg<const float*>(args, 1),
                   launch_arg<const float*>(args, 2), launch_arg<const float*>(args, 3),
                   launch_arg<const float*>(args, 4), launch_arg<const float*>(args, 5),
                   launch_arg<const float*>(args, 6), launch_arg<float*>(args, 7),
                   launch_arg<float*>(args, 8)};
}

}  // namespace

void native_qwen_delta_recurrent_split(const LaunchGeometry*, void** args) {
  const DeltaArgs a = delta_args(args);
  const int key_heads = launch_arg<int>(args, 9);
  const int value_heads = launch_arg<int>(args, 10);
  const int head_dim = launch_arg<int>(args, 11);
  const float epsilon = launch_arg<float>(args, 12);
  const int gate_sigmoid = launch_arg<int>(args, 13);
  // A value head maps to key head h mod key_heads: no key heads, no mapping.
  if (value_heads <= 0 || key_heads < 1 || head_dim < 1) return;
  const int d = head_dim;
  const std::int64_t total_key_dim = static_cast<std::int64_t>(key_heads) * d;
  const std::size_t width = static_cast<std::size_t>(pow2_width(d));
  for_each_chunk(value_heads, [&](std::int64_t begin, std::int64_t end) {
    float* query = thread_scratch(kScratchDelta, 6 * width);
    float* key = query + width;
    float* memory = key + width;
    float* delta = memory + width;
    float* core = delta + width;
    float* work = core + width;
    for (std::int64_t h = begin; h < end; ++h) {
      const std::int64_t k = h % key_heads;
      const float* row_query = a.convolved + k * d;
      const float* row_key = a.convolved + total_key_dim + k * d;
      const float* value = a.convolved + 2 * total_key_dim + h * d;
      for (int i = 0; i < d; ++i) {
        query[i] = row_query[i];
        key[i] = row_key[i];
      }
      // memory stages the squares here.
      const float query_squares = padded_square_sum(query, d, memory, work);
      const float key_squares = padded_square_sum(key, d, memory, work);
      const float query_scale =
          (1.0f / std::sqrt(query_squares + kNormEpsilon)) * (1.0f / std::sqrt(static_cast<float>(d)));
      const float key_scale = 1.0f / std::sqrt(key_squares + kNormEpsilon);
      for (int i = 0; i < d; ++i) key[i] = key_scale * key[i];
      const float beta = delta_beta(a.beta_logits[h]);
      const float decay = delta_decay(a.decay_logits[h], a.dt_bias[h], a.decay_coefficients[h]);

      float* head_state = a.state + h * d * static_cast<std::int64_t>(d);
      for (int j = 0; j < d; ++j) memory[j] = 0.0f;
      delta_decay_read_rows(head_state, decay, key, memory, d, d);
      for (int j = 0; j < d; ++j) delta[j] = beta * (value[j] - memory[j]);
      for (int j = 0; j < d; ++j) core[j] = 0.0f;
      delta_correct_read_rows(head_state, key, delta, query, &query_scale, core, d, d);
      const float core_squares = padded_square_sum(core, d, memory, work);
      const float rms = std::sqrt(core_squares / static_cast<float>(d) + epsilon);
      const float inverse = 1.0f / rms;
      const float* gate = a.gates + h * d;
      float* out = a.output + h * d;
      for (int j = 0; j < d; ++j) out[j] = ((inverse * core[j]) * a.norm_weights[j]) * delta_gate(gate[j], gate_sigmoid);
    }
  });
}

void native_qwen_delta_recurrent_chunk(const LaunchGeometry*, void** args) {
  const DeltaArgs a = delta_args(args);
  const int rows = launch_arg<int>(args, 9);
  const int key_heads = launch_arg<int>(args, 10);
  const int value_heads = launch_arg<int>(args, 11);
  const int head_dim = launch_arg<int>(args, 12);
  const float epsilon = launch_arg<float>(args, 13);
  const int gate_sigmoid = launch_arg<int>(args, 14);
  // Other head widths are left to the callers' other kernels.
  if (value_heads <= 0 || head_dim != kChunkDim || key_heads < 1) return;
  constexpr int d = kChunkDim;
  const std::int64_t total_key_dim = static_cast<std::int64_t>(key_heads) * d;
  const std::int64_t row_width = 2 * total_key_dim + static_cast<std::int64_t>(value_heads) * d;
  const std::int64_t out_width = static_cast<std::int64_t>(value_heads) * d;
  for_each_chunk(value_heads, [&](std::int64_t begin, std::int64_t end) {
    alignas(64) float query[d], key[d], memory[d], delta[d], core[d];
    for (std::int64_t h = begin; h < end; ++h) {
      const std::int64_t k = h % key_heads;
      float* head_state = a.state + h * d * d;
      const float coefficient = a.decay_coefficients[h];
      const float bias = a.dt_bias[h];
      for (int t = 0; t < rows; ++t) {
        const float* row = a.convolved + t * row_width;
        const float* query_raw = row + k * d;
        const float* key_raw = row + total_key_dim + k * d;
        const float query_scale = (1.0f / std::sqrt(four_warp_square_sum(query_raw) + kNormEpsilon)) * kChunkQueryScale;
        const float key_scale = 1.0f / std::sqrt(four_warp_square_sum(key_raw) + kNormEpsilon);
        for (int i = 0; i < d; ++i) {
          query[i] = query_scale * query_raw[i];
          key[i] = key_scale * key_raw[i];
        }
        const std::int64_t scalar = static_cast<std::int64_t>(t) * value_heads + h;
        const float beta = delta_beta(a.beta_logits[scalar]);
        const float decay = delta_decay(a.decay_logits[scalar], bias, coefficient);

        for (int l = 0; l < d; ++l) memory[l] = core[l] = 0.0f;
        delta_decay_read_rows(head_state, decay, key, memory, d, d);
        const float* value = row + 2 * total_key_dim + h * d;
        for (int l = 0; l < d; ++l) delta[l] = (value[l] - memory[l]) * beta;
        delta_correct_read_rows(head_state, key, delta, query, nullptr, core, d, d);

        const float level = std::sqrt(four_warp_square_sum(core) * 0.0078125f + epsilon);
        const float inverse = 1.0f / level;
        const std::int64_t at = t * out_width + h * d;
        for (int l = 0; l < d; ++l) {
          const float g = a.gates[at + l];
          const float e = std::exp(-std::fmin(80.0f, std::fmax(-80.0f, g)));
          const float m = gate_sigmoid != 0 ? 1.0f : g;
          a.output[at + l] = (((inverse * core[l]) * a.norm_weights[l]) * m) / (e + 1.0f);
        }
      }
    }
  });
}

// Per channel: the window (oldest first) moves on by the input, the taps'
// sum is taken in ascending order and its SiLU stored; the arithmetic of the
// corpus kernel, value for value.
void native_delta_conv_step(const LaunchGeometry*, void** args) {
  const auto* mixed = launch_arg<const float*>(args, 0);
  const auto* weights = launch_arg<const float*>(args, 1);
  auto* state = launch_arg<float*>(args, 2);
  auto* output = launch_arg<float*>(args, 3);
  const int channels = launch_arg<int>(args, 4);
  const int kernel_size = launch_arg<int>(args, 5);
  if (kernel_size < 1) return;
  for_each_chunk(channels, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t c = begin; c < end; ++c) {
      float* window = state + c * kernel_size;
      const float* taps = weights + c * kernel_size;
      for (int i = 0; i + 1 < kernel_size; ++i) window[i] = window[i + 1];
      window[kernel_size - 1] = mixed[c];
      float value = 0.0f;
      for (int i = 0; i < kernel_size; ++i) value += window[i] * taps[i];
      output[c] = value / (1.0f + std::exp(-value));
    }
  }, worth_the_pool_exp(channels));
}

}  // namespace tembrisol::v2
