// The launch bodies of the single-token products on one f32 activation
// vector through the host's row dots, shared by every weight type that has
// them: a matrix-vector launch (weights, vector, output, input_size,
// output_size) and a greedy LM-head launch (weights, vector, winner word,
// input_size, output_size). Rows of whole 256-value super-blocks go through
// the row dots; any other width is read as the corpus reads it, one flat run
// of elements (row r from element r x n), value by value.
#pragma once

#include <cstdint>

#include "quant/ggml_types.h"

namespace tembrisol::v2 {

using ValueFn = float (*)(const void*, std::uint64_t) noexcept;

struct FloatType {
  GgmlType type;
  ValueFn value;  // element reader over the flat run
};

void float_matvec(const FloatType& t, void** args);
void float_lm_head(const FloatType& t, void** args);

}  // namespace tembrisol::v2
