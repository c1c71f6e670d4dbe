// Weight streaming of a streamed diffusion runtime: the large matrices of
// the caption encoder and the transformers stay in pinned host memory and are
// copied, one layer at a time, into two device staging buffers on the copy
// stream while the previous layer computes on the compute stream.
//
// Producer side: a loader opens a staging group per layer; every linear
// weight loaded inside it gets a pinned copy and an offset in the layer's
// staging layout (load_tower_linear), and closing the group grows
// staging_bytes to the largest layer.
//
// Consumer side, for a pass over layers 0 .. L-1 (layer a always uses buffer
// a mod 2): before layer i, begin_staged_layer makes sure layer i was
// uploaded, makes the compute stream wait for it, points its weights into the
// buffer and enqueues layer i + 1's upload; after layer i's kernels,
// end_staged_layer records that the buffer is free again. Each upload first
// makes the copy stream wait until the layer that last used its buffer is
// done. On a resident runtime all of this does nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "diffusion/diffusion_runtime.h"

namespace tembrisol::v2 {

// The weights of one layer that take part in streaming.
struct StagedLayer {
  std::array<TowerLinear*, 7> weights{};
  int32_t count = 0;
};

// Appends a weight to the layer (at most seven).
void add_staged_weight(StagedLayer& layer, TowerLinear& weight);

// The plan of one forward pass: its layers in the order the pass runs them
// and the next layer to upload. Build a fresh one for every pass.
struct StagedLayerList {
  DiffusionRuntime* runtime = nullptr;
  std::vector<StagedLayer> layers;
  size_t next = 0;
};

// staging_group_open = 1 and staging_group_bytes = 0.
void open_staging_group(DiffusionRuntime& rt);
// staging_group_open = 0; staging_bytes grows to cover the group.
void close_staging_group(DiffusionRuntime& rt);

// Opens a group for its lifetime, so that a failing load still closes it.
class StagingGroupScope {
 public:
  explicit StagingGroupScope(DiffusionRuntime& rt) : rt_(rt) { open_staging_group(rt_); }
  ~StagingGroupScope() { close_staging_group(rt_); }
  StagingGroupScope(const StagingGroupScope&) = delete;
  StagingGroupScope& operator=(const StagingGroupScope&) = delete;

 private:
  DiffusionRuntime& rt_;
};

// Enqueues layer a's copy into staging buffer a mod 2 on the copy stream,
// after the compute that last read that buffer; nothing on a resident runtime
// or past the last layer.
void upload_staged_layer(StagedLayerList& plan, size_t layer);

// Before layer i's kernels (see above).
void begin_staged_layer(StagedLayerList& plan, size_t layer);

// After layer i's kernels: records consumed[i mod 2] on the compute stream.
void end_staged_layer(StagedLayerList& plan, size_t layer);

}  // namespace tembrisol::v2
