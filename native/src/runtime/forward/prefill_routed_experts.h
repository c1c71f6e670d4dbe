// The routed experts of one mixture-of-experts layer over a block of rows
// (prompt rows of a prefill, draft rows of a verification). Each route (a
// row's choice of an expert, with its weight) is served by exactly one of
// three executors: the device expert cache (resident experts, and during
// verification the experts admitted on a miss), expert streaming (prompt
// prefill with host-placed experts: the most requested experts staged for
// the device), or the batched CPU MoE for every route left. A route is
// marked as served by zeroing its weight in the block's weights, so the CPU
// MoE sees only what is left. Device results sum into proj_d, the host's
// into the routed-output rows; finish_routed_rows merges them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quant/ggml_types.h"
#include "runtime/execution_mode.h"
#include "runtime/forward/rows_workspace.h"

namespace tembrisol::v2 {

void prefill_routed_experts(RowsForwardContext& ctx, RowRange& range, size_t layer);

// One expert projection of a group of `rows` rows: output row r = W input
// row r, W of m rows of n values at the device address `weights`. NVFP4
// goes through cuBLASLt from a row count on (else its rows kernel) and is
// the one type that applies `scale` (only scale-free experts of the other
// types are streamed); a type with an MMQ kernel, on a tensor-core device
// with n a multiple of 256, through that kernel over the rows' Q8 form
// (q8_values, q8_scales); any other type through its matmul kernel over the
// float rows. Throws for a type without a kernel or a failed launch.
void project_expert_rows(RowsForwardContext& ctx, GgmlType type, uint64_t weights, const float* input,
                         const int8_t* q8_values, const void* q8_scales, float* output, int32_t n, int32_t m,
                         int32_t rows, float scale);

// The route blocks of the routed MMQ kernels (tile height kMmqBlockSize).
inline constexpr int32_t kMmqBlockSize = 32;
inline constexpr int32_t kBlockSize = 8;

struct ExpertTilePlan {
  std::vector<int32_t> row_map;       // per padded row: the route in it, -1 padding
  std::vector<int32_t> tile_experts;  // per tile: its expert (staged entry)
  int32_t padded_rows = 0;            // a multiple of the tile height
};

// Aligns routes (expert per route, -1 none; weights or null: 0 skips a
// route) into tiles of `tile` rows of one expert each.
void moe_align_routes(const int32_t* experts_of_routes, const float* weights, int32_t routes, int32_t experts,
                      int32_t tile, ExpertTilePlan& plan);

// Whether a miss may be admitted into the cache: never with CPU placement,
// only for single-token steps and verification rows, and then while
// admission is on and residency is not frozen.
bool expert_admission_allowed(const ExpertExecMode& mode);

}  // namespace tembrisol::v2
