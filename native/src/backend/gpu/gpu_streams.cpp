/*
 * Wraps CUDA driver stream, event and graph calls as integer-status exports, each first making
 * sure a CUDA context is current. Also owns the process-wide GpuSharedState, along with the hash
 * and teardown of its cuBLASLt plan cache. Destroying the stream that last used the NVFP4 scratch
 * synchronises it, then frees the scratch, the repacked weights and the plans under the GPU state
 * mutex before the stream itself goes. Graphs are captured between begin and end on one stream,
 * instantiated at end, and then launched or destroyed through the executable handle. The destroy
 * calls treat a null handle as already done and return 0.
 */
#include "backend/gpu/gpu_streams.h"

#include "backend/gpu/cuda_loader.h"
#include "backend/gpu/gpu_device.h"
#include "backend/gpu/gpu_state.h"

namespace tembrisol::v2 {
namespace {

CUevent cuda_event(void* event) { return static_cast<CUevent>(event); }

}  // namespace

GpuSharedState& gpu_shared_state() {
  // Heap-allocated and never deleted, so the state outlives static destruction at exit.
  static GpuSharedState* s = new GpuSharedState();
  return *s;
}

// FNV-1a over the twelve little-endian bytes of the shape.
size_t LtPlanKeyHash::operator()(const LtPlanKey& key) const noexcept {
  uint64_t hash = 1469598103934665603ull;
  for (int32_t part : {key.k, key.m, key.n}) {
    // Cast to unsigned so the shifts take bytes of the two's-complement pattern without sign
    // extension.
    const uint32_t bits = static_cast<uint32_t>(part);
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (bits >> shift) & 0xFFu;
      hash *= 1099511628211ull;
    }
  }
  return static_cast<size_t>(hash);
}

// Layouts and descriptors are destroyed only when their entry points are loaded. The cache is
// emptied either way, so objects that could not be destroyed are dropped from it.
void release_lt_plans(GpuSharedState& state) {
  const CublasLtApi& lt = cublaslt_api();
  for (auto& [key, plan] : state.plan_cache) {
    if (lt.cublasLtMatrixLayoutDestroy) {
      for (cublasLtMatrixLayout layout : {plan.d, plan.c, plan.b, plan.a})
        if (layout) lt.cublasLtMatrixLayoutDestroy(layout);
    }
    if (plan.desc && lt.cublasLtMatmulDescDestroy) lt.cublasLtMatmulDescDestroy(plan.desc);
  }
  state.plan_cache.clear();
}

int gpu_stream_create(void** out) {
  if (!out || !ensure_cuda_context()) return -1;
  CUstream stream = nullptr;
  // Non-blocking streams do not implicitly synchronise with the legacy default stream. On failure
  // *out is left untouched.
  if (cuda_driver().cuStreamCreate(&stream, kCuStreamNonBlocking) != kCudaSuccess) return -2;
  *out = stream;
  return 0;
}

int gpu_stream_destroy(void* stream) {
  if (!stream) return 0;
  if (!ensure_cuda_context()) return -1;
  const CudaDriverApi& cu = cuda_driver();
  {
    GpuSharedState& state = gpu_shared_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    Nvfp4Scratch& scratch = state.scratch;
    // Scratch teardown happens only when the scratch was last used on this stream; any other
    // stream goes straight to destruction.
    if (scratch.stream_recorded && scratch.stream == cuda_stream(stream)) {
      // Waiting for the stream's work first keeps kernels still reading scratch or repacked
      // weights off freed memory.
      if (cu.cuStreamSynchronize(scratch.stream) == kCudaSuccess) {
        for (CUdeviceptr buffer : scratch.buffers)
          if (buffer) cu.cuMemFree(buffer);
        for (auto& [address, weights] : state.repack_cache) {
          if (weights.values) cu.cuMemFree(weights.values);
          if (weights.scales) cu.cuMemFree(weights.scales);
        }
        state.repack_cache.clear();
        release_lt_plans(state);
      }
      // Forgotten either way; after a failed synchronisation the memory is
      // left to the driver rather than freed under running work.
      for (int i = 0; i < kNvfp4ScratchBuffers; ++i) {
        scratch.buffers[i] = 0;
        scratch.capacities[i] = 0;
      }
      scratch.stream = nullptr;
      scratch.stream_recorded = false;
    }
  }
  // The stream is destroyed even when the synchronisation above failed.
  return cu.cuStreamDestroy(cuda_stream(stream)) == kCudaSuccess ? 0 : -1;
}

