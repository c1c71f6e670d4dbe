/*
 * Turns the runtime's rows workspace layout into typed pointers, then shifts them to one block of
 * rows. resolve_rows_regions runs once per call. It reads every region base of the device layout,
 * and of the host layout when asked for and present, into ctx.device and ctx.host. It also sizes
 * and zero-fills the per-call tables. bind_rows_range then runs for each RowRange: it copies the
 * bases into ctx.bound and moves each row-bound pointer first_row rows on by that region's per-row
 * width. It must therefore follow resolve_rows_regions for the same call and row count.
 */
#include "runtime/forward/rows_workspace.h"

#include <algorithm>
#include <stdexcept>

#include "runtime/workspace_layouts.h"

namespace tembrisol::v2 {

namespace {

template <typename T>
T* region(void* base, const WorkspaceLayout& layout, RowsBuffer which) {
  // The offset is added in bytes before the cast, so a region offset is a byte count from the
  // workspace base whatever T is.
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + layout[which].offset);
}

// Same byte-offset rule as region, for the host rows layout, whose buffers are indexed by
// HostRowsBuffer.
template <typename T>
T* host_region(void* base, const WorkspaceLayout& layout, HostRowsBuffer which) {
  return reinterpret_cast<T*>(static_cast<uint8_t*>(base) + layout[which].offset);
}

// Moves a row-major base on by rows x per_row elements of T. A null base stays null, so a region
// that is absent before binding is still absent after it. Example: per_row H = 4096 and rows 3
// gives base + 12288 floats.
template <typename T>
T* advance(T* base, uint64_t rows, uint64_t per_row) {
  return base == nullptr ? nullptr : base + rows * per_row;
}

// Byte-stride form for regions whose rows are packed records rather than arrays of one type, such
// as the Q8 scales and the route tables.
uint8_t* advance_bytes(uint8_t* base, uint64_t rows, uint64_t bytes_per_row) {
  return base == nullptr ? nullptr : base + rows * bytes_per_row;
}

}  // namespace

void* RowsForwardContext::weights(int64_t tensor) const {
  // at() throws std::out_of_range for an index past the device tensor list. A negative index also
  // throws, because the cast to size_t makes it huge.
  return rt->weights.device_tensors.at(static_cast<size_t>(tensor));
}

