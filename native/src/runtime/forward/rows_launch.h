// Launches of the rows forward with the argument array built from the values
// given: each value must have exactly the type of the kernel's parameter at
// its place. Every launch goes through launch_rows_kernel on the main stream.
#pragma once

#include <cstdint>

#include "runtime/forward/launch_wrappers.h"
#include "runtime/forward/rows_workspace.h"

namespace tembrisol::v2 {

template <typename... Values>
void rows_launch(RowsForwardContext& ctx, const char* name, int32_t grid_x, int32_t grid_y, int32_t block,
                 int32_t shared_bytes, Values... values) {
  void* arguments[] = {static_cast<void*>(&values)...};
  launch_rows_kernel(*ctx.rt, name, grid_x, grid_y, block, arguments, shared_bytes);
}

}  // namespace tembrisol::v2
