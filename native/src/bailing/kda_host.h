// KDA linear attention of a Bailing layer on the host: short causal
// convolutions of the query, key and value projections, the gated delta-rule
// recurrence over the slot's state, and the gated per-head norm. Inputs are
// rows already normalised by attn_norm.
#pragma once

#include <cstdint>

#include "bailing/records.h"

namespace tembrisol::v2 {

// Caller-owned buffers for the raw projections of a block's rows: query, key,
// value and decay-gate input (rows x heads x kda_head_dim each) and beta
// logits (rows x heads). The MTP verification keeps them to replay a prefix.
struct BailingKdaCapture {
  float* query = nullptr;
  float* key = nullptr;
  float* value = nullptr;
  float* decay_input = nullptr;
  float* beta_logits = nullptr;
};

void bailing_kda_token_host(const float* x, const BailingLayer& layer, const BailingGeometry& g,
                            BailingLayerCache& cache, float* out);

// The block form: batched projections (copied into the capture when given),
// row-ordered convolutions, one recurrence, gated norms, batched output.
void bailing_kda_rows_host(const float* x, uint64_t rows, const BailingLayer& layer, const BailingGeometry& g,
                           BailingLayerCache& cache, float* out, const BailingKdaCapture* capture);

// Convolutions and recurrence of `rows` captured raw rows (no projection),
// advancing the cache's windows and state; the outputs are dropped.
void bailing_kda_replay_host(const float* query, const float* key, const float* value, const float* decay_input,
                             const float* beta_logits, uint64_t rows, const BailingLayer& layer,
                             const BailingGeometry& g, BailingLayerCache& cache);

}  // namespace tembrisol::v2
