// DeepSeek4 device exports: a runtime's own GPU workspace, a workspace lent
// by another runtime, the device context on another host thread, and the
// device matvec check of one tensor.
#include "capi/guard.h"
#include "deepseek4/gpu_workspace.h"
#include "deepseek4/matvec_check.h"
#include "deepseek4/runtime.h"
#include "tembrisol.h"

using tembrisol::v2::capi_guard;

TEMBRISOL_API int tembrisol_v2_deepseek4_runtime_gpu(Deepseek4Runtime* runtime, int device) {
  return capi_guard([&] {
    tembrisol::v2::enable_deepseek4_gpu(runtime, device);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_runtime_gpu_share(Deepseek4Runtime* runtime, const Deepseek4Runtime* owner) {
  return capi_guard([&] {
    tembrisol::v2::share_deepseek4_gpu_workspace(runtime, owner);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_runtime_gpu_attach(const Deepseek4Runtime* runtime) {
  return capi_guard([&] {
    tembrisol::v2::attach_deepseek4_gpu(runtime);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_v2_deepseek4_gpu_matvec_check(const TembrisolV2Model* model, const char* tensor_name, const float* input, int columns, int rows, float* device_output, float* host_output, int device, int repeats, double* seconds) {
  return capi_guard([&] {
    tembrisol::v2::check_deepseek4_gpu_matvec(model, tensor_name, input, columns, rows, device_output, host_output,
                                              device, repeats, seconds);
    return 0;
  });
}
