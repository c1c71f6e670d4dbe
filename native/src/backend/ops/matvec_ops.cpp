// Every export validates, picks its kernel, copies its arguments into one
// argument array in the kernel's parameter order and launches. Nothing here
// synchronises: GPU launches are queued on the caller's stream.
#include "backend/ops/matvec_ops.h"

#include "backend/cpu/cpu_launch.h"
#include "backend/gpu/gpu_device.h"
#include "backend/ops/op_launch.h"

namespace tembrisol::v2 {
namespace {

// Only null pointers and non-positive sizes are checked here; format-specific limits are left to
// each export.
bool matvec_arguments_valid(const void* packed, const float* vector, const float* output, int input_size,
                            int output_size) {
  return packed && vector && output && input_size > 0 && output_size > 0;
}

// (packed, vector, output, input_size, output_size), the common argument list.
int launch_matvec(KernelHandle handle, uint64_t grid_x, const void* packed, const float* vector,
                  float* output, int input_size, int output_size, void* stream) {
  // The kernel receives the addresses of these parameters, which stay alive until launch_operator
  // returns.
  void* args[] = {&packed, &vector, &output, &input_size, &output_size};
  return launch_operator(handle, grid_x, 1, stream, args);
}

bool grouped_arguments_valid(const void* a, const void* b, const void* c, const void* d, int input_size,
                             int output_size, int experts) {
  return a && b && c && d && input_size > 0 && output_size > 0 && experts > 0;
}

// The grouped accumulate launch of the K-quant, Q8_0 and NVFP4 kernels:
// output[row] += the route-weighted sum over the experts.
int launch_grouped_accumulate(KernelHandle handle, uint64_t grid_x, const unsigned long long* down,
                              const float* activated, float* output, const float* routing_weights,
                              int input_size, int output_size, int experts, void* stream) {
  // An unbound kernel is refused before the arguments are checked.
  if (handle == 0) return -1;
  if (!grouped_arguments_valid(down, activated, output, routing_weights, input_size, output_size, experts))
    return -1;
  void* args[] = {&down, &activated, &output, &routing_weights, &input_size, &output_size, &experts};
  return launch_operator(handle, grid_x, 1, stream, args);
}

// The PlanarQ4 exports need their GPU context current before launching; a
// CPU handle needs none.
bool planar_context_ready(KernelHandle handle) {
  // CPU handles run in-process and need no driver context.
  if (is_cpu_kernel_handle(handle)) return true;
  return cuda_context_exists();
}

}  // namespace

int matvec_transposed_dispatch(const char* warp_name, const char* plain_name, const void* packed,
                               const float* vector, float* output, int input_size, int output_size,
                               void* stream) {
  if (!matvec_arguments_valid(packed, vector, output, input_size, output_size)) return -1;
  KernelHandle handle = 0;
  // The warp variant is preferred. When it is found, the grid uses warp_row_blocks; otherwise it
  // uses one block per output row.
  bool warp = kernel_map_find(warp_name, &handle);
  if (!warp && !kernel_map_find(plain_name, &handle)) return -1;
  // An entry can be present in the map yet bound to handle 0, and that is refused too.
  if (handle == 0) return -1;
  const uint64_t grid = warp ? warp_row_blocks(output_size) : static_cast<uint64_t>(output_size);
  return launch_matvec(handle, grid, packed, vector, output, input_size, output_size, stream);
}

int q8_matvec_transposed(const void* packed, const float* vector, float* output, int input_size,
                         int output_size, void* stream) {
  if (!matvec_arguments_valid(packed, vector, output, input_size, output_size)) return -1;
  // Only the warp form exists here, so the grid is always warp_row_blocks.
  const KernelHandle handle = required_kernel(RequiredKernel::Q8MatvecTransposedWarp);
  if (handle == 0) return -1;
  return launch_matvec(handle, warp_row_blocks(output_size), packed, vector, output, input_size, output_size,
                       stream);
}

int bf16_matvec_transposed(const void* weights, const float* vector, float* output, int input_size,
                           int output_size, void* stream) {
  if (!matvec_arguments_valid(weights, vector, output, input_size, output_size)) return -1;
  const KernelHandle handle = required_kernel(RequiredKernel::Bf16Matvec);
  if (handle == 0) return -1;
  // bf16_matvec counts in rows (outputs) and columns (inputs).
  int rows = output_size;
  int columns = input_size;
  void* args[] = {&weights, &vector, &output, &rows, &columns};
  return launch_operator(handle, static_cast<uint64_t>(output_size), 1, stream, args);
}

int q4k_matvec_subblock(const void* packed, const float* vector, float* output, int input_size,
                        int output_size, void* stream) {
  // input_size must be a multiple of 32; for example, 4,096 passes and 4,100 is refused.
  if (!matvec_arguments_valid(packed, vector, output, input_size, output_size) || input_size % 32 != 0)
    return -1;
  // This kernel is looked up by name rather than through a required slot.
  const KernelHandle handle = find_kernel("bailing_q4k_matvec");
  if (handle == 0) return -1;
  return launch_matvec(handle, static_cast<uint64_t>(output_size), packed, vector, output, input_size,
                       output_size, stream);
}

int grouped_accumulate(GroupedAccumulateType type, const unsigned long long* down, const float* activated,
                       float* output, const float* routing_weights, int input_size, int output_size,
                       int experts, void* stream) {
  // The slot starts at Q8 and the switch names all four types, so every value maps to its own
  // kernel.
  RequiredKernel slot = RequiredKernel::Q8GroupedAccumulate;
  switch (type) {
    case GroupedAccumulateType::Q4K: slot = RequiredKernel::Q4kGroupedAccumulate; break;
    case GroupedAccumulateType::Q5K: slot = RequiredKernel::Q5kGroupedAccumulate; break;
    case GroupedAccumulateType::Q6K: slot = RequiredKernel::Q6kGroupedAccumulate; break;
    case GroupedAccumulateType::Q8: slot = RequiredKernel::Q8GroupedAccumulate; break;
  }
  // One block per output row. The kernel adds into output, so output must already hold the values
  // to accumulate onto.
  return launch_grouped_accumulate(required_kernel(slot), static_cast<uint64_t>(output_size), down, activated,
                                   output, routing_weights, input_size, output_size, experts, stream);
}

// The NVFP4 grouped kernels run on the CPU backend as well: their emulated
// entries are in the kernel table like every other grouped kernel's.
int nvfp4_grouped_accumulate(const unsigned long long* down, const float* activated, float* output,
                             const float* routing_weights, int input_size, int output_size, int experts,
                             void* stream) {
  // The switch is read on every call and picks the tiled or untiled kernel together with its grid
  // shape.
  const bool tiled = env_switch_on("TEMBRISOL_NVFP4_TILED");
  const KernelHandle handle = required_kernel(tiled ? RequiredKernel::Nvfp4GroupedAccumulateTiled
                                                    : RequiredKernel::Nvfp4GroupedAccumulate);
  const uint64_t grid = tiled ? warp_row_blocks(output_size) : static_cast<uint64_t>(output_size);
  return launch_grouped_accumulate(handle, grid, down, activated, output, routing_weights, input_size,
                                   output_size, experts, stream);
}

int q5_grouped_swiglu(const unsigned long long* gate, const unsigned long long* up, const float* vector,
                      float* activated, int input_size, int output_size, int experts, void* stream) {
  const KernelHandle handle = required_kernel(RequiredKernel::Q5kGroupedSwiglu);
  if (handle == 0) return -1;
  if (!grouped_arguments_valid(gate, up, vector, activated, input_size, output_size, experts)) return -1;
  void* args[] = {&gate, &up, &vector, &activated, &input_size, &output_size, &experts};
  // The grid's y dimension is experts, giving one block per output row per expert.
  return launch_operator(handle, static_cast<uint64_t>(output_size), static_cast<uint64_t>(experts), stream,
                         args);
}

int nvfp4_grouped_swiglu(const unsigned long long* gate, const unsigned long long* up, const float* vector,
                         float* activated, int input_size, int output_size, int experts, void* stream) {
  const bool tiled = env_switch_on("TEMBRISOL_NVFP4_TILED");
  const KernelHandle handle =
      required_kernel(tiled ? RequiredKernel::Nvfp4GroupedSwigluTiled : RequiredKernel::Nvfp4GroupedSwiglu);
  if (handle == 0) return -1;
  if (!grouped_arguments_valid(gate, up, vector, activated, input_size, output_size, experts)) return -1;
  // No per-expert second-level scales on this entry point.
  const float* gate_scales = nullptr;
  const float* up_scales = nullptr;
  void* args[] = {&gate, &up, &vector, &activated, &input_size, &output_size, &experts, &gate_scales, &up_scales};
  const uint64_t grid = tiled ? warp_row_blocks(output_size) : static_cast<uint64_t>(output_size);
  return launch_operator(handle, grid, static_cast<uint64_t>(experts), stream, args);
}

int planar_q4_matvec(const void* nibbles, const uint16_t* scales, const float* vector, float* output,
                     void* stream, int rows, int columns) {
  const KernelHandle handle = required_kernel(RequiredKernel::Q4Matvec);
  // A GPU handle is refused outright when no context exists.
  if (handle == 0 || !planar_context_ready(handle)) return -1;
  if (!nibbles || !scales || !vector || !output || rows <= 0 || columns <= 0) return -1;
  // An existing context is then made current before the launch.
  if (!is_cpu_kernel_handle(handle) && !ensure_cuda_context()) return -1;
  void* args[] = {&nibbles, &scales, &vector, &output, &rows, &columns};
  return launch_operator(handle, static_cast<uint64_t>(rows), 1, stream, args);
}

int planar_q4_moe(const unsigned long long* gate_up_nibbles, const unsigned long long* gate_up_scales,
                  const unsigned long long* down_nibbles, const unsigned long long* down_scales,
                  const float* routing_weights, const float* vector, const void* reserved,
                  float* intermediate, float* output, void* stream, int experts, int hidden,
                  int intermediate_size) {
  const KernelHandle swiglu = required_kernel(RequiredKernel::Q4SiluBatched);
  const KernelHandle weighted = required_kernel(RequiredKernel::Q4BatchedWeightedMatvec);
  if (swiglu == 0 || weighted == 0) return -1;
  if (!planar_context_ready(swiglu) || !planar_context_ready(weighted)) return -1;
  if (!gate_up_nibbles || !gate_up_scales || !down_nibbles || !down_scales || !routing_weights || !vector ||
      !reserved || !intermediate || !output)
    return -1;
  if (experts <= 0 || hidden <= 0 || intermediate_size <= 0) return -1;
  // If either kernel runs on the GPU, the context is made current once for both launches.
  if ((!is_cpu_kernel_handle(swiglu) || !is_cpu_kernel_handle(weighted)) && !ensure_cuda_context()) return -1;
  {
    void* args[] = {&gate_up_nibbles, &gate_up_scales, &vector, &intermediate, &intermediate_size, &hidden,
                    &experts};
    // The first launch writes intermediate for every expert (grid intermediate_size × experts),
    // and the second reads it. Queuing both on the same stream keeps that order.
    if (launch_operator(swiglu, static_cast<uint64_t>(intermediate_size), static_cast<uint64_t>(experts), stream,
                        args) != 0)
      return -2;
  }
  void* args[] = {&down_nibbles, &down_scales, &intermediate, &routing_weights, &output, &hidden,
                  &intermediate_size, &experts};
  // -2 means the first launch failed and -3 the second.
  return launch_operator(weighted, static_cast<uint64_t>(hidden), 1, stream, args) == 0 ? 0 : -3;
}

}  // namespace tembrisol::v2
