// The whole kernel corpus, as the runtimes hand it to NVRTC, compiles with no
// error for every architecture the GPU runtime targets: PTX for compute 7.5
// (where the int8 matrix product is emulated and the tensor-core decode
// kernels are left out) to 12.0 and CUBIN for sm_80 and sm_90 (so ptxas
// checks the shared-memory and register limits; the CUBIN also gives the
// static shared bytes of the kernels sized by design), with and without the
// MMQ tile-shape defines. One
// test per compile, so that CTest spreads them over the cores. Skips when
// NVRTC cannot be loaded the way the library loads it. A compile takes tens of
// seconds, so the default suite runs four of them that between them cover
// PTX and CUBIN, both tile shapes, the oldest and newest targets; every
// combination runs with TEMBRISOL_LONG_TESTS=1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_compile.h"
#include "backend/gpu/gpu_testing.h"
#include "bailing/gpu_state.h"
#include "deepseek4/device_kernels.h"
#include "kernels/corpus_text.h"
#include "runtime/kernel_program.h"
#include "support/long_tests.h"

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
  int arch;  // compute capability x 10
};

constexpr Target kTargets[] = {
    {"compute_75", "--gpu-architecture=compute_75", false, 75},
    {"compute_80", "--gpu-architecture=compute_80", false, 80},
    {"compute_86", "--gpu-architecture=compute_86", false, 86},
    {"compute_89", "--gpu-architecture=compute_89", false, 89},
    {"compute_90", "--gpu-architecture=compute_90", false, 90},
    {"compute_120", "--gpu-architecture=compute_120", false, 120},
    {"sm_80", "--gpu-architecture=sm_80", true, 80},
    {"sm_90", "--gpu-architecture=sm_90", true, 90},
};

// The int8 tensor-core step of the MMQ kernels; below compute 8.0 the text
// emulates it with warp shuffles instead.
constexpr const char* kInt8MmaInstruction = "mma.sync.aligned.m16n8k16.row.col.s32.s8.s8.s32";

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

// Kernels whose static shared memory is sized by design; ptxas places it in
// the CUBIN section ".nv.shared.<kernel>", after the block's reserved area on
// architectures that reserve one (1 KB from sm_90), which is measured on a
// kernel without shared memory.
constexpr const char* kNoSharedKernel = "delta_conv_step";
struct StaticShared {
  const char* kernel;
  std::uint64_t bytes;
};

constexpr StaticShared kStaticShared[] = {
    {"qwen_delta_wy_scores", 17664},
    {"qwen_delta_wy_solve", 33024},
    {"qwen_delta_state_pass", 41728},
    {"q3k_q8_matmul_tiled", 22528},
    {"q80_q8_matmul_tiled", 22528},
    {"q8_matmul_tiled", 8448},
    {"q3k_q8_mmq", 43008},
    {"q6k_q8_mmq", 43008},
    {"q4k_q8_mmq", 18944},
    {"q3k_q8_mmq_routed", 27648},
    {"q5k_q8_mmq_routed", 19456},
    {"iq2xs_q8_matmul_tiled", 22528},
    {"iq1m_q8_mmq", 43008},
    {"iq1m_q8_mmq_n", 27648},
    {"iq4nl_q8_mmq_routed", 27648},
    // The single-scale kernels with a codebook hold only its copy statically;
    // their tiles are dynamic.
    {"iq2xxs_q8_mmq", 2048},
    {"iq2xxs_q8_mmq_n", 2048},
    {"iq3xxs_q8_mmq", 1152},
    // Tensor-core GQA decode: 18,432 staged bytes, 8 x head_dim floats of
    // merge rows, the warp maxima, denominators and scales, the tile's two
    // floats (26,728 and 22,632 bytes), and the 8 bytes ptxas pads before
    // the 16-byte aligned staging words.
    {"kv_attention_gqa_mma_f16_256_s8_t512", 26736},
    {"kv_attention_gqa_mma_q8_256_s8_t256", 26736},
    {"kv_attention_gqa_mma_bf16_256_s8_t512", 26736},
    {"kv_attention_gqa_mma_f16_128_s4_t256", 22640},
    {"kv_attention_gqa_mma_q8_128_s4_t512", 22640},
    {"kv_attention_gqa_mma_bf16_128_s4_t256", 22640},
    // The Bailing Q6_K MMQ tiles: 32 staged weight rows of 65 words, their d
    // and 132 scale words, with 4 x 32 activation words and 16 activation
    // scales, or 4 routes, token rows and flags of 4 ints each.
    {"bailing_q6_q8_mmq_rows", 9552},
    {"bailing_q6_q8_expert_swiglu_mmq_rows", 9600},
    {"bailing_q6_f32_expert_accumulate_mmq_rows", 9008},
    // Diffusion: the f32 attention's three padded tiles (24 keys, 32
    // queries, 129 floats a row), the f32 convolution's window and taps, the
    // flash attention's K and V^T tiles, the bf16 convolution's activation
    // and weight slabs, and the Q8_0 GEMM's two 128 x 72-word tiles.
    {"diff_attention_rows", 41280},
    {"diff_conv2d", 4768},
    {"diff_flash_attention_bf16", 35840},
    {"diff_conv2d_bf16", 10304},
    {"diff_q8_bf16_gemm", 36864},
};

