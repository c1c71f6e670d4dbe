// Native CPU forms of the vision encoder's attention, layer norm and GELU.
//
// The attention ("vision_attention_rows", full attention of every patch over
// every patch, per head, from the fused query-key-value rows) is the
// diffusion attention's native walk (override_diffusion.cpp) over the three
// sections of the fused rows, with one key head per query head and no mask;
// it equals the corpus kernel within the rounding of another summation
// order. The layer norm and the GELU give the corpus kernels' bits: the
// norm's sums follow the block's threads (each thread's strided run, then
// the warp and block trees), and every other step is the same rounded
// operation, the GELU's tanh the same library call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"

namespace tembrisol::v2 {
namespace {

// block_reduce_sum over `threads` per-thread partials: the shuffle-down tree
// of each warp, then the same tree over the warps' sums (missing lanes 0).
float block_tree_sum(const float* partials, int threads) {
  float warp_sums[32] = {};
  float lanes[32];
  const int warps = (threads + 31) / 32;
  for (int w = 0; w < warps; ++w) {
    for (int l = 0; l < 32; ++l) lanes[l] = 32 * w + l < threads ? partials[32 * w + l] : 0.0f;
    warp_sums[w] = warp_tree_sum(lanes);
  }
  return warp_tree_sum(warp_sums);
}

// One row of vision_layer_norm_rows run by a block of `threads`.
void layer_norm_row(const float* x, const float* weights, const float* bias, float* y, int width, float epsilon,
                    int threads, float* partials) {
  for (int t = 0; t < threads; ++t) partials[t] = 0.0f;
  for (int base = 0; base < width; base += threads) {
    const int count = std::min(threads, width - base);
    for (int t = 0; t < count; ++t) partials[t] += x[base + t];
  }
  const float mean = block_tree_sum(partials, threads) / static_cast<float>(width);
  for (int t = 0; t < threads; ++t) partials[t] = 0.0f;
  for (int base = 0; base < width; base += threads) {
    const int count = std::min(threads, width - base);
    for (int t = 0; t < count; ++t) {
      const float d = x[base + t] - mean;
      partials[t] += d * d;
    }
  }
  const float inverse = 1.0f / std::sqrt(block_tree_sum(partials, threads) / static_cast<float>(width) + epsilon);
  for (int i = 0; i < width; ++i) y[i] = (x[i] - mean) * inverse * weights[i] + bias[i];
}

}  // namespace

void native_vision_attention_rows(const LaunchGeometry* geometry, void** args) {
  const auto* qkv = launch_arg<const float*>(args, 0);
  float* output = launch_arg<float*>(args, 1);
  int heads = launch_arg<int>(args, 2);
  int head_dim = launch_arg<int>(args, 3);
  int rows = launch_arg<int>(args, 4);
  float scale = launch_arg<float>(args, 5);
  if (heads <= 0 || head_dim <= 0 || rows <= 0) return;
  const std::int64_t width = static_cast<std::int64_t>(heads) * head_dim;
  const float* q = qkv;
  const float* k = qkv + width;
  const float* v = qkv + 2 * width;
  int kv_heads = heads, q_first = 0, q_rows = rows, kv_rows = rows, causal = 0;
  int stride = static_cast<int>(3 * width);
  void* attention_args[] = {&q,      &k,       &v,      &output, &heads,  &kv_heads, &head_dim,
                            &q_first, &q_rows, &kv_rows, &stride, &stride, &scale,    &causal};
  native_diff_attention_rows(geometry, attention_args);
}

void native_vision_layer_norm_rows(const LaunchGeometry* geometry, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  const auto* weights = launch_arg<const float*>(args, 1);
  const auto* bias = launch_arg<const float*>(args, 2);
  auto* output = launch_arg<float*>(args, 3);
  const int width = launch_arg<int>(args, 4);
  const int rows = std::min(launch_arg<int>(args, 5), geometry->grid_x);
  const float epsilon = launch_arg<float>(args, 6);
  const int threads = geometry->block_x;
  if (rows <= 0 || width <= 0 || threads <= 0) return;
  for_each_chunk(rows, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> partials(static_cast<std::size_t>(threads));
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t at = r * width;
      layer_norm_row(input + at, weights, bias, output + at, width, epsilon, threads, partials.data());
    }
  }, worth_the_pool(static_cast<std::int64_t>(rows) * width));
}

void native_vision_gelu_rows(const LaunchGeometry*, void** args) {
  auto* x = launch_arg<float*>(args, 0);
  const int elements = launch_arg<int>(args, 1);
  if (elements <= 0) return;
  for_each_chunk(elements, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const float v = x[i];
      x[i] = 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
    }
  }, worth_the_pool_exp(elements));
}

}  // namespace tembrisol::v2
