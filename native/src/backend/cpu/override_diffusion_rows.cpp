// Native CPU forms of the diffusion towers' row and elementwise kernels: the
// affine-free layer norm, the per-head RMS norm, the row softmax of the
// autoencoder's mid-block attention, SiLU and the SiLU gate, the column scale, gated and plain
// residual adds, the bias add, and the DiT's multi-axis rope. Each takes its
// corpus twin's steps and gives its bits: the norm's and the softmax's sums
// follow the block's threads and trees, the rope's angle is the same double
// product rounded to float (computed once per row and pair, not per head),
// sine, cosine and the exponential the same library calls. SiLU alone, with
// AVX-512, takes the vector exponential (within a few units of 2^-24 of the
// library's form) unless the launching thread asks for exact arithmetic.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "backend/cpu/override_attention_tiles.h"
#include "backend/cpu/override_common.h"
#include "backend/cpu/override_kernels.h"
#include "quant/simd_common.h"

namespace tembrisol::v2 {
namespace {

// Grid-stride elementwise work: fn(begin, end) over [0, n) in pool chunks.
template <typename Fn>
void elementwise(std::int64_t n, bool exponential, Fn&& fn) {
  if (n <= 0) return;
  for_each_chunk(n, std::forward<Fn>(fn), exponential ? worth_the_pool_exp(n) : worth_the_pool(n));
}

TEMBRISOL_AVX512 void silu_span_avx512(const float* x, const float* up, float* out, std::int64_t n) {
  for (std::int64_t i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << (n - i)) - 1u);
    __m512 s = attention_tiles::silu_avx512(_mm512_maskz_loadu_ps(m, x + i));
    if (up != nullptr) s = _mm512_mul_ps(s, _mm512_maskz_loadu_ps(m, up + i));
    _mm512_mask_storeu_ps(out + i, m, s);
  }
}

// out[i] = silu(x[i]) (x up[i] when given) over [begin, end).
void silu_span(const float* x, const float* up, float* out, std::int64_t begin, std::int64_t end, bool vector) {
  if (vector) {
    silu_span_avx512(x + begin, up != nullptr ? up + begin : nullptr, out + begin, end - begin);
    return;
  }
  for (std::int64_t i = begin; i < end; ++i) {
    const float g = x[i];
    const float s = g / (1.0f + std::exp(-g));
    out[i] = up != nullptr ? s * up[i] : s;
  }
}

bool vector_silu() { return q8_dot_level() == 2 && !cpu_exact_arithmetic(); }

}  // namespace

void native_diff_layer_norm_rows(const LaunchGeometry* geometry, void** args) {
  block_layer_norm_rows(geometry, launch_arg<const float*>(args, 0), nullptr, nullptr, launch_arg<float*>(args, 1),
                        launch_arg<int>(args, 2), launch_arg<int>(args, 3), launch_arg<float>(args, 4));
}

// Softmax of each row in place with a block of `threads`: the maximum over
// the row (a maximum is the same in any order), each thread's exponentials
// summed in its strided order, the block's tree, one reciprocal.
void native_diff_softmax_rows(const LaunchGeometry* geometry, void** args) {
  float* x = launch_arg<float*>(args, 0);
  const int width = launch_arg<int>(args, 1);
  const int rows = std::min(launch_arg<int>(args, 2), geometry->grid_x);
  const int threads = geometry->block_x;
  if (rows <= 0 || width <= 0 || threads <= 0) return;
  for_each_chunk(rows, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> partials(static_cast<std::size_t>(threads));
    for (std::int64_t r = begin; r < end; ++r) {
      float* v = x + r * width;
      float row_max = -3.0e38f;
      for (int i = 0; i < width; ++i) row_max = std::fmax(row_max, v[i]);
      std::fill(partials.begin(), partials.end(), 0.0f);
      for (int base = 0; base < width; base += threads) {
        const int count = std::min(threads, width - base);
        for (int t = 0; t < count; ++t) {
          const float e = std::exp(v[base + t] - row_max);
          v[base + t] = e;
          partials[t] += e;
        }
      }
      const float inverse = 1.0f / block_tree_sum(partials.data(), threads);
      for (int i = 0; i < width; ++i) v[i] *= inverse;
    }
  }, worth_the_pool_exp(static_cast<std::int64_t>(rows) * width));
}

void native_diff_silu_mul(const LaunchGeometry*, void** args) {
  const auto* gate = launch_arg<const float*>(args, 0);
  const auto* up = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const auto elements = launch_arg<long long>(args, 3);
  const bool vector = vector_silu();
  elementwise(elements, true, [&](std::int64_t begin, std::int64_t end) {
    silu_span(gate, up, output, begin, end, vector);
  });
}

void native_diff_silu_rows(const LaunchGeometry*, void** args) {
  float* x = launch_arg<float*>(args, 0);
  const auto elements = launch_arg<long long>(args, 1);
  const bool vector = vector_silu();
  elementwise(elements, true, [&](std::int64_t begin, std::int64_t end) {
    silu_span(x, nullptr, x, begin, end, vector);
  });
}

void native_diff_scale_columns(const LaunchGeometry*, void** args) {
  float* x = launch_arg<float*>(args, 0);
  const auto* scale = launch_arg<const float*>(args, 1);
  const int width = launch_arg<int>(args, 2);
  const auto elements = launch_arg<long long>(args, 3);
  if (width <= 0) return;
  elementwise(elements, false, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) x[i] *= scale[i % width];
  });
}

