// Control records of the fake CUDA driver and fake NVRTC libraries the GPU
// tests build. A test opens the same library file the backend loaded and
// steers it through these records (results to return, counters to read).
#pragma once

#include <cstddef>

extern "C" {

struct FakeCudaControl {
  // Results the entry points return (0 = success).
  int init_result;
  int retain_result;
  int set_current_result;
  int attribute_result;
  int module_load_result;
  int launch_result;
  int func_set_attribute_result;
  int stream_query_result;
  int stream_sync_result;
  int capture_end_result;
  int capture_end_null_graph;
  int instantiate_result;
  int host_register_reject_mask;  // bit f set: registration with flags f fails
  // Device description.
  int device_count;
  int cc_major;
  int cc_minor;
  int driver_version;
  // Counters.
  int init_calls;
  int retain_calls;
  int release_calls;
  int set_current_calls;
  int module_load_calls;
  int launch_calls;
  int func_set_attribute_calls;
  int last_func_set_attribute_value;
  int graph_destroy_calls;
  int graph_exec_destroy_calls;
  int stream_sync_calls;
  int mem_free_calls;
  int host_register_calls;
  unsigned host_register_last_flags;
  unsigned last_launch_grid_x;
  unsigned last_launch_grid_y;
  unsigned last_launch_block_x;
  unsigned last_launch_shared;
  int last_module_was_cubin;
  // The cuBLAS and cuBLASLt stand-ins live in the same library.
  int cublas_create_result;
  int cublas_create_calls;
  int cublaslt_create_result;
  int cublaslt_create_calls;
  // Milliseconds cuDevicePrimaryCtxRetain sleeps before answering (lets a
  // test overlap two first inits).
  int retain_delay_ms;
};

struct FakeNvrtcControl {
  int version_major;
  int version_minor;
  int archs[32];
  int arch_count;
  int create_result;
  int compile_result;
  int cubin_size_zero;
  char log[8192];
  // Counters and the last compile's options, one per line.
  int create_calls;
  int compile_calls;
  char last_options[4096];
  int last_fetch_was_cubin;
};

typedef FakeCudaControl* (*FakeCudaControlFn)();
typedef FakeNvrtcControl* (*FakeNvrtcControlFn)();
}
