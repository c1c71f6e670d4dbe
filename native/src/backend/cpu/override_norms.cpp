// Native CPU forms of the glue kernels around the projections: RMS norms
// (whole vector, rows, groups), the sigmoid-gated shared-expert scale, the
// scaled add, the SwiGLU gate of a dense FFN, the attention output gate and
// the importance-matrix accumulation. The one-vector forms are
// too small to pay for the pool and run on the launching thread.
#include <cmath>
#include <cstdint>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_dots.h"
#include "backend/cpu/override_kernels.h"

namespace tembrisol::v2 {
namespace {

// 1 / sqrtf(mean of squares + epsilon), the squares summed in index order in
// double so that the norm of a long row does not drift with its width.
float inverse_rms(const float* x, int n, float epsilon) {
  // Every caller returns early on a non-positive width, so n is never zero here.
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double v = static_cast<double>(x[i]);
    sum += v * v;
  }
  // The mean is rounded to float before epsilon is added, and the square root is taken in float.
  const float mean = static_cast<float>(sum / static_cast<double>(n));
  return 1.0f / std::sqrt(mean + epsilon);
}

void rms_norm_vector(const float* input, const float* weights, float* output, int n, float epsilon,
                     bool one_centered) {
  const float inv = inverse_rms(input, n, epsilon);
  if (one_centered) {
    // One-centered weights are stored as offsets from 1. The order (inv × x) × w fixes the
    // rounding in both branches.
    for (int i = 0; i < n; ++i) output[i] = (inv * input[i]) * (1.0f + weights[i]);
  } else {
    for (int i = 0; i < n; ++i) output[i] = (inv * input[i]) * weights[i];
  }
}

}  // namespace

void native_rms_norm(const LaunchGeometry*, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  const auto* weights = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int elements = launch_arg<int>(args, 3);
  const float epsilon = launch_arg<float>(args, 4);
  const int one_centered = launch_arg<int>(args, 5);
  if (elements <= 0) return;
  rms_norm_vector(input, weights, output, elements, epsilon, one_centered != 0);
}

void native_rms_norm_rows(const LaunchGeometry*, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  const auto* weights = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int rows = launch_arg<int>(args, 3);
  const int columns = launch_arg<int>(args, 4);
  const float epsilon = launch_arg<float>(args, 5);
  const int one_centered = launch_arg<int>(args, 6);
  if (columns <= 0) return;
  for_each_chunk(rows, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      // r is 64-bit, so the row offset cannot overflow int.
      const std::int64_t at = r * columns;
      rms_norm_vector(input + at, weights, output + at, columns, epsilon, one_centered != 0);
    }
  }, worth_the_pool(static_cast<std::int64_t>(rows) * columns));
}

void native_qwen4_group_rms(const LaunchGeometry* geometry, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  const auto* weights = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int group_size = launch_arg<int>(args, 3);
  const float epsilon = launch_arg<float>(args, 4);
  if (group_size <= 0) return;
  // grid_x groups over one vector. Each group has its own slice of weights at the same offset as
  // its input.
  for (int g = 0; g < geometry->grid_x; ++g) {
    const std::int64_t at = static_cast<std::int64_t>(g) * group_size;
    rms_norm_vector(input + at, weights + at, output + at, group_size, epsilon, false);
  }
}

void native_qwen4_group_rms_rows(const LaunchGeometry* geometry, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  const auto* weights = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int groups = launch_arg<int>(args, 3);
  const int group_size = launch_arg<int>(args, 4);
  const float epsilon = launch_arg<float>(args, 5);
  if (group_size <= 0 || groups <= 0) return;
  // The weights repeat for every row and are offset only by group. For example, with groups 4 and
  // group_size 128, row 2 group 1 reads input at (2 × 4 + 1) × 128 = 1152 and weights at 128.
  for (int row = 0; row < geometry->grid_y; ++row) {
    for (int g = 0; g < groups; ++g) {
      const std::int64_t at = (static_cast<std::int64_t>(row) * groups + g) * group_size;
      const std::int64_t w = static_cast<std::int64_t>(g) * group_size;
      rms_norm_vector(input + at, weights + w, output + at, group_size, epsilon, false);
    }
  }
}

