// Which type and size a tensor has on the device, whether the CPU backend
// may use it in place from the file mapping, and which kernels serve a
// weight type in the embedding and routed-expert roles.
#pragma once

#include <cstdint>
#include <string>

#include "quant/weight_type_kernels.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// The override when the tensor has one, else its stored type.
int32_t effective_tensor_type(const NativeRuntime& rt, int64_t index);
// Converted bytes: Q8_0 (elements / 32 x 34) or f32 (elements x 4) when an
// override differs from the stored type, else the stored size.
uint64_t effective_tensor_bytes(const NativeRuntime& rt, int64_t index);
// The mapped address the CPU backend may compute from in place, or null (a
// GPU backend, TEMBRISOL_CPU_NO_ALIAS=1, a conversion, or an address that is
// not 16-byte aligned).
const void* mapped_tensor_alias(const NativeRuntime& rt, int64_t index);

// "native Qwen embedding table type is unsupported: <type>" when the type has
// no embedding kernel.
const char* embedding_kernel_name(int32_t type, bool rows);
const WeightTypeKernels* find_weight_type_row(int32_t type);
// Q8_0, Q4_K, Q5_K, Q6_K, NVFP4 and every type with a routed prefix.
bool type_has_routed_expert_kernel(int32_t type);
// Every mixture-of-experts layer's experts can run on the device.
bool routed_experts_have_gpu_kernels(const NativeRuntime& rt);
// Some mixture-of-experts layer's gate, up or down stack has a type whose
// routed kernels carry a prefix (Q4_0, Q2_K, the IQ types, Q2_0).
bool experts_use_prefixed_routed_kernels(const NativeRuntime& rt);
// Q8_0, Q4_K, Q5_K and Q6_K have value-expert kernels.
bool type_has_value_expert_kernel(int32_t type);
// At least half of the mixture-of-experts layers have routed MMQ kernels for
// their gate, up and down stacks, on a device with tensor cores.
bool routed_mmq_usable(const NativeRuntime& rt);
// The routed down projection accumulating into output rows; throws the
// routed-expert type text for a type without one.
std::string grouped_accumulate_rows_kernel(int32_t type);
// Bytes of one of the `experts` equal slices of a stacked expert tensor:
// its rows of whole blocks when the type has a row rule (the record's size
// also counts the alignment padding before the next tensor), else size /
// experts.
uint64_t expert_slice_bytes(const TensorRecord& tensor, uint64_t experts);
// 1.0 for index -1, else the expert's f32 entry of a per-expert scale tensor.
float expert_scale(const NativeRuntime& rt, int64_t scale_index, uint32_t expert);
// The per-type matrix-vector operator export of Q8_0, the K-quants and the
// IQ types but IQ4_NL (tembrisol_gpu_<name>_matvec_transposed): its status,
// or kNoMatvecExport for another type (nothing launched).
inline constexpr int kNoMatvecExport = -1000000;
int matvec_transposed_export(int32_t type, const void* weights, const float* x, float* y, int32_t columns,
                             int32_t rows, void* stream);
// y = W x for one vector on the device (W row-major, `rows` rows of
// `columns` values): F32, F16, Q4_0, BF16 and NVFP4 through their warp
// kernels, Q8_0, the K-quants and the IQ types through their matvec
// operator exports. The launch's status, or -1 for a type without one
// (nothing launched).
int gpu_matvec_by_type(int32_t type, const void* weights, const float* x, float* y, int32_t columns,
                       int32_t rows, void* stream);
// Position of the FFN input norm in the plan's tensors for the runtime's
// family and the layer's kind.
size_t layer_ffn_base(const NativeRuntime& rt, const LayerPlan& plan);

}  // namespace tembrisol::v2
