/*
 * Builds and compiles the DeepSeek4 CUDA program, and dispatches one weight matrix product by its
 * GGML type. The program text is the MMQ shape defines, two shared kernel corpora, the IQ1_S grid
 * rendered as a constant table, and the DeepSeek4 source, joined in that order.
 * compile_ds4_kernels serializes callers on a mutex in one process-wide state. The compiled flag
 * is set only after compile_program_text returns, so a throwing compile leaves it false and the
 * next call runs again. The test hooks clear the flag and read the attempt count.
 */
#include "deepseek4/device_kernels.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "kernels/corpus_text.h"
#include "runtime/kernel_program.h"
#include "quant/ggml_types.h"
#include "quant/iq_tables.h"
#include "runtime/kernel_program.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

struct CompileState {
  std::mutex mutex;
  bool compiled = false;
  uint64_t runs = 0;
};

CompileState& compile_state() {
  // A function-local static, built on first use, with initialization that C++ makes thread-safe.
  static CompileState state;
  return state;
}

}  // namespace

std::string ds4_iq1s_grid_text() {
  // Each grid word is written in decimal with a ULL suffix. The trailing comma after the last word
  // is valid in a C++ initializer list.
  std::string text = "extern \"C\" __device__ __constant__ unsigned long long ds4_iq1s_grid[2048]={";
  for (unsigned long long word : kIq1sGrid) {
    text += std::to_string(word);
    text += "ULL,";
  }
  text += "};\n";
  return text;
}

std::string ds4_program_text() {
  return mmq_shape_defines() + qwen_cuda_source + architecture_cuda_source + ds4_iq1s_grid_text() + ds4_cuda_source;
}

void compile_ds4_kernels(int device) {
  CompileState& state = compile_state();
  // Held through the backend's compile, which takes its own lock after it.
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.compiled) return;
  // Counted before the compile, so failed attempts are included in runs.
  state.runs += 1;
  compile_program_text(ds4_program_text(), device, "failed to compile CUDA kernels");
  state.compiled = true;
}

int ds4_device_matvec_by_type(int32_t type, const void* weights, const float* input, float* output, int columns,
                              int rows, void* stream) {
  const char* name = nullptr;
  switch (static_cast<GgmlType>(type)) {
    case GgmlType::Q8_0: name = "ds4_q8_matvec"; break;
    case GgmlType::Q6_K: name = "ds4_q6k_matvec"; break;
    case GgmlType::IQ1_S: name = "ds4_iq1s_matvec"; break;
    // BF16 skips the named launch and returns the operator export's own status.
    case GgmlType::BF16: return tembrisol_gpu_bf16_matvec_transposed(weights, input, output, columns, rows, stream);
    default: return gpu_matvec_by_type(type, weights, input, output, columns, rows, stream);
  }
  const void* w = weights;
  const float* in = input;
  float* out = output;
  int c = columns, r = rows;
  // The launch takes the address of each kernel argument in parameter order, so local copies
  // provide stable addresses.
  void* args[] = {&w, &in, &out, &c, &r};
  // One grid block per eight rows, rounded up, each of 256 threads. For example, 20 rows give 3
  // blocks.
  return tembrisol_gpu_launch_named(name, static_cast<uint32_t>((rows + 7) / 8), 1, 256, 0, stream, args);
}

void reset_ds4_compile_for_testing() {
  CompileState& state = compile_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  // runs is left as is, so tests see the cumulative number of compiles.
  state.compiled = false;
}

uint64_t ds4_compile_count_for_testing() {
  CompileState& state = compile_state();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.runs;
}

}  // namespace tembrisol::v2