// Dynamic shared bytes of the double-buffered MMQ kernels (320 x (rows +
// tokens), 128 x 128 or 128 x 32 at both tile shapes): with their static
// bytes they must fit the 99 KiB a block may opt into on compute 8.6 and 8.9,
// the smallest limit of the targets.
constexpr StaticShared kDynamicShared[] = {
    {"q80_q8_mmq", 81920},      {"iq2xxs_q8_mmq", 81920},   {"iq2xxs_q8_mmq_n", 51200},
    {"iq3xxs_q8_mmq", 81920},   {"iq3xxs_q8_mmq_n", 51200}, {"iq1s_q8_mmq", 81920},
    {"iq1s_q8_mmq_n", 51200},   {"iq3s_q8_mmq", 81920},     {"iq4xs_q8_mmq", 81920},
};
constexpr long long kOptInSharedLimit = 99 * 1024;

// Tensor-core kernels every target has, and the grouped-query decode ones
// only compute capability 8.0 and above defines (below it the decode finds
// none by name and takes another path).
const char* const kTensorCoreKernels[] = {
    "diff_flash_attention_bf16",             "diff_conv2d_bf16",
    "diff_q8_bf16_gemm",
};
const char* const kTensorCoreDecodeKernels[] = {
    "kv_attention_gqa_mma_f16_256_s8_t512",  "kv_attention_gqa_mma_f16_256_s8_t256",
    "kv_attention_gqa_mma_q8_256_s8_t512",   "kv_attention_gqa_mma_q8_256_s8_t256",
    "kv_attention_gqa_mma_f16_128_s4_t512",  "kv_attention_gqa_mma_f16_128_s4_t256",
    "kv_attention_gqa_mma_q8_128_s4_t512",   "kv_attention_gqa_mma_q8_128_s4_t256",
    "kv_attention_gqa_mma_bf16_256_s8_t512", "kv_attention_gqa_mma_bf16_256_s8_t256",
    "kv_attention_gqa_mma_bf16_128_s4_t512", "kv_attention_gqa_mma_bf16_128_s4_t256",
};

// Size of the named section of an ELF64 image; -1 when there is none or the
// image is not a well-formed little-endian ELF64 file.
long long elf_section_size(const std::vector<char>& image, const std::string& wanted) {
  auto read = [&](std::uint64_t at, void* out, std::size_t bytes) {
    if (at > image.size() || bytes > image.size() - at) return false;
    std::memcpy(out, image.data() + at, bytes);
    return true;
  };
  if (image.size() < 64 || std::memcmp(image.data(), "\x7f" "ELF", 4) != 0 || image[4] != 2) return -1;
  std::uint64_t table = 0;
  std::uint16_t entry_size = 0, count = 0, names_index = 0;
  if (!read(0x28, &table, 8) || !read(0x3A, &entry_size, 2) || !read(0x3C, &count, 2) ||
      !read(0x3E, &names_index, 2) || entry_size < 64 || names_index >= count) {
    return -1;
  }
  std::uint64_t names = 0;
  if (!read(table + std::uint64_t(names_index) * entry_size + 24, &names, 8)) return -1;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t header = table + std::uint64_t(i) * entry_size;
    std::uint32_t name = 0;
    std::uint64_t size = 0;
    if (!read(header, &name, 4) || !read(header + 32, &size, 8)) return -1;
    const std::uint64_t at = names + name;
    if (at >= image.size()) return -1;
    const char* text = image.data() + at;
    const std::size_t length = strnlen(text, image.size() - at);
    if (std::string(text, length) == wanted) return static_cast<long long>(size);
  }
  return -1;
}

