// Native CPU forms of the Q8_0 and f32 matrix kernels: matrix-vector, the
// SwiGLU gate/up pair, the prompt matmul over token rows, and the greedy LM
// head. Each covers the whole problem in one call, whatever the launch
// geometry, with output rows chunked over the worker pool. Rows and tokens
// are grouped only to share loads; every output keeps the bits of its single
// dot.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "backend/cpu/batch_products.h"
#include "backend/cpu/override_common.h"
#include "backend/cpu/override_dots.h"
#include "backend/cpu/override_kernels.h"
#include "quant/logit_order.h"

namespace tembrisol::v2 {
namespace {

// Token rows sharing each decoded weight block in the prompt products.
constexpr int kMatmulTokens = 4;
// Float rows dotted side by side in a matrix-vector product: enough
// independent sums to cover the addition latency while streaming.
constexpr int kF32MatvecRows = 4;

inline const std::uint8_t* q8_row(const std::uint8_t* matrix, std::int64_t row, int input_size) {
  // Row stride is the whole Q8_0 blocks of a row. The product is taken in 64 bits so large
  // matrices do not overflow int. Trailing values short of a full block are not part of the row.
  return matrix + row * static_cast<std::int64_t>(input_size / kQ8BlockValues) * kQ8BlockBytes;
}

// Rows [begin, end) of a Q8_0 matrix against one vector into out[0 ..).
void q8_rows_matvec(const std::uint8_t* matrix, const float* x, float* out, int input_size, std::int64_t begin,
                    std::int64_t end) {
  const int blocks = input_size / kQ8BlockValues;
  // rows[] holds 8 pointers, so the preferred group is expected to be at most 8. The last group
  // may be shorter. For example, rows 0..10 with group 4 go as 4, 4, 2.
  const int group = q8_dot_rows_preferred();
  for (std::int64_t r = begin; r < end; r += group) {
    const int count = static_cast<int>(std::min<std::int64_t>(group, end - r));
    const std::uint8_t* rows[8];
    for (int k = 0; k < count; ++k) rows[k] = q8_row(matrix, r + k, input_size);
    // Results land at out[r - begin], so out points at the first row of the range.
    q8_dot_rows(rows, count, x, blocks, out + (r - begin));
  }
}

// The SiLU of the gate times the up value, with the logistic taken from
// exp(-|g|) so it never overflows.
inline float swiglu(float g, float u) {
  // e = exp(-|g|) is at most 1, so neither branch can overflow. For g = -100, sigma = e / (e + 1),
  // which is about e. The product order sigma × g × u fixes the rounding.
  const float e = g >= 0.0f ? std::exp(-g) : std::exp(g);
  const float sigma = g >= 0.0f ? 1.0f / (e + 1.0f) : e / (e + 1.0f);
  return sigma * g * u;
}

// Vectors sharing each group of rows in the batch forms: q8_dot_block and
// dot_f32_block take up to four.
constexpr int kBatchVectors = 4;

// Rows [begin, end) of a Q8_0 matrix against every vector: out[v][r - begin].
// The rows of a group stay in the cache while the vectors pass.
void q8_rows_batch(const std::uint8_t* matrix, const float* const* inputs, float* const* out, int count,
                   int input_size, std::int64_t begin, std::int64_t end) {
  const int blocks = input_size / kQ8BlockValues;
  // Four rows per group. Up to four vectors pass over the group while its rows stay loaded.
  for (std::int64_t r = begin; r < end; r += 4) {
    const int rows_count = static_cast<int>(std::min<std::int64_t>(4, end - r));
    const std::uint8_t* rows[4];
    for (int k = 0; k < rows_count; ++k) rows[k] = q8_row(matrix, r + k, input_size);
    for (int v = 0; v < count; v += kBatchVectors) {
      const int vectors = std::min(kBatchVectors, count - v);
      float dots[4 * kBatchVectors];
      q8_dot_block(rows, rows_count, inputs + v, vectors, blocks, dots);
      for (int k = 0; k < rows_count; ++k) {
        // q8_dot_block lays out its results row-major: dots[k × vectors + t] is row k against
        // vector t.
        for (int t = 0; t < vectors; ++t) out[v + t][r - begin + k] = dots[k * vectors + t];
      }
    }
  }
}

}  // namespace

void f32_matvec_batch(const float* matrix, const float* const* inputs, float* const* outputs, int count, int n,
                      int m) {
  // The pool threshold is sized from m × n × count multiply-adds.
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; r += kF32MatvecRows) {
      const int rows_count = static_cast<int>(std::min<std::int64_t>(kF32MatvecRows, end - r));
      const float* rows[kF32MatvecRows];
      for (int k = 0; k < rows_count; ++k) rows[k] = matrix + (r + k) * static_cast<std::int64_t>(n);
      for (int v = 0; v < count; v += kBatchVectors) {
        const int vectors = std::min(kBatchVectors, count - v);
        float dots[kF32MatvecRows * kBatchVectors];
        dot_f32_block(rows, rows_count, inputs + v, vectors, n, dots);
        for (int k = 0; k < rows_count; ++k) {
          // Unlike the Q8_0 batch form, the outputs here are indexed by absolute row r + k.
          for (int t = 0; t < vectors; ++t) outputs[v + t][r + k] = dots[k * vectors + t];
        }
      }
    }
  }, worth_the_pool_macs(std::int64_t{m} * n * count));
}

