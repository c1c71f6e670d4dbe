// The same exports on the CPU backend: fixed answers where the GPU notion
// does not exist, the CPU compile over the emulated kernel table, and launch
// by name reaching the CPU entry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backend/cpu/cpu_launch.h"
#include "backend/gpu/kernel_map.h"
#include "fake_gpu_fixture.h"

namespace tembrisol::v2::testing {
namespace {

// Empty paths leave no driver and no NVRTC to load, and backend_select(1) switches to the CPU
// backend. TearDown selects backend 0 again before the base teardown resets and clears the
// libraries.
class CpuBackendTest : public FakeGpuTest {
 protected:
  void SetUp() override {
    FakeGpuTest::SetUp();
    use_libraries("", "");  // no NVIDIA library at all
    ASSERT_EQ(tembrisol_backend_select(1), 0);
  }
  void TearDown() override {
    tembrisol_backend_select(0);
    FakeGpuTest::TearDown();
  }
};

// The CPU backend reports itself available and initialises without printing anything. Host
// registration and graph calls fail with -1; syncs, queries and destroys succeed as no-ops.
TEST_F(CpuBackendTest, DeviceStreamAndGraphExportsGiveTheirCpuAnswers) {
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tembrisol_gpu_available(), 1);
  EXPECT_EQ(tembrisol_gpu_init(0), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // nothing loaded, nothing said
  int host = 0;
  void* p = &host;
  void* out = nullptr;
  EXPECT_EQ(tembrisol_gpu_wddm(), 0);
  EXPECT_EQ(tembrisol_gpu_host_register(p, 4), -1);
  EXPECT_EQ(tembrisol_gpu_host_unregister(p), 0);
  EXPECT_EQ(tembrisol_gpu_stream_query(p), 0);
  EXPECT_EQ(tembrisol_gpu_stream_sync(p), 0);
  EXPECT_EQ(tembrisol_gpu_stream_wait_event(p, p), 0);
  EXPECT_EQ(tembrisol_gpu_sync(), 0);
  EXPECT_EQ(tembrisol_gpu_event_sync(p), 0);
  EXPECT_EQ(tembrisol_gpu_graph_begin(p), -1);
  EXPECT_EQ(tembrisol_gpu_graph_end(p, &out), -1);
  EXPECT_EQ(tembrisol_gpu_graph_launch(p, p), -1);
  EXPECT_EQ(tembrisol_gpu_graph_destroy(p), 0);
}

// A zero-byte request still gets a 256-byte block aligned to 256. memset keeps the low 8 bits of
// 0x1FF, giving 0xFF. Copying 6 bytes from offset 0 to offset 2 over {1..8} yields
// {1,2,1,2,3,4,5,6}, as a memmove would.
TEST_F(CpuBackendTest, MemoryIsHostMemoryAndCopiesArePlain) {
  void* block = nullptr;
  ASSERT_EQ(tembrisol_gpu_alloc(0, &block), 0);  // 0 bytes is a 256-byte block
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 256, 0u);
  EXPECT_EQ(tembrisol_gpu_memset(block, 0x1FF, 256, nullptr), 0);
  EXPECT_EQ(static_cast<unsigned char*>(block)[255], 0xFF);
  unsigned char host[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  unsigned char back[8] = {};
  EXPECT_EQ(tembrisol_gpu_upload(block, host, 8, nullptr), 0);
  EXPECT_EQ(tembrisol_gpu_copy_device(static_cast<char*>(block) + 2, block, 6, nullptr), 0);
  EXPECT_EQ(tembrisol_gpu_download(back, block, 8, nullptr), 0);
  const unsigned char expected[8] = {1, 2, 1, 2, 3, 4, 5, 6};  // overlapping copy kept whole
  EXPECT_EQ(std::memcmp(back, expected, 8), 0);
  EXPECT_EQ(tembrisol_gpu_upload_sync(block, host, 0), 0);  // 0 bytes allowed here
  EXPECT_EQ(tembrisol_gpu_upload(nullptr, host, 8, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_memset(nullptr, 0, 8, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_alloc(8, nullptr), -1);
  // An all-ones size cannot be allocated and returns -2, which is distinct from the -1 argument
  // errors.
  EXPECT_EQ(tembrisol_gpu_alloc(~0ull, &block), -2);
  EXPECT_EQ(tembrisol_gpu_free(block), 0);
  EXPECT_EQ(tembrisol_gpu_free(nullptr), 0);
  void* pinned = nullptr;
  ASSERT_EQ(tembrisol_gpu_host_alloc(100, &pinned), 0);
  EXPECT_EQ(tembrisol_gpu_host_free(pinned), 0);
  EXPECT_EQ(tembrisol_gpu_host_free(nullptr), 0);
}

// Streams and events share one counter, so ids created in the order timed event, stream, event are
// consecutive. Elapsed time needs both events recorded, and recording fails on a stream id or a
// destroyed event.
TEST_F(CpuBackendTest, StreamsAndEventsAreIds) {
  void* first = nullptr;
  void* stream = nullptr;
  void* second = nullptr;
  ASSERT_EQ(tembrisol_gpu_timed_event_create(&first), 0);
  ASSERT_EQ(tembrisol_gpu_stream_create(&stream), 0);
  ASSERT_EQ(tembrisol_gpu_event_create(&second), 0);
  // One counter for both kinds.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(stream), reinterpret_cast<uintptr_t>(first) + 1);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(second), reinterpret_cast<uintptr_t>(stream) + 1);
  float ms = -1;
  EXPECT_EQ(tembrisol_gpu_event_elapsed(first, second, &ms), -1);  // not recorded yet
  EXPECT_EQ(tembrisol_gpu_event_record(first, stream), 0);
  EXPECT_EQ(tembrisol_gpu_event_record(second, nullptr), 0);
  EXPECT_EQ(tembrisol_gpu_event_elapsed(first, second, &ms), 0);
  EXPECT_GE(ms, 0.0f);
  EXPECT_EQ(tembrisol_gpu_event_record(stream, nullptr), -1);  // a stream is not an event
  EXPECT_EQ(tembrisol_gpu_event_destroy(first), 0);
  EXPECT_EQ(tembrisol_gpu_event_record(first, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_event_destroy(first), 0);  // unknown ids are ignored
  EXPECT_EQ(tembrisol_gpu_event_destroy(second), 0);
  EXPECT_EQ(tembrisol_gpu_stream_destroy(stream), 0);
  EXPECT_EQ(tembrisol_gpu_stream_create(nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_event_create(nullptr), -1);
}

// Compiling with null text on the CPU maps the whole emulated table. The status depends on whether
// every required kernel has an emulated entry: the first one missing is named with code -5.
TEST_F(CpuBackendTest, CompileMapsTheEmulatedTableAndLaunchesByName) {
  EXPECT_EQ(tembrisol_gpu_kernel_available("scaled_add"), 0);
  char error[128] = "";
  const int status = tembrisol_gpu_compile(nullptr, nullptr, 0, 0, error, sizeof(error));
  // Every required kernel the corpus already holds binds; the first one it
  // lacks is named.
  std::string first_missing;
  for (const char* name : kRequiredKernels) {
    if (emulated_kernel_index(name) < 0) {
      first_missing = name;
      break;
    }
  }
  if (first_missing.empty()) {
    EXPECT_EQ(status, 0) << error;
  } else {
    EXPECT_EQ(status, -5);
    EXPECT_EQ(std::string(error), "CPU backend is missing kernel: " + first_missing);
  }
  EXPECT_EQ(kernel_map_size(), emulated_kernel_count());
  // Kernels the GPU never binds are there on the CPU, and the reverse.
  EXPECT_EQ(tembrisol_gpu_kernel_available("silu_mul_batched"), 1);
  EXPECT_EQ(tembrisol_gpu_kernel_available("kv_attention_gqa_mma_f16_128_s4_t256"), 0);

  // A 2 by 256 grid gives 512 threads for 300 elements, so the kernel must bound-check. The result
  // is target[i] = 1 + 0.5 * i; for example, i = 10 gives 6.
  std::vector<float> target(300, 1.0f), source(300);
  for (int i = 0; i < 300; ++i) source[i] = static_cast<float>(i);
  float* target_ptr = target.data();
  const float* source_ptr = source.data();
  float scale = 0.5f;
  int elements = 300;
  void* args[] = {&target_ptr, &source_ptr, &scale, &elements};
  ASSERT_EQ(tembrisol_gpu_launch_named("scaled_add", 2, 1, 256, 0, nullptr, args), 0);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(target[i], 1.0f + 0.5f * i) << i;
  EXPECT_EQ(tembrisol_gpu_launch_named("scaled_add", 2, 0, 256, 0, nullptr, args), -1);
  EXPECT_EQ(tembrisol_gpu_launch_named("kv_attention_gqa_mma_f16_128_s4_t256", 1, 1, 32, 0, nullptr, args), -2);
}

// A GPU compile binds a kernel that has no CPU entry. The following CPU compile rebuilds the map,
// so that name disappears and scaled_add now resolves to a CPU handle.
TEST_F(CpuBackendTest, ACpuCompileReplacesEarlierGpuEntries) {
  // A GPU compile first (fake driver), then the CPU compile empties the map.
  tembrisol_backend_select(0);
  use_libraries(FAKE_CUDA_FULL, FAKE_NVRTC);
  clear_toolkit_environment();
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  char error[256] = "";
  ASSERT_EQ(tembrisol_gpu_compile(program_with({"kv_attention_gqa_mma_f16_128_s4_t256"}).c_str(), nullptr, 0, 0, error,
                                  sizeof(error)),
            0)
      << error;
  EXPECT_EQ(tembrisol_gpu_kernel_available("kv_attention_gqa_mma_f16_128_s4_t256"), 1);
  tembrisol_backend_select(1);
  tembrisol_gpu_compile(nullptr, nullptr, 0, 0, error, sizeof(error));
  EXPECT_EQ(tembrisol_gpu_kernel_available("kv_attention_gqa_mma_f16_128_s4_t256"), 0);
  KernelHandle handle = 0;
  ASSERT_TRUE(kernel_map_find("scaled_add", &handle));
  EXPECT_TRUE(is_cpu_kernel_handle(handle));
}

}  // namespace
}  // namespace tembrisol::v2::testing
