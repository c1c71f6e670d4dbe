// Products of DeepSeek4 weight matrices with float vectors: one tensor, a
// batch of tensors sharing their input, and one expert's rows of a stacked
// expert tensor. Each runs on the device when the runtime holds the tensor
// there, and on the host row dots (quant/row_kernels.h) otherwise.
#pragma once

#include <cstdint>

#include "deepseek4/parallel_rows.h"
#include "deepseek4/runtime.h"

namespace tembrisol::v2 {

// output[i] = row i of the tensor . input (columns values), i < rows. On the
// host: products under 65,536 weights on the calling thread, larger ones
// over a team of the worker pool by rows (so the bits do not depend on the
// team).
void deepseek4_device_matvec(Deepseek4Runtime& rt, int64_t tensor, const float* input, uint32_t columns,
                             float* output, int rows);

// Every item multiplies the same input; true when the batch ran on the
// device, false when each item went through deepseek4_device_matvec.
bool deepseek4_batched_device_matvec(Deepseek4Runtime& rt, const Deepseek4BatchItem* items, uint64_t count,
                                     const float* input, uint32_t columns);

// output[i] = row expert x rows + i of a stacked expert tensor . input, over
// a team of the worker pool.
void deepseek4_expert_rows(const Deepseek4Runtime& rt, int64_t tensor, uint32_t expert, const float* input,
                           uint32_t columns, float* output, uint32_t rows);

// Rows [base, base + rows) of a matrix against one input, as quarter items:
// item g (g < deepseek4_quarter_items(rows)) reads rows g, g + q, g + 2q and
// g + 3q of the range (those below `rows`; q = the item count) in one pass,
// so a thread streams four regions of the matrix at once, and writes
// output[i] for each row base + i it read. Each row's bits are its own
// weight_row_dot's.
uint64_t deepseek4_quarter_items(uint64_t rows);
void deepseek4_quarter_dot(const uint8_t* data, GgmlType type, const float* input, uint32_t columns, uint64_t base,
                           uint64_t rows, uint64_t item, float* output);

// The host product alone (used by the device seams' callers and the tests).
void deepseek4_host_matvec(const Deepseek4Runtime& rt, int64_t tensor, const float* input, uint32_t columns,
                           float* output, int rows);

}  // namespace tembrisol::v2
