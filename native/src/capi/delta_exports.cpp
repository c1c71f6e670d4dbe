// DeltaNet segment exports. They return GpuStatus codes; the one text they
// leave is the reason a segment cannot run at all (no GPU backend or driver),
// since -1 alone would not tell that from a bad record.
#include "backend/ops/delta_segment.h"
#include "capi/guard.h"
#include "tembrisol.h"

using namespace tembrisol::v2;

namespace {

constexpr const char* kNeedsGpuText =
    "DeltaNet segments need the GPU backend with the CUDA driver loaded and a device initialised";

// Runs body when the segment can reach the driver; otherwise -1 and the text.
template <typename Body>
int with_gpu(Body&& body) {
  return capi_status([&] {
    if (!delta_segment_gpu_ready()) {
      set_last_error(kNeedsGpuText);
      return -1;
    }
    return body();
  });
}

}  // namespace

TEMBRISOL_API int tembrisol_delta_graph_build(const DeltaLayerBuffers* buffers, const DeltaLayerWeights* weights,
                                              uint64_t* graph_out) {
  if (!buffers || !weights || !graph_out) return -1;
  return with_gpu([&] { return delta_graph_build(buffers, weights, graph_out); });
}

TEMBRISOL_API int tembrisol_delta_graph_destroy(uint64_t graph) {
  if (graph == 0) return -1;
  return with_gpu([&] { return delta_graph_destroy(graph); });
}

TEMBRISOL_API int tembrisol_delta_moe_segment(const DeltaLayerBuffers* buffers, const DeltaLayerWeights* weights,
                                              int layers) {
  if (!buffers || !weights || layers < 1) return -1;
  return with_gpu([&] { return delta_moe_segment(buffers, weights, layers); });
}
