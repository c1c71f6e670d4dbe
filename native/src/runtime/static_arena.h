// The static weights: which tensors live in the device arena, the type each
// is computed with (re-quantized to Q8_0 or widened to f32 where no kernel
// reads the stored type), the arena's size, and the upload. On the CPU
// backend a tensor that needs no conversion is used in place from the file
// mapping.
#pragma once

#include "quant/ggml_types.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// How the kernels read a static tensor: as a matrix of the projections, as
// the token embedding table, or as the LM head.
enum class StaticUse : uint8_t { Matrix, Table, Head };

// The type prepare computes a static tensor stored as `type` with: Q8_0
// where no kernel of its use reads the stored type but the tensor converts
// (any Q2_0 or IQ4_NL tensor, an IQ1_M table or head, an NVFP4 head), else
// the stored type. Creation asks it to hold the tables and heads to the
// types that run.
GgmlType prepared_static_type(GgmlType type, StaticUse use);

// Whether a matrix-vector kernel of the decode reads the type: F32, F16,
// BF16, Q4_0, Q8_0, the K-quants, NVFP4 and the IQ types but IQ4_NL.
bool has_matvec_kernel(GgmlType type);

// Prepare step: the static set, the type overrides, the conversions' byte
// deltas on static_bytes and the arena bytes. Throws the conversion refusals.
void plan_static_tensors(NativeRuntime& rt);

// After the arena is allocated: points device_tensors at the mapping or at
// the arena and uploads (converting where an override says so).
void upload_static_tensors(NativeRuntime& rt);

}  // namespace tembrisol::v2
