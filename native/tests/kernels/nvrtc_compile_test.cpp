// The same corpus text the CPU build compiles must compile with NVRTC for the
// GPU. Skipped where NVRTC cannot be loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "kernels/corpus_text.h"

namespace {

using nvrtcProgram = void*;
using CreateFn = int (*)(nvrtcProgram*, const char*, const char*, int, const char* const*, const char* const*);
using CompileFn = int (*)(nvrtcProgram, int, const char* const*);
using LogSizeFn = int (*)(nvrtcProgram, std::size_t*);
using LogFn = int (*)(nvrtcProgram, char*);
using DestroyFn = int (*)(nvrtcProgram*);

struct Nvrtc {
  void* handle = nullptr;
  std::string folder;
  CreateFn create = nullptr;
  CompileFn compile = nullptr;
  LogSizeFn log_size = nullptr;
  LogFn log = nullptr;
  LogSizeFn ptx_size = nullptr;
  DestroyFn destroy = nullptr;
};

// The library's search order: $CUDA_PATH/lib64, the loader's own search, then
// /usr/local/cuda/lib64; newest name first.
Nvrtc load_nvrtc() {
  const char* names[] = {"libnvrtc.so.13", "libnvrtc.so.12", "libnvrtc.so.11.2",
                         "libnvrtc.so.11.1", "libnvrtc.so.11.0", "libnvrtc.so"};
  std::vector<std::string> folders;
  if (const char* cuda = std::getenv("CUDA_PATH")) folders.push_back(std::string(cuda) + "/lib64/");
  folders.push_back("");
  folders.push_back("/usr/local/cuda/lib64/");
  Nvrtc api;
  for (const std::string& folder : folders) {
    for (const char* name : names) {
      api.handle = dlopen((folder + name).c_str(), RTLD_NOW | RTLD_LOCAL);
      if (api.handle != nullptr) {
        api.folder = folder.empty() ? "/usr/local/cuda/lib64/" : folder;
        break;
      }
    }
    if (api.handle != nullptr) break;
  }
  if (api.handle == nullptr) return api;
  api.create = reinterpret_cast<CreateFn>(dlsym(api.handle, "nvrtcCreateProgram"));
  api.compile = reinterpret_cast<CompileFn>(dlsym(api.handle, "nvrtcCompileProgram"));
  api.log_size = reinterpret_cast<LogSizeFn>(dlsym(api.handle, "nvrtcGetProgramLogSize"));
  api.log = reinterpret_cast<LogFn>(dlsym(api.handle, "nvrtcGetProgramLog"));
  api.ptx_size = reinterpret_cast<LogSizeFn>(dlsym(api.handle, "nvrtcGetPTXSize"));
  api.destroy = reinterpret_cast<DestroyFn>(dlsym(api.handle, "nvrtcDestroyProgram"));
  return api;
}

// Compiles to PTX; returns the log, with a first line "ok" or "failed".
std::string compile(const Nvrtc& api, const std::string& text, const std::vector<std::string>& options) {
  nvrtcProgram program = nullptr;
  if (api.create(&program, text.c_str(), "tembrisol_kernels", 0, nullptr, nullptr) != 0) {
    return "failed\nnvrtcCreateProgram failed";
  }
  std::vector<const char*> raw;
  for (const std::string& option : options) raw.push_back(option.c_str());
  const int result = api.compile(program, static_cast<int>(raw.size()), raw.data());
  std::size_t size = 0;
  std::string log;
  if (api.log_size(program, &size) == 0 && size > 1) {
    log.resize(size);
    api.log(program, log.data());
  }
  std::size_t ptx = 0;
  const bool ok = result == 0 && api.ptx_size(program, &ptx) == 0 && ptx > 0;
  api.destroy(&program);
  return (ok ? "ok\n" : "failed\n") + log;
}

TEST(CorpusNvrtc, EveryTextCompilesToPtxForAmpereAndHopper) {
  const Nvrtc api = load_nvrtc();
  if (api.handle == nullptr) GTEST_SKIP() << "NVRTC cannot be loaded on this machine";
  ASSERT_TRUE(api.create && api.compile && api.log_size && api.log && api.ptx_size && api.destroy);
  const std::string include = std::filesystem::path(api.folder).parent_path().parent_path().string() + "/include";
  // The runtime's program: the wide MMQ shape defines, then the three texts.
  const std::string prefix =
      "#define TEMBRISOL_MMQ_ROW_WARPS 4\n#define TEMBRISOL_MMQ_ROW_FRAGS 2\n"
      "#define TEMBRISOL_MMQ_TOKEN_WARPS 4\n#define TEMBRISOL_MMQ_TOKEN_FRAGS 4\n"
      "#define TEMBRISOL_MMQ_MIN_BLOCKS 1\n";
  const std::string runtime_program = prefix + tembrisol::v2::qwen_cuda_source +
                                      tembrisol::v2::architecture_cuda_source +
                                      tembrisol::v2::diffusion_cuda_source;
  const std::string ds4_program = std::string(tembrisol::v2::qwen_cuda_source) +
                                  tembrisol::v2::architecture_cuda_source +
                                  tembrisol::v2::ds4_cuda_source;
  for (const char* arch : {"compute_80", "compute_90"}) {
    const std::vector<std::string> options = {std::string("--gpu-architecture=") + arch,
                                              "-I" + include, "-I" + include + "/cccl"};
    const std::string runtime_log = compile(api, runtime_program, options);
    EXPECT_EQ(runtime_log.substr(0, 3), "ok\n") << arch << "\n" << runtime_log;
    if (std::string(arch) == "compute_80") {
      const std::string ds4_log = compile(api, ds4_program, options);
      EXPECT_EQ(ds4_log.substr(0, 3), "ok\n") << arch << "\n" << ds4_log;
    }
  }
}

TEST(CorpusNvrtc, TextsOpenWithTwoBlankLines) {
  for (const char* text : {tembrisol::v2::qwen_cuda_source, tembrisol::v2::architecture_cuda_source,
                           tembrisol::v2::diffusion_cuda_source, tembrisol::v2::ds4_cuda_source}) {
    EXPECT_EQ(std::string(text).substr(0, 2), "\n\n");
  }
  EXPECT_NE(std::string(tembrisol::v2::qwen_cuda_source).find("#include <cuda_fp16.h>"), std::string::npos);
}

}  // namespace
