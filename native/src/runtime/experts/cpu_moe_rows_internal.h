// The choices behind one cpu_moe_rows call, exposed so that tests can hold
// each path against the others on the same data.
#pragma once

#include <cstdint>

#include "runtime/experts/cpu_moe_rows.h"
#include "runtime/experts/expert_slices.h"

namespace tembrisol::v2 {

// Integer row-tile paths of the stages (AVX-512 VNNI only).
enum class RowTileMode : uint8_t { None, RowsI16, RowsQ8 };

struct CpuMoeRowsChoice {
  bool direct_quant = false;  // row dots on the weights as stored, in groups
  bool wide_groups = false;   // groups of 8 (direct quant with AVX-512)
  bool iq1s_q8 = false;       // IQ1_S / IQ3_S rows against Q8_K input blocks
  bool paired = false;        // gate and up rows in one pair dot
  RowTileMode tiles = RowTileMode::None;
  bool rows_q8_down = false;  // the down stage of RowsQ8 in integers too
  // Q8_0 and K-quant experts on the prompt products' VNNI panels over 8-bit
  // activations (each expert's weights repacked once for all its rows).
  bool panels = false;
};

// The rules of cpu_moe_rows for the runtime, the layer's tensors and a
// feature word.
CpuMoeRowsChoice choose_cpu_moe_rows(const NativeRuntime& rt, const RoutedExpertTensors& x, uint32_t features);

// cpu_moe_rows with the choices given (their preconditions are the
// caller's). `imatrix` plan: the layer's plan for importance tracking, or
// null.
void run_cpu_moe_rows(NativeRuntime& rt, const LayerPlan* plan, const RoutedExpertTensors& tensors, const int32_t* ids,
                      const float* weights, int32_t rows, int32_t top_k, const float* x, float* hidden, float* partial,
                      float* out, const CpuMoeRowsChoice& choice);

}  // namespace tembrisol::v2
