// Prefill expert streaming: while a prompt is prefilled with the routed
// experts placed on the host, the experts most of a layer's rows share are
// gathered from the mapped model file into pinned mirrors and uploaded, in
// one copy per layer, into a device staging region, so that the device runs
// their routes while the host runs the rest. Layers alternate between two
// regions by parity (layer & 1), so the upload of one layer overlaps the
// compute of the previous one; two mirrors per parity let the gather of
// layer n + 2 proceed while the upload of layer n may still read the other.
#pragma once

#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "runtime/experts/expert_slices.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

struct StagedExpert {
  int32_t expert = 0;
  uint64_t device_address = 0;  // its gate slice; up and down follow
  int32_t first_route = 0;      // in the block's streamed-route lists
  int32_t route_count = 0;
};

// Shared by the two row blocks of a pipelined prefill; layer -1 until a
// block plans one.
struct StreamPlan {
  int32_t layer = -1;
  std::vector<StagedExpert> entries;
  std::vector<int32_t> entry_of_expert;  // per expert of the layer, -1 not staged
};

// The staging geometry prepare set up: two device regions and, per region,
// two pinned mirrors.
struct StreamGeometry {
  uint8_t* device = nullptr;  // region p at device + p x bytes
  uint8_t* mirror = nullptr;  // mirror (p, a) at mirror + a x block + p x bytes
  uint64_t block = 0;         // M
  uint64_t bytes = 0;         // (M / 512) x 256
  bool usable() const { return device != nullptr && mirror != nullptr && bytes != 0; }
};
StreamGeometry stream_geometry(const NativeRuntime& rt);

// The gather and upload of one layer's staged experts.
struct StreamUploadJob {
  NativeRuntime* rt = nullptr;
  std::vector<int32_t> experts;
  uint8_t* mirror = nullptr;
  uint64_t stride = 0;  // per expert: gate + up + down bytes, raised to 256
  uint64_t total = 0;
  uint8_t* device = nullptr;
  void* mirror_done = nullptr;
  void* upload_done = nullptr;
  int threads = 1;
  int parity = 0;
  const uint8_t* source[3] = {};
  uint64_t offset[3] = {};
  uint64_t length[3] = {};
};

// The routes of a row block that streaming serves, by staged entry: row
// index and weight of each, entry by entry.
struct StreamedRoutes {
  std::vector<int32_t> rows;
  std::vector<float> weights;
  std::vector<float> weights_before;  // the block's weights before marking (routed MMQ aligns from them)
};

// Plans (or reuses) the layer's staging, starts the upload, marks the
// streamed routes (their weights in `weights` become 0) and fills `routes`.
// `ids` and `weights` hold rows x k routes of the block. Throws "native Qwen
// rows forward selected an invalid expert" and "native Qwen rows forward
// routed one token to the same expert more than once (non-finite router
// logits at position <p>)" (p = position).
void plan_streamed_experts(NativeRuntime& rt, StreamPlan& plan, const RoutedExpertTensors& x, size_t layer,
                           const int32_t* ids, float* weights, int32_t rows, int32_t k, uint64_t position,
                           std::thread& worker, std::exception_ptr& worker_error, StreamedRoutes& routes);

// The gather into the mirror and the upload; returns the profile's upload
// total (0 with the profile off). Throws "native Qwen prefill expert stream
// upload failed".
double upload_streamed_experts(StreamUploadJob& job);
// The upload thread's body: any failure lands in the error slot.
void stream_upload_thread_main(StreamUploadJob job, std::exception_ptr* error);

// TEMBRISOL_STREAM_WORKER (on unless "0") and TEMBRISOL_STREAM_WORKER_THREADS
// (a whole number, default 4, held to 1..16 with a notice), read once.
bool stream_worker_enabled();
int stream_worker_threads();
int stream_worker_threads_from(const char* value);

}  // namespace tembrisol::v2
