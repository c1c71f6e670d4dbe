// Device initialisation, the per-thread context rule, memory and copies,
// streams, events and graphs against the fake driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend/gpu/gpu_device.h"
#include "backend/gpu/gpu_state.h"
#include "fake_gpu_fixture.h"

namespace tembrisol::v2::testing {
namespace {

using GpuDeviceTest = FakeGpuTest;

// Repeated init on the same device retains the context only once, though cuInit still runs each
// time. A different device is refused with -5 while device 0 stays bound. The v2 form returns the
// same codes without touching the last-error text.
TEST_F(GpuDeviceTest, InitRetainsOnceAndRefusesASecondDevice) {
  cu->device_count = 2;
  EXPECT_EQ(tembrisol_gpu_available(), 1);
  EXPECT_EQ(tembrisol_gpu_init(0), 0);
  EXPECT_EQ(tembrisol_gpu_init(0), 0);
  EXPECT_EQ(cu->retain_calls, 1);
  EXPECT_EQ(cu->init_calls, 2);  // cuInit runs on every call
  EXPECT_EQ(tembrisol_gpu_init(1), -5);
  EXPECT_EQ(tembrisol_gpu_init(0), 0);  // device 0 stays bound
  EXPECT_EQ(tembrisol_gpu_wddm(), 0);
  // The convenience form answers the same codes and, unguarded, leaves the
  // thread's last-error text alone.
  const std::string before = tembrisol_v2_last_error();
  EXPECT_EQ(tembrisol_v2_gpu_init(0), 0);
  EXPECT_EQ(tembrisol_v2_gpu_init(1), -5);
  EXPECT_EQ(tembrisol_v2_gpu_init(-1), tembrisol_gpu_init(-1));
  EXPECT_EQ(tembrisol_v2_last_error(), before);
}

TEST_F(GpuDeviceTest, TwoFirstInitsAtOnceBindOneDevice) {
  // Both threads reach the binding while the driver is still retaining:
  // exactly one device is bound and the other init is refused.
  cu->device_count = 2;
  // The 100 ms retain delay holds the first thread inside the driver long enough for the second to
  // arrive, so both reach the binding step together.
  cu->retain_delay_ms = 100;
  ASSERT_EQ(tembrisol_gpu_available(), 1);
  std::atomic<int> ready{0};
  int results[2] = {99, 99};
  std::vector<std::thread> threads;
  for (int device = 0; device < 2; ++device) {
    threads.emplace_back([&, device] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      results[device] = tembrisol_gpu_init(device);
    });
  }
  for (std::thread& t : threads) t.join();
  cu->retain_delay_ms = 0;
  // Exactly one thread bound its device and the other got -5. Later calls agree with whichever
  // device won.
  ASSERT_EQ(std::min(results[0], results[1]), -5);
  ASSERT_EQ(std::max(results[0], results[1]), 0);
  EXPECT_EQ(cu->retain_calls, 1);
  const int bound = results[0] == 0 ? 0 : 1;
  EXPECT_EQ(tembrisol_gpu_init(bound), 0);
  EXPECT_EQ(tembrisol_gpu_init(1 - bound), -5);
}

TEST_F(GpuDeviceTest, ProbeLeavesTheThreadsCurrentContextAsItWas) {
  cu->device_count = 2;
  void* driver = platform::dynlib_open(FAKE_CUDA_FULL);
  ASSERT_NE(driver, nullptr);
  using GetCurrent = int (*)(void**);
  const auto get_current = reinterpret_cast<GetCurrent>(platform::dynlib_symbol(driver, "cuCtxGetCurrent"));
  ASSERT_NE(get_current, nullptr);
  auto current = [&] {
    // The lambda seeds the context with a non-null value, so a null result proves the driver
    // actually wrote "no context".
    void* context = reinterpret_cast<void*>(1);
    EXPECT_EQ(get_current(&context), 0);
    return context;
  };

  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  void* block = nullptr;
  ASSERT_EQ(tembrisol_gpu_alloc(16, &block), 0);
  void* const bound = current();
  ASSERT_NE(bound, nullptr);
  // Probing the other device must not leave its (released) context current
  // here: this thread's later work belongs to the bound device.
  CudaDeviceProbe probe{};
  ASSERT_EQ(tembrisol_v2_gpu_probe(1, &probe), 0);
  EXPECT_EQ(probe.available, 1);
  EXPECT_EQ(current(), bound);
  EXPECT_EQ(tembrisol_gpu_free(block), 0);

  // A thread without a context still has none after a probe.
  std::thread([&] {
    CudaDeviceProbe other{};
    ASSERT_EQ(tembrisol_v2_gpu_probe(1, &other), 0);
    EXPECT_EQ(other.available, 1);
    EXPECT_EQ(current(), nullptr);
  }).join();
}

// Each row forces one driver step to fail through a pointer to a FakeCudaControl member. The code
// returned names the step: cuInit gives -2, retain gives -3, set-current gives -4.
TEST_F(GpuDeviceTest, InitFailureCodesFollowTheSteps) {
  struct Case {
    int FakeCudaControl::*field;
    int code;
  };
  const Case cases[] = {
      {&FakeCudaControl::init_result, -2},
      {&FakeCudaControl::retain_result, -3},
      {&FakeCudaControl::set_current_result, -4},
  };
  for (const Case& c : cases) {
    use_libraries(FAKE_CUDA_FULL, FAKE_NVRTC);
    cu->*c.field = 999;
    EXPECT_EQ(tembrisol_gpu_init(0), c.code);
  }
  // The libraries are reloaded so the last forced failure does not carry over; device 4 then gives
  // -3.
  use_libraries(FAKE_CUDA_FULL, FAKE_NVRTC);
  EXPECT_EQ(tembrisol_gpu_init(4), -3);  // no such device
}

// Allocation before init fails with -1. After init, each thread makes the context current once, on
// its first export call, and caches that: the free on the same thread adds no call, and another
// thread adds exactly one.
TEST_F(GpuDeviceTest, ContextIsMadeCurrentOncePerThreadOnDemand) {
  void* block = nullptr;
  EXPECT_EQ(tembrisol_gpu_alloc(16, &block), -1);  // before any init
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  const int after_init = cu->set_current_calls;
  // init does not fill this thread's cache: the first export sets it once.
  ASSERT_EQ(tembrisol_gpu_alloc(16, &block), 0);
  EXPECT_EQ(cu->set_current_calls, after_init + 1);
  ASSERT_EQ(tembrisol_gpu_free(block), 0);
  EXPECT_EQ(cu->set_current_calls, after_init + 1);
  std::thread other([&] {
    void* b = nullptr;
    EXPECT_EQ(tembrisol_gpu_alloc(16, &b), 0);
    EXPECT_EQ(tembrisol_gpu_free(b), 0);
  });
  other.join();
  EXPECT_EQ(cu->set_current_calls, after_init + 2);

  // A failed set-current on a fresh thread turns into -1 of the export.
  cu->set_current_result = 201;
  std::thread failing([&] {
    void* b = nullptr;
    EXPECT_EQ(tembrisol_gpu_alloc(16, &b), -1);
  });
  failing.join();
}

// The data passes upload, device-to-device copy and download unchanged. memset on b keeps only the
// low byte, 0xFF, and the later 8-byte upload_sync touches only a.
TEST_F(GpuDeviceTest, MemoryRoundTripAndArgumentCodes) {
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(tembrisol_gpu_alloc(64, &a), 0);
  ASSERT_EQ(tembrisol_gpu_alloc(64, &b), 0);
  std::vector<unsigned char> host(64), back(64);
  for (int i = 0; i < 64; ++i) host[i] = static_cast<unsigned char>(i * 3);
  EXPECT_EQ(tembrisol_gpu_upload(a, host.data(), 64, nullptr), 0);
  EXPECT_EQ(tembrisol_gpu_copy_device(b, a, 64, nullptr), 0);
  EXPECT_EQ(tembrisol_gpu_download(back.data(), b, 64, nullptr), 0);
  EXPECT_EQ(back, host);
  EXPECT_EQ(tembrisol_gpu_memset(b, 0x1FF, 64, nullptr), 0);  // low 8 bits only
  EXPECT_EQ(tembrisol_gpu_upload_sync(a, host.data(), 8), 0);
  EXPECT_EQ(tembrisol_gpu_download(back.data(), b, 64, nullptr), 0);
  EXPECT_EQ(back, std::vector<unsigned char>(64, 0xFF));

  void* out = nullptr;
  // Unlike the CPU backend, the GPU path rejects zero sizes with -1 for alloc, host_alloc, upload
  // and memset.
  EXPECT_EQ(tembrisol_gpu_alloc(0, &out), -1);
  EXPECT_EQ(tembrisol_gpu_alloc(8, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_host_alloc(0, &out), -1);
  EXPECT_EQ(tembrisol_gpu_upload(a, host.data(), 0, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_upload(nullptr, host.data(), 4, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_download(back.data(), nullptr, 4, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_memset(a, 0, 0, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_free(a), 0);
  EXPECT_EQ(tembrisol_gpu_free(b), 0);
  EXPECT_EQ(tembrisol_gpu_free(nullptr), 0);

  void* pinned = nullptr;
  ASSERT_EQ(tembrisol_gpu_host_alloc(32, &pinned), 0);
  EXPECT_EQ(tembrisol_gpu_host_free(pinned), 0);
  EXPECT_EQ(tembrisol_gpu_host_free(nullptr), 0);
}

TEST_F(GpuDeviceTest, HostRegistrationFallsBackFromReadOnly) {
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  std::vector<char> memory(4096);
  // With the read-only flag rejected, registration retries: two driver calls, and the accepted
  // flags are 1. Once every flag the mask names is rejected, registration fails with -2; a null
  // pointer or zero size gives -1 before reaching the driver.
  cu->host_register_reject_mask = 1 << 8;  // read-only refused
  EXPECT_EQ(tembrisol_gpu_host_register(memory.data(), memory.size()), 0);
  EXPECT_EQ(cu->host_register_calls, 2);
  EXPECT_EQ(cu->host_register_last_flags, 1u);  // portable accepted
  cu->host_register_reject_mask = (1 << 8) | (1 << 1) | 1;
  EXPECT_EQ(tembrisol_gpu_host_register(memory.data(), memory.size()), -2);
  EXPECT_EQ(tembrisol_gpu_host_register(nullptr, 16), -1);
  EXPECT_EQ(tembrisol_gpu_host_register(memory.data(), 0), -1);
  EXPECT_EQ(tembrisol_gpu_host_unregister(memory.data()), 0);
}

TEST_F(GpuDeviceTest, StreamsAndEvents) {
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  void* stream = nullptr;
  void* start = nullptr;
  void* end = nullptr;
  ASSERT_EQ(tembrisol_gpu_stream_create(&stream), 0);
  ASSERT_EQ(tembrisol_gpu_timed_event_create(&start), 0);
  ASSERT_EQ(tembrisol_gpu_event_create(&end), 0);
  EXPECT_EQ(tembrisol_gpu_event_record(start, stream), 0);
  EXPECT_EQ(tembrisol_gpu_event_record(end, stream), 0);
  EXPECT_EQ(tembrisol_gpu_stream_wait_event(nullptr, end), 0);
  EXPECT_EQ(tembrisol_gpu_stream_wait_event(stream, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_event_sync(end), 0);
  float ms = 0;
  EXPECT_EQ(tembrisol_gpu_event_elapsed(start, end, &ms), 0);
  // The fake driver reports a fixed 1.5 ms between any two events.
  EXPECT_FLOAT_EQ(ms, 1.5f);
  EXPECT_EQ(tembrisol_gpu_event_elapsed(start, end, nullptr), -1);

  // Query result 600 (not ready) maps to 1, success to 0, and any other driver error to -1. A
  // stream sync failure is -1, while the device-wide sync reports the same driver failure as -2.
  cu->stream_query_result = 600;
  EXPECT_EQ(tembrisol_gpu_stream_query(stream), 1);
  cu->stream_query_result = 0;
  EXPECT_EQ(tembrisol_gpu_stream_query(stream), 0);
  cu->stream_query_result = 700;
  EXPECT_EQ(tembrisol_gpu_stream_query(stream), -1);
  EXPECT_EQ(tembrisol_gpu_stream_sync(stream), 0);
  EXPECT_EQ(tembrisol_gpu_sync(), 0);
  cu->stream_sync_result = 700;
  EXPECT_EQ(tembrisol_gpu_stream_sync(stream), -1);
  EXPECT_EQ(tembrisol_gpu_sync(), -2);
  cu->stream_sync_result = 0;

  EXPECT_EQ(tembrisol_gpu_event_destroy(start), 0);
  EXPECT_EQ(tembrisol_gpu_event_destroy(end), 0);
  EXPECT_EQ(tembrisol_gpu_stream_destroy(stream), 0);
}

TEST_F(GpuDeviceTest, GraphCodes) {
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  void* stream = nullptr;
  ASSERT_EQ(tembrisol_gpu_stream_create(&stream), 0);
  void* graph = nullptr;
  EXPECT_EQ(tembrisol_gpu_graph_begin(nullptr), -1);
  ASSERT_EQ(tembrisol_gpu_graph_begin(stream), 0);
  ASSERT_EQ(tembrisol_gpu_graph_end(stream, &graph), 0);
  ASSERT_NE(graph, nullptr);
  // graph_end instantiates the captured graph and destroys it straight away, so only the
  // executable graph is handed back; graph_destroy releases that.
  EXPECT_EQ(cu->graph_destroy_calls, 1);  // the captured graph never outlives end
  EXPECT_EQ(tembrisol_gpu_graph_launch(graph, stream), 0);
  EXPECT_EQ(tembrisol_gpu_graph_launch(graph, nullptr), -1);  // never the default stream
  EXPECT_EQ(tembrisol_gpu_graph_destroy(graph), 0);
  EXPECT_EQ(cu->graph_exec_destroy_calls, 1);

  // The out value is set to non-null first so the test proves a failed end writes null. Capture
  // failure or a null captured graph gives -2; instantiation failure gives -3 and still destroys
  // the captured graph.
  void* sentinel = stream;
  graph = sentinel;
  cu->capture_end_result = 900;
  EXPECT_EQ(tembrisol_gpu_graph_end(stream, &graph), -2);
  EXPECT_EQ(graph, nullptr);
  cu->capture_end_result = 0;
  cu->capture_end_null_graph = 1;
  EXPECT_EQ(tembrisol_gpu_graph_end(stream, &graph), -2);
  cu->capture_end_null_graph = 0;
  cu->instantiate_result = 901;
  EXPECT_EQ(tembrisol_gpu_graph_end(stream, &graph), -3);
  EXPECT_EQ(graph, nullptr);
  EXPECT_EQ(cu->graph_destroy_calls, 2);  // destroyed even when instantiation failed
  EXPECT_EQ(tembrisol_gpu_graph_end(nullptr, &graph), -1);
  EXPECT_EQ(tembrisol_gpu_graph_end(stream, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_stream_destroy(stream), 0);
}

// The scratch state is tied to a stream. Destroying an unrelated stream leaves it alone, while
// destroying the recorded scratch stream frees the scratch buffer and the repacked weights (two
// driver frees), zeroes the slot and empties the repack cache.
TEST_F(GpuDeviceTest, DestroyingTheScratchStreamReleasesTheScratchState) {
  ASSERT_EQ(tembrisol_gpu_init(0), 0);
  void* scratch_stream = nullptr;
  void* other_stream = nullptr;
  ASSERT_EQ(tembrisol_gpu_stream_create(&scratch_stream), 0);
  ASSERT_EQ(tembrisol_gpu_stream_create(&other_stream), 0);
  void* buffer = nullptr;
  void* values = nullptr;
  ASSERT_EQ(tembrisol_gpu_alloc(64, &buffer), 0);
  ASSERT_EQ(tembrisol_gpu_alloc(64, &values), 0);
  GpuSharedState& state = gpu_shared_state();
  {
    // The shared state is written under its mutex, as the backend itself accesses it.
    std::lock_guard<std::mutex> lock(state.mutex);
    state.scratch.buffers[2] = device_address(buffer);
    state.scratch.capacities[2] = 64;
    state.scratch.stream = static_cast<CUstream>(scratch_stream);
    state.scratch.stream_recorded = true;
    state.repack_cache[0x1000] = RepackedWeights{device_address(values), 0};
  }
  EXPECT_EQ(tembrisol_gpu_stream_destroy(other_stream), 0);
  EXPECT_EQ(state.scratch.buffers[2], device_address(buffer));
  EXPECT_EQ(state.repack_cache.size(), 1u);

  const int frees = cu->mem_free_calls;
  EXPECT_EQ(tembrisol_gpu_stream_destroy(scratch_stream), 0);
  EXPECT_EQ(cu->mem_free_calls, frees + 2);
  EXPECT_EQ(state.scratch.buffers[2], 0u);
  EXPECT_EQ(state.scratch.capacities[2], 0u);
  EXPECT_EQ(state.scratch.stream, nullptr);
  EXPECT_TRUE(state.repack_cache.empty());
}

}  // namespace
}  // namespace tembrisol::v2::testing
