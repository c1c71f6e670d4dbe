// Bailing runtimes on the device path as the CPU backend emulates it
// (TEMBRISOL_BAILING_GPU=1: kernels emulated, device memory in host memory),
// beside host runtimes over the same model.
#pragma once

#include <string>
#include <vector>

#include "bailing/eval.h"
#include "bailing/gpu_state.h"
#include "bailing_test_support.h"
#include "tembrisol.h"

namespace tembrisol::test {

// Tests of the device path run on the CPU backend.
class BailingDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(tembrisol_backend_select(1), 0); }
  void TearDown() override { tembrisol_backend_select(0); }
};

// A runtime placed on the (emulated) device; its notice is swallowed.
inline BailingRuntimePtr gpu_runtime(const TembrisolV2Model& model, uint32_t capacity = 64, uint32_t slots = 1) {
  ScopedEnv gpu("TEMBRISOL_BAILING_GPU", std::string("1"));
  testing::internal::CaptureStderr();
  BailingRuntimePtr rt(v2::create_bailing_runtime(&model, capacity, slots).release());
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(v2::bailing_uses_gpu(*rt));
  return rt;
}

// The creation error on the device path ("" when creation succeeds).
inline std::string gpu_creation_error(const TembrisolV2Model& model, uint32_t capacity = 16) {
  ScopedEnv gpu("TEMBRISOL_BAILING_GPU", std::string("1"));
  testing::internal::CaptureStderr();
  std::string error;
  try {
    BailingRuntimePtr rt(v2::create_bailing_runtime(&model, capacity, 1).release());
  } catch (const std::exception& e) {
    error = e.what();
  }
  testing::internal::GetCapturedStderr();
  return error;
}

inline std::vector<float> eval_tokens(BailingRuntime& rt, const std::vector<uint32_t>& tokens, uint32_t slot = 0) {
  std::vector<float> logits(rt.model->config.vocab_size);
  v2::eval_bailing_tokens(rt, slot, tokens.data(), static_cast<uint32_t>(tokens.size()), logits.data());
  return logits;
}

// Largest |a - b| relative to the larger of 1 and the largest |a|.
inline double relative_difference(const std::vector<float>& a, const std::vector<float>& b) {
  double scale = 1.0;
  for (float v : a) scale = std::max(scale, static_cast<double>(std::fabs(v)));
  return max_difference(a, b) / scale;
}

// Kernels, row products and sums run in other orders on the device path.
constexpr double kDeviceTolerance = 2e-4;

}  // namespace tembrisol::test
