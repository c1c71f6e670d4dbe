#include "runtime/engine/batch_decode.h"

#include <stdexcept>

namespace tembrisol::v2 {

bool batch_decode_available() { return false; }

void multi_decode_forward(NativeRuntime&, uint32_t, const uint64_t*, const uint32_t*, uint32_t*) {
  throw std::runtime_error("native Qwen multi-sequence decode is not available in this build");
}

void point_sampling_at_batch_row(NativeRuntime&, uint32_t) {
  throw std::runtime_error("native Qwen multi-sequence decode is not available in this build");
}

}  // namespace tembrisol::v2