void resolve_rows_regions(RowsForwardContext& ctx, uint32_t rows, bool with_host) {
  NativeRuntime& rt = *ctx.rt;
  const WorkspaceLayout& layout = rt.device.rows_layout;
  // Every RowsBuffer looked up below must have a region entry, so a layout with fewer than
  // kRowsBufferCount regions is refused before any pointer is taken.
  if (layout.regions.size() < static_cast<size_t>(kRowsBufferCount)) {
    throw std::runtime_error("native Qwen rows forward workspace is too small");
  }
  void* base = rt.device.workspace;
  RowsDeviceRegions& d = ctx.device;
  d.hidden = region<float>(base, layout, RowsBuffer::Hidden);
  d.hidden_next = region<float>(base, layout, RowsBuffer::HiddenAlt);
  d.normed = region<float>(base, layout, RowsBuffer::Normed);
  d.proj_a = region<float>(base, layout, RowsBuffer::ProjA);
  d.proj_b = region<float>(base, layout, RowsBuffer::ProjB);
  d.proj_c = region<float>(base, layout, RowsBuffer::ProjC);
  d.proj_d = region<float>(base, layout, RowsBuffer::ProjD);
  d.router_logits = region<float>(base, layout, RowsBuffer::RouterLogits);
  d.expert_ids = region<int32_t>(base, layout, RowsBuffer::ExpertIds);
  d.expert_weights = region<float>(base, layout, RowsBuffer::ExpertWeights);
  d.expert_hidden = region<float>(base, layout, RowsBuffer::ExpertHidden);
  d.q8_values = region<int8_t>(base, layout, RowsBuffer::Q8Values);
  d.q8_scales = region<uint8_t>(base, layout, RowsBuffer::Q8Scales);
  d.route_pairs[0] = region<uint8_t>(base, layout, RowsBuffer::RoutePairsA);
  d.route_pairs[1] = region<uint8_t>(base, layout, RowsBuffer::RoutePairsB);
  d.route_pairs[2] = region<uint8_t>(base, layout, RowsBuffer::RoutePairsC);
  d.route_lists[0] = region<uint8_t>(base, layout, RowsBuffer::RouteListA);
  d.route_lists[1] = region<uint8_t>(base, layout, RowsBuffer::RouteListB);
  d.route_lists[2] = region<uint8_t>(base, layout, RowsBuffer::RouteListC);
  // The three RouteRows regions are reused by role: A holds the row-bound route rows, B the token
  // ids and C the argmax winners, the last two used whole.
  d.route_rows = region<uint8_t>(base, layout, RowsBuffer::RouteRowsA);
  d.token_ids = region<uint32_t>(base, layout, RowsBuffer::RouteRowsB);
  d.argmax_winners = region<uint64_t>(base, layout, RowsBuffer::RouteRowsC);
  d.attention_scratch = region<float>(base, layout, RowsBuffer::AttentionScratch);
  d.attention_scratch_bytes = layout[RowsBuffer::AttentionScratch].bytes;
  // The two arrays pair each DeltaNet region with the field it fills, in the same order, so
  // delta_scratch_bytes[i] is the size of the i-th field listed in delta_regions.
  const RowsBuffer delta[8] = {RowsBuffer::DeltaChunkA,  RowsBuffer::DeltaChunkB, RowsBuffer::DeltaRowsA,
                               RowsBuffer::DeltaRowsB,   RowsBuffer::DeltaRowsC,  RowsBuffer::DeltaRowsD,
                               RowsBuffer::DeltaVectorsA, RowsBuffer::DeltaVectorsB};
  float** delta_regions[8] = {&d.delta_wy,   &d.delta_p,           &d.delta_decay,     &d.delta_beta,
                              &d.delta_query_norms, &d.delta_key_norms, &d.delta_w, &d.delta_u};
  for (int i = 0; i < 8; ++i) {
    *delta_regions[i] = region<float>(base, layout, delta[i]);
    d.delta_scratch_bytes[i] = layout[delta[i]].bytes;
  }
  d.mtp_hidden_bytes = layout[RowsBuffer::VerifyHidden].bytes;
  // A zero-sized VerifyHidden region leaves mtp_hidden null, so callers can test the pointer
  // instead of the size.
  d.mtp_hidden = d.mtp_hidden_bytes != 0 ? region<float>(base, layout, RowsBuffer::VerifyHidden) : nullptr;
  d.streams = region<float>(base, layout, RowsBuffer::HcStreamA);
  d.streams_normed = region<float>(base, layout, RowsBuffer::HcStreamB);
  d.mix_out = region<float>(base, layout, RowsBuffer::HcStreamC);
  d.mix = region<float>(base, layout, RowsBuffer::HcLowRank);
  d.inject = region<float>(base, layout, RowsBuffer::HcWeights);
  d.ple_rows = region<float>(base, layout, RowsBuffer::PleInput);
  d.qsa_queries = region<float>(base, layout, RowsBuffer::QsaQueries);
  d.qsa_keys = region<float>(base, layout, RowsBuffer::QsaKeys);
  d.qsa_scores = region<float>(base, layout, RowsBuffer::QsaScores);
  d.qsa_slots = region<int32_t>(base, layout, RowsBuffer::QsaPositions);

  // Host regions are reset first. A call without with_host, without a host workspace or with a
  // short host layout therefore leaves every host pointer null, and binding keeps them null.
  ctx.host = RowsHostRegions{};
  const WorkspaceLayout& host_layout = rt.device.host_rows_layout;
  if (with_host && rt.device.host_workspace != nullptr &&
      host_layout.regions.size() >= static_cast<size_t>(kHostRowsBufferCount)) {
    void* h = rt.device.host_workspace;
    ctx.host.expert_ids = host_region<int32_t>(h, host_layout, HostRowsBuffer::SlotA);
    ctx.host.expert_weights = host_region<float>(h, host_layout, HostRowsBuffer::SlotB);
    ctx.host.normed = host_region<float>(h, host_layout, HostRowsBuffer::RowsA);
    ctx.host.expert_hidden = host_region<float>(h, host_layout, HostRowsBuffer::ExpertHidden);
    ctx.host.route_outputs = host_region<float>(h, host_layout, HostRowsBuffer::ExpertRows);
    ctx.host.routed_output = host_region<float>(h, host_layout, HostRowsBuffer::RowsB);
  }

  // One entry per row and routed expert, and a negative experts_used counts as zero. Example: 512
  // rows with K = 8 gives 4096 entries in each narrow and wide table and 512 in per_row. assign
  // also clears values left from the previous call.
  const uint64_t entries = static_cast<uint64_t>(rows) * static_cast<uint64_t>(std::max(ctx.experts_used, 0));
  for (auto& t : ctx.tables.narrow) t.assign(entries, 0);
  for (auto& t : ctx.tables.wide) t.assign(entries, 0);
  ctx.tables.per_row.assign(rows, 0);
}

