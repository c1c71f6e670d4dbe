/*
 * Runs the double-buffered copy of streamed layer weights. upload_staged_layer enqueues a layer's
 * pinned weights into staging buffer layer mod 2 on the copy stream. begin_staged_layer makes the
 * compute stream wait for that copy and points the weights' data at the buffer, and
 * end_staged_layer marks the buffer as read. The uploaded and consumed events, one of each per
 * buffer, order the two streams, and plan.next records how far the uploads have got.
 */
#include "diffusion/weight_streaming.h"

#include <algorithm>
#include <stdexcept>

#include "diffusion/diffusion_device.h"

namespace tembrisol::v2 {

namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

void* staging_at(const DiffusionRuntime& rt, size_t layer, uint64_t offset) {
  return static_cast<uint8_t*>(rt.staging[layer % 2]) + offset;
}

}  // namespace

void add_staged_weight(StagedLayer& layer, TowerLinear& weight) {
  // The weights array has seven slots, so an eighth call throws a logic_error.
  if (layer.count >= static_cast<int32_t>(layer.weights.size())) {
    throw std::logic_error("a staged layer holds at most seven weights");
  }
  layer.weights[static_cast<size_t>(layer.count++)] = &weight;
}

void open_staging_group(DiffusionRuntime& rt) {
  rt.staging_group_open = 1;
  rt.staging_group_bytes = 0;
}

void close_staging_group(DiffusionRuntime& rt) {
  rt.staging_group_open = 0;
  // staging_bytes only grows, so it ends up as the size of the largest group closed so far.
  rt.staging_bytes = std::max(rt.staging_bytes, rt.staging_group_bytes);
}

void upload_staged_layer(StagedLayerList& plan, size_t layer) {
  DiffusionRuntime& rt = *plan.runtime;
  if (rt.streamed == 0 || layer >= plan.layers.size()) return;
  const DiffusionDeviceCalls& device = diffusion_device();
  const size_t slot = layer % 2;
  // The buffer may still be read by the layer that used it last; an event
  // never recorded does not delay.
  if (device.stream_wait_event(rt.copy_stream, rt.consumed[slot]) != 0) fail("diffusion staging wait failed");
  const StagedLayer& staged = plan.layers[layer];
  for (int32_t w = 0; w < staged.count; ++w) {
    const TowerLinear& weight = *staged.weights[static_cast<size_t>(w)];
    // Weights without a pinned copy are neither copied nor moved.
    if (weight.pinned == nullptr) continue;
    if (device.upload(staging_at(rt, layer, weight.staging_offset), weight.pinned, weight.bytes, rt.copy_stream) !=
        0) {
      fail("diffusion weight staging upload failed");
    }
  }
  if (device.event_record(rt.uploaded[slot], rt.copy_stream) != 0) fail("diffusion staging event failed");
  // Marks the layer as uploaded, so that begin_staged_layer does not enqueue it a second time.
  plan.next = layer + 1;
}

void begin_staged_layer(StagedLayerList& plan, size_t layer) {
  DiffusionRuntime& rt = *plan.runtime;
  if (rt.streamed == 0) return;
  // Only the first layer of a pass is enqueued here; every later layer was already enqueued by the
  // begin of the layer before it.
  if (layer >= plan.next) upload_staged_layer(plan, layer);
  if (diffusion_device().stream_wait_event(rt.stream, rt.uploaded[layer % 2]) != 0) {
    fail("diffusion staged wait failed");
  }
  if (layer < plan.layers.size()) {
    const StagedLayer& staged = plan.layers[layer];
    for (int32_t w = 0; w < staged.count; ++w) {
      TowerLinear& weight = *staged.weights[static_cast<size_t>(w)];
      if (weight.pinned != nullptr) weight.data = staging_at(rt, layer, weight.staging_offset);
    }
  }
  // Enqueued before this layer's kernels, so the copy hides behind them.
  upload_staged_layer(plan, layer + 1);
}

void end_staged_layer(StagedLayerList& plan, size_t layer) {
  DiffusionRuntime& rt = *plan.runtime;
  if (rt.streamed == 0) return;
  // The upload into this buffer two layers later waits on this event, so its copy cannot overwrite
  // weights that this layer's kernels still read.
  if (diffusion_device().event_record(rt.consumed[layer % 2], rt.stream) != 0) {
    fail("diffusion consumed event failed");
  }
}

}  // namespace tembrisol::v2
