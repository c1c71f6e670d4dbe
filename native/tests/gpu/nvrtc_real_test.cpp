// Our own NVRTC declarations against the real library: compile a program that
// uses the toolkit headers for every architecture the runtime targets. Skips
// when NVRTC cannot be loaded the way the library loads it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_compile.h"
#include "backend/gpu/gpu_testing.h"

namespace tembrisol::v2::testing {
namespace {

// The kernel needs both the half and bfloat16 toolkit headers and static shared memory, so it
// compiles only when the include folders resolve and the NVRTC declarations match the library.
constexpr const char* kProgram = R"(
#include <cuda_fp16.h>
#include <cuda_bf16.h>
extern "C" __global__ void smoke_scale(const __half* in, __nv_bfloat16* out, int n) {
  __shared__ float tile[256];
  int i = blockIdx.x * blockDim.x + threadIdx.x;
  tile[threadIdx.x] = i < n ? __half2float(in[i]) : 0.0f;
  __syncthreads();
  if (i < n) out[i] = __float2bfloat16(tile[threadIdx.x] * 2.0f);
}
)";

TEST(NvrtcRealTest, CompilesForEveryTargetArchitecture) {
  // Both resets come first, so that bind_nvrtc loads NVRTC the way the library does instead of
  // reusing state left by an earlier test.
  reset_gpu_backend_for_testing();
  clear_cuda_libraries_for_testing();
  if (!bind_nvrtc()) GTEST_SKIP() << "NVRTC cannot be loaded on this machine";
  const std::string include = cuda_include_folder();
  ASSERT_FALSE(include.empty()) << "no toolkit include folder beside " << nvrtc_library_file();
  struct Target {
    const char* option;
    bool cubin;
  };
  const Target targets[] = {
      {"--gpu-architecture=compute_80", false}, {"--gpu-architecture=compute_86", false},
      {"--gpu-architecture=compute_89", false}, {"--gpu-architecture=compute_90", false},
      {"--gpu-architecture=compute_120", false}, {"--gpu-architecture=sm_80", true},
      {"--gpu-architecture=sm_90", true},
  };
  for (const Target& t : targets) {
    const std::vector<std::string> options = {t.option, "-I" + include, "-I" + include + "/cccl"};
    // The cubin flag asks for CUBIN output instead of PTX, so the sm_ targets also go through
    // ptxas.
    const NvrtcBuild build = nvrtc_build(kProgram, options, t.cubin, t.option);
    EXPECT_EQ(build.status, 0) << t.option << "\n" << build.log << "\n" << build.failure;
    EXPECT_FALSE(build.image.empty()) << t.option;
    if (!t.cubin && !build.image.empty()) {
      // Only PTX is text, so only there is the kernel name searched; a CUBIN is only required to
      // be non-empty.
      EXPECT_NE(std::string(build.image.data()).find("smoke_scale"), std::string::npos);
    }
  }
  // A second reset leaves later tests in the process with an unloaded backend.
  reset_gpu_backend_for_testing();
}

}  // namespace
}  // namespace tembrisol::v2::testing
