// The mixture of experts of a Bailing layer on the host: the grouped sigmoid
// router, the routed SwiGLU experts (each tensor decoded with its own type)
// and the shared expert, for one token or a block of rows. Inputs are rows
// already normalised by ffn_norm.
#pragma once

#include <cstdint>

#include "bailing/records.h"

namespace tembrisol::v2 {

// Writes the whole block output (routed sum plus shared expert) of one row.
void bailing_moe_token_host(const float* x, const BailingLayer& layer, const BailingGeometry& g, float* out);

// The same for `count` rows; each chosen expert's weights are read once for
// all rows routed to it.
void bailing_moe_rows_host(const float* x, uint64_t count, const BailingLayer& layer, const BailingGeometry& g,
                           float* out);

// Whether the layer has a shared expert (all three views and a width).
bool bailing_has_shared_expert(const BailingLayer& layer, const BailingGeometry& g) noexcept;

}  // namespace tembrisol::v2
