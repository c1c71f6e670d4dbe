#include "runtime/experts/row_tiles.h"

namespace tembrisol::v2 {

RowTileEligibility row_tile_eligibility(const RoutedExpertTensors&, uint32_t, bool) { return {}; }

RowTileState prepare_row_tiles(RowTileMode, const float*, int32_t, int32_t, int) { return {}; }

void prepare_row_tiles_down(RowTileState&, bool, const float* const*, int32_t, int32_t, int) {}

bool row_tiles_gate_up(const RowTileState&, const RoutedExpertTensors&, int32_t, int32_t, int32_t, const float* const*,
                       const int32_t*, int32_t, int32_t, float*, float*, bool, uint64_t*) {
  return false;
}

bool row_tiles_down(const RowTileState&, const RoutedExpertTensors&, int32_t, int32_t, int32_t, int32_t, int32_t,
                    float*, bool, uint64_t*) {
  return false;
}

}  // namespace tembrisol::v2
