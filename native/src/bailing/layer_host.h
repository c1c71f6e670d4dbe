// One Bailing layer on the host: a pre-norm residual block of RMS norm, token
// mixer (latent attention or KDA), residual add, RMS norm, feed-forward
// (mixture of experts or dense SwiGLU) and residual add, for one token or a
// block of rows. The output may be the input buffer: inputs are read before
// any output is written.
#pragma once

#include <cstdint>

#include "bailing/kda_host.h"
#include "bailing/records.h"

namespace tembrisol::v2 {

void bailing_layer_token_host(const float* x, const BailingLayer& layer, const BailingGeometry& g, uint64_t p,
                              BailingLayerCache& cache, float* out);

// Rows at positions first, first + 1, ...; one row without a capture is the
// token form. The capture is filled on KDA layers only.
void bailing_layer_rows_host(const float* x, uint64_t rows, const BailingLayer& layer, const BailingGeometry& g,
                             uint64_t first, BailingLayerCache& cache, float* out,
                             const BailingKdaCapture* capture);

}  // namespace tembrisol::v2
