// The static weights: which tensors live in the device arena, the type each
// is computed with (re-quantized to Q8_0 or widened to f32 where no kernel
// reads the stored type), the arena's size, and the upload. On the CPU
// backend a tensor that needs no conversion is used in place from the file
// mapping.
#pragma once

#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// Prepare step: the static set, the type overrides, the conversions' byte
// deltas on static_bytes and the arena bytes. Throws the conversion refusals.
void plan_static_tensors(NativeRuntime& rt);

// After the arena is allocated: points device_tensors at the mapping or at
// the arena and uploads (converting where an override says so).
void upload_static_tensors(NativeRuntime& rt);

}  // namespace tembrisol::v2
