// The records every step of the rows forward shares: the block of rows a
// step works on (RowRange), the regions of the rows workspace by role, the
// per-call context with its Q8 activation cache, and the binding of a range
// to the regions. Regions are row-major, so binding a range that starts at
// row r moves each row-bound pointer r rows on; the steps then address rows
// 0 .. range rows - 1 of the bound pointers.
#pragma once

#include <cstdint>
#include <exception>
#include <thread>
#include <vector>

#include "runtime/execution_mode.h"
#include "runtime/experts/expert_streaming.h"
#include "runtime/native_runtime.h"

namespace tembrisol::v2 {

// One block of consecutive rows: the whole call, or one half of it.
struct RowRange {
  uint32_t first_row = 0;
  uint32_t rows = 0;
  float* hidden = nullptr;       // base of the current hidden rows (unbound)
  float* hidden_next = nullptr;  // base of the other hidden buffer; they swap per layer
  void* event = nullptr;         // recorded when the route rows reach the host
  uint8_t* host_staging = nullptr;
  uint8_t device_routed_output = 0;  // routed output was summed on the device
  uint64_t timestamp = 0;            // when the route rows reached the host (ns)
};

// Device regions of the rows layout. Row-bound regions hold one row of the
// given width per prompt row; the others are used whole.
struct RowsDeviceRegions {
  float* hidden = nullptr;         // H
  float* hidden_next = nullptr;    // H
  float* normed = nullptr;         // H
  float* proj_a = nullptr;         // C
  float* proj_b = nullptr;         // C
  float* proj_c = nullptr;         // C
  float* proj_d = nullptr;         // C
  float* router_logits = nullptr;  // E
  int32_t* expert_ids = nullptr;   // K
  float* expert_weights = nullptr; // K
  float* expert_hidden = nullptr;  // K x F
  int8_t* q8_values = nullptr;     // C
  uint8_t* q8_scales = nullptr;    // (C / 32) x 4 + 4 bytes
  uint8_t* route_pairs[3] = {};    // 8 x K bytes each
  uint8_t* route_lists[3] = {};    // 4 x K bytes each
  uint8_t* route_rows = nullptr;   // 4 bytes
  // Used whole.
  uint32_t* token_ids = nullptr;
  uint64_t* argmax_winners = nullptr;
  float* attention_scratch = nullptr;
  uint64_t attention_scratch_bytes = 0;
  // DeltaNet chunk scratch: WY attention and P matrices (64 x 64 per chunk
  // and value head), the per-row decay, beta and norm scalars (one per row
  // and value head), and the W and U rows (128 per row and value head).
  float* delta_wy = nullptr;
  float* delta_p = nullptr;
  float* delta_decay = nullptr;
  float* delta_beta = nullptr;
  float* delta_query_norms = nullptr;
  float* delta_key_norms = nullptr;
  float* delta_w = nullptr;
  float* delta_u = nullptr;
  uint64_t delta_scratch_bytes[8] = {};
  float* mtp_hidden = nullptr;  // rows + 1 hidden rows, with drafting only
  uint64_t mtp_hidden_bytes = 0;
  // qwen4exp, row-bound: the hyper-connection streams (the residual) and
  // their scratch, the mix coefficients, the inject logits, the PLE rows and
  // the indexer queries and keys; used whole: block scores and slot list.
  float* streams = nullptr;         // S x H
  float* streams_normed = nullptr;  // S x H
  float* mix_out = nullptr;         // S x H
  float* mix = nullptr;             // mixer rank
  float* inject = nullptr;          // S
  float* ple_rows = nullptr;        // H
  float* qsa_queries = nullptr;     // indexer heads x key length
  float* qsa_keys = nullptr;        // key length
  float* qsa_scores = nullptr;
  int32_t* qsa_slots = nullptr;
};

// Host regions of the host rows layout (the routed-expert step's side).
struct RowsHostRegions {
  int32_t* expert_ids = nullptr;     // K
  float* expert_weights = nullptr;   // K
  float* normed = nullptr;           // H
  float* expert_hidden = nullptr;    // K x F
  float* route_outputs = nullptr;    // K x H
  float* routed_output = nullptr;    // H
};

// Per-call host tables of the routed-expert step: three of rows x K 4-byte
// entries, three of rows x K 8-byte entries and one of rows 4-byte entries,
// zero-filled at the start of every call.
struct RowsCallTables {
  std::vector<uint32_t> narrow[3];
  std::vector<uint64_t> wide[3];
  std::vector<uint32_t> per_row;
};

// The Q8 activation buffers hold the quantised rows of `input` at `width`.
struct RowsQ8Cache {
  const float* input = nullptr;
  int32_t width = 0;
};

struct RowsForwardContext {
  NativeRuntime* rt = nullptr;
  RowsDeviceRegions device;  // region bases
  RowsHostRegions host;      // host region bases (null without routed experts)
  RowsCallTables tables;
  // The bound working pointers: each row-bound region offset by the bound
  // range's first row; hidden and hidden_next those of the range.
  RowsDeviceRegions bound;
  RowsHostRegions bound_host;
  uint32_t* bound_narrow[3] = {};
  uint64_t* bound_wide[3] = {};
  uint32_t* bound_per_row = nullptr;
  uint32_t rows = 0;       // bound row count
  uint32_t first_row = 0;  // bound first row
  RowsQ8Cache q8;
  ExpertExecMode mode;
  uint8_t phase = kPhasePrefill;
  bool selection_override = false;  // expert top-k / top-p pruning on host experts
  bool profiling = false;
  float epsilon = 1e-6f;
  uint64_t position = 0;  // tokens in the slot before this call's first row
  int32_t hidden_width = 0;   // H
  int32_t experts = 0;        // E
  int32_t experts_used = 0;   // K
  int32_t ffn_width = 0;      // F
  int32_t projection_stride = 0;  // C
  int32_t streams = 0;            // S: qwen4exp hyper-connection streams
  int32_t mix_rank = 0;           // qwen4exp mixer rank
  int32_t indexer_width = 0;      // qwen4exp indexer heads x key length
  int32_t indexer_key = 0;        // qwen4exp indexer key length
  uint64_t expert_stream_bytes = 0;
  uint64_t mark_ns = 0;  // the last phase mark (TEMBRISOL_PREFILL_TRACE=2)
  // The routed-expert step's stream worker and the failure it hands back.
  std::thread stream_worker;
  std::exception_ptr stream_error;
  StreamPlan stream_plan;  // the layer whose experts are staged, shared by the two halves

  void clear_q8_cache() { q8 = RowsQ8Cache{}; }
  // Device address of a tensor (null when it is not on the device).
  void* weights(int64_t tensor) const;
};

// Reads the region bases of the runtime's rows layout and host rows layout
// into ctx (the host ones only when `with_host` and a host workspace exists),
// and sizes and zero-fills the per-call tables for `rows` rows.
void resolve_rows_regions(RowsForwardContext& ctx, uint32_t rows, bool with_host);

// Points every row-bound pointer at the range's first row, sets the working
// row count and first row, and binds hidden / hidden_next to the range's.
void bind_rows_range(RowsForwardContext& ctx, const RowRange& range);

}  // namespace tembrisol::v2
