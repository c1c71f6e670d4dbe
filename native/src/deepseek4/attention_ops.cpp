/*
 * Host float kernels for DeepSeek4 attention. attend_row does softmax attention of one query over
 * shared key-value rows, with an optional sink logit and an optional byte mask.
 * deepseek4_attention_host and indexer_scores spread their rows or keys over
 * deepseek4_parallel_rows, and each index writes only its own output slot. The compressor side
 * gathers a block's state rows (optionally overlapped with the previous block) and softmax-pools
 * them column by column. deepseek4_visible_keys writes one byte per raw key and per compressed
 * block and counts the ones.
 */
#include "deepseek4/attention_ops.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "backend/cpu/override_vector.h"
#include "deepseek4/norm_rope.h"
#include "deepseek4/parallel_rows.h"
#include "quant/f32_dots.h"

namespace tembrisol::v2 {

namespace {

// Marks masked or empty scores; every softmax below maps it to a weight of exactly 0.
constexpr float kMinusInfinity = -std::numeric_limits<float>::infinity();

// The score row of the calling thread, kept between calls.
std::vector<float>& score_scratch(uint64_t keys) {
  // thread_local gives each worker thread its own score row, so parallel rows never share it. It
  // only grows, and only the first `keys` entries are used.
  thread_local std::vector<float> weights;
  if (weights.size() < keys) weights.resize(keys);
  return weights;
}

// Three passes: the scores and their maximum, then the exponentials and their sum, then the
// weighted sum of kv rows. The sink joins the maximum and the denominator but adds no value row,
// so it only takes probability away. With sink 0 and one key scoring 0, the denominator is 1 + 1 =
// 2, and out is 0.5 x that kv row.
void attend_row(const float* q, const float* kv, const float* sink, const uint8_t* mask,
                uint64_t dim, uint64_t keys, float scale, float* out) {
  float* weights = score_scratch(keys).data();
  // Starting the maximum at the sink keeps exp(sink - m) at or below 1, so no exponent overflows.
  float m = sink != nullptr ? *sink : kMinusInfinity;
  for (uint64_t j = 0; j < keys; ++j) {
    if (mask != nullptr && mask[j] == 0) {
      weights[j] = kMinusInfinity;
      continue;
    }
    const double dot = f32_dot_double(kv + j * dim, q, static_cast<int64_t>(dim));
    const float score = static_cast<float>(dot) * scale;
    weights[j] = score;
    if (score > m) m = score;
  }
  float denominator = sink != nullptr ? std::exp(*sink - m) : 0.0f;
  for (uint64_t j = 0; j < keys; ++j) {
    // The explicit test is needed because, when every key is masked and there is no sink, m is
    // -inf and exp(-inf - -inf) would give NaN rather than 0.
    weights[j] = weights[j] == kMinusInfinity ? 0.0f : std::exp(weights[j] - m);
    denominator += weights[j];
  }
  // The loop below adds into out, so it must start at zero.
  std::memset(out, 0, dim * sizeof(float));
  // Nothing visible and no sink: every weight is 0 and so is the sum; the
  // row stays zero instead of 0/0.
  if (denominator == 0.0f) return;
  for (uint64_t j = 0; j < keys; ++j) {
    const float p = weights[j] / denominator;
    // A zero weight adds nothing, so its kv row is not read.
    if (p == 0.0f) continue;
    accumulate_scaled(out, kv + j * dim, p, static_cast<int>(dim));
  }
}

}  // namespace

void deepseek4_attention_host(const float* query, const float* kv, const float* sinks,
                              const uint8_t* mask, uint64_t rows, uint64_t dim, uint64_t keys,
                              float scale, float* output) {
  // The kv rows and the mask are shared by every query row, and only the sink is per row (sinks +
  // r). 2 x keys x dim is the per-row work figure passed to the row splitter.
  deepseek4_parallel_rows(static_cast<int64_t>(rows), 2 * keys * dim, [&](int64_t r) {
    attend_row(query + r * dim, kv, sinks != nullptr ? sinks + r : nullptr, mask, dim, keys, scale,
               output + r * dim);
  });
}

// For each column i, computes the softmax over k of scores[k][i] and returns the weighted mean of
// values[k][i]. With scores 0 and 0 and values 2 and 4, the result is 3.
void deepseek4_compress_host(const float* values, const float* scores, uint64_t rows,
                             uint64_t width, float* output) {
  for (uint64_t i = 0; i < width; ++i) {
    if (rows == 0) {
      output[i] = 0.0f;
      continue;
    }
    float m = kMinusInfinity;
    for (uint64_t k = 0; k < rows; ++k) {
      const float s = scores[k * width + i];
      if (s > m) m = s;
    }
    float sum = 0.0f, total = 0.0f;
    for (uint64_t k = 0; k < rows; ++k) {
      // Subtracting the column maximum keeps every exponent at or below 0.
      const float e = std::exp(scores[k * width + i] - m);
      sum += e * values[k * width + i];
      total += e;
    }
    // If a column's scores are all -inf, every exponent is NaN, and because NaN > 0 is false the
    // column gets 0.
    output[i] = total > 0.0f ? sum / total : 0.0f;
  }
}

// The state is row-major with state_width floats per row, and block b owns state rows b x ratio to
// b x ratio + ratio - 1. Example: with ratio 4 and block 2, rows 8..11 are read.
uint64_t deepseek4_gather_block_host(const float* kv_state, const float* score_state,
                                     uint64_t state_width, uint64_t width, uint64_t ratio,
                                     uint64_t block, bool overlap, float* kv_out,
                                     float* score_out) {
  if (!overlap) {
    for (uint64_t i = 0; i < ratio; ++i) {
      const uint64_t row = (block * ratio + i) * state_width;
      std::memcpy(kv_out + i * width, kv_state + row, width * sizeof(float));
      std::memcpy(score_out + i * width, score_state + row, width * sizeof(float));
    }
    return ratio;
  }
  // Pre-fills both halves so that block 0, which has no previous block, keeps value 0 and score
  // -inf in its first ratio rows; the compress softmax then gives those rows weight 0.
  for (uint64_t i = 0; i < 2 * ratio * width; ++i) {
    kv_out[i] = 0.0f;
    score_out[i] = kMinusInfinity;
  }
  for (uint64_t i = 0; i < ratio; ++i) {
    if (block > 0) {
      // The first half comes from the previous block's rows, columns [0, width). For ratio 4 and
      // block 2, that is rows 4..7.
      const uint64_t previous = ((block - 1) * ratio + i) * state_width;
      std::memcpy(kv_out + i * width, kv_state + previous, width * sizeof(float));
      std::memcpy(score_out + i * width, score_state + previous, width * sizeof(float));
    }
    // The second half comes from this block's rows, columns [width, 2 x width).
    const uint64_t current = (block * ratio + i) * state_width + width;
    std::memcpy(kv_out + (ratio + i) * width, kv_state + current, width * sizeof(float));
    std::memcpy(score_out + (ratio + i) * width, score_state + current, width * sizeof(float));
  }
  return 2 * ratio;
}

uint64_t deepseek4_visible_keys(uint64_t position, uint64_t raw_keys, uint64_t blocks,
                                uint64_t ratio, uint64_t window, uint8_t* mask) {
  // The window keeps the last `window` positions up to and including `position`. With position 10
  // and window 4, first is 7 and raw keys 7..10 are visible. A window of 0, or a position still
  // inside the first window, starts at 0.
  const uint64_t first = window != 0 && position + 1 > window ? position - window + 1 : 0;
  uint64_t visible = 0;
  for (uint64_t i = 0; i < raw_keys; ++i) {
    mask[i] = first <= i && i <= position ? 1 : 0;
    visible += mask[i];
  }
  for (uint64_t j = 0; j < blocks; ++j) {
    // Block j is visible once its last raw position, ratio x (j + 1) - 1, is at or before the
    // query. With ratio 4 and position 10, blocks 0 and 1 are visible and block 2 is not. A ratio
    // of 0 hides every block.
    mask[raw_keys + j] = ratio != 0 && ratio * (j + 1) - 1 <= position ? 1 : 0;
    visible += mask[raw_keys + j];
  }
  return visible;
}

namespace {

// Overload resolution on the key pointer type picks the float or the half dot at compile time for
// each instantiation of indexer_scores.
inline double dot_with_key(const float* q, const float* key, uint64_t dim) {
  return f32_dot_double(q, key, static_cast<int64_t>(dim));
}
inline double dot_with_key(const float* q, const uint16_t* key, uint64_t dim) {
  return f32_half_dot_double(q, key, static_cast<int64_t>(dim));
}

// Queries hold `heads` rows of dim floats, and keys hold key_count rows. Each key t is scored by
// its own task, which writes only scores[t].
template <typename Key>
void indexer_scores(const float* queries, const Key* keys, const float* weights, uint64_t heads, uint64_t dim,
                    uint64_t key_count, float* scores) {
  deepseek4_parallel_rows(static_cast<int64_t>(key_count), heads * dim, [&](int64_t t) {
    const Key* key = keys + t * dim;
    double total = 0.0;
    for (uint64_t h = 0; h < heads; ++h) {
      const double d = dot_with_key(queries + h * dim, key, dim);
      // Negative dots are dropped before weighting. Dots 2 and -1 with weights 0.5 and 3 give 1.0.
      if (d > 0.0) total += static_cast<double>(weights[h]) * d;
    }
    scores[t] = static_cast<float>(total);
  });
}

}  // namespace

void deepseek4_indexer_scores_host(const float* queries, const float* keys, const float* weights,
                                   uint64_t heads, uint64_t dim, uint64_t key_count,
                                   float* scores) {
  indexer_scores(queries, keys, weights, heads, dim, key_count, scores);
}

void deepseek4_indexer_scores_halves(const float* queries, const uint16_t* keys, const float* weights,
                                     uint64_t heads, uint64_t dim, uint64_t key_count, float* scores) {
  indexer_scores(queries, keys, weights, heads, dim, key_count, scores);
}

}  // namespace tembrisol::v2
