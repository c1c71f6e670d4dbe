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

// The host product alone (used by the device seams' callers and the tests).
void deepseek4_host_matvec(const Deepseek4Runtime& rt, int64_t tensor, const float* input, uint32_t columns,
                           float* output, int rows);

}  // namespace tembrisol::v2