void q8_float_matvec_batch(const std::uint8_t* matrix, const float* const* inputs, float* const* outputs, int count,
                           int n, int m) {
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    // out[] has kMaxBatchVectors entries, so count must not exceed it. Each pointer is shifted by
    // begin because q8_rows_batch writes at r - begin.
    float* out[kMaxBatchVectors];
    for (int v = 0; v < count; ++v) out[v] = outputs[v] + begin;
    q8_rows_batch(matrix, inputs, out, count, n, begin, end);
  }, worth_the_pool_macs(std::int64_t{m} * n * count));
}

void q8_swiglu_batch(const std::uint8_t* gate, const std::uint8_t* up, const float* const* inputs,
                     float* const* outputs, int count, int n, int m) {
  const int blocks = n / kQ8BlockValues;
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    // Two output rows per step. Gate and up rows are interleaved into up to four rows: gate k at
    // 2k and up k at 2k + 1. The results are read back from dots at those row positions.
    for (std::int64_t r = begin; r < end; r += 2) {
      const int pairs = static_cast<int>(std::min<std::int64_t>(2, end - r));
      const std::uint8_t* rows[4];
      for (int k = 0; k < pairs; ++k) {
        rows[2 * k] = q8_row(gate, r + k, n);
        rows[2 * k + 1] = q8_row(up, r + k, n);
      }
      for (int v = 0; v < count; v += kBatchVectors) {
        const int vectors = std::min(kBatchVectors, count - v);
        float dots[4 * kBatchVectors];
        q8_dot_block(rows, 2 * pairs, inputs + v, vectors, blocks, dots);
        for (int k = 0; k < pairs; ++k) {
          for (int t = 0; t < vectors; ++t) {
            outputs[v + t][r + k] = swiglu(dots[2 * k * vectors + t], dots[(2 * k + 1) * vectors + t]);
          }
        }
      }
    }
  }, worth_the_pool_macs(std::int64_t{m} * n * count * 2));
}

