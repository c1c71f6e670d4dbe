// The whole kernel corpus, as the runtimes hand it to NVRTC, compiles with no
// error for every architecture the GPU runtime targets: PTX for compute 8.0
// to 12.0 and CUBIN for sm_80 and sm_90 (so ptxas checks the shared-memory
// and register limits), with and without the MMQ tile-shape defines. One
// test per compile, so that CTest spreads them over the cores. Skips when
// NVRTC cannot be loaded the way the library loads it.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_compile.h"
#include "backend/gpu/gpu_testing.h"
#include "kernels/corpus_text.h"

namespace tembrisol::v2::testing {
namespace {

// The wide MMQ tile shape the runtime compiles with by default.
constexpr const char* kMmqShapeDefines =
    "#define TEMBRISOL_MMQ_ROW_WARPS 4\n#define TEMBRISOL_MMQ_ROW_FRAGS 2\n"
    "#define TEMBRISOL_MMQ_TOKEN_WARPS 4\n#define TEMBRISOL_MMQ_TOKEN_FRAGS 4\n"
    "#define TEMBRISOL_MMQ_MIN_BLOCKS 1\n";

struct Target {
  const char* name;
  const char* option;
  bool cubin;
};

constexpr Target kTargets[] = {
    {"compute_80", "--gpu-architecture=compute_80", false},
    {"compute_86", "--gpu-architecture=compute_86", false},
    {"compute_89", "--gpu-architecture=compute_89", false},
    {"compute_90", "--gpu-architecture=compute_90", false},
    {"compute_120", "--gpu-architecture=compute_120", false},
    {"sm_80", "--gpu-architecture=sm_80", true},
    {"sm_90", "--gpu-architecture=sm_90", true},
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

class NvrtcCorpusTest : public ::testing::TestWithParam<std::tuple<Target, bool>> {};

TEST_P(NvrtcCorpusTest, ProgramTextCompilesWithoutErrors) {
  const auto& [target, mmq_shape] = GetParam();
  reset_gpu_backend_for_testing();
  clear_cuda_libraries_for_testing();
  if (!bind_nvrtc()) GTEST_SKIP() << "NVRTC cannot be loaded on this machine";
  const std::string include = cuda_include_folder();
  ASSERT_FALSE(include.empty()) << "no toolkit include folder beside " << nvrtc_library_file();
  const std::string text = std::string(mmq_shape ? kMmqShapeDefines : "") + qwen_cuda_source +
                           architecture_cuda_source + diffusion_cuda_source;
  const std::vector<std::string> options = {target.option, "-I" + include,
                                            "-I" + include + "/cccl"};
  const NvrtcBuild build = nvrtc_build(text, options, target.cubin, target.option);
  EXPECT_EQ(build.status, 0) << build.log << "\n" << build.failure;
  EXPECT_FALSE(build.image.empty());
  reset_gpu_backend_for_testing();
}

INSTANTIATE_TEST_SUITE_P(
    Targets, NvrtcCorpusTest, ::testing::Combine(::testing::ValuesIn(kTargets), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Target, bool>>& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_mmq_shape" : "_default");
    });

}  // namespace
}  // namespace tembrisol::v2::testing
