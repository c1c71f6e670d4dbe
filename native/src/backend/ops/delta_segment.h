// Gated-DeltaNet decoder segments of one token: per layer nine device
// launches (optionally replayed from a CUDA graph), blocking downloads, host
// routing, the routed and shared PlanarQ4 experts on the CPU and the upload
// of the next layer's input. GPU backend with the driver loaded only.
#pragma once

#include <cstdint>

#include "tembrisol.h"

namespace tembrisol::v2 {

// The segment drives the driver itself (default stream, blocking copies,
// graphs): it needs the GPU backend, the driver loaded and the device's
// context current. Every export refuses with -1 otherwise.
bool delta_segment_gpu_ready();

// One layer's device sequence on `stream`: 0, or -3 when a launch failed.
int run_delta_layer(const DeltaLayerBuffers& buffers, const DeltaLayerWeights& weights, void* stream);

int delta_graph_build(const DeltaLayerBuffers* buffers, const DeltaLayerWeights* weights, uint64_t* graph_out);
int delta_graph_destroy(uint64_t graph);
int delta_moe_segment(const DeltaLayerBuffers* buffers, const DeltaLayerWeights* weights, int layers);

// Releases the capture stream and forgets it and the phase totals (tests only).
void reset_delta_segment_for_testing();

}  // namespace tembrisol::v2
