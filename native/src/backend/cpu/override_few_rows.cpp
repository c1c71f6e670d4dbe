// Native CPU forms of the kernels a speculative verify pass runs over a few
// token rows (two to nine) where the Q8-activation products do not apply:
// the Q8_0 greedy LM head over f32 rows, the Q8_0 products of two and three
// f32 rows, and the DeltaNet convolution over a run of tokens. Each weight
// row is read from memory once per launch and dotted with every token row
// while it sits in the cache, so a verify costs about one weight pass, not
// one per row.
//
// The Q8_0 dots are the shared float dots (override_dots): every (weight
// row, token row) pair gets exactly the bits of the single dot of its level,
// whatever the grouping, the chunking or the thread count.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "backend/cpu/override_common.h"
#include "backend/cpu/override_dots.h"
#include "backend/cpu/override_kernels.h"
#include "quant/logit_order.h"
#include "quant/small_floats.h"

namespace tembrisol::v2 {
namespace {

// Weight rows dotted side by side, and token rows sharing each decoded
// weight block: 2 x 4 running sums fill half the AVX-512 registers.
constexpr int kWeightRows = 2;
constexpr int kTokenRows = 4;

// Output rows handed to the dots at a time inside a chunk, so the logits of
// one batch stay on the stack.
constexpr int kHeadBatch = 64;

// The kernels address Q8_0 values element by element over the whole matrix
// (row r starts at value r x n). Rows of whole 32-value blocks start on a
// block; any other width has rows that begin inside a block, which only the
// element-wise form below reads right.
inline bool block_aligned(int n) { return n % kQ8BlockValues == 0; }

float element_value(const std::uint8_t* packed, std::int64_t index) {
  const std::uint8_t* block = packed + (index / kQ8BlockValues) * kQ8BlockBytes;
  std::uint16_t bits;
  std::memcpy(&bits, block, 2);
  return qwen_half_value(bits) * static_cast<float>(static_cast<std::int8_t>(block[2 + index % kQ8BlockValues]));
}

// Rows whose width is not whole blocks: value by value, in order.
float element_dot(const std::uint8_t* packed, std::int64_t row, const float* x, int n) {
  const std::int64_t start = row * n;
  float sum = 0.0f;
  for (int i = 0; i < n; ++i) sum += element_value(packed, start + i) * x[i];
  return sum;
}

// dots[(r - begin) * tokens + t] for weight rows [begin, end) and token rows
// 0 .. tokens - 1 at x + t x n.
void q8_rows_by_tokens(const std::uint8_t* packed, const float* x, int n, int tokens, std::int64_t begin,
                       std::int64_t end, float* dots) {
  if (!block_aligned(n)) {
    for (std::int64_t r = begin; r < end; ++r)
      for (int t = 0; t < tokens; ++t)
        dots[(r - begin) * tokens + t] = element_dot(packed, r, x + static_cast<std::int64_t>(t) * n, n);
    return;
  }
  const int blocks = n / kQ8BlockValues;
  const std::int64_t row_bytes = static_cast<std::int64_t>(blocks) * kQ8BlockBytes;
  for (std::int64_t r = begin; r < end; r += kWeightRows) {
    const int row_count = static_cast<int>(std::min<std::int64_t>(kWeightRows, end - r));
    const std::uint8_t* rows[kWeightRows];
    for (int k = 0; k < row_count; ++k) rows[k] = packed + (r + k) * row_bytes;
    for (int t = 0; t < tokens; t += kTokenRows) {
      const int token_count = std::min(kTokenRows, tokens - t);
      const float* vectors[kTokenRows];
      for (int k = 0; k < token_count; ++k) vectors[k] = x + static_cast<std::int64_t>(t + k) * n;
      float out[kWeightRows * kTokenRows];
      q8_dot_block(rows, row_count, vectors, token_count, blocks, out);
      for (int i = 0; i < row_count; ++i)
        for (int k = 0; k < token_count; ++k) dots[(r - begin + i) * tokens + t + k] = out[i * token_count + k];
    }
  }
}

// The two- and three-row products: output k x m + r for token row k.
void q8_tokens_product(void** args, int tokens) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* vectors = launch_arg<const float*>(args, 1);
  auto* outputs = launch_arg<float*>(args, 2);
  const int n = launch_arg<int>(args, 3);
  const int m = launch_arg<int>(args, 4);
  if (n <= 0 || m <= 0) return;
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    float dots[kHeadBatch * 3];
    for (std::int64_t r = begin; r < end; r += kHeadBatch) {
      const std::int64_t stop = std::min<std::int64_t>(r + kHeadBatch, end);
      q8_rows_by_tokens(packed, vectors, n, tokens, r, stop, dots);
      for (std::int64_t k = r; k < stop; ++k)
        for (int t = 0; t < tokens; ++t) outputs[static_cast<std::int64_t>(t) * m + k] = dots[(k - r) * tokens + t];
    }
  });
}