void native_qwen_shared_scale(const LaunchGeometry*, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  const auto* gate = launch_arg<const float*>(args, 1);
  auto* shared = launch_arg<float*>(args, 2);
  const int elements = launch_arg<int>(args, 3);
  if (elements <= 0) return;
  // A plain sigmoid of the dot. A large negative dot makes the exp infinite and s = 0, and a large
  // positive dot gives s = 1.
  const float s = 1.0f / (std::exp(-dot_f32(input, gate, elements)) + 1.0f);
  for (int i = 0; i < elements; ++i) shared[i] = s * shared[i];
}

void native_qwen_shared_scale_rows(const LaunchGeometry*, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  const auto* gate = launch_arg<const float*>(args, 1);
  auto* shared = launch_arg<float*>(args, 2);
  const int rows = launch_arg<int>(args, 3);
  const int elements = launch_arg<int>(args, 4);
  if (elements <= 0) return;
  for_each_chunk(rows, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::int64_t at = r * elements;
      const float x = std::exp(-dot_f32(input + at, gate, elements));
      const float s = 1.0f / (x + 1.0f);
      for (int i = 0; i < elements; ++i) shared[at + i] = s * shared[at + i];
    }
  }, worth_the_pool(2 * static_cast<std::int64_t>(rows) * elements));
}

void native_scaled_add(const LaunchGeometry*, void** args) {
  auto* target = launch_arg<float*>(args, 0);
  const auto* source = launch_arg<const float*>(args, 1);
  const float scale = launch_arg<float>(args, 2);
  const int elements = launch_arg<int>(args, 3);
  // Runs on the launching thread and works in place. With elements <= 0 the loop does nothing.
  for (int i = 0; i < elements; ++i) target[i] = scale * source[i] + target[i];
}

// output[i] = silu(gate) x up for the gate at i and the up value at
// elements + i, the logistic taken from exp(-|gate|) so it never overflows.
void native_silu_mul(const LaunchGeometry*, void** args) {
  // gate_up holds elements gate values followed by elements up values, 2 × elements in all.
  const auto* gate_up = launch_arg<const float*>(args, 0);
  auto* output = launch_arg<float*>(args, 1);
  const int elements = launch_arg<int>(args, 2);
  for_each_chunk(elements, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const float gate = gate_up[i];
      const float e = std::exp(-std::fabs(gate));
      const float sigmoid = gate >= 0.0f ? 1.0f / (1.0f + e) : e / (1.0f + e);
      output[i] = gate * sigmoid * gate_up[elements + i];
    }
  }, worth_the_pool_exp(elements));
}

// output[i] = attended[i] x sigmoid(gate[i]), the gate clamped to [-80, 80];
// output may be attended.
void native_qwen_attention_gate(const LaunchGeometry*, void** args) {
  const auto* attended = launch_arg<const float*>(args, 0);
  const auto* gates = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int elements = launch_arg<int>(args, 3);
  for_each_chunk(elements, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      // The clamp keeps exp(-gate) at most exp(80), which is finite in float. Each output[i] is
      // written only after attended[i] is read, so the two may alias.
      const float gate = std::fmin(std::fmax(gates[i], -80.0f), 80.0f);
      output[i] = attended[i] / (1.0f + std::exp(-gate));
    }
  }, worth_the_pool_exp(elements));
}

// Adds the square of each column over all rows into sums. sums is never cleared, so successive
// launches accumulate.
void native_qwen_imatrix_accumulate(const LaunchGeometry*, void** args) {
  const auto* input = launch_arg<const float*>(args, 0);
  auto* sums = launch_arg<float*>(args, 1);
  const int width = launch_arg<int>(args, 2);
  const int rows = launch_arg<int>(args, 3);
  for (int j = 0; j < rows; ++j) {
    const float* row = input + static_cast<std::int64_t>(j) * width;
    for (int c = 0; c < width; ++c) sums[c] = row[c] * row[c] + sums[c];
  }
}

}  // namespace tembrisol::v2
