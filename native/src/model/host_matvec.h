// Host matrix-vector products over a named weight tensor of an opened model,
// one output element per row dot; for checks and small host-side work.
#pragma once

#include <cstdint>

#include "model/model.h"

namespace tembrisol::v2 {

// y[i] = row i of the {cols, rows} tensor dotted with x.
void host_matvec(const TembrisolV2Model* model, const char* name, const float* x, int32_t cols,
                 float* y, int32_t rows);

// For group g and row j < rows: y[g * rows + j] = row g * rows + j dotted
// with x + g * cols.
void host_grouped_matvec(const TembrisolV2Model* model, const char* name, const float* x,
                         int32_t cols, float* y, int32_t rows, int32_t groups);

// y = expert's {cols, rows} slice of a {cols, rows, experts} tensor times x.
void host_expert_matvec(const TembrisolV2Model* model, const char* name, int32_t expert,
                        const float* x, int32_t cols, float* y, int32_t rows);

}  // namespace tembrisol::v2
