// The DeepSeek4 program's one compile per process: CUDA_HOME's include
// folders as options, a failed compile reported with its log and tried
// again by the next caller, a success kept, one compile for callers that
// come at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "deepseek4/device_kernels.h"
#include "fake_gpu_fixture.h"
#include "support/scoped_env.h"

namespace tembrisol::v2::testing {
namespace {

using tembrisol::test::ScopedEnv;

class Deepseek4Compile : public FakeGpuTest {
 protected:
  void SetUp() override {
    FakeGpuTest::SetUp();
    clear_toolkit_environment();
    reset_ds4_compile_for_testing();
  }
  void TearDown() override {
    reset_ds4_compile_for_testing();
    tembrisol_backend_select(0);
    FakeGpuTest::TearDown();
  }
  // The failure text of a compile, "" when it succeeded.
  static std::string compile_failure() {
    try {
      compile_ds4_kernels(0);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

TEST_F(Deepseek4Compile, FailureIsRetriedAndSuccessKept) {
  ScopedEnv home("CUDA_HOME", "/opt/toolkit");
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  std::snprintf(rtc->log, sizeof(rtc->log), "ds4_kernels.cu(7): error: bad thing");
  rtc->compile_result = 6;
  const std::string failure = compile_failure();
  EXPECT_EQ(failure.rfind("failed to compile CUDA kernels: ds4_kernels.cu(7): error: bad thing", 0), 0u) << failure;
  EXPECT_NE(std::string(rtc->last_options).find("-I/opt/toolkit/include\n-I/opt/toolkit/include/cccl\n"),
            std::string::npos)
      << rtc->last_options;
  EXPECT_EQ(rtc->compile_calls, 1);
  EXPECT_NE(compile_failure(), "");
  EXPECT_EQ(rtc->compile_calls, 2);  // the flag stayed unset: compiled again

  // A success (the CPU backend's) is kept: later callers compile nothing.
  ASSERT_EQ(tembrisol_backend_select(1), 0);
  EXPECT_EQ(compile_failure(), "");
  EXPECT_EQ(tembrisol_gpu_kernel_available("ds4_iq1s_grouped_swiglu"), 1);
  ASSERT_EQ(tembrisol_backend_select(0), 0);
  EXPECT_EQ(compile_failure(), "");
  EXPECT_EQ(rtc->compile_calls, 2);
}

TEST_F(Deepseek4Compile, NoOptionsWithoutCudaHome) {
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  rtc->compile_result = 6;
  EXPECT_NE(compile_failure(), "");
  EXPECT_EQ(std::string(rtc->last_options).find("-I"), std::string::npos) << rtc->last_options;
}

TEST_F(Deepseek4Compile, CallersAtOnceShareOneCompile) {
  ASSERT_EQ(tembrisol_backend_select(1), 0);
  const uint64_t before = ds4_compile_count_for_testing();
  std::vector<std::thread> callers;
  std::vector<std::string> failures(4);
  for (size_t i = 0; i < failures.size(); ++i) callers.emplace_back([&, i] { failures[i] = compile_failure(); });
  for (std::thread& t : callers) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(ds4_compile_count_for_testing(), before + 1);
}

}  // namespace
}  // namespace tembrisol::v2::testing