// One channel's window advanced by one input, as the corpus's convolution
// advances it: shift left, append, SiLU of the taps' sum in ascending order.
inline float conv_advance(const float* taps, float* window, float input, int kernel_size) {
  for (int i = 0; i + 1 < kernel_size; ++i) window[i] = window[i + 1];
  window[kernel_size - 1] = input;
  float value = 0.0f;
  for (int i = 0; i < kernel_size; ++i) value += window[i] * taps[i];
  return value / (1.0f + std::exp(-value));
}

void delta_conv_tokens(void** args, int widest) {
  const auto* mixed = launch_arg<const float*>(args, 0);
  const auto* weights = launch_arg<const float*>(args, 1);
  auto* state = launch_arg<float*>(args, 2);
  auto* output = launch_arg<float*>(args, 3);
  const int tokens = launch_arg<int>(args, 4);
  const int channels = launch_arg<int>(args, 5);
  const int kernel_size = launch_arg<int>(args, 6);
  if (channels <= 0 || kernel_size < 1 || kernel_size > widest) return;
  // A run of channels token by token: each token's inputs and outputs are
  // one contiguous piece, where a channel at a time would stride through the
  // whole chunk; every channel's arithmetic keeps its order.
  for_each_chunk(channels, [&](std::int64_t begin, std::int64_t end) {
    for (int t = 0; t < tokens; ++t) {
      const std::int64_t row = static_cast<std::int64_t>(t) * channels;
      for (std::int64_t c = begin; c < end; ++c) {
        const std::int64_t base = c * kernel_size;
        output[row + c] = conv_advance(weights + base, state + base, mixed[row + c], kernel_size);
      }
    }
  }, worth_the_pool(static_cast<std::int64_t>(channels) * std::max(tokens, 1) * kernel_size));
}

}  // namespace

// Every token row's winner folds into its own caller-zeroed word: the larger
// of the word and the best (logit, lower row) of the launch.
void native_qwen_q8_lm_head_argmax_rows(const LaunchGeometry*, void** args) {
  const auto* packed = launch_arg<const std::uint8_t*>(args, 0);
  const auto* vectors = launch_arg<const float*>(args, 1);
  auto* winners = launch_arg<unsigned long long*>(args, 2);
  const int n = launch_arg<int>(args, 3);
  const int m = launch_arg<int>(args, 4);
  const int tokens = launch_arg<int>(args, 5);
  if (n <= 0 || m <= 0 || tokens <= 0) return;
  std::vector<std::uint64_t> best(static_cast<std::size_t>(tokens), 0);
  std::mutex fold;
  for_each_chunk(m, [&](std::int64_t begin, std::int64_t end) {
    std::vector<std::uint64_t> local(static_cast<std::size_t>(tokens), 0);
    std::vector<float> logits(static_cast<std::size_t>(kHeadBatch) * tokens);
    for (std::int64_t r = begin; r < end; r += kHeadBatch) {
      const std::int64_t stop = std::min<std::int64_t>(r + kHeadBatch, end);
      q8_rows_by_tokens(packed, vectors, n, tokens, r, stop, logits.data());
      for (std::int64_t k = r; k < stop; ++k) {
        for (int t = 0; t < tokens; ++t) {
          const std::uint64_t word = argmax_winner(logits[static_cast<std::size_t>((k - r) * tokens + t)],
                                                   static_cast<std::uint32_t>(k));
          local[static_cast<std::size_t>(t)] = std::max(local[static_cast<std::size_t>(t)], word);
        }
      }
    }
    const std::lock_guard<std::mutex> hold(fold);
    for (int t = 0; t < tokens; ++t)
      best[static_cast<std::size_t>(t)] = std::max(best[static_cast<std::size_t>(t)], local[static_cast<std::size_t>(t)]);
  });
  for (int t = 0; t < tokens; ++t) winners[t] = std::max<unsigned long long>(winners[t], best[static_cast<std::size_t>(t)]);
}

void native_q8_matvec_transposed_pair(const LaunchGeometry*, void** args) { q8_tokens_product(args, 2); }
void native_q8_matvec_transposed_triple(const LaunchGeometry*, void** args) { q8_tokens_product(args, 3); }

// Window and taps of up to eight entries (wider kernels are left to the
// sequence form, as in the corpus); the sequence form takes any width.
void native_delta_conv_chunk(const LaunchGeometry*, void** args) { delta_conv_tokens(args, 8); }
void native_delta_conv_sequence(const LaunchGeometry*, void** args) { delta_conv_tokens(args, 1 << 30); }

}  // namespace tembrisol::v2
