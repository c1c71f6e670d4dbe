// Fixtures of the operator-export tests: the CPU backend with the emulated
// corpus compiled, and the GPU backend over the fake driver, cuBLAS and
// cuBLASLt, either with GPU handles from a fake compile or with the corpus's
// CPU handles in the kernel map (device memory of the fake is host memory,
// so the CPU kernels and the fake libraries compute on the same buffers).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/gpu/gpu_compile.h"
#include "backend/gpu/kernel_map.h"
#include "backend/ops/attention_ops.h"
#include "backend/ops/delta_segment.h"
#include "backend/ops/nvfp4_moe_ops.h"
#include "gpu/fake_gpu_fixture.h"
#include "support/scoped_env.h"
#include "tembrisol.h"

namespace tembrisol::v2::testing {

inline void reset_operator_state() {
  reset_attention_profile_for_testing();
  reset_nvfp4_moe_state_for_testing();
  reset_delta_segment_for_testing();
}

// The CPU backend, every emulated kernel compiled into the map.
class CpuOpsTest : public FakeGpuTest {
 protected:
  void SetUp() override {
    FakeGpuTest::SetUp();
    use_libraries("", "");
    reset_operator_state();
    ASSERT_EQ(tembrisol_backend_select(1), 0);
    char error[256] = "";
    ASSERT_EQ(tembrisol_gpu_compile(nullptr, nullptr, 0, 0, error, sizeof error), 0) << error;
  }
  void TearDown() override {
    tembrisol_backend_select(0);
    reset_operator_state();
    FakeGpuTest::TearDown();
  }
};

// The GPU backend over the fake libraries, device 0 initialised.
class FakeOpsTest : public FakeGpuTest {
 protected:
  void SetUp() override {
    FakeGpuTest::SetUp();
    clear_toolkit_environment();
    reset_operator_state();
    ASSERT_EQ(tembrisol_gpu_init(0), 0);
  }
  void TearDown() override {
    reset_operator_state();
    FakeGpuTest::TearDown();
  }

  // A fake GPU compile of the required kernels and `extra`, all GPU handles.
  void compile_gpu(const std::vector<std::string>& extra = {}, const std::string& skip = "") {
    char error[1024] = "";
    ASSERT_EQ(tembrisol_gpu_compile(program_with(extra, skip).c_str(), nullptr, 0, 0, error, sizeof error), 0)
        << error;
    cu->launch_log_count = 0;
    cu->launch_calls = 0;
  }

  // The corpus's CPU handles in the map while the GPU backend stays
  // selected: kernels run on the CPU, driver and library calls on the fakes.
  void map_cpu_kernels() {
    char error[256] = "";
    ASSERT_EQ(cpu_compile(error, sizeof error), 0) << error;
  }

  // Adds a stand-in GPU handle under `name` (the fake driver launches any
  // function pointer and does nothing); returns it.
  KernelHandle stand_in(const std::string& name) {
    stand_ins_.push_back(std::make_unique<int>(0));
    const KernelHandle handle = reinterpret_cast<KernelHandle>(stand_ins_.back().get());
    kernel_map_store({{name, handle}});
    return handle;
  }

  KernelHandle handle_of(const char* name) {
    KernelHandle handle = 0;
    EXPECT_TRUE(kernel_map_find(name, &handle)) << name;
    return handle;
  }

  // The logged GPU launches as (function, grid x, grid y, block x, shared).
  struct Launch {
    KernelHandle function;
    unsigned grid_x, grid_y, block_x, shared;
  };
  std::vector<Launch> launches() const {
    std::vector<Launch> out;
    for (int i = 0; i < cu->launch_log_count; ++i) {
      out.push_back({reinterpret_cast<KernelHandle>(cu->launch_log_function[i]), cu->launch_log_geometry[i][0],
                     cu->launch_log_geometry[i][1], cu->launch_log_geometry[i][2], cu->launch_log_geometry[i][3]});
    }
    return out;
  }

 private:
  std::vector<std::unique_ptr<int>> stand_ins_;
};

using tembrisol::test::ScopedEnv;

}  // namespace tembrisol::v2::testing