void q8_float_lm_head_batch(const std::uint8_t* matrix, const float* const* inputs,
                            unsigned long long* const* winners, int count, int n, int m) {
  // An empty vocabulary leaves every winner untouched.
  if (m <= 0) return;
  // argmax_winner turns a logit and its row into a key whose larger value wins. Each vector keeps
  // the maximum key across all chunks.
  std::atomic<std::uint64_t> best[kMaxBatchVectors];
  for (int v = 0; v < count; ++v) best[v].store(0, std::memory_order_relaxed);
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    std::uint64_t local[kMaxBatchVectors] = {};
    // Rows go in strips of 64, so one strip of dots per vector fits in this stack buffer.
    float dots[kMaxBatchVectors][64];
    float* out[kMaxBatchVectors];
    for (int v = 0; v < count; ++v) out[v] = dots[v];
    for (std::int64_t r = begin; r < end; r += 64) {
      const std::int64_t stop = std::min<std::int64_t>(r + 64, end);
      q8_rows_batch(matrix, inputs, out, count, n, r, stop);
      for (int v = 0; v < count; ++v) {
        for (std::int64_t k = r; k < stop; ++k) {
          local[v] = std::max(local[v], argmax_winner(dots[v][k - r], static_cast<std::uint32_t>(k)));
        }
      }
    }
    // Each chunk publishes once, after all its strips, rather than per row.
    for (int v = 0; v < count; ++v) raise_winner(best[v], local[v]);
  });
  for (int v = 0; v < count; ++v) {
    const std::uint64_t found = best[v].load(std::memory_order_relaxed);
    // The call only ever raises *winners, so a larger key already stored there before the call is
    // kept.
    if (found > *winners[v]) *winners[v] = found;
  }
}

// The launch geometry is ignored; the whole matrix is covered in one call. Arguments are read by
// position.
void native_q8_matvec_transposed_warp(const LaunchGeometry*, void** args) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* vector = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int input_size = launch_arg<int>(args, 3);
  const int output_size = launch_arg<int>(args, 4);
  for_each_chunk(output_size, [&](std::int64_t begin, std::int64_t end) {
    // output is offset by begin because q8_rows_matvec writes at out[r - begin].
    q8_rows_matvec(packed, vector, output + begin, input_size, begin, end);
  });
}

void native_q8_swiglu_transposed_warp(const LaunchGeometry*, void** args) {
  const auto* gate = launch_arg<const std::uint8_t*>(args, 0);
  const auto* up = launch_arg<const std::uint8_t*>(args, 1);
  const auto* vector = launch_arg<const float*>(args, 2);
  auto* output = launch_arg<float*>(args, 3);
  const int input_size = launch_arg<int>(args, 4);
  const int output_size = launch_arg<int>(args, 5);
  const int blocks = input_size / kQ8BlockValues;
  // Gate and up rows side by side, as many pairs as the level streams best;
  // one pass over the activation for both matrices.
  const int pairs = std::max(1, q8_dot_rows_preferred() / 2);
  for_each_chunk(output_size, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; r += pairs) {
      const int count = static_cast<int>(std::min<std::int64_t>(pairs, end - r));
      const std::uint8_t* rows[8];
      for (int k = 0; k < count; ++k) {
        rows[2 * k] = q8_row(gate, r + k, input_size);
        rows[2 * k + 1] = q8_row(up, r + k, input_size);
      }
      float dots[8];
      q8_dot_rows(rows, 2 * count, vector, blocks, dots);
      // dots[2k] is the gate dot and dots[2k + 1] the up dot of output row r + k.
      for (int k = 0; k < count; ++k) output[r + k] = swiglu(dots[2 * k], dots[2 * k + 1]);
    }
  });
}

// input holds rows tokens of input_size values each, and output holds rows tokens of output_size
// values each. Each weight row is dotted against up to four tokens at once.
void native_q8_matmul_tiled(const LaunchGeometry*, void** args) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* input = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int input_size = launch_arg<int>(args, 3);
  const int output_size = launch_arg<int>(args, 4);
  const int rows = launch_arg<int>(args, 5);
  const int blocks = input_size / kQ8BlockValues;
  for_each_chunk(output_size, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const std::uint8_t* row = q8_row(packed, r, input_size);
      for (int t = 0; t < rows; t += kMatmulTokens) {
        const int count = std::min(kMatmulTokens, rows - t);
        const float* tokens[kMatmulTokens];
        for (int k = 0; k < count; ++k) tokens[k] = input + static_cast<std::int64_t>(t + k) * input_size;
        float dots[kMatmulTokens];
        q8_dot_block(&row, 1, tokens, count, blocks, dots);
        // Output is token-major. For example, with output_size 1024, token 2 of weight row 5 goes
        // to output[2 × 1024 + 5].
        for (int k = 0; k < count; ++k) output[static_cast<std::int64_t>(t + k) * output_size + r] = dots[k];
      }
    }
  });
}

