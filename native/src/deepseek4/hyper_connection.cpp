/*
 * Computes the hyper-connection mixing weights and applies them on the host.
 * deepseek4_hc_weights_host RMS-norms all copies as one row, projects it onto copies x (copies +
 * 2) rows split across the worker pool, and turns the three slices into sigmoid pre weights,
 * doubled sigmoid post weights and a Sinkhorn-normalised comb matrix. Collapse and the head's
 * weighted sum both go through weighted_copies; expand adds a post-scaled layer output to the
 * comb-mixed copies. The weights and the head share the thread-local t_normed scratch, so a
 * pointer into it is only good until the next such call on that thread.
 */
#include "deepseek4/hyper_connection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "backend/cpu/override_vector.h"
#include "deepseek4/norm_rope.h"
#include "deepseek4/parallel_rows.h"
#include "quant/f32_dots.h"

namespace tembrisol::v2 {

namespace {

float sigmoid(float z) { return 1.0f / (std::exp(-z) + 1.0f); }

// Scratch of the calling thread, kept between calls (a layer's mixing runs
// twice a token).
std::vector<float>& scratch(std::vector<float>& v, uint64_t n) {
  // Only grows, never shrinks, so the vector may be longer than n and callers use just its first n
  // floats.
  if (v.size() < n) v.resize(n);
  return v;
}
thread_local std::vector<float> t_normed, t_mix;

// output = sum over copies i of weights[i] x copy i, each element's products
// added in copy order from zero.
void weighted_copies(const float* x, const float* weights, uint64_t dim, uint64_t copies, float* output) {
  // Zeroing is needed because accumulate_scaled adds into output rather than overwriting it.
  std::memset(output, 0, dim * sizeof(float));
  for (uint64_t i = 0; i < copies; ++i) accumulate_scaled(output, x + i * dim, weights[i], static_cast<int>(dim));
}

// Each column b is divided by eps plus its own sum, so an all-zero column does not divide by zero.
// For example, a column of 0.2 and 0.3 with eps 0 becomes 0.4 and 0.6.
void normalize_columns(float* matrix, uint64_t n, float eps) {
  for (uint64_t b = 0; b < n; ++b) {
    float d = eps;
    for (uint64_t a = 0; a < n; ++a) d += matrix[a * n + b];
    for (uint64_t a = 0; a < n; ++a) matrix[a * n + b] /= d;
  }
}

}  // namespace

void sinkhorn_normalize_host(float* matrix, uint64_t n, uint32_t iterations, float eps) {
  for (uint64_t a = 0; a < n; ++a) {
    float* row = matrix + a * n;
    // Subtracting the row maximum before exp keeps the softmax from overflowing without changing
    // its result.
    float m = row[0];
    for (uint64_t b = 1; b < n; ++b) {
      if (row[b] > m) m = row[b];
    }
    float s = 0.0f;
    for (uint64_t b = 0; b < n; ++b) {
      row[b] = std::exp(row[b] - m);
      s += row[b];
    }
    // Adding eps after the softmax keeps every entry above zero, so later denominators stay
    // positive.
    for (uint64_t b = 0; b < n; ++b) row[b] = row[b] / s + eps;
  }
  normalize_columns(matrix, n, eps);
  // t starts at 1 because the column pass above already counts as the first iteration, so
  // iterations 0 and 1 both give the softmax plus one column pass.
  for (uint32_t t = 1; t < iterations; ++t) {
    for (uint64_t a = 0; a < n; ++a) {
      float* row = matrix + a * n;
      float d = eps;
      for (uint64_t b = 0; b < n; ++b) d += row[b];
      for (uint64_t b = 0; b < n; ++b) row[b] /= d;
    }
    normalize_columns(matrix, n, eps);
  }
}

void deepseek4_hc_weights_host(const float* x, const float* fn, const float* scale,
                               const float* base, uint64_t dim, uint64_t copies,
                               uint32_t iterations, float norm_eps, float hc_eps, float* pre,
                               float* post, float* comb, float* mixes) {
  const uint64_t width = copies * dim;
  // Pre takes copies floats, post takes copies and comb takes copies x copies. For example, copies
  // 4 gives 4 + 4 + 16 = 24 = 4 x 6.
  const uint64_t outputs = copies * (copies + 2);
  float* normed = scratch(t_normed, width).data();
  rms_norm_host(x, width, norm_eps, normed);
  float* mix = scratch(t_mix, outputs).data();
  // Quarter items: rows g, g + q, g + 2q, g + 3q read side by side, each
  // row's sum that of its own dot.
  const uint64_t q = (outputs + 3) / 4;
  deepseek4_parallel_rows(static_cast<int64_t>(q), 4 * width, [&](int64_t g) {
    const float* rows[4];
    uint64_t index[4];
    int32_t count = 0;
    for (uint64_t o = static_cast<uint64_t>(g); o < outputs && count < 4; o += q) {
      index[count] = o;
      rows[count++] = fn + o * width;
    }
    double sums[4];
    // The dots are summed in double and rounded to float once, as each mix entry is stored.
    f32_rows_dot_double(rows, count, normed, static_cast<int64_t>(width), sums);
    for (int32_t j = 0; j < count; ++j) mix[index[j]] = static_cast<float>(sums[j]);
  });
  if (mixes != nullptr) std::memcpy(mixes, mix, outputs * sizeof(float));
  for (uint64_t i = 0; i < copies; ++i) {
    // Pre uses scale[0] and the first copies bases, post uses scale[1] and the next copies, comb
    // uses scale[2] and the rest. The factor 2 puts post in the range (0, 2).
    pre[i] = sigmoid(mix[i] * scale[0] + base[i]) + hc_eps;
  }
  for (uint64_t i = 0; i < copies; ++i) {
    post[i] = 2.0f * sigmoid(mix[copies + i] * scale[1] + base[copies + i]);
  }
  for (uint64_t k = 0; k < copies * copies; ++k) {
    comb[k] = mix[2 * copies + k] * scale[2] + base[2 * copies + k];
  }
  sinkhorn_normalize_host(comb, copies, iterations, hc_eps);
}

void deepseek4_hc_collapse_host(const float* x, const float* pre, uint64_t dim, uint64_t copies,
                                float* output) {
  weighted_copies(x, pre, dim, copies, output);
}

void deepseek4_hc_expand_host(const float* layer_output, const float* x, const float* post,
                              const float* comb, uint64_t dim, uint64_t copies, float* output) {
  for (uint64_t i = 0; i < copies; ++i) {
    float* out = output + i * dim;
    for (uint64_t d = 0; d < dim; ++d) out[d] = post[i] * layer_output[d];
    // comb[j][i] weights source copy j into output copy i, so it is column i of comb that feeds
    // copy i.
    for (uint64_t j = 0; j < copies; ++j) accumulate_scaled(out, x + j * dim, comb[j * copies + i], static_cast<int>(dim));
  }
}

void deepseek4_head_host(const float* x, const float* fn, const float* scale, const float* base,
                         uint64_t dim, uint64_t copies, float norm_eps, float offset,
                         float* weights, float* output) {
  const uint64_t width = copies * dim;
  float* normed = scratch(t_normed, width).data();
  rms_norm_host(x, width, norm_eps, normed);
  // Rows are dotted four at a time. For example, copies 6 gives one group of 4 and then one of 2.
  for (uint64_t i = 0; i < copies; i += 4) {
    const float* rows[4];
    double sums[4];
    const int32_t count = static_cast<int32_t>(std::min<uint64_t>(4, copies - i));
    for (int32_t j = 0; j < count; ++j) rows[j] = fn + (i + static_cast<uint64_t>(j)) * width;
    f32_rows_dot_double(rows, count, normed, static_cast<int64_t>(width), sums);
    for (int32_t j = 0; j < count; ++j) {
      const float z = static_cast<float>(sums[j]) * scale[0] + base[i + static_cast<uint64_t>(j)];
      weights[i + static_cast<uint64_t>(j)] = sigmoid(z) + offset;
    }
  }
  // The weights come from the normed copies, but the sum uses the raw x.
  weighted_copies(x, weights, dim, copies, output);
}

}  // namespace tembrisol::v2
