// Latent attention (MLA) of a Bailing layer on the host: one token, or a
// block of rows in order, over the slot's cached latents and rope keys.
// Inputs are rows already normalised by attn_norm.
#pragma once

#include <cstdint>

#include "bailing/records.h"

namespace tembrisol::v2 {

// The token at position p: writes latents[p] and rope_keys[p], sets length to
// p + 1 (cutting back a longer cache) and attends positions 0 .. p.
void bailing_mla_token_host(const float* x, const BailingLayer& layer, const BailingGeometry& g, uint64_t p,
                            BailingLayerCache& cache, float* out);

// Rows at positions first, first + 1, ...: batched projections, then row by
// row as the token form, then the batched output projection.
void bailing_mla_rows_host(const float* x, uint64_t rows, const BailingLayer& layer, const BailingGeometry& g,
                           uint64_t first, BailingLayerCache& cache, float* out);

}  // namespace tembrisol::v2
