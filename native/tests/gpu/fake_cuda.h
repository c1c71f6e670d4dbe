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

  // ---- the operator exports' view -----------------------------------------
  // Launch log (the first 64 launches since the reset): function, grid x,
  // grid y, block x, shared bytes.
  int launch_log_count;
  void* launch_log_function[64];
  unsigned launch_log_geometry[64][4];
  // The n-th launch (1-based, counted by launch_calls) fails with
  // launch_result when non-zero; 0 makes launch_result apply to all.
  int launch_fail_at;
  int memcpy_dtoh_result;
  int memcpy_htod_result;
  int mem_alloc_result;
  int mem_free_result;
  int event_create_result;
  int event_record_result;
  int stream_wait_result;
  int stream_create_result;
  int capture_begin_result;
  int graph_launch_result;
  int memset_calls;
  int mem_alloc_calls;
  int memcpy_dtoh_calls;
  int memcpy_htod_calls;
  int event_create_calls;
  int event_record_calls;
  int stream_wait_calls;
  int graph_launch_calls;
  int capture_begin_calls;
  int capture_begin_last_mode;
  int stream_create_calls;
  unsigned long long stream_sync_last;  // stream of the last cuStreamSynchronize

  // cuBLAS: strided batched GEMMs are computed (f32, f16 and bf16 operands,
  // column-major) and logged.
  int cublas_set_stream_result;
  int cublas_set_stream_calls;
  void* cublas_last_stream;
  int cublas_gemm_result;
  int cublas_gemm_fail_at;  // the n-th GEMM fails with cublas_gemm_result
  int cublas_gemm_calls;
  struct FakeGemm {
    int transa, transb, m, n, k;
    float alpha, beta;
    const void* a;
    int a_type, lda;
    long long stride_a;
    const void* b;
    int b_type, ldb;
    long long stride_b;
    void* c;
    int c_type, ldc;
    long long stride_c;
    int batch, compute, algo;
  } gemm_log[64];

  // cuBLASLt: block-scaled FP4 GEMMs (A transposed, VEC16 UE4M3 scales in
  // 128x4 tiles) are computed; descriptors, layouts and attributes are
  // objects of the fake.
  int lt_desc_create_result;
  int lt_layout_create_result;
  int lt_layout_fail_at;  // the n-th layout creation fails
  int lt_pref_create_result;
  int lt_set_attribute_result;
  int lt_set_attribute_fail_id;  // an attribute id whose setting fails (0 none)
  int lt_pref_set_attribute_result;
  int lt_heuristic_result;
  int lt_heuristic_returned;  // results reported (1 after a reset)
  int lt_heuristic_state;
  int lt_matmul_result;
  int lt_matmul_fail_at;  // the n-th matmul fails with lt_matmul_result (0: every one)
  int lt_desc_create_calls;
  int lt_desc_destroy_calls;
  int lt_layout_create_calls;
  int lt_layout_destroy_calls;
  int lt_pref_create_calls;
  int lt_pref_destroy_calls;
  int lt_heuristic_calls;
  int lt_matmul_calls;
  int lt_desc_compute_type;
  int lt_desc_scale_type;
  unsigned long long lt_pref_max_workspace;
  struct FakeLtLayout {
    int type;
    unsigned long long rows, columns;
    long long ld;
  } lt_layouts[16];  // the first 16 creations
  struct FakeLtMatmul {
    int transa, transb, a_scale_mode, b_scale_mode;
    const void* a_scales;
    const void* b_scales;
    float alpha, beta;
    const void* a;
    const void* b;
    const void* c;
    void* d;
    unsigned long long k, m, n;
    int workspace_null;
    unsigned long long workspace_bytes;
    void* stream;
  } lt_log[32];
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
