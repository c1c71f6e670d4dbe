// The device, memory, stream, event, graph, compile and launch exports of the
// operator interface. Unguarded: they return GpuStatus codes, never let an
// exception out and leave the thread's last-error text alone.
#include <stdexcept>

#include "backend/cpu/backend_select.h"
#include "backend/cpu/cpu_memory.h"
#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_compile.h"
#include "backend/gpu/gpu_device.h"
#include "backend/gpu/gpu_launch.h"
#include "backend/gpu/gpu_streams.h"
#include "capi/guard.h"
#include "tembrisol.h"

using namespace tembrisol::v2;

namespace {

// CPU streams and events are ids carried in the opaque handle.
uint64_t cpu_id(void* handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }

// Returns -1 for a null out; the id is placed in *out only when create succeeds, so on failure
// *out is left untouched.
int cpu_new_id(int (*create)(uint64_t*) noexcept, void** out) {
  if (!out) return -1;
  uint64_t id = 0;
  const int status = create(&id);
  if (status == 0) *out = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
  return status;
}

// "Device" memory of the CPU backend is aligned host memory.
int cpu_alloc(uint64_t bytes, void** out) {
  // A null out gives -1 and a failed allocation gives -2, and *out is written only when a block
  // was allocated.
  if (!out) return -1;
  void* block = cpu_device_alloc(bytes);
  if (!block) return -2;
  *out = block;
  return 0;
}

}  // namespace

TEMBRISOL_API int tembrisol_gpu_available(void) {
  // The short-circuit means the CPU backend reports 1 without ever calling load_cuda.
  return capi_status([] { return backend_is_cpu() || load_cuda() ? 1 : 0; }, 0);
}

TEMBRISOL_API int tembrisol_gpu_init(int device) {
  return capi_status([&] { return backend_is_cpu() ? 0 : gpu_init(device); });
}

// This call is not wrapped in capi_status like its neighbours; on the CPU backend it returns 0.
TEMBRISOL_API int tembrisol_gpu_wddm(void) { return backend_is_cpu() ? 0 : gpu_wddm(); }

TEMBRISOL_API int tembrisol_gpu_alloc(uint64_t bytes, void** out) {
  return capi_status([&] { return backend_is_cpu() ? cpu_alloc(bytes, out) : gpu_alloc(bytes, out); });
}

