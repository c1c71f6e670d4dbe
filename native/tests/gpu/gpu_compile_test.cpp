// Compile, module cache, kernel map and launch against the fake driver and
// the fake NVRTC.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "backend/gpu/gpu_compile.h"
#include "backend/gpu/kernel_map.h"
#include "fake_gpu_fixture.h"

namespace tembrisol::v2::testing {
namespace {

// The base fixture loads the fake libraries first; clearing CUDA_HOME and CUDA_PATH afterwards
// means the include options seen by the fake NVRTC come only from what a test sets.
class GpuCompileTest : public FakeGpuTest {
 protected:
  void SetUp() override {
    FakeGpuTest::SetUp();
    clear_toolkit_environment();
  }

  // The error buffer is zeroed before every call, so a test sees only what this call wrote. An
  // empty option vector passes a count of 0.
  int compile(const std::string& text, std::vector<const char*> options = {}) {
    std::fill(std::begin(error), std::end(error), '\0');
    return tembrisol_gpu_compile(text.c_str(), options.data(), static_cast<int>(options.size()), 0,
                                 error, sizeof(error));
  }

  char error[16384] = {};
};

// Before init, compile fails with -1, writes nothing and never reaches NVRTC. After init, a
// failing attribute query from the driver is also -1, but this time it comes with a message.
TEST_F(GpuCompileTest, CompileNeedsAnInitialisedDevice) {
  EXPECT_EQ(compile(program_with({})), -1);
  EXPECT_STREQ(error, "");
  EXPECT_EQ(rtc->compile_calls, 0);
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  cu->attribute_result = 1;
  EXPECT_EQ(compile(program_with({})), -1);
  EXPECT_STREQ(error, "cannot query the compute capability of device 0");
}

// The options show the fake device reports compute capability 8.6, so the program targets
// compute_86. The kernel map holds required kernels plus the optional names the backend looks for;
// other names the text defines stay unbound.
TEST_F(GpuCompileTest, CompileBindsRequiredAndOptionalKernels) {
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  EXPECT_EQ(tembrisol_gpu_kernel_available("rms_norm"), 0);
  ASSERT_EQ(compile(program_with({"ds4_q8_matvec", "silu_mul_batched"})), 0) << error;
  EXPECT_EQ(tembrisol_gpu_kernel_available("rms_norm"), 1);
  EXPECT_EQ(tembrisol_gpu_kernel_available("ds4_q8_matvec"), 1);
  // Defined by the text but never bound on the GPU.
  EXPECT_EQ(tembrisol_gpu_kernel_available("silu_mul_batched"), 0);
  // Optional, not defined by this text.
  EXPECT_EQ(tembrisol_gpu_kernel_available("kv_attention_gqa_mma_q8_256_s8_t512"), 0);
  EXPECT_NE(required_kernel(RequiredKernel::RmsNorm), 0u);
  EXPECT_NE(required_kernel(RequiredKernel::Nvfp4GroupedAccumulateTiled), 0u);
  EXPECT_EQ(std::string(rtc->last_options), "--gpu-architecture=compute_86\n");
  EXPECT_EQ(cu->last_module_was_cubin, 0);
}

// The cache key covers the exact text and the options. A hit skips both NVRTC and the module load
// and leaves the caller's error buffer untouched.
TEST_F(GpuCompileTest, IdenticalCompileIsServedFromTheModuleCache) {
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  const std::string text = program_with({});
  ASSERT_EQ(compile(text), 0);
  EXPECT_EQ(rtc->compile_calls, 1);
  std::snprintf(error, sizeof(error), "caller text");
  EXPECT_EQ(tembrisol_gpu_compile(text.c_str(), nullptr, 0, 0, error, sizeof(error)), 0);
  EXPECT_EQ(rtc->compile_calls, 1);
  EXPECT_EQ(cu->module_load_calls, 1);
  EXPECT_STREQ(error, "caller text");  // untouched on a cache hit
  // One more space is another program.
  ASSERT_EQ(compile(text + " "), 0);
  EXPECT_EQ(rtc->compile_calls, 2);
  EXPECT_EQ(cu->module_load_calls, 2);
  // So are other options.
  ASSERT_EQ(compile(text, {"-DX=1"}), 0);
  EXPECT_EQ(cu->module_load_calls, 3);
}

TEST_F(GpuCompileTest, LaterCompilesKeepEarlierKernels) {
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  ASSERT_EQ(compile(program_with({"ds4_q8_matvec"})), 0);
  ASSERT_EQ(compile(program_with({"ds4_q6k_matvec"})), 0);
  EXPECT_EQ(tembrisol_gpu_kernel_available("ds4_q8_matvec"), 1);
  EXPECT_EQ(tembrisol_gpu_kernel_available("ds4_q6k_matvec"), 1);
  float value = 0;
  void* args[1] = {&value};
  EXPECT_EQ(tembrisol_gpu_launch_named("ds4_q8_matvec", 2, 1, 64, 0, nullptr, args), 0);
}

// Each failing stage has its own code: -3 for compilation (log first, then a summary line), -2 for
// program creation, -4 for module load, -5 for a kernel missing from the module.
TEST_F(GpuCompileTest, FailureLinesAndCodes) {
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  std::snprintf(rtc->log, sizeof(rtc->log), "kernel.cu(3): error: bad thing");
  rtc->compile_result = 6;
  EXPECT_EQ(compile(program_with({})), -3);
  EXPECT_STREQ(error,
               "kernel.cu(3): error: bad thing\nnvrtcCompileProgram: NVRTC_ERROR_COMPILATION "
               "(code 6) for --gpu-architecture=compute_86; the warnings above are not the cause");
  rtc->compile_result = 0;

  rtc->create_result = 3;
  // On a create failure the message is appended on a new line after whatever the caller's buffer
  // already held, not written over it.
  std::snprintf(error, sizeof(error), "before");
  EXPECT_EQ(tembrisol_gpu_compile(program_with({}).c_str(), nullptr, 0, 0, error, sizeof(error)),
            -2);
  EXPECT_STREQ(error, "before\nnvrtcCreateProgram failed");
  rtc->create_result = 0;

  rtc->log[0] = '\0';
  cu->module_load_result = 222;
  EXPECT_EQ(compile(program_with({})), -4);
  EXPECT_NE(std::string(error).find("cuModuleLoadDataEx: CUDA_ERROR_UNSUPPORTED_PTX_VERSION (code "
                                    "222) loading PTX for --gpu-architecture=compute_86"),
            std::string::npos)
      << error;
  // A module load failure adds an explanation of the driver code after the summary line.
  EXPECT_NE(std::string(error).find("Code 222 means"), std::string::npos);
  cu->module_load_result = 0;

  // program_with skips kv_append, so binding stops at it. kv_attention comes just before it in the
  // required list.
  EXPECT_EQ(compile(program_with({}, "kv_append")), -5);
  EXPECT_STREQ(error, "cuModuleGetFunction: kernel kv_append is missing from the compiled module");
  // Rows before the missing one were bound.
  EXPECT_EQ(tembrisol_gpu_kernel_available("kv_attention"), 1);
  EXPECT_EQ(tembrisol_gpu_kernel_available("kv_append"), 0);
}

// On success the NVRTC log is still copied into the caller's buffer.
TEST_F(GpuCompileTest, WarningsStayInTheBufferOnSuccess) {
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  std::snprintf(rtc->log, sizeof(rtc->log), "warning: unused variable");
  ASSERT_EQ(compile(program_with({})), 0);
  EXPECT_STREQ(error, "warning: unused variable");
}

// Compute capability 12.0 is not in the fake NVRTC list {75, 80, 86, 89, 90}, so the newest listed
// entry, 90, is chosen. A CUBIN request is then ignored and PTX is produced for the driver to JIT.
TEST_F(GpuCompileTest, UnknownArchitectureFallsBackToNewestListedPtx) {
  cu->cc_major = 12;
  cu->cc_minor = 0;
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  setenv("TEMBRISOL_NVRTC_CUBIN", "1", 1);  // no CUBIN for a fallback architecture
  std::snprintf(rtc->log, sizeof(rtc->log), "log line");
  ASSERT_EQ(compile(program_with({})), 0);
  EXPECT_EQ(std::string(rtc->last_options), "--gpu-architecture=compute_90\n");
  EXPECT_STREQ(error,
               "log line\nNVRTC 12.4 does not know sm_120; compiling PTX for compute_90 for the "
               "driver to JIT");
  EXPECT_EQ(cu->last_module_was_cubin, 0);
}

// Each case reloads the libraries, which resets both fakes and the backend, and sets or unsets
// both variables so nothing leaks from the previous case. CUBIN targets sm_86 and PTX targets
// compute_86.
TEST_F(GpuCompileTest, CubinOrPtxChoice) {
  struct Case {
    int driver_version;
    const char* ptx_env;
    const char* cubin_env;
    bool cubin;
  };
  const Case cases[] = {
      {13000, nullptr, nullptr, false},  // driver newer than NVRTC 12.4: PTX
      {12000, nullptr, nullptr, true},   // driver older: CUBIN
      {12000, "1", nullptr, false},      // PTX forced wins
      {13000, nullptr, "", true},        // CUBIN asked for (any value)
  };
  for (const Case& c : cases) {
    use_libraries(FAKE_CUDA_FULL, FAKE_NVRTC);
    cu->driver_version = c.driver_version;
    // The ternary is used only for its side effect on the environment.
    c.ptx_env ? setenv("TEMBRISOL_NVRTC_PTX", c.ptx_env, 1) : unsetenv("TEMBRISOL_NVRTC_PTX");
    c.cubin_env ? setenv("TEMBRISOL_NVRTC_CUBIN", c.cubin_env, 1)
                : unsetenv("TEMBRISOL_NVRTC_CUBIN");
    ASSERT_EQ(tembrisol_gpu_init(0), 0);
    ASSERT_EQ(compile(program_with({})), 0) << error;
    EXPECT_EQ(cu->last_module_was_cubin, c.cubin ? 1 : 0) << c.driver_version;
    EXPECT_EQ(std::string(rtc->last_options),
              c.cubin ? "--gpu-architecture=sm_86\n" : "--gpu-architecture=compute_86\n");
  }
}

// The expected option order is: architecture, -lineinfo (set with an empty value), the two toolkit
// include folders built from CUDA_PATH without doubling its trailing slash, and finally the
// caller's options in the order given.
TEST_F(GpuCompileTest, OptionOrderIncludesAndDump) {
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  setenv("TEMBRISOL_NVRTC_LINEINFO", "", 1);
  setenv("CUDA_PATH", "/opt/toolkit/", 1);
  const std::string dump = ::testing::TempDir() + "tembrisol_nvrtc_dump.cu";
  setenv("TEMBRISOL_NVRTC_DUMP", dump.c_str(), 1);
  const std::string text = program_with({});
  ASSERT_EQ(compile(text, {"-DA=1", "-DB=2"}), 0);
  EXPECT_EQ(std::string(rtc->last_options),
            "--gpu-architecture=compute_86\n-lineinfo\n-I/opt/toolkit/include\n"
            "-I/opt/toolkit/include/cccl\n-DA=1\n-DB=2\n");
  // The dump file must hold the program text byte for byte, so it is read back in binary mode.
  std::ifstream in(dump, std::ios::binary);
  std::stringstream written;
  written << in.rdbuf();
  EXPECT_EQ(written.str(), text);
  std::remove(dump.c_str());

  // A relative toolkit folder is ignored: nothing resolves against the
  // working directory.
  setenv("CUDA_PATH", "relative/toolkit", 1);
  // The appended newline makes this a different program. With identical text the result would come
  // from the cache, NVRTC would not run, and last_options would keep the previous run's values.
  ASSERT_EQ(compile(text + "\n"), 0);
  EXPECT_EQ(std::string(rtc->last_options).find("relative"), std::string::npos);
}

// Capacity includes the terminator and the log is 46 characters long. When the log does not fit,
// the head and tail are kept around the 23-character marker "\n...[log truncated]...\n". At
// capacity 26 there are 25 usable bytes: 1 head + 23 marker + 1 tail. At 30 there are 29 usable: 3
// + 23 + 3. At 25 there is no room for one character on each side, so only the first 24 characters
// are kept.
TEST(CompileErrorBufferTest, LogTruncationKeepsBothEnds) {
  const std::string log = "0123456789abcdefghijklmnopqrstuvwxyz0123456789";
  struct Case {
    int capacity;
    std::string expected;
  };
  const Case cases[] = {
      {100, log},
      {47, log},
      {25, log.substr(0, 24)},
      {26, "0\n...[log truncated]...\n9"},
      {30, "012\n...[log truncated]...\n789"},
      {1, ""},
  };
  for (const Case& c : cases) {
    // The buffer is prefilled with 'Z' so a missing terminator or a stray write would show up in
    // the compared string.
    std::vector<char> data(static_cast<size_t>(c.capacity), 'Z');
    CompileErrorBuffer{data.data(), c.capacity}.put_log(log);
    EXPECT_EQ(std::string(data.data()), c.expected) << c.capacity;
    // Whenever the log does not fit whole, the buffer is used to its last byte: capacity minus one
    // characters plus the terminator.
    if (c.capacity <= static_cast<int>(log.size())) {
      EXPECT_EQ(std::string(data.data()).size(), static_cast<size_t>(c.capacity - 1));
    }
  }
}

// append puts a newline before the text only when the buffer already holds something. With 12
// bytes, "abc" + "\n" + 7 characters fills 11 and the terminator takes the last byte. Once full,
// further appends do nothing, and a null buffer or zero capacity is ignored.
TEST(CompileErrorBufferTest, AppendAddsALineAndStopsWhenFull) {
  char data[12] = "abc";
  const CompileErrorBuffer buffer{data, sizeof(data)};
  buffer.append("defghijklmnop");
  EXPECT_STREQ(data, "abc\ndefghij");
  buffer.append("more");  // full: nothing
  EXPECT_STREQ(data, "abc\ndefghij");
  char empty[8] = "";
  CompileErrorBuffer{empty, sizeof(empty)}.append("x");
  EXPECT_STREQ(empty, "x");
  CompileErrorBuffer{nullptr, 10}.append("x");  // unusable: ignored
  CompileErrorBuffer{empty, 0}.overwrite("y");
  EXPECT_STREQ(empty, "x");
}

// Every launch test starts from an initialised device with the required kernels bound from the
// plain program.
class GpuLaunchTest : public GpuCompileTest {
 protected:
  void SetUp() override {
    GpuCompileTest::SetUp();
    ASSERT_EQ(tembrisol_gpu_init(0), 0);
    ASSERT_EQ(compile(program_with({})), 0);
  }
  float value = 0;
  void* args[1] = {&value};
};

// The grid and block sizes reach the driver unchanged. A zero dimension or null args gives -1, an
// unbound name gives -2, and a driver launch failure gives -3.
TEST_F(GpuLaunchTest, LaunchByNameCodes) {
  EXPECT_EQ(tembrisol_gpu_launch_named("rms_norm", 3, 2, 256, 0, nullptr, args), 0);
  EXPECT_EQ(cu->last_launch_grid_x, 3u);
  EXPECT_EQ(cu->last_launch_grid_y, 2u);
  EXPECT_EQ(cu->last_launch_block_x, 256u);
  EXPECT_EQ(tembrisol_gpu_launch_named("rms_norm", 1, 0, 256, 0, nullptr, args), -1);
  EXPECT_EQ(tembrisol_gpu_launch_named("rms_norm", 0, 1, 256, 0, nullptr, args), -1);
  EXPECT_EQ(tembrisol_gpu_launch_named("rms_norm", 1, 1, 0, 0, nullptr, args), -1);
  EXPECT_EQ(tembrisol_gpu_launch_named("rms_norm", 1, 1, 32, 0, nullptr, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_launch_named("no_such_kernel", 1, 1, 32, 0, nullptr, args), -2);
  cu->launch_result = 719;
  EXPECT_EQ(tembrisol_gpu_launch_named("rms_norm", 1, 1, 32, 0, nullptr, args), -3);
}

// 49152 bytes (48 KiB) launches without any attribute call. Above that, the per-function limit is
// raised only when the request exceeds the value already set: 49153 raises it, a repeat does not,
// 65536 raises it again, and a following 60000 fits under 65536.
TEST_F(GpuLaunchTest, DynamicSharedMemoryAbove48KiBRaisesTheLimitOnlyUpwards) {
  EXPECT_EQ(tembrisol_gpu_launch_named("kv_attention", 1, 1, 32, 49152, nullptr, args), 0);
  EXPECT_EQ(cu->func_set_attribute_calls, 0);
  EXPECT_EQ(tembrisol_gpu_launch_named("kv_attention", 1, 1, 32, 49153, nullptr, args), 0);
  EXPECT_EQ(cu->func_set_attribute_calls, 1);
  EXPECT_EQ(cu->last_func_set_attribute_value, 49153);
  EXPECT_EQ(tembrisol_gpu_launch_named("kv_attention", 1, 1, 32, 49153, nullptr, args), 0);
  EXPECT_EQ(cu->func_set_attribute_calls, 1);
  EXPECT_EQ(tembrisol_gpu_launch_named("kv_attention", 1, 1, 32, 65536, nullptr, args), 0);
  EXPECT_EQ(cu->func_set_attribute_calls, 2);
  EXPECT_EQ(tembrisol_gpu_launch_named("kv_attention", 1, 1, 32, 60000, nullptr, args), 0);
  EXPECT_EQ(cu->func_set_attribute_calls, 2);
  // Each function has its own limit.
  EXPECT_EQ(tembrisol_gpu_launch_named("kv_append", 1, 1, 32, 50000, nullptr, args), 0);
  EXPECT_EQ(cu->func_set_attribute_calls, 3);
  // A refused raise fails the launch before it reaches the driver.
  cu->func_set_attribute_result = 1;
  const int launches = cu->launch_calls;
  // With the attribute call refused, the launch returns -3 and the driver launch counter is
  // unchanged.
  EXPECT_EQ(tembrisol_gpu_launch_named("rms_norm", 1, 1, 32, 70000, nullptr, args), -3);
  EXPECT_EQ(cu->launch_calls, launches);
}

// This driver library lacks the optional attribute call, so requests up to 48 KiB still launch but
// 49153 bytes fails with -3.
TEST_F(GpuLaunchTest, WithoutFuncSetAttributeOnlySmallSharedLaunchesWork) {
  use_libraries(FAKE_CUDA_NO_OPTIONAL, FAKE_NVRTC);
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  ASSERT_EQ(compile(program_with({})), 0);
  EXPECT_EQ(tembrisol_gpu_launch_named("rms_norm", 1, 1, 32, 49152, nullptr, args), 0);
  EXPECT_EQ(tembrisol_gpu_launch_named("rms_norm", 1, 1, 32, 49153, nullptr, args), -3);
}

TEST_F(GpuLaunchTest, LaunchesWhileAnotherThreadCompilesAlwaysFindTheirKernel) {
  // One runtime compiles (cache hits after the first round) while another
  // launches: the map is rewritten under its lock, so a bound name never
  // goes missing and a launch never sees a torn entry.
  const std::string first = program_with({"ds4_q8_matvec"});
  const std::string second = program_with({"ds4_q6k_matvec"});
  std::atomic<bool> done{false};
  // Alternates the two texts. After each has compiled once, every later call is a cache hit that
  // still rewrites the kernel map.
  std::thread compiler([&] {
    for (int i = 0; i < 200; ++i) {
      char local[256] = "";
      const std::string& text = i % 2 ? first : second;
      EXPECT_EQ(tembrisol_gpu_compile(text.c_str(), nullptr, 0, 0, local, sizeof(local)), 0);
    }
    done = true;
  });
  int launches = 0;
  // Keeps launching until the compiler thread has finished and at least 100 launches have run.
  // rms_norm is bound by both texts, so every launch must succeed.
  while (!done || launches < 100) {
    float v = 0;
    void* a[1] = {&v};
    ASSERT_EQ(tembrisol_gpu_launch_named("rms_norm", 1, 1, 32, 0, nullptr, a), 0);
    ++launches;
  }
  compiler.join();
}

}  // namespace
}  // namespace tembrisol::v2::testing
