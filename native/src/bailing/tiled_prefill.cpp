#include "bailing/tiled_prefill.h"

#include <stdexcept>

namespace tembrisol::v2 {

bool bailing_tiled_prefill_applies(const BailingRuntime&) { return false; }

const char* bailing_prefill_rows_kernel(GgmlType) noexcept { return nullptr; }

void bailing_tiled_prefill(BailingRuntime&, uint32_t, const uint32_t*, uint32_t, float*) {
  throw std::runtime_error("the bailing tiled prefill is not available in this build");
}

}  // namespace tembrisol::v2
