/*
 * Runs one named weight tensor through the DeepSeek4 device matrix-vector kernel and through the
 * host row dots, so their outputs can be compared, and optionally times repeated launches.
 * Arguments are checked first, then the tensor is found by name, the device is initialised and the
 * kernels compiled. The host output is computed next; after that the first expert's slice and the
 * input are uploaded, the kernel runs once, optionally repeats for timing, and the result is
 * downloaded. Every failure throws std::runtime_error, and CheckBuffers releases the device memory
 * on each exit.
 */
#include "deepseek4/matvec_check.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "backend/gpu/gpu_device.h"
#include "deepseek4/device_kernels.h"
#include "quant/ggml_types.h"
#include "quant/row_kernels.h"
#include "runtime/tensor_types.h"
#include "tembrisol.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

// The three device buffers of one check, freed on every way out.
struct CheckBuffers {
  // Pointers stay null until allocated, so the destructor frees only what was obtained, even after
  // a throw partway through.
  void* weights = nullptr;
  void* input = nullptr;
  void* output = nullptr;
  ~CheckBuffers() {
    for (void* p : {weights, input, output}) {
      if (p != nullptr) tembrisol_gpu_free(p);
    }
  }
};

}  // namespace

void check_deepseek4_gpu_matvec(const TembrisolV2Model* model, const char* name, const float* input, int columns,
                                int rows, float* device_output, float* host_output, int device, int repeats,
                                double* seconds) {
  if (model == nullptr || name == nullptr || input == nullptr || device_output == nullptr ||
      host_output == nullptr || columns <= 0 || rows <= 0) {
    fail("gpu matvec check arguments are invalid");
  }
  const TensorRecord* found = nullptr;
  // Linear search by name; the first match wins.
  for (const TensorRecord& t : model->tensors) {
    if (t.name == name) {
      found = &t;
      break;
    }
  }
  if (found == nullptr) fail(std::string("tensor not found: ") + name);
  const TensorRecord& t = *found;

  // Only the first expert of a stacked expert tensor goes to the device; the
  // rows asked for must lie inside what is copied (and inside the tensor for
  // the host rows), whole blocks of the type each.
  const uint64_t experts = t.dims.size() == 3 && t.dims[2] != 0 ? t.dims[2] : 1;
  // One expert slice; a tensor that is not three-dimensional, or has a zero third dimension,
  // counts as one expert, so the whole tensor is used.
  const uint64_t device_bytes = expert_slice_bytes(t, experts);
  uint32_t block_values = 0;
  // The columns must be a whole number of blocks, e.g. 4096 columns with 32-value blocks pass,
  // 4100 fail.
  const uint64_t row_bytes = tensor_row_bytes(t.type, static_cast<uint64_t>(columns), &block_values);
  if (block_values == 0 || static_cast<uint64_t>(columns) % block_values != 0 ||
      row_bytes * static_cast<uint64_t>(rows) > device_bytes) {
    fail(std::string("gpu matvec check arguments do not fit tensor ") + name);
  }

  if (const int status = tembrisol_gpu_init(device); status != 0) {
    fail("failed to initialize CUDA: " + gpu_init_failure(status, device));
  }
  compile_ds4_kernels(device);

  const uint8_t* data = tensor_data(*model, t);
  // Computed before any device allocation, so the host output exists whenever the arguments were
  // accepted, even if a later device step throws.
  for (int i = 0; i < rows; ++i) {
    host_output[i] = weight_row_dot(data, t.type, input, columns, static_cast<uint64_t>(i));
  }

  CheckBuffers buffers;
  if (tembrisol_gpu_alloc(device_bytes, &buffers.weights) != 0) fail("cannot allocate device weights");
  if (tembrisol_gpu_alloc(4ull * static_cast<uint64_t>(columns), &buffers.input) != 0) {
    fail("cannot allocate the device input");
  }
  if (tembrisol_gpu_alloc(4ull * static_cast<uint64_t>(rows), &buffers.output) != 0) {
    fail("cannot allocate the device output");
  }
  const int32_t type = static_cast<int32_t>(t.type);
  const float* x = static_cast<const float*>(buffers.input);
  float* y = static_cast<float*>(buffers.output);
  // Each step runs only while the status is zero, so the first failing step's status is the one
  // reported.
  int status = tembrisol_gpu_upload_sync(buffers.weights, data, device_bytes);
  if (status == 0) status = tembrisol_gpu_upload_sync(buffers.input, input, 4ull * static_cast<uint64_t>(columns));
  if (status == 0) status = ds4_device_matvec_by_type(type, buffers.weights, x, y, columns, rows, nullptr);
  // Syncs after the first launch so the timed loop measures only the repeats.
  if (status == 0) status = tembrisol_gpu_stream_sync(nullptr);
  if (status == 0 && repeats > 0) {
    const auto start = std::chrono::steady_clock::now();
    // Stops at the first failing launch; *seconds is written only if every repeat and the sync
    // succeed.
    for (int r = 0; r < repeats && status == 0; ++r) {
      status = ds4_device_matvec_by_type(type, buffers.weights, x, y, columns, rows, nullptr);
    }
    if (status == 0) status = tembrisol_gpu_stream_sync(nullptr);
    if (status == 0 && seconds != nullptr) {
      *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
  }
  if (status == 0) status = tembrisol_gpu_download(device_output, y, 4ull * static_cast<uint64_t>(rows), nullptr);
  if (status == 0) status = tembrisol_gpu_stream_sync(nullptr);
  if (status != 0) fail("the device matvec failed with status " + std::to_string(status));
}

}  // namespace tembrisol::v2
