// Every GPU export answers sanely when the driver (or NVRTC) is missing.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_gpu_fixture.h"

namespace tembrisol::v2::testing {
namespace {

using NoDriverTest = FakeGpuTest;

// The driver path is empty and only the fake NVRTC is given, so every call below must fail; the
// repeated availability and init calls, on both the plain and v2 entry points, must together print
// the notice exactly once.
TEST_F(NoDriverTest, MissingDriverPrintsOneNoticeAndEveryExportAnswersItsCode) {
  use_libraries("", FAKE_NVRTC);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tembrisol_gpu_available(), 0);
  EXPECT_EQ(tembrisol_gpu_available(), 0);
  EXPECT_EQ(tembrisol_v2_gpu_available(), 0);
  EXPECT_EQ(tembrisol_gpu_init(0), -1);
  EXPECT_EQ(tembrisol_v2_gpu_init(0), -1);
  const std::string notices = ::testing::internal::GetCapturedStderr();
  // The whole captured text is compared, newline included, so a reworded notice or a second copy
  // of it fails here.
  EXPECT_EQ(notices, "[tembrisol] CUDA disabled: the NVIDIA driver library (libcuda) not found\n");

  // The address of host serves as a non-null handle, and out starts at it so the test can see
  // whether a failing call writes its output.
  int host = 7;
  void* out = &host;
  void* p = &host;
  EXPECT_EQ(tembrisol_gpu_wddm(), 0);
  EXPECT_EQ(tembrisol_gpu_alloc(64, &out), -1);
  // A failed allocation leaves the caller's out pointer untouched.
  EXPECT_EQ(out, &host);
  // A null handle is accepted with 0 even without a driver, while a non-null one answers -1; the
  // same split holds for host_free, host_unregister and the stream, event and graph destroy calls
  // below.
  EXPECT_EQ(tembrisol_gpu_free(nullptr), 0);
  EXPECT_EQ(tembrisol_gpu_free(p), -1);
  EXPECT_EQ(tembrisol_gpu_host_alloc(64, &out), -1);
  EXPECT_EQ(tembrisol_gpu_host_free(nullptr), 0);
  EXPECT_EQ(tembrisol_gpu_host_free(p), -1);
  EXPECT_EQ(tembrisol_gpu_host_register(p, 4), -1);
  EXPECT_EQ(tembrisol_gpu_host_unregister(nullptr), 0);
  EXPECT_EQ(tembrisol_gpu_host_unregister(p), -1);
  EXPECT_EQ(tembrisol_gpu_memset(p, 0, 4, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_upload(p, &host, 4, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_upload_sync(p, &host, 4), -1);
  EXPECT_EQ(tembrisol_gpu_download(&host, p, 4, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_copy_device(p, p, 4, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_stream_create(&out), -1);
  EXPECT_EQ(tembrisol_gpu_stream_destroy(nullptr), 0);
  EXPECT_EQ(tembrisol_gpu_stream_destroy(p), -1);
  EXPECT_EQ(tembrisol_gpu_stream_query(p), -1);
  EXPECT_EQ(tembrisol_gpu_stream_sync(p), -1);
  EXPECT_EQ(tembrisol_gpu_stream_wait_event(p, p), -1);
  EXPECT_EQ(tembrisol_gpu_sync(), -1);
  EXPECT_EQ(tembrisol_gpu_event_create(&out), -1);
  EXPECT_EQ(tembrisol_gpu_timed_event_create(&out), -1);
  EXPECT_EQ(tembrisol_gpu_event_destroy(nullptr), 0);
  EXPECT_EQ(tembrisol_gpu_event_destroy(p), -1);
  EXPECT_EQ(tembrisol_gpu_event_record(p, nullptr), -1);
  EXPECT_EQ(tembrisol_gpu_event_sync(p), -1);
  float ms = 0;
  EXPECT_EQ(tembrisol_gpu_event_elapsed(p, p, &ms), -1);
  EXPECT_EQ(tembrisol_gpu_graph_begin(p), -1);
  EXPECT_EQ(tembrisol_gpu_graph_end(p, &out), -1);
  EXPECT_EQ(tembrisol_gpu_graph_launch(p, p), -1);
  EXPECT_EQ(tembrisol_gpu_graph_destroy(nullptr), 0);
  EXPECT_EQ(tembrisol_gpu_graph_destroy(p), -1);

  // The buffer is prefilled so the test can show that a compile refused for a missing backend
  // writes nothing into the error text.
  char error[32] = "untouched";
  EXPECT_EQ(tembrisol_gpu_compile("__global__ void k() {}", nullptr, 0, 0, error, 32), -1);
  EXPECT_EQ(tembrisol_v2_gpu_compile("__global__ void k() {}", nullptr, 0, 0, error, 32), -1);
  EXPECT_STREQ(error, "untouched");
  EXPECT_EQ(tembrisol_gpu_kernel_available("rms_norm"), 0);
  EXPECT_EQ(tembrisol_gpu_kernel_available(nullptr), 0);
  void* args[1] = {&host};
  // A valid name on an unusable backend answers -2, while a null name is rejected as a bad
  // argument with -1.
  EXPECT_EQ(tembrisol_gpu_launch_named("rms_norm", 1, 1, 32, 0, nullptr, args), -2);
  EXPECT_EQ(tembrisol_gpu_launch_named(nullptr, 1, 1, 32, 0, nullptr, args), -1);
}

// Only the NVRTC path is empty here, so the notice must name NVRTC and where it comes from rather
// than the driver.
TEST_F(NoDriverTest, MissingNvrtcNamesNvrtcInTheNotice) {
  use_libraries(FAKE_CUDA_FULL, "");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tembrisol_gpu_available(), 0);
  EXPECT_EQ(tembrisol_gpu_init(0), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tembrisol] CUDA disabled: the NVRTC library (libnvrtc, CUDA toolkit or "
            "nvidia-cuda-nvrtc wheel) not found\n");
}

// A driver lacking the graph instantiate entry point leaves the backend unavailable on every call,
// and prints nothing to stderr.
TEST_F(NoDriverTest, MissingMandatoryEntryPointFailsSilentlyEveryTime) {
  use_libraries(FAKE_CUDA_NO_GRAPH_INSTANTIATE, FAKE_NVRTC);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(tembrisol_gpu_available(), 0);
  EXPECT_EQ(tembrisol_gpu_available(), 0);
  EXPECT_EQ(tembrisol_gpu_init(0), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// A driver lacking only optional entry points still loads and initializes; the calls that need
// those entry points answer -3, distinct from the -1 of a missing backend.
TEST_F(NoDriverTest, MissingOptionalEntryPointsAreAccepted) {
  use_libraries(FAKE_CUDA_NO_OPTIONAL, FAKE_NVRTC);
  EXPECT_EQ(tembrisol_gpu_available(), 1);
  EXPECT_EQ(tembrisol_gpu_init(0), 0);
  int host = 0;
  EXPECT_EQ(tembrisol_gpu_host_register(&host, sizeof(host)), -3);
  EXPECT_EQ(tembrisol_gpu_host_unregister(&host), -3);
  EXPECT_EQ(tembrisol_gpu_stream_query(nullptr), -1);
}

TEST_F(NoDriverTest, ProbeWithoutDriverGivesAnEmptyRecord) {
  use_libraries("", FAKE_NVRTC);
  CudaDeviceProbe probe;
  // Filling the record with 0x5A bytes shows that the probe overwrites each checked field:
  // availability and sizes become zero and device echoes the requested index.
  std::memset(&probe, 0x5A, sizeof(probe));
  EXPECT_EQ(tembrisol_v2_gpu_probe(3, &probe), 0);
  EXPECT_EQ(probe.available, 0);
  EXPECT_EQ(probe.device, 3);
  EXPECT_EQ(probe.cc_major, 0);
  EXPECT_EQ(probe.cc_minor, 0);
  EXPECT_EQ(probe.total_bytes, 0u);
  EXPECT_EQ(probe.free_bytes, 0u);

  // Probing without a driver still returns 0; only a null record or a negative device is an
  // argument error, and it sets the last error text.
  EXPECT_EQ(tembrisol_v2_gpu_probe(0, nullptr), -1);
  EXPECT_STREQ(tembrisol_v2_last_error(), "invalid GPU probe arguments");
  EXPECT_EQ(tembrisol_v2_gpu_probe(-1, &probe), -1);
}

// With the fixture's default libraries the fake device reports capability 8.6, 8 MiB total and 3
// MiB free, and its context is retained once and released once.
TEST_F(NoDriverTest, ProbeReadsTheDeviceAndReleasesItsContext) {
  CudaDeviceProbe probe{};
  EXPECT_EQ(tembrisol_v2_gpu_probe(0, &probe), 0);
  EXPECT_EQ(probe.available, 1);
  EXPECT_EQ(probe.cc_major, 8);
  EXPECT_EQ(probe.cc_minor, 6);
  EXPECT_EQ(probe.total_bytes, 8u << 20);
  EXPECT_EQ(probe.free_bytes, 3u << 20);
  EXPECT_EQ(cu->retain_calls, 1);
  EXPECT_EQ(cu->release_calls, 1);
  // The probe binds nothing: the backend is still unloaded.
  EXPECT_FALSE(cuda_loaded());

  // A device that does not exist.
  EXPECT_EQ(tembrisol_v2_gpu_probe(5, &probe), 0);
  // An index past the fake's devices still returns 0, with an empty record that keeps the
  // requested index.
  EXPECT_EQ(probe.available, 0);
  EXPECT_EQ(probe.device, 5);
  EXPECT_EQ(probe.cc_major, 0);
}

TEST_F(NoDriverTest, BlasLoadersTryOncePerProcess) {
  // Handle creation is made to fail with status 3; the second load must not retry it, so the
  // create count stays at 1.
  cu->cublas_create_result = 3;
  EXPECT_FALSE(load_cublas());
  EXPECT_FALSE(load_cublas());
  EXPECT_EQ(cu->cublas_create_calls, 1);
  // cuBLASLt creation succeeds once and the result is cached, leaving a non-null handle.
  EXPECT_TRUE(load_cublaslt());
  EXPECT_TRUE(load_cublaslt());
  EXPECT_EQ(cu->cublaslt_create_calls, 1);
  EXPECT_NE(cublaslt_api().handle, nullptr);

  // A cuBLASLt without one entry point is never created.
  use_libraries(FAKE_CUDA_NO_OPTIONAL, FAKE_NVRTC);
  // After switching libraries the count starts from 0, and a cuBLASLt missing an entry point fails
  // to load without ever calling create.
  EXPECT_FALSE(load_cublaslt());
  EXPECT_FALSE(load_cublaslt());
  EXPECT_EQ(cu->cublaslt_create_calls, 0);
}

}  // namespace
}  // namespace tembrisol::v2::testing