// The compiles of the default suite, by target name and tile shape.
bool runs_by_default(const Target& target, bool mmq_shape) {
  const std::string name = target.name;
  return (name == "compute_75" && !mmq_shape) || (name == "compute_120" && mmq_shape) ||
         (name == "sm_80" && mmq_shape) || (name == "sm_90" && !mmq_shape);
}

class NvrtcCorpusTest : public ::testing::TestWithParam<std::tuple<Target, bool>> {};

TEST_P(NvrtcCorpusTest, ProgramTextCompilesWithoutErrors) {
  const auto& [target, mmq_shape] = GetParam();
  if (!runs_by_default(target, mmq_shape) && !tembrisol::test::long_tests_enabled()) {
    GTEST_SKIP() << "long test: set TEMBRISOL_LONG_TESTS=1 to compile for every target and shape";
  }
  reset_gpu_backend_for_testing();
  clear_cuda_libraries_for_testing();
  if (!bind_nvrtc()) GTEST_SKIP() << "NVRTC cannot be loaded on this machine";
  const std::string include = cuda_include_folder();
  ASSERT_FALSE(include.empty()) << "no toolkit include folder beside " << nvrtc_library_file();
  // The runtimes' program, then the DeepSeek4 runtime's own text and the
  // grid table it declares (that runtime compiles them after the first two
  // texts; DeepSeek4ProgramCompiles compiles its exact program).
  const std::string text = std::string(mmq_shape ? kMmqShapeDefines : "") + qwen_cuda_source +
                           architecture_cuda_source + diffusion_cuda_source + ds4_iq1s_grid_text() +
                           ds4_cuda_source;
  const std::vector<std::string> options = {target.option, "-I" + include,
                                            "-I" + include + "/cccl"};
  const NvrtcBuild build = nvrtc_build(text, options, target.cubin, target.option);
  EXPECT_EQ(build.status, 0) << build.log << "\n" << build.failure;
  EXPECT_FALSE(build.image.empty());
  if (!target.cubin && build.status == 0) {
    const std::string ptx(build.image.begin(), build.image.end());
    for (const char* kernel : kTensorCoreKernels) {
      EXPECT_NE(ptx.find(std::string(".entry ") + kernel + "("), std::string::npos) << kernel;
    }
    for (const char* kernel : kTensorCoreDecodeKernels) {
      EXPECT_EQ(ptx.find(std::string(".entry ") + kernel + "(") != std::string::npos, target.arch >= 80) << kernel;
    }
    EXPECT_EQ(ptx.find(kInt8MmaInstruction) != std::string::npos, target.arch >= 80);
    // Every kernel of the CPU table is an entry of the GPU program, so a
    // launch by name reaches the same kernel on either backend.
    for (std::size_t i = 0; i < emulated_kernel_count(); ++i) {
      const std::string kernel = emulated_kernel_name(i);
      EXPECT_NE(ptx.find(".entry " + kernel + "("), std::string::npos) << kernel;
    }
  }
  if (target.cubin && build.status == 0) {
    const long long reserved = elf_section_size(build.image, std::string(".nv.shared.") + kNoSharedKernel);
    ASSERT_GE(reserved, 0) << "no shared section for " << kNoSharedKernel;
    for (const StaticShared& expected : kStaticShared) {
      EXPECT_EQ(elf_section_size(build.image, std::string(".nv.shared.") + expected.kernel) - reserved,
                static_cast<long long>(expected.bytes))
          << expected.kernel;
    }
    for (const StaticShared& tile : kDynamicShared) {
      // A kernel without static shared memory has no section of its own.
      const long long section = elf_section_size(build.image, std::string(".nv.shared.") + tile.kernel);
      const long long static_bytes = section < 0 ? 0 : section - reserved;
      EXPECT_LE(static_bytes + static_cast<long long>(tile.bytes), kOptInSharedLimit) << tile.kernel;
    }
  }
  reset_gpu_backend_for_testing();
}

