// One named weight tensor of a model through the DeepSeek4 device kernels
// next to the host row dots, for tests and timing.
#pragma once

#include "model/model.h"

namespace tembrisol::v2 {

// host_output[i] = row i . input on the host, device_output[i] the same on
// the device (the first expert's rows of a stacked expert tensor), for
// i < rows; with repeats > 0 the product is launched that many more times
// and *seconds (when given) gets their time. Throws the refusal texts; the
// host output is written whenever the arguments were accepted.
void check_deepseek4_gpu_matvec(const TembrisolV2Model* model, const char* name, const float* input, int columns,
                                int rows, float* device_output, float* host_output, int device, int repeats,
                                double* seconds);

}  // namespace tembrisol::v2