void native_diff_gated_add_rows(const LaunchGeometry*, void** args) {
  float* x = launch_arg<float*>(args, 0);
  const auto* y = launch_arg<const float*>(args, 1);
  const auto* gate = launch_arg<const float*>(args, 2);
  const int width = launch_arg<int>(args, 3);
  const auto elements = launch_arg<long long>(args, 4);
  if (width <= 0) return;
  elementwise(elements, false, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) x[i] += (gate != nullptr ? gate[i % width] : 1.0f) * y[i];
  });
}

void native_diff_add_bias_rows(const LaunchGeometry*, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  const auto* bias = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int width = launch_arg<int>(args, 3);
  const auto elements = launch_arg<long long>(args, 4);
  if (width <= 0) return;
  elementwise(elements, false, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) output[i] = input[i] + bias[i % width];
  });
}

void native_vision_add_rows(const LaunchGeometry*, void** args) {
  float* x = launch_arg<float*>(args, 0);
  const auto* y = launch_arg<const float*>(args, 1);
  const int elements = launch_arg<int>(args, 2);
  elementwise(elements, false, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) x[i] += y[i];
  });
}

// Per-head RMS norm of the diffusion towers in place (the corpus kernel's
// arguments), its bits: each of a warp's 32 lanes sums the squares of its
// strided dimensions in order, the butterfly adds the lanes, and every other
// step is the same rounded operation. Work is one (row, head) vector; the
// grid's warps bound how many run, as on the device.
void native_diff_head_rms_norm(const LaunchGeometry* geometry, void** args) {
  float* x = launch_arg<float*>(args, 0);
  const auto* weight = launch_arg<const float*>(args, 1);
  const int heads = launch_arg<int>(args, 2);
  const int head_dim = launch_arg<int>(args, 3);
  const int rows = launch_arg<int>(args, 4);
  const int row_stride = launch_arg<int>(args, 5);
  const int offset = launch_arg<int>(args, 6);
  const float epsilon = launch_arg<float>(args, 7);
  if (heads <= 0 || head_dim <= 0 || rows <= 0) return;
  const std::int64_t warps = static_cast<std::int64_t>(geometry->grid_x) * geometry->block_x / 32;
  const std::int64_t vectors = std::min<std::int64_t>(static_cast<std::int64_t>(rows) * heads, warps);
  for_each_chunk(vectors, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t index = begin; index < end; ++index) {
      float* v = x + (index / heads) * row_stride + offset + (index % heads) * head_dim;
      float lanes[32] = {};
      for (int d = 0; d < head_dim; ++d) lanes[d % 32] += v[d] * v[d];
      const float inverse = 1.0f / std::sqrt(warp_tree_sum(lanes) / static_cast<float>(head_dim) + epsilon);
      for (int d = 0; d < head_dim; ++d) v[d] = v[d] * inverse * weight[d];
    }
  }, worth_the_pool(vectors * head_dim));
}

// The q (section 0) and k (1) sections of every row the grid covers.
void native_diff_rope_axes_rows(const LaunchGeometry* geometry, void** args) {
  float* qkv = launch_arg<float*>(args, 0);
  const auto* positions = launch_arg<const int*>(args, 1);
  const auto* frequencies = launch_arg<const double*>(args, 2);
  const int heads = launch_arg<int>(args, 3);
  const int head_dim = launch_arg<int>(args, 4);
  const int rows = std::min(launch_arg<int>(args, 5), geometry->grid_x);
  const int pairs0 = launch_arg<int>(args, 6) / 2;
  const int pairs1 = launch_arg<int>(args, 7) / 2;
  const int sections = std::min(2, geometry->grid_y);
  const int pairs = head_dim / 2;
  if (rows <= 0 || heads <= 0 || pairs <= 0 || sections <= 0) return;
  for_each_chunk(rows, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> sines(static_cast<std::size_t>(pairs)), cosines(static_cast<std::size_t>(pairs));
    for (std::int64_t row = begin; row < end; ++row) {
      for (int pair = 0; pair < pairs; ++pair) {
        const int axis = pair < pairs0 ? 0 : (pair < pairs0 + pairs1 ? 1 : 2);
        const float angle = static_cast<float>(static_cast<double>(positions[row * 3 + axis]) * frequencies[pair]);
        sines[pair] = std::sin(angle);
        cosines[pair] = std::cos(angle);
      }
      for (int section = 0; section < sections; ++section) {
        float* base = qkv + row * 3 * heads * head_dim + static_cast<std::int64_t>(section) * heads * head_dim;
        for (int head = 0; head < heads; ++head) {
          float* v = base + static_cast<std::int64_t>(head) * head_dim;
          for (int pair = 0; pair < pairs; ++pair) {
            const float re = v[2 * pair], im = v[2 * pair + 1], s = sines[pair], c = cosines[pair];
            v[2 * pair] = re * c - im * s;
            v[2 * pair + 1] = re * s + im * c;
          }
        }
      }
    }
  }, worth_the_pool_exp(static_cast<std::int64_t>(rows) * pairs));
}

}  // namespace tembrisol::v2
