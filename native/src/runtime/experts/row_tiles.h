// The integer row-tile paths of the batched CPU MoE (AVX-512 VNNI): weight
// tiles of up to 16 rows converted once to integer codes and multiplied with
// integer activations of every row routed to the expert. rows_i16 serves the
// IQ codebook types with 16-bit codes; RowsQ8 serves IQ1_S gate/up with
// IQ4_NL down on 8-bit codes (with an optional integer down stage). Items a
// path does not take fall back to the float tiles of the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/experts/cpu_moe_rows_internal.h"
#include "runtime/experts/expert_slices.h"

namespace tembrisol::v2 {

struct RowTileEligibility {
  RowTileMode mode = RowTileMode::None;
  bool rows_q8_down = false;
};

// Which integer path the call may take: RowsQ8 for IQ1_S gate/up with
// IQ4_NL down (H % 256, F % 64; TEMBRISOL_ROWS_Q8 or TEMBRISOL_Q8_ACTIVATIONS
// "0" turn it off, TEMBRISOL_ROWS_Q8_DOWN "1" adds the integer down stage),
// else RowsI16 for IQ codebook gate and up types (TEMBRISOL_ROWS_I16 "0"
// turns it off, "2" adds a float self-check); AVX-512 VNNI, never with
// direct quant.
RowTileEligibility row_tile_eligibility(const RoutedExpertTensors& x, uint32_t features, bool direct_quant);

// Per-call integer activations (thread-local buffers of the calling thread).
struct RowTileState {
  RowTileMode mode = RowTileMode::None;
  int32_t hidden = 0;
  int32_t width = 0;
  const int16_t* i16 = nullptr;                  // rows x H codes
  const uint8_t* u8 = nullptr;                   // rows x H biased codes
  const float* scales = nullptr;                 // rows x H / 256
  const float* sums = nullptr;                   // rows x H / 32 (sums of the signed codes)
  bool down = false;                             // RowsQ8 down stage prepared
  const uint8_t* const* hidden_codes = nullptr;  // per grouped assignment
  const float* const* hidden_scales = nullptr;
};

// Quantizes the input rows for the chosen path (nothing for None).
RowTileState prepare_row_tiles(RowTileMode mode, const float* x, int32_t rows, int32_t hidden, int threads);
// Quantizes the grouped hidden rows for the integer down stage when asked.
void prepare_row_tiles_down(RowTileState& state, bool down, const float* const* hiddens, int32_t count, int32_t width,
                            int threads);

// Gate and up dots of an item (expert e, FFN rows r0 .. r0 + n - 1, the m
// grouped assignments given by their input pointers and assignment indices);
// g and u at k x m + j. False when the item takes the float path. With the
// profile on, *dequant_end receives the end of the weight conversion.
bool row_tiles_gate_up(const RowTileState& state, const RoutedExpertTensors& x, int32_t e, int32_t r0, int32_t n,
                       const float* const* inputs, const int32_t* assignments, int32_t m, int32_t top_k, float* g,
                       float* u, bool profile, uint64_t* dequant_end);

// Down dots of an item (expert e, output rows i0 .. i0 + n - 1, the grouped
// assignments first .. first + m - 1); dot at i x m + j. False for the float
// path.
bool row_tiles_down(const RowTileState& state, const RoutedExpertTensors& x, int32_t e, int32_t i0, int32_t n,
                    int32_t first, int32_t m, float* dot, bool profile, uint64_t* dequant_end);

// Mismatches the TEMBRISOL_ROWS_I16=2 self-check found in this process.
uint64_t rows_i16_mismatches();

}  // namespace tembrisol::v2
