// Every kernel of both diffusion towers is launched by name through one
// launcher on the runtime's compute stream: with a synchronising debug mode
// (TEMBRISOL_DIFF_SYNC) and a launch trace (TEMBRISOL_DIFF_TRACE). Beside it,
// the GEMM dispatcher that picks a matrix kernel by weight type and device
// ability, and the attention dispatcher that picks the bf16 tensor-core
// kernels or the f32 kernel.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "diffusion/diffusion_runtime.h"

namespace tembrisol::v2 {

// The argument array of one launch. Every value sits in its own 8-byte slot:
// integers are stored 64 bits wide, so a kernel parameter of 32 bits reads
// the low half and one of 64 bits the whole (the launch reads each argument
// with the kernel's own parameter width). The pointer array ends with a null
// entry, so a recording backend can tell how many arguments a launch has.
class DiffusionKernelArgs {
 public:
  DiffusionKernelArgs& pointer(const void* p) { return put(&p, sizeof p); }
  DiffusionKernelArgs& integer(int64_t v) { return put(&v, sizeof v); }
  DiffusionKernelArgs& real(float v) { return put(&v, sizeof v); }
  void** data() { return pointers_.data(); }
  int count() const { return count_; }

 private:
  DiffusionKernelArgs& put(const void* value, size_t bytes) {
    if (count_ == kMaxArguments) throw std::logic_error("too many diffusion kernel arguments");
    slots_[count_] = 0;
    std::memcpy(&slots_[count_], value, bytes);
    pointers_[count_] = &slots_[count_];
    ++count_;
    return *this;
  }
  static constexpr int kMaxArguments = 16;
  std::array<uint64_t, kMaxArguments> slots_{};
  std::array<void*, kMaxArguments + 1> pointers_{};
  int count_ = 0;
};

// Launches on rt.stream. A refused launch throws "diffusion CUDA kernel
// failed: " + name; with TEMBRISOL_DIFF_SYNC the stream is synchronised after
// the launch and a fault throws "diffusion CUDA kernel faulted: " + name +
// " grid XxY". With TEMBRISOL_DIFF_TRACE each launch prints a "[diff]" line
// (the synchronisation's milliseconds, or the seconds since the first traced
// launch). Both switches are on when their value starts with "1"; read once.
void launch_diffusion_kernel(DiffusionRuntime& rt, const char* name, uint32_t grid_x, uint32_t grid_y,
                             uint32_t block_x, void** arguments, uint32_t shared_bytes = 0);

// Tests only: forget the switches read and the trace start, so the next
// launch reads the environment again.
void reset_diffusion_launch_switches_for_testing();

// Blocks of 256 over n elements for a grid-stride kernel, at most 4096.
uint32_t diffusion_grid_stride_blocks(int64_t elements);

// output[r][o] = sum_i input[r][i] W[o][i] (+ bias[o]) for `rows` rows of
// input-width floats into output-width floats. The kernel follows the weight
// type and the runtime's abilities; the bf16 and MMQ paths need the pack
// scratch (bf16 values or int8 codes: rows x input width x 2 bytes covers
// both) and the MMQ path the scale scratch (rows x input width / 16 halves). Throws
// "diffusion GEMM: no kernels for weight type N" or "diffusion GEMM: weight
// type N has no rows kernel" when no kernel serves the weight.
void run_diffusion_gemm(DiffusionRuntime& rt, const TowerLinear& weight, const float* input, float* output,
                        int32_t rows, void* pack_scratch, void* scale_scratch);

// Attention of q over k and v (row-major rows with their strides; output
// heads x head_dim wide at each query's own row). Query rows 0 means rows -
// first query row; key rows 0 means rows. The bf16 tensor-core kernels serve
// head dimension 128 when the runtime allows flash attention and not exact
// kernels: the planes (head-major [heads][rows][128] bf16, covering all rows)
// are packed first unless `planes_packed` says an earlier call did.
void launch_diffusion_attention(DiffusionRuntime& rt, const float* q, const float* k, const float* v, float* output,
                                int32_t heads, int32_t kv_heads, int32_t head_dim, int32_t rows, int32_t q_stride,
                                int32_t kv_stride, bool causal, uint16_t* q_plane, uint16_t* k_plane,
                                uint16_t* v_plane, int32_t q_first, int32_t q_rows, int32_t kv_rows,
                                bool planes_packed);

}  // namespace tembrisol::v2