// A runtime's own program compiled for the first target as PTX, as that
// runtime hands it to NVRTC; ptx stays empty when NVRTC cannot be loaded.
// Leaves the GPU backend reset.
void compile_runtime_program(const std::string& text, std::string& ptx) {
  reset_gpu_backend_for_testing();
  clear_cuda_libraries_for_testing();
  if (!bind_nvrtc()) return;
  const std::string include = cuda_include_folder();
  ASSERT_FALSE(include.empty()) << "no toolkit include folder beside " << nvrtc_library_file();
  const Target& target = kTargets[0];
  const NvrtcBuild build = nvrtc_build(text, {target.option, "-I" + include, "-I" + include + "/cccl"},
                                       target.cubin, target.option);
  EXPECT_EQ(build.status, 0) << build.log << "\n" << build.failure;
  ASSERT_FALSE(build.image.empty());
  ptx.assign(build.image.begin(), build.image.end());
}

// The DeepSeek4 runtime hands NVRTC its own text after the two shared ones
// and the IQ1_S grid table it declares; each of its kernels in the CPU table
// is an entry of that program. The default compiles above hold the same
// texts, so this exact program (another minute of NVRTC) is a long test.
TEST(NvrtcCorpus, DeepSeek4ProgramCompiles) {
  // Compiled with the process's MMQ shape, so the Qwen kernels this module
  // binds keep the tile shape the Qwen launches assume.
  EXPECT_EQ(ds4_program_text().rfind(mmq_shape_defines() + qwen_cuda_source, 0), 0u);
  if (!tembrisol::test::long_tests_enabled()) {
    GTEST_SKIP() << "long test: set TEMBRISOL_LONG_TESTS=1 to compile the DeepSeek4 program on its own";
  }
  const std::string text = ds4_program_text();
  ASSERT_NE(text.find(ds4_iq1s_grid_text()), std::string::npos);
  std::string ptx;
  ASSERT_NO_FATAL_FAILURE(compile_runtime_program(text, ptx));
  if (ptx.empty()) GTEST_SKIP() << "NVRTC cannot be loaded on this machine";
  int ds4_kernels = 0;
  for (std::size_t i = 0; i < emulated_kernel_count(); ++i) {
    const std::string kernel = emulated_kernel_name(i);
    if (kernel.rfind("ds4_", 0) != 0) continue;
    ++ds4_kernels;
    EXPECT_NE(ptx.find(".entry " + kernel + "("), std::string::npos) << kernel;
  }
  EXPECT_EQ(ds4_kernels, 6);
  reset_gpu_backend_for_testing();
}

// The Bailing device path compiles the two shared texts alone; every kernel
// it launches by name is an entry of that program. The default compiles
// above hold the same texts and check every CPU-table kernel is an entry, so
// compiling this exact program is a long test.
TEST(NvrtcCorpus, BailingProgramCompiles) {
  EXPECT_EQ(bailing_program_text(), mmq_shape_defines() + qwen_cuda_source + architecture_cuda_source);
  if (!tembrisol::test::long_tests_enabled()) {
    GTEST_SKIP() << "long test: set TEMBRISOL_LONG_TESTS=1 to compile the Bailing program on its own";
  }
  std::string ptx;
  ASSERT_NO_FATAL_FAILURE(compile_runtime_program(bailing_program_text(), ptx));
  if (ptx.empty()) GTEST_SKIP() << "NVRTC cannot be loaded on this machine";
  std::vector<std::string> kernels = {
      "q4k_grouped_swiglu", "q4k_grouped_accumulate", "rms_norm_rows", "q8_matmul_tiled", "q2k_matmul_rows",
      "q3k_matmul_rows", "q4k_matmul_rows", "q5k_matmul_rows", "iq2xxs_matmul_rows", "iq2xs_matmul_rows",
      "iq3xxs_matmul_rows", "iq1s_matmul_rows", "iq3s_matmul_rows", "iq2s_matmul_rows", "iq4xs_matmul_rows",
      "iq1m_matmul_rows", "qwen_f32_matvec_warp", "qwen_f16_matvec_warp", "bf16_matvec_warp",
      "qwen_f16_embedding", "qwen_f16_embedding_rows", "qwen_q6k_embedding_rows"};
  for (std::size_t i = 0; i < emulated_kernel_count(); ++i) {
    const std::string kernel = emulated_kernel_name(i);
    if (kernel.rfind("bailing_", 0) == 0) kernels.push_back(kernel);
  }
  EXPECT_GT(kernels.size(), 60u);
  for (const std::string& kernel : kernels) {
    EXPECT_NE(ptx.find(".entry " + kernel + "("), std::string::npos) << kernel;
  }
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
