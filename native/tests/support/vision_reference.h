// A plain host reference of the vision tower that the library's encoder is
// held against: doubles throughout, straight loops, weights decoded by the
// host element reader (so a BF16 or quantized projector gives exactly the
// values its kernels multiply with).
#pragma once

#include <cstdint>
#include <vector>

#include "model/model.h"

namespace tembrisol::test {

// tokens x levels x projection_dim floats for an image whose sides are
// multiples of the merge unit, tokens in row-major order of the merged grid;
// in each token the final merger's output, then one slice per deepstack
// block in block order.
std::vector<float> reference_encode(const TembrisolV2Model& projector, const float* pixels, uint32_t width,
                                    uint32_t height);

}  // namespace tembrisol::test
