// Preparation of a created runtime (the body of
// tembrisol_v2_qwen_runtime_prepare).
#pragma once

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Compiles the kernels, plans and allocates device memory, places and
// uploads the weights and sizes the expert cache. A prepared runtime returns
// at once. From its events on, a failure releases the runtime before the
// error text leaves.
void prepare_native_runtime(NativeRuntime* runtime);

}  // namespace tembrisol::v2