int gpu_stream_query(void* stream) {
  if (!cuda_loaded() || !cuda_driver().cuStreamQuery || !ensure_cuda_context()) return -1;
  const CUresult result = cuda_driver().cuStreamQuery(cuda_stream(stream));
  if (result == kCudaSuccess) return 0;
  // 0 when all work on the stream has finished, 1 while work is still pending, -1 for any other
  // result or an unloaded query entry point.
  return result == kCudaErrorNotReady ? 1 : -1;
}

int gpu_stream_sync(void* stream) {
  if (!ensure_cuda_context()) return -1;
  return cuda_driver().cuStreamSynchronize(cuda_stream(stream)) == kCudaSuccess ? 0 : -1;
}

int gpu_stream_wait_event(void* stream, void* event) {
  if (!event || !ensure_cuda_context()) return -1;
  // Enqueues the wait: later work on the stream waits for the event's recorded work, and the host
  // is not blocked.
  return cuda_driver().cuStreamWaitEvent(cuda_stream(stream), cuda_event(event), 0) ==
                 kCudaSuccess
             ? 0
             : -2;
}

int gpu_sync() {
  if (!ensure_cuda_context()) return -1;
  // Synchronises the default stream, passed as the null handle.
  return cuda_driver().cuStreamSynchronize(nullptr) == kCudaSuccess ? 0 : -2;
}

int gpu_event_create(void** out, bool timed) {
  if (!out || !ensure_cuda_context()) return -1;
  CUevent event = nullptr;
  // Untimed events pass the disable-timing flag; such events cannot be given to gpu_event_elapsed.
  if (cuda_driver().cuEventCreate(&event, timed ? 0u : kCuEventDisableTiming) != kCudaSuccess)
    return -2;
  *out = event;
  return 0;
}

int gpu_event_destroy(void* event) {
  if (!event) return 0;
  if (!ensure_cuda_context()) return -1;
  return cuda_driver().cuEventDestroy(cuda_event(event)) == kCudaSuccess ? 0 : -1;
}

int gpu_event_record(void* event, void* stream) {
  if (!event || !ensure_cuda_context()) return -1;
  return cuda_driver().cuEventRecord(cuda_event(event), cuda_stream(stream)) == kCudaSuccess ? 0
                                                                                             : -2;
}

int gpu_event_sync(void* event) {
  if (!event || !ensure_cuda_context()) return -1;
  return cuda_driver().cuEventSynchronize(cuda_event(event)) == kCudaSuccess ? 0 : -2;
}

int gpu_event_elapsed(void* start, void* end, float* milliseconds) {
  if (!start || !end || !milliseconds || !ensure_cuda_context()) return -1;
  // Both events need timing enabled and must have completed; the result is written to
  // *milliseconds.
  return cuda_driver().cuEventElapsedTime(milliseconds, cuda_event(start), cuda_event(end)) ==
                 kCudaSuccess
             ? 0
             : -2;
}

int gpu_graph_begin(void* stream) {
  if (!stream || !ensure_cuda_context()) return -1;
  // In relaxed capture mode, work enqueued on this stream is recorded into a graph until
  // gpu_graph_end instead of running.
  return cuda_driver().cuStreamBeginCapture(cuda_stream(stream), kCuStreamCaptureModeRelaxed) ==
                 kCudaSuccess
             ? 0
             : -2;
}

int gpu_graph_end(void* stream, void** graph_out) {
  if (!stream || !graph_out || !ensure_cuda_context()) return -1;
  *graph_out = nullptr;
  const CudaDriverApi& cu = cuda_driver();
  CUgraph graph = nullptr;
  if (cu.cuStreamEndCapture(cuda_stream(stream), &graph) != kCudaSuccess || !graph) return -2;
  CUgraphExec exec = nullptr;
  const CUresult instantiated = cu.cuGraphInstantiateWithFlags(&exec, graph, 0);
  cu.cuGraphDestroy(graph);  // only the instantiation outlives the capture
  if (instantiated != kCudaSuccess || !exec) return -3;
  *graph_out = exec;
  return 0;
}

int gpu_graph_launch(void* graph, void* stream) {
  // Graphs are never launched on the legacy default stream.
  if (!graph || !stream || !ensure_cuda_context()) return -1;
  // Runs the whole instantiated graph as one unit on the given stream.
  return cuda_driver().cuGraphLaunch(static_cast<CUgraphExec>(graph), cuda_stream(stream)) ==
                 kCudaSuccess
             ? 0
             : -2;
}

int gpu_graph_destroy(void* graph) {
  if (!graph) return 0;
  if (!ensure_cuda_context()) return -1;
  // Destroys the executable returned by gpu_graph_end.
  return cuda_driver().cuGraphExecDestroy(static_cast<CUgraphExec>(graph)) == kCudaSuccess ? 0
                                                                                          : -2;
}

}  // namespace tembrisol::v2