TEMBRISOL_API int tembrisol_gpu_free(void* pointer) {
  return capi_status([&] {
    // On the CPU backend, both device and host blocks come from cpu_alloc and are released by
    // cpu_device_free.
    if (!backend_is_cpu()) return gpu_free(pointer);
    cpu_device_free(pointer);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_gpu_host_alloc(uint64_t bytes, void** out) {
  // On the CPU backend, host memory uses the same aligned allocator as device memory, so it is
  // released the same way at host_free.
  return capi_status(
      [&] { return backend_is_cpu() ? cpu_alloc(bytes, out) : gpu_host_alloc(bytes, out); });
}

TEMBRISOL_API int tembrisol_gpu_host_free(void* pointer) {
  return capi_status([&] {
    if (!backend_is_cpu()) return gpu_host_free(pointer);
    cpu_device_free(pointer);
    return 0;
  });
}

TEMBRISOL_API int tembrisol_gpu_host_register(void* pointer, uint64_t bytes) {
  // Page registration does not exist on the CPU backend.
  return capi_status([&] { return backend_is_cpu() ? -1 : gpu_host_register(pointer, bytes); });
}

TEMBRISOL_API int tembrisol_gpu_host_unregister(void* pointer) {
  return capi_status([&] { return backend_is_cpu() ? 0 : gpu_host_unregister(pointer); });
}

TEMBRISOL_API int tembrisol_gpu_memset(void* pointer, int value, uint64_t bytes, void* stream) {
  return capi_status([&] {
    // On the CPU backend, the stream is ignored and the fill happens before the call returns.
    return backend_is_cpu() ? cpu_fill(pointer, value, bytes)
                            : gpu_memset(pointer, value, bytes, stream);
  });
}

TEMBRISOL_API int tembrisol_gpu_upload(void* device_destination, const void* host_source,
                                       uint64_t bytes, void* stream) {
  return capi_status([&] {
    // On the CPU backend, the stream is ignored and the copy finishes before the call returns, so
    // this behaves the same as upload_sync.
    return backend_is_cpu() ? cpu_copy(device_destination, host_source, bytes)
                            : gpu_upload(device_destination, host_source, bytes, stream);
  });
}

TEMBRISOL_API int tembrisol_gpu_upload_sync(void* device_destination, const void* host_source,
                                            uint64_t bytes) {
  return capi_status([&] {
    return backend_is_cpu() ? cpu_copy(device_destination, host_source, bytes)
                            : gpu_upload_sync(device_destination, host_source, bytes);
  });
}

TEMBRISOL_API int tembrisol_gpu_download(void* host_destination, const void* device_source,
                                         uint64_t bytes, void* stream) {
  return capi_status([&] {
    return backend_is_cpu() ? cpu_copy(host_destination, device_source, bytes)
                            : gpu_download(host_destination, device_source, bytes, stream);
  });
}

TEMBRISOL_API int tembrisol_gpu_copy_device(void* device_destination, const void* device_source,
                                            uint64_t bytes, void* stream) {
  return capi_status([&] {
    return backend_is_cpu() ? cpu_copy(device_destination, device_source, bytes)
                            : gpu_copy_device(device_destination, device_source, bytes, stream);
  });
}

TEMBRISOL_API int tembrisol_gpu_stream_create(void** out_stream) {
  return capi_status([&] {
    // On the CPU backend, the new stream is an id from cpu_stream_create carried in the opaque
    // handle.
    return backend_is_cpu() ? cpu_new_id(cpu_stream_create, out_stream)
                            : gpu_stream_create(out_stream);
  });
}

TEMBRISOL_API int tembrisol_gpu_stream_destroy(void* stream) {
  return capi_status([&] {
    // The handle is turned back into its CPU id before it is destroyed.
    return backend_is_cpu() ? cpu_stream_destroy(cpu_id(stream)) : gpu_stream_destroy(stream);
  });
}

TEMBRISOL_API int tembrisol_gpu_stream_query(void* stream) {
  // Every CPU launch has finished when it returns: nothing ever waits.
  return capi_status([&] { return backend_is_cpu() ? 0 : gpu_stream_query(stream); });
}

TEMBRISOL_API int tembrisol_gpu_stream_sync(void* stream) {
  // On the CPU backend this returns 0, as it does for stream_wait_event and gpu_sync below.
  return capi_status([&] { return backend_is_cpu() ? 0 : gpu_stream_sync(stream); });
}

TEMBRISOL_API int tembrisol_gpu_stream_wait_event(void* stream, void* event) {
  return capi_status([&] { return backend_is_cpu() ? 0 : gpu_stream_wait_event(stream, event); });
}

TEMBRISOL_API int tembrisol_gpu_sync(void) {
  return capi_status([] { return backend_is_cpu() ? 0 : gpu_sync(); });
}

TEMBRISOL_API int tembrisol_gpu_event_create(void** out_event) {
  return capi_status([&] {
    // The CPU backend has a separate constructor for timed events, while the GPU path uses one
    // function with a timing flag.
    return backend_is_cpu() ? cpu_new_id(cpu_event_create, out_event)
                            : gpu_event_create(out_event, false);
  });
}

TEMBRISOL_API int tembrisol_gpu_timed_event_create(void** out_event) {
  return capi_status([&] {
    return backend_is_cpu() ? cpu_new_id(cpu_timed_event_create, out_event)
                            : gpu_event_create(out_event, true);
  });
}

TEMBRISOL_API int tembrisol_gpu_event_destroy(void* event) {
  return capi_status([&] {
    return backend_is_cpu() ? cpu_event_destroy(cpu_id(event)) : gpu_event_destroy(event);
  });
}

TEMBRISOL_API int tembrisol_gpu_event_record(void* event, void* stream) {
  return capi_status([&] {
    // On the CPU backend, the stream is ignored and only the event id is recorded.
    return backend_is_cpu() ? cpu_event_record(cpu_id(event)) : gpu_event_record(event, stream);
  });
}

TEMBRISOL_API int tembrisol_gpu_event_sync(void* event) {
  return capi_status([&] { return backend_is_cpu() ? 0 : gpu_event_sync(event); });
}

TEMBRISOL_API int tembrisol_gpu_event_elapsed(void* start_event, void* end_event,
                                              float* out_milliseconds) {
  return capi_status([&] {
    // On the CPU backend, the milliseconds come from the two recorded event ids.
    return backend_is_cpu()
               ? cpu_event_elapsed(cpu_id(start_event), cpu_id(end_event), out_milliseconds)
               : gpu_event_elapsed(start_event, end_event, out_milliseconds);
  });
}

TEMBRISOL_API int tembrisol_gpu_graph_begin(void* stream) {
  // Graphs do not exist on the CPU backend.
  return capi_status([&] { return backend_is_cpu() ? -1 : gpu_graph_begin(stream); });
}

TEMBRISOL_API int tembrisol_gpu_graph_end(void* stream, void** out_graph) {
  return capi_status([&] { return backend_is_cpu() ? -1 : gpu_graph_end(stream, out_graph); });
}

TEMBRISOL_API int tembrisol_gpu_graph_launch(void* graph, void* stream) {
  return capi_status([&] { return backend_is_cpu() ? -1 : gpu_graph_launch(graph, stream); });
}

TEMBRISOL_API int tembrisol_gpu_graph_destroy(void* graph) {
  return capi_status([&] { return backend_is_cpu() ? 0 : gpu_graph_destroy(graph); });
}

TEMBRISOL_API int tembrisol_gpu_compile(const char* program, const char* const* options,
                                        int option_count, int device, char* error,
                                        int error_capacity) {
  return capi_status([&] {
    // Compilation does not check which backend is active.
    return compile_kernels(program, options, option_count, device, error, error_capacity);
  });
}

TEMBRISOL_API int tembrisol_gpu_kernel_available(const char* name) {
  return capi_status([&] { return kernel_available(name); }, 0);
}

TEMBRISOL_API int tembrisol_gpu_launch_named(const char* name, uint32_t grid_x, uint32_t grid_y,
                                             uint32_t block_x, uint32_t shared_bytes,
                                             void* stream, void** arguments) {
  return capi_status([&] {
    return launch_named(name, grid_x, grid_y, block_x, shared_bytes, stream, arguments);
  });
}

// This and the two v2 exports below forward to the older names, so their results are identical.
TEMBRISOL_API int tembrisol_v2_gpu_available(void) { return tembrisol_gpu_available(); }

TEMBRISOL_API int tembrisol_v2_gpu_init(int device) { return tembrisol_gpu_init(device); }

TEMBRISOL_API int tembrisol_v2_gpu_compile(const char* program, const char* const* options,
                                           int option_count, int device, char* error,
                                           int error_capacity) {
  return tembrisol_gpu_compile(program, options, option_count, device, error, error_capacity);
}

TEMBRISOL_API int tembrisol_v2_gpu_probe(int device, CudaDeviceProbe* out) {
  return capi_guard([&] {
    // Unlike its neighbours, this export is guarded: a null out or a negative device throws inside
    // capi_guard instead of returning a GpuStatus.
    if (!out || device < 0) throw std::runtime_error("invalid GPU probe arguments");
    probe_cuda_device(out, device);
    return 0;
  });
}
