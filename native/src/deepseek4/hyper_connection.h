// DeepSeek4 hyper-connections: the residual stream is carried as `copies`
// parallel rows of `dim` floats (copy i at i x dim). Around every sublayer
// pre weights collapse the copies into its input, post weights and a
// Sinkhorn-normalised copies x copies matrix fold its output back in; the
// output head collapses the copies once more before the final norm.
#pragma once

#include <cstdint>

namespace tembrisol::v2 {

// fn: (copies x (copies + 2)) rows of copies x dim; scale: 3 floats; base:
// copies x (copies + 2) floats. Writes pre and post (copies floats each),
// comb (copies x copies, comb[a][b] at a x copies + b) and, when given, the
// raw projections into mixes. The projection rows run on a team of the
// worker pool.
void deepseek4_hc_weights_host(const float* x, const float* fn, const float* scale,
                               const float* base, uint64_t dim, uint64_t copies,
                               uint32_t iterations, float norm_eps, float hc_eps, float* pre,
                               float* post, float* comb, float* mixes);

// One row softmax, then `iterations` column normalisations with row
// normalisations between them; eps is added after the softmax and inside
// every later denominator.
void sinkhorn_normalize_host(float* matrix, uint64_t n, uint32_t iterations, float eps);

// output (dim) = sum over copies of pre[i] x copy i.
void deepseek4_hc_collapse_host(const float* x, const float* pre, uint64_t dim, uint64_t copies,
                                float* output);

// output copy i = post[i] x layer_output + sum over j of comb[j][i] x copy j.
void deepseek4_hc_expand_host(const float* layer_output, const float* x, const float* post,
                              const float* comb, uint64_t dim, uint64_t copies, float* output);

// fn: copies rows of copies x dim; scale: 1 float; base: copies floats.
// weights[i] = sigmoid(fn_i . rmsnorm(x) x scale + base[i]) + offset, and
// output (dim) = the weighted sum of the un-normalised copies.
void deepseek4_head_host(const float* x, const float* fn, const float* scale, const float* base,
                         uint64_t dim, uint64_t copies, float norm_eps, float offset,
                         float* weights, float* output);

}  // namespace tembrisol::v2
