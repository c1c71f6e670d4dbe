// Fixed-offset scratch layouts: the device decode and rows layouts that share
// the workspace, the pinned host layouts of the CPU expert path and the
// value-expert layouts. Forward passes allocate nothing per step: they find
// every buffer at the offsets planned here at prepare.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "backend/gpu/grid_blocks.h"

namespace tembrisol::v2 {

struct WorkspaceRegion {
  uint64_t offset = 0;
  uint64_t bytes = 0;
};

// Regions in a fixed order; every offset is a multiple of 256 and total is
// the last offset plus the last size rounded up to 256. A region of 0 bytes
// keeps its place.
struct WorkspaceLayout {
  std::vector<WorkspaceRegion> regions;
  uint64_t total = 0;

  template <typename Buffer>
  const WorkspaceRegion& operator[](Buffer b) const {
    return regions[static_cast<size_t>(b)];
  }
  bool empty() const { return regions.empty(); }
};

// Lays sizes out one after another by the rule above.
WorkspaceLayout lay_out_regions(const std::vector<uint64_t>& sizes);

enum class DecodeBuffer {
  Hidden, HiddenAlt, Normed, ProjA, ProjB, ProjC, ProjD, Q8Values, Q8Scales, ExpertHidden,
  RouterLogits, ExpertIds, ExpertWeights, Logits, TopkIndices, TopkValues,
  TopkScratchIndicesA, TopkScratchValuesA, TopkScratchIndicesB, TopkScratchValuesB, Argmax,
  Scores, HcStreamA, HcStreamB, HcStreamC, HcLowRank, HcWeights, PleInput, QsaQueries,
  QsaScores, QsaPositions,
};
inline constexpr int kDecodeBufferCount = 31;

enum class RowsBuffer {
  Hidden, HiddenAlt, Normed, ProjA, ProjB, ProjC, ProjD, RouterLogits, ExpertIds,
  ExpertWeights, ExpertHidden, Q8Values, Q8Scales, RoutePairsA, RoutePairsB, RoutePairsC,
  RouteListA, RouteListB, RouteListC, RouteRowsA, RouteRowsB, RouteRowsC, AttentionScratch,
  DeltaChunkA, DeltaChunkB, DeltaRowsA, DeltaRowsB, DeltaRowsC, DeltaRowsD, DeltaVectorsA,
  DeltaVectorsB, VerifyHidden, HcStreamA, HcStreamB, HcStreamC, HcLowRank, HcWeights, PleInput,
  QsaQueries, QsaKeys, QsaScores, QsaPositions,
};
inline constexpr int kRowsBufferCount = 42;

enum class HostRowsBuffer {
  SlotA, SlotB, RowsA, ExpertHidden, ExpertRows, RowsB, RouteA, RouteB, RouteC, ListA, ListB,
  ListC, RowMarks,
};
inline constexpr int kHostRowsBufferCount = 13;

enum class HostSequenceBuffer { SlotA, SlotB, RowsA, ExpertHidden, RowsB, Flag };
inline constexpr int kHostSequenceBufferCount = 6;

enum class ValueExpertBuffer { RouterLogits, ExpertIds, ExpertWeights, RoutePairs, RouteList, RouteRows, Rows };
enum class ValueExpertHostBuffer { SelectionA, SelectionB, Pairs, List, Rows, RowsIn, RowsOut };
inline constexpr int kValueExpertBufferCount = 7;

// Inputs of the two device layouts (32-bit model figures, sized in 64 bits).
struct WorkspaceInputs {
  uint64_t hidden = 0;           // H
  uint64_t widest = 0;           // W: max_matrix_rows
  uint64_t ffn = 0;              // F: ffn_width
  uint64_t experts_used = 0;     // K
  uint64_t experts = 0;          // E
  uint64_t vocabulary = 0;       // V
  uint64_t heads = 0;            // Nh
  uint64_t context = 0;          // T
  uint64_t rows = 0;             // R: max_step_rows
  uint64_t hc_count = 0;         // C
  uint64_t hc_low_rank = 0;      // Lr
  uint64_t ple = 0;              // P (0 or 1)
  uint64_t indexer_heads = 0;    // Ih
  uint64_t indexer_key = 0;      // Ik
  uint64_t indexer_top_k = 0;    // It
  uint64_t qsa_ratio = 0;        // Rq
  uint64_t speculation = 0;      // S (0 or 1)
  uint64_t delta_heads = 0;      // Dn
  uint64_t max_head_dim = 0;     // Dh
};

WorkspaceLayout plan_decode_workspace(const WorkspaceInputs& in);
WorkspaceLayout plan_rows_workspace(const WorkspaceInputs& in);
WorkspaceLayout plan_host_rows_workspace(uint64_t rows, uint64_t hidden, uint64_t experts_used,
                                         uint64_t ffn);
WorkspaceLayout plan_host_sequence_workspace(uint64_t hidden, uint64_t experts_used, uint64_t ffn);
// All-zero layouts (every offset, size and the total) without value experts.
WorkspaceLayout plan_value_expert_workspace(uint64_t rows, uint64_t value_experts,
                                            uint64_t value_experts_used, uint64_t value_width);
WorkspaceLayout plan_value_expert_host_workspace(uint64_t rows, uint64_t hidden,
                                                 uint64_t value_experts,
                                                 uint64_t value_experts_used,
                                                 uint64_t value_width);

// max(32 x widest rows, decode total, rows total), at least 16 MiB, else
// rounded up to 256.
uint64_t workspace_size(uint64_t widest_rows, uint64_t decode_total, uint64_t rows_total);

// The most candidates the device top-k of the sampler keeps (the decode
// layout's top-k result regions hold this many).
inline constexpr uint32_t kSamplingTopkMax = 256;

// Host staging the sampler reads back through: the device top-k's ids and
// values (the values at the next 256-byte offset), or the whole logits row
// of `vocabulary` floats, whichever is larger.
uint64_t sampling_staging_bytes(uint64_t vocabulary);

}  // namespace tembrisol::v2