void native_q8_lm_head_argmax_warp(const LaunchGeometry*, void** args) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* vector = launch_arg<const float*>(args, 1);
  auto* winners = launch_arg<unsigned long long*>(args, 2);
  const int input_size = launch_arg<int>(args, 3);
  const int output_size = launch_arg<int>(args, 4);
  // An empty output leaves *winners untouched.
  if (output_size <= 0) return;
  std::atomic<std::uint64_t> best{0};
  for_each_chunk(output_size, [&](std::int64_t begin, std::int64_t end) {
    std::uint64_t local = 0;
    float dots[64];
    for (std::int64_t r = begin; r < end; r += 64) {
      const std::int64_t stop = std::min<std::int64_t>(r + 64, end);
      // Here begin is r, so dots[0 .. stop - r) receives rows r .. stop.
      q8_rows_matvec(packed, vector, dots, input_size, r, stop);
      for (std::int64_t k = r; k < stop; ++k) {
        local = std::max(local, argmax_winner(dots[k - r], static_cast<std::uint32_t>(k)));
      }
    }
    raise_winner(best, local);
  });
  const std::uint64_t found = best.load(std::memory_order_relaxed);
  // Only raises *winners, keeping a larger key stored before the call.
  if (found > *winners) *winners = found;
}

void native_qwen_f32_matvec_warp(const LaunchGeometry*, void** args) {
  const auto* matrix = launch_arg<const float*>(args, 0);
  const auto* input = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int input_size = launch_arg<int>(args, 3);
  const int output_size = launch_arg<int>(args, 4);
  for_each_chunk(output_size, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; r += kF32MatvecRows) {
      const int count = static_cast<int>(std::min<std::int64_t>(kF32MatvecRows, end - r));
      const float* rows[kF32MatvecRows];
      for (int k = 0; k < count; ++k) rows[k] = matrix + (r + k) * static_cast<std::int64_t>(input_size);
      // With one vector, dots[k × 1 + 0] is row k, so the group's results fill output[r .. r +
      // count) in order.
      dot_f32_block(rows, count, &input, 1, input_size, output + r);
    }
  });
}

void native_qwen_f32_matmul_rows(const LaunchGeometry*, void** args) {
  const auto* matrix = launch_arg<const float*>(args, 0);
  const auto* input = launch_arg<const float*>(args, 1);
  auto* output = launch_arg<float*>(args, 2);
  const int input_size = launch_arg<int>(args, 3);
  const int output_size = launch_arg<int>(args, 4);
  const int rows = launch_arg<int>(args, 5);
  for_each_chunk(output_size, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const float* row = matrix + r * static_cast<std::int64_t>(input_size);
      for (int t = 0; t < rows; t += kMatmulTokens) {
        const int count = std::min(kMatmulTokens, rows - t);
        const float* tokens[kMatmulTokens];
        for (int k = 0; k < count; ++k) tokens[k] = input + static_cast<std::int64_t>(t + k) * input_size;
        float dots[kMatmulTokens];
        // The f32 counterpart of the tiled Q8_0 prompt product, with the same token-major output
        // layout.
        dot_f32_block(&row, 1, tokens, count, input_size, dots);
        for (int k = 0; k < count; ++k) output[static_cast<std::int64_t>(t + k) * output_size + r] = dots[k];
      }
    }
  });
}

}  // namespace tembrisol::v2