void bind_rows_range(RowsForwardContext& ctx, const RowRange& range) {
  const uint64_t r = range.first_row;
  const uint64_t H = static_cast<uint64_t>(ctx.hidden_width);
  const uint64_t C = static_cast<uint64_t>(ctx.projection_stride);
  const uint64_t E = static_cast<uint64_t>(ctx.experts);
  const uint64_t K = static_cast<uint64_t>(ctx.experts_used);
  const uint64_t F = static_cast<uint64_t>(ctx.ffn_width);
  const RowsDeviceRegions& d = ctx.device;
  RowsDeviceRegions& b = ctx.bound;
  b = d;  // the whole-use regions stay at their bases
  // hidden and hidden_next come from the range, not the workspace bases, because the two hidden
  // buffers swap per layer and the range carries which one is current.
  b.hidden = advance(range.hidden, r, H);
  b.hidden_next = advance(range.hidden_next, r, H);
  b.normed = advance(d.normed, r, H);
  b.proj_a = advance(d.proj_a, r, C);
  b.proj_b = advance(d.proj_b, r, C);
  b.proj_c = advance(d.proj_c, r, C);
  b.proj_d = advance(d.proj_d, r, C);
  b.router_logits = advance(d.router_logits, r, E);
  b.expert_ids = advance(d.expert_ids, r, K);
  b.expert_weights = advance(d.expert_weights, r, K);
  b.expert_hidden = advance(d.expert_hidden, r, K * F);
  b.q8_values = advance(d.q8_values, r, C);
  // Each Q8 scale row takes 4 bytes per 32-value block plus 4 more. With C = 4096 that is 128 x 4
  // + 4 = 516 bytes, so row r starts 516 x r bytes in.
  b.q8_scales = advance_bytes(d.q8_scales, r, (C / 32) * 4 + 4);
  for (int i = 0; i < 3; ++i) {
    // Route pairs take 8 bytes and route lists 4 bytes per routed expert per row; with K = 8 a row
    // is 64 and 32 bytes.
    b.route_pairs[i] = advance_bytes(d.route_pairs[i], r, 8 * K);
    b.route_lists[i] = advance_bytes(d.route_lists[i], r, 4 * K);
  }
  b.route_rows = advance_bytes(d.route_rows, r, 4);
  const uint64_t S = static_cast<uint64_t>(ctx.streams);
  b.streams = advance(d.streams, r, S * H);
  b.streams_normed = advance(d.streams_normed, r, S * H);
  b.mix_out = advance(d.mix_out, r, S * H);
  b.mix = advance(d.mix, r, static_cast<uint64_t>(ctx.mix_rank));
  b.inject = advance(d.inject, r, S);
  b.ple_rows = advance(d.ple_rows, r, H);
  // qsa_scores and qsa_slots are not moved, and keep the bases copied above. So do token_ids,
  // argmax_winners, the attention and DeltaNet scratch, and mtp_hidden.
  b.qsa_queries = advance(d.qsa_queries, r, static_cast<uint64_t>(ctx.indexer_width));
  b.qsa_keys = advance(d.qsa_keys, r, static_cast<uint64_t>(ctx.indexer_key));

  const RowsHostRegions& h = ctx.host;
  RowsHostRegions& bh = ctx.bound_host;
  // Host pointers are rebound from ctx.host on every bind, so a null host base gives a null bound
  // pointer.
  bh.expert_ids = advance(h.expert_ids, r, K);
  bh.expert_weights = advance(h.expert_weights, r, K);
  bh.normed = advance(h.normed, r, H);
  bh.expert_hidden = advance(h.expert_hidden, r, K * F);
  bh.route_outputs = advance(h.route_outputs, r, K * H);
  bh.routed_output = advance(h.routed_output, r, H);

  for (int i = 0; i < 3; ++i) {
    // The per-call tables share the row-major layout of K entries per row. An empty table binds to
    // null rather than to data() of an empty vector.
    ctx.bound_narrow[i] = ctx.tables.narrow[i].empty() ? nullptr : ctx.tables.narrow[i].data() + r * K;
    ctx.bound_wide[i] = ctx.tables.wide[i].empty() ? nullptr : ctx.tables.wide[i].data() + r * K;
  }
  ctx.bound_per_row = ctx.tables.per_row.empty() ? nullptr : ctx.tables.per_row.data() + r;
  ctx.rows = range.rows;
  ctx.first_row = range.first_row;
}

}  // namespace tembrisol::v2
