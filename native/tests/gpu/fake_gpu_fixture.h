// Test fixture that points the GPU backend at the fake driver and NVRTC
// libraries and returns the backend to its load-time state around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_testing.h"
#include "fake_cuda.h"
#include "platform/dynamic_library.h"
#include "tembrisol.h"

namespace tembrisol::v2::testing {

class FakeGpuTest : public ::testing::Test {
 protected:
  void SetUp() override { use_libraries(FAKE_CUDA_FULL, FAKE_NVRTC); }

  void TearDown() override {
    for (const char* name : {"TEMBRISOL_NVRTC_PTX", "TEMBRISOL_NVRTC_CUBIN",
                             "TEMBRISOL_NVRTC_LINEINFO", "TEMBRISOL_NVRTC_DUMP", "CUDA_PATH"})
      unsetenv(name);
    if (saved_cuda_home_) setenv("CUDA_HOME", saved_cuda_home_->c_str(), 1);
    // A failure a test left set must not keep the reset from releasing
    // what the backend holds.
    if (reset_fake_driver_) reset_fake_driver_();
    reset_gpu_backend_for_testing();
    clear_cuda_libraries_for_testing();
  }

  // Switches the backend to other library files (an empty path: missing).
  // The fake driver library also stands in for cuBLAS and cuBLASLt.
  void use_libraries(const std::string& driver, const std::string& nvrtc) {
    reset_gpu_backend_for_testing();
    set_cuda_libraries_for_testing({driver, nvrtc, driver, driver});
    cu = nullptr;
    rtc = nullptr;
    reset_fake_driver_ = nullptr;
    if (!driver.empty()) {
      void* lib = platform::dynlib_open(driver);
      ASSERT_NE(lib, nullptr) << driver;
      reset_fake_driver_ = reinterpret_cast<void (*)()>(platform::dynlib_symbol(lib, "fake_cuda_reset"));
      reset_fake_driver_();
      cu = reinterpret_cast<FakeCudaControlFn>(platform::dynlib_symbol(lib, "fake_cuda_control"))();
    }
    if (!nvrtc.empty()) {
      void* lib = platform::dynlib_open(nvrtc);
      ASSERT_NE(lib, nullptr) << nvrtc;
      reinterpret_cast<void (*)()>(platform::dynlib_symbol(lib, "fake_nvrtc_reset"))();
      rtc = reinterpret_cast<FakeNvrtcControlFn>(platform::dynlib_symbol(lib, "fake_nvrtc_control"))();
    }
  }

  // Keeps the include options predictable: no toolkit folder from the
  // environment (the fake NVRTC has none beside it either).
  void clear_toolkit_environment() {
    if (const char* home = std::getenv("CUDA_HOME")) saved_cuda_home_ = std::string(home);
    unsetenv("CUDA_HOME");
    unsetenv("CUDA_PATH");
  }

  FakeCudaControl* cu = nullptr;
  FakeNvrtcControl* rtc = nullptr;

 private:
  std::optional<std::string> saved_cuda_home_;
  void (*reset_fake_driver_)() = nullptr;
};

// A program text defining every required kernel plus the given names, in
// the shape the fake driver recognises.
inline std::string program_with(const std::vector<std::string>& extra,
                                const std::string& skip = "") {
  static const char* const kRequired[] = {
      "rms_norm", "q4_matvec", "bf16_matvec", "delta_conv_sequence", "delta_conv_step",
      "delta_recurrent_sequence", "scaled_add", "q4_batched_matvec", "q4_silu_batched",
      "q4_batched_weighted_matvec", "kv_attention", "kv_append", "q8_matvec_transposed_warp",
      "route_topk", "sampling_block_topk_logits", "sampling_block_topk_pairs",
      "q5k_grouped_swiglu", "q4k_grouped_swiglu", "q4k_grouped_accumulate",
      "q5k_grouped_accumulate", "q6k_grouped_accumulate", "q8_grouped_accumulate",
      "nvfp4_grouped_swiglu", "nvfp4_grouped_accumulate", "nvfp4_grouped_swiglu_tiled",
      "nvfp4_grouped_accumulate_tiled"};
  std::string text;
  std::vector<std::string> names(std::begin(kRequired), std::end(kRequired));
  names.insert(names.end(), extra.begin(), extra.end());
  for (const std::string& name : names) {
    if (name == skip) continue;
    text += "extern \"C\" __global__ void " + name + "(float* x) {}\n";
  }
  return text;
}

}  // namespace tembrisol::v2::testing
