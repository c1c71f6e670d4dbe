/*
 * Runs one Bailing layer on the host as a pre-norm residual block. The input rows are
 * RMS-normalised with attn_norm, mixed by latent attention or KDA according to layer.is_mla, and
 * added back to the input. feed_forward then normalises with ffn_norm, applies the experts or the
 * dense SwiGLU, and adds its own residual. The token form handles one row at position p; the rows
 * form handles a block starting at `first` and hands a single row without a capture to the token
 * form. Every stage writes into local vectors, so `out` is written only by the final residual sum.
 */
#include "bailing/layer_host.h"

#include <vector>

#include "bailing/mla_host.h"
#include "bailing/moe_host.h"
#include "bailing/profile.h"
#include "bailing/tembrisol_v2_bailing.h"
#include "bailing/weight_rows.h"

namespace tembrisol::v2 {

namespace {

// Dense SwiGLU over `rows` rows with intermediate width g.ffn_length; its gate and up clamp reuses
// routed_swiglu_limit.
void dense_ffn_rows(const float* m, uint64_t rows, const BailingLayer& layer, const BailingGeometry& g, float* f) {
  const uint64_t width = g.ffn_length;
  std::vector<float> gate(rows * width), up(rows * width), act(rows * width);
  // A single row computes gate and up as one product team; larger blocks run a batched row matmul
  // for each.
  if (rows == 1) {
    // One token: gate and up in one team.
    const BailingProduct products[2] = {bailing_product(layer.ffn_gate, m, g.hidden, width, gate.data()),
                                        bailing_product(layer.ffn_up, m, g.hidden, width, up.data())};
    bailing_products_host(products, 2);
  } else {
    bailing_matmul_rows_host(layer.ffn_gate, m, rows, g.hidden, width, gate.data());
    bailing_matmul_rows_host(layer.ffn_up, m, rows, g.hidden, width, up.data());
  }
  bailing_swiglu_host(gate.data(), up.data(), rows * width, layer.routed_swiglu_limit, act.data());
  bailing_matmul_rows_host(layer.ffn_down, act.data(), rows, width, g.hidden, f);
}

void norm_rows(const float* x, uint64_t rows, const float* gain, const BailingGeometry& g, float* out) {
  BailingProfileTimer timer(BailingBucket::Norms);
  for (uint64_t t = 0; t < rows; ++t) bailing_rms_norm_host(x + t * g.hidden, gain, g.hidden, g.rms_epsilon, out + t * g.hidden);
}

// The token form routes with the one-token MoE, the block form (also for a
// single captured row) with the rows MoE.
void feed_forward(const float* h, uint64_t rows, bool block, const BailingLayer& layer, const BailingGeometry& g,
                  float* out) {
  std::vector<float> m(rows * g.hidden), f(rows * g.hidden);
  norm_rows(h, rows, layer.ffn_norm, g, m.data());
  if (layer.has_experts) {
    BailingProfileTimer timer(BailingBucket::MoeTotal);
    if (!block) {
      bailing_moe_token_host(m.data(), layer, g, f.data());
    } else {
      bailing_moe_rows_host(m.data(), rows, layer, g, f.data());
    }
  } else {
    BailingProfileTimer timer(BailingBucket::DenseFfn);
    dense_ffn_rows(m.data(), rows, layer, g, f.data());
  }
  // The second residual adds the feed-forward output to h, the post-attention sum, not to the
  // layer's original input.
  for (uint64_t i = 0; i < rows * g.hidden; ++i) out[i] = f[i] + h[i];
}

}  // namespace

void bailing_layer_token_host(const float* x, const BailingLayer& layer, const BailingGeometry& g, uint64_t p,
                              BailingLayerCache& cache, float* out) {
  bailing_profile_count(0, 1);
  std::vector<float> n(g.hidden), a(g.hidden), h(g.hidden);
  norm_rows(x, 1, layer.attn_norm, g, n.data());
  if (layer.is_mla) {
    BailingProfileTimer timer(BailingBucket::MlaSequential);
    bailing_mla_token_host(n.data(), layer, g, p, cache, a.data());
  } else {
    BailingProfileTimer timer(BailingBucket::KdaSequential);
    bailing_kda_token_host(n.data(), layer, g, cache, a.data());
  }
  for (uint64_t i = 0; i < g.hidden; ++i) h[i] = a[i] + x[i];
  feed_forward(h.data(), 1, false, layer, g, out);
}

void bailing_layer_rows_host(const float* x, uint64_t rows, const BailingLayer& layer, const BailingGeometry& g,
                             uint64_t first, BailingLayerCache& cache, float* out,
                             const BailingKdaCapture* capture) {
  // The block path runs even for one row when a capture is given, so that the KDA projections are
  // recorded; otherwise one row uses the one-token mixer and the one-token MoE.
  if (rows == 1 && capture == nullptr) return bailing_layer_token_host(x, layer, g, first, cache, out);
  bailing_profile_count(0, rows);
  const uint64_t n = rows * g.hidden;
  std::vector<float> normed(n), a(n), h(n);
  norm_rows(x, rows, layer.attn_norm, g, normed.data());
  if (layer.is_mla) {
    bailing_mla_rows_host(normed.data(), rows, layer, g, first, cache, a.data());
  } else {
    bailing_kda_rows_host(normed.data(), rows, layer, g, cache, a.data(), capture);
  }
  // First residual: attention output plus the un-normalised input rows.
  for (uint64_t i = 0; i < n; ++i) h[i] = x[i] + a[i];
  feed_forward(h.data(), rows, true, layer, g, out);
}

}  // namespace tembrisol::v2
