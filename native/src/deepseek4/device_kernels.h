// The DeepSeek4 kernel program: the shared corpus texts, the IQ1_S grid as a
// constant table, and the DeepSeek4 kernels (kernels/ds4/), compiled once
// per process; and the device product of one weight matrix by its type.
#pragma once

#include <cstdint>
#include <string>

namespace tembrisol::v2 {

// The definition of the constant table `ds4_iq1s_grid` the DeepSeek4 text
// declares: the host's IQ1_S grid, 2048 words in decimal.
std::string ds4_iq1s_grid_text();

// The MMQ shape defines of the process, qwen_cuda_source,
// architecture_cuda_source, the grid text, ds4_cuda_source.
std::string ds4_program_text();

// Compiles the program for the device once per process, the callers of a
// compile in progress waiting for it. Throws "failed to compile CUDA
// kernels: " + the compiler log; a later call then tries again.
void compile_ds4_kernels(int device);

// y = W x (W: `rows` rows of `columns` values) on the device: the DeepSeek4
// kernels for Q8_0, Q6_K and IQ1_S, the BF16 operator export, the shared
// by-type product for every other type. 0 or the launch's status.
int ds4_device_matvec_by_type(int32_t type, const void* weights, const float* input, float* output, int columns,
                              int rows, void* stream);

// Forgets a successful compile (tests only), and counts the compiles run.
void reset_ds4_compile_for_testing();
uint64_t ds4_compile_count_for_testing();

}  // namespace tembrisol::v2
